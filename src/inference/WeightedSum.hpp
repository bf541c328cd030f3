#pragma once
// A test of fit that never inverts the moments' covariance Omega: the weighted sum of
// squared residuals S = r'Vr under a fixed diagonal V. To first order r = M e with e the
// moments' sampling error, so S = e'Ce with C = M'VM, and under the model S is a sum of
// chi-square(1) variables weighted by the eigenvalues of Omega^1/2 C Omega^1/2. Its law is
// taken as a shifted and scaled chi-square with the same first three cumulants (Pearson's
// approximation, good in the upper tail; matching two alone understates the tail when the
// weights are unequal), or with the same mean and variance where the third is not
// estimated positive.
//
// Omega is estimated from the households' influences phi_h, Omega-hat = sum_h phi_h phi_h'.
// tr(Omega-hat C) is unbiased, but tr((Omega-hat C)^2) = sum over pairs (h, g) of
// (phi_h' C phi_g)^2 holds the pairs h = g, whose expectation is not that of the others:
// with few households per moment they inflate it by about the moments per household of a
// birth cohort (0.4 at 700 households for 276 moments). They are taken off, which leaves
// an unbiased estimate of the variance.
//
// C = diag(v) + Z H Z' with Z of a few columns: the fit's own criterion, C = W - WD (D'WD)^-1 D'W,
// and the difference of two nested fits' criteria both have that shape, so every trace is
// a product of m x p matrices with Omega's blocks; no m x m matrix is formed.
#include <Eigen/Dense>

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace hhinc::inference {

// Every household's influence on the moments it enters (indices ascending), one after
// another.
class HouseholdInfluences {
public:
  explicit HouseholdInfluences(std::size_t moments) : moments_(moments) {}
  void add_household(std::span<const std::uint32_t> moments, std::span<const double> influence);
  std::size_t moments() const { return moments_; }
  std::size_t households() const { return start_.size() - 1; }
  std::span<const std::uint32_t> moments_of(std::size_t h) const {
    return {index_.data() + start_[h], start_[h + 1] - start_[h]};
  }
  std::span<const double> influence_of(std::size_t h) const {
    return {value_.data() + start_[h], start_[h + 1] - start_[h]};
  }

private:
  std::size_t moments_;
  std::vector<std::size_t> start_{0};
  std::vector<std::uint32_t> index_;
  std::vector<double> value_;
};

// C = diag(v) + Z H Z' over the used moments; v may be empty (no diagonal part).
struct QuadraticForm {
  Eigen::VectorXd v;
  Eigen::MatrixXd z, h;
};

// The fit's criterion r'Wr in the sampling error: W - WD (D'WD)^-1 D'W, W = diag(w).
QuadraticForm residual_form(const Eigen::VectorXd& w, const Eigen::MatrixXd& d);
// The criterion of a fit under another weighting (residuals r = (I - D K) e with K =
// (D'W D)^-1 D'W of the fit's own W) measured in V = diag(v): M'VM with M = I - D K.
QuadraticForm measured_form(const Eigen::VectorXd& v, const Eigen::MatrixXd& d, const Eigen::MatrixXd& k);
// A restricted model's criterion less a wider one's on the same moments and W:
// WD_w (D_w'WD_w)^-1 D_w'W - WD_r (D_r'WD_r)^-1 D_r'W.
QuadraticForm nested_form(const Eigen::VectorXd& w, const Eigen::MatrixXd& d_restricted, const Eigen::MatrixXd& d_wider);

// The law of e'Ce by its cumulants: the mean tr(Omega C), half the variance tr((Omega C)^2)
// and an eighth of the third cumulant tr((Omega C)^3), the last two over distinct
// households only (`plugin` and `cube_plugin` keep the estimates with every household).
struct WeightedSumLaw {
  double mean = 0, square = 0, cube = 0, plugin = 0, cube_plugin = 0;
  std::size_t households = 0;
};
// Households are summed block by block (moments no household enters together are in
// different blocks), each block by one thread in household order: the bits do not depend
// on the threads (0: OpenMP's default; at least two are used, the products run on them).
WeightedSumLaw weighted_sum_law(const QuadraticForm& c, const HouseholdInfluences& influences, int threads = 1);

struct WeightedSumTest {
  double statistic = 0;
  double mean = 0, sd = 0;       // of the statistic under the model
  double shift = 0, scale = 0, df = 0;  // (statistic - shift) / scale against chi-square(df)
  double p_value = 1;
  std::string why;               // when there is no p-value (the variance estimate is not positive)
};
WeightedSumTest weighted_sum_test(double statistic, const WeightedSumLaw& law);

// P(chi2(df) >= x) for a real df > 0.
double chi_square_upper_real(double x, double df);

}  // namespace hhinc::inference
