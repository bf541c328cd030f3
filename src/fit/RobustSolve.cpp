#include "fit/RobustSolve.hpp"

#include <ceres/ceres.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <deque>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "ParameterVector.hpp"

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

// Rows begin..end-1 of the weighted residuals, one residual block of the solve. The
// blocks of one solve share the point's forms, made once for each x.
class WeightedRows final : public ceres::CostFunction {
public:
  WeightedRows(const MomentModel& model, const double* cov, MomentModel::Point& at, std::size_t begin,
               std::size_t end)
      : model_(model), cov_(cov), at_(at), begin_(begin), end_(end) {
    set_num_residuals(static_cast<int>(end - begin));
    mutable_parameter_block_sizes()->push_back(nparams);
  }

  bool Evaluate(double const* const* z, double* residuals, double** jacobians) const override {
    double x[nparams], scale[nparams];
    to_model(z[0], x, scale);
    model_.residual_range(at_, x, cov_, begin_, end_, residuals);
    // A step into overflow is refused, and the trust region shrinks.
    for (std::size_t k = 0; k < end_ - begin_; ++k)
      if (!std::isfinite(residuals[k])) return false;
    if (jacobians != nullptr && jacobians[0] != nullptr)
      model_.jacobian_row_range(at_, x, scale, begin_, end_, jacobians[0]);
    return true;
  }

private:
  const MomentModel& model_;
  const double* cov_;
  MomentModel::Point& at_;
  std::size_t begin_, end_;
};

double sum_of_squares(const std::vector<double>& f) {
  double s = 0;
  for (double v : f) s += v * v;
  return s;
}

// The size of a unit step of parameter j in the solve's coordinates: 1, but 22^-k for
// b1..b4, which multiply t^k with t up to 22.
double natural_scale(int j) { return j >= 4 && j <= 7 ? std::pow(22.0, -static_cast<double>(j - 3)) : 1.0; }

struct Run {
  RunReport report;
  std::array<double, nparams> x{};
  std::vector<Moving> moving;
  std::optional<PointQuality> quality;  // at x, when its sum of squares is finite
};

// Keeps the solve's point after each of the last successful iterations, to say which
// parameters were still moving when a run stops without converging.
class RecentPoints final : public ceres::IterationCallback {
public:
  explicit RecentPoints(const double* z) : z_(z) {}
  ceres::CallbackReturnType operator()(const ceres::IterationSummary& s) override {
    if (s.iteration == 0 || s.step_is_successful) {
      points_.emplace_back();
      std::copy(z_, z_ + nparams, points_.back().begin());
      if (points_.size() > static_cast<std::size_t>(moving_window) + 1) points_.pop_front();
    }
    return ceres::SOLVER_CONTINUE;
  }
  // The parameters by how far they moved over the kept points, largest first (in units
  // of their natural scale, logarithms for the squared-only ones).
  std::vector<Moving> moving() const {
    std::vector<Moving> out;
    if (points_.size() < 2) return out;
    const auto& a = points_.front();
    const auto& b = points_.back();
    std::vector<std::pair<double, int>> size;
    for (int j = 0; j < nparams; ++j) {
      const double d = b[static_cast<std::size_t>(j)] - a[static_cast<std::size_t>(j)];
      if (d != 0 && std::isfinite(d)) size.emplace_back(std::fabs(d) / natural_scale(j), j);
    }
    std::stable_sort(size.begin(), size.end(), [](const auto& p, const auto& q) { return p.first > q.first; });
    for (std::size_t i = 0; i < size.size() && i < 5; ++i) {
      const int j = size[i].second;
      const double d = b[static_cast<std::size_t>(j)] - a[static_cast<std::size_t>(j)];
      Moving m;
      m.parameter = j + 1;
      m.factor = squared_only(j);
      m.change = m.factor ? std::exp(d) : d;
      m.over = static_cast<int>(points_.size()) - 1;
      out.push_back(m);
    }
    return out;
  }

private:
  const double* z_;
  std::deque<std::array<double, nparams>> points_;
};

Run run_once(const MomentModel& model, const double* cov, const std::array<double, nparams>& z0, double radius,
             const RobustOptions& o) {
  std::array<double, nparams> z = z0;
  ceres::Problem::Options po;
  po.cost_function_ownership = ceres::DO_NOT_TAKE_OWNERSHIP;
  ceres::Problem problem(po);
  MomentModel::Point at;
  std::vector<std::unique_ptr<WeightedRows>> blocks;
  const std::size_t m = static_cast<std::size_t>(model.moments());
  const std::size_t rows = o.row_block == 0 ? m : o.row_block;
  std::size_t b = 0;
  do {  // one block at least, also for a set without rows
    const std::size_t e = std::min(m, b + rows);
    blocks.push_back(std::make_unique<WeightedRows>(model, cov, at, b, e));
    problem.AddResidualBlock(blocks.back().get(), nullptr, z.data());
    b = e;
  } while (b < m);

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
  RecentPoints recent(z.data());
  so.update_state_every_iteration = true;
  so.callbacks.push_back(&recent);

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
  if (std::isfinite(r.report.ssr)) {
    r.quality = point_quality(model, {cov, f.size()}, r.x.data());
    r.report.relative_gradient = r.quality->relative_gradient;
    if (r.report.code == Outcome::converged && !(r.report.relative_gradient <= o.relative_gradient_tolerance)) {
      char t[160];
      std::snprintf(t, sizeof t, "; but the relative gradient there is %.3g, above %.3g: no minimum",
                    r.report.relative_gradient, o.relative_gradient_tolerance);
      r.report.code = Outcome::stalled;
      r.report.message += t;
    }
  }
  if (r.report.code != Outcome::converged) r.moving = recent.moving();
  return r;
}

std::string number_text(double v, const char* format = "%.3g") {
  char t[48];
  std::snprintf(t, sizeof t, format, v);
  return t;
}

// Why a fit that did not converge is no estimate, in a sentence.
std::string failure_reason(const FitSummary& r, const RobustOptions& o) {
  std::string why;
  switch (static_cast<Outcome>(r.code)) {
    case Outcome::iteration_limit:
      why = "the limit of " + std::to_string(o.max_iterations) + " iterations was reached";
      break;
    case Outcome::stalled:
      why = "the solver stopped on its tolerance where the relative gradient is still " +
            number_text(r.relative_gradient) + " (above " + number_text(o.relative_gradient_tolerance) +
            "): the point is no minimum (values far from the scale of log income, such as income in levels, do "
            "this)";
      break;
    default:
      why = "numerical failure";
      break;
  }
  why += "; gradient norm " + number_text(r.gradient_norm);
  if (r.code != static_cast<int>(Outcome::stalled)) why += ", relative gradient " + number_text(r.relative_gradient);
  if (!r.moving.empty()) {
    why += "; moving most over the last " + std::to_string(r.moving.front().over) + " iterations:";
    for (std::size_t i = 0; i < r.moving.size() && i < 3; ++i) {
      const Moving& m = r.moving[i];
      why += (i ? ", " : " ") + xvec::name(m.parameter) + " (" +
             (m.factor ? "times " + number_text(m.change, "%.4g") : number_text(m.change, "%+.3g")) + ")";
    }
  }
  return why;
}

}  // namespace

PointQuality point_quality(const MomentModel& model, std::span<const double> cov, const double* x) {
  if (cov.size() != static_cast<std::size_t>(model.moments()))
    throw std::invalid_argument("data values: " + std::to_string(cov.size()) + " for " +
                                std::to_string(model.moments()) + " moments");
  const std::size_t m = cov.size();
  std::vector<double> f(m);
  model.residuals(x, cov.data(), f.data());
  double grad[nparams], col2[nparams];
  model.gradient_sums(x, f.data(), grad, col2);
  double g2 = 0;
  for (double v : grad) g2 += (2.0 * v) * (2.0 * v);
  const double ssr = sum_of_squares(f);
  // The columns in the solve's coordinates: d x / d z = |x| for the squared-only ones.
  double largest = 0, lead = 0;
  for (int j = 0; j < nparams; ++j) {
    const double c = (squared_only(j) ? std::fabs(x[j]) : 1.0) * natural_scale(j);
    largest = std::max(largest, c * std::sqrt(col2[j]));
    lead = std::max(lead, c * std::fabs(grad[j]));
  }
  const double norm_f = std::sqrt(ssr);
  // Residuals within 1e-10 of the weighted data (the residuals of the model with every
  // parameter 0, whose moments are all 0) are the rounding of an exact fit: their
  // direction says nothing.
  std::vector<double> data(m);
  const double zero[nparams] = {};
  model.residuals(zero, cov.data(), data.data());
  const bool exact = norm_f <= 1e-10 * std::sqrt(sum_of_squares(data));
  const double rel = largest > 0 && norm_f > 0 && !exact ? std::min(1.0, lead / (norm_f * largest)) : 0.0;
  return {ssr, std::sqrt(g2), std::isfinite(rel) ? rel : 1.0};
}

FitSummary robust_solve(const MomentModel& model, std::span<const double> cov, std::span<const double> start,
                          const RobustOptions& o) {
  if (cov.size() != static_cast<std::size_t>(model.moments()))
    throw std::invalid_argument("data values: " + std::to_string(cov.size()) + " for " +
                                std::to_string(model.moments()) + " moments");
  if (start.size() != static_cast<std::size_t>(nparams))
    throw std::invalid_argument("starting vector: " + std::to_string(start.size()) + " values, not 53");
  if (o.radii.empty()) throw std::invalid_argument("robust solve: no trust-region radius given");
  for (double r : o.radii)
    if (!(r > 0) || !std::isfinite(r)) throw std::invalid_argument("robust solve: trust-region radius not positive");
  if (!(o.relative_gradient_tolerance > 0)) throw std::invalid_argument("robust solve: relative gradient tolerance not positive");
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

  FitSummary res;
  res.solver = robust_solver;
  res.jacobian_evaluations = 0;
  res.max_iterations = o.max_iterations;
  res.x.assign(nparams, 0.0);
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
      res.reason = "the residuals at the starting vector are not finite";
      return res;
    }
  }
  int kept = -1;
  std::array<double, nparams> best{};
  std::vector<Moving> best_moving;
  std::optional<PointQuality> best_quality;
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
    if (better) kept = i, best = r.x, best_moving = r.moving, best_quality = r.quality;
  }

  const RunReport& k = res.runs[static_cast<std::size_t>(kept)];
  res.converged = k.code == Outcome::converged;
  res.code = static_cast<int>(k.code);
  res.outcome = std::string(outcome_name(k.code)) + ": " + k.message;
  res.iterations = k.iterations;
  res.evaluations = k.evaluations;
  res.jacobian_evaluations = k.jacobian_evaluations;
  res.x.assign(best.begin(), best.end());
  // The kept run's end point was measured when the run ended.
  const PointQuality q = best_quality ? *best_quality : point_quality(model, cov, best.data());
  res.ssr = q.ssr;
  res.gradient_norm = q.gradient_norm;
  res.relative_gradient = q.relative_gradient;
  if (!res.converged) {
    res.moving = best_moving;
    res.reason = failure_reason(res, o);
  }
  return res;
}

}  // namespace hhinc::fit
