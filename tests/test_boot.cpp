// The household bootstrap: fixed draws, rows that do not depend on the job count or the
// sharding, refused panels and replicates that do not converge.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <future>
#include <numeric>
#include <sstream>

#include "TestSupport.hpp"
#include "boot/Bootstrap.hpp"

namespace fs = std::filesystem;
using namespace testsupport;
using namespace hhinc::boot;

namespace {

TEST(Draws, FixedBySeedAndReplicateAlone) {
  const auto a = draw_households(1000, 7, 3);
  EXPECT_EQ(a, draw_households(1000, 7, 3));
  EXPECT_EQ(std::accumulate(a.begin(), a.end(), 0), 1000);
  EXPECT_NE(a, draw_households(1000, 7, 4));
  EXPECT_NE(a, draw_households(1000, 8, 3));
  // With replacement: some households twice or more, about 1/e of them not at all.
  const auto zeros = std::count(a.begin(), a.end(), 0);
  EXPECT_GT(zeros, 300);
  EXPECT_LT(zeros, 440);
  EXPECT_TRUE(draw_households(0, 1, 1).empty());
}

class Boot : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir;
    const fs::path s = dir_->path() / "study";
    const Result sim = run_program(HHINC_SIM_BIN, {"--panel", "4000", "--seed", "3", s.string()}, dir_->path());
    ASSERT_EQ(sim.status, 0) << sim.err;
    const Result mom = run_program(HHINC_MOMENTS_BIN, {(s / "panel.csv").string(), s.string()}, dir_->path());
    ASSERT_EQ(mom.status, 0) << mom.err;
  }
  static void TearDownTestSuite() { delete dir_; }
  static fs::path study() { return dir_->path() / "study"; }
  static Result boot(std::vector<std::string> args) {
    args.insert(args.begin(), study().string());
    args.push_back("--quiet");
    return run_program(HHINC_BOOT_BIN, args, dir_->path());
  }
  static std::string replicates() { return read_file(study() / "bootstrap/replicates.csv"); }
  // A copy of the study in dir/s whose manifest names the copy's panel, for tests that
  // change it.
  static fs::path copy_study(const TempDir& dir) {
    const fs::path s = dir / "s";
    fs::copy(study(), s, fs::copy_options::recursive);
    std::string manifest = read_file(s / "panel.json");
    const std::string from = fs::absolute(study() / "panel.csv").lexically_normal().string();
    manifest.replace(manifest.find(from), from.size(), (s / "panel.csv").string());
    write_file(s / "panel.json", manifest);
    return s;
  }

private:
  static TempDir* dir_;
};
TempDir* Boot::dir_ = nullptr;

TEST_F(Boot, RowsIndependentOfJobsAndShards) {
  ASSERT_EQ(boot({"--replicates", "7", "--seed", "11", "--jobs", "1"}).status, 0);
  const std::string one = replicates();
  const auto lines = read_lines(study() / "bootstrap/replicates.csv");
  ASSERT_EQ(lines.size(), 8u);
  EXPECT_EQ(lines[0].rfind("replicate,seed,info,evaluations,rho,theta1,theta2,b0,", 0), 0u);
  for (int r = 1; r <= 7; ++r) EXPECT_EQ(lines[static_cast<std::size_t>(r)].rfind(std::to_string(r) + ",11,0,", 0), 0u) << lines[r];

  fs::remove_all(study() / "bootstrap");  // else the rerun keeps the rows already there
  ASSERT_EQ(boot({"--replicates", "7", "--seed", "11", "--jobs", "8"}).status, 0);
  EXPECT_TRUE(replicates() == one) << "8 jobs changed the rows";

  fs::remove(study() / "bootstrap/replicates.csv");
  for (const char* shard : {"2/3", "0/3", "1/3"})
    ASSERT_EQ(boot({"--replicates", "7", "--seed", "11", "--shard", shard, "--jobs", "2"}).status, 0) << shard;
  const Result c = run_program(HHINC_BOOT_BIN, {study().string(), "--combine"}, study());
  ASSERT_EQ(c.status, 0) << c.err;
  EXPECT_TRUE(replicates() == one) << "3 shards combined differ from one run";

  // A lost shard is named; rerun alone, the combination is whole again.
  const std::string shard1 = read_file(study() / "bootstrap/replicates-1-of-3.csv");
  fs::remove(study() / "bootstrap/replicates-1-of-3.csv");
  const Result lost = run_program(HHINC_BOOT_BIN, {study().string(), "--combine"}, study());
  EXPECT_EQ(lost.status, 6);
  EXPECT_NE(lost.err.find("shard 1 (missing)"), std::string::npos) << lost.err;
  fs::remove(study() / "bootstrap/replicates.csv");  // the shard's rows are fitted again, not taken from it
  ASSERT_EQ(boot({"--replicates", "7", "--seed", "11", "--shard", "1/3"}).status, 0);
  EXPECT_EQ(read_file(study() / "bootstrap/replicates-1-of-3.csv"), shard1);
  write_file(study() / "bootstrap/replicates-2-of-3.csv",
             read_lines(study() / "bootstrap/replicates-2-of-3.csv")[0] + "\n");  // cut short
  const Result cut = run_program(HHINC_BOOT_BIN, {study().string(), "--combine"}, study());
  EXPECT_EQ(cut.status, 6);
  EXPECT_NE(cut.err.find("shard 2 (incomplete"), std::string::npos) << cut.err;
}

TEST_F(Boot, ReplicatesThatDoNotConvergeKeepTheirRows) {
  const Result r = boot({"--replicates", "3", "--max-iterations", "1"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("3 of 3 replicates did not converge"), std::string::npos) << r.err;
  const auto lines = read_lines(study() / "bootstrap/replicates.csv");
  ASSERT_EQ(lines.size(), 4u);
  for (int i = 1; i <= 3; ++i) EXPECT_EQ(lines[static_cast<std::size_t>(i)].rfind(std::to_string(i) + ",1,1,", 0), 0u);
}

TEST_F(Boot, ChangedOrMissingPanelIsRefused) {
  TempDir copy;
  const fs::path s = copy_study(copy);
  write_file(s / "panel.csv", read_file(s / "panel.csv") + "\n");
  Result r = run_program(HHINC_BOOT_BIN, {s.string(), "--replicates", "2"}, copy.path());
  EXPECT_EQ(r.status, 3);
  EXPECT_NE(r.err.find("the panel changed since the moments were made"), std::string::npos) << r.err;
  fs::remove(s / "panel.json");
  r = run_program(HHINC_BOOT_BIN, {s.string(), "--replicates", "2"}, copy.path());
  EXPECT_EQ(r.status, 3);
  EXPECT_NE(r.err.find("panel.json"), std::string::npos) << r.err;
}

// The report of a study made from a panel: errors clustered by household, the
// bootstrap's spread with B and the replicates that did not converge, the paper's table;
// a panel changed since its moments were made is refused.
TEST_F(Boot, ReportCarriesThePanelsErrors) {
  TempDir copy;
  const fs::path s = copy_study(copy);
  const Result fit = run_program(HHINC_BIN, {"--solver", "robust", s.string()}, copy.path());
  ASSERT_EQ(fit.status, 0) << fit.err;
  const Result b = run_program(HHINC_BOOT_BIN, {s.string(), "--replicates", "6", "--seed", "5", "--quiet"}, copy.path());
  ASSERT_EQ(b.status, 0) << b.err;
  // Replicate 3 did not converge (its row marked as the robust solve marks it).
  std::vector<std::string> rows = read_lines(s / "bootstrap/replicates.csv");
  ASSERT_EQ(rows.size(), 7u);
  rows[3].replace(rows[3].find(",5,0,") + 3, 1, "1");
  std::string text;
  for (const std::string& r : rows) text += r + "\n";
  write_file(s / "bootstrap/replicates.csv", text);

  const Result rep = run_program(HHINC_REPORT_BIN, {s.string()}, copy.path());
  ASSERT_EQ(rep.status, 0) << rep.err;
  EXPECT_NE(rep.err.find("1 bootstrap replicates did not converge"), std::string::npos) << rep.err;
  const auto est = read_lines(s / "report/estimates.csv");
  ASSERT_EQ(est.size(), 54u);
  EXPECT_EQ(est[0].substr(est[0].find("converged")), "converged,se_clustered,se_bootstrap,boot_p025,boot_p975");
  for (std::size_t i = 1; i <= 9; ++i) {  // rho .. sdeta1, all identified on a full panel
    std::vector<double> v;
    std::istringstream line(est[i]);
    std::string cell;
    std::getline(line, cell, ',');
    while (std::getline(line, cell, ',')) v.push_back(std::stod(cell));
    ASSERT_EQ(v.size(), 10u) << est[i];
    const double estimate = v[0], classical = v[1], clustered = v[6], sd = v[7], lo = v[8], hi = v[9];
    EXPECT_GT(clustered, 0) << est[i];
    // The same households in up to hundreds of moments: clustered errors are not
    // smaller than the classical ones that count each moment as independent.
    EXPECT_GT(clustered, classical) << est[i];
    EXPECT_GT(sd, 0) << est[i];
    EXPECT_LE(lo, hi) << est[i];
    // Five replicates of a 4000-household panel around an estimate: the interval is
    // within a few clustered errors of it.
    EXPECT_LT(std::fabs(0.5 * (lo + hi) - estimate), 6 * clustered) << est[i];
  }
  const std::string page = read_file(s / "report/index.html");
  for (const char* part : {"clustered s.e.", "bootstrap s.e.", "B = 6 replicates planned, 6 found, 1 whose fit did not "
                           "converge (replicates 3;", "robust (hhinc --solver robust)"})
    EXPECT_NE(page.find(part), std::string::npos) << part;
  const std::string tex = read_file(s / "report/estimates.tex");
  for (const char* part : {"Clustered s.e.", "Bootstrap s.e.", "B = 6 planned, 6 replicates, 1 not converged"})
    EXPECT_NE(tex.find(part), std::string::npos) << part;

  // One byte more in the panel: the moments are no longer its moments.
  write_file(s / "panel.csv", read_file(s / "panel.csv") + "\n");
  const Result changed = run_program(HHINC_REPORT_BIN, {s.string()}, copy.path());
  EXPECT_EQ(changed.status, 6);
  EXPECT_NE(changed.err.find("the panel changed since the moments were made"), std::string::npos) << changed.err;
  fs::remove(s / "panel.csv");
  const Result missing = run_program(HHINC_REPORT_BIN, {s.string()}, copy.path());
  EXPECT_EQ(missing.status, 6);
  EXPECT_NE(missing.err.find("panel.csv"), std::string::npos) << missing.err;
}

// The library's own callers may leave out the progress callback: the replicates still
// run, and give the rows a run with one gives. (The caller's loop once spun on its lock
// when no callback was given, and the workers never got it.)
TEST_F(Boot, ReplicatesWithoutProgressCallback) {
  const StudyPanel panel = load_study_panel(study().string());
  const FitOutcome full = full_sample_fit(panel, Solver::robust);
  Plan plan;
  plan.replicates = 3;
  plan.seed = 5;
  const std::vector<int> all = shard_replicates(plan);
  auto quiet = std::async(std::launch::async, [&] { return run_replicates(panel, plan, replicate_start(full.x), all, 2); });
  if (quiet.wait_for(std::chrono::seconds(120)) != std::future_status::ready) {
    ADD_FAILURE() << "run_replicates without a progress callback did not return";
    std::_Exit(1);  // the workers cannot be stopped; leave rather than hang
  }
  const std::vector<Row> rows = quiet.get();
  int calls = 0;
  const std::vector<Row> shown =
      run_replicates(panel, plan, replicate_start(full.x), all, 2, [&](int done, int total) {
        EXPECT_LE(done, total);
        ++calls;
      });
  EXPECT_GE(calls, 1);
  ASSERT_EQ(rows.size(), 3u);
  ASSERT_EQ(shown.size(), 3u);
  for (std::size_t i = 0; i < rows.size(); ++i) EXPECT_EQ(csv_row(plan, rows[i]), csv_row(plan, shown[i])) << i;
}

TEST(BootArguments, UsageErrors) {
  TempDir dir;
  for (const auto& args : std::vector<std::vector<std::string>>{
           {},
           {dir.path().string()},
           {dir.path().string(), "--replicates", "0"},
           {dir.path().string(), "--replicates", "3", "--shard", "3/3"},
           {dir.path().string(), "--replicates", "3", "--solver", "newton"},
           {dir.path().string(), "--combine", "--replicates", "3"}}) {
    const Result r = run_program(HHINC_BOOT_BIN, args, dir.path());
    EXPECT_EQ(r.status, 2) << r.err;
    EXPECT_NE(r.err.find("usage: hhinc-boot"), std::string::npos) << r.err;
  }
}

}  // namespace
