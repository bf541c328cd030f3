/*
 * Sums households' outer products into a moment covariance, factors it, and computes chi-square
 * tests and parameter covariances. The accumulator fills the lower triangle and mirrors it when
 * the full matrix is asked for; factor then yields a Cholesky factor or a reason in words. The fit
 * test and the classical covariance whiten their inputs by triangular solves with that factor,
 * through templates that accept either Eigen's factor object or a plain lower triangle.
 */
#include "inference/MinimumDistance.hpp"

#include <boost/math/distributions/chi_squared.hpp>

#include <cmath>
#include <stdexcept>

namespace hhinc::inference {

MomentCovariance::MomentCovariance(std::size_t m) : omega_(Eigen::MatrixXd::Zero(static_cast<Eigen::Index>(m), static_cast<Eigen::Index>(m))) {}

void MomentCovariance::add_household(std::span<const std::uint32_t> k, std::span<const double> phi) {
  if (k.size() != phi.size()) throw std::invalid_argument("household influence: index and value counts differ");
  const auto m = static_cast<std::uint32_t>(omega_.rows());
  // All indices are checked before the first write, so a throw leaves the sums and the count
  // unchanged.
  for (std::uint32_t i : k)
    if (i >= m) throw std::invalid_argument("household influence: moment outside the set");
  // The lower triangle only (column-major: a column's rows are contiguous).
  for (std::size_t b = 0; b < k.size(); ++b) {
    double* col = omega_.data() + static_cast<std::size_t>(k[b]) * m;
    const double pb = phi[b];
    // Indices may come in any order, and a repeated one acts as the sum of its entries: moment 3
    // given twice, with 1 and 2, adds 1 + 2 + 2 + 4 = 9 to its diagonal.
    for (std::size_t a = 0; a < k.size(); ++a)
      if (k[a] >= k[b]) col[k[a]] += phi[a] * pb;
  }
  ++households_;
  // The upper triangle is now stale, also through a reference matrix() returned earlier, until
  // matrix() is called again.
  symmetric_ = false;
}

const Eigen::MatrixXd& MomentCovariance::matrix() {
  if (!symmetric_) {
    omega_.triangularView<Eigen::StrictlyUpper>() = omega_.transpose().triangularView<Eigen::StrictlyUpper>();
    symmetric_ = true;
  }
  return omega_;
}

Factor factor(const Eigen::MatrixXd& omega, std::size_t households) {
  Factor f;
  const auto m = static_cast<std::size_t>(omega.rows());
  if (households < m) {
    f.why = "the moments' covariance from " + std::to_string(households) + " households has rank below the " +
            std::to_string(m) + " moments (it needs at least as many households as moments)";
    return f;
  }
  // The negated comparison refuses NaN as well as 0, which keeps the reciprocal square roots below
  // finite.
  for (Eigen::Index k = 0; k < omega.rows(); ++k)
    if (!(omega(k, k) > 0)) {
      f.why = "moment " + std::to_string(k + 1) + " has no sampling variance in the panel";
      return f;
    }
  // Correlations, so that the check of rank does not depend on the moments' scales.
  const Eigen::VectorXd s = omega.diagonal().cwiseSqrt().cwiseInverse();
  Eigen::LLT<Eigen::MatrixXd> corr(s.asDiagonal() * omega * s.asDiagonal());
  // Two moments with correlation r give the diagonal 1, sqrt(1 - r^2), so the cut falls near 1 -
  // r^2 = 1e-14.
  if (corr.info() != Eigen::Success || corr.matrixLLT().diagonal().minCoeff() < 1e-7) {
    f.why = "the moments' covariance is singular to working precision (some moments are combinations of others "
            "across the panel's households)";
    return f;
  }
  f.llt.emplace(omega);
  if (f.llt->info() != Eigen::Success) {
    // Emptied so that llt holds a value exactly when why is empty.
    f.llt.reset();
    f.why = "the moments' covariance is not positive definite";
  }
  return f;
}

double chi_square_upper(double statistic, int df) {
  // Chi-square with 0 degrees of freedom is a point mass at 0, and Boost accepts only positive
  // ones.
  if (df <= 0) return statistic > 0 ? 0.0 : 1.0;
  if (!(statistic > 0)) return 1.0;
  const boost::math::chi_squared_distribution<double> chi(df);
  // The complement keeps the precision of small tails, where 1 - cdf would round to 0.
  return boost::math::cdf(boost::math::complement(chi, statistic));
}

namespace {

template <class Lower>
ChiSquareTest fit_test_with(const Lower& L, const Eigen::VectorXd& r, const Eigen::MatrixXd& d) {
  if (d.rows() != r.size() || L.rows() != r.size())
    throw std::invalid_argument("fit test: D, r and Omega differ in their moments");
  // With Omega = L L': a = L^-1 r, G = L^-1 D; T = a'a - (G'a)'(G'G)^-1 (G'a).
  const Eigen::VectorXd a = L.solve(r);
  const Eigen::MatrixXd g = L.solve(d);
  const Eigen::VectorXd ga = g.transpose() * a;
  const Eigen::LDLT<Eigen::MatrixXd> gg(g.transpose() * g);
  ChiSquareTest t;
  // The squared length of a less that of its projection on G's columns: a = (3, 4) and G = (1, 0)'
  // give 25 - 9 = 16 with 2 - 1 = 1 degree of freedom.
  t.statistic = a.squaredNorm() - ga.dot(gg.solve(ga));
  t.df = static_cast<int>(r.size() - d.cols());
  t.p_value = chi_square_upper(t.statistic, t.df);
  return t;
}

template <class Lower>
Eigen::MatrixXd classical_with(const Lower& L, const Eigen::MatrixXd& d) {
  const Eigen::MatrixXd g = L.solve(d);
  return (g.transpose() * g).inverse();
}

}  // namespace

ChiSquareTest fit_test(const Eigen::LLT<Eigen::MatrixXd>& omega, const Eigen::VectorXd& r, const Eigen::MatrixXd& d) {
  return fit_test_with(omega.matrixL(), r, d);
}

ChiSquareTest fit_test(const Eigen::MatrixXd& lower, const Eigen::VectorXd& r, const Eigen::MatrixXd& d) {
  return fit_test_with(lower.triangularView<Eigen::Lower>(), r, d);
}

ChiSquareTest nested_test(const ChiSquareTest& restricted, const ChiSquareTest& wider) {
  ChiSquareTest t;
  // The moment count cancels: 10 moments with 3 and 5 free parameters give 7 - 5 = 2.
  t.df = restricted.df - wider.df;
  if (t.df <= 0) throw std::invalid_argument("nested test: the restricted model must have fewer free parameters");
  t.statistic = std::max(0.0, restricted.statistic - wider.statistic);
  t.p_value = chi_square_upper(t.statistic, t.df);
  return t;
}

Eigen::MatrixXd sandwich(const Eigen::MatrixXd& d, const Eigen::VectorXd& w, const Eigen::MatrixXd& meat) {
  // The bread is symmetric, so it stands on both sides untransposed; D'WD must be invertible.
  const Eigen::MatrixXd bread = (d.transpose() * w.asDiagonal() * d).inverse();
  return bread * meat * bread;
}

Eigen::MatrixXd classical_covariance(const Eigen::LLT<Eigen::MatrixXd>& omega, const Eigen::MatrixXd& d) {
  return classical_with(omega.matrixL(), d);
}

Eigen::MatrixXd classical_covariance(const Eigen::MatrixXd& lower, const Eigen::MatrixXd& d) {
  return classical_with(lower.triangularView<Eigen::Lower>(), d);
}

}  // namespace hhinc::inference
