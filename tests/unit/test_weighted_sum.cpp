// The weighted-sum test of fit: its traces against dense matrices.
#include <gtest/gtest.h>

#include <boost/math/distributions/binomial.hpp>

#include <random>
#include <vector>

#include "inference/WeightedSum.hpp"

namespace {

using namespace hhinc::inference;

// Households in blocks of q moments, each entering every moment of its block.
struct Draw {
  HouseholdInfluences influences{0};
  Eigen::MatrixXd phi;  // moments x households, dense
  Eigen::VectorXd e;    // the moments' sampling error
};

// z_h ~ N(0, Sigma_b) for the households of block b; the moments are their means, the
// error e their mean, and the influences (z_h - mean) / n as a panel's are.
Draw draw(int blocks, int q, int per_block, const Eigen::MatrixXd& sigma_root, std::mt19937_64& rng) {
  std::normal_distribution<double> normal;
  const int m = blocks * q, n = blocks * per_block;
  Draw d;
  d.influences = HouseholdInfluences(static_cast<std::size_t>(m));
  d.phi = Eigen::MatrixXd::Zero(m, n);
  d.e = Eigen::VectorXd::Zero(m);
  for (int b = 0; b < blocks; ++b) {
    Eigen::MatrixXd z(q, per_block);
    for (int h = 0; h < per_block; ++h) {
      Eigen::VectorXd u(q);
      for (int i = 0; i < q; ++i) u(i) = normal(rng);
      z.col(h) = sigma_root * u;
    }
    const Eigen::VectorXd mean = z.rowwise().mean();
    d.e.segment(b * q, q) = mean;
    for (int h = 0; h < per_block; ++h) {
      const Eigen::VectorXd phi = (z.col(h) - mean) / per_block;
      d.phi.block(b * q, b * per_block + h, q, 1) = phi;
      std::vector<std::uint32_t> k;
      for (int i = 0; i < q; ++i) k.push_back(static_cast<std::uint32_t>(b * q + i));
      d.influences.add_household(k, std::vector<double>(phi.data(), phi.data() + q));
    }
  }
  return d;
}

Eigen::MatrixXd dense(const QuadraticForm& c) {
  Eigen::MatrixXd out = c.z * c.h * c.z.transpose();
  if (c.v.size()) out += c.v.asDiagonal().toDenseMatrix();
  return out;
}

Eigen::MatrixXd correlated_root(int q) {
  // An AR(1)-like covariance with unequal variances: eigenvalues spread as moments' are.
  Eigen::MatrixXd s(q, q);
  for (int i = 0; i < q; ++i)
    for (int j = 0; j < q; ++j) s(i, j) = std::pow(0.7, std::abs(i - j)) * (1 + 0.3 * i) * (1 + 0.3 * j);
  return Eigen::LLT<Eigen::MatrixXd>(s).matrixL();
}

// Each trace equals its dense form, for the criterion, a criterion measured in other
// weights and a nested difference; the households' own pairs are what the unbiased
// estimate leaves out; the threads do not move a bit.
TEST(WeightedSum, TracesEqualTheirDenseForms) {
  std::mt19937_64 rng(7);
  const int blocks = 3, q = 5, per = 9, m = blocks * q;
  const Draw d = draw(blocks, q, per, correlated_root(q), rng);
  std::uniform_real_distribution<double> u(0.5, 2.0);
  Eigen::VectorXd w(m), v(m);
  for (int i = 0; i < m; ++i) w(i) = u(rng), v(i) = u(rng);
  Eigen::MatrixXd dw(m, 3);
  for (int i = 0; i < m; ++i) dw(i, 0) = 1, dw(i, 1) = i % q, dw(i, 2) = std::sin(i);
  const Eigen::MatrixXd dr = dw.leftCols(2);
  const Eigen::MatrixXd k = (dw.transpose() * w.asDiagonal() * dw).inverse() * dw.transpose() * w.asDiagonal();
  const Eigen::MatrixXd omega = d.phi * d.phi.transpose();
  const Eigen::MatrixXd m_w = Eigen::MatrixXd::Identity(m, m) - dw * k;
  struct Case {
    const char* name;
    QuadraticForm form;
    Eigen::MatrixXd c;
  } cases[] = {
      {"criterion", residual_form(w, dw), m_w.transpose() * w.asDiagonal() * m_w},
      {"measured", measured_form(v, dw, k), m_w.transpose() * v.asDiagonal() * m_w},
      {"nested", nested_form(w, dr, dw), Eigen::MatrixXd()},
  };
  {
    const Eigen::MatrixXd kr = (dr.transpose() * w.asDiagonal() * dr).inverse() * dr.transpose() * w.asDiagonal();
    const Eigen::MatrixXd m_r = Eigen::MatrixXd::Identity(m, m) - dr * kr;
    cases[2].c = m_r.transpose() * w.asDiagonal() * m_r - cases[0].c;
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_LT((dense(c.form) - c.c).cwiseAbs().maxCoeff(), 1e-10);
    const WeightedSumLaw law = weighted_sum_law(c.form, d.influences);
    const Eigen::MatrixXd oc = omega * c.c;
    // Over households: A_hg = phi_h' C phi_g; the sums over distinct households are the
    // full traces less the terms where two or three of the households coincide.
    const Eigen::MatrixXd a = d.phi.transpose() * c.c * d.phi, a2 = a * a;
    double own2 = 0, own3 = 0, pairs = 0;
    for (int h = 0; h < a.rows(); ++h) own2 += a(h, h) * a(h, h), own3 += std::pow(a(h, h), 3), pairs += a(h, h) * a2(h, h);
    const double scale = oc.cwiseAbs().maxCoeff() * static_cast<double>(m);
    EXPECT_NEAR(law.mean, oc.trace(), 1e-11 * scale);
    EXPECT_NEAR(law.plugin, (oc * oc).trace(), 1e-11 * scale * scale);
    EXPECT_NEAR(law.square, (oc * oc).trace() - own2, 1e-11 * scale * scale);
    EXPECT_NEAR(law.cube_plugin, (oc * oc * oc).trace(), 1e-11 * scale * scale * scale);
    EXPECT_NEAR(law.cube, (a2 * a).trace() - 3 * pairs + 2 * own3, 1e-11 * scale * scale * scale);
    const WeightedSumLaw three = weighted_sum_law(c.form, d.influences, 3);
    EXPECT_EQ(three.mean, law.mean);
    EXPECT_EQ(three.square, law.square);
    EXPECT_EQ(three.cube, law.cube);
  }
}

// A parameter the moments do not move leaves D'WD singular: the criterion's form is still
// the projection on the columns that move them.
TEST(WeightedSum, ParameterWithoutInfluenceLeavesTheFormDefined) {
  Eigen::MatrixXd d(6, 2);
  d << 1, 0, 1, 0, 2, 0, 1, 0, 3, 0, 1, 0;
  const Eigen::VectorXd w = Eigen::VectorXd::LinSpaced(6, 1, 2);
  const QuadraticForm c = residual_form(w, d);
  const Eigen::MatrixXd d1 = d.leftCols(1);
  const QuadraticForm c1 = residual_form(w, d1);
  EXPECT_TRUE(c.h.allFinite());
  EXPECT_LT((dense(c) - dense(c1)).cwiseAbs().maxCoeff(), 1e-12);
}

// A linear model fitted by weighted least squares to two blocks of 50 moments with 100
// households each (1 moment for 2 households, the batch grid's crowding at 20,000
// households), 1000 fixed-seed draws. The households' own pairs inflate the plug-in
// estimates of tr((Omega C)^2) and tr((Omega C)^3) by about the share (+12% and +26%
// measured); without them the estimates are within the centring's O(1/n) of the truth
// (-3% and -6%), so the bounds 6% and 10% catch the plug-in, and its mean over 1000 draws
// varies by about 1%. The test at 5% rejects within the binomial's central 99.9% for a
// size of 5% (31..72 of 1000; 55 measured).
TEST(WeightedSum, UnbiasedTracesAndSizeWithManyMomentsPerHousehold) {
  // Small products, one draw after another: Eigen's own threads would only wait on each other.
  Eigen::setNbThreads(1);
  std::mt19937_64 rng(2026);
  const int blocks = 2, q = 50, per = 100, m = blocks * q, draws = 1000;
  Eigen::MatrixXd sigma(q, q);
  for (int i = 0; i < q; ++i)
    for (int j = 0; j < q; ++j) sigma(i, j) = std::pow(0.7, std::abs(i - j)) * (1 + 0.3 * i) * (1 + 0.3 * j);
  const Eigen::MatrixXd root = Eigen::LLT<Eigen::MatrixXd>(sigma).matrixL();
  Eigen::MatrixXd d(m, 3);
  Eigen::VectorXd w(m);
  for (int i = 0; i < m; ++i) d(i, 0) = 1, d(i, 1) = i % q, d(i, 2) = i / q, w(i) = 1.0 / (1 + 0.1 * (i % q));
  const QuadraticForm form = residual_form(w, d);
  const Eigen::MatrixXd c = dense(form);
  Eigen::MatrixXd omega = Eigen::MatrixXd::Zero(m, m);
  for (int b = 0; b < blocks; ++b) omega.block(b * q, b * q, q, q) = sigma / per;
  const Eigen::MatrixXd oc = omega * c;
  const double square = (oc * oc).trace(), cube = (oc * oc * oc).trace();
  int rejected = 0;
  double est2 = 0, plug2 = 0, est3 = 0, plug3 = 0;
  for (int r = 0; r < draws; ++r) {
    const Draw dr = draw(blocks, q, per, root, rng);
    const WeightedSumLaw law = weighted_sum_law(form, dr.influences, 1);
    est2 += law.square / draws, plug2 += law.plugin / draws, est3 += law.cube / draws, plug3 += law.cube_plugin / draws;
    rejected += weighted_sum_test(dr.e.dot(c * dr.e), law).p_value < 0.05;  // r'Wr of the fit to theta + e
  }
  EXPECT_NEAR(est2 / square, 1, 0.06);
  EXPECT_GT(plug2 / square, 1.08);
  EXPECT_NEAR(est3 / cube, 1, 0.10);
  EXPECT_GT(plug3 / cube, 1.15);
  const boost::math::binomial_distribution<double> b(draws, 0.05);
  EXPECT_GE(rejected, boost::math::quantile(b, 0.0005));
  EXPECT_LE(rejected, boost::math::quantile(boost::math::complement(b, 0.0005)));
}

TEST(WeightedSum, NoPositiveVarianceGivesNoPValue) {
  WeightedSumLaw law;
  law.mean = 3;
  law.square = -1;
  const WeightedSumTest t = weighted_sum_test(2.0, law);
  EXPECT_TRUE(std::isnan(t.p_value));
  EXPECT_FALSE(t.why.empty());
  EXPECT_THROW(weighted_sum_law(residual_form(Eigen::VectorXd::Ones(4), Eigen::MatrixXd::Ones(4, 1)), HouseholdInfluences(5)),
               std::invalid_argument);
}

}  // namespace
