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

namespace {

// JSON has no literal for a non-finite number.
std::string number(double v) {
  if (!std::isfinite(v)) return "null";
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.17g", v);
  return buf;
}

std::string quoted(const std::string& s) {
  std::string out = "\"";
  for (const char c : s) {
    const auto u = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (u < 0x20) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", u);
      out += buf;
    } else {
      out += c;
    }
  }
  return out + "\"";
}

}  // namespace

std::array<double, nparams> start_near(std::span<const double> x, double floor) {
  if (x.size() != static_cast<std::size_t>(nparams)) throw std::invalid_argument("start_near: x needs 53 values");
  std::array<double, nparams> start{};
  for (int i = 1; i <= nparams; ++i) {
    const auto at = static_cast<std::size_t>(i - 1);
    start[at] = xvec::sign_free(i) ? std::max(std::fabs(x[at]), floor) : x[at];
  }
  return start;
}

std::string fit_record_json(const RobustResult& r, const std::vector<RecordFinding>& findings) {
  std::string j = "{\n";
  j += "  \"solver\": \"robust\",\n";
  j += "  \"version\": " + quoted(HHINC_VERSION) + ",\n";
  j += "  \"converged\": " + std::string(r.converged ? "true" : "false") + ",\n";
  j += "  \"outcome\": " + quoted(outcome_name(r.code)) + ",\n";
  j += "  \"code\": " + std::to_string(static_cast<int>(r.code)) + ",\n";
  j += "  \"message\": " + quoted(r.outcome) + ",\n";
  j += "  \"reason\": " + (r.converged ? std::string("null") : quoted(r.reason)) + ",\n";
  j += "  \"iterations\": " + std::to_string(r.iterations) + ",\n";
  j += "  \"max_iterations\": " + std::to_string(r.max_iterations) + ",\n";
  j += "  \"evaluations\": " + std::to_string(r.evaluations) + ",\n";
  j += "  \"jacobian_evaluations\": " + std::to_string(r.jacobian_evaluations) + ",\n";
  j += "  \"sum_of_squares\": " + number(r.ssr) + ",\n";
  j += "  \"gradient_norm\": " + number(r.gradient_norm) + ",\n";
  j += "  \"relative_gradient\": " + number(r.relative_gradient) + ",\n";
  j += "  \"moving\": [";
  for (std::size_t i = 0; i < r.moving.size(); ++i) {
    const Moving& m = r.moving[i];
    j += std::string(i ? ", " : "") + "{\"parameter\": " + quoted(xvec::name(m.parameter)) + ", \"" +
         (m.factor ? "factor" : "change") + "\": " + number(m.change) + ", \"iterations\": " + std::to_string(m.over) +
         "}";
  }
  j += "],\n";
  j += "  \"parameters\": ";
  if (r.converged) {
    j += "[";
    for (int i = 0; i < nparams; ++i) j += (i ? ", " : "") + number(r.x[static_cast<std::size_t>(i)]);
    j += "],\n";
  } else {
    j += "null,\n";
  }
  j += "  \"findings\": [";
  for (std::size_t i = 0; i < findings.size(); ++i) {
    const RecordFinding& f = findings[i];
    j += std::string(i ? "," : "") + "\n    {\"kind\": " + quoted(f.kind) + ", \"parameters\": [";
    for (std::size_t k = 0; k < f.parameters.size(); ++k) j += (k ? ", " : "") + quoted(f.parameters[k]);
    j += "], \"text\": " + quoted(f.text) + "}";
  }
  j += findings.empty() ? "],\n" : "\n  ],\n";
  j += "  \"runs\": [";
  for (std::size_t i = 0; i < r.runs.size(); ++i) {
    const RunReport& u = r.runs[i];
    j += std::string(i ? "," : "") + "\n    {\"radius\": " + number(u.radius) + ", \"outcome\": " +
         quoted(outcome_name(u.code)) + ", \"code\": " + std::to_string(static_cast<int>(u.code)) +
         ", \"iterations\": " + std::to_string(u.iterations) + ", \"evaluations\": " + std::to_string(u.evaluations) +
         ", \"sum_of_squares\": " + number(u.ssr) +
         ", \"relative_gradient\": " + number(u.relative_gradient) + ", \"message\": " + quoted(u.message) + "}";
  }
  j += r.runs.empty() ? "]\n" : "\n  ]\n";
  return j + "}\n";
}

}  // namespace hhinc::fit
