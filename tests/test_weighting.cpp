// The weightings of a study's moments made from its panel, what they refuse, and the
// standard errors and fit test under each, against their textbook forms with a dense Omega.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "fit/GeneralFit.hpp"
#include "model/GeneralModel.hpp"
#include "moments/Weighting.hpp"
#include "sim/PanelSim.hpp"

namespace {

using namespace hhinc;
using moments::Weighting;

// AR(1) + MA(1), constant variances, on 6 years x 8 ages with lags up to 3 (141 moments).
const char* const small_model =
    "[fixed_effect]\ndegree = 0\n[persistent]\nshocks = \"constant\"\n[transitory]\nma_order = 1\n"
    "shocks = \"constant\"\n";

core::Grid small_grid() { return core::Grid(1990, 6, 30, 8, 3); }

// Parameters not listed keep their starting values. Each listed name must exist in the layout,
// because the result of find is used directly as an index.
std::vector<double> truth_of(const model::Layout& L) {
  std::vector<double> x = L.start();
  const std::pair<const char*, double> t[] = {{"rho", 0.9}, {"theta1", 0.3}, {"b0", 0.4}, {"sdeta", 0.15}, {"sdeps", 0.2}};
  for (const auto& [name, v] : t) x[static_cast<std::size_t>(L.find(name))] = v;
  return x;
}

// A panel drawn from the model, read and built as hhinc-moments does, and the study's
// moments on the model's grid.
struct Study {
  moments::StudyPanel panel;
  core::MomentSet data;
};
// The rows go through CSV text and the real reader, not straight into a panel. The moments are
// then built on the panel's own grid and copied one by one to the matching places of the model's
// smaller grid.
Study simulate_study(const model::Layout& L, const std::vector<double>& x, std::int64_t households, std::uint64_t seed) {
  sim::PanelSimOptions o;
  o.households = households;
  o.seed = seed;
  std::string csv = "id,year,age,value\n";
  sim::simulate_model_panel(L, x, o, [&](const sim::PanelRow& r) {
    char line[96];
    // Seventeen significant digits bring a double back exactly, so the text costs no precision.
    // The longest possible line, with a 20-character id and a 24-character value, stays well
    // within 96 bytes.
    std::snprintf(line, sizeof line, "%lld,%d,%d,%.17g\n", static_cast<long long>(r.id), r.year, r.age, r.value);
    csv += line;
  });
  Study s{{}, core::MomentSet(L.grid())};
  // Must agree with the 25 subtracted in the index calculation below, or moments would be taken
  // from the wrong ages.
  s.panel.manifest.panel.first_age = 25;
  s.panel.read = moments::read_panel_text(csv, s.panel.manifest.panel, "panel.csv");
  s.panel.set = moments::build_moments(s.panel.read.panel, s.panel.manifest.moments);
  const core::Grid& g = L.grid();
  for (std::size_t k = 0; k < g.moments(); ++k) {
    const core::MomentLabel& l = g.label(k);
    // Shifts a label from the model's grid to the panel's. With the small grid starting at age 30,
    // cell 1 becomes 30 + 1 - 25 = 6; the year moves in the same way. A negative index means the
    // panel has no such moment, and the entry is left as it was constructed.
    const int b = moments::moment_index(g.first_age() + l.cell - 25, g.first_year() + l.y - moments::first_year, l.lag);
    if (b < 0) continue;
    s.data.value[k] = s.panel.set.value[static_cast<std::size_t>(b)];
    s.data.count[k] = s.panel.set.count[static_cast<std::size_t>(b)];
  }
  return s;
}

// Optimal weighting needs a full matrix, so the problem gets the list of used moments and a
// factor; the other weightings need only one weight per moment. Both fits begin at the layout's
// start, not at the true parameters.
fit::FitSummary fit_with(const model::Layout& L, const moments::MomentWeights& w, const core::MomentSet& data) {
  if (w.weighting == Weighting::optimal) {
    const fit::GeneralProblem p(L, data.value, w.used, w.lower);
    return fit::general_fit(p, L.start());
  }
  const fit::GeneralProblem p(L, data.value, w.weight);
  return fit::general_fit(p, L.start());
}

TEST(Weighting, NamesRoundTripAndUnknownOnesAreRefused) {
  for (Weighting w : {Weighting::counts, Weighting::identity, Weighting::diagonal, Weighting::optimal})
    EXPECT_EQ(moments::parse_weighting(moments::weighting_name(w)), w);
  // Near misses: the empty string, a capital, a missing letter and a trailing blank. The match has
  // to be exact.
  for (const char* bad : {"", "Optimal", "count", "optimal "}) EXPECT_FALSE(moments::parse_weighting(bad)) << bad;
}

// What each weighting refuses, and the weighting its message names instead.
TEST(Weighting, RefusesWhatThePanelCannotSupportAndNamesOneThatWorks) {
  const model::Layout L(model::parse_model(small_model, "small.toml"), small_grid());
  const std::vector<double> x = truth_of(L);
  const Study big = simulate_study(L, x, 3000, 7);
  // A clustered covariance from 60 households has rank at most 60, so over more moments than that
  // it has no inverse. Optimal weighting needs the inverse, while diagonal weighting uses only the
  // variances and is accepted.
  const Study few = simulate_study(L, x, 60, 7);  // fewer households than the 141 moments
  Study edited = big;
  // One moment moved by a billionth, with the panel left alone, must be enough for the data to
  // count as not made from this panel.
  edited.data.value[5] += 1e-9;
  struct Case {
    const char* name;
    Weighting w;
    const Study* study;
    bool with_panel;
    const char* says;  // empty: accepted
  } cases[] = {
      {"counts without a panel", Weighting::counts, &big, false, ""},
      {"identity without a panel", Weighting::identity, &big, false, ""},
      {"diagonal without a panel", Weighting::diagonal, &big, false, "use counts or identity"},
      {"optimal without a panel", Weighting::optimal, &big, false, "use counts or identity"},
      {"optimal on fewer households than moments", Weighting::optimal, &few, true, "use diagonal or identity"},
      {"diagonal on fewer households than moments", Weighting::diagonal, &few, true, ""},
      {"diagonal on edited moments", Weighting::diagonal, &edited, true, "not those of the panel"},
      {"optimal", Weighting::optimal, &big, true, ""},
  };
  for (const Case& c : cases) {
    // A null pointer stands for a study whose moments come without a panel.
    const moments::StudyPanel* panel = c.with_panel ? &c.study->panel : nullptr;
    if (*c.says == '\0') {
      EXPECT_NO_THROW(moments::make_weights(c.w, c.study->data, panel)) << c.name;
      continue;
    }
    try {
      moments::make_weights(c.w, c.study->data, panel);
      // Reached only when nothing was thrown. An exception of another type is not caught here and
      // fails the test through GoogleTest.
      ADD_FAILURE() << c.name << ": accepted";
    } catch (const moments::WeightingRefused& e) {
      EXPECT_NE(std::string(e.what()).find(c.says), std::string::npos) << c.name << ": " << e.what();
    }
  }
  // The message says why, not only what to do.
  try {
    // The table above already checks that this call is refused, so only the wording is examined
    // here.
    moments::make_weights(Weighting::optimal, few.data, &few.panel);
  } catch (const moments::WeightingRefused& e) {
    EXPECT_NE(std::string(e.what()).find("households"), std::string::npos) << e.what();
  }
}

// Each weighting's clustered errors are the textbook sandwich (D'WD)^-1 D'W Omega W D
// (D'WD)^-1 with Omega formed densely; the diagonal weights are Omega's diagonal; under
// optimal weighting the errors are (D' Omega^-1 D)^-1 and the fit test is the minimised
// criterion.
TEST(Weighting, ErrorsAndTestMatchTheirFormsWithADenseOmega) {
  const model::Layout L(model::parse_model(small_model, "small.toml"), small_grid());
  const Study s = simulate_study(L, truth_of(L), 4000, 11);
  // Identity weighting supplies the rows from which Omega is formed once. The loop reuses that
  // matrix for every weighting, which relies on each of them using the same moments in the same
  // order.
  const moments::MomentWeights base = moments::make_weights(Weighting::identity, s.data, &s.panel);
  inference::MomentCovariance cov = moments::moment_covariance(s.panel, base.rows);
  const Eigen::MatrixXd omega = cov.matrix();
  ASSERT_EQ(static_cast<std::size_t>(omega.rows()), base.used.size());
  const Eigen::VectorXd sd = moments::sampling_sd(s.panel, base.rows);
  // The tolerance is relative to the largest deviation, so it does not depend on the scale of the
  // data.
  EXPECT_LT((omega.diagonal().cwiseSqrt() - sd).cwiseAbs().maxCoeff(), 1e-12 * sd.maxCoeff());
  for (Weighting w : {Weighting::counts, Weighting::identity, Weighting::diagonal, Weighting::optimal}) {
    SCOPED_TRACE(moments::weighting_name(w));
    const moments::MomentWeights mw = moments::make_weights(w, s.data, &s.panel);
    const fit::FitSummary f = fit_with(L, mw, s.data);
    ASSERT_TRUE(f.converged) << f.outcome;
    const moments::WeightedInference inf = moments::weighted_inference(mw, s.panel, L, f.x, s.data);
    // D over the used moments and free parameters.
    const std::size_t m = L.grid().moments(), n = L.size();
    // The Jacobian is stored parameter by parameter, m values each, so the derivative of moment i
    // by parameter j is at j * m + i. The loops below keep only used moments as rows and free
    // parameters as columns.
    std::vector<double> full(m * n);
    model::model_jacobian(L, f.x, full);
    Eigen::MatrixXd d(static_cast<Eigen::Index>(mw.used.size()), static_cast<Eigen::Index>(inf.free.size()));
    for (std::size_t i = 0; i < mw.used.size(); ++i)
      for (std::size_t j = 0; j < inf.free.size(); ++j)
        d(static_cast<Eigen::Index>(i), static_cast<Eigen::Index>(j)) =
            full[static_cast<std::size_t>(inf.free[j]) * m + mw.used[i]];
    Eigen::MatrixXd v;
    if (w == Weighting::optimal) {
      // Solving with the Cholesky factor gives Omega^-1 D without forming the inverse of Omega
      // itself.
      v = (d.transpose() * omega.llt().solve(d)).inverse();
      ASSERT_TRUE(inf.classical.has_value());
      ASSERT_TRUE(inf.test.has_value());
      EXPECT_NEAR(inf.test->statistic, f.ssr, 1e-6 * f.ssr);
    } else {
      Eigen::VectorXd wd(static_cast<Eigen::Index>(mw.used.size()));
      for (std::size_t i = 0; i < mw.used.size(); ++i) {
        // The weights multiply residuals, so they enter the criterion squared, and W in the
        // formula has w * w on its diagonal. Under diagonal weighting that square is one over the
        // variance: a standard deviation of 0.5 gives w = 2 and w * w = 4.
        const double wi = static_cast<double>(mw.weight[mw.used[i]]);
        wd(static_cast<Eigen::Index>(i)) = wi * wi;
      }
      if (w == Weighting::diagonal) {
        for (Eigen::Index i = 0; i < wd.size(); ++i) EXPECT_NEAR(wd(i) * omega(i, i), 1.0, 1e-6);
      }
      const Eigen::MatrixXd bread = (d.transpose() * wd.asDiagonal() * d).inverse();
      v = bread * d.transpose() * wd.asDiagonal() * omega * wd.asDiagonal() * d * bread;
      // The classical errors exist only under optimal weighting; the fit test is present under
      // every weighting, so it can be read after both branches.
      EXPECT_FALSE(inf.classical.has_value());
      ASSERT_TRUE(inf.test.has_value());
    }
    // Fixed parameters do not use up degrees of freedom, so only the free ones are subtracted from
    // the number of used moments.
    EXPECT_EQ(inf.test->df, static_cast<int>(mw.used.size() - inf.free.size()));
    // The square roots of the diagonal of v are the standard errors, compared relative to their
    // own size because parameters may differ in scale.
    for (Eigen::Index j = 0; j < v.rows(); ++j)
      EXPECT_NEAR(inf.clustered(j), std::sqrt(v(j, j)), 1e-8 * std::sqrt(v(j, j))) << "parameter " << j;
  }
}

}  // namespace
