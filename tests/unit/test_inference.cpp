// Standard errors of a least-squares fit on cases with a known answer: the textbook
// errors of a linear model, a rank-deficient Jacobian, the share of marked rows and the
// errors of what is identified when some parameters are not.
#include <gtest/gtest.h>

#include <cmath>

#include "report/Inference.hpp"

using namespace hhinc::report;


// y = a + b x + e: the classical errors are the textbook OLS ones, the robust ones HC0.
TEST(Inference, LinearModelHasTheTextbookErrors) {
  const std::vector<double> xs = {0.5, 1.0, 1.7, 2.2, 3.1, 3.9, 4.4, 5.0, 6.3, 7.1};
  const std::vector<double> es = {0.3, -0.2, 0.5, -0.6, 0.1, 0.4, -0.3, -0.1, 0.2, -0.3};
  const double a = 1.5, b = -0.7;
  const int m = static_cast<int>(xs.size());
  std::vector<double> ys;
  for (int i = 0; i < m; ++i) ys.push_back(a + b * xs[static_cast<std::size_t>(i)] + es[static_cast<std::size_t>(i)]);
  // The least-squares fit, in closed form.
  double xbar = 0, ybar = 0;
  for (int i = 0; i < m; ++i) xbar += xs[i] / m, ybar += ys[i] / m;
  double sxx = 0, sxy = 0;
  for (int i = 0; i < m; ++i) sxx += (xs[i] - xbar) * (xs[i] - xbar), sxy += (xs[i] - xbar) * (ys[i] - ybar);
  const double bhat = sxy / sxx, ahat = ybar - bhat * xbar;
  const ResidualFunction f = [&](const std::vector<double>& p, double* out) {
    for (int i = 0; i < m; ++i) out[i] = ys[i] - (p[0] + p[1] * xs[i]);
  };
  const Eigen::MatrixXd jac = central_jacobian(f, {ahat, bhat}, m, {1e-3, 1e-3});
  for (int i = 0; i < m; ++i) {
    EXPECT_NEAR(jac(i, 0), -1.0, 1e-12);
    EXPECT_NEAR(jac(i, 1), -xs[i], 1e-12);
  }
  Eigen::VectorXd res(m);
  f({ahat, bhat}, res.data());
  const StandardErrors se = standard_errors(jac, res);
  ASSERT_TRUE(se.full_rank);
  double ssr = 0, meat = 0;
  for (int i = 0; i < m; ++i) ssr += res[i] * res[i], meat += (xs[i] - xbar) * (xs[i] - xbar) * res[i] * res[i];
  const double s2 = ssr / (m - 2);
  EXPECT_NEAR(se.s2, s2, 1e-12);
  EXPECT_NEAR(se.classical[1], std::sqrt(s2 / sxx), 1e-10);
  EXPECT_NEAR(se.classical[0], std::sqrt(s2 * (1.0 / m + xbar * xbar / sxx)), 1e-10);
  EXPECT_NEAR(se.robust[1], std::sqrt(meat) / sxx, 1e-10);
}

TEST(Inference, RankDeficientJacobian) {
  Eigen::MatrixXd jac(4, 2);
  jac << 1, 2, 2, 4, 3, 6, 4, 8;
  const StandardErrors se = standard_errors(jac, Eigen::VectorXd::Ones(4));
  EXPECT_FALSE(se.full_rank);
  EXPECT_TRUE(std::isnan(se.classical[0]));
}

// y = a + b x: row k adds ((x_k - xbar) / Sxx)^2 to the variance of b (over s2), whose
// total is 1 / Sxx; the marked rows' share is their part of Sxx. For a, row k adds
// (1/m - xbar (x_k - xbar) / Sxx)^2. Shares do not depend on the residuals.
TEST(Inference, MarkedRowsShareOfEachVariance) {
  const std::vector<double> xs = {0.5, 1.0, 1.7, 2.2, 3.1, 3.9, 4.4, 5.0};
  const int m = static_cast<int>(xs.size());
  Eigen::MatrixXd jac(m, 2);
  Eigen::VectorXd f(m);
  for (int i = 0; i < m; ++i) jac(i, 0) = -1, jac(i, 1) = -xs[i], f(i) = 0.1 * ((i % 3) - 1);
  double xbar = 0;
  for (double x : xs) xbar += x / m;
  double sxx = 0;
  for (double x : xs) sxx += (x - xbar) * (x - xbar);
  struct Case {
    const char* what;
    std::vector<bool> marked;
  };
  const std::vector<Case> cases = {{"none", std::vector<bool>(8, false)},
                                   {"all", std::vector<bool>(8, true)},
                                   {"the two ends", {true, false, false, false, false, false, false, true}},
                                   {"the middle", {false, false, false, true, true, false, false, false}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const StandardErrors se = standard_errors(jac, f, {}, c.marked);
    double b = 0, a = 0, a_total = 0;
    for (int i = 0; i < m; ++i) {
      const double ai = 1.0 / m - xbar * (xs[i] - xbar) / sxx;
      a_total += ai * ai;
      if (c.marked[static_cast<std::size_t>(i)]) b += (xs[i] - xbar) * (xs[i] - xbar) / sxx, a += ai * ai;
    }
    EXPECT_NEAR(se.marked_share[1], b, 1e-12);
    EXPECT_NEAR(se.marked_share[0], a / a_total, 1e-12);
  }
  // Without marks every share is 0; an unidentified parameter has none.
  EXPECT_EQ(standard_errors(jac, f).marked_share[1], 0.0);
  Eigen::MatrixXd twice(m, 2);
  twice.col(0) = jac.col(1);
  twice.col(1) = 2 * jac.col(1);
  const StandardErrors dependent = standard_errors(twice, f, {}, std::vector<bool>(8, true));
  EXPECT_TRUE(std::isnan(dependent.marked_share[0]) || std::isnan(dependent.marked_share[1]));
  EXPECT_THROW(standard_errors(jac, f, {}, std::vector<bool>(3, true)), std::invalid_argument);
}

// Rank deficiency of every kind: the parameters the data cannot separate are named, and the
// others keep the errors of a regression on the columns that identify them.
TEST(Inference, UnidentifiedParametersAndTheErrorsOfTheRest) {
  const int m = 8;
  Eigen::VectorXd one = Eigen::VectorXd::Ones(m), x(m), z(m), wiggle(m), f(m);
  x << 0.5, 1.0, 1.7, 2.2, 3.1, 3.9, 4.4, 5.0;
  z << 1.2, -0.3, 0.8, 0.1, -1.1, 0.6, 0.9, -0.4;
  wiggle << 1, -1, 1, -1, -1, 1, -1, 1;
  f << 0.3, -0.2, 0.5, -0.6, 0.1, 0.4, -0.3, -0.1;
  const auto cols = [&](std::initializer_list<Eigen::VectorXd> c) {
    Eigen::MatrixXd j(m, static_cast<Eigen::Index>(c.size()));
    int k = 0;
    for (const auto& v : c) j.col(k++) = v;
    return j;
  };
  struct Row {
    const char* what;
    Eigen::MatrixXd jacobian;
    int rank;
    std::vector<bool> identified;
    // For the identified parameters: the full-rank regression whose errors they must have,
    // and where each of them sits in it.
    Eigen::MatrixXd reference;
    std::vector<int> at;
  };
  const std::vector<Row> rows = {
      {"a zero column", cols({one, x, 0 * one}), 2, {true, true, false}, cols({one, x}), {0, 1, -1}},
      {"two columns the same up to scale", cols({one, x, -3 * x}), 2, {true, false, false}, cols({one, x}), {0, -1, -1}},
      {"a column the sum of two", cols({one, x, one + x, z}), 3, {false, false, false, true}, cols({one, x, z}),
       {-1, -1, -1, 2}},
      // Dependence hidden in rounding-sized differences is still dependence...
      {"a column equal to another within 1e-9", cols({one, x, x + 1e-9 * wiggle}), 2, {true, false, false},
       cols({one, x}), {0, -1, -1}},
      // ... but a difference well above the threshold is information.
      {"a column apart from another by 1e-3", cols({one, x, x + 1e-3 * wiggle}), 3, {true, true, true},
       cols({one, x, x + 1e-3 * wiggle}), {0, 1, 2}},
      // Units must not decide identification: a column a million times shorter than another
      // is as informative as it.
      {"columns of very different lengths", cols({1e6 * one, 1e-6 * x}), 2, {true, true}, cols({1e6 * one, 1e-6 * x}),
       {0, 1}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    const StandardErrors se = standard_errors(row.jacobian, f);
    EXPECT_EQ(se.rank, row.rank);
    EXPECT_EQ(se.full_rank, row.rank == row.jacobian.cols());
    EXPECT_EQ(se.identified, row.identified);
    EXPECT_NEAR(se.s2, f.squaredNorm() / (m - row.rank), 1e-14);
    // The reference regression by the normal equations, independent of the QR.
    const Eigen::MatrixXd inv = (row.reference.transpose() * row.reference).inverse();
    const Eigen::MatrixXd wj = f.cwiseAbs().asDiagonal() * row.reference;
    const Eigen::MatrixXd sandwich = inv * (wj.transpose() * wj) * inv;
    for (std::size_t j = 0; j < row.identified.size(); ++j) {
      if (!row.identified[j]) {
        EXPECT_TRUE(std::isnan(se.classical[j]) && std::isnan(se.robust[j])) << j;
        continue;
      }
      const int r = row.at[j];
      EXPECT_NEAR(se.classical[j] / std::sqrt(se.s2 * inv(r, r)), 1.0, 1e-8) << j;
      EXPECT_NEAR(se.robust[j] / std::sqrt(sandwich(r, r)), 1.0, 1e-8) << j;
    }
  }
  // No observations at all: nothing identified, and no failure.
  const StandardErrors none = standard_errors(Eigen::MatrixXd(0, 3), Eigen::VectorXd(0));
  EXPECT_EQ(none.rank, 0);
  EXPECT_EQ(none.identified, std::vector<bool>(3, false));
  EXPECT_TRUE(std::isnan(none.s2) && std::isnan(none.classical[1]));
}
