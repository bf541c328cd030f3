#pragma once
// The robust solve on a moment set as the estimator loads it: what the batch run's
// --solver robust and any tool that re-fits a study call.
#include <span>
#include <string>
#include <vector>

#include "Moments.hpp"
#include "fit/ModelJacobian.hpp"
#include "fit/RobustSolve.hpp"
#include "study/FitRecord.hpp"

namespace hhinc::fit {

// The moments' labels and weights (the objective's single-precision roots) as the fit
// units take them.
MomentModel moment_model(const Moments& moments);

// The data values cov(1..7912) of the moments, in moment order.
std::span<const double> moment_values(const Moments& moments);

// Fits the moments from start (53 values, x(1) first) by robust_solve. The result's ssr
// is the estimator's objective's sum of squares at its x, bit for bit; a result that did
// not converge is no estimate (see RobustResult::estimate). Throws std::invalid_argument
// as robust_solve does.
RobustResult robust_fit(const Moments& moments, std::span<const double> start, const RobustOptions& options = {});

// A start for the robust solve near another solve's point x (53 values): the parameters
// that enter only squared taken positive and at least floor. The solve works in their
// logarithms, so a factor at (or near) zero would stay pinned there.
std::array<double, nparams> start_near(std::span<const double> x, double floor);

// The record of a robust fit of the batch model (study/FitRecord.hpp): solver, outcome
// in words and as a code, iterations, evaluations, sum of squares, gradient norm, the 53
// parameters or null when the fit did not converge, every run, the findings.
using RecordFinding = study::RecordFinding;
study::RecordRun record_run(const RunReport& run);
study::FitRecord robust_fit_record(const RobustResult& result, const std::vector<RecordFinding>& findings = {});
std::string fit_record_json(const RobustResult& result, const std::vector<RecordFinding>& findings = {});

}  // namespace hhinc::fit
