// Moment sets besides the level covariances: growth covariances and levels with later
// growth, from a panel and from the model, and fits on them.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <nlohmann/json.hpp>
#include <random>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "TestSupport.hpp"
#include "core/MomentDesign.hpp"
#include "core/MomentSet.hpp"
#include "fit/GeneralFit.hpp"
#include "model/DerivedMoments.hpp"
#include "model/GeneralModel.hpp"
#include "model/Layout.hpp"
#include "model/ModelSpec.hpp"
#include "moments/DerivedMomentBuilder.hpp"
#include "moments/Influence.hpp"
#include "moments/MomentBuilder.hpp"
#include "moments/Panel.hpp"
#include "study/GridFile.hpp"

namespace {

using namespace hhinc;
using core::MomentDesign;
using core::MomentKind;
namespace fs = std::filesystem;

// One cohort (age 30 in 1990: cell 6 in year index 4), four households; household 4
// has no row in 1988. Growth 1988..1990: h1 1,2,1; h2 0,1,2; h3 3,0,0; h4 -,-,1.
const char* const cohort_panel =
    "id,year,age,value\n"
    "1,1987,27,1\n1,1988,28,2\n1,1989,29,4\n1,1990,30,5\n"
    "2,1987,27,0\n2,1988,28,0\n2,1989,29,1\n2,1990,30,3\n"
    "3,1987,27,2\n3,1988,28,5\n3,1989,29,5\n3,1990,30,5\n"
    "4,1987,27,7\n4,1989,29,0\n4,1990,30,1\n";

moments::PanelRead read_text(const std::string& csv) { return moments::read_panel_text(csv, {}, "cohort.csv"); }

TEST(SetMoments, GrowthAndLaterGrowthOfAHandComputedCohort) {
  const moments::PanelRead r = read_text(cohort_panel);
  const core::Grid g = core::Grid::batch();
  struct Case {
    MomentKind kind;
    int cell, y, lag;
    double value;
    std::int64_t count;
  };
  // Centered, divided by n - 1. var d1990 over {1,2,0,1}: 2/3; cov(d1990, d1989) over
  // h1..h3: 1/2; cov(d1990, d1988): -3/2; the 1988 level {2,0,5} with d1990: -5/2; the
  // 1989 level {4,1,5,0} with d1990: -4/3; cov(d1989, d1988) over h1..h3: -1.
  const Case cases[] = {
      {MomentKind::growth, 6, 4, 0, 2.0 / 3.0, 4},          {MomentKind::growth, 6, 4, 1, 0.5, 3},
      {MomentKind::growth, 6, 4, 2, -1.5, 3},               {MomentKind::levels_growth, 4, 2, -2, -2.5, 3},
      {MomentKind::levels_growth, 5, 3, -1, -4.0 / 3.0, 4}, {MomentKind::growth, 5, 3, 1, -1.0, 3},
  };
  for (const Case& c : cases) {
    const MomentDesign d(g, c.kind);
    const moments::PanelMoments s = moments::build_set_moments(r.panel, d, {});
    const long k = d.index(c.cell, c.y, c.lag);
    ASSERT_GE(k, 0) << c.cell << " " << c.y << " " << c.lag;
    EXPECT_NEAR(s.value[static_cast<std::size_t>(k)], c.value, 1e-14) << core::kind_name(c.kind) << " lag " << c.lag;
    EXPECT_EQ(s.count[static_cast<std::size_t>(k)], c.count) << core::kind_name(c.kind) << " lag " << c.lag;
  }
  // Growth needs the rows of both years: the first year has none, nor has lag 3 here.
  const MomentDesign growth(g, MomentKind::growth);
  EXPECT_EQ(growth.index(6, 1, 0), -1);
  EXPECT_EQ(growth.index(6, 4, 3), -1);
}

TEST(SetMoments, LevelBlockIsTheLevelBuildersToTheBit) {
  // Weighted, with ages that do not step by one, so every pair rule is exercised.
  std::ostringstream csv;
  csv << "id,year,age,value,w\n";
  std::mt19937 rng(7);
  std::uniform_real_distribution<double> u(0, 1);
  for (int h = 1; h <= 60; ++h)
    for (int y = 1987; y <= 2009; ++y)
      if (u(rng) < 0.7) csv << h << "," << y << "," << 25 + (h % 20) + (y - 1987) + (u(rng) < 0.1) << "," << u(rng) << "," << 0.5 + u(rng) << "\n";
  moments::PanelOptions o;
  o.weight = "w";
  const moments::PanelRead r = moments::read_panel_text(csv.str(), o, "w.csv");
  const moments::PanelMoments levels = moments::build_moments(r.panel, {});
  const MomentDesign d(core::Grid::batch(), MomentKind::levels_growth);
  const moments::PanelMoments both = moments::build_set_moments(r.panel, d, {});
  ASSERT_GT(d.size(), levels.value.size());
  for (std::size_t k = 0; k < levels.value.size(); ++k) {
    ASSERT_EQ(both.value[k], levels.value[k]) << k;
    ASSERT_EQ(both.count[k], levels.count[k]) << k;
  }
}

TEST(SetMoments, InfluenceIsTheDerivativeInAHouseholdsWeight) {
  // phi_h[k] = d m_k / d eps with household h's weights scaled by 1 + eps.
  const std::string base = cohort_panel;
  auto weighted = [&](double scale) {
    std::istringstream in(base);
    std::string line, out;
    std::getline(in, line);
    out = line + ",w\n";
    while (std::getline(in, line)) out += line + "," + (line[0] == '2' ? std::to_string(scale) : "1") + "\n";
    moments::PanelOptions o;
    o.weight = "w";
    return moments::read_panel_text(out, o, "w.csv");
  };
  const double eps = 1e-6;
  for (MomentKind kind : {MomentKind::growth, MomentKind::levels_growth}) {
    const MomentDesign d(core::Grid::batch(), kind);
    const moments::PanelRead r = weighted(1.0);
    const moments::PanelMoments at = moments::build_set_moments(r.panel, d, {});
    const moments::PanelMoments up = moments::build_set_moments(weighted(1 + eps).panel, d, {});
    const moments::PanelMoments down = moments::build_set_moments(weighted(1 - eps).panel, d, {});
    std::size_t seen = 0;
    moments::for_each_set_influence(r.panel, d, {}, at, 1, [&](std::size_t k, double phi) {
      EXPECT_NEAR(phi, (up.value[k] - down.value[k]) / (2 * eps), 1e-6) << core::kind_name(kind) << " moment " << k;
      ++seen;
    });
    EXPECT_GT(seen, 3u);
  }
}

TEST(SetMoments, ClusteredMeatOfTheLevelSetIsTheLevelOnesToTheBit) {
  std::ostringstream csv;
  csv << "id,year,age,value\n";
  std::mt19937 rng(5);
  std::normal_distribution<double> z(0, 1);
  for (int h = 1; h <= 600; ++h)
    for (int y = 1987; y <= 2009; ++y)
      if (z(rng) < 0.8) csv << h << "," << y << "," << 25 + h % 10 + (y - 1987) << "," << z(rng) << "\n";
  const moments::PanelRead r = moments::read_panel_text(csv.str(), {}, "m.csv");
  const MomentDesign d(core::Grid::batch());
  const moments::PanelMoments set = moments::build_moments(r.panel, {});
  const Eigen::MatrixXd rows = Eigen::MatrixXd::Random(static_cast<Eigen::Index>(d.size()), 3);
  const Eigen::MatrixXd want = moments::cluster_meat(r.panel, {}, set, rows);
  const Eigen::MatrixXd got = moments::set_cluster_meat(r.panel, d, {}, moments::build_set_moments(r.panel, d, {}), rows);
  EXPECT_TRUE((got.array() == want.array()).all()) << got - want;
  // Growth: the meat of one moment's row is the sum of its households' squared influences.
  const MomentDesign g(core::Grid::batch(), MomentKind::growth);
  const moments::PanelMoments gs = moments::build_set_moments(r.panel, g, {});
  const auto k = static_cast<std::size_t>(g.index(20, 20, 3));
  ASSERT_GT(gs.count[k], 2);
  Eigen::MatrixXd one = Eigen::MatrixXd::Zero(static_cast<Eigen::Index>(g.size()), 1);
  one(static_cast<Eigen::Index>(k), 0) = 1;
  double sum = 0;
  for (std::size_t h = 0; h < r.panel.households(); ++h)
    moments::for_each_set_influence(r.panel, g, {}, gs, h, [&](std::size_t j, double phi) { sum += j == k ? phi * phi : 0.0; });
  EXPECT_NEAR(moments::set_cluster_meat(r.panel, g, {}, gs, one)(0, 0), sum, 1e-12 * sum);
  EXPECT_THROW(moments::set_cluster_meat(r.panel, g, {}, set, one), std::invalid_argument);
}

// Every set carries the design it was built on; the files written from it read back onto
// that design bit for bit, and a copy or a moved-from set still knows its design.
TEST(SetMoments, SetsCarryTheirDesignThroughFilesAndCopies) {
  const moments::PanelRead r = read_text(cohort_panel);
  const moments::PanelMoments levels = moments::build_moments(r.panel, {});
  EXPECT_TRUE(levels.design == MomentDesign(r.panel.grid()));
  EXPECT_EQ(levels.size(), r.panel.grid().moments());
  const core::MomentSet none;
  EXPECT_TRUE(none.grid().is_batch());
  EXPECT_EQ(none.design.kind(), MomentKind::levels);
  EXPECT_EQ(none.size(), core::Grid::batch().moments());
  EXPECT_EQ(none.weighted(), 0u);
  for (MomentKind kind : {MomentKind::growth, MomentKind::levels_growth}) {
    const MomentDesign d(core::Grid::batch(), kind);
    const moments::PanelMoments s = moments::build_set_moments(r.panel, d, {});
    ASSERT_TRUE(s.design == d) << core::kind_name(kind);
    ASSERT_EQ(s.size(), d.size());
    ASSERT_GT(s.weighted(), 3u);
    const testsupport::TempDir dir;
    const moments::SetFiles f = moments::set_files(s);
    for (const auto& [name, text] : {std::pair{"age.txt", f.age}, {"year.txt", f.year}, {"cov.txt", f.cov},
                                     {"lag.txt", f.lag}, {"nobs.txt", f.nobs}})
      testsupport::write_file(dir / name, text);
    const core::MomentSet back = study::read_moments(dir.path(), d);
    EXPECT_TRUE(back.design == d);
    EXPECT_EQ(back.value, s.value) << core::kind_name(kind);
    EXPECT_EQ(back.count, s.count) << core::kind_name(kind);
    core::MomentSet a = back;
    const core::MomentSet b = std::move(a);
    EXPECT_TRUE(a.design == d && b.design == d);
    EXPECT_EQ(a.design.size(), d.size());
    EXPECT_EQ(a.design.index(6, 4, 0), d.index(6, 4, 0));
  }
}

// Random walk with an entry variance, white-noise transitory shocks of one sd, random
// growth and a constant fixed effect: growth covariances vph + veta + 2 veps at lag 0,
// vph - veps at lag 1, vph beyond; a level in cell a with growth j years later
// covph b0 + vph (a - 1), less veps for j = 1.
const char* const walk_model = R"(
[fixed_effect]
degree = 0
[random_growth]
enabled = true
[persistent]
rho = 1
initial_variance = true
shocks = "constant"
[transitory]
ma_order = 0
shocks = "constant"
)";

TEST(SetPredictions, KnownCovariancesOfARandomWalkWithRandomGrowth) {
  const model::ModelSpec ms = model::parse_model(walk_model, "walk.toml");
  const core::Grid g(1970, 9, 20, 10, 4);
  const model::Layout L(ms, g);
  std::vector<double> x = L.start();
  const double b0 = 0.6, vph = 0.0004, covph = -0.003, sdeta = 0.15, sdeps = 0.2;
  auto set = [&](const char* name, double v) {
    const int i = L.find(name);
    ASSERT_GE(i, 0) << name;
    x[static_cast<std::size_t>(i)] = v;
  };
  set("b0", b0), set("vph", vph), set("covph", covph), set("vz0", 0.3), set("sdeta", sdeta), set("sdeps", sdeps);
  const double veta = sdeta * sdeta, veps = sdeps * sdeps;
  for (MomentKind kind : {MomentKind::growth, MomentKind::levels_growth}) {
    const model::DerivedMoments dm(ms, MomentDesign(g, kind));
    std::vector<double> v(dm.size()), levels(g.moments());
    dm.values(x, v);
    model::model_moments(L, x, levels);
    std::size_t later = 0;
    for (std::size_t k = 0; k < dm.size(); ++k) {
      const core::MomentLabel& lb = dm.design().label(k);
      double want;
      if (kind == MomentKind::growth) {
        want = vph + (lb.lag == 0 ? veta + 2 * veps : lb.lag == 1 ? -veps : 0.0);
      } else if (lb.lag >= 0) {
        want = levels[static_cast<std::size_t>(g.index(lb.cell, lb.y, lb.lag))];
      } else {
        want = covph * b0 + vph * (lb.cell - 1) - (lb.lag == -1 ? veps : 0.0);
        ++later;
      }
      ASSERT_NEAR(v[k], want, 1e-14) << core::kind_name(kind) << " (" << lb.cell << ", " << lb.y << ", " << lb.lag << ")";
    }
    if (kind == MomentKind::levels_growth) {
      EXPECT_GT(later, 100u);
    }
  }
}

TEST(SetPredictions, JacobianAgreesWithCentralDifferences) {
  const model::ModelSpec walk = model::parse_model(walk_model, "walk.toml");
  const model::ModelSpec rich = model::parse_model(R"(
[fixed_effect]
degree = 2
[random_growth]
enabled = true
[persistent]
initial_variance = true
[transitory]
ma_order = 2
age_degree = 1
)", "rich.toml");
  const core::Grid g(1980, 8, 30, 9, 5);
  std::mt19937 rng(11);
  std::uniform_real_distribution<double> jitter(0.8, 1.2);
  for (const model::ModelSpec* ms : {&walk, &rich})
    for (MomentKind kind : {MomentKind::growth, MomentKind::levels_growth}) {
      const model::DerivedMoments dm(*ms, MomentDesign(g, kind));
      const model::Layout& L = dm.level_layout();
      std::vector<double> x = L.start();
      for (double& v : x) v = v == 0 ? 0.01 : v * jitter(rng);
      const std::size_t n = x.size(), m = dm.size();
      std::vector<double> jac(n * m), up(m), down(m);
      dm.jacobian(x, jac);
      for (std::size_t i = 0; i < n; ++i) {
        if (L.parameters()[i].fixed) continue;
        const double h = 1e-6 * std::max(1.0, std::fabs(x[i]));
        std::vector<double> xu = x, xd = x;
        xu[i] += h, xd[i] -= h;
        dm.values(xu, up);
        dm.values(xd, down);
        for (std::size_t k = 0; k < m; ++k) {
          const double fd = (up[k] - down[k]) / (2 * h);
          ASSERT_NEAR(jac[i * m + k], fd, 1e-6 * std::max(1.0, std::fabs(fd)))
              << core::kind_name(kind) << " " << L.parameters()[i].name << " moment " << k;
        }
      }
    }
}

TEST(SetFit, RandomGrowthRecoveredFromExactLevelsAndGrowth) {
  const model::ModelSpec ms = model::parse_model(R"(
[fixed_effect]
degree = 1
[random_growth]
enabled = true
[persistent]
shocks = "constant"
[transitory]
ma_order = 1
shocks = "constant"
)", "growth.toml");
  const core::Grid g(1970, 14, 20, 16, 8);
  const model::Layout L(ms, g);
  const model::DerivedMoments dm(ms, MomentDesign(g, MomentKind::levels_growth));
  std::vector<double> truth = L.start();
  auto set = [&](const char* name, double v) {
    const int i = L.find(name);
    ASSERT_GE(i, 0) << name;
    truth[static_cast<std::size_t>(i)] = v;
  };
  set("rho", 0.8), set("b0", 0.5), set("b1", 0.01), set("vph", 0.0005), set("covph", -0.004), set("sdeta", 0.14),
      set("theta1", 0.2), set("sdeps", 0.25);
  std::vector<double> value(dm.size());
  dm.values(truth, value);
  const std::vector<float> weight(dm.size(), 1.0f);
  const fit::GeneralProblem problem(L, dm, value, weight);
  // Whitened by the identity over every moment: the same residuals and Jacobian.
  std::vector<std::uint32_t> all(dm.size());
  for (std::size_t k = 0; k < all.size(); ++k) all[k] = static_cast<std::uint32_t>(k);
  const auto m = static_cast<Eigen::Index>(dm.size());
  const fit::GeneralProblem whitened(L, dm, value, all, Eigen::MatrixXd::Identity(m, m));
  {
    const std::vector<double> x = L.start();
    std::vector<double> f1(dm.size()), f2(dm.size()), j1(dm.size() * L.size()), j2(j1.size());
    problem.residuals(x, f1), whitened.residuals(x, f2);
    problem.jacobian(x, j1), whitened.jacobian(x, j2);
    EXPECT_EQ(f1, f2);
    EXPECT_EQ(j1, j2);
  }
  const fit::FitSummary f = fit::general_fit(problem, L.start());
  ASSERT_TRUE(f.converged) << f.outcome;
  for (std::size_t i = 0; i < L.size(); ++i)
    EXPECT_NEAR(f.x[i], truth[i], 1e-5 * std::max(1.0, std::fabs(truth[i]))) << L.parameters()[i].name;
}

TEST(SetStudy, HhincMomentsGrowthStudyFitsWithHhincModel) {
  testsupport::TempDir dir;
  // 400 households of a random walk with noise, simulated here: the chain's plumbing,
  // not its statistics, is what this checks.
  std::ostringstream csv;
  csv << "id,year,age,value\n";
  std::mt19937 rng(3);
  std::normal_distribution<double> z(0, 1);
  for (int h = 1; h <= 400; ++h) {
    double walk = 0.5 * z(rng);
    const int age0 = 25 + h % 30;
    for (int y = 1987; y <= 2009; ++y) {
      walk += 0.15 * z(rng);
      if (age0 + y - 1987 <= 60) csv << h << "," << y << "," << age0 + y - 1987 << "," << walk + 0.2 * z(rng) << "\n";
    }
  }
  testsupport::write_file(dir / "panel.csv", csv.str());
  const fs::path study = dir / "study";
  const testsupport::Result mk =
      testsupport::run_program(HHINC_MOMENTS_BIN, {"--moments", "growth", (dir / "panel.csv").string(), study.string()}, dir.path());
  ASSERT_EQ(mk.status, 0) << mk.err;
  EXPECT_NE(testsupport::read_file(study / "inputdata/hhinc/grid.json").find("\"moments\": \"growth\""), std::string::npos);
  const auto lags = testsupport::read_lines(study / "inputdata/hhinc/lag.txt");
  EXPECT_EQ(lags.size(), MomentDesign(core::Grid::batch(), MomentKind::growth).size());
  // Levels over it again: other options, refused without --force, and the set's grid.json goes.
  const testsupport::Result again =
      testsupport::run_program(HHINC_MOMENTS_BIN, {(dir / "panel.csv").string(), study.string()}, dir.path());
  EXPECT_EQ(again.status, 7) << again.err;
  // Growth covariances see neither the fixed effect nor the walk's initial level: b0 is
  // held, the rest is the walk and the noise.
  testsupport::write_file(dir / "walk.toml", R"(
[fixed_effect]
degree = 0
[persistent]
rho = 1
shocks = "constant"
[transitory]
ma_order = 0
shocks = "constant"
[parameters.b0]
fixed = 0.5
)");
  const testsupport::Result fit =
      testsupport::run_program(HHINC_BIN, {"--model", (dir / "walk.toml").string(), "--solver", "robust"}, study / "run");
  ASSERT_EQ(fit.status, 0) << fit.out << fit.err;
  const std::string record = testsupport::read_file(study / "quilloutput/hhinc/fit.json");
  EXPECT_NE(record.find("\"moments\": \"growth\""), std::string::npos);
  // About 4,000 growths per lag: the sds' sampling errors are below 0.008, and 0.03 is
  // four of them.
  const nlohmann::json j = nlohmann::json::parse(record);
  const auto names = j.at("parameter_names").get<std::vector<std::string>>();
  const auto values = j.at("parameters").get<std::vector<double>>();
  for (const auto& [name, truth] : {std::pair<std::string, double>{"sdeta", 0.15}, {"sdeps", 0.2}}) {
    const auto at = std::find(names.begin(), names.end(), name);
    ASSERT_NE(at, names.end()) << name;
    EXPECT_NEAR(values[static_cast<std::size_t>(at - names.begin())], truth, 0.03) << name;
  }
  const auto rows = testsupport::read_lines(study / "quilloutput/hhinc/moments.csv");
  EXPECT_EQ(rows.size(), lags.size() + 1);
  // The bootstrap rebuilds the growth moments from each draw and fits the model fit.json records.
  const testsupport::Result boot = testsupport::run_program(HHINC_BOOT_BIN, {study.string(), "--replicates", "2"}, dir.path());
  ASSERT_EQ(boot.status, 0) << boot.err;
  const auto boot_rows = testsupport::read_lines(study / "bootstrap/replicates.csv");
  ASSERT_EQ(boot_rows.size(), 3u);
  EXPECT_NE(boot_rows[0].find(",sdeta,sdeps"), std::string::npos) << boot_rows[0];
  // A model with bounds (vph >= 0) and the default lmdif1 solve: refused, not a crash.
  testsupport::write_file(dir / "bounded.toml", walk_model);
  const testsupport::Result bounded = testsupport::run_program(HHINC_BIN, {"--model", (dir / "bounded.toml").string()}, study / "run");
  EXPECT_EQ(bounded.status, 2) << bounded.err;
  EXPECT_NE(bounded.err.find("has bounds"), std::string::npos) << bounded.err;
  // A label the set has not: growth has no moment in the grid's first year.
  const std::string years = testsupport::read_file(study / "inputdata/hhinc/year.txt");
  testsupport::write_file(study / "inputdata/hhinc/year.txt", "1987" + years.substr(years.find('\n')));
  const testsupport::Result bad =
      testsupport::run_program(HHINC_BIN, {"--model", (dir / "walk.toml").string(), "--solver", "robust"}, study / "run");
  EXPECT_EQ(bad.status, 65) << bad.err;
  EXPECT_NE(bad.err.find("not a moment of the set"), std::string::npos) << bad.err;
  const testsupport::Result lv =
      testsupport::run_program(HHINC_MOMENTS_BIN, {"--force", (dir / "panel.csv").string(), study.string()}, dir.path());
  ASSERT_EQ(lv.status, 0) << lv.err;
  EXPECT_FALSE(fs::exists(study / "inputdata/hhinc/grid.json"));
}

}  // namespace
