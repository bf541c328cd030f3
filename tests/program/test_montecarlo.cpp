// Monte Carlo studies: the estimate of a simulated study, and the table over seeds with
// its errors against the truth, its bootstrap spread and the seeds it cannot use named.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <nlohmann/json.hpp>
#include <sstream>

#include "ParameterVector.hpp"
#include "study/FitRecord.hpp"
#include "TestSupport.hpp"

namespace fs = std::filesystem;
using namespace testsupport;

namespace {

// Splits one CSV row into its cells, keeping empty ones, because the tests count fields and read
// them by position. There is no handling of quotes, and an empty line gives no cells at all.
std::vector<std::string> split(const std::string& line, char sep = ',') {
  std::vector<std::string> f;
  std::string cell;
  std::istringstream in(line);
  while (std::getline(in, cell, sep)) f.push_back(cell);
  // getline yields nothing after a final separator, so "a,b," would come back as 2 cells. This
  // adds the third, empty one.
  if (!line.empty() && line.back() == sep) f.push_back("");
  return f;
}

// The whole text must parse, so trailing characters fail the test. The failure is not fatal: the
// caller still gets what strtod returned, which is 0 when nothing was parsed.
double number(const std::string& s) {
  char* end = nullptr;
  const double v = std::strtod(s.c_str(), &end);
  // For an empty string end points at the terminator, so the check on *end alone would accept it
  // as 0.
  EXPECT_TRUE(!s.empty() && *end == '\0') << "not a number: " << s;
  return v;
}

std::vector<double> numbers_of(const fs::path& file) {
  std::vector<double> v;
  for (const std::string& line : read_lines(file))
    if (!line.empty()) v.push_back(number(line));
  return v;
}

// MC_DIR with seed 1 (bootstrapped, 3 replicates) and seed 2 (estimated only), each a
// panel of 1500 households: the sizes of the cluster test's Monte Carlo.
class MonteCarloSeeds : public ::testing::Test {
protected:
  // Runs once for the suite, so the tests share these studies and must damage only copies of them.
  // Each program works on what the one before left in the seed's directory: simulation, moments,
  // then the fit. Only seed 1 is bootstrapped, which gives the table one seed with a bootstrap
  // error and one without.
  static void SetUpTestSuite() {
    // Has to come first, since mc() and every run below dereference dir_.
    dir_ = new TempDir;
    for (int seed : {1, 2}) {
      const fs::path s = mc() / ("seed-" + std::to_string(seed));
      const Result sim =
          run_program(HHINC_SIM_BIN, {"--panel", "1500", "--seed", std::to_string(seed), s.string()}, dir_->path());
      ASSERT_EQ(sim.status, 0) << sim.err;
      const Result mom = run_program(HHINC_MOMENTS_BIN, {(s / "panel.csv").string(), s.string()}, dir_->path());
      ASSERT_EQ(mom.status, 0) << mom.err;
      const Result fit = run_program(HHINC_MC_BIN, {"--fit", s.string()}, dir_->path());
      ASSERT_EQ(fit.status, 0) << fit.err;
    }
    const Result boot = run_program(
        HHINC_BOOT_BIN, {(mc() / "seed-1").string(), "--replicates", "3", "--seed", "1", "--quiet"}, dir_->path());
    ASSERT_EQ(boot.status, 0) << boot.err;
  }
  static void TearDownTestSuite() { delete dir_; }
  static fs::path mc() { return dir_->path() / "mc"; }
  // The tool writes montecarlo.csv into dir. A plain number counts from 1 while a pair is a range:
  // "2" tabulates seeds 1 and 2, "2-2" seed 2 alone.
  static Result table(const fs::path& dir, const std::string& seeds) {
    return run_program(HHINC_MC_BIN, {"--table", dir.string(), "--seeds", seeds}, dir_->path());
  }

private:
  static TempDir* dir_;
};
TempDir* MonteCarloSeeds::dir_ = nullptr;

// The two files hold the numbers differently: estimate.json as an array of JSON numbers in
// parameter order, plan.json as text under each parameter's name. Exact equality of the doubles is
// required, not closeness.
TEST_F(MonteCarloSeeds, EstimateIsTheBootstrapsFullSampleFit) {
  const auto est = nlohmann::json::parse(read_file(mc() / "seed-1/estimate.json"));
  const auto plan = nlohmann::json::parse(read_file(mc() / "seed-1/bootstrap/plan.json"));
  EXPECT_EQ(est.at("panel_sha256"), plan.at("panel_sha256"));
  EXPECT_EQ(est.at("solver"), "robust");
  EXPECT_EQ(est.at("code"), plan.at("full_sample").at("info"));
  EXPECT_EQ(est.at("converged"), true);
  // Fatal, because the loop below indexes the array without a bounds check of its own.
  ASSERT_EQ(est.at("parameters").size(), static_cast<std::size_t>(hhinc::param::npar));
  // Parameters are numbered from 1 and the array from 0, hence the i - 1 here and in the other
  // tests.
  for (int i = 1; i <= hhinc::param::npar; ++i)
    EXPECT_EQ(est.at("parameters")[static_cast<std::size_t>(i - 1)].get<double>(),
              number(plan.at("full_sample").at("estimate").at(hhinc::xvec::name(i)).get<std::string>()))
        << hhinc::xvec::name(i);
  // Both are the one fit record, and read back as the same fit to the bit.
  const hhinc::study::FitRecord a = hhinc::study::read_fit_record(est.dump(), "estimate.json");
  const hhinc::study::FitRecord b = hhinc::study::read_fit_record(plan.at("full_sample").dump(), "plan.json");
  EXPECT_EQ(b.format, hhinc::study::fit_record_format);
  EXPECT_EQ(b.writer, "hhinc-boot");
  EXPECT_EQ(a.code, b.code);
  EXPECT_EQ(a.sum_of_squares, b.sum_of_squares);
  EXPECT_EQ(a.parameters, b.parameters);
  EXPECT_EQ(a.parameter_names, b.parameter_names);
}

// Rebuilds each cell of the table from the seeds' own files, then reruns the tool on the same
// study, on a copy with flipped signs and on a copy with an older estimate.json. The first table's
// bytes and lines are the reference for all the later runs.
TEST_F(MonteCarloSeeds, TableRowsFromTheSeeds) {
  const Result r = table(mc(), "2");
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string bytes = read_file(mc() / "montecarlo.csv");
  const auto lines = read_lines(mc() / "montecarlo.csv");
  // A header and one row per parameter and seed: with 53 parameters, 1 + 2 * 53 = 107 lines.
  ASSERT_EQ(lines.size(), 1u + 2u * hhinc::param::npar);
  EXPECT_EQ(lines[0], "seed,parameter,truth,estimate,error,se_boot,info,replicates,unconverged");

  // seed 1's bootstrap: the spread over the converged rows, sign-free ones as |x|.
  std::vector<std::vector<double>> boot_values(hhinc::param::npar);
  // boot_rows counts the unconverged replicates too, as the table's replicates column does; only
  // the spread leaves them out.
  int boot_rows = 0, boot_unconverged = 0;
  const auto boot_lines = read_lines(mc() / "seed-1/bootstrap/replicates.csv");
  for (std::size_t l = 1; l < boot_lines.size(); ++l) {
    const auto f = split(boot_lines[l]);
    // Four leading fields come before the parameters, so parameter i is field 3 + i: the first is
    // f[4].
    ASSERT_EQ(f.size(), 4u + hhinc::param::npar);
    ++boot_rows;
    // The third field is the solver's code, 0 for convergence. Skipping here, before any parameter
    // is parsed, means that an unconverged row need not hold numbers.
    if (f[2] != "0") {
      ++boot_unconverged;
      continue;
    }
    for (int i = 1; i <= hhinc::param::npar; ++i) {
      const double v = number(f[static_cast<std::size_t>(3 + i)]);
      // Without the absolute value, replicates ending at 0.5 and -0.5 would show a spread of 0.71
      // where the fits agree.
      boot_values[static_cast<std::size_t>(i - 1)].push_back(hhinc::xvec::sign_free(i) ? std::fabs(v) : v);
    }
  }
  ASSERT_EQ(boot_rows, 3);

  std::size_t line = 1;
  for (int seed : {1, 2}) {
    const fs::path s = mc() / ("seed-" + std::to_string(seed));
    const std::vector<double> truth = numbers_of(s / "truth.txt");
    ASSERT_EQ(truth.size(), static_cast<std::size_t>(hhinc::param::npar));
    const auto est = nlohmann::json::parse(read_file(s / "estimate.json"));
    for (int i = 1; i <= hhinc::param::npar; ++i, ++line) {
      SCOPED_TRACE(lines[line]);
      const auto k = static_cast<std::size_t>(i - 1);
      const auto f = split(lines[line]);
      ASSERT_EQ(f.size(), 9u);
      EXPECT_EQ(f[0], std::to_string(seed));
      EXPECT_EQ(f[1], hhinc::xvec::name(i));
      const bool sign_free = hhinc::xvec::sign_free(i);
      // Truth and estimate both lose their sign before the error is taken. For a truth of 0.5 and
      // an estimate of -0.4 the error is -0.1, not -0.9.
      const double t = sign_free ? std::fabs(truth[k]) : truth[k];
      const double e = est.at("parameters")[k].get<double>();
      const double shown = sign_free ? std::fabs(e) : e;
      // 17 significant digits give back the double exactly.
      EXPECT_EQ(number(f[2]), t);
      EXPECT_EQ(number(f[3]), shown);
      // One subtraction of the same two doubles, so the result can be compared exactly.
      EXPECT_EQ(number(f[4]), shown - t);
      EXPECT_EQ(f[6], std::to_string(est.at("code").get<int>()));
      if (seed == 1) {
        const std::vector<double>& v = boot_values[k];
        // The divisor below is the count less one, so it needs two converged replicates; one of
        // the three may fail.
        ASSERT_GE(v.size(), 2u);
        double mean = 0;
        for (double x : v) mean += x;
        mean /= static_cast<double>(v.size());
        double ss = 0;
        for (double x : v) ss += (x - mean) * (x - mean);
        const double sd = std::sqrt(ss / static_cast<double>(v.size() - 1));
        // The same sample standard deviation of at most 3 values: any difference is rounding.
        EXPECT_NEAR(number(f[5]), sd, 1e-12 * std::max(1.0, sd));
        EXPECT_EQ(f[7], std::to_string(boot_rows));
        EXPECT_EQ(f[8], std::to_string(boot_unconverged));
      } else {
        // The cell is empty rather than 0, which would read as an estimate without any spread.
        EXPECT_EQ(f[5], "") << "no bootstrap, no bootstrap error";
        EXPECT_EQ(f[7], "0");
        EXPECT_EQ(f[8], "0");
      }
    }
  }

  ASSERT_EQ(table(mc(), "2").status, 0);
  EXPECT_TRUE(read_file(mc() / "montecarlo.csv") == bytes) << "a second table differs";
  ASSERT_EQ(table(mc(), "2-2").status, 0);
  const auto only2 = read_lines(mc() / "montecarlo.csv");
  ASSERT_EQ(only2.size(), 1u + hhinc::param::npar);
  EXPECT_EQ(only2[1], lines[1 + hhinc::param::npar]);
  // The directory is shared with the other tests. A table left here would be copied along with it
  // and break their check that a refused run writes none.
  fs::remove(mc() / "montecarlo.csv");

  // A sign-free parameter's sign is the solver's accident: the row is the same either way,
  // while a parameter with a sign keeps it.
  TempDir copy;
  const fs::path m = copy / "mc";
  fs::copy(mc(), m, fs::copy_options::recursive);
  nlohmann::ordered_json est = nlohmann::ordered_json::parse(read_file(m / "seed-2/estimate.json"));
  // b0 and sdeps are sign-free, rho is not, so one table shows both behaviours.
  for (int i : {hhinc::xvec::b0, hhinc::xvec::sdeps, hhinc::xvec::rho}) {
    auto& v = est.at("parameters")[static_cast<std::size_t>(i - 1)];
    // v refers into est, so this changes the document that is written back below.
    v = -v.get<double>();
  }
  write_file(m / "seed-2/estimate.json", est.dump(2));
  ASSERT_EQ(table(m, "2").status, 0);
  const auto flipped = read_lines(m / "montecarlo.csv");
  ASSERT_EQ(flipped.size(), lines.size());
  for (std::size_t l = 0; l < lines.size(); ++l) {
    const auto f = split(lines[l]);
    // Only rho's estimate and error may move. With a truth of 0.95 and an estimate of 0.9 the
    // error goes from -0.05 to -0.9 - 0.95 = -1.85.
    if (f[0] == "2" && f[1] == "rho") {
      EXPECT_EQ(number(split(flipped[l])[3]), -number(f[3]));
      EXPECT_EQ(number(split(flipped[l])[4]), -number(f[3]) - number(f[2]));
    } else {
      EXPECT_EQ(flipped[l], lines[l]);
    }
  }

  // estimate.json as versions before the shared fit record wrote it: the same table.
  const auto now = nlohmann::ordered_json::parse(read_file(mc() / "seed-2/estimate.json"));
  const auto text17 = [](double v) {
    char b[40];
    std::snprintf(b, sizeof b, "%.17g", v);
    return std::string(b);
  };
  // The older layout has info for code, ssr for sum_of_squares, and the estimates as text by name
  // instead of an array. It is filled from the untouched shared file, not from the flipped copy,
  // so the table must match the first one byte for byte.
  nlohmann::ordered_json old = {{"tool", "hhinc-montecarlo"}, {"version", now.at("version")},
                                {"panel_sha256", now.at("panel_sha256")}, {"solver", now.at("solver")},
                                {"info", now.at("code")}, {"converged", now.at("converged")},
                                {"evaluations", now.at("evaluations")},
                                {"ssr", text17(now.at("sum_of_squares").get<double>())}};
  for (int i = 1; i <= hhinc::param::npar; ++i)
    old["estimate"][hhinc::xvec::name(i)] = text17(now.at("parameters")[static_cast<std::size_t>(i - 1)].get<double>());
  write_file(m / "seed-2/estimate.json", old.dump(2));
  ASSERT_EQ(table(m, "2").status, 0);
  EXPECT_TRUE(read_file(m / "montecarlo.csv") == bytes) << "the older estimate.json gives another table";
}

// One unusable seed stops the whole table: the run ends with status 8, names the seed with its
// reason and writes nothing, even when the other seed is intact.
TEST_F(MonteCarloSeeds, SeedsThatCannotBeTabulatedAreNamed) {
  struct Case {
    const char* what;
    std::function<void(const fs::path&)> damage;
    const char* seeds;
    const char* says;
  };
  // Keeps the first lines of a file, which must have at least that many. A header counts: keeping
  // 3 lines of replicates.csv leaves 2 replicates of 3.
  const auto cut = [](const fs::path& file, std::size_t keep) {
    const auto lines = read_lines(file);
    std::string text;
    for (std::size_t i = 0; i < keep; ++i) text += lines[i] + "\n";
    write_file(file, text);
  };
  const std::vector<Case> cases = {
      {"a seed not run", [](const fs::path&) {}, "3", "seed 3 (missing)"},
      {"two seeds not run", [](const fs::path&) {}, "2-5", "seed 3 (missing), 4 (missing), 5 (missing)"},
      {"no truth", [](const fs::path& m) { fs::remove(m / "seed-2/truth.txt"); }, "2", "seed 2 (no truth.txt)"},
      {"short truth", [&](const fs::path& m) { cut(m / "seed-2/truth.txt", 52); }, "2",
       "seed 2 (truth.txt holds 52 numbers, not 53)"},
      {"broken estimate", [](const fs::path& m) { write_file(m / "seed-1/estimate.json", "{\"info\": 0"); }, "2",
       "seed 1 (estimate.json unreadable"},
      {"estimate of another panel",
       [](const fs::path& m) {
         std::string t = read_file(m / "seed-2/estimate.json");
         // The searched text is 17 characters long, so at is the first digit of the hash. This
         // relies on the file having one space after the colon.
         const auto at = t.find("\"panel_sha256\": \"") + 17;
         // Swaps in a digit that is sure to differ, leaving the length and the JSON valid, so only
         // the comparison with panel.json can fail.
         t[at] = t[at] == '0' ? '1' : '0';
         write_file(m / "seed-2/estimate.json", t);
       },
       "2", "seed 2 (estimate.json is of another panel than panel.json)"},
      {"shards not combined", [](const fs::path& m) { fs::remove(m / "seed-1/bootstrap/replicates.csv"); }, "2",
       "seed 1 (bootstrap/ holds no replicates.csv: combine its shards)"},
      {"bootstrap cut short", [&](const fs::path& m) { cut(m / "seed-1/bootstrap/replicates.csv", 3); }, "2",
       "seed 1 (bootstrap/replicates.csv holds 2 of 3 replicates)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir copy;
    const fs::path m = copy / "mc";
    // A fresh copy for each case, so that damage does not add up and the message comes from this
    // case alone.
    fs::copy(mc(), m, fs::copy_options::recursive);
    c.damage(m);
    const Result r = table(m, c.seeds);
    EXPECT_EQ(r.status, 8) << r.err;
    EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
    EXPECT_FALSE(fs::exists(m / "montecarlo.csv")) << "a table was written";
  }
}

// A fit that stops early is still recorded: the program reports it by status 3 and replaces the
// converged estimate.json that came with the copy.
TEST_F(MonteCarloSeeds, FitThatDoesNotConvergeIsWrittenAndSaidSo) {
  TempDir copy;
  const fs::path s = copy / "s";
  fs::copy(mc() / "seed-2", s, fs::copy_options::recursive);
  // One iteration is not enough from the estimator's start: code 1, the iteration limit.
  const Result r = run_program(HHINC_MC_BIN, {"--fit", s.string(), "--max-iterations", "1"}, copy.path());
  EXPECT_EQ(r.status, 3) << r.err;
  EXPECT_NE(r.err.find("did not converge"), std::string::npos) << r.err;
  const auto est = nlohmann::json::parse(read_file(s / "estimate.json"));
  EXPECT_EQ(est.at("converged"), false);
  EXPECT_EQ(est.at("code"), 1);
  // The stopping point is kept apart under stopped_at, so a reader of parameters finds null rather
  // than numbers that are no estimate.
  EXPECT_EQ(est.at("parameters"), nullptr);
  EXPECT_EQ(est.at("stopped_at").size(), static_cast<std::size_t>(hhinc::param::npar));
  // The table keeps the seed, with the solver's code.
  fs::rename(s, copy / "seed-1");
  // The table looks for seed 1 under the name seed-1, hence the rename. An unconverged fit does
  // not count as unusable: the run succeeds.
  ASSERT_EQ(run_program(HHINC_MC_BIN, {"--table", copy.path().string(), "--seeds", "1"}, copy.path()).status, 0);
  EXPECT_EQ(split(read_lines(copy / "montecarlo.csv")[1])[6], "1");
}

TEST(MonteCarloArguments, BadCommandsAndStudies) {
  TempDir dir;
  const std::string d = dir.path().string();
  struct Case {
    std::vector<std::string> args;
    int status;
    const char* says;
  };
  // Status 2 is for commands refused for their arguments. The last two are well formed and fail on
  // the empty directory instead: --fit with 11 for want of panel.json, --table with 8 for the
  // missing seed.
  const std::vector<Case> cases = {
      {{}, 2, "usage: hhinc-montecarlo"},
      {{"--fit"}, 2, "--fit needs a value"},
      {{"--fit", d, "--table", d, "--seeds", "2"}, 2, "either --fit or --table"},
      {{"--table", d}, 2, "--table needs --seeds"},
      {{"--table", d, "--seeds", "0"}, 2, "no seeds in 0"},
      {{"--table", d, "--seeds", "4-2"}, 2, "no seeds in 4-2"},
      {{"--table", d, "--seeds", "x"}, 2, "bad seed count: x"},
      {{"--table", d, "--seeds", "2", "--solver", "robust"}, 2, "--solver and --max-iterations go with --fit"},
      {{"--fit", d, "--max-iterations", "0"}, 2, "bad iteration limit"},
      {{"--fit", d, "--seeds", "2"}, 2, "--seeds goes with --table"},
      {{"--fit", d, "--solver", "newton"}, 2, "unknown solver newton"},
      {{"--fit", d}, 11, "panel.json"},
      {{"--table", d, "--seeds", "1"}, 8, "seed 1 (missing)"},
  };
  for (const Case& c : cases) {
    const Result r = run_program(HHINC_MC_BIN, c.args, dir.path());
    EXPECT_EQ(r.status, c.status) << join(c.args, " ") << "\n" << r.err;
    EXPECT_NE(r.err.find(c.says), std::string::npos) << join(c.args, " ") << "\n" << r.err;
  }
}

}  // namespace
