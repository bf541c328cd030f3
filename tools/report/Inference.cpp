#include "report/Inference.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>

namespace hhinc::report {

std::vector<double> model_steps(const std::vector<double>& x) {
  std::vector<double> step(x.size());
  for (std::size_t j = 0; j < x.size(); ++j) {
    const double scale = (j >= 4 && j <= 7) ? std::pow(22.0, -static_cast<double>(j - 3)) : 1.0;
    step[j] = std::cbrt(std::numeric_limits<double>::epsilon()) * std::max(std::fabs(x[j]), scale);
  }
  return step;
}

Eigen::MatrixXd central_jacobian(const ResidualFunction& f, const std::vector<double>& x, int m,
                                 const std::vector<double>& step) {
  const int n = static_cast<int>(x.size());
  Eigen::MatrixXd jac(m, n);
  Eigen::VectorXd up(m), down(m);
  std::vector<double> moved = x;
  for (int j = 0; j < n; ++j) {
    const double h = step[static_cast<std::size_t>(j)];
    moved[static_cast<std::size_t>(j)] = x[static_cast<std::size_t>(j)] + h;
    f(moved, up.data());
    moved[static_cast<std::size_t>(j)] = x[static_cast<std::size_t>(j)] - h;
    f(moved, down.data());
    moved[static_cast<std::size_t>(j)] = x[static_cast<std::size_t>(j)];
    jac.col(j) = (up - down) / (2 * h);
  }
  return jac;
}

StandardErrors standard_errors(const Eigen::MatrixXd& jacobian, const Eigen::VectorXd& residuals,
                               const ClusterMeat& cluster, const std::vector<bool>& marked) {
  StandardErrors se;
  const int m = static_cast<int>(jacobian.rows()), n = static_cast<int>(jacobian.cols());
  se.m = m;
  se.n = n;
  se.ssr = residuals.squaredNorm();
  const auto nan = std::numeric_limits<double>::quiet_NaN();
  se.identified.assign(static_cast<std::size_t>(n), false);
  se.classical.assign(static_cast<std::size_t>(n), nan);
  se.robust.assign(static_cast<std::size_t>(n), nan);
  se.clustered.assign(static_cast<std::size_t>(n), nan);
  se.marked_share.assign(static_cast<std::size_t>(n), nan);
  if (!marked.empty() && marked.size() != static_cast<std::size_t>(m))
    throw std::invalid_argument("standard_errors: one mark per row");
  se.rank = 0;
  if (m > 0 && n > 0) {
    // Unit columns; a zero column stays zero and is pivoted last.
    Eigen::VectorXd scale = jacobian.colwise().norm();
    for (int j = 0; j < n; ++j)
      if (!(scale(j) > 0)) scale(j) = 1;
    const Eigen::MatrixXd unit = jacobian * scale.cwiseInverse().asDiagonal();
    const Eigen::ColPivHouseholderQR<Eigen::MatrixXd> qr(unit);
    const Eigen::MatrixXd& packed = qr.matrixQR();
    const auto& order = qr.colsPermutation().indices();
    const int k = std::min(m, n);
    const double largest = std::fabs(packed(0, 0));
    int r = 0;
    while (r < k && largest > 0 && std::fabs(packed(r, r)) > rank_threshold * largest) ++r;
    se.rank = r;

    // The columns kept: J_kept = Q1 R11, so J_kept'J_kept = R11'R11. Each dropped column d
    // is R11^-1 R12(:, d) in the kept ones, and (that combination - e_d) spans the null space.
    // Eigen's triangular solve takes the address of element (0, 0) of both sides, which an
    // empty side does not have: full rank (no dropped column) and rank 0 solve nothing.
    const Eigen::MatrixXd r11 = packed.topLeftCorner(r, r).triangularView<Eigen::Upper>();
    Eigen::MatrixXd coef(r, n - r);
    if (r > 0 && n > r) coef = r11.triangularView<Eigen::Upper>().solve(packed.topRightCorner(r, n - r));
    std::vector<bool> kept_identified(static_cast<std::size_t>(r), true);
    for (int d = 0; d < n - r; ++d) {
      const double length = std::sqrt(1 + coef.col(d).squaredNorm());
      for (int i = 0; i < r; ++i)
        if (std::fabs(coef(i, d)) / length > null_component) kept_identified[static_cast<std::size_t>(i)] = false;
    }

    Eigen::MatrixXd rinv = Eigen::MatrixXd::Identity(r, r);
    if (r > 0) r11.triangularView<Eigen::Upper>().solveInPlace(rinv);
    const Eigen::MatrixXd bread = rinv * rinv.transpose();
    Eigen::MatrixXd weighted(m, r);  // |f_k| times the kept unit columns
    for (int i = 0; i < r; ++i) weighted.col(i) = residuals.cwiseAbs().cwiseProduct(unit.col(order(i)));
    // A symmetric rank update, not a general product: Eigen spreads the latter over every
    // processor with threads that spin waiting for each other, seconds on a loaded machine.
    // (No kept column: nothing to update, and Eigen's kernels take no empty operands.)
    Eigen::MatrixXd meat = Eigen::MatrixXd::Zero(r, r);
    if (r > 0) {
      meat.selfadjointView<Eigen::Lower>().rankUpdate(weighted.transpose());
      meat.triangularView<Eigen::StrictlyUpper>() = meat.transpose();
    }
    const Eigen::MatrixXd sandwich = bread * meat * bread;
    Eigen::MatrixXd clustered;
    if (cluster) {
      Eigen::MatrixXd kept(m, r);
      for (int i = 0; i < r; ++i) kept.col(i) = unit.col(order(i));
      const Eigen::MatrixXd cmeat = cluster(kept);
      if (cmeat.rows() != r || cmeat.cols() != r) throw std::invalid_argument("standard_errors: cluster meat of the wrong size");
      clustered = bread * cmeat * bread;
    }
    // The map from residuals to the kept parameters (in unit columns): bread times the
    // kept columns' transpose; its squared entries of the marked rows against all of them.
    Eigen::VectorXd from_marked = Eigen::VectorXd::Zero(r);
    if (!marked.empty() && r > 0) {
      for (int k = 0; k < m; ++k) {
        if (!marked[static_cast<std::size_t>(k)]) continue;
        Eigen::VectorXd row(r);
        for (int i = 0; i < r; ++i) row(i) = unit(k, order(i));
        from_marked += (bread * row).cwiseAbs2();
      }
    }
    se.s2 = m > r ? se.ssr / (m - r) : nan;
    for (int i = 0; i < r; ++i) {
      if (!kept_identified[static_cast<std::size_t>(i)]) continue;
      const int j = order(i);
      const auto at = static_cast<std::size_t>(j);
      se.identified[at] = true;
      // Back from unit columns to the parameter's own units.
      se.classical[at] = std::sqrt(se.s2 * bread(i, i)) / scale(j);
      se.robust[at] = std::sqrt(sandwich(i, i)) / scale(j);
      if (cluster) se.clustered[at] = std::sqrt(clustered(i, i)) / scale(j);
      // Sum over every row of the squared map is bread(i, i).
      se.marked_share[at] = bread(i, i) > 0 ? std::min(1.0, from_marked(i) / bread(i, i)) : 0.0;
    }
  } else {
    se.s2 = nan;
  }
  se.full_rank = se.rank == n;
  return se;
}

}  // namespace hhinc::report
