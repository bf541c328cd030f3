// Models as data: the model file, its layout on a grid, and the general model's moments
// and exact Jacobian.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "MakeGuess.hpp"
#include "ObjFunction.hpp"
#include "ParameterVector.hpp"
#include "core/Grid.hpp"
#include "fit/GeneralFit.hpp"
#include "model/Degeneracy.hpp"
#include "model/GeneralModel.hpp"
#include "model/Layout.hpp"
#include "model/ModelSpec.hpp"
#include "moments/MomentBuilder.hpp"

namespace {

using namespace hhinc;
using model::Layout;
using model::ModelSpec;

// The grid must list its moments in the order of moment_label, because code that walks a moment
// vector by position relies on label(k) and index() agreeing. The loop checks both directions:
// position to label, then label back to the same position.
TEST(Grid, BatchGridHasTheBatchMomentsInFileOrder) {
  const core::Grid g = core::Grid::batch();
  // The size comes first and is fatal, since the loop below indexes the labels by position up to
  // this count.
  ASSERT_EQ(g.moments(), static_cast<std::size_t>(param::nmoments));
  for (std::size_t k = 0; k < g.moments(); ++k) {
    const auto want = moments::moment_label(static_cast<int>(k));
    const auto& got = g.label(k);
    ASSERT_TRUE(got.cell == want.cell && got.y == want.y && got.lag == want.lag) << "moment " << k;
    ASSERT_EQ(g.index(got.cell, got.y, got.lag), static_cast<long>(k));
  }
  // A lag of 1 needs an earlier year, so year 1 has none. The lookup answers -1 for a moment the
  // grid does not hold instead of throwing, so callers must test the sign before using the result
  // as an index.
  EXPECT_EQ(g.index(1, 1, 1), -1);
  EXPECT_EQ(g.index(37, 1, 0), -1);
}

TEST(Grid, LargestLagLimitsTheMoments) {
  const core::Grid g(1970, 26, 20, 40, 15);
  std::size_t n = 0;
  // A cell a in year y has lags 0 up to min(a, y) - 1, cut off at the largest lag of 15, which
  // leaves at most 16 of them. Cell 3 in year 10 gives 3 moments and cell 40 in year 26 gives 16;
  // the whole sum is 9960.
  for (int y = 1; y <= 26; ++y)
    for (int a = 1; a <= 40; ++a) n += static_cast<std::size_t>(std::min({a, y, 16}));
  EXPECT_EQ(g.moments(), n);
  // Cell 40 in year 26 would allow 26 lags, so only the limit of 15 rules out lag 16. The next
  // line shows that the limit itself is included.
  EXPECT_EQ(g.index(40, 26, 16), -1);
  EXPECT_GE(g.index(40, 26, 15), 0);
  // A grid of a single year and a negative largest lag are both refused by the constructor, so no
  // Grid object with such a shape comes into being.
  EXPECT_THROW(core::Grid(1970, 1, 20, 40, 15), std::invalid_argument);
  EXPECT_THROW(core::Grid(1970, 26, 20, 40, -1), std::invalid_argument);
}

TEST(Layout, BatchModelOnBatchGridIsTheBatchParameterVector) {
  const Layout L(ModelSpec::batch(), core::Grid::batch());
  ASSERT_EQ(L.size(), static_cast<std::size_t>(param::npar));
  // xvec counts parameters from 1 while the layout and the starting vector count from 0, hence the
  // i - 1 below. Starts are compared exactly, because the layout should carry the same doubles and
  // not recompute them.
  const auto start = starting_vector(makeguess());
  for (int i = 1; i <= param::npar; ++i) {
    const auto& p = L.parameters()[static_cast<std::size_t>(i - 1)];
    EXPECT_EQ(p.name, xvec::name(i));
    EXPECT_EQ(p.start, start[static_cast<std::size_t>(i - 1)]) << p.name;
    EXPECT_EQ(p.sign_free, xvec::sign_free(i)) << p.name;
    EXPECT_FALSE(p.fixed);
  }
}

// Printing and parsing are checked against each other: what print_model writes must be accepted by
// parse_model and give the same terms, with no parameter rules added on the way.
TEST(ModelFile, PrintedBatchModelReadsBackAsTheBatchModel) {
  const std::string text = model::print_model(ModelSpec::batch());
  const ModelSpec s = model::parse_model(text, "batch.toml");
  EXPECT_TRUE(s.same_terms_as_batch());
  EXPECT_TRUE(s.rules.empty());
  // A file that says nothing is the batch model too, save the tie it must state.
  const ModelSpec empty = model::parse_model("", "empty.toml");
  EXPECT_EQ(empty.fe_degree, 4);
  EXPECT_EQ(empty.ma_order, 2);
  EXPECT_TRUE(empty.eta.tie == std::vector<int>{0});
}

TEST(ModelFile, VariantsReadAsWritten) {
  // Each setting here changes the parameter list: degree 0 leaves only b0, random growth adds vph
  // and covph, ma_order 1 drops theta2, two periods give two sdeps, and age_degree 2 adds epsage1
  // and epsage2.
  const ModelSpec s = model::parse_model(R"(
[fixed_effect]
degree = 0
[random_growth]
enabled = true
[persistent]
rho = 1
shocks = "constant"
[transitory]
ma_order = 1
age_degree = 2
shocks = "periods"
periods = ["1970-1982", "1983-1995"]
[parameters.theta1]
lower = -1.0
upper = 1.0
[parameters.vph]
fixed = 0.0001
)", "rw.toml");
  // The grid's 26 years run from 1970 to 1995, which the two periods in the file cover without a
  // gap; the layout refuses periods that leave out a year.
  const Layout L(s, core::Grid(1970, 26, 20, 40, 15));
  std::vector<std::string> names;
  for (const auto& p : L.parameters()) names.push_back(p.name);
  // Order matters as well as content, since parameter vectors are addressed by position. A fixed
  // parameter keeps its place: rho is listed although the file sets it to 1.
  const std::vector<std::string> want = {"rho", "theta1", "b0", "vph", "covph", "sdeta", "sdeps_1970_1982",
                                         "sdeps_1983_1995", "epsage1", "epsage2"};
  EXPECT_EQ(names, want);
  // A parameter can be fixed in two ways, by a number in its own section (rho, position 0) or by a
  // rule under parameters (vph, position 3). Either way its start holds the fixed value and it
  // leaves the free count, here 10 - 2 = 8.
  EXPECT_TRUE(L.parameters()[0].fixed);
  EXPECT_EQ(L.parameters()[0].start, 1.0);
  EXPECT_TRUE(L.parameters()[3].fixed);
  EXPECT_EQ(L.parameters()[1].lower, -1.0);
  EXPECT_EQ(L.free_count(), want.size() - 2);
}

// A file with an error is refused with the file, the line and what is wrong.
TEST(ModelFile, ErrorsNameFileLineAndWhat) {
  struct Case {
    const char* text;
    // The fragment need only occur somewhere in the message, so wording after it may change
    // without breaking the test. The line it names is the one the error is pinned to: for missing
    // years that is the shocks line, not the periods line below it.
    const char* fragment;
  };
  const core::Grid grid(1970, 26, 20, 40, 15);
  const Case cases[] = {
      {"[fixed_effect]\ndegree = 2\nslope = 1\n", "m.toml:3: unknown setting fixed_effect.slope"},
      {"[persistant]\nrho = 1\n", "m.toml:1: unknown setting persistant"},
      {"[fixed_effect]\n\ndegree = 5\n", "m.toml:3: fixed_effect.degree is 5; it must be between 0 and 4"},
      {"[transitory]\nma_order = 3\n", "m.toml:2: transitory.ma_order is 3; it must be 0, 1 or 2"},
      {"[transitory]\nma_order = 1\n[parameters.theta2]\nfixed = 0.0\n", "m.toml:3: parameters.theta2: this model has no parameter theta2"},
      {"[persistent]\nshocks = \"periods\"\nperiods = [\"1970-1980\", \"1982-1995\"]\n", "m.toml:2: periods leave out 1981"},
      {"[persistent]\nshocks = \"periods\"\nperiods = [\"1970-1990\"]\n", "m.toml:2: periods leave out 1991-1995"},
      {"[persistent]\nshocks = \"weekly\"\n", "m.toml:2: persistent.shocks is \"weekly\""},
      {"[persistent]\nrho = \"explosive\"\n", "m.toml:2: persistent.rho must be \"free\" or a number"},
      {"[parameters.rho]\nfixed = 1.0\nlower = 0.0\n", "m.toml:1: parameters.rho: a fixed parameter takes no start or bounds"},
      {"[persistent]\ntie = [1980, 1960]\n", "m.toml:2: tie: 1960 is not a year after the first"},
      {"[fixed_effect\ndegree = 1\n", "m.toml:1:"},
  };
  for (const Case& c : cases) {
    // The message stays empty when nothing is thrown, so a bad file that is accepted fails the
    // search below like a wrong message does.
    std::string message;
    try {
      // The layout is built inside the try because some errors need the grid: that 1991-1995 is
      // left out can only be known once the last year is. Line numbers must therefore survive from
      // the parser into the spec.
      const ModelSpec s = model::parse_model(c.text, "m.toml");
      const Layout L(s, grid);
    } catch (const model::ModelError& e) {
      message = e.what();
    }
    EXPECT_NE(message.find(c.fragment), std::string::npos) << "file:\n" << c.text << "message: " << message;
  }
}

// The general formulas give the batch model's moments on the batch grid, also where the
// fixed effect's profile changes sign.
TEST(GeneralModel, BatchModelsMomentsOnTheBatchGrid) {
  const Layout L(ModelSpec::batch(), core::Grid::batch());
  // A fixed seed makes the draws repeat, so a failure reported for some draw can be reproduced.
  std::mt19937_64 rng(11);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  for (int draw = 0; draw < 20; ++draw) {
    // Positions follow the batch parameter vector, so the hard-coded indices below depend on its
    // order. The coefficients are drawn smaller as their power rises, to keep the higher terms
    // from swamping the profile.
    std::vector<double> x = L.start();
    x[0] = 0.5 + 0.6 * u(rng);        // rho up to 1.1
    x[1] = -0.5 + u(rng);             // theta1
    x[2] = -0.5 + u(rng);             // theta2
    x[3] = 0.05 + 0.3 * u(rng);       // b0
    x[4] = 0.02 * u(rng);             // b1
    x[5] = 0.001 * u(rng);            // b2..b4: p(y) crosses 0 in some draws
    x[6] = -1e-4 * u(rng);
    x[7] = 1e-7 * u(rng);
    // The remaining parameters are drawn from 0.05 to 2.05, which keeps them away from 0.
    for (std::size_t i = 8; i < x.size(); ++i) x[i] = 0.05 + 2.0 * u(rng);
    ModelProfiles batch;
    // The batch code's own profiles serve as the reference; covy is then asked for the cell, year
    // and lag that the grid's label gives for position k.
    model_profiles(x.data(), batch);
    std::vector<double> general(L.grid().moments());
    model::model_moments(L, x, general);
    for (std::size_t k = 0; k < general.size(); ++k) {
      const auto& lb = L.grid().label(k);
      const double want = batch.covy(lb.cell, lb.y, lb.lag);
      // The tolerance is absolute for values up to 1 and relative above: a moment of 50 may differ
      // by 5e-11.
      ASSERT_NEAR(general[k], want, 1e-12 * std::max(1.0, std::fabs(want))) << "draw " << draw << " moment " << k;
    }
  }
}

// The exact Jacobian against the dual numbers' and central differences, for models and
// points drawn at random.
TEST(GeneralModel, JacobianAgreesWithCentralDifferences) {
  std::mt19937_64 rng(2027);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  // Nine years, 1990 to 1998, keep the repeated evaluations cheap. The periods set below must
  // cover exactly these years, so the two have to be changed together.
  const core::Grid grid(1990, 9, 30, 12, 6);
  for (int draw = 0; draw < 24; ++draw) {
    ModelSpec s = ModelSpec::batch();
    s.fe_degree = static_cast<int>(rng() % 5);
    s.random_growth = rng() % 2;
    if (rng() % 3 == 0) s.rho_fixed = 1.0;
    s.initial_variance = rng() % 2;
    s.ma_order = static_cast<int>(rng() % 3);
    s.eps_age_degree = static_cast<int>(rng() % 3);
    const model::ShockProfile kinds[] = {model::ShockProfile::factors, model::ShockProfile::year,
                                         model::ShockProfile::constant, model::ShockProfile::periods};
    // Both shock specs start as the batch model's, so the old tie is cleared before a new profile
    // is drawn. It is put back only for year factors, and then in about half the draws, so tied
    // and untied factors both occur.
    for (model::ShockSpec* sh : {&s.eta, &s.eps}) {
      sh->profile = kinds[rng() % 4];
      sh->tie.clear();
      if (sh->profile == model::ShockProfile::periods) sh->periods = {{1990, 1993}, {1994, 1998}};
      if (sh->profile == model::ShockProfile::factors && rng() % 2) sh->tie = {0};
    }
    const Layout L(s, grid);
    std::vector<double> x = L.start();
    // Fixed parameters keep their start. Names beginning with b, apart from b0, are profile slopes
    // and are drawn within 0.01 of 0; the other free parameters are drawn from 0.1 to 1.1.
    for (std::size_t i = 0; i < x.size(); ++i)
      if (!L.parameters()[i].fixed) x[i] = L.parameters()[i].name.rfind("b", 0) == 0 && i != static_cast<std::size_t>(L.b[0])
                                               ? 0.02 * (u(rng) - 0.5)
                                               : 0.1 + u(rng);
    const std::size_t n = L.size(), m = grid.moments();
    // The Jacobian is stored by parameter: the derivative of moment k with respect to parameter i
    // sits at i * m + k, so one parameter's values are contiguous.
    std::vector<double> jac(n * m), plus(m), minus(m);
    model::model_jacobian(L, x, jac);
    std::vector<double> forward(n * m);
    model::model_jacobian_forward(L, x, forward);
    for (std::size_t i = 0; i < n; ++i) {
      // A fixed parameter keeps its row so that positions match the parameter vector, but the row
      // must be exactly 0. The comparisons with nonzero derivatives below do not apply to it.
      if (L.parameters()[i].fixed) {
        for (std::size_t k = 0; k < m; ++k) ASSERT_EQ(jac[i * m + k], 0.0) << L.parameters()[i].name;
        continue;
      }
      // The hand-derived derivatives and the dual numbers' differ only by rounding.
      for (std::size_t k = 0; k < m; ++k)
        ASSERT_NEAR(jac[i * m + k], forward[i * m + k], 1e-12 * std::max(1.0, std::fabs(forward[i * m + k])))
            << "draw " << draw << " parameter " << L.parameters()[i].name << " moment " << k;
      const double h = 1e-6 * std::max(1.0, std::fabs(x[i]));
      std::vector<double> xp = x, xm = x;
      xp[i] += h;
      xm[i] -= h;
      model::model_moments(L, xp, plus);
      model::model_moments(L, xm, minus);
      // The largest derivative of this parameter sets the tolerance for its whole row. Judging
      // entries by their own size would fail where a derivative is 0 or tiny and the differences
      // return only rounding noise.
      double scale = 0;
      for (std::size_t k = 0; k < m; ++k) scale = std::max(scale, std::fabs(jac[i * m + k]));
      for (std::size_t k = 0; k < m; ++k) {
        const double numeric = (plus[k] - minus[k]) / (2 * h);
        // Central differences err by about h^2 times the third derivative plus rounding
        // of eps / h: well under 1e-6 of the column's scale for these smooth formulas.
        ASSERT_NEAR(jac[i * m + k], numeric, 1e-6 * std::max(1.0, scale))
            << "draw " << draw << " parameter " << L.parameters()[i].name << " moment " << k;
      }
    }
  }
}

}  // namespace

namespace {

using namespace hhinc;

// Exact model moments of a variant, fitted from the layout's start: the fit lands on the
// truth, for each shape of model.
TEST(GeneralFit, RecoversTheTruthFromExactMoments) {
  const core::Grid grid(1970, 26, 20, 40, 15);
  struct Case {
    const char* name;
    const char* file;
    // Values are given by parameter name, so the cases do not depend on the layout's order.
    // Parameters not listed keep their start, as the rho fixed at 1 does in the first case.
    std::vector<std::pair<const char*, double>> truth;
  };
  const Case cases[] = {
      {"random walk, MA(1), constant variances",
       "[persistent]\nrho = 1\nshocks = \"constant\"\n[transitory]\nma_order = 1\nshocks = \"constant\"\n"
       "[fixed_effect]\ndegree = 1\n",
       {{"theta1", 0.3}, {"b0", 0.4}, {"b1", 0.01}, {"sdeta", 0.12}, {"sdeps", 0.25}}},
      {"AR(1), MA(2), two periods",
       "[persistent]\nshocks = \"periods\"\nperiods = [\"1970-1982\", \"1983-1995\"]\n"
       "[transitory]\nshocks = \"periods\"\nperiods = [\"1970-1982\", \"1983-1995\"]\n[fixed_effect]\ndegree = 0\n",
       {{"rho", 0.9}, {"theta1", 0.25}, {"theta2", 0.1}, {"b0", 0.3}, {"sdeta_1970_1982", 0.1},
        {"sdeta_1983_1995", 0.15}, {"sdeps_1970_1982", 0.2}, {"sdeps_1983_1995", 0.3}}},
      {"random growth, AR(1)",
       "[random_growth]\nenabled = true\n[persistent]\nshocks = \"constant\"\n[transitory]\nma_order = 0\n"
       "shocks = \"constant\"\n[fixed_effect]\ndegree = 0\n",
       {{"rho", 0.8}, {"b0", 0.35}, {"vph", 2e-4}, {"covph", -0.002}, {"sdeta", 0.1}, {"sdeps", 0.2}}},
      {"fixed effect degree 0, transitory age profile",
       "[fixed_effect]\ndegree = 0\n[persistent]\nshocks = \"constant\"\ninitial_variance = true\n"
       "[transitory]\nage_degree = 2\nshocks = \"constant\"\n",
       {{"rho", 0.95}, {"theta1", 0.2}, {"theta2", 0.05}, {"b0", 0.3}, {"vz0", 0.03}, {"sdeta", 0.1},
        {"sdeps", 0.2}, {"epsage1", 0.002}, {"epsage2", -2e-5}}},
  };
  for (const Case& c : cases) {
    // The case's name stands in for the file name, so a parse error would say which case it came
    // from.
    const model::ModelSpec model_spec = model::parse_model(c.file, c.name);
    const model::Layout L(model_spec, grid);
    std::vector<double> truth = L.start();
    for (const auto& [name, v] : c.truth) {
      const int i = L.find(name);
      // find gives a negative number for an unknown name. The check must stop the test here, as
      // the cast below would turn that number into a huge index.
      ASSERT_GE(i, 0) << c.name << ": " << name;
      truth[static_cast<std::size_t>(i)] = v;
    }
    std::vector<double> value(grid.moments());
    model::model_moments(L, truth, value);
    // With unit weights the sum of squares is that of the plain moment gaps. Over this grid's 9960
    // moments, the limit of 1e-16 below means a typical gap of about 1e-10.
    const std::vector<float> weight(grid.moments(), 1.0f);
    const fit::GeneralProblem problem(L, value, weight);
    const fit::FitSummary s = fit::general_fit(problem, L.start());
    ASSERT_TRUE(s.converged) << c.name << ": " << s.outcome;
    EXPECT_LT(s.ssr, 1e-16) << c.name;
    for (std::size_t i = 0; i < truth.size(); ++i)
      EXPECT_NEAR(s.x[i], truth[i], 1e-5 * std::max(1.0, std::fabs(truth[i]))) << c.name << ": " << L.parameters()[i].name;
  }
}

TEST(GeneralFit, FixedParametersStayAndBoundsHold) {
  const core::Grid grid(1990, 12, 25, 15, 8);
  const model::ModelSpec model_spec = model::parse_model(
      "[persistent]\nshocks = \"constant\"\n[transitory]\nshocks = \"constant\"\n[fixed_effect]\ndegree = 0\n"
      "[parameters.theta2]\nfixed = 0.05\n[parameters.rho]\nupper = 0.9\n",
      "m.toml");
  const model::Layout L(model_spec, grid);
  // The start already holds theta2 at its fixed 0.05, so the moments are made with the same theta2
  // that the fit must keep; only rho is out of reach.
  std::vector<double> truth = L.start();
  truth[static_cast<std::size_t>(L.rho)] = 0.97;  // outside the bound the file sets
  std::vector<double> value(grid.moments());
  model::model_moments(L, truth, value);
  const std::vector<float> weight(grid.moments(), 1.0f);
  const fit::GeneralProblem problem(L, value, weight);
  const fit::FitSummary s = fit::general_fit(problem, L.start());
  // The comparison is exact because a fixed value must come back untouched. For rho, the bound
  // must hold without any overshoot, while how closely the fit approaches it has a tolerance of
  // 1e-8.
  EXPECT_EQ(s.x[static_cast<std::size_t>(L.theta[2])], 0.05);
  EXPECT_LE(s.x[static_cast<std::size_t>(L.rho)], 0.9);
  EXPECT_NEAR(s.x[static_cast<std::size_t>(L.rho)], 0.9, 1e-8);
  // A bound set in the file counts as a boundary just as a natural one does, so an estimate
  // resting on 0.9 is reported with its parameter's name.
  const auto findings = model::degenerate_findings(L, s.x);
  ASSERT_FALSE(findings.empty());
  EXPECT_EQ(findings[0].kind, model::FindingKind::at_boundary);
  EXPECT_NE(findings[0].text.find("rho"), std::string::npos);
}

// Each kind of degenerate estimate is named, and an ordinary one gives nothing.
TEST(Degeneracy, NamesExplosiveLevelToZeroAndBoundary) {
  const model::Layout L(model::ModelSpec::batch(), core::Grid::batch());
  // Returns a reference, so the lines below can assign through it. It does not test for an unknown
  // name, so names must exist in the batch layout.
  auto at = [&](std::vector<double>& x, const char* name) -> double& { return x[static_cast<std::size_t>(L.find(name))]; };
  std::vector<double> ordinary = L.start();
  EXPECT_TRUE(model::degenerate_findings(L, ordinary).empty());

  std::vector<double> x = L.start();
  at(x, "rho") = 1.77;
  at(x, "sdeta1") = 3.3e-9;
  // The factors are large just as the level is tiny: year 2 gives 3.3e-9 * 581400, an sd of about
  // 0.0019. The level alone looks like 0 while the later years' shocks do not vanish.
  for (int y = 2; y <= 22; ++y) at(x, ("phi" + std::to_string(y)).c_str()) = 5.7e5 * (1 + 0.01 * y);
  at(x, "pi9") = 0.0;
  at(x, "pi10") = 5e-20;
  const auto f = model::degenerate_findings(L, x);
  // Kind and text must match within the same finding; a kind from one and a fragment from another
  // do not count.
  auto has = [&](model::FindingKind k, const char* fragment) {
    for (const auto& e : f)
      if (e.kind == k && e.text.find(fragment) != std::string::npos) return true;
    return false;
  };
  EXPECT_TRUE(has(model::FindingKind::explosive, "rho = 1.77"));
  EXPECT_TRUE(has(model::FindingKind::level_to_zero, "sdeta1 = 3.3e-09"));
  EXPECT_TRUE(has(model::FindingKind::at_boundary, "pi9 = 0: the transitory variance of 1995 is at its boundary 0"));
  EXPECT_TRUE(has(model::FindingKind::at_boundary, "pi10 = 5e-20"));
  EXPECT_FALSE(has(model::FindingKind::at_boundary, "phi"));
}

}  // namespace

namespace {

using namespace hhinc;

// Optimal weighting with a diagonal covariance is the weighting by the inverse sampling
// sd: the two problems have the same residuals and the fit lands on the same point.
TEST(GeneralFit, OptimalWeightingWithDiagonalCovarianceIsDiagonalWeighting) {
  const core::Grid grid(1990, 10, 25, 12, 6);
  const model::Layout L(model::parse_model("[persistent]\nshocks = \"constant\"\n[transitory]\nshocks = \"constant\"\n"
                                           "[fixed_effect]\ndegree = 1\n",
                                           "m.toml"),
                        grid);
  std::mt19937_64 rng(8);
  std::normal_distribution<double> z;
  std::vector<double> truth = L.start(), value(grid.moments());
  model::model_moments(L, truth, value);
  std::vector<float> w(grid.moments());
  std::vector<std::uint32_t> used;
  Eigen::VectorXd sd(static_cast<Eigen::Index>(grid.moments()));
  for (std::size_t k = 0; k < grid.moments(); ++k) {
    // The sds cycle through 0.002 to 0.014, so the weights really differ between moments and a
    // mix-up in their order would show.
    sd(static_cast<Eigen::Index>(k)) = 0.002 * (1 + static_cast<double>(k % 7));
    // The noise keeps the smallest sum of squares above 0, without which the relative comparison
    // of the two sums at the end would mean nothing.
    value[k] += sd(static_cast<Eigen::Index>(k)) * z(rng);
    w[k] = static_cast<float>(1.0 / sd(static_cast<Eigen::Index>(k)));
    used.push_back(static_cast<std::uint32_t>(k));
  }
  // Weights in single precision: take the factor from the same rounded weights.
  Eigen::MatrixXd lower = Eigen::MatrixXd::Zero(sd.size(), sd.size());
  // The factor's diagonal is the sd, so solving with it divides a residual by the sd, which is
  // what multiplying by the weight does. Rounding a weight to float can shift it by about 6e-8 of
  // its size, far more than the 1e-12 allowed below.
  for (Eigen::Index k = 0; k < sd.size(); ++k) lower(k, k) = 1.0 / static_cast<double>(w[static_cast<std::size_t>(k)]);
  const fit::GeneralProblem diagonal(L, value, w), optimal(L, value, used, lower);
  std::vector<double> fd(diagonal.residual_count()), fo(optimal.residual_count());
  diagonal.residuals(L.start(), fd);
  optimal.residuals(L.start(), fo);
  // The same residuals, each problem in its own order.
  std::sort(fd.begin(), fd.end());
  std::sort(fo.begin(), fo.end());
  // The tolerance is relative to the residual; the tiny added term only keeps it above 0 where a
  // residual is 0.
  for (std::size_t k = 0; k < fd.size(); ++k) ASSERT_NEAR(fo[k], fd[k], 1e-12 * std::fabs(fd[k]) + 1e-300);
  const fit::FitSummary a = fit::general_fit(diagonal, L.start()), b = fit::general_fit(optimal, L.start());
  ASSERT_TRUE(a.converged && b.converged);
  for (std::size_t i = 0; i < L.size(); ++i) EXPECT_NEAR(a.x[i], b.x[i], 1e-8) << L.parameters()[i].name;
  EXPECT_NEAR(a.ssr, b.ssr, 1e-9 * a.ssr);
}

}  // namespace

namespace {

using namespace hhinc;

// Year factors fitted either way: as factors of the level, or as the logs of their years'
// sds. Both land on the truth, also when the first year's variance is almost 0 and the
// factors are large (a direction that only the first coordinates let the solve wander in).
TEST(GeneralFit, YearFactorsInEitherCoordinates) {
  const core::Grid grid(1990, 10, 25, 12, 6);
  const model::Layout L(model::ModelSpec::batch(), grid);
  for (const double level : {0.13, 1e-3}) {
    std::vector<double> truth = L.start();
    truth[static_cast<std::size_t>(L.find("sdeta1"))] = level;
    // Dividing by the level leaves the product unchanged: year 2 has an sd of 0.13 * 1.04 = 0.1352
    // for both levels, with a factor of 1.04 at level 0.13 and 135.2 at level 0.001.
    for (int y = 2; y <= 9; ++y) truth[static_cast<std::size_t>(L.find("phi" + std::to_string(y)))] = 0.13 / level * (1 + 0.02 * y);
    std::vector<double> value(grid.moments());
    model::model_moments(L, truth, value);
    const std::vector<float> weight(grid.moments(), 1.0f);
    const fit::GeneralProblem problem(L, value, weight);
    // Both settings solve the same problem from the same start, so a difference in outcome comes
    // from the coordinates alone.
    for (const bool year_sds : {true, false}) {
      fit::GeneralFitOptions o;
      o.year_sd_coordinates = year_sds;
      const fit::FitSummary s = fit::general_fit(problem, L.start(), o);
      ASSERT_TRUE(s.converged) << level << " " << year_sds << ": " << s.outcome;
      EXPECT_LT(s.ssr, 1e-14) << level << " " << year_sds;
      // The year variances are what the moments identify.
      for (int y = 1; y <= 9; ++y) {
        // A negative factor index marks a year whose sd is the level itself; otherwise the sd is
        // level times factor. The absolute value is taken because the variance is a square, so a
        // flipped sign describes the same model.
        auto sd = [&](const std::vector<double>& x) {
          const double lv = x[static_cast<std::size_t>(L.eta.level[static_cast<std::size_t>(y)])];
          const int f = L.eta.factor[static_cast<std::size_t>(y)];
          return std::fabs(f >= 0 ? lv * x[static_cast<std::size_t>(f)] : lv);
        };
        EXPECT_NEAR(sd(s.x), sd(truth), 1e-5) << level << " " << year_sds << " year " << y;
      }
    }
  }
}

}  // namespace
