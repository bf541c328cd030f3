#pragma once
// Standard errors of a nonlinear least-squares estimate from the Jacobian of its residuals.
#include <Eigen/Dense>
#include <functional>
#include <vector>

namespace hhinc::report {

// f(x, out): the m residuals at x (x has n elements).
using ResidualFunction = std::function<void(const std::vector<double>& x, double* out)>;

// J(k, j) = (f(x + h_j e_j) - f(x - h_j e_j))_k / (2 h_j).
Eigen::MatrixXd central_jacobian(const ResidualFunction& f, const std::vector<double>& x, int m,
                                 const std::vector<double>& step);

struct StandardErrors {
  int m = 0, n = 0;
  double ssr = 0, s2 = 0;  // sum of squares, SSR / (m - n)
  bool full_rank = true;
  std::vector<double> classical;  // sqrt(diag(s2 (J'J)^-1))
  std::vector<double> robust;     // sqrt(diag((J'J)^-1 J' diag(f^2) J (J'J)^-1))
};

// From the Jacobian J (m x n) and the residuals f at the estimate. When J has rank below
// n every error is NaN.
StandardErrors standard_errors(const Eigen::MatrixXd& jacobian, const Eigen::VectorXd& residuals);

}  // namespace hhinc::report
