// What happens to a panel between reading and its moments, and how a study is written:
// trimming at known percentiles, first-stage residuals against closed forms and the
// normal equations, regressors left out by name, bootstrap replicates that redo the
// preparation (against hhinc-moments on the resampled panel), a study replaced only
// with --force, a failed write that leaves the old study as it was, and a panel found
// again after its study moved.
#include <gtest/gtest.h>

#include <Eigen/Dense>

#include <algorithm>
#include <cmath>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "TestSupport.hpp"
#include "boot/Bootstrap.hpp"
#include "SimTruth.hpp"
#include "moments/Covariates.hpp"
#include "moments/Influence.hpp"
#include "moments/Manifest.hpp"
#include "moments/MomentBuilder.hpp"
#include "moments/Panel.hpp"
#include "moments/Preparation.hpp"
#include "sim/PanelSim.hpp"
#include "study/GridFile.hpp"
#include "study/Study.hpp"

namespace fs = std::filesystem;
using namespace testsupport;
using namespace hhinc::moments;

namespace {

// Covariates for a panel from a function of (household id, year index) giving the
// controls and the factor codes of that row.
struct Row {
  std::vector<double> controls;
  std::vector<std::int32_t> factors;
};
Covariates covariates_of(const Panel& p, const std::vector<std::string>& controls,
                         const std::vector<std::string>& factors, const std::vector<std::vector<std::string>>& levels,
                         const std::function<Row(const std::string&, int)>& f) {
  Covariates c;
  c.control_names = controls;
  c.factor_names = factors;
  c.factor_levels = levels;
  for (std::size_t h = 0; h < p.households(); ++h)
    for (int y = 1; y <= nyears; ++y) {
      const Row r = p.cell(h, y) ? f(p.id(h), y) : Row{std::vector<double>(controls.size(), NAN),
                                                        std::vector<std::int32_t>(factors.size(), -1)};
      c.controls.insert(c.controls.end(), r.controls.begin(), r.controls.end());
      c.factors.insert(c.factors.end(), r.factors.begin(), r.factors.end());
    }
  return c;
}

std::uint64_t mix(std::uint64_t z) {
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}
double unit(std::uint64_t z) { return static_cast<double>(mix(z) >> 11) * 0x1.0p-53; }

// A panel of 80 households over 1990..1994 (year indices 4..8), ages 30..44, with a
// weight column; `key` makes one value of every row.
std::string random_panel(bool weights_zero_sometimes = true) {
  std::string csv = "id,year,age,value,w\n";
  char t[160];
  for (int id = 1; id <= 80; ++id)
    for (int year = 1990; year <= 1994; ++year) {
      if (unit(static_cast<std::uint64_t>(id * 100 + year)) < 0.15) continue;  // gaps
      const int age = 30 + (id * 7 + year) % 15;
      const double w = weights_zero_sometimes && id % 17 == 0 ? 0 : 0.5 + unit(static_cast<std::uint64_t>(id * 31 + year));
      const double v = std::sin(id * 0.7) + 0.3 * (year - 1990) + unit(static_cast<std::uint64_t>(id * 1000 + year));
      std::snprintf(t, sizeof t, "%d,%d,%d,%.17g,%.17g\n", id, year, age, v, w);
      csv += t;
    }
  return csv;
}

Row random_row(const std::string& id, int y) {
  const auto k = static_cast<std::uint64_t>(std::stoi(id) * 50 + y);
  return {{unit(k + 7), 2.0 + unit(k + 9) * unit(k + 11)}, {static_cast<std::int32_t>(mix(k) % 3)}};
}

PanelOptions weighted() {
  PanelOptions o;
  o.weight = "w";
  return o;
}

}  // namespace

// Cutoffs by hand. Unweighted, 20 values 1..20 in one year: P = 10 reaches 10% of the
// rows at the 2nd value, so 1 and 20 go; 12.5 reaches it at the 3rd (2.5 rows), so 1, 2,
// 19, 20 go. Weighted (weights 5, 1, 1, 1, 2 on values 1..5, W = 10): 20% is 2, reached
// at 1 from below and at 5 from above (weight 2): nothing goes; 25% is 2.5: still 1 from
// below, 4 from above (2 + 1), so 5 goes. Ties (1, 1, 1, 2, 9): at 30% the cutoff is 1 and
// no 1 goes, 9 does. Years are trimmed apart: 1991 holds other values.
TEST(Trim, CutoffsAtKnownPercentiles) {
  struct Case {
    const char* name;
    std::vector<double> values, weights;  // weights empty: unweighted
    double percent;
    std::vector<double> kept;
    std::uint64_t low, high;
  } cases[] = {
      {"10% of 20", {}, {}, 10, {}, 1, 1},
      {"12.5% of 20", {}, {}, 12.5, {}, 2, 2},
      {"weighted 20%", {1, 2, 3, 4, 5}, {5, 1, 1, 1, 2}, 20, {1, 2, 3, 4, 5}, 0, 0},
      {"weighted 25%", {1, 2, 3, 4, 5}, {5, 1, 1, 1, 2}, 25, {1, 2, 3, 4}, 0, 1},
      {"ties", {1, 1, 1, 2, 9}, {}, 30, {1, 1, 1, 2}, 0, 1},
      {"no trim", {3, 1, 2}, {}, 0, {3, 1, 2}, 0, 0},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.values.empty()) {
      for (int i = 1; i <= 20; ++i) c.values.push_back(i);
      for (int i = static_cast<int>(c.low) + 1; i <= 20 - static_cast<int>(c.high); ++i) c.kept.push_back(i);
    }
    std::string csv = "id,year,age,value,w\n";
    for (std::size_t i = 0; i < c.values.size(); ++i) {
      csv += std::to_string(i + 1) + ",1990,30," + std::to_string(c.values[i]) + "," +
             (c.weights.empty() ? "1" : std::to_string(c.weights[i])) + "\n";
      // The same household in 1991, with values far above: trimmed in its own year only.
      csv += std::to_string(i + 1) + ",1991,31," + std::to_string(100 + static_cast<double>(i)) + ",1\n";
    }
    const PanelRead r = read_panel_text(csv, c.weights.empty() ? PanelOptions{} : weighted(), "trim.csv");
    PrepOptions o;
    o.trim = c.percent;
    PrepSummary s;
    const Panel p = prepare_panel(r.panel, {}, o, {}, &s);
    std::vector<double> kept;
    int kept_1991 = 0;
    for (std::size_t h = 0; h < p.households(); ++h) {
      if (p.cell(h, 4)) kept.push_back(p.value(h, 4));
      kept_1991 += p.cell(h, 5) != 0;
      EXPECT_EQ(p.value(h, 4), r.panel.value(h, 4)) << "trimming alone keeps the values";
    }
    std::sort(kept.begin(), kept.end());
    std::vector<double> want = c.kept;
    std::sort(want.begin(), want.end());
    EXPECT_EQ(kept, want);
    const auto n = static_cast<int>(c.values.size());
    // 1991's n values 100.. are trimmed as unweighted values are.
    const int cut = c.percent == 0 ? 0 : static_cast<int>(std::ceil(c.percent * n / 100.0)) - 1;
    EXPECT_EQ(kept_1991, n - 2 * cut);
    EXPECT_EQ(s.trimmed_low, c.low + static_cast<std::uint64_t>(cut));
    EXPECT_EQ(s.trimmed_high, c.high + static_cast<std::uint64_t>(cut));
  }
  // A trim of 50% or more would leave nothing: refused.
  const PanelRead r = read_panel_text("id,year,age,value\n1,1990,30,1\n", {}, "t.csv");
  PrepOptions o;
  o.trim = 50;
  EXPECT_THROW(prepare_panel(r.panel, {}, o), std::invalid_argument);
}

// One year, one age cell, one control c: the residual is y - a - b c with
// b = sum w (c - mc)(y - my) / sum w (c - mc)^2 and a = my - b mc (weighted means), to
// rounding (values of order 10, so 1e-12).
TEST(FirstStage, ResidualsOfTheClosedFormRegression) {
  const double c[] = {1, 2, 3, 4, 5, 7}, y[] = {2.0, 2.5, 4.5, 4.0, 6.5, 9.0}, w[] = {1, 2, 1, 3, 1, 0.5};
  for (const bool with_weights : {false, true}) {
    SCOPED_TRACE(with_weights ? "weighted" : "unweighted");
    std::string csv = "id,year,age,value,w\n";
    for (int i = 0; i < 6; ++i)
      csv += std::to_string(i + 1) + ",1990,30," + std::to_string(y[i]) + "," + std::to_string(w[i]) + "\n";
    const PanelRead r = read_panel_text(csv, with_weights ? weighted() : PanelOptions{}, "ols.csv");
    const Covariates cov = covariates_of(r.panel, {"c"}, {}, {}, [&](const std::string& id, int) {
      return Row{{c[std::stoi(id) - 1]}, {}};
    });
    double sw = 0, mc = 0, my = 0;
    for (int i = 0; i < 6; ++i) {
      const double wi = with_weights ? w[i] : 1;
      sw += wi, mc += wi * c[i], my += wi * y[i];
    }
    mc /= sw, my /= sw;
    double sxy = 0, sxx = 0;
    for (int i = 0; i < 6; ++i) {
      const double wi = with_weights ? w[i] : 1;
      sxy += wi * (c[i] - mc) * (y[i] - my), sxx += wi * (c[i] - mc) * (c[i] - mc);
    }
    const double b = sxy / sxx, a = my - b * mc;
    for (const FirstStage form : {FirstStage::by_year, FirstStage::pooled}) {
      PrepOptions o;
      o.first_stage = form;
      PrepSummary s;
      const Panel p = prepare_panel(r.panel, cov, o, {}, &s);
      EXPECT_EQ(s.regressions, 1);
      EXPECT_EQ(s.regressors, 2);  // intercept and c: one year, one cell, no dummies
      EXPECT_TRUE(s.dropped.empty());
      for (std::size_t h = 0; h < 6; ++h)
        EXPECT_NEAR(p.value(h, 4), y[h] - a - b * c[h], 1e-12) << "household " << r.panel.id(h);
    }
  }
}

// The rich case by its normal equations: the weighted residuals are orthogonal to every
// regressor, within each year (by year) or over all rows (pooled): sum w r x = 0 for the
// intercept, each age cell and year present, each factor level and each control. Values
// and regressors are of order 1 over 400 rows, so a sum of rounding errors stays below
// 1e-12; a regression that left one out, or weighted wrongly, misses by 0.01 or more.
TEST(FirstStage, ResidualsSatisfyTheNormalEquations) {
  const PanelRead r = read_panel_text(random_panel(), weighted(), "rich.csv");
  const Covariates cov = covariates_of(r.panel, {"u", "v"}, {"region"}, {{"east", "north", "west"}}, random_row);
  for (const FirstStage form : {FirstStage::by_year, FirstStage::pooled}) {
    SCOPED_TRACE(first_stage_name(form));
    PrepOptions o;
    o.first_stage = form;
    PrepSummary s;
    const Panel p = prepare_panel(r.panel, cov, o, {}, &s);
    EXPECT_EQ(s.regressions, form == FirstStage::pooled ? 1 : 5);
    EXPECT_TRUE(s.dropped.empty());
    // Regressor g of row (h, y): the sums by group (a year, or all years) and regressor.
    std::map<std::pair<int, std::string>, double> sums;
    double changed = 0;
    for (std::size_t h = 0; h < p.households(); ++h)
      for (int y = 1; y <= nyears; ++y) {
        if (!p.cell(h, y)) continue;
        changed = std::max(changed, std::fabs(p.value(h, y) - r.panel.value(h, y)));
        const double wr = r.panel.weight(h, y) * p.value(h, y);
        const int g = form == FirstStage::pooled ? 0 : y;
        sums[{g, "1"}] += wr;
        sums[{g, "year " + std::to_string(y)}] += wr;
        sums[{g, "cell " + std::to_string(p.cell(h, y))}] += wr;
        sums[{g, "level " + std::to_string(cov.factor(h, y, 0))}] += wr;
        sums[{g, "u"}] += wr * cov.control(h, y, 0);
        sums[{g, "v"}] += wr * cov.control(h, y, 1);
      }
    EXPECT_GT(changed, 0.1);
    // Pooled: the intercept, 5 years, 15 age cells, 3 levels, 2 controls; by year 5 times
    // the intercept twice (as the year), 15 cells, 3 levels and 2 controls.
    EXPECT_EQ(sums.size(), form == FirstStage::pooled ? 26u : 110u);
    for (const auto& [key, sum] : sums) EXPECT_NEAR(sum, 0.0, 1e-12) << "group " << key.first << ", " << key.second;
  }
}

// A control that is constant in a year, and one that is twice another, are left out and
// named with their years; the residuals are those of the regression without them.
TEST(FirstStage, ConstantAndCollinearControlsAreNamedAndLeftOut) {
  const PanelRead r = read_panel_text(random_panel(), weighted(), "rich.csv");
  const auto rows = [](bool extra) {
    return [extra](const std::string& id, int y) {
      Row row = random_row(id, y);
      if (extra) {
        row.controls.push_back(y == 5 ? 3.0 : row.controls[0] * row.controls[1]);  // "k": constant in 1991
        row.controls.push_back(2 * row.controls[0]);                                  // "twice": 2 u
      }
      return row;
    };
  };
  const Covariates with = covariates_of(r.panel, {"u", "v", "k", "twice"}, {"region"}, {{"east", "north", "west"}}, rows(true));
  const Covariates without = covariates_of(r.panel, {"u", "v"}, {"region"}, {{"east", "north", "west"}}, rows(false));
  PrepOptions o;
  o.first_stage = FirstStage::by_year;
  PrepSummary s;
  const Panel a = prepare_panel(r.panel, with, o, {}, &s);
  ASSERT_EQ(s.dropped.size(), 2u);
  EXPECT_EQ(s.dropped[0].name, "twice");
  EXPECT_FALSE(s.dropped[0].constant);
  EXPECT_EQ(s.dropped[0].years, (std::vector<int>{1990, 1991, 1992, 1993, 1994}));
  EXPECT_EQ(s.dropped[1].name, "k");
  EXPECT_TRUE(s.dropped[1].constant);
  EXPECT_EQ(s.dropped[1].years, std::vector<int>{1991});
  const auto lines = describe(s.dropped, o.first_stage);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "twice is a combination of the regressors before it in 1990, 1991, 1992, 1993, 1994: left out "
                      "of the first stage");
  EXPECT_EQ(lines[1], "k is constant in 1991: left out of the first stage");
  // 1991 without k equals the regression without it; other years keep k.
  const Panel b = prepare_panel(r.panel, without, o);
  for (std::size_t h = 0; h < a.households(); ++h)
    if (a.cell(h, 5)) {
      EXPECT_NEAR(a.value(h, 5), b.value(h, 5), 1e-12) << h;
    }

  // Covariates that are not the panel's, or a row without a finite control: refused.
  Covariates bad = without;
  bad.controls.pop_back();
  EXPECT_THROW(prepare_panel(r.panel, bad, o), std::invalid_argument);
  Covariates nan = without;
  for (std::size_t h = 0; h < r.panel.households(); ++h)
    if (r.panel.cell(h, 4)) {
      nan.controls[(h * nyears + 3) * 2] = NAN;
      break;
    }
  try {
    prepare_panel(r.panel, nan, o);
    ADD_FAILURE() << "no error";
  } catch (const PanelError& e) {
    EXPECT_EQ(e.status(), Status::not_a_number);
    EXPECT_NE(std::string(e.what()).find("control \"u\" is not a finite number"), std::string::npos) << e.what();
  }
}

// A bootstrap draw (multiplicities) prepares and builds the moments as the panel with
// that many copies of each household does: the trimming percentiles and the regression
// weigh a household drawn twice twice. Values to rounding (sums in another order).
TEST(Replicate, MultiplicitiesAreCopiesThroughThePreparation) {
  const std::string csv = random_panel(false);
  const PanelRead r = read_panel_text(csv, weighted(), "rich.csv");
  const Covariates cov = covariates_of(r.panel, {"u", "v"}, {"region"}, {{"east", "north", "west"}}, random_row);
  std::vector<int> times(r.panel.households());
  for (std::size_t h = 0; h < times.size(); ++h) times[h] = static_cast<int>(mix(h + 5) % 4);  // 0..3 copies
  // The copies: household "7" drawn twice is "7" and "7.1"... as text ids.
  std::string copies = "id,year,age,value,w\n";
  {
    std::istringstream in(csv);
    std::string line;
    std::getline(in, line);
    std::map<std::string, int> by_id;
    for (std::size_t h = 0; h < r.panel.households(); ++h) by_id[r.panel.id(h)] = times[h];
    while (std::getline(in, line)) {
      const std::string id = line.substr(0, line.find(','));
      for (int c = 0; c < by_id[id]; ++c) copies += "h" + id + "c" + std::to_string(c) + line.substr(line.find(',')) + "\n";
    }
  }
  const PanelRead rc = read_panel_text(copies, weighted(), "copies.csv");
  const Covariates cc = covariates_of(rc.panel, {"u", "v"}, {"region"}, {{"east", "north", "west"}},
                                      [](const std::string& id, int y) { return random_row(id.substr(1, id.find('c') - 1), y); });
  for (const FirstStage form : {FirstStage::by_year, FirstStage::pooled}) {
    SCOPED_TRACE(first_stage_name(form));
    PrepOptions o;
    o.first_stage = form;
    o.trim = 5;
    PrepSummary s, sc;
    const PanelMoments a = build_moments(prepare_panel(r.panel, cov, o, times, &s), {}, times);
    const PanelMoments b = build_moments(prepare_panel(rc.panel, cc, o, {}, &sc), {});
    EXPECT_GT(sc.trimmed_low + sc.trimmed_high, 0u);
    EXPECT_EQ(a.count, b.count);
    EXPECT_GT(b.weighted(), 20u);
    for (int k = 0; k < nmoments; ++k)
      EXPECT_NEAR(a.value[static_cast<std::size_t>(k)], b.value[static_cast<std::size_t>(k)], 1e-12) << k;
  }
}

namespace {

Result moments_tool(const std::vector<std::string>& args, const fs::path& cwd, const std::vector<std::string>& env = {}) {
  return run_program(HHINC_MOMENTS_BIN, args, cwd, false, env);
}

// Every file below a directory, by relative path.
std::map<std::string, std::string> tree(const fs::path& root) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(root))
    out[fs::relative(e.path(), root).string()] = e.is_regular_file() ? read_file(e.path()) : std::string("<dir>");
  return out;
}

}  // namespace

// A replicate's moments, as hhinc-boot builds them from the study's raw panel and the
// draw, are hhinc-moments' on the resampled raw panel written out as CSV (household h
// drawn m times as m households), with the preparation redone: counts equal, values to
// rounding (17 significant digits and sums in another order: 1e-12 relative).
TEST(Replicate, MomentsAreThoseOfTheResampledPanel) {
  TempDir dir;
  const fs::path s = dir / "study";
  ASSERT_EQ(run_program(HHINC_SIM_BIN, {"--panel", "400", "--seed", "8", s.string()}, dir.path()).status, 0);
  // The simulated panel with a control and a factor column.
  std::string raw;
  {
    std::istringstream in(read_file(s / "panel.csv"));
    std::string line;
    std::getline(in, line);
    raw = line + ",c,f\n";
    while (std::getline(in, line)) {
      const auto k = mix(std::hash<std::string>{}(line));
      raw += line + "," + std::to_string(static_cast<double>(k % 1000) / 250.0) + ",g" + std::to_string(k % 3) + "\n";
    }
  }
  write_file(s / "panel.csv", raw);
  struct Case {
    const char* name;
    std::vector<std::string> options;
  } cases[] = {
      {"trim", {"--trim", "5"}},
      {"trim and year-age effects by year", {"--trim", "2.5", "--first-stage", "year"}},
      {"pooled year and age effects, divisor n", {"--first-stage", "pooled", "--divisor", "n"}},
      {"controls and factors", {"--controls", "c", "--factors", "f", "--trim", "1"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = c.options;
    args.push_back((s / "panel.csv").string());
    args.push_back(s.string());
    args.push_back("--force");
    const Result made = moments_tool(args, dir.path());
    if (made.status == static_cast<int>(Status::missing_column) &&
        made.err.find("read without the controls") != std::string::npos) {
      std::printf("skipped \"%s\": this build's reader does not read controls and factors\n", c.name);
      continue;
    }
    ASSERT_EQ(made.status, 0) << made.err;
    const hhinc::boot::StudyPanel study = hhinc::boot::load_study_panel(s.string());
    // The bootstrap's full sample is the prepared panel's: its moments are those written.
    const hhinc::study::Study files(s);
    const hhinc::core::MomentSet written = hhinc::study::read_moments(files.moments_dir(), files.grid());
    ASSERT_EQ(study.set.value.size(), written.value.size());
    EXPECT_TRUE(study.set.value == written.value && study.set.count == written.count);
    const std::vector<int> times = hhinc::boot::draw_households(study.read.panel.households(), 11, 3);
    const PanelMoments replicate = study_moments(study.read, study.manifest, times);

    std::string resampled;
    {
      std::istringstream in(raw);
      std::string line;
      std::getline(in, line);
      resampled = line + "\n";
      std::map<std::string, int> by_id;
      for (std::size_t h = 0; h < study.read.panel.households(); ++h) by_id[study.read.panel.id(h)] = times[h];
      while (std::getline(in, line)) {
        const std::string id = line.substr(0, line.find(','));
        for (int k = 0; k < by_id.at(id); ++k) resampled += "h" + id + "c" + std::to_string(k) + line.substr(line.find(',')) + "\n";
      }
    }
    write_file(dir / "resampled.csv", resampled);
    fs::remove_all(dir / "r");
    std::vector<std::string> rargs = c.options;
    rargs.push_back("resampled.csv");
    rargs.push_back("r");
    const Result rr = moments_tool(rargs, dir.path());
    ASSERT_EQ(rr.status, 0) << rr.err;
    const auto cov = read_lines(dir / "r/inputdata/hhinc/cov.txt"), nobs = read_lines(dir / "r/inputdata/hhinc/nobs.txt");
    ASSERT_EQ(cov.size(), 7912u);
    int with_data = 0;
    for (int k = 0; k < nmoments; ++k) {
      const auto at = static_cast<std::size_t>(k);
      EXPECT_EQ(std::stoll(nobs[at]), replicate.count[at]) << k;
      const double v = std::stod(cov[at]);
      EXPECT_NEAR(replicate.value[at], v, 1e-12 * std::max(1.0, std::fabs(v))) << k;
      with_data += replicate.count[at] > 0;
    }
    EXPECT_GT(with_data, 1000);
    // And not the full sample's moments.
    EXPECT_NE(read_file(dir / "r/inputdata/hhinc/cov.txt"), read_file(s / "inputdata/hhinc/cov.txt"));
  }
}

// hhinc-moments into a directory that holds a study: written over when it is this panel's
// with these options (the results kept when the moments are the same), refused with
// status 11 otherwise and left as it was, replaced with --force (what rested on the old
// moments removed).
TEST(StudyWriting, RefusedReplacedOrKept) {
  const std::string a = "id,year,age,value\n1,1990,30,1\n2,1990,30,3\n1,1991,31,2\n2,1991,31,5\n3,1991,31,4\n";
  const std::string b = a + "3,1990,30,2.5\n";
  struct Case {
    const char* name;
    std::string before;                 // "": a fresh directory; "a": a study of a.csv; "sim": hhinc-sim's moments
    std::vector<std::string> args;      // before PANEL STUDY
    std::string panel;
    int status;
    std::string message;
    bool results_kept;  // the results, report and bootstrap still there (when there were any)
  } cases[] = {
      {"a fresh directory", "", {}, "a.csv", 0, "", true},
      {"the same panel and options again", "a", {}, "a.csv", 0, "", true},
      {"the same panel at another path", "a", {}, "a-copy.csv", 0, "", true},
      {"the same panel, other options", "a", {"--first-age", "30"}, "a.csv", 7,
       "is a study already: it was built from this panel with other options (first_age); use --force", true},
      {"another panel", "a", {}, "b.csv", 7, "it was built from another panel (", true},
      {"moments without panel.json", "sim", {}, "a.csv", 7, "it holds moments without a panel.json", true},
      {"another panel, --force", "a", {"--force"}, "b.csv", 0, "removed", false},
      {"other options, --force", "a", {"--force", "--divisor", "n"}, "a.csv", 0, "removed", false},
      {"the same study, --force", "a", {"--force"}, "a.csv", 0, "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    write_file(dir / "a.csv", a);
    write_file(dir / "a-copy.csv", a);
    write_file(dir / "b.csv", b);
    const fs::path s = dir / "s";
    if (c.before == "a") {
      ASSERT_EQ(moments_tool({"a.csv", "s"}, dir.path()).status, 0);
    } else if (c.before == "sim") {
      simulate(s);
    }
    if (!c.before.empty()) {
      fs::create_directories(s / "report");
      fs::create_directories(s / "bootstrap");
      write_file(s / "quilloutput/hhinc/rho", "0.9\n");
      write_file(s / "quilloutput/hhinc/fit.json", "{}\n");
      write_file(s / "report/index.html", "<p>old</p>\n");
      write_file(s / "bootstrap/plan.json", "{}\n");
    }
    const auto before = c.before.empty() ? std::map<std::string, std::string>{} : tree(s);
    std::vector<std::string> args = c.args;
    args.push_back(c.panel);
    args.push_back("s");
    const Result r = moments_tool(args, dir.path());
    EXPECT_EQ(r.status, c.status) << r.err;
    if (!c.message.empty()) {
      EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    }
    if (c.status != 0) {
      EXPECT_EQ(tree(s), before) << "a refused study is left as it was";
      continue;
    }
    const auto m = nlohmann::json::parse(read_file(s / "panel.json"));
    EXPECT_EQ(m["panel"]["path"].get<std::string>(), (dir / c.panel).string());
    EXPECT_EQ(fs::exists(s / "report/index.html"), !c.before.empty() && c.results_kept);
    EXPECT_EQ(fs::exists(s / "bootstrap/plan.json"), !c.before.empty() && c.results_kept);
    EXPECT_EQ(fs::exists(s / "quilloutput/hhinc/fit.json"), !c.before.empty() && c.results_kept);
    EXPECT_TRUE(fs::is_directory(s / "quilloutput/hhinc"));
    for (const auto& e : fs::recursive_directory_iterator(s))
      EXPECT_EQ(e.path().string().find(".partial"), std::string::npos) << e.path();
  }
}

// A write that fails part way (the disk full after N bytes, injected) leaves an existing
// study byte for byte as it was, and makes no study where there was none: failing in
// the first file, within cov.txt, and at panel.json, the last.
TEST(StudyWriting, FailedWriteLeavesTheOldStudy) {
  TempDir dir;
  write_file(dir / "a.csv", "id,year,age,value\n1,1990,30,1\n2,1990,30,3\n1,1991,31,2\n2,1991,31,5\n");
  write_file(dir / "b.csv", "id,year,age,value\n1,1990,30,1\n2,1990,30,3\n3,1990,30,7\n");
  ASSERT_EQ(moments_tool({"a.csv", "s"}, dir.path()).status, 0);
  write_file(dir / "s/quilloutput/hhinc/rho", "0.9\n");
  const auto before = tree(dir / "s");
  // The sizes of the files the command below writes, from a study made of b alone.
  ASSERT_EQ(moments_tool({"b.csv", "scratch"}, dir.path()).status, 0);
  std::uint64_t moments_bytes = 0;
  for (const char* f : {"age.txt", "year.txt", "cov.txt", "lag.txt", "nobs.txt"})
    moments_bytes += fs::file_size(dir / "scratch/inputdata/hhinc" / f);
  const std::uint64_t age_and_year =
      fs::file_size(dir / "scratch/inputdata/hhinc/age.txt") + fs::file_size(dir / "scratch/inputdata/hhinc/year.txt");
  ASSERT_GT(fs::file_size(dir / "scratch/inputdata/hhinc/cov.txt"), 5000u);
  for (const std::uint64_t limit : {std::uint64_t{0}, age_and_year + 5000, moments_bytes + 10}) {
    SCOPED_TRACE("fails after " + std::to_string(limit) + " bytes");
    const std::vector<std::string> env = {"HHINC_MOMENTS_WRITE_LIMIT=" + std::to_string(limit)};
    const Result r = moments_tool({"--force", "b.csv", "s"}, dir.path(), env);
    EXPECT_EQ(r.status, 10) << r.err;
    EXPECT_NE(r.err.find("No space left on device"), std::string::npos) << r.err;
    EXPECT_EQ(tree(dir / "s"), before);
    const Result fresh = moments_tool({"b.csv", "new/s"}, dir.path(), env);
    EXPECT_EQ(fresh.status, 10) << fresh.err;
    EXPECT_FALSE(fs::exists(dir / "new")) << "a failed new study leaves nothing";
  }
  // Without the limit the same command replaces the study.
  ASSERT_EQ(moments_tool({"--force", "b.csv", "s"}, dir.path()).status, 0);
  EXPECT_NE(tree(dir / "s"), before);
}

// panel.json records the version and the panel's path from the study as well: a study
// moved together with its panel finds it again; a panel moved elsewhere is found with
// --panel; a panel that is gone is said to be, a changed one refused.
TEST(StudyWriting, PanelFoundByRelativePathOrGivenPath) {
  TempDir dir;
  fs::create_directories(dir / "old/study");
  write_file(dir / "old/study/panel.csv", "id,year,age,value\n1,1990,30,1\n2,1990,30,3\n1,1991,31,2\n2,1991,31,5\n");
  ASSERT_EQ(moments_tool({"old/study/panel.csv", "old/study"}, dir.path()).status, 0);
  const auto j = nlohmann::json::parse(read_file(dir / "old/study/panel.json"));
  EXPECT_EQ(j["version"].get<std::string>(), version());
  EXPECT_EQ(j["panel"]["relative_path"].get<std::string>(), "panel.csv");
  const Result v = moments_tool({"--version"}, dir.path());
  EXPECT_EQ(v.out, std::string("hhinc-moments ") + version() + "\n");

  fs::rename(dir / "old", dir / "moved");
  const fs::path s = dir / "moved/study";
  const Manifest m = read_manifest(s.string());
  EXPECT_EQ(m.relative_path, "panel.csv");
  PanelLookup found = find_panel(m, s.string());
  EXPECT_EQ(found.path, (s / "panel.csv").string());
  EXPECT_NO_THROW(hhinc::boot::load_study_panel(s.string()));

  fs::rename(s / "panel.csv", dir / "elsewhere.csv");
  found = find_panel(m, s.string());
  EXPECT_TRUE(found.path.empty());
  EXPECT_FALSE(found.changed);
  EXPECT_NE(found.message.find("not found at " + (dir / "old/study/panel.csv").string() + " or " +
                               (s / "panel.csv").string() + "; give its place with --panel PATH"),
            std::string::npos)
      << found.message;
  EXPECT_EQ(find_panel(m, s.string(), (dir / "elsewhere.csv").string()).path, (dir / "elsewhere.csv").string());
  EXPECT_NO_THROW(hhinc::boot::load_study_panel(s.string(), (dir / "elsewhere.csv").string()));
  try {
    hhinc::boot::load_study_panel(s.string());
    ADD_FAILURE() << "a panel that is gone was found";
  } catch (const hhinc::boot::BootError& e) {
    EXPECT_EQ(e.status(), hhinc::cli::exit_status::panel_unreadable);
  }
  write_file(dir / "changed.csv", read_file(dir / "elsewhere.csv") + "3,1990,30,1\n");
  found = find_panel(m, s.string(), (dir / "changed.csv").string());
  EXPECT_TRUE(found.changed);
  EXPECT_NE(found.message.find("the panel changed since the moments were made"), std::string::npos);
}

// How much the first stage's own sampling error matters to the clustered errors, which
// take the residuals as data. Panels of 2,000 households from the model; the value is
// v + 0.5 c with a control c = last year's v (0 in a household's first year) plus noise
// of sd 0.5, so c carries the persistent component; the first stage by year regresses on
// c and the age cells. Two functionals of the moments: the mean of the variances (lag 0)
// and the mean of the lag-2 autocovariances. Over 120 panels (fixed seeds) the spread
// of each functional is held against its mean clustered error: the ratio of an sd of
// 120 draws has a relative sd of 1 / sqrt(2 * 119) = 0.065 and the mean error's own
// noise is below 1%.
// Without a first stage the clustered errors are right: measured 1.03, 1.03 here (0.91
// to 1.01 on two other sets of seeds); bound within 0.2 (3 sd) of 1. With it the mean
// variance's error is still right (1.01 here, 0.89 and 1.14 on the others; least squares
// leaves the residuals orthogonal to c within each year, so the variances move with the
// coefficients only to second order): bound within 0.2 of 1 too. The lag-2
// autocovariances' clustered error is about twice their spread (ratio 0.53 here, 0.55
// and 0.55 on the others): c in year t holds v of t - 1, so the year's coefficient
// takes up part of each panel's own persistent variation, and leaving its influence out
// overstates the error. Bound 0.54 +- 0.12 (3.5 sd of that ratio). The README reports
// these figures; the bootstrap, which redoes the first stage, includes its error.
TEST(FirstStage, ClusteredErrorsWithoutTheFirstStagesInfluence) {
  constexpr int panels = 120, households = 2000;
  std::vector<double> sums[2][2], errors[2][2];  // [first stage][functional]
  Eigen::MatrixXd a;
  for (int p = 0; p < panels; ++p) {
    hhinc::sim::PanelSimOptions o;
    o.households = households;
    o.seed = 7000 + static_cast<std::uint64_t>(p);
    std::map<std::pair<std::int64_t, int>, double> v;
    std::vector<hhinc::sim::PanelRow> rows;
    hhinc::sim::simulate_panel(hhinc::sim::builtin_truth(), o, [&](const hhinc::sim::PanelRow& r) {
      rows.push_back(r);
      v[{r.id, r.year}] = r.value;
    });
    std::mt19937_64 gen(o.seed);
    std::normal_distribution<double> noise(0.0, 0.5);
    std::map<std::pair<std::int64_t, int>, double> control;
    std::string csv = "id,year,age,value\n";
    char t[128];
    for (const auto& r : rows) {
      const auto last = v.find({r.id, r.year - 1});
      const double c = (last == v.end() ? 0.0 : last->second) + noise(gen);
      control[{r.id, r.year}] = c;
      std::snprintf(t, sizeof t, "%lld,%d,%d,%.17g\n", static_cast<long long>(r.id), r.year, r.age, r.value + 0.5 * c);
      csv += t;
    }
    const PanelRead read = read_panel_text(csv, {}, "mc.csv");
    const Covariates cov = covariates_of(read.panel, {"c"}, {}, {}, [&](const std::string& id, int y) {
      return Row{{control.at({std::stoll(id), 1986 + y})}, {}};
    });
    if (p == 0) {
      a = Eigen::MatrixXd::Zero(nmoments, 2);
      int n0 = 0, n2 = 0;
      for (int k = 0; k < nmoments; ++k) n0 += moment_label(k).lag == 0, n2 += moment_label(k).lag == 2;
      for (int k = 0; k < nmoments; ++k) {
        if (moment_label(k).lag == 0) a(k, 0) = 1.0 / n0;
        if (moment_label(k).lag == 2) a(k, 1) = 1.0 / n2;
      }
    }
    for (int f = 0; f < 2; ++f) {
      PrepOptions po;
      po.first_stage = f ? FirstStage::by_year : FirstStage::none;
      const Panel prepared = f ? prepare_panel(read.panel, cov, po) : read.panel;
      const PanelMoments set = build_moments(prepared, {});
      ASSERT_EQ(set.sums.below_min_pairs, 0);
      ASSERT_EQ(set.weighted(), static_cast<std::size_t>(nmoments));
      const Eigen::MatrixXd meat = cluster_meat(prepared, {}, set, a);
      const Eigen::Map<const Eigen::VectorXd> m(set.value.data(), nmoments);
      for (int j = 0; j < 2; ++j) {
        sums[f][j].push_back(a.col(j).dot(m));
        errors[f][j].push_back(std::sqrt(meat(j, j)));
      }
    }
  }
  for (int f = 0; f < 2; ++f)
    for (int j = 0; j < 2; ++j) {
      double mean = 0, se = 0;
      for (int p = 0; p < panels; ++p) mean += sums[f][j][p] / panels, se += errors[f][j][p] / panels;
      double ss = 0;
      for (int p = 0; p < panels; ++p) ss += (sums[f][j][p] - mean) * (sums[f][j][p] - mean);
      const double ratio = std::sqrt(ss / (panels - 1)) / se;
      std::printf("%s, %s: spread / mean clustered error %.3f\n", f ? "first stage by year on c" : "no first stage",
                  j ? "mean lag-2 autocovariance" : "mean variance", ratio);
      if (f == 1 && j == 1) {
        EXPECT_NEAR(ratio, 0.54, 0.12) << "lag-2 autocovariances after the first stage";
      } else {
        EXPECT_NEAR(ratio, 1.0, 0.2) << f << " " << j;
      }
    }
}

// hhinc-report on a study that moved: with its panel beside it the clustered errors are
// there; with the panel gone a warning and none (status 0); with --panel they are back;
// --panel naming another file is refused as a changed panel (status 6).
TEST(StudyWriting, ReportFindsAMovedPanel) {
  TempDir dir;
  const fs::path s = dir / "a";
  ASSERT_EQ(run_program(HHINC_SIM_BIN, {"--panel", "1500", "--seed", "3", s.string()}, dir.path()).status, 0);
  ASSERT_EQ(moments_tool({(s / "panel.csv").string(), s.string()}, dir.path()).status, 0);
  ASSERT_EQ(run_program(HHINC_BIN, {"--solver", "robust", s.string()}, dir.path()).status, 0);
  fs::rename(s, dir / "b");
  const fs::path t = dir / "b";
  // se_clustered of rho: the 8th field of estimates.csv's rho row.
  const auto clustered_rho = [&] {
    for (const std::string& line : read_lines(t / "report/estimates.csv"))
      if (line.rfind("rho,", 0) == 0) {
        std::istringstream in(line);
        std::string f;
        for (int i = 0; i < 8; ++i) std::getline(in, f, ',');
        return f;
      }
    return std::string("no rho row");
  };
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int status;
    std::string message;
    bool clustered;
  } cases[] = {
      {"moved with its panel", {}, 0, "", true},
      {"panel gone", {}, 0, "warning: the study's panel is not found at", false},
      {"panel given", {"--panel", "elsewhere.csv"}, 0, "", true},
      {"another file given", {"--panel", "other.csv"}, 6, "the panel changed since the moments were made", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (std::string(c.name) == "panel gone") {
      fs::rename(t / "panel.csv", dir / "elsewhere.csv");
      write_file(dir / "other.csv", read_file(dir / "elsewhere.csv") + "\n");
    }
    std::vector<std::string> args = c.args;
    args.push_back(t.string());
    const Result r = run_program(HHINC_REPORT_BIN, args, dir.path());
    EXPECT_EQ(r.status, c.status) << r.err;
    if (!c.message.empty()) {
      EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    }
    if (c.status != 0) continue;
    const std::string se = clustered_rho();
    EXPECT_EQ(se == "NaN" || se == "nan", !c.clustered) << se;
  }
}
