#include "fit/RobustFit.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <stdexcept>
#include <vector>

#include "ParameterVector.hpp"

#ifndef HHINC_VERSION
#define HHINC_VERSION "unknown"
#endif

namespace hhinc::fit {

MomentModel moment_model(const Moments& moments) {
  const MomentData& d = moments.data();
  const auto m = static_cast<std::size_t>(moments.count());
  std::vector<float> weight(m);
  for (int k = 1; k <= moments.count(); ++k) weight[static_cast<std::size_t>(k - 1)] = moments.weight(k);
  return MomentModel({{d.age.data(), m}, {d.year.data(), m}, {d.lag.data(), m}, weight});
}

std::span<const double> moment_values(const Moments& moments) {
  return {moments.data().cov.data(), static_cast<std::size_t>(moments.count())};
}

RobustResult robust_fit(const Moments& moments, std::span<const double> start, const RobustOptions& options) {
  const MomentModel model = moment_model(moments);
  return robust_solve(model, moment_values(moments), start, options);
}


std::array<double, nparams> start_near(std::span<const double> x, double floor) {
  if (x.size() != static_cast<std::size_t>(nparams)) throw std::invalid_argument("start_near: x needs 53 values");
  std::array<double, nparams> start{};
  for (int i = 1; i <= nparams; ++i) {
    const auto at = static_cast<std::size_t>(i - 1);
    start[at] = xvec::sign_free(i) ? std::max(std::fabs(x[at]), floor) : x[at];
  }
  return start;
}

study::FitRecord robust_fit_record(const RobustResult& r, const std::vector<RecordFinding>& findings) {
  study::FitRecord f;
  f.version = HHINC_VERSION;
  f.solver = "robust";
  f.converged = r.converged;
  f.outcome = outcome_name(r.code);
  f.code = static_cast<int>(r.code);
  f.message = r.outcome;
  if (!r.converged) f.reason = r.reason;
  f.iterations = r.iterations;
  f.max_iterations = r.max_iterations;
  f.evaluations = r.evaluations;
  f.jacobian_evaluations = r.jacobian_evaluations;
  f.sum_of_squares = r.ssr;
  f.gradient_norm = r.gradient_norm;
  f.relative_gradient = r.relative_gradient;
  for (const Moving& m : r.moving) f.moving.push_back({xvec::name(m.parameter), m.factor, m.change, m.over});
  f.parameter_names.assign(xvec::names().begin(), xvec::names().end());
  if (r.converged) f.parameters.assign(r.x.begin(), r.x.end());
  f.findings = findings;
  for (const RunReport& u : r.runs) f.runs.push_back(record_run(u));
  return f;
}

study::RecordRun record_run(const RunReport& u) {
  return {u.radius, outcome_name(u.code), static_cast<int>(u.code), u.iterations, u.evaluations, u.ssr,
          u.relative_gradient, u.message};
}

std::string fit_record_json(const RobustResult& r, const std::vector<RecordFinding>& findings) {
  return study::write_fit_record(robust_fit_record(r, findings));
}

}  // namespace hhinc::fit
