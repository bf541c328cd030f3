// Panels simulated from the model: their moments are the model's, the estimator recovers
// the truth from them end to end, and the simulator's options do what they say.
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <set>

#include "SimTruth.hpp"
#include "TestSupport.hpp"
#include "moments/MomentBuilder.hpp"
#include "moments/Panel.hpp"
#include "sim/PanelSim.hpp"

namespace fs = std::filesystem;
using namespace testsupport;
using namespace hhinc;

namespace {

Result run_sim(const std::vector<std::string>& args, const fs::path& cwd) { return run_program(HHINC_SIM_BIN, args, cwd); }
Result moments_of(const std::vector<std::string>& args, const fs::path& cwd) {
  return run_program(HHINC_MOMENTS_BIN, args, cwd);
}

double scalar(const fs::path& study, const std::string& name) {
  return std::stod(read_lines(study / "quilloutput/hhinc" / (name + ".txt")).at(0));
}

std::string moment_files(const fs::path& study) {
  std::string all;
  for (const char* n : {"age.txt", "year.txt", "cov.txt", "lag.txt", "nobs.txt"})
    all += read_file(study / "inputdata/hhinc" / n) + "|";
  return all;
}

}  // namespace

// hhinc-sim --panel 20000 -> hhinc-moments -> hhinc. The tolerances are 4 standard
// deviations of each estimate over 30 seeds of this whole chain at this size (annual:
// rho 0.0032, theta1 0.027, b0 0.025, sdeta1 0.0066, sdeps1 0.041; biennial: 0.0043,
// 0.049, 0.022, 0.0087, 0.034), so a correct chain fails with a chance below 1e-4 per
// parameter, while a panel that is not the model's (for instance shocks without a
// history before 1987, or a fixed effect without its year profile) moves rho, b0 or
// sdeta1 by many of them. sdeps1 rests on year 1's variances and year 2's lag-1
// covariances alone, hence its wide band. The truth's b0 and sds are signless: the
// estimate's absolute values are compared.
TEST(PanelSim, EndToEndRecovery) {
  struct Case {
    const char* name;
    std::vector<std::string> extra;
    double rho, theta1, b0, sdeta1, sdeps1;
  } cases[] = {
      {"annual", {}, 0.013, 0.11, 0.10, 0.027, 0.17},
      {"biennial after 1997", {"--biennial-after", "1997"}, 0.018, 0.20, 0.09, 0.035, 0.14},
  };
  const std::vector<double> truth = sim::builtin_truth();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    std::vector<std::string> args = {"--panel", "20000", "--seed", "2027"};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    args.push_back("s");
    const Result s = run_sim(args, dir.path());
    ASSERT_EQ(s.status, 0) << s.err;
    const Result m = moments_of({"s/panel.csv", "s"}, dir.path());
    ASSERT_EQ(m.status, 0) << m.err;
    const Result e = run_estimator(dir / "s");
    ASSERT_EQ(e.status, 0) << e.err;
    const fs::path st = dir / "s";
    EXPECT_NEAR(scalar(st, "rho"), truth[0], c.rho);
    EXPECT_NEAR(scalar(st, "theta1"), truth[1], c.theta1);
    EXPECT_NEAR(std::fabs(scalar(st, "b0")), truth[3], c.b0);
    EXPECT_NEAR(std::sqrt(scalar(st, "veta")), truth[8], c.sdeta1);       // year 1's variance
    EXPECT_NEAR(std::sqrt(scalar(st, "vepsyear")), truth[30], c.sdeps1);

    // Which moments have data: all of them, except, biennially, those that reach an odd
    // year after 1997.
    const auto year = read_lines(st / "inputdata/hhinc/year.txt"), lag = read_lines(st / "inputdata/hhinc/lag.txt"),
               nobs = read_lines(st / "inputdata/hhinc/nobs.txt");
    int empty = 0;
    for (std::size_t k = 0; k < 7912; ++k) {
      const int y = std::stoi(year[k]), l = std::stoi(lag[k]);
      auto gone = [&](int cal) { return !c.extra.empty() && cal > 1997 && cal % 2 != 0; };
      const bool expect_empty = gone(y) || gone(y - l);
      empty += expect_empty;
      EXPECT_EQ(std::stoi(nobs[k]) == 0, expect_empty) << y << " lag " << l;
    }
    if (!c.extra.empty()) {
      EXPECT_GT(empty, 3000);
    }
  }
}

// The panel's moments against the model's exact moments (hhinc-sim --noise 0, same
// order). Each difference is scaled by its normal-theory standard error
// sqrt((V(a, y) V(a - l, y - l) + C^2) / n), exact for this Gaussian process, so the
// z-scores are standard normal, but strongly correlated across moments (the same
// households enter every lag of a cell), so a mean square varies far more than that of
// independent normals: over seeds 1..30 and 99 the mean square over all 7912 ran from
// 0.60 to 1.34 (mean 1.00), over each boundary group (age cells 1 and 2, years 1987,
// 1988 and 2009, lags 1 and 2; 22 to 828 moments) at most 1.88, and the largest |z|
// from 2.6 to 4.7. Bounds: all within 0.5..1.6, each group below 2.5, no |z| above 5.5.
// A broken boundary rule (history in age cell 1, none before 1987, a year-23 factor of
// its own, a fixed effect without its profile) shifts a whole group by several standard
// errors, a group mean square of 10 or more.
TEST(PanelSim, PanelMomentsAreTheModelMoments) {
  TempDir dir;
  const std::vector<double> truth = sim::builtin_truth();
  sim::PanelSimOptions o;
  o.households = 100000;
  o.seed = 99;
  std::string csv = "id,year,age,value\n";
  sim::simulate_panel(truth, o, [&](const sim::PanelRow& r) {
    char t[96];
    std::snprintf(t, sizeof t, "%lld,%d,%d,%.17g\n", static_cast<long long>(r.id), r.year, r.age, r.value);
    csv += t;
  });
  const moments::PanelRead pr = moments::read_panel_text(csv, {}, "sim.csv");
  EXPECT_EQ(pr.panel.households(), 100000u);
  const moments::PanelMoments got = moments::build_moments(pr.panel);
  EXPECT_EQ(got.sums.earlier_cell_differs, 0u);

  ASSERT_EQ(run_sim({"--noise", "0", "m"}, dir.path()).status, 0);
  const auto model = read_lines(dir / "m/inputdata/hhinc/cov.txt");
  const auto age = read_lines(dir / "m/inputdata/hhinc/age.txt"), year = read_lines(dir / "m/inputdata/hhinc/year.txt"),
             lag = read_lines(dir / "m/inputdata/hhinc/lag.txt");
  ASSERT_EQ(model.size(), 7912u);
  std::map<std::pair<int, int>, double> var;
  for (std::size_t k = 0; k < 7912; ++k)
    if (lag[k] == "0") var[{std::stoi(age[k]), std::stoi(year[k]) - 1986}] = std::stod(model[k]);

  std::map<std::string, std::pair<double, int>> groups;
  double max_z = 0;
  for (std::size_t k = 0; k < 7912; ++k) {
    const int a = std::stoi(age[k]), y = std::stoi(year[k]) - 1986, l = std::stoi(lag[k]);
    const int pos = moments::moment_index(a, y, l);
    ASSERT_EQ(pos, static_cast<int>(k));  // the same order
    const double c = std::stod(model[k]);
    const double n = static_cast<double>(got.count[k]);
    ASSERT_GT(n, 1000);
    const double se = std::sqrt((var[{a, y}] * var[{a - l, y - l}] + c * c) / n);
    const double z = (got.value[k] - c) / se;
    max_z = std::max(max_z, std::fabs(z));
    auto add = [&](const std::string& g) {
      groups[g].first += z * z;
      groups[g].second += 1;
    };
    add("all");
    if (a == 1) add("age cell 1");
    if (a == 2) add("age cell 2");
    if (y == 1) add("1987");
    if (y == 2) add("1988");
    if (y == 23) add("2009");
    if (l == 1) add("lag 1");
    if (l == 2) add("lag 2");
  }
  EXPECT_LT(max_z, 5.5);
  for (const auto& [g, sum] : groups) {
    const double ms = sum.first / sum.second;
    if (g == "all") {
      EXPECT_GT(ms, 0.5);
      EXPECT_LT(ms, 1.6);
    } else {
      EXPECT_LT(ms, 2.5) << g;
    }
  }
}

TEST(PanelSim, FormatsSeedsAttritionAndArguments) {
  TempDir dir;
  // The three formats give the same moments.
  for (const char* f : {"csv", "csv.gz", "dta"})
    ASSERT_EQ(run_sim({"--panel", "3000", "--seed", "4", "--format", f, f}, dir.path()).status, 0) << f;
  const Result ref = moments_of({"csv/panel.csv", "csv"}, dir.path());
  ASSERT_EQ(ref.status, 0) << ref.err;
  for (const char* f : {"csv.gz", "dta"}) {
    const Result r = moments_of({std::string(f) + "/panel." + f, f}, dir.path());
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, ref.err) << f;
    EXPECT_EQ(moment_files(dir / f), moment_files(dir / "csv")) << f;
  }
  // Seeds.
  ASSERT_EQ(run_sim({"--panel", "3000", "--seed", "4", "again"}, dir.path()).status, 0);
  ASSERT_EQ(run_sim({"--panel", "3000", "--seed", "5", "other"}, dir.path()).status, 0);
  EXPECT_EQ(read_file(dir / "again/panel.csv"), read_file(dir / "csv/panel.csv"));
  EXPECT_NE(read_file(dir / "other/panel.csv"), read_file(dir / "csv/panel.csv"));

  // Attrition: each household's years run without a gap from its cohort's first year, and
  // stop after each year with probability P. With 5800 households the mean number of rows
  // has a standard error under 0.03 (rows per household have sd below 2), so 5% of the
  // expected mean (about 0.16) is over 5 standard errors.
  const double p = 0.3;
  ASSERT_EQ(run_sim({"--panel", "5800", "--attrition", "0.3", "att"}, dir.path()).status, 0);
  const moments::PanelRead a = moments::read_panel((dir / "att/panel.csv").string(), {});
  double expected = 0;
  for (int c = 0; c < 58; ++c) {
    const int start = c - 34, first = std::max(start, 1), last = std::min(start + 35, 23);
    for (int k = 0; k <= last - first; ++k) expected += std::pow(1 - p, k) / 58;
  }
  ASSERT_EQ(a.panel.households(), 5800u);
  for (std::size_t h = 0; h < a.panel.households(); ++h) {
    const int start = static_cast<int>((std::stoll(a.panel.id(h)) - 1) % 58) - 34;
    int y = std::max(start, 1);
    while (y <= 23 && a.panel.cell(h, y) != 0) {
      ASSERT_EQ(a.panel.cell(h, y), y - start + 1);
      ++y;
    }
    for (; y <= 23; ++y) ASSERT_EQ(a.panel.cell(h, y), 0) << "a gap in household " << a.panel.id(h);
  }
  const double mean = static_cast<double>(a.counts.rows_read) / 5800.0;
  EXPECT_NEAR(mean, expected, 0.05 * expected);

  // Arguments.
  struct Bad {
    std::vector<std::string> args;
    std::string message;
  } bad[] = {
      {{"--panel", "10", "--noise", "0.1", "x"}, "do not apply to --panel"},
      {{"--format", "dta", "x"}, "need --panel"},
      {{"--panel", "10", "--attrition", "1", "x"}, "bad attrition"},
      {{"--panel", "0", "x"}, "bad panel size"},
      {{"--panel", "10", "--format", "sav", "x"}, "bad format"},
  };
  for (const Bad& b : bad) {
    const Result r = run_sim(b.args, dir.path());
    EXPECT_EQ(r.status, 2) << b.message;
    EXPECT_NE(r.err.find(b.message), std::string::npos) << r.err;
    EXPECT_FALSE(fs::exists(dir / "x"));
  }
}

// hhinc-sim --panel with a model file and a grid: rows on that grid's years and ages,
// every cell of every year populated, the truth named by parameter, and hhinc-moments
// takes the same grid back from the panel.
TEST(PanelSim, AnyModelOnAGridOfItsOwn) {
  TempDir dir;
  write_file(dir / "m.toml", "[fixed_effect]\ndegree = 0\n[persistent]\nrho = 1\nshocks = \"constant\"\n"
                             "[transitory]\nma_order = 1\nshocks = \"constant\"\n");
  const Result r = run_sim({"--panel", "2900", "--model", "m.toml", "--years", "1975:1984", "--ages", "30:49", "--seed",
                            "5", "s"},
                           dir.path());
  ASSERT_EQ(r.status, 0) << r.err;
  const std::vector<std::string> rows = read_lines(dir / "s/panel.csv");
  ASSERT_GT(rows.size(), 1u);
  EXPECT_EQ(rows.front(), "id,year,age,value");
  std::set<std::pair<int, int>> cells;
  for (std::size_t i = 1; i < rows.size(); ++i) {
    int id = 0, year = 0, age = 0;
    ASSERT_EQ(std::sscanf(rows[i].c_str(), "%d,%d,%d", &id, &year, &age), 3) << rows[i];
    ASSERT_TRUE(year >= 1975 && year <= 1984 && age >= 30 && age <= 49) << rows[i];
    cells.insert({year, age});
  }
  EXPECT_EQ(cells.size(), 10u * 20u);
  const std::vector<std::string> truth = read_lines(dir / "s/truth.txt");
  ASSERT_EQ(truth.size(), 5u);
  EXPECT_EQ(truth[0], "rho 1");
  EXPECT_EQ(truth[1].rfind("theta1 ", 0), 0u);
  const Result m = moments_of({"s/panel.csv", "s"}, dir.path());
  ASSERT_EQ(m.status, 0) << m.err;
  EXPECT_NE(m.err.find("grid: years 1975..1984, ages 30..49 (20 cells), lags 0..9"), std::string::npos) << m.err;
  for (const auto& [args, message] : std::vector<std::pair<std::vector<std::string>, std::string>>{
           {{"--panel", "10", "--model", "m.toml", "--start", "t"}, "no --params or --start"},
           {{"--panel", "10", "--years", "1975:1984", "--start", "t"}, "no --params or --start"},
           {{"--panel", "10", "--model", "m.toml", "--noise", "0", "t"}, "do not apply to --panel"},
           {{"--panel", "10", "--years", "1975:1975", "t"}, "bad grid"},
       }) {
    const Result e = run_sim(args, dir.path());
    EXPECT_EQ(e.status, 2) << message << ": " << e.err;
    EXPECT_NE(e.err.find(message), std::string::npos) << e.err;
    EXPECT_FALSE(fs::exists(dir / "t"));
  }
}
