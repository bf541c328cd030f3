// The household bootstrap: fixed draws, rows that do not depend on the job count or the
// sharding, refused panels and replicates that do not converge.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <future>
#include <numeric>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "ParameterVector.hpp"
#include "TestSupport.hpp"
#include "boot/Bootstrap.hpp"
#include "report/PanelErrors.hpp"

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
  EXPECT_EQ(lost.status, 8);
  EXPECT_NE(lost.err.find("shard 1 (missing)"), std::string::npos) << lost.err;
  fs::remove(study() / "bootstrap/replicates.csv");  // the shard's rows are fitted again, not taken from it
  ASSERT_EQ(boot({"--replicates", "7", "--seed", "11", "--shard", "1/3"}).status, 0);
  EXPECT_EQ(read_file(study() / "bootstrap/replicates-1-of-3.csv"), shard1);
  write_file(study() / "bootstrap/replicates-2-of-3.csv",
             read_lines(study() / "bootstrap/replicates-2-of-3.csv")[0] + "\n");  // cut short
  const Result cut = run_program(HHINC_BOOT_BIN, {study().string(), "--combine"}, study());
  EXPECT_EQ(cut.status, 8);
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
  EXPECT_EQ(r.status, 6);
  EXPECT_NE(r.err.find("the panel changed since the moments were made"), std::string::npos) << r.err;
  fs::remove(s / "panel.json");
  r = run_program(HHINC_BOOT_BIN, {s.string(), "--replicates", "2"}, copy.path());
  EXPECT_EQ(r.status, 11);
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
  // A panel that is gone: the errors that need it are left out, with a warning.
  fs::remove(s / "panel.csv");
  const Result missing = run_program(HHINC_REPORT_BIN, {s.string()}, copy.path());
  EXPECT_EQ(missing.status, 0) << missing.err;
  EXPECT_NE(missing.err.find("warning: the study's panel is not found at"), std::string::npos) << missing.err;
  EXPECT_NE(missing.err.find("panel.csv"), std::string::npos) << missing.err;
}

// The library's own callers may leave out the progress callback: the replicates still
// run, and give the rows a run with one gives. (The caller's loop once spun on its lock
// when no callback was given, and the workers never got it.)
TEST_F(Boot, ReplicatesWithoutProgressCallback) {
  const StudyPanel panel = load_study_panel(study().string());
  const hhinc::fit::FitSummary full = full_sample_fit(panel, Solver::robust);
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

namespace {

std::size_t rows_in(const fs::path& file) {
  std::size_t n = 0;
  for (const std::string& l : read_lines(file)) n += !l.empty() && l[0] != '#' && l.rfind("replicate,", 0) != 0;
  return n;
}

// A stop after the first batch of rows, in the library: the rows so far stay in the
// journal (with a torn line after them, as a kill mid-write leaves), and a rerun on
// another job count gives the uninterrupted run's bytes.
TEST_F(Boot, StoppedRunResumesToTheSameBytes) {
  TempDir a, b;
  const fs::path whole = copy_study(a), cut = copy_study(b);
  Plan plan;
  plan.replicates = 6;
  plan.seed = 9;
  RunOptions options;
  options.jobs = 2;
  const RunSummary ref = run_bootstrap(whole.string(), load_study_panel(whole.string()), plan, options);
  ASSERT_FALSE(ref.stopped);
  EXPECT_EQ(ref.fitted, 6);
  const std::string expected = read_file(whole / "bootstrap/replicates.csv");

  std::atomic<bool> stop{false};
  options.jobs = 1;
  options.stop = &stop;
  options.after_batch = [&](int) { stop = true; };
  const StudyPanel panel = load_study_panel(cut.string());
  const RunSummary first = run_bootstrap(cut.string(), panel, plan, options);
  ASSERT_TRUE(first.stopped);
  // One job: the fit under way when the stop came ends and is kept, and no other starts
  // (usually 2 rows; more only if this thread waited a whole fit to see the first).
  EXPECT_GE(first.fitted, 1);
  EXPECT_LT(first.fitted, 6);
  const fs::path journal = cut / "bootstrap/replicates.journal";
  EXPECT_EQ(first.file, journal.string());
  EXPECT_FALSE(fs::exists(cut / "bootstrap/replicates.csv"));
  EXPECT_EQ(rows_in(journal), static_cast<std::size_t>(first.fitted));
  write_file(journal, read_file(journal) + "6,9,0,17,0.97");  // torn by a kill

  options = RunOptions{};
  options.jobs = 3;
  const RunSummary second = run_bootstrap(cut.string(), panel, plan, options);
  EXPECT_FALSE(second.stopped);
  EXPECT_EQ(second.kept, first.fitted);
  EXPECT_EQ(second.fitted, 6 - first.fitted);
  EXPECT_TRUE(read_file(cut / "bootstrap/replicates.csv") == expected) << "the resumed run differs";
  EXPECT_FALSE(fs::exists(journal));
  EXPECT_EQ(read_file(cut / "bootstrap/plan.json"), read_file(whole / "bootstrap/plan.json"));
}

// hhinc-boot started as a process and sent SIGINT once rows are in its journal: it exits
// 130 keeping them; the same command then finishes with the bytes of one whole run.
TEST_F(Boot, InterruptedProgramResumesToTheSameBytes) {
  TempDir a, b;
  const fs::path whole = copy_study(a), cut = copy_study(b);
  const std::vector<std::string> args = {"--replicates", "30", "--seed", "4", "--jobs", "2", "--quiet"};
  std::vector<std::string> ref_args = args;
  ref_args.insert(ref_args.begin(), whole.string());
  ASSERT_EQ(run_program(HHINC_BOOT_BIN, ref_args, a.path()).status, 0);

  const fs::path err = b / "stderr.txt";
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    const int fd = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ::dup2(fd, 2);
    std::vector<std::string> all = {HHINC_BOOT_BIN, cut.string()};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& s : all) argv.push_back(s.data());
    argv.push_back(nullptr);
    ::execv(HHINC_BOOT_BIN, argv.data());
    std::_Exit(127);
  }
  const fs::path journal = cut / "bootstrap/replicates.journal";
  // 30 replicates on 2 jobs take several seconds; the signal comes after the third row.
  for (int t = 0; t < 1200 && !(fs::exists(journal) && rows_in(journal) >= 3); ++t)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_EQ(::kill(pid, SIGINT), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status)) << "killed by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 130) << read_file(err);
  const std::size_t kept = rows_in(journal);
  EXPECT_GE(kept, 3u);
  EXPECT_LT(kept, 30u) << "the run ended before the signal: the test proves nothing";
  EXPECT_NE(read_file(err).find("replicates kept in"), std::string::npos) << read_file(err);
  EXPECT_FALSE(fs::exists(cut / "bootstrap/replicates.csv"));

  std::vector<std::string> again = args;
  again.insert(again.begin(), cut.string());
  again.pop_back();  // not --quiet: it says what it kept
  const Result r = run_program(HHINC_BOOT_BIN, again, b.path());
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string said = std::to_string(kept) + " kept from an earlier run of this plan";
  EXPECT_NE(r.err.find(said), std::string::npos) << r.err;
  EXPECT_TRUE(read_file(cut / "bootstrap/replicates.csv") == read_file(whole / "bootstrap/replicates.csv"))
      << "interrupted and resumed differs from one run";
  EXPECT_FALSE(fs::exists(journal));
}

// The careless commands of a new user with the simulator and the bootstrap, in order on
// one study: each row a command, its status, what stderr must say, the files it must
// leave as they were and those it must write.
TEST_F(Boot, CarelessCommands) {
  TempDir dir;
  const fs::path s = copy_study(dir);
  const fs::path sim = dir / "sim", boot_dir = s / "bootstrap";
  fs::create_directories(dir / "mine");
  write_file(dir / "mine/panel.csv", "id,year,age,value\n1,1990,30,0.5\n");
  enum Program { sim_prog, boot_prog, mc_prog };
  struct Row {
    const char* what;
    Program program;
    std::vector<std::string> args;
    int status;
    std::vector<std::string> stderr_has;
    std::vector<fs::path> kept;     // bytes unchanged
    std::vector<fs::path> written;  // exist afterwards
    std::string stdout_has = "";
  };
  const std::string study = s.string(), mine = (dir / "mine").string();
  const fs::path replicates = boot_dir / "replicates.csv", plan = boot_dir / "plan.json";
  const std::vector<Row> rows = {
      {"a simulated panel over the user's", sim_prog, {"--panel", "50", mine}, 7,
       {"mine/panel.csv already exists", "nothing written", "--force"}, {dir / "mine/panel.csv"}, {}},
      {"the same with --force", sim_prog, {mine, "--panel", "50", "--force"}, 0, {}, {}, {dir / "mine/truth.txt"}},
      {"simulated moments into a new directory", sim_prog, {"--seed", "2", sim.string()}, 0, {}, {},
       {sim / "inputdata/hhinc/cov.txt"}},
      {"simulated moments over a study", sim_prog, {sim.string(), "--seed", "3"}, 7,
       {"already holds a study's moments", "inputdata/hhinc/age.txt"}, {sim / "inputdata/hhinc/cov.txt", sim / "truth.txt"}, {}},
      {"simulated moments over a study made from a panel", sim_prog, {study}, 7, {"already holds a study's moments"},
       {s / "inputdata/hhinc/cov.txt", s / "panel.json"}, {}},
      {"a repeated option of the simulator", sim_prog, {"--seed", "1", "--seed", "2", sim.string()}, 2,
       {"--seed given twice", "usage: hhinc-sim"}, {sim / "inputdata/hhinc/cov.txt"}, {}},
      {"the simulator's version", sim_prog, {"--version"}, 0, {}, {}, {}, "hhinc-sim 1."},
      {"--combine before any bootstrap", boot_prog, {study, "--combine"}, 8,
       {"no bootstrap to combine", "--shard i/n"}, {}, {}},
      {"options before the study", boot_prog, {"--replicates", "2", "--seed", "5", "--quiet", study}, 0, {}, {},
       {replicates, plan}},
      {"--combine with nothing to combine", boot_prog, {study, "--combine"}, 0, {"nothing to combine"}, {replicates},
       {}},
      {"a repeated option", boot_prog, {study, "--replicates", "2", "--replicates", "3"}, 2,
       {"--replicates given twice", "usage: hhinc-boot"}, {replicates, plan}, {}},
      {"a shard beyond the count", boot_prog, {study, "--replicates", "4", "--shard", "3/2"}, 2,
       {"i must be below n", "0..1 of 2"}, {replicates}, {}},
      {"another seed over a bootstrap", boot_prog, {study, "--replicates", "2", "--seed", "6"}, 7,
       {"replicates.csv holds 2 replicates of another plan", "seed 5 there, 6 here", "--force"}, {replicates, plan},
       {}},
      {"another iteration limit", boot_prog, {study, "--replicates", "2", "--seed", "5", "--max-iterations", "50"}, 7,
       {"max_iterations 0 there, 50 here"}, {replicates, plan}, {}},
      {"a smaller B of the same plan", boot_prog, {study, "--replicates", "1", "--seed", "5"}, 7,
       {"would drop 1 of them", "--replicates 2 or more"}, {replicates, plan}, {}},
      {"a shard run over a finished bootstrap of another plan", boot_prog,
       {study, "--replicates", "4", "--seed", "8", "--shard", "0/2"}, 7, {"another plan", "seed 5 there, 8 here"},
       {replicates, plan}, {}},
      {"the same plan again: nothing to fit", boot_prog, {study, "--seed", "5", "--replicates", "2"}, 0,
       {"2 kept from an earlier run of this plan, 0 fitted"}, {replicates, plan}, {}},
      {"another seed with --force", boot_prog, {study, "--replicates", "2", "--seed", "6", "--force", "--quiet"}, 0, {},
       {}, {replicates}},
      {"the Monte Carlo fit with its directory first", mc_prog, {study, "--fit"}, 0, {"estimate written"}, {},
       {s / "estimate.json"}},
      {"a repeated Monte Carlo option", mc_prog, {"--fit", study, "--solver", "robust", "--solver", "lmdif1"}, 2,
       {"--solver given twice"}, {s / "estimate.json"}, {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    std::vector<std::string> before;
    for (const fs::path& f : row.kept) before.push_back(fs::exists(f) ? read_file(f) : std::string("(absent)"));
    const char* program = row.program == sim_prog ? HHINC_SIM_BIN : row.program == boot_prog ? HHINC_BOOT_BIN : HHINC_MC_BIN;
    const Result r = run_program(program, row.args, dir.path());
    EXPECT_EQ(r.status, row.status) << r.err;
    for (const std::string& part : row.stderr_has) EXPECT_NE(r.err.find(part), std::string::npos) << part << "\n" << r.err;
    EXPECT_NE(r.out.find(row.stdout_has), std::string::npos) << r.out;
    for (std::size_t k = 0; k < row.kept.size(); ++k)
      EXPECT_TRUE((fs::exists(row.kept[k]) ? read_file(row.kept[k]) : std::string("(absent)")) == before[k])
          << row.kept[k] << " changed";
    for (const fs::path& f : row.written) EXPECT_TRUE(fs::exists(f)) << f;
  }
  // The --force run holds seed 6 alone; the tools record their version.
  for (const std::string& line : read_lines(replicates))
    if (line.rfind("replicate,", 0) != 0) {
      EXPECT_NE(line.find(",6,"), std::string::npos) << line;
    }
  EXPECT_NE(read_file(plan).find("\"version\": \"1."), std::string::npos);
  EXPECT_NE(read_file(s / "estimate.json").find("\"version\": \"1."), std::string::npos);
}

// The same plan continues: a larger B keeps the rows there and adds the rest, the bytes
// of one run of the larger B; other moment options are a different plan.
TEST_F(Boot, SamePlanExtendsOtherOptionsRefused) {
  TempDir a, b;
  const fs::path s = copy_study(a), ref = copy_study(b);
  ASSERT_EQ(run_program(HHINC_BOOT_BIN, {s.string(), "--replicates", "3", "--seed", "12", "--quiet"}, a.path()).status, 0);
  const auto three = read_lines(s / "bootstrap/replicates.csv");
  const Result more = run_program(HHINC_BOOT_BIN, {s.string(), "--replicates", "5", "--seed", "12"}, a.path());
  ASSERT_EQ(more.status, 0) << more.err;
  EXPECT_NE(more.err.find("(3 kept from an earlier run of this plan, 2 fitted)"), std::string::npos) << more.err;
  const auto five = read_lines(s / "bootstrap/replicates.csv");
  ASSERT_EQ(five.size(), 6u);
  for (std::size_t i = 0; i < three.size(); ++i) EXPECT_EQ(five[i], three[i]);
  ASSERT_EQ(run_program(HHINC_BOOT_BIN, {ref.string(), "--replicates", "5", "--seed", "12", "--quiet"}, b.path()).status, 0);
  EXPECT_TRUE(read_file(s / "bootstrap/replicates.csv") == read_file(ref / "bootstrap/replicates.csv"));
  EXPECT_EQ(read_file(s / "bootstrap/plan.json"), read_file(ref / "bootstrap/plan.json"));

  // Every moment option of panel.json is in the plan: another first age is another plan.
  std::string manifest = read_file(s / "panel.json");
  const auto at = manifest.find("\"first_age\": 25");
  ASSERT_NE(at, std::string::npos) << manifest;
  manifest.replace(at, 15, "\"first_age\": 26");
  write_file(s / "panel.json", manifest);
  const std::string rows = read_file(s / "bootstrap/replicates.csv");
  const Result other = run_program(HHINC_BOOT_BIN, {s.string(), "--replicates", "5", "--seed", "12"}, a.path());
  EXPECT_EQ(other.status, 7);
  EXPECT_NE(other.err.find("moments.options.first_age 25 there, 26 here"), std::string::npos) << other.err;
  EXPECT_EQ(read_file(s / "bootstrap/replicates.csv"), rows);
}

// Shards 0/3 and 1/3 of seed 3, 2/3 of seed 4 and a stray shard of another count: the
// combination names shard 2 and what differs, and leaves the stray alone; shard 2 rerun
// with the majority's plan (--force over its own other plan) makes it whole.
TEST_F(Boot, CombineNamesTheShardOfAnotherPlan) {
  TempDir a, b;
  const fs::path s = copy_study(a), ref = copy_study(b);
  const auto shard = [&](const char* seed, const char* which, std::vector<std::string> more = {}) {
    std::vector<std::string> args = {s.string(), "--replicates", "5", "--seed", seed, "--shard", which, "--quiet"};
    args.insert(args.end(), more.begin(), more.end());
    return run_program(HHINC_BOOT_BIN, args, a.path());
  };
  ASSERT_EQ(shard("3", "0/3").status, 0);
  ASSERT_EQ(shard("3", "1/3").status, 0);
  ASSERT_EQ(shard("4", "2/3").status, 0);
  ASSERT_EQ(shard("3", "0/2").status, 0);
  const Result bad = run_program(HHINC_BOOT_BIN, {s.string(), "--combine"}, a.path());
  EXPECT_EQ(bad.status, 8);
  EXPECT_NE(bad.err.find("shard 2 (of another plan than shards 0, 1: seed 4 there, 3 here"), std::string::npos)
      << bad.err;
  EXPECT_EQ(bad.err.find("shard 0 ("), std::string::npos) << bad.err;
  EXPECT_NE(bad.err.find("replicates-0-of-2.csv"), std::string::npos) << bad.err;
  EXPECT_FALSE(fs::exists(s / "bootstrap/replicates.csv"));

  const Result refused = shard("3", "2/3");
  EXPECT_EQ(refused.status, 7);
  EXPECT_NE(refused.err.find("seed 4 there, 3 here"), std::string::npos) << refused.err;
  ASSERT_EQ(shard("3", "2/3", {"--force"}).status, 0);
  const Result good = run_program(HHINC_BOOT_BIN, {s.string(), "--combine"}, a.path());
  ASSERT_EQ(good.status, 0) << good.err;
  EXPECT_NE(good.err.find("note: left alone 1 shard file(s) of other shard counts (replicates-0-of-2.csv)"),
            std::string::npos)
      << good.err;
  ASSERT_EQ(run_program(HHINC_BOOT_BIN, {ref.string(), "--replicates", "5", "--seed", "3", "--quiet"}, b.path()).status, 0);
  EXPECT_TRUE(read_file(s / "bootstrap/replicates.csv") == read_file(ref / "bootstrap/replicates.csv"));
}

}  // namespace

namespace {

std::vector<std::string> split_row(const std::string& line) {
  std::vector<std::string> f;
  std::istringstream in(line);
  for (std::string cell; std::getline(in, cell, ',');) f.push_back(cell);
  return f;
}
std::string joined_row(const std::vector<std::string>& f) {
  std::string s;
  for (const std::string& c : f) {
    if (!s.empty()) s += ',';
    s += c;
  }
  return s;
}
std::string lines_text(const std::vector<std::string>& lines) {
  std::string t;
  for (const std::string& l : lines) {
    t += l;
    t += '\n';
  }
  return t;
}
std::string g17(double v) {
  char t[40];
  std::snprintf(t, sizeof t, "%.17g", v);
  return t;
}

// The report's reading of a bootstrap on a small fixture: 10 real replicates of the
// study's own fit, then rows and plans edited as degenerate or foreign ones look.
TEST_F(Boot, ReportReadsOnlyASoundBootstrap) {
  TempDir dir;
  const fs::path s = copy_study(dir);
  ASSERT_EQ(run_program(HHINC_BIN, {"--solver", "robust", s.string()}, dir.path()).status, 0);
  ASSERT_EQ(run_program(HHINC_BOOT_BIN, {s.string(), "--replicates", "10", "--seed", "5", "--quiet"}, dir.path()).status, 0);
  const fs::path rows_file = s / "bootstrap/replicates.csv", plan_file = s / "bootstrap/plan.json";
  const std::vector<std::string> rows = read_lines(rows_file);
  const std::string plan = read_file(plan_file), manifest = read_file(s / "panel.json");
  const std::string sha = hhinc::moments::read_manifest(s.string()).sha256;
  std::vector<double> estimate;
  for (const std::string& name : hhinc::xvec::names())
    estimate.push_back(std::stod(nlohmann::json::parse(plan)["full_sample"]["estimate"][name].get<std::string>()));
  const auto unconverged = [&](int n) {
    auto r = rows;
    for (int i = 1; i <= n; ++i) {
      auto f = split_row(r[static_cast<std::size_t>(i)]);
      f[2].assign(1, '1');  // the robust solve's iteration limit
      r[static_cast<std::size_t>(i)] = joined_row(f);
    }
    write_file(rows_file, lines_text(r));
  };
  // Replicate 9 of this fixture is degenerate as it stands (sdeps1 6e-5, pi up to 4.7e3):
  // the case seen on real panels. The edit makes replicates 1 and 2 so too: sdeps1 to
  // 1e-6 of itself and its factors a million times larger, the transitory variances of
  // years 2..23 the same (year 1's is sdeps1 squared alone), the split not.
  const auto degenerate = [&] {
    auto r = rows;
    for (std::size_t i : {1u, 2u}) {
      auto f = split_row(r[i]);
      f[3 + hhinc::xvec::sdeps] = g17(std::stod(f[3 + hhinc::xvec::sdeps]) * 1e-6);
      for (int k = hhinc::xvec::sdeps + 1; k <= hhinc::param::npar; ++k) f[static_cast<std::size_t>(3 + k)] = g17(std::stod(f[static_cast<std::size_t>(3 + k)]) * 1e6);
      r[i] = joined_row(f);
    }
    write_file(rows_file, lines_text(r));
  };
  const auto edit_plan = [&](const std::string& from, const std::string& to) {
    std::string p = plan;
    ASSERT_NE(p.find(from), std::string::npos) << from;
    p.replace(p.find(from), from.size(), to);
    write_file(plan_file, p);
  };
  struct Case {
    const char* what;
    std::function<void()> edit;
    std::string why_not;  // empty: the bootstrap is used
    bool withheld;
    int eps_degenerate;
  };
  const std::string rho = nlohmann::json::parse(plan)["full_sample"]["estimate"]["rho"].get<std::string>();
  const std::vector<Case> cases = {
      {"as written", [] {}, "", false, 1},
      {"2 of 10 not converged: 80% is enough", [&] { unconverged(2); }, "", false, 1},
      {"3 of 10 not converged", [&] { unconverged(3); }, "", true, 1},
      {"a degenerate transitory split", degenerate, "", false, 3},
      {"other moment options", [&] { edit_plan("\"center\": \"cell\"", "\"center\": \"none\""); },
       "other moment options than the study's panel.json (moments.options.center none there, cell here)", false, 0},
      {"no moment options recorded", [&] { edit_plan("\"moments\"", "\"moment_options\""); },
       "does not record the moment options", false, 0},
      {"around another estimate", [&] { edit_plan("\"rho\": \"" + rho, "\"rho\": \"" + g17(std::stod(rho) - 0.05)); },
       "another full-sample estimate than the study's fit (rho differ", false, 0},
      {"shards newer than replicates.csv",
       [&] {
         const fs::path shard = s / "bootstrap/replicates-0-of-2.csv";
         write_file(shard, rows[0] + "\n");
         fs::last_write_time(shard, fs::last_write_time(rows_file) + std::chrono::seconds(2));
       },
       "newer than replicates.csv: combine first", false, 0},
      {"shards without replicates.csv",
       [&] {
         fs::remove(rows_file);
         write_file(s / "bootstrap/replicates-0-of-2.csv", rows[0] + "\n");
       },
       "but no replicates.csv: combine first", false, 0},
      {"a run stopped before its end",
       [&] {
         fs::remove(rows_file);
         write_file(s / "bootstrap/replicates.journal", "#plan {}\n");
       },
       "an hhinc-boot run stopped before its end", false, 0},
  };
  std::vector<double> veps_sd;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    write_file(rows_file, lines_text(rows));
    write_file(plan_file, plan);
    fs::remove(s / "bootstrap/replicates-0-of-2.csv");
    fs::remove(s / "bootstrap/replicates.journal");
    c.edit();
    std::string why;
    const auto b = hhinc::report::read_bootstrap(s, sha, why, &estimate);
    if (!c.why_not.empty()) {
      EXPECT_FALSE(b.has_value());
      EXPECT_NE(why.find(c.why_not), std::string::npos) << why;
      continue;
    }
    ASSERT_TRUE(b.has_value()) << why;
    EXPECT_EQ(b->withheld, c.withheld);
    EXPECT_EQ(b->eps_degenerate, c.eps_degenerate);
    EXPECT_EQ(b->eta_degenerate, 0);
    if (veps_sd.empty()) veps_sd = b->veps_sd;
    if (c.eps_degenerate > 1) {
      // The variances' spread does not see the split: that of the rows as written.
      for (std::size_t y = 1; y < veps_sd.size(); ++y) EXPECT_NEAR(b->veps_sd[y], veps_sd[y], 1e-9 * veps_sd[y]) << y;
      EXPECT_GT(b->sd[hhinc::xvec::sdeps], 1e3);  // pi2's raw spread: meaningless
    }
  }

  // On the page: the warnings first, no summary from 7 of 10, the variances for a
  // degenerate split.
  write_file(plan_file, plan);
  fs::remove(s / "bootstrap/replicates-0-of-2.csv");
  unconverged(3);
  Result rep = run_program(HHINC_REPORT_BIN, {s.string()}, dir.path());
  ASSERT_EQ(rep.status, 0) << rep.err;
  EXPECT_NE(rep.err.find("no bootstrap summary: 7 of 10 replicates converged, fewer than the 80%"), std::string::npos)
      << rep.err;
  std::string page = read_file(s / "report/index.html");
  ASSERT_NE(page.find("id=\"bootstrap-warning-1\""), std::string::npos);
  EXPECT_LT(page.find("id=\"bootstrap-warning-1\""), page.find("<h2>Fit</h2>"));
  EXPECT_EQ(page.find("<th>bootstrap s.e.</th>"), std::string::npos);
  EXPECT_EQ(split_row(read_lines(s / "report/estimates.csv")[1])[8], "NaN");

  degenerate();
  rep = run_program(HHINC_REPORT_BIN, {s.string()}, dir.path());
  ASSERT_EQ(rep.status, 0) << rep.err;
  page = read_file(s / "report/index.html");
  EXPECT_LT(page.find("split of vepsyear into sdeps1 and the factors pi is degenerate"), page.find("<h2>Fit</h2>"));
  EXPECT_NE(page.find("id=\"bootstrap-variances\""), std::string::npos);
  EXPECT_NE(page.find("degenerate split: see the year variances"), std::string::npos);
  const auto est = read_lines(s / "report/estimates.csv");
  EXPECT_NE(split_row(est[1])[8], "NaN");                             // rho keeps its error
  EXPECT_EQ(split_row(est[hhinc::xvec::sdeps + 1])[8], "NaN");        // pi2: none
}

}  // namespace
