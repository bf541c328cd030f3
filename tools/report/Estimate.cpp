/*
 * Fits a study's moments again and can then try the batch answer against a second solver.
 * re_estimate picks the solve by whether a fit record is given, and unpacks the components from
 * the point it reaches. robust_check restarts the robust solve near a batch estimate and measures
 * the change in standard errors, while robust_advice turns a failed robust outcome into a hint.
 */
#include "report/Estimate.hpp"

#include <cmath>
#include <limits>

#include "GetData.hpp"
#include "MakeGuess.hpp"
#include "ParameterVector.hpp"
#include "platform/FpMode.hpp"

namespace hhinc::report {

namespace fs = std::filesystem;

Estimate re_estimate(const Study& study, const std::optional<FitRecord>& record) {
  fpmode::set_flush_to_zero();
  Estimate e;
  e.moments = getdata(study.moments_dir());
  // The moments live behind a unique_ptr, so their address holds when the Estimate is moved.
  e.objective = std::make_unique<ObjFunction>(*e.moments);
  const auto start = starting_vector(makeguess());
  if (record) {
    fit::RobustOptions options;
    options.max_iterations = record->max_iterations;
    e.fit = fit::robust_fit(*e.moments, start, options);
    e.stopped = "robust solve: " + e.fit.outcome + " (code " + std::to_string(e.fit.code) + ")";
    e.fit_version = record->version;
    e.residuals.resize(static_cast<std::size_t>(e.moments->count()));
    // Fills the residuals and brings the objective's profiles to the solution, where results()
    // reads them.
    e.objective->evaluate(e.fit.x.data(), e.residuals.data());
  } else {
    Fit batch = estimation(*e.objective, start);
    e.fit = std::move(batch.summary);
    e.residuals = std::move(batch.residuals);
    e.stopped = "termination code " + std::to_string(e.fit.code) + " (" + info_meaning(e.fit.code) + ")";
  }
  e.components = unpack_estimate(e.fit.x.data());
  return e;
}

// What to try after a robust fit that did not converge.
std::string robust_advice(const fit::FitSummary& r, const Study& study) {
  const std::string dir = study.root.string();
  std::string a;
  if (r.code == static_cast<int>(fit::Outcome::iteration_limit))
    a = "try hhinc --solver robust --max-iterations " + std::to_string(4 * r.max_iterations) + " " + dir +
        "; if a higher limit does not help, the moments may not identify every year factor (a restricted model "
        "is not offered yet)";
  else if (r.code == static_cast<int>(fit::Outcome::stalled))
    a = "check that the moments are of log income (the model's variances are of order 0.01 to 1; income in levels "
        "stalls the solve)";
  else
    a = "check the moment files for values that are not finite or far out of scale";
  return a;
}

RobustCheck robust_check(const Estimate& e, const StandardErrors& se) {
  RobustCheck c;
  if (e.robust() || e.moments->weighted() == 0) return c;
  c.ran = true;
  c.result = fit::robust_fit(*e.moments, fit::start_near(e.fit.x, robust_check_floor));
  for (double f : e.residuals) c.ssr_batch += f * f;
  // Without convergence moved stays empty, but both sums of squares are there for reduction().
  if (!c.result.converged) return c;
  for (int i = 1; i <= param::npar; ++i) {
    const auto j = static_cast<std::size_t>(i - 1);
    if (!se.identified[j]) continue;
    const double error = std::isfinite(se.clustered[j]) ? se.clustered[j] : se.robust[j];
    double a = e.fit.x[j], b = c.result.x[j];
    // Only the size counts here: -0.30 against 0.31 with an error of 0.05 differs by 0.01, not
    // 0.61, and is not listed.
    if (xvec::sign_free(i)) a = std::fabs(a), b = std::fabs(b);
    if (std::fabs(b - a) > error) c.moved.push_back(i);
  }
  return c;
}

}  // namespace hhinc::report
