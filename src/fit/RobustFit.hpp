#pragma once
// The robust solve on a moment set as the estimator loads it: what the batch run's
// --solver robust and any tool that re-fits a study call.
#include <array>
#include <span>
#include <vector>

#include "Moments.hpp"
#include "fit/ModelJacobian.hpp"
#include "fit/RobustSolve.hpp"

namespace hhinc::fit {

// The moments' labels and weights (the objective's single-precision roots) as the fit
// units take them.
MomentModel moment_model(const Moments& moments);

// The data values cov(1..7912) of the moments, in moment order.
std::span<const double> moment_values(const Moments& moments);

// Fits the moments from start (53 values, x(1) first) by robust_solve. The summary's ssr
// is the estimator's objective's sum of squares at its x, bit for bit; a fit that did
// not converge is no estimate. Throws std::invalid_argument as robust_solve does.
FitSummary robust_fit(const Moments& moments, std::span<const double> start, const RobustOptions& options = {});

// A start for the robust solve near another solve's point x (53 values): the parameters
// that enter only squared taken positive and at least floor. The solve works in their
// logarithms, so a factor at (or near) zero would stay pinned there.
std::array<double, nparams> start_near(std::span<const double> x, double floor);

}  // namespace hhinc::fit
