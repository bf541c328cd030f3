#pragma once
// A trust-region fit of the model (Ceres Solver, traditional dogleg) on the exact
// Jacobian. The level b0, the two shock sds and every year factor enter the model only
// squared; the solve moves their logarithms, so that it can neither cross to a mirror
// image nor stop on a factor of exactly 0, and reports them positive.
// Re-entrant: no globals, nothing shared between calls; fits may run on many threads.
#include <cstddef>
#include <span>
#include <string>
#include <vector>

#include "fit/FitSummary.hpp"
#include "fit/ModelJacobian.hpp"

namespace hhinc::fit {

// The robust solve's iteration limit, the same for every tool that fits with it: a fit
// from a point far from the minimum (a bootstrap replicate, a noisy panel) may need a few
// hundred iterations (seen: 342).
inline constexpr int default_max_iterations = 1000;

// A run that met one of the solver's tolerances is converged only when, at its end, no
// parameter direction still has a first-order hold on the residuals: the relative
// gradient (see relative_gradient) is at most this. The solver's own tests are relative
// to the sum of squares or absolute, and on data whose scale is far from the model's (income
// in levels) its step may change the sum of squares by less than its tolerance at a point
// that is no minimum. Converged fits of log income sit below 1e-6 (measured: see the tests);
// a stalled one near 1.
inline constexpr double default_relative_gradient_tolerance = 1e-4;

// The defaults are the configuration chosen for this model.
struct RobustOptions {
  // One run per initial trust-region radius, each from the start; the converged run with
  // the lowest sum of squares is kept.
  std::vector<double> radii = {10.0, 1.0};
  double function_tolerance = 1e-10;
  double gradient_tolerance = 1e-12;
  double parameter_tolerance = 1e-10;
  int max_iterations = default_max_iterations;
  double relative_gradient_tolerance = default_relative_gradient_tolerance;
  bool dense_qr = false;  // else Cholesky on the normal equations
  bool lapack = false;    // dense algebra by LAPACK/BLAS instead of Eigen
  int threads = 1;
  // Rows of the residuals in each of the solve's residual blocks; 0: all in one. The
  // solve copies each block's Jacobian into its own matrix, so blocks of a few hundred
  // rows spare it a second whole Jacobian. The solver then sums its cost block by block:
  // its message's last digits differ, and a step decided on a cost's last bit could.
  std::size_t row_block = 0;
};

// Fits the model to the data values cov (one per moment of model) from start (53
// values). A negative start for a parameter that enters only squared is taken as its
// mirror image. The summary's x has the 53 values where the kept run ended. Throws
// std::invalid_argument when cov or start has the wrong length, start is not finite,
// one of those parameters starts at 0, or the options are unusable.
FitSummary robust_solve(const MomentModel& model, std::span<const double> cov, std::span<const double> start,
                          const RobustOptions& options = {});

// Sum of squares and gradient norm at x, as robust_solve reports them (for comparing
// with any other solver's point), and the relative gradient: with J the Jacobian of the
// weighted residuals f in the solve's coordinates (logarithms of the squared-only
// parameters; b1..b4 in units of 22^-k, the size that moves the year profile by its own
// order over the 23 years), max_j |J_j' f| / (|f| max_i |J_i|). It is the cosine between
// f and the column of J in which it is largest, shrunk by that column's size against the
// largest column's, so it does not depend on the units of the data or of the parameters,
// and a factor driven towards 0 (whose column vanishes with it) does not hold it up.
// It is 0 at a stationary point and at most 1; 0 when f or J is 0, and when |f| is within
// 1e-10 of the weighted data's norm (an exact fit, whose residuals are rounding).
struct PointQuality {
  double ssr = 0, gradient_norm = 0, relative_gradient = 0;
};
PointQuality point_quality(const MomentModel& model, std::span<const double> cov, const double* x);

}  // namespace hhinc::fit
