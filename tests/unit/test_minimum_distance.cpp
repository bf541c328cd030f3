// Minimum-distance inference on linear models with known answers: the moments'
// covariance from households, the fit test under any weighting, the nested test and the
// sandwich.
#include <gtest/gtest.h>

#include <cstdio>
#include <random>
#include <vector>

#include "inference/MinimumDistance.hpp"

namespace {

using namespace hhinc::inference;
using Eigen::MatrixXd;
using Eigen::VectorXd;

// Households entering random subsets of the moments with random influences.
struct Panel {
  MatrixXd omega;  // sum of phi phi'
  MomentCovariance cov;
  Panel(int m, int households, std::mt19937_64& rng) : omega(MatrixXd::Zero(m, m)), cov(static_cast<std::size_t>(m)) {
    std::normal_distribution<double> z;
    std::uniform_int_distribution<int> pick(0, m - 1);
    for (int h = 0; h < households; ++h) {
      std::vector<std::uint32_t> k;
      std::vector<double> phi;
      VectorXd dense = VectorXd::Zero(m);
      for (int j = 0; j < 1 + h % 5; ++j) {
        const int i = pick(rng);
        if (dense(i) != 0) continue;
        dense(i) = z(rng) * 0.1;
        k.push_back(static_cast<std::uint32_t>(i));
        phi.push_back(dense(i));
      }
      omega += dense * dense.transpose();
      cov.add_household(k, phi);
    }
  }
};

TEST(MomentCovariance, HouseholdByHouseholdEqualsTheDenseSum) {
  std::mt19937_64 rng(3);
  Panel p(9, 200, rng);
  EXPECT_EQ(p.cov.households(), 200u);
  EXPECT_LT((p.cov.matrix() - p.omega).cwiseAbs().maxCoeff(), 1e-15);
}

TEST(MomentCovariance, UnsupportedCovarianceIsRefusedWithItsReason) {
  std::mt19937_64 rng(4);
  Panel few(30, 20, rng);
  const Factor f = factor(few.cov.matrix(), 20);
  EXPECT_FALSE(f.llt);
  EXPECT_NE(f.why.find("20 households has rank below the 30 moments"), std::string::npos) << f.why;
  // Two moments that every household moves alike.
  MatrixXd copy = MatrixXd::Identity(4, 4);
  copy(0, 1) = copy(1, 0) = 1.0;
  copy(1, 1) = 1.0;
  const Factor g = factor(copy, 100);
  EXPECT_FALSE(g.llt);
  EXPECT_NE(g.why.find("singular"), std::string::npos) << g.why;
  EXPECT_TRUE(factor(MatrixXd::Identity(4, 4), 100).llt.has_value());
}

// The weighted fit of a linear model: theta = (D'WD)^-1 D'W mhat.
VectorXd fit(const MatrixXd& d, const MatrixXd& w, const VectorXd& mhat) {
  return (d.transpose() * w * d).ldlt().solve(d.transpose() * w * mhat);
}

TEST(FitTest, StatisticIsTheSameQuadraticFormOfTheErrorUnderEveryWeighting) {
  std::mt19937_64 rng(5);
  const int m = 12, n = 3;
  Panel p(m, 400, rng);
  const MatrixXd omega = p.cov.matrix();
  const Factor f = factor(omega, 400);
  ASSERT_TRUE(f.llt) << f.why;
  std::normal_distribution<double> z;
  MatrixXd d(m, n);
  for (int i = 0; i < m; ++i)
    for (int j = 0; j < n; ++j) d(i, j) = z(rng);
  VectorXd e(m), theta(n);
  for (int i = 0; i < m; ++i) e(i) = z(rng) * 0.05;
  theta << 0.5, -1.0, 2.0;
  const VectorXd mhat = d * theta + e;
  const MatrixXd oi = omega.inverse();
  const MatrixXd b = oi - oi * d * (d.transpose() * oi * d).inverse() * d.transpose() * oi;
  const double want = e.dot(b * e);
  VectorXd w(m);
  for (int i = 0; i < m; ++i) w(i) = 0.5 + std::uniform_real_distribution<double>()(rng);
  const std::vector<MatrixXd> weights = {MatrixXd::Identity(m, m), MatrixXd(w.asDiagonal()), oi};
  for (const MatrixXd& wm : weights) {
    const VectorXd r = mhat - d * fit(d, wm, mhat);
    const ChiSquareTest t = fit_test(*f.llt, r, d);
    EXPECT_NEAR(t.statistic, want, 1e-9 * want);
    EXPECT_EQ(t.df, m - n);
  }
  // Under optimal weighting it is the classical J statistic.
  const VectorXd r = mhat - d * fit(d, oi, mhat);
  EXPECT_NEAR(fit_test(*f.llt, r, d).statistic, r.dot(oi * r), 1e-9 * want);
}

// Size and power by Monte Carlo. 4,000 draws: the number of rejections at 5% of a true
// model is Binomial(4000, 0.05), mean 200, sd 13.8; the bounds 145..255 are 4 sd.
TEST(FitTest, SizeAndPowerOfTheFitAndNestedTests) {
  std::mt19937_64 rng(6);
  const int m = 20, n = 4, draws = 4000;
  Panel p(m, 600, rng);
  const MatrixXd omega = p.cov.matrix();
  const Factor f = factor(omega, 600);
  ASSERT_TRUE(f.llt) << f.why;
  const MatrixXd lo = f.llt->matrixL();
  std::normal_distribution<double> z;
  MatrixXd d(m, n + 1);
  for (int i = 0; i < m; ++i)
    for (int j = 0; j <= n; ++j) d(i, j) = z(rng);
  const MatrixXd wide = d.leftCols(n), narrow = d.leftCols(n - 1);
  VectorXd theta(n + 1);
  theta << 1.0, 0.5, -0.5, 0.0, 0.0;
  VectorXd wdiag = omega.diagonal().cwiseInverse();  // diagonally weighted
  const MatrixXd w = wdiag.asDiagonal();
  int fit_rejects = 0, nested_rejects = 0, misspecified_rejects = 0;
  MatrixXd cov_sum = MatrixXd::Zero(n, n);
  for (int r = 0; r < draws; ++r) {
    VectorXd u(m);
    for (int i = 0; i < m; ++i) u(i) = z(rng);
    const VectorXd e = lo * u;
    // The wider model is true; the narrow one drops a parameter that is 0.
    const VectorXd mhat = d * theta + e;
    const VectorXd tw = fit(wide, w, mhat), tn = fit(narrow, w, mhat);
    const ChiSquareTest a = fit_test(*f.llt, mhat - wide * tw, wide);
    const ChiSquareTest b = fit_test(*f.llt, mhat - narrow * tn, narrow);
    fit_rejects += a.p_value < 0.05;
    nested_rejects += nested_test(b, a).p_value < 0.05;
    cov_sum += (tw - theta.head(n)) * (tw - theta.head(n)).transpose();
    // Misspecified: the omitted direction carries a clear effect.
    const VectorXd bad = mhat + d.col(n) * 8.0 * std::sqrt(omega.diagonal().mean());
    misspecified_rejects += fit_test(*f.llt, bad - wide * fit(wide, w, bad), wide).p_value < 0.05;
  }
  std::printf("rejections of %d: fit %d, nested %d, misspecified %d\n", draws, fit_rejects, nested_rejects,
              misspecified_rejects);
  EXPECT_GE(fit_rejects, 145);
  EXPECT_LE(fit_rejects, 255);
  EXPECT_GE(nested_rejects, 145);
  EXPECT_LE(nested_rejects, 255);
  EXPECT_GE(misspecified_rejects, 0.9 * draws);
  // The sandwich against the spread of the estimates over draws: each variance is
  // estimated from 4,000 draws to about 2.2%, so 10% is 4.5 of its sd.
  const MatrixXd meat = wide.transpose() * w * omega * w * wide;
  const MatrixXd v = sandwich(wide, wdiag, meat);
  const MatrixXd spread = cov_sum / draws;
  for (int j = 0; j < n; ++j) EXPECT_NEAR(spread(j, j) / v(j, j), 1.0, 0.1) << j;
  // The classical form is the sandwich of optimal weighting.
  const MatrixXd oi = omega.inverse();
  const MatrixXd bread = (wide.transpose() * oi * wide).inverse();
  EXPECT_LT((classical_covariance(*f.llt, wide) - bread).cwiseAbs().maxCoeff(), 1e-9 * bread.cwiseAbs().maxCoeff());
}

TEST(ChiSquare, UpperTail) {
  EXPECT_NEAR(chi_square_upper(3.841458820694124, 1), 0.05, 1e-12);
  EXPECT_NEAR(chi_square_upper(18.307038053275146, 10), 0.05, 1e-12);
  EXPECT_EQ(chi_square_upper(0.0, 5), 1.0);
}

}  // namespace
