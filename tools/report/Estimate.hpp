#pragma once
// Re-estimation: the study's moments fitted again in this process by the same
// deterministic solve as hhinc's (lmdif1, or the robust solve fit.json records).
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Components.hpp"
#include "Estimation.hpp"
#include "Moments.hpp"
#include "ObjFunction.hpp"
#include "OutputResults.hpp"
#include "fit/RobustFit.hpp"
#include "report/Inference.hpp"
#include "report/Report.hpp"

namespace hhinc::report {

// What hhinc --solver robust recorded in fit.json beside the result files.
struct FitRecord {
  bool converged = false;
  int code = 0, iterations = 0, max_iterations = fit::default_max_iterations;
  double ssr = std::numeric_limits<double>::quiet_NaN();
  std::string outcome, reason, version;
};

// The estimate of a study's moments, by the same deterministic estimation as hhinc's.
struct Estimate {
  std::unique_ptr<const Moments> moments;
  std::unique_ptr<ObjFunction> objective;
  // The fit: the robust solve's when the study was fitted by hhinc --solver robust (its
  // fit.json), else lmdif1's.
  fit::FitSummary fit;
  std::vector<double> residuals;  // the weighted residuals at fit.x
  Components components;
  std::string stopped;      // how the solve ended, in words, code included
  std::string fit_version;  // the version of hhinc that wrote fit.json
  bool robust() const { return fit.robust(); }
  ResultSource results() const { return {components, objective->profiles(), moments->data_profiles()}; }
  // Moments with count 0 weigh nothing in the fit and are not data.
  bool used(int k) const { return moments->data().nobs(k) > 0; }
  int count_zero() const { return moments->count() - moments->weighted(); }
};

// Fits the study's moments: by the robust solve with fit.json's iteration limit when the
// study has the record, else by lmdif1. Sets the flush-to-zero mode of the estimator.
Estimate re_estimate(const Study& study, const std::optional<FitRecord>& record);

// What to try after a robust fit that did not converge.
std::string robust_advice(const fit::FitSummary& r, const Study& study);

// From the batch solve's point, the robust solve: a lower sum of squares means lmdif1
// stopped short of the minimum.
struct RobustCheck {
  bool ran = false;
  fit::FitSummary result;
  double ssr_batch = 0;
  std::vector<int> moved;  // x(i) the robust solve moves by more than one standard error
  double reduction() const { return ssr_batch - result.ssr; }
};
// A factor the batch solve left at zero starts just above it: the robust solve works in
// the logarithms of the parameters that enter squared.
inline constexpr double robust_check_floor = 1e-4;
// The robust solve from an lmdif1 estimate (not run after a robust fit or with nothing to
// fit); moved lists the identified parameters it moves by more than their clustered
// (else robust) standard error.
RobustCheck robust_check(const Estimate& e, const StandardErrors& se);

}  // namespace hhinc::report
