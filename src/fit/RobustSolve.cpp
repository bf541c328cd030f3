#include "fit/RobustSolve.hpp"

#include <ceres/ceres.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <stdexcept>
#include <string>
#include <vector>

namespace hhinc::fit {

namespace {

// Parameters that enter the model only through their squares: b0, the persistent-shock
// sd and its factors, the transitory-shock sd and its factors (0-based positions).
constexpr bool squared_only(int j) { return j == 3 || j >= 8; }

// The solve's coordinates z: z = log x for the squared-only parameters, z = x otherwise.
void to_model(const double* z, double* x, double* dx_dz) {
  for (int j = 0; j < nparams; ++j) {
    if (squared_only(j)) {
      x[j] = std::exp(z[j]);
      dx_dz[j] = x[j];
    } else {
      x[j] = z[j];
      dx_dz[j] = 1.0;
    }
  }
}

class WeightedResiduals final : public ceres::CostFunction {
public:
  WeightedResiduals(const MomentModel& model, const double* cov) : model_(model), cov_(cov) {
    set_num_residuals(model.moments());
    mutable_parameter_block_sizes()->push_back(nparams);
  }

  bool Evaluate(double const* const* z, double* residuals, double** jacobians) const override {
    double x[nparams], scale[nparams];
    to_model(z[0], x, scale);
    model_.residuals(x, cov_, residuals);
    // A step into overflow is refused, and the trust region shrinks.
    for (int k = 0, m = model_.moments(); k < m; ++k)
      if (!std::isfinite(residuals[k])) return false;
    if (jacobians != nullptr && jacobians[0] != nullptr) model_.jacobian_rows(x, scale, jacobians[0]);
    return true;
  }

private:
  const MomentModel& model_;
  const double* cov_;
};

double sum_of_squares(const std::vector<double>& f) {
  double s = 0;
  for (double v : f) s += v * v;
  return s;
}

struct Run {
  RunReport report;
  std::array<double, nparams> x{};
};

Run run_once(const MomentModel& model, const double* cov, const std::array<double, nparams>& z0, double radius,
             const RobustOptions& o) {
  std::array<double, nparams> z = z0;
  WeightedResiduals cost(model, cov);
  ceres::Problem::Options po;
  po.cost_function_ownership = ceres::DO_NOT_TAKE_OWNERSHIP;
  ceres::Problem problem(po);
  problem.AddResidualBlock(&cost, nullptr, z.data());

  ceres::Solver::Options so;
  so.minimizer_type = ceres::TRUST_REGION;
  so.trust_region_strategy_type = ceres::DOGLEG;
  so.dogleg_type = ceres::TRADITIONAL_DOGLEG;
  so.linear_solver_type = o.dense_qr ? ceres::DENSE_QR : ceres::DENSE_NORMAL_CHOLESKY;
  so.jacobi_scaling = true;
  so.dense_linear_algebra_library_type = o.lapack ? ceres::LAPACK : ceres::EIGEN;
  so.initial_trust_region_radius = radius;
  so.function_tolerance = o.function_tolerance;
  so.gradient_tolerance = o.gradient_tolerance;
  so.parameter_tolerance = o.parameter_tolerance;
  so.max_num_iterations = o.max_iterations;
  so.num_threads = o.threads;
  so.logging_type = ceres::SILENT;
  so.minimizer_progress_to_stdout = false;

  ceres::Solver::Summary summary;
  ceres::Solve(so, &problem, &summary);

  Run r;
  r.report.radius = radius;
  r.report.message = summary.message;
  switch (summary.termination_type) {
    case ceres::CONVERGENCE:
      r.report.code = Outcome::converged;
      break;
    case ceres::NO_CONVERGENCE:
      r.report.code = Outcome::iteration_limit;
      break;
    default:
      r.report.code = Outcome::numerical_failure;
      break;
  }
  r.report.iterations = summary.num_successful_steps + summary.num_unsuccessful_steps;
  if (r.report.iterations < 0) r.report.iterations = 0;
  r.report.evaluations = std::max(0, summary.num_residual_evaluations);
  r.report.jacobian_evaluations = std::max(0, summary.num_jacobian_evaluations);
  double scale[nparams];
  to_model(z.data(), r.x.data(), scale);
  std::vector<double> f(static_cast<std::size_t>(model.moments()));
  model.residuals(r.x.data(), cov, f.data());
  r.report.ssr = sum_of_squares(f);
  if (r.report.code == Outcome::converged && !std::isfinite(r.report.ssr)) {
    r.report.code = Outcome::numerical_failure;
    r.report.message = "the sum of squares at the end point is not finite";
  }
  return r;
}

}  // namespace

const char* outcome_name(Outcome o) {
  switch (o) {
    case Outcome::converged:
      return "converged";
    case Outcome::iteration_limit:
      return "iteration limit";
    case Outcome::numerical_failure:
      return "numerical failure";
  }
  return "unknown";
}

PointQuality point_quality(const MomentModel& model, std::span<const double> cov, const double* x) {
  if (cov.size() != static_cast<std::size_t>(model.moments()))
    throw std::invalid_argument("data values: " + std::to_string(cov.size()) + " for " +
                                std::to_string(model.moments()) + " moments");
  const std::size_t m = cov.size();
  std::vector<double> f(m), jac(m * nparams);
  model.residuals(x, cov.data(), f.data());
  double ones[nparams];
  for (double& v : ones) v = 1.0;
  model.jacobian_rows(x, ones, jac.data());
  double grad[nparams] = {};
  for (std::size_t k = 0; k < m; ++k)
    for (int j = 0; j < nparams; ++j) grad[j] += jac[nparams * k + j] * f[k];
  double g2 = 0;
  for (double v : grad) g2 += (2.0 * v) * (2.0 * v);
  return {sum_of_squares(f), std::sqrt(g2)};
}

RobustResult robust_solve(const MomentModel& model, std::span<const double> cov, std::span<const double> start,
                          const RobustOptions& o) {
  if (cov.size() != static_cast<std::size_t>(model.moments()))
    throw std::invalid_argument("data values: " + std::to_string(cov.size()) + " for " +
                                std::to_string(model.moments()) + " moments");
  if (start.size() != static_cast<std::size_t>(nparams))
    throw std::invalid_argument("starting vector: " + std::to_string(start.size()) + " values, not 53");
  if (o.radii.empty()) throw std::invalid_argument("robust solve: no trust-region radius given");
  for (double r : o.radii)
    if (!(r > 0) || !std::isfinite(r)) throw std::invalid_argument("robust solve: trust-region radius not positive");
  if (o.max_iterations < 1 || o.threads < 1) throw std::invalid_argument("robust solve: iterations and threads must be positive");

  std::array<double, nparams> z0{};
  for (int j = 0; j < nparams; ++j) {
    const double v = start[static_cast<std::size_t>(j)];
    if (!std::isfinite(v))
      throw std::invalid_argument("starting vector: parameter " + std::to_string(j + 1) + " is not finite");
    if (squared_only(j)) {
      if (v == 0)
        throw std::invalid_argument("starting vector: parameter " + std::to_string(j + 1) +
                                    " enters squared and must not start at 0");
      z0[static_cast<std::size_t>(j)] = std::log(std::fabs(v));
    } else {
      z0[static_cast<std::size_t>(j)] = v;
    }
  }

  RobustResult res;
  {
    // Refused here rather than by the solver, which would log the failure on stderr.
    std::vector<double> f(cov.size());
    double x[nparams], scale[nparams];
    to_model(z0.data(), x, scale);
    model.residuals(x, cov.data(), f.data());
    const double s = sum_of_squares(f);
    if (!std::isfinite(s)) {
      res.outcome = std::string(outcome_name(Outcome::numerical_failure)) +
                    ": the residuals at the starting vector are not finite";
      res.ssr = s;
      std::copy(x, x + nparams, res.x.begin());
      return res;
    }
  }
  int kept = -1;
  std::array<double, nparams> best{};
  for (double radius : o.radii) {
    Run r = run_once(model, cov.data(), z0, radius, o);
    res.runs.push_back(r.report);
    const int i = static_cast<int>(res.runs.size()) - 1;
    const RunReport& rr = res.runs.back();
    bool better = kept < 0;
    if (!better) {
      const RunReport& k = res.runs[static_cast<std::size_t>(kept)];
      const bool rc = rr.code == Outcome::converged, kc = k.code == Outcome::converged;
      // A converged run beats one that is not; among equals the lower sum of squares.
      better = rc != kc ? rc : rr.ssr < k.ssr;
    }
    if (better) kept = i, best = r.x;
  }

  const RunReport& k = res.runs[static_cast<std::size_t>(kept)];
  res.converged = k.code == Outcome::converged;
  res.code = k.code;
  res.outcome = std::string(outcome_name(k.code)) + ": " + k.message;
  res.iterations = k.iterations;
  res.evaluations = k.evaluations;
  res.jacobian_evaluations = k.jacobian_evaluations;
  res.x = best;
  const PointQuality q = point_quality(model, cov, best.data());
  res.ssr = q.ssr;
  res.gradient_norm = q.gradient_norm;
  return res;
}

}  // namespace hhinc::fit
