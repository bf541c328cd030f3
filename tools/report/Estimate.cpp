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
  e.objective = std::make_unique<ObjFunction>(*e.moments);
  const auto start = starting_vector(makeguess());
  e.robust = record.has_value();
  if (e.robust) {
    fit::RobustOptions options;
    options.max_iterations = record->max_iterations;
    const fit::RobustResult r = fit::robust_fit(*e.moments, start, options);
    e.converged = r.converged;
    e.stopped = "robust solve: " + r.outcome + " (code " + std::to_string(static_cast<int>(r.code)) + ")";
    e.robust_result = r;
    e.fit_version = record->version;
    e.fit.start = start;
    e.fit.evaluations = r.evaluations;
    e.fit.xfinal.assign(r.x.begin(), r.x.end());
    e.fit.ffinal.resize(static_cast<std::size_t>(e.moments->count()));
    e.objective->evaluate(e.fit.xfinal.data(), e.fit.ffinal.data());
  } else {
    e.fit = estimation(*e.objective, start);
    e.converged = converged(e.fit.info);
    e.stopped = "termination code " + std::to_string(e.fit.info) + " (" + info_meaning(e.fit.info) + ")";
  }
  e.components = unpack_estimate(e.fit.xfinal.data());
  return e;
}

// What to try after a robust fit that did not converge.
std::string robust_advice(const fit::RobustResult& r, const Study& study) {
  const std::string dir = study.root.string();
  std::string a;
  if (r.code == fit::Outcome::iteration_limit)
    a = "try hhinc --solver robust --max-iterations " + std::to_string(4 * r.max_iterations) + " " + dir +
        "; if a higher limit does not help, the moments may not identify every year factor (a restricted model "
        "is not offered yet)";
  else if (r.code == fit::Outcome::stalled)
    a = "check that the moments are of log income (the model's variances are of order 0.01 to 1; income in levels "
        "stalls the solve)";
  else
    a = "check the moment files for values that are not finite or far out of scale";
  return a;
}

RobustCheck robust_check(const Estimate& e, const StandardErrors& se) {
  RobustCheck c;
  if (e.robust || e.moments->weighted() == 0) return c;
  c.ran = true;
  c.result = fit::robust_fit(*e.moments, fit::start_near(e.fit.xfinal, robust_check_floor));
  for (double f : e.fit.ffinal) c.ssr_batch += f * f;
  if (!c.result.converged) return c;
  for (int i = 1; i <= param::npar; ++i) {
    const auto j = static_cast<std::size_t>(i - 1);
    if (!se.identified[j]) continue;
    const double error = std::isfinite(se.clustered[j]) ? se.clustered[j] : se.robust[j];
    double a = e.fit.xfinal[j], b = c.result.x[j];
    if (xvec::sign_free(i)) a = std::fabs(a), b = std::fabs(b);
    if (std::fabs(b - a) > error) c.moved.push_back(i);
  }
  return c;
}

}  // namespace hhinc::report
