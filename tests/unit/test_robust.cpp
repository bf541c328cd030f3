// The robust solve: where the estimator's own solve stops at its evaluation limit, on
// the moment sets where both reach the same minimum, failures, bad input and threads.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "FitSupport.hpp"
#include "TestSupport.hpp"
#include "fit/RobustSolve.hpp"

using namespace hhinc;
using fitsupport::MomentSet;
using testsupport::TempDir;

namespace {

constexpr bool squared_only(int j) { return j == 3 || j >= 8; }

MomentSet simulated(const TempDir& dir, const std::string& name, const std::vector<std::string>& args) {
  const auto study = dir / name;
  testsupport::simulate(study, args);
  return fitsupport::load((study / "inputdata/hhinc").string());
}

void expect_positive_where_squared(const fit::FitSummary& r) {
  for (int j = 0; j < fit::nparams; ++j) {
    if (squared_only(j)) {
      EXPECT_GE(r.x[j], 0.0) << "parameter " << j + 1;
    }
  }
}

class Robust : public ::testing::Test {
protected:
  void SetUp() override { fpmode::set_flush_to_zero(); }
  TempDir dir_;
};

// MomentSet made with a large noise (sd 10 / sqrt(count)) from the simulator's truth: the
// minimum has year factors at 0, which lmdif1 approaches only through ever shorter steps
// until its 10800 evaluations are spent.
TEST_F(Robust, ConvergesBelowLmdif1WhereItStopsAtItsLimit) {
  const MomentSet m = simulated(dir_, "noisy", {"--seed", "3", "--noise", "10"});
  const fitsupport::BatchFit b = fitsupport::batch_fit(m);
  ASSERT_EQ(b.info, 5) << "the estimator's solve no longer stops at its limit here";
  const fit::MomentModel model(m.layout());
  const double lm_ssr = fit::point_quality(model, m.cov, b.x.data()).ssr;

  const fit::FitSummary r = fit::robust_solve(model, m.cov, fitsupport::start_vector());
  ASSERT_TRUE(r.converged) << r.outcome;
  EXPECT_EQ(r.code, static_cast<int>(fit::Outcome::converged));
  EXPECT_EQ(r.outcome.rfind("converged: ", 0), 0u) << r.outcome;
  ASSERT_EQ(r.x.size(), static_cast<std::size_t>(fit::nparams));
  // lmdif1 stopped 2.8e2 above (3.5e-4 relatively); rounding is 1e-12 of that size.
  EXPECT_LT(r.ssr, lm_ssr * (1 - 1e-5)) << "robust " << r.ssr << ", lmdif1 " << lm_ssr;
  expect_positive_where_squared(r);
  // What the result reports is what the residuals give at its point.
  std::vector<double> f(m.cov.size());
  model.residuals(r.x.data(), m.cov.data(), f.data());
  EXPECT_EQ(r.ssr, fitsupport::ssr(f));
  ASSERT_EQ(r.runs.size(), 2u);
  for (const fit::RunReport& run : r.runs) EXPECT_GE(run.ssr, r.ssr);
  EXPECT_GT(r.iterations, 0);
  EXPECT_GE(r.evaluations, r.jacobian_evaluations);
}

// On the shipped sample and on the simulator's ordinary moment sets (noise 0.5) both
// solvers stop at the same minimum. lmdif1 stops once its relative steps fall below
// 1e-6, so its point may differ from the minimum by about 1e-6 relative in the
// well-determined directions and by more in the flat ones (the last persistent factors,
// estimated from few moments): measured, at most 2.1e-4 in any parameter and 1.5e-9
// relative in the sum of squares. Bounds: 1e-3 and 1e-8, below the standard errors of
// those factors (about 2e-2) and far below the gaps between distinct minima (1e-5 and
// more relative where the solvers part).
TEST_F(Robust, SameMinimumAsLmdif1OnOrdinaryMomentSets) {
  std::vector<std::pair<std::string, std::string>> sets = {{"sample", std::string(HHINC_SOURCE_DIR) + "/data"}};
  for (const char* seed : {"1", "3"}) {
    testsupport::simulate(dir_ / seed, {"--seed", seed});
    sets.emplace_back(std::string("simulated, seed ") + seed, (dir_ / seed / "inputdata/hhinc").string());
  }
  for (const auto& [name, path] : sets) {
    const MomentSet m = fitsupport::load(path);
    const fitsupport::BatchFit b = fitsupport::batch_fit(m);
    ASSERT_EQ(b.info, 1) << name;
    const fit::MomentModel model(m.layout());
    const fit::FitSummary r = fit::robust_solve(model, m.cov, fitsupport::start_vector());
    ASSERT_TRUE(r.converged) << name << ": " << r.outcome;
    const double lm_ssr = fit::point_quality(model, m.cov, b.x.data()).ssr;
    EXPECT_NEAR(r.ssr, lm_ssr, 1e-8 * lm_ssr) << name;
    // Converged fits end with relative gradients of 4e-9 to 3e-8 here (and up to 9e-7 on
    // simulated panels of 3,000 to 20,000 households): 1e-6 is far below the tolerance.
    EXPECT_LT(r.relative_gradient, 1e-6) << name;
    EXPECT_TRUE(r.reason.empty() && r.moving.empty()) << name;
    EXPECT_LE(r.ssr, lm_ssr * (1 + 1e-12)) << name;
    double worst = 0;
    for (int j = 0; j < fit::nparams; ++j) {
      const double lm = squared_only(j) ? std::fabs(b.x[j]) : b.x[j];
      worst = std::max(worst, std::fabs(lm - r.x[j]));
      EXPECT_NEAR(r.x[j], lm, 1e-3) << name << ", parameter " << j + 1;
    }
    std::printf("%-18s largest parameter difference %.2e, ssr %.10g against %.10g\n", name.c_str(), worst, r.ssr,
                lm_ssr);
  }
}

TEST_F(Robust, FailuresAreReportedNotEstimates) {
  const MomentSet m = fitsupport::load(std::string(HHINC_SOURCE_DIR) + "/data");
  const fit::MomentModel model(m.layout());
  const auto start = fitsupport::start_vector();

  fit::RobustOptions few;
  few.max_iterations = 2;
  const fit::FitSummary r = fit::robust_solve(model, m.cov, start, few);
  EXPECT_FALSE(r.converged);
  EXPECT_EQ(r.code, static_cast<int>(fit::Outcome::iteration_limit));
  EXPECT_EQ(r.outcome.rfind("iteration limit: ", 0), 0u) << r.outcome;
  EXPECT_EQ(r.x.size(), static_cast<std::size_t>(fit::nparams)) << "where it stopped";
  // Why: the limit, the gradient and the parameters that moved most, largest first.
  EXPECT_EQ(r.max_iterations, 2);
  EXPECT_NE(r.reason.find("the limit of 2 iterations was reached; gradient norm "), std::string::npos) << r.reason;
  ASSERT_FALSE(r.moving.empty());
  EXPECT_NE(r.reason.find("moving most over the last"), std::string::npos) << r.reason;
  for (const fit::Moving& mv : r.moving) {
    EXPECT_GE(mv.parameter, 1);
    EXPECT_LE(mv.parameter, fit::nparams);
    EXPECT_EQ(mv.factor, squared_only(mv.parameter - 1));
    EXPECT_TRUE(mv.factor ? mv.change > 0 && mv.change != 1 : mv.change != 0);
  }

  // Data that no parameter vector fits with finite residuals.
  std::vector<double> bad = m.cov;
  bad[100] = std::numeric_limits<double>::infinity();
  const fit::FitSummary f = fit::robust_solve(model, bad, start);
  EXPECT_FALSE(f.converged);
  EXPECT_EQ(f.code, static_cast<int>(fit::Outcome::numerical_failure)) << f.outcome;
  EXPECT_EQ(f.x.size(), static_cast<std::size_t>(fit::nparams)) << "where it stopped";
}

// The result's sum of squares, gradient norm and relative gradient are those of its end
// point, whichever run is kept (the first, a later one, a failed one with the lower sum).
TEST_F(Robust, ReportedQualityIsTheKeptPointsOwn) {
  const MomentSet m = fitsupport::load(std::string(HHINC_SOURCE_DIR) + "/data");
  const fit::MomentModel model(m.layout());
  const auto start = fitsupport::start_vector();
  const fit::RobustOptions defaults;
  struct Case {
    const char* name;
    std::vector<double> radii;
    int iterations;
  };
  const Case cases[] = {{"default radii", defaults.radii, defaults.max_iterations},
                        {"narrow radius first", {1e-3, 1e4}, defaults.max_iterations},
                        {"every run at its limit", {1e4, 1e-2, 1.0}, 3}};
  for (const Case& c : cases) {
    fit::RobustOptions o;
    o.radii = c.radii;
    o.max_iterations = c.iterations;
    const fit::FitSummary r = fit::robust_solve(model, m.cov, start, o);
    ASSERT_EQ(r.runs.size(), c.radii.size()) << c.name;
    const fit::PointQuality q = fit::point_quality(model, m.cov, r.x.data());
    EXPECT_EQ(std::memcmp(&q.ssr, &r.ssr, sizeof q.ssr), 0) << c.name;
    EXPECT_EQ(std::memcmp(&q.gradient_norm, &r.gradient_norm, sizeof q.gradient_norm), 0) << c.name;
    EXPECT_EQ(std::memcmp(&q.relative_gradient, &r.relative_gradient, sizeof q.relative_gradient), 0) << c.name;
    // The kept run is the one whose end point this is.
    bool found = false;
    for (const fit::RunReport& u : r.runs) found = found || (u.ssr == r.ssr && static_cast<int>(u.code) == r.code);
    EXPECT_TRUE(found) << c.name;
  }
}

// Income in levels: moments of order 1e9 where the model starts at 0.01 to 1. The first
// step changes the sum of squares by less than the solver's relative tolerance, which it
// takes for convergence at the start; the relative gradient there is near 1 (the data and
// the fixed effect's column point the same way), so the outcome is stalled, no estimate.
// The same moments scaled back are an ordinary fit: the criterion follows the shape, not
// the units.
TEST_F(Robust, IncomeInLevelsStallsInsteadOfConverging) {
  const MomentSet m = fitsupport::load(std::string(HHINC_SOURCE_DIR) + "/data");
  const fit::MomentModel model(m.layout());
  std::vector<double> levels = m.cov;
  for (double& v : levels) v *= 2.5e9;
  const fit::FitSummary r = fit::robust_solve(model, levels, fitsupport::start_vector());
  EXPECT_FALSE(r.converged);
  EXPECT_EQ(r.code, static_cast<int>(fit::Outcome::stalled)) << r.outcome;
  EXPECT_EQ(r.outcome.rfind("stalled: ", 0), 0u) << r.outcome;
  EXPECT_GT(r.relative_gradient, 0.1);
  EXPECT_NE(r.reason.find("relative gradient is still"), std::string::npos) << r.reason;
  EXPECT_EQ(r.x.size(), static_cast<std::size_t>(fit::nparams)) << "where it stopped";
  for (const fit::RunReport& run : r.runs) EXPECT_EQ(run.code, fit::Outcome::stalled) << run.message;

  // The relative gradient does not see the data's units: at the same point with the
  // model's variances scaled as the data, it is the same.
  const auto start = fitsupport::start_vector();
  auto scaled = start;
  for (int j = 0; j < fit::nparams; ++j)
    if (j == 3 || j == 8 || j == 30) scaled[j] *= std::sqrt(2.5e9);  // b0, sdeta1, sdeps1
  const double small = fit::point_quality(model, m.cov, start.data()).relative_gradient;
  const double large = fit::point_quality(model, levels, scaled.data()).relative_gradient;
  EXPECT_NEAR(large, small, 1e-9 * small);
  EXPECT_GT(small, 1e-3);  // the start is no minimum

  fit::RobustOptions bad;
  bad.relative_gradient_tolerance = 0;
  EXPECT_THROW(fit::robust_solve(model, m.cov, start, bad), std::invalid_argument);
}

TEST_F(Robust, BadInputIsRefused) {
  const MomentSet m = fitsupport::load(std::string(HHINC_SOURCE_DIR) + "/data");
  const fit::MomentModel model(m.layout());
  const auto start = fitsupport::start_vector();
  auto refused = [&](std::span<const double> cov, std::span<const double> x, const fit::RobustOptions& o,
                     const std::string& says) {
    try {
      fit::robust_solve(model, cov, x, o);
      ADD_FAILURE() << "accepted: " << says;
    } catch (const std::invalid_argument& e) {
      EXPECT_NE(std::string(e.what()).find(says), std::string::npos) << e.what();
    }
  };
  const fit::RobustOptions o;
  refused(std::span(m.cov).first(100), start, o, "data values: 100 for 7912 moments");
  refused(m.cov, std::span(start).first(52), o, "52 values, not 53");
  auto zero = start;
  zero[40] = 0;
  refused(m.cov, zero, o, "parameter 41 enters squared and must not start at 0");
  auto nan = start;
  nan[0] = std::numeric_limits<double>::quiet_NaN();
  refused(m.cov, nan, o, "parameter 1 is not finite");
  fit::RobustOptions none;
  none.radii.clear();
  refused(m.cov, start, none, "no trust-region radius");
  fit::RobustOptions negative;
  negative.radii = {10, -1};
  refused(m.cov, start, negative, "radius not positive");
}

// A start at a mirror image (signs of squared-only parameters flipped) is the same
// model and gives the same fit, reported positive.
TEST_F(Robust, MirrorImageStartGivesTheSameFit) {
  const MomentSet m = fitsupport::load(std::string(HHINC_SOURCE_DIR) + "/data");
  const fit::MomentModel model(m.layout());
  const auto start = fitsupport::start_vector();
  auto mirrored = start;
  for (int j = 0; j < fit::nparams; ++j)
    if (squared_only(j) && j % 2 == 0) mirrored[j] = -mirrored[j];
  const fit::FitSummary a = fit::robust_solve(model, m.cov, start);
  const fit::FitSummary b = fit::robust_solve(model, m.cov, mirrored);
  ASSERT_TRUE(a.converged && b.converged);
  EXPECT_EQ(std::memcmp(a.x.data(), b.x.data(), sizeof a.x), 0);
  expect_positive_where_squared(b);
}

// The residuals in blocks (as the bootstrap's replicates are fitted) reach the same
// point in the same steps as in one block, on the sample, noisy simulated moments, and
// from a start near the minimum, as a replicate starts from the full sample's estimate.
TEST_F(Robust, RowBlocksReachTheSamePoint) {
  struct Case {
    std::string name;
    MomentSet moments;
    std::vector<double> start;
  };
  std::vector<Case> cases;
  const MomentSet sample = fitsupport::load(std::string(HHINC_SOURCE_DIR) + "/data");
  cases.push_back({"sample", sample, fitsupport::start_vector()});
  cases.push_back({"noisy", simulated(dir_, "noisy", {"--seed", "3", "--noise", "10"}), fitsupport::start_vector()});
  const MomentSet other = simulated(dir_, "other", {"--seed", "8", "--noise", "1"});
  const fit::FitSummary near = fit::robust_solve(fit::MomentModel(sample.layout()), sample.cov, fitsupport::start_vector());
  cases.push_back({"other from the sample's estimate", other, near.x});
  for (const Case& c : cases) {
    const fit::MomentModel model(c.moments.layout());
    fit::RobustOptions blocked;
    blocked.row_block = 256;
    const fit::FitSummary one = fit::robust_solve(model, c.moments.cov, c.start);
    const fit::FitSummary many = fit::robust_solve(model, c.moments.cov, c.start, blocked);
    ASSERT_TRUE(one.converged) << c.name << ": " << one.outcome;
    EXPECT_EQ(many.code, one.code) << c.name;
    EXPECT_EQ(std::memcmp(many.x.data(), one.x.data(), sizeof(double) * one.x.size()), 0) << c.name;
    EXPECT_EQ(many.ssr, one.ssr) << c.name;
    EXPECT_EQ(many.iterations, one.iterations) << c.name;
    EXPECT_EQ(many.evaluations, one.evaluations) << c.name;
  }
}

// Fits on several threads at once give, bit for bit, what each gives alone.
TEST_F(Robust, ConcurrentFitsMatchSequentialOnes) {
  std::vector<MomentSet> sets;
  sets.push_back(fitsupport::load(std::string(HHINC_SOURCE_DIR) + "/data"));
  sets.push_back(simulated(dir_, "a", {"--seed", "5", "--noise", "2"}));
  sets.push_back(simulated(dir_, "b", {"--seed", "6", "--noise", "1"}));
  const auto start = fitsupport::start_vector();
  std::vector<fit::MomentModel> models;
  for (const MomentSet& m : sets) models.emplace_back(m.layout());

  std::vector<fit::FitSummary> alone, together(sets.size());
  for (std::size_t i = 0; i < sets.size(); ++i) alone.push_back(fit::robust_solve(models[i], sets[i].cov, start));
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < sets.size(); ++i)
    threads.emplace_back([&, i] { together[i] = fit::robust_solve(models[i], sets[i].cov, start); });
  for (std::thread& t : threads) t.join();
  for (std::size_t i = 0; i < sets.size(); ++i) {
    EXPECT_TRUE(alone[i].converged) << i;
    EXPECT_EQ(std::memcmp(alone[i].x.data(), together[i].x.data(), sizeof alone[i].x), 0) << i;
    EXPECT_EQ(alone[i].ssr, together[i].ssr) << i;
    EXPECT_EQ(alone[i].iterations, together[i].iterations) << i;
  }
}

}  // namespace
