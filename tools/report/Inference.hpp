#pragma once
// Standard errors of a nonlinear least-squares estimate from the Jacobian of its residuals.
#include <Eigen/Dense>
#include <functional>
#include <vector>

namespace hhinc::report {

// f(x, out): the m residuals at x (x has n elements).
using ResidualFunction = std::function<void(const std::vector<double>& x, double* out)>;

// J(k, j) = (f(x + h_j e_j) - f(x - h_j e_j))_k / (2 h_j).
// The steps for central differences of the model's residuals at x (53 values): cbrt(eps)
// times the parameter's size, and at least its natural scale, 1 but 22^-k for b1..b4
// (they multiply t, ..., t^4 with t up to 22).
std::vector<double> model_steps(const std::vector<double>& x);

Eigen::MatrixXd central_jacobian(const ResidualFunction& f, const std::vector<double>& x, int m,
                                 const std::vector<double>& step);

// The rank of J is read from the column-pivoted QR of J with its columns scaled to unit
// length, so that a pivot is the sine of the angle between a column and the span of the
// columns chosen before it, whatever the parameters' units. A pivot at or below
// rank_threshold times the largest ends the rank. On this model's Jacobians the pivots of
// real directions are above 3e-3 (complete and biennial panels) and those of exact
// dependencies are the central differences' rounding noise, 1e-11 to 3e-7 (the larger
// for a factor estimated near 0, whose column is small against the residuals' rounding):
// the threshold sits between, and a direction it drops would have a standard error at
// least 1e5 times that of an orthogonal column.
inline constexpr double rank_threshold = 1e-5;
// A parameter inside the rank is still not identified when an unidentified direction (a
// unit vector of the null space, in scaled units) moves it by more than this: it is
// confounded with a dropped one. Such components are about 1 where they are real and
// below 1e-6 where they are rounding.
inline constexpr double null_component = 1e-3;

struct StandardErrors {
  int m = 0, n = 0;        // residuals (rows of J), parameters
  int rank = 0;            // parameters the Jacobian separates
  double ssr = 0, s2 = 0;  // sum of squares, SSR / (m - rank)
  bool full_rank = true;   // rank == n
  std::vector<bool> identified;   // no unidentified direction moves the parameter
  std::vector<double> classical;  // sqrt(diag(s2 (J'J)^-1)); NaN where not identified
  std::vector<double> robust;     // sqrt(diag((J'J)^-1 J' diag(f^2) J (J'J)^-1)); likewise
  std::vector<double> clustered;  // sqrt(diag((J'J)^-1 M (J'J)^-1)), M the clustered meat; NaN without it
  // Of each identified parameter's classical variance, the share that comes from the
  // rows marked (see standard_errors); NaN where not identified, 0 with no row marked.
  std::vector<double> marked_share;
};

// The clustered meat of columns A (m x r, one row per residual): sum over clusters c of
// (A' u_c)(A' u_c)', u_c the cluster's influence on the residuals.
using ClusterMeat = std::function<Eigen::MatrixXd(const Eigen::MatrixXd& columns)>;

// From the Jacobian J (m x n) and the residuals f at the estimate. When J has rank r < n,
// (J'J)^-1 is replaced by the inverse over the r columns the pivoted QR keeps (a
// generalized inverse): the errors it gives are those of the identified parameters, and do
// not depend on which columns were dropped.
// With a cluster meat, the clustered errors too, through the same generalized inverse.
// marked (empty, or one flag per row): rows whose share of each parameter's variance is
// wanted. The estimate moves with the residuals as -(J'J)^-1 J' f, so row k adds the
// square of its entry in that map to the classical variance; marked_share is the part of
// the sum from the marked rows.
StandardErrors standard_errors(const Eigen::MatrixXd& jacobian, const Eigen::VectorXd& residuals,
                               const ClusterMeat& cluster = {}, const std::vector<bool>& marked = {});

}  // namespace hhinc::report
