#pragma once
// Inference for a minimum-distance fit under any weighting: the moments' covariance
// formed household by household, the sandwich with the weighting's own bread, and tests
// of the model's fit and of a restricted model against a wider one whose size is right
// under every weighting.
//
// With e the moments' sampling error, covariance Omega, D = d model / d theta (used
// moments x free parameters) and any weight W, the residuals at the fit are
// r = (I - D (D'WD)^-1 D'W) e to first order, and
//   B = Omega^-1 - Omega^-1 D (D' Omega^-1 D)^-1 D' Omega^-1
// is a generalised inverse of their covariance with r' B r = e' B e: so
//   T = r' Omega^-1 r - (D' Omega^-1 r)' (D' Omega^-1 D)^-1 (D' Omega^-1 r)
// is chi-square with m - n degrees of freedom whatever W (under optimal weighting,
// D' Omega^-1 r = 0 and T is the classical J statistic), and for nested models the
// difference of their T is chi-square with the difference in free parameters.
#include <Eigen/Dense>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace hhinc::inference {

// Omega = sum over households of phi_h phi_h', phi_h the household's influence on the
// moments (only its nonzero entries are given). Dense, m x m.
class MomentCovariance {
public:
  explicit MomentCovariance(std::size_t moments);
  // One household: the moments it enters and its influence on each.
  void add_household(std::span<const std::uint32_t> moments, std::span<const double> influence);
  // Many households at once, household i's entries at [start[i], start[i + 1]) of moments
  // and influence, each household's moments strictly ascending: the same sums as
  // add_household one at a time in the same order, the matrix's columns shared out
  // among threads (so the bits do not depend on their number).
  void add_households(std::span<const std::size_t> start, std::span<const std::uint32_t> moments,
                      std::span<const double> influence);
  std::size_t moments() const { return static_cast<std::size_t>(omega_.rows()); }
  std::size_t households() const { return households_; }
  // The full symmetric matrix (the accumulation fills one triangle).
  const Eigen::MatrixXd& matrix();
  // The matrix with its lower triangle filled (the upper is not), moved out: for
  // factor_in_place without a copy. The accumulation is empty afterwards.
  Eigen::MatrixXd release_lower();

private:
  Eigen::MatrixXd omega_;
  std::size_t households_ = 0;
  bool symmetric_ = true;
};

// Omega's Cholesky factor, or why there is none: fewer households than moments, or a
// moment with no sampling variance (a covariance without full rank), said so that a user
// knows which weighting still works.
struct Factor {
  std::optional<Eigen::LLT<Eigen::MatrixXd>> llt;
  std::string why;  // empty when factored
};
Factor factor(const Eigen::MatrixXd& omega, std::size_t households);
// The same refusals, and Omega's Cholesky factor L written over Omega's lower triangle
// (only the lower triangle is read; the upper is left as it was): no copy of an m x m
// matrix, one factorisation (of the correlations, whose factor scaled back is Omega's),
// block by block where Omega is block diagonal (the factor has no entry between blocks).
// Returns why there is none, empty when factored (omega is then L's storage).
std::string factor_in_place(Eigen::MatrixXd& omega, std::size_t households);

// The diagonal blocks of a symmetric matrix or of a lower-triangular factor, from the
// nonzeros of its lower triangle: moments that no household enters together (two birth
// cohorts) are in different blocks. Each block's indices ascending; blocks by their first.
std::vector<std::vector<Eigen::Index>> lower_blocks(const Eigen::MatrixXd& lower);

// A lower-triangular factor held as its diagonal blocks, so that solving with it costs
// the blocks' sizes, not the whole matrix's.
class BlockLower {
public:
  explicit BlockLower(const Eigen::MatrixXd& lower);
  Eigen::Index rows() const { return rows_; }
  std::size_t blocks() const { return index_.size(); }
  // x := L^-1 x, every column.
  void solve_in_place(Eigen::Ref<Eigen::MatrixXd> x) const;

private:
  Eigen::Index rows_ = 0;
  std::vector<std::vector<Eigen::Index>> index_;
  std::vector<Eigen::MatrixXd> block_;
};

struct ChiSquareTest {
  double statistic = 0;
  int df = 0;
  double p_value = 1;
};
// P(chi2(df) >= statistic).
double chi_square_upper(double statistic, int df);

// A block of Omega estimated from n households' influences (which sum to zero) over k
// moments has an inverse that is on average n / (n - k - 2) times the true one's: the
// factor by which a block is scaled so that quadratic forms in its inverse are not
// inflated. Needs n > k + 2.
inline double inverse_bias_factor(double households, double moments) {
  return households / (households - moments - 2);
}

// T above from the unweighted residuals r (data minus model, used moments) and D.
ChiSquareTest fit_test(const Eigen::LLT<Eigen::MatrixXd>& omega, const Eigen::VectorXd& r, const Eigen::MatrixXd& d);
// The same from Omega's Cholesky factor L (its lower triangle; the rest is not read).
ChiSquareTest fit_test(const Eigen::MatrixXd& lower, const Eigen::VectorXd& r, const Eigen::MatrixXd& d);

// The restricted model's T against the wider one's, on the same moments; df is the
// difference in free parameters. A small negative difference from the fits' rounding
// counts as 0.
ChiSquareTest nested_test(const ChiSquareTest& restricted, const ChiSquareTest& wider);

// The sandwich (D'WD)^-1 D'W Omega W D (D'WD)^-1 for a diagonal W (its diagonal w) and
// the meat D'W Omega W D given. Under optimal weighting the classical form
// (D' Omega^-1 D)^-1 is classical_covariance.
Eigen::MatrixXd sandwich(const Eigen::MatrixXd& d, const Eigen::VectorXd& w, const Eigen::MatrixXd& meat);
Eigen::MatrixXd classical_covariance(const Eigen::LLT<Eigen::MatrixXd>& omega, const Eigen::MatrixXd& d);
Eigen::MatrixXd classical_covariance(const Eigen::MatrixXd& lower, const Eigen::MatrixXd& d);

}  // namespace hhinc::inference
