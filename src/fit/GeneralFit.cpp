/*
 * Fits a parameter layout to moments by weighted or whitened least squares. A GeneralProblem holds
 * the checked moments and turns a full parameter vector into residuals and their Jacobian, from
 * the level model or from a derived moment set. general_fit runs Ceres over the free parameters in
 * transformed coordinates, once per trust-region radius, and keeps the best run; general_lmdif1
 * solves in the parameters themselves. Both measure the gradient at their end point in the same
 * way. The Ceres cost object only refers to the problem and the coordinates, so both must live
 * through the solve.
 */
#include "fit/GeneralFit.hpp"

#include <ceres/ceres.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <stdexcept>

#include "model/GeneralModel.hpp"
#include "solver/Lmdif.hpp"

namespace hhinc::fit {

// Diagonal weights on the grid's own moments. Values and weights arrive in the grid's order and
// are checked there, so that an error names the position the caller knows; afterwards both are
// stored in evaluation order.
GeneralProblem::GeneralProblem(const model::Layout& layout, std::span<const double> value, std::span<const float> weight)
    : layout_(layout), value_(value.begin(), value.end()), weight_(weight.begin(), weight.end()) {
  const std::size_t m = layout.grid().moments();
  if (value.size() != m || weight.size() != m)
    throw std::invalid_argument("moments: " + std::to_string(value.size()) + " values and " +
                                std::to_string(weight.size()) + " weights for a grid of " + std::to_string(m));
  for (std::size_t k = 0; k < m; ++k)
    if (!std::isfinite(value_[k]) || !std::isfinite(weight_[k]))
      throw std::invalid_argument("moment " + std::to_string(k + 1) + ": value or weight not finite");
  cube_.resize(m);
  for (std::size_t k = 0; k < m; ++k)
    cube_[k] = static_cast<std::uint32_t>(model::cube_offset(layout.grid(), layout.grid().label(k)));
  // Into the evaluation order, one segment per lag and year.
  const std::vector<std::uint32_t> order = model::evaluation_order(layout.grid());
  std::vector<double> v(m);
  std::vector<float> w(m);
  // order[e] is the grid position of the moment evaluated at place e. Values and weights must move
  // together; residuals and Jacobian rows then follow this order, not the grid's.
  for (std::size_t e = 0; e < m; ++e) v[e] = value_[order[e]], w[e] = weight_[order[e]];
  value_.swap(v);
  weight_.swap(w);
  const core::Grid& g = layout.grid();
  std::uint32_t first = 0;
  for (int l = 0; l <= g.max_lag(); ++l)
    for (int y = l + 1; y <= g.years(); ++y) {
      const auto len = static_cast<std::uint32_t>(g.ages() - l);
      segments_.push_back({static_cast<std::uint32_t>(model::cube_offset(g, {l + 1, y, l})), first, len});
      first += len;
    }
}

// Whitened fit on the grid's own moments. The values stay in the grid's order here, because both
// used and cube_ refer to grid positions.
GeneralProblem::GeneralProblem(const model::Layout& layout, std::span<const double> value,
                               std::vector<std::uint32_t> used, Eigen::MatrixXd lower)
    : layout_(layout), value_(value.begin(), value.end()) {
  if (value.size() != layout.grid().moments())
    throw std::invalid_argument("moments: " + std::to_string(value.size()) + " values for a grid of " +
                                std::to_string(layout.grid().moments()));
  for (std::size_t k = 0; k < value_.size(); ++k)
    if (!std::isfinite(value_[k])) throw std::invalid_argument("moment " + std::to_string(k + 1) + ": value not finite");
  cube_.resize(value_.size());
  for (std::size_t k = 0; k < value_.size(); ++k)
    cube_[k] = static_cast<std::uint32_t>(model::cube_offset(layout.grid(), layout.grid().label(k)));
  set_whitening(std::move(used), std::move(lower));
}

// Whitening replaces the residuals r of the used moments by the solution u of L u = r, with L the
// lower factor. The factor therefore needs one row and one column per used moment, in the same
// order as used.
void GeneralProblem::set_whitening(std::vector<std::uint32_t> used, Eigen::MatrixXd lower) {
  if (lower.rows() != static_cast<Eigen::Index>(used.size()) || lower.cols() != lower.rows() || used.empty())
    throw std::invalid_argument("optimal weighting: the factor does not match the moments used");
  // Strictly rising positions rule out duplicates as well as disorder: 3, 7, 7 is refused at the
  // third entry.
  for (std::size_t i = 0; i < used.size(); ++i)
    if (used[i] >= value_.size() || (i > 0 && used[i] <= used[i - 1]))
      throw std::invalid_argument("optimal weighting: moments used out of order or outside the grid");
  used_ = std::move(used);
  whiten_ = std::move(lower);
  auto blocks = std::make_shared<const inference::BlockLower>(whiten_);
  if (blocks->blocks() > 1) blocks_ = std::move(blocks);
}

// Called after the members are initialised, since it reads layout_, set_ and value_. The names
// must agree position by position, because x is passed to the set without any reordering.
void GeneralProblem::check_set(std::size_t values) const {
  const model::Layout& own = set_->level_layout();
  bool same = own.size() == layout_.size();
  for (std::size_t i = 0; same && i < own.size(); ++i) same = own.parameters()[i].name == layout_.parameters()[i].name;
  if (!same) throw std::invalid_argument("moment set: its model has other parameters than the layout's");
  if (values != set_->size())
    throw std::invalid_argument("moments: " + std::to_string(values) + " values for a set of " + std::to_string(set_->size()));
  for (std::size_t k = 0; k < value_.size(); ++k)
    if (!std::isfinite(value_[k])) throw std::invalid_argument("moment " + std::to_string(k + 1) + ": value not finite");
}

// Diagonal weights on a derived moment set. Only the set's address is kept, so the set must
// outlive the problem. Values and weights stay in the set's order.
GeneralProblem::GeneralProblem(const model::Layout& layout, const model::DerivedMoments& set,
                               std::span<const double> value, std::span<const float> weight)
    : layout_(layout), set_(&set), value_(value.begin(), value.end()), weight_(weight.begin(), weight.end()) {
  check_set(value.size());
  if (weight.size() != value.size())
    throw std::invalid_argument("moments: " + std::to_string(weight.size()) + " weights for a set of " +
                                std::to_string(value.size()));
  for (std::size_t k = 0; k < weight_.size(); ++k)
    if (!std::isfinite(weight_[k])) throw std::invalid_argument("moment " + std::to_string(k + 1) + ": weight not finite");
}

GeneralProblem::GeneralProblem(const model::Layout& layout, const model::DerivedMoments& set,
                               std::span<const double> value, std::vector<std::uint32_t> used, Eigen::MatrixXd lower)
    : layout_(layout), set_(&set), value_(value.begin(), value.end()) {
  check_set(value.size());
  set_whitening(std::move(used), std::move(lower));
}

// Takes the full parameter vector, fixed entries included, and writes one residual per moment, or
// per used moment when whitened. An empty whiten_ marks diagonal weighting and a null set_ the
// level model; these two tests choose between four paths.
void GeneralProblem::residuals(std::span<const double> x, std::span<double> f) const {
  if (set_) {
    thread_local std::vector<double> mu;
    mu.resize(set_->size());
    set_->values(x, mu);
    if (whiten_.size() == 0) {
      for (std::size_t k = 0; k < mu.size(); ++k) f[k] = (value_[k] - mu[k]) * static_cast<double>(weight_[k]);
      return;
    }
    Eigen::Map<Eigen::VectorXd> r(f.data(), static_cast<Eigen::Index>(f.size()));
    for (std::size_t i = 0; i < used_.size(); ++i) r(static_cast<Eigen::Index>(i)) = value_[used_[i]] - mu[used_[i]];
    whiten_.triangularView<Eigen::Lower>().solveInPlace(r);
    return;
  }
  const std::span<const double> model = model::model_cube(layout_, x);
  if (whiten_.size() == 0) {
    // Within a segment the model cells, values and weights are contiguous, so one offset per array
    // replaces a lookup per moment.
    for (const Segment& s : segments_) {
      const double* mu = model.data() + s.cube;
      const double* v = value_.data() + s.first;
      const float* w = weight_.data() + s.first;
      double* out = f.data() + s.first;
      for (std::uint32_t i = 0; i < s.length; ++i) out[i] = (v[i] - mu[i]) * static_cast<double>(w[i]);
    }
    return;
  }
  // The triangular solve covers f.size() entries, so f must have exactly as many as used_.
  Eigen::Map<Eigen::VectorXd> r(f.data(), static_cast<Eigen::Index>(f.size()));
  for (std::size_t i = 0; i < used_.size(); ++i) r(static_cast<Eigen::Index>(i)) = value_[used_[i]] - model[cube_[used_[i]]];
  if (blocks_)
    blocks_->solve_in_place(Eigen::Map<Eigen::MatrixXd>(f.data(), r.size(), 1));
  else
    whiten_.triangularView<Eigen::Lower>().solveInPlace(r);
}

// Column i starts at jac + i * rows, with the rows in the order residuals writes them. The sign
// turns over because a residual is data minus model.
void GeneralProblem::jacobian(std::span<const double> x, std::span<double> jac) const {
  const std::size_t m = value_.size(), n = parameters();
  if (set_ && whiten_.size() == 0) {
    set_->jacobian(x, jac);
    for (std::size_t i = 0; i < n; ++i)
      for (std::size_t k = 0; k < m; ++k) jac[i * m + k] = -jac[i * m + k] * static_cast<double>(weight_[k]);
    return;
  }
  if (whiten_.size() == 0) {
    model::model_jacobian(layout_, x, jac, model::RowOrder::evaluation);
    for (std::size_t i = 0; i < n; ++i)
      for (std::size_t k = 0; k < m; ++k) jac[i * m + k] = -jac[i * m + k] * static_cast<double>(weight_[k]);
    return;
  }
  // Whitening mixes moments, so the model's derivatives are taken for the whole set first, then
  // the used rows are picked. The factor does not depend on x, so the solve that whitens the
  // residuals also whitens each column.
  std::vector<double> full(m * n);
  if (set_) set_->jacobian(x, full);
  else model::model_jacobian(layout_, x, full);
  const std::size_t u = used_.size();
  Eigen::Map<Eigen::MatrixXd> j(jac.data(), static_cast<Eigen::Index>(u), static_cast<Eigen::Index>(n));
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t k = 0; k < u; ++k) j(static_cast<Eigen::Index>(k), static_cast<Eigen::Index>(i)) = -full[i * m + used_[k]];
  if (blocks_)
    blocks_->solve_in_place(j);
  else
    whiten_.triangularView<Eigen::Lower>().solveInPlace(j);
}

double GeneralProblem::sum_of_squares(std::span<const double> x) const {
  std::vector<double> f(residual_count());
  residuals(x, f);
  double s = 0;
  for (double v : f) s += v * v;
  return s;
}

namespace {

// The solver's coordinates: the free parameters, as logarithms where they enter only
// squared.
struct Coordinates {
  std::vector<int> free;      // parameter of each coordinate
  std::vector<bool> logged;   // by coordinate
  // For a year factor moved as the log of its year's sd: the coordinate of its level
  // (factor = exp(z - z_level)); -1 otherwise.
  std::vector<int> base;
  std::vector<double> fixed;  // the full vector with the fixed values in place

  // Starts from fixed so that parameters without a coordinate keep their start values. dx_dz gets
  // one factor per coordinate: the exponential itself for a logged one, 1 for a plain one. With a
  // level of 0.2 and a year's sd of 0.3, the year factor is exp(log 0.3 - log 0.2) = 1.5.
  void to_model(const double* z, std::vector<double>& x, std::vector<double>& dx_dz) const {
    x = fixed;
    dx_dz.assign(free.size(), 1.0);
    for (std::size_t j = 0; j < free.size(); ++j) {
      const auto i = static_cast<std::size_t>(free[j]);
      if (logged[j]) {
        x[i] = std::exp(base[j] >= 0 ? z[j] - z[base[j]] : z[j]);
        dx_dz[j] = x[i];
      } else {
        x[i] = z[j];
      }
    }
  }
  // d f / d z from d f / d x (column i of jac at jac + i m) into rows of out (k nf + j).
  void chain(const std::vector<double>& jac, std::size_t m, const std::vector<double>& dx_dz, double* out) const {
    const std::size_t nf = free.size();
    // The problem stores derivatives by column, while Ceres wants each residual's derivatives side
    // by side.
    for (std::size_t k = 0; k < m; ++k)
      for (std::size_t j = 0; j < nf; ++j) out[k * nf + j] = jac[static_cast<std::size_t>(free[j]) * m + k] * dx_dz[j];
    // A factor exp(z_j - z_b) falls as its level's coordinate rises, so the level's column also
    // takes minus the factor's column. This runs after the columns are filled, or the fill would
    // overwrite the correction.
    for (std::size_t j = 0; j < nf; ++j)
      if (base[j] >= 0) {
        const auto b = static_cast<std::size_t>(base[j]);
        for (std::size_t k = 0; k < m; ++k) out[k * nf + b] -= out[k * nf + j];
      }
  }
};

// Adapts the problem to Ceres as one parameter block holding the free coordinates. It keeps
// references, so the problem and the coordinates must outlive it.
class Cost final : public ceres::CostFunction {
public:
  Cost(const GeneralProblem& p, const Coordinates& c) : p_(p), c_(c) {
    set_num_residuals(static_cast<int>(p.residual_count()));
    mutable_parameter_block_sizes()->push_back(static_cast<int>(c.free.size()));
  }
  bool Evaluate(double const* const* z, double* residuals, double** jacobians) const override {
    std::vector<double> x, scale;
    c_.to_model(z[0], x, scale);
    const std::size_t m = p_.residual_count();
    p_.residuals(x, std::span<double>(residuals, m));
    // Returning false tells Ceres that the point cannot be evaluated: a trial step is then
    // rejected, while at the start the solve fails.
    for (std::size_t k = 0; k < m; ++k)
      if (!std::isfinite(residuals[k])) return false;
    if (jacobians && jacobians[0]) {
      std::vector<double> jac(m * p_.parameters());
      p_.jacobian(x, jac);
      c_.chain(jac, m, scale, jacobians[0]);
    }
    return true;
  }

private:
  const GeneralProblem& p_;
  const Coordinates& c_;
};

}  // namespace

namespace {
struct Gradient {
  double norm = 0;      // of the sum of squares' gradient over the free parameters
  double relative = 0;  // as the batch robust solve defines it (fit/RobustSolve.hpp)
};
// In the solve's coordinates: logarithms of the squared-only parameters, b1..b4 in units
// of (years - 1)^-d, so that the relative gradient depends on no unit.
Gradient gradient_at(const GeneralProblem& problem, const std::vector<double>& x) {
  const model::Layout& L = problem.layout();
  const std::size_t m = problem.residual_count(), n = problem.parameters();
  std::vector<double> f(m), jac(m * n), zero(n, 0.0), data(m);
  problem.residuals(x, f);
  problem.jacobian(x, jac);
  // In the loop g is half the derivative of the sum of squares. For f = (3, 4) and one logged
  // parameter at 0.5 with column (-2, 0), g = -6, so the norm is 12; unit 0.5 gives lead 3 and
  // largest 1, hence a relative gradient of 3 / (5 * 1) = 0.6.
  double g2 = 0, largest = 0, lead = 0, ssr = 0, data2 = 0;
  for (double v : f) ssr += v * v;
  const double span = std::max(1, L.grid().years() - 1);
  for (std::size_t i = 0; i < n; ++i) {
    const model::Parameter& p = L.parameters()[i];
    if (p.fixed) continue;
    double g = 0, c2 = 0;
    for (std::size_t k = 0; k < m; ++k) g += jac[i * m + k] * f[k], c2 += jac[i * m + k] * jac[i * m + k];
    g2 += (2 * g) * (2 * g);
    // The unit is the change in x per unit of the coordinate: |x| for a logarithm, and for b2 over
    // 23 years 22^-2 = 1/484.
    double unit = p.sign_free ? std::fabs(x[i]) : 1.0;
    for (int d = 1; d <= 4; ++d)
      if (L.b[d] == static_cast<int>(i)) unit = std::pow(span, -d);
    largest = std::max(largest, unit * std::sqrt(c2));
    lead = std::max(lead, unit * std::fabs(g));
  }
  // Residuals within 1e-10 of the weighted data are the rounding of an exact fit.
  problem.residuals(zero, data);
  for (double v : data) data2 += v * v;
  const double norm_f = std::sqrt(ssr);
  const bool exact = norm_f <= 1e-10 * std::sqrt(data2);
  // Dividing by the largest column, not by each parameter's own, keeps a nearly flat parameter
  // from dominating. The result is 0 when no column is usable, the norm is 0 or NaN, or the fit is
  // exact.
  const double rel = largest > 0 && norm_f > 0 && !exact ? std::min(1.0, lead / (norm_f * largest)) : 0.0;
  return {std::sqrt(g2), std::isfinite(rel) ? rel : 1.0};
}
}  // namespace

FitSummary general_fit(const GeneralProblem& problem, std::span<const double> start, const GeneralFitOptions& o) {
  const model::Layout& L = problem.layout();
  const std::size_t n = L.size();
  if (start.size() != n)
    throw std::invalid_argument("start: " + std::to_string(start.size()) + " values for " + std::to_string(n) + " parameters");
  if (o.radii.empty() || o.max_iterations < 1) throw std::invalid_argument("fit: no radius or no iterations");
  Coordinates c;
  c.fixed.assign(start.begin(), start.end());
  std::vector<double> z0;
  for (std::size_t i = 0; i < n; ++i) {
    const model::Parameter& p = L.parameters()[i];
    const double v = start[i];
    if (!std::isfinite(v)) throw std::invalid_argument("start: " + p.name + " is not finite");
    if (p.fixed) continue;
    if (v < p.lower || v > p.upper) throw std::invalid_argument("start: " + p.name + " lies outside its bounds");
    c.free.push_back(static_cast<int>(i));
    c.logged.push_back(p.sign_free);
    c.base.push_back(-1);
    if (p.sign_free) {
      // The logarithm of 0 is minus infinity. The sign of a non-zero start is dropped, so a logged
      // parameter comes back positive.
      if (v == 0) throw std::invalid_argument("start: " + p.name + " enters squared and must not start at 0");
      z0.push_back(std::log(std::fabs(v)));
    } else {
      z0.push_back(v);
    }
  }

  // A shock's year factors move as the logs of their years' sds, so that its level can
  // go to 0 without the factors having to grow to make up for it.
  if (o.year_sd_coordinates)
    for (const model::ShockIndex* ix : {&L.eta, &L.eps}) {
      // A factor can be expressed relative to its level only if the level exists, is free and is
      // itself a logarithm.
      const int level = ix->level.size() > 1 ? ix->level[1] : -1;
      const auto lj = std::find(c.free.begin(), c.free.end(), level);
      if (level < 0 || lj == c.free.end() || !c.logged[static_cast<std::size_t>(lj - c.free.begin())]) continue;
      const int lc = static_cast<int>(lj - c.free.begin());
      for (std::size_t y = 2; y < ix->factor.size(); ++y) {
        const auto fj = std::find(c.free.begin(), c.free.end(), ix->factor[y]);
        if (ix->factor[y] < 0 || fj == c.free.end()) continue;
        const auto j = static_cast<std::size_t>(fj - c.free.begin());
        // Two years may name the same factor; a second visit must not add the level again.
        if (!c.logged[j] || c.base[j] >= 0) continue;
        c.base[j] = lc;
        // The log of the factor plus the log of the level is the log of the sd: 1.5 and 0.2 start
        // at log 0.3.
        z0[j] += z0[static_cast<std::size_t>(lc)];
      }
    }

  FitSummary best;
  bool have = false;
  std::vector<double> x, scale;
  for (double radius : o.radii) {
    std::vector<double> z = z0;
    Cost cost(problem, c);
    ceres::Problem::Options po;
    // The cost object lives on the stack of this iteration, so Ceres must not delete it.
    po.cost_function_ownership = ceres::DO_NOT_TAKE_OWNERSHIP;
    ceres::Problem cp(po);
    FitSummary run;
    run.solver = robust_solver;
    if (z.empty()) {
      // Nothing free: the start is the estimate.
      run.converged = true;
      run.code = static_cast<int>(Outcome::converged);
      run.outcome = "converged: every parameter is fixed";
    } else {
      cp.AddResidualBlock(&cost, nullptr, z.data());
      for (std::size_t j = 0; j < c.free.size(); ++j) {
        const model::Parameter& p = L.parameters()[static_cast<std::size_t>(c.free[j])];
        if (c.logged[j]) continue;
        if (std::isfinite(p.lower)) cp.SetParameterLowerBound(z.data(), static_cast<int>(j), p.lower);
        if (std::isfinite(p.upper)) cp.SetParameterUpperBound(z.data(), static_cast<int>(j), p.upper);
      }
      ceres::Solver::Options so;
      so.minimizer_type = ceres::TRUST_REGION;
      so.trust_region_strategy_type = ceres::DOGLEG;
      so.dogleg_type = ceres::TRADITIONAL_DOGLEG;
      so.linear_solver_type = ceres::DENSE_NORMAL_CHOLESKY;
      so.jacobi_scaling = true;
      so.initial_trust_region_radius = radius;
      so.function_tolerance = o.function_tolerance;
      so.gradient_tolerance = o.gradient_tolerance;
      so.parameter_tolerance = o.parameter_tolerance;
      so.max_num_iterations = o.max_iterations;
      so.num_threads = 1;
      so.logging_type = ceres::SILENT;
      ceres::Solver::Summary s;
      ceres::Solve(so, &cp, &s);
      const Outcome oc = s.termination_type == ceres::CONVERGENCE      ? Outcome::converged
                         : s.termination_type == ceres::NO_CONVERGENCE ? Outcome::iteration_limit
                                                                       : Outcome::numerical_failure;
      run.code = static_cast<int>(oc);
      run.converged = oc == Outcome::converged;
      run.outcome = std::string(outcome_name(oc)) + ": " + s.message;
      // Ceres starts these counters at -1, and a solve that ends before iterating can leave them
      // there.
      run.iterations = std::max(0, s.num_successful_steps + s.num_unsuccessful_steps);
      run.evaluations = std::max(0, s.num_residual_evaluations);
    }
    c.to_model(z.data(), x, scale);
    run.x = x;
    // Recomputed from the problem at the end point, so ssr is the full sum of squares; Ceres's own
    // cost is half of it.
    run.ssr = problem.sum_of_squares(x);
    const Gradient grad = gradient_at(problem, x);
    run.gradient_norm = grad.norm;
    run.relative_gradient = grad.relative;
    // A tolerance can be met by tiny steps far from a minimum, so convergence also needs a small
    // relative gradient. This overrides the solver's verdict.
    if (run.converged && !(grad.relative <= o.relative_gradient_tolerance)) {
      run.converged = false;
      run.code = static_cast<int>(Outcome::stalled);
      char why[160];
      std::snprintf(why, sizeof why, "stalled: a tolerance was met where the relative gradient is %.3g (above %.3g)",
                    grad.relative, o.relative_gradient_tolerance);
      run.outcome = why;
    }
    // gradient_at reports 0 when the residual norm is NaN, which can pass the test above, so the
    // sum is tested by itself.
    if (run.converged && !std::isfinite(run.ssr)) {
      run.converged = false;
      run.code = static_cast<int>(Outcome::numerical_failure);
      run.outcome = "numerical failure: the sum of squares at the end point is not finite";
    }
    RunReport rr;
    rr.radius = radius;
    rr.code = static_cast<Outcome>(run.code);
    rr.message = run.outcome;
    rr.iterations = run.iterations;
    rr.evaluations = run.evaluations;
    rr.ssr = run.ssr;
    // A converged run beats one that did not converge, whatever their sums; otherwise the strictly
    // smaller sum wins, so a tie keeps the earlier radius.
    const bool better = !have || (run.converged != best.converged ? run.converged : run.ssr < best.ssr);
    std::vector<RunReport> runs = have ? best.runs : std::vector<RunReport>{};
    runs.push_back(rr);
    if (better) {
      best = run;
      have = true;
    }
    // Assigning run to best replaces the run list too, so the list collected so far is put back.
    best.runs = runs;
    if (z.empty()) break;
  }
  return best;
}

namespace {
// What the callback needs between calls: x holds the full vector, with fixed entries at their
// start values, and f is the solver's residual buffer.
struct LmdifContext {
  const GeneralProblem* problem;
  std::vector<int> free;
  std::vector<double> x, f;
  int calls = 0;
};
int lmdif_residuals(void* p, int m, int n, const double* z, double* fvec, int) {
  auto& c = *static_cast<LmdifContext*>(p);
  ++c.calls;
  for (int j = 0; j < n; ++j) c.x[static_cast<std::size_t>(c.free[static_cast<std::size_t>(j)])] = z[j];
  c.problem->residuals(c.x, std::span<double>(fvec, static_cast<std::size_t>(m)));
  return 0;
}
}  // namespace

FitSummary general_lmdif1(const GeneralProblem& problem, std::span<const double> start) {
  const model::Layout& L = problem.layout();
  if (start.size() != L.size())
    throw std::invalid_argument("start: " + std::to_string(start.size()) + " values for " + std::to_string(L.size()) + " parameters");
  LmdifContext c{&problem, {}, std::vector<double>(start.begin(), start.end()), std::vector<double>(problem.residual_count()), 0};
  std::vector<double> z;
  for (std::size_t i = 0; i < L.size(); ++i) {
    const model::Parameter& p = L.parameters()[i];
    if (p.fixed) continue;
    if (std::isfinite(p.lower) || std::isfinite(p.upper))
      throw std::invalid_argument(p.name + " has bounds: the lmdif1 solve takes none; use the robust solve");
    c.free.push_back(static_cast<int>(i));
    z.push_back(start[i]);
  }
  FitSummary s;
  s.solver = lmdif1_solver;
  if (z.empty()) {
    s.converged = true;
    s.code = 1;
    s.outcome = "every parameter is fixed";
  } else {
    const int info = solver::lmdif1(lmdif_residuals, &c, static_cast<int>(problem.residual_count()), static_cast<int>(z.size()),
                                    z.data(), c.f.data(), 1e-6);
    // The last callback may have been a difference step or a rejected trial, so x is set from the
    // solution.
    for (std::size_t j = 0; j < z.size(); ++j) c.x[static_cast<std::size_t>(c.free[j])] = z[j];
    s.code = info;
    // In MINPACK's numbering 1 to 3 mean that the tolerance was met for the sum of squares, for x,
    // or for both.
    s.converged = info >= 1 && info <= 3;
    s.outcome = lmdif1_outcome(info);
  }
  s.x = c.x;
  s.evaluations = c.calls;
  s.iterations = c.calls;
  s.ssr = problem.sum_of_squares(s.x);
  const Gradient grad = gradient_at(problem, s.x);
  s.gradient_norm = grad.norm;
  s.relative_gradient = grad.relative;
  return s;
}

}  // namespace hhinc::fit
