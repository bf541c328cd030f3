#pragma once
// The trust-region fit of any model on any grid: the model's weighted residuals and
// their exact Jacobian handed to Ceres' dogleg, over the free parameters only. Parameters
// that enter only squared move as logarithms (reported positive); bounds of the others
// are the solver's bounds. Re-entrant: nothing shared between calls.
#include <Eigen/Dense>

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "fit/FitSummary.hpp"
#include "fit/RobustSolve.hpp"
#include "model/DerivedMoments.hpp"
#include "inference/MinimumDistance.hpp"
#include "model/Layout.hpp"

namespace hhinc::fit {

// A model and the moments it is fitted to, with a weighting: either a weight per moment
// (residuals (value[k] - model[k]) weight[k], in the model's evaluation order: the batch
// run's root of the count, 1 for identity, the inverse sampling sd for diagonal), or the
// moments' covariance Omega over the moments with a count (residuals L^-1 (value -
// model) in grid order, Omega = L L': optimal weighting).
class GeneralProblem {
public:
  // Throws std::invalid_argument when the spans do not hold one value per moment of the
  // layout's grid, or a value or weight is not finite.
  GeneralProblem(const model::Layout& layout, std::span<const double> value, std::span<const float> weight);
  // used: the grid positions of Omega's rows, ascending; lower: Omega's Cholesky factor.
  GeneralProblem(const model::Layout& layout, std::span<const double> value, std::vector<std::uint32_t> used,
                 Eigen::MatrixXd lower);
  // The same on any moment set: value, weight and used run over the set's moments, in
  // its order, and the model's values are the set's (set must outlive the problem and
  // hold layout's parameters).
  GeneralProblem(const model::Layout& layout, const model::DerivedMoments& set, std::span<const double> value,
                 std::span<const float> weight);
  GeneralProblem(const model::Layout& layout, const model::DerivedMoments& set, std::span<const double> value,
                 std::vector<std::uint32_t> used, Eigen::MatrixXd lower);

  const model::Layout& layout() const { return layout_; }
  std::size_t residual_count() const { return whiten_.size() ? used_.size() : value_.size(); }
  std::size_t parameters() const { return layout_.size(); }
  // Omega's factor L over the used moments; empty for a weight per moment.
  const Eigen::MatrixXd& whitening() const { return whiten_; }
  void residuals(std::span<const double> x, std::span<double> f) const;
  // d f[k] / d x[i] at jac[k + residual_count() * i], every parameter (a fixed one's 0).
  void jacobian(std::span<const double> x, std::span<double> jac) const;
  double sum_of_squares(std::span<const double> x) const;

private:
  const model::Layout& layout_;
  const model::DerivedMoments* set_ = nullptr;  // null: the grid's level moments
  std::vector<double> value_;
  std::vector<float> weight_;
  // Each moment's place among the model's values. Weighted moment by moment, the
  // residuals run in the model's evaluation order: value_ and weight_ are kept in it and
  // segments_ (start in the values, start in the residuals, length) run down it.
  std::vector<std::uint32_t> cube_;
  struct Segment {
    std::uint32_t cube, first, length;
  };
  std::vector<Segment> segments_;
  std::vector<std::uint32_t> used_;
  Eigen::MatrixXd whiten_;  // L, or empty for a weight per moment

  void check_set(std::size_t values) const;
  void set_whitening(std::vector<std::uint32_t> used, Eigen::MatrixXd lower);
  // L by its diagonal blocks when it has more than one (Omega block diagonal by cohort):
  // the whitening then costs the blocks' sizes, not m^2 a column.
  std::shared_ptr<const inference::BlockLower> blocks_;
};

struct GeneralFitOptions {
  std::vector<double> radii = {10.0, 1.0};  // one run per initial radius; the best is kept
  double function_tolerance = 1e-10;
  double gradient_tolerance = 1e-12;
  double parameter_tolerance = 1e-10;
  int max_iterations = default_max_iterations;
  // A run that met a tolerance is converged only with a relative gradient at most this
  // (see point_quality in fit/RobustSolve.hpp); otherwise it is stalled.
  double relative_gradient_tolerance = default_relative_gradient_tolerance;
  // Move a shock's year factors as the logs of their years' sds (the level's too), not
  // as factors of the level: the same minimum without a direction in which the level
  // shrinks and the factors grow.
  // Measured on 12 simulated panels of 3,000 to 20,000 households: both converge on all,
  // to the same sums of squares; the factors' own coordinates take 10% less time.
  bool year_sd_coordinates = false;
};

// From start (one value per parameter; fixed ones keep theirs). Throws
// std::invalid_argument for a start of the wrong length, not finite, outside its
// bounds, or 0 for a parameter that enters only squared.
FitSummary general_fit(const GeneralProblem& problem, std::span<const double> start, const GeneralFitOptions& options = {});

// MINPACK's lmdif1 (tolerance 1e-6, the batch run's solve) over the free parameters,
// which it moves as they are (no logarithms, no bounds: a model with bounds needs the
// robust fit, std::invalid_argument otherwise).
FitSummary general_lmdif1(const GeneralProblem& problem, std::span<const double> start);

}  // namespace hhinc::fit
