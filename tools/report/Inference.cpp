#include "report/Inference.hpp"

#include <cmath>
#include <limits>

namespace hhinc::report {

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

StandardErrors standard_errors(const Eigen::MatrixXd& jacobian, const Eigen::VectorXd& residuals) {
  StandardErrors se;
  se.m = static_cast<int>(jacobian.rows());
  se.n = static_cast<int>(jacobian.cols());
  se.ssr = residuals.squaredNorm();
  se.s2 = se.m > se.n ? se.ssr / (se.m - se.n) : std::numeric_limits<double>::quiet_NaN();
  const auto nan = std::numeric_limits<double>::quiet_NaN();
  se.classical.assign(static_cast<std::size_t>(se.n), nan);
  se.robust.assign(static_cast<std::size_t>(se.n), nan);

  // (J'J)^-1 from a pivoted QR of J, without forming J'J: J P = Q R, so
  // (J'J)^-1 = P R^-1 R^-T P'.
  Eigen::ColPivHouseholderQR<Eigen::MatrixXd> qr(jacobian);
  if (qr.rank() < se.n) {
    se.full_rank = false;
    return se;
  }
  const Eigen::MatrixXd r = qr.matrixR().topLeftCorner(se.n, se.n).triangularView<Eigen::Upper>();
  const Eigen::MatrixXd rinv =
      r.triangularView<Eigen::Upper>().solve(Eigen::MatrixXd::Identity(se.n, se.n));
  const Eigen::MatrixXd pinv = qr.colsPermutation() * rinv;
  const Eigen::MatrixXd bread = pinv * pinv.transpose();
  const Eigen::MatrixXd weighted = residuals.cwiseAbs().asDiagonal() * jacobian;  // |f_k| J_k
  const Eigen::MatrixXd meat = weighted.transpose() * weighted;
  const Eigen::MatrixXd sandwich = bread * meat * bread;
  for (int j = 0; j < se.n; ++j) {
    se.classical[static_cast<std::size_t>(j)] = std::sqrt(se.s2 * bread(j, j));
    se.robust[static_cast<std::size_t>(j)] = std::sqrt(sandwich(j, j));
  }
  return se;
}

}  // namespace hhinc::report
