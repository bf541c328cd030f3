#pragma once
// A trust-region fit of the model (Ceres Solver, traditional dogleg) on the exact
// Jacobian. The level b0, the two shock sds and every year factor enter the model only
// squared; the solve moves their logarithms, so that it can neither cross to a mirror
// image nor stop on a factor of exactly 0, and reports them positive.
// Re-entrant: no globals, nothing shared between calls; fits may run on many threads.
#include <array>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "fit/ModelJacobian.hpp"

namespace hhinc::fit {

// The defaults are the configuration chosen for this model.
struct RobustOptions {
  // One run per initial trust-region radius, each from the start; the converged run with
  // the lowest sum of squares is kept.
  std::vector<double> radii = {10.0, 1.0};
  double function_tolerance = 1e-10;
  double gradient_tolerance = 1e-12;
  double parameter_tolerance = 1e-10;
  int max_iterations = 200;
  bool dense_qr = false;  // else Cholesky on the normal equations
  bool lapack = false;    // dense algebra by LAPACK/BLAS instead of Eigen
  int threads = 1;
};

enum class Outcome : int {
  converged = 0,          // a tolerance was met
  iteration_limit = 1,    // stopped at max_iterations without meeting one
  numerical_failure = 2,  // non-finite residuals at the start, or the solver could not go on
};
const char* outcome_name(Outcome o);  // "converged", "iteration limit", "numerical failure"

struct RunReport {
  double radius = 0;
  Outcome code = Outcome::numerical_failure;
  std::string message;  // the solver's own account of why it stopped
  int iterations = 0, evaluations = 0, jacobian_evaluations = 0;
  double ssr = 0;
};

struct RobustResult {
  bool converged = false;
  Outcome code = Outcome::numerical_failure;
  std::string outcome;  // in words: outcome_name and the solver's message
  // Of the kept run.
  int iterations = 0;
  int evaluations = 0;           // residual evaluations
  int jacobian_evaluations = 0;  // Jacobian evaluations (each with its residuals)
  double ssr = 0;                // sum of squared residuals at x, by MomentModel::residuals
  double gradient_norm = 0;      // Euclidean norm of d ssr / dx at x
  // Where the kept run ended. An estimate only when converged: use estimate().
  std::array<double, nparams> x{};
  std::vector<RunReport> runs;  // every run, in the order of RobustOptions::radii

  std::optional<std::array<double, nparams>> estimate() const {
    if (!converged) return std::nullopt;
    return x;
  }
};

// Fits the model to the data values cov (one per moment of model) from start (53
// values). A negative start for a parameter that enters only squared is taken as its
// mirror image. Throws std::invalid_argument when cov or start has the wrong length,
// start is not finite, one of those parameters starts at 0, or the options are unusable.
RobustResult robust_solve(const MomentModel& model, std::span<const double> cov, std::span<const double> start,
                          const RobustOptions& options = {});

// Sum of squares and gradient norm at x, as robust_solve reports them (for comparing
// with any other solver's point).
struct PointQuality {
  double ssr = 0, gradient_norm = 0;
};
PointQuality point_quality(const MomentModel& model, std::span<const double> cov, const double* x);

}  // namespace hhinc::fit
