// The fit units' residuals against the estimator's objective, and their Jacobian against
// central differences of that objective.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "FitSupport.hpp"
#include "ObjFunction.hpp"
#include "fit/ModelJacobian.hpp"

using namespace hhinc;
using fitsupport::MomentSet;

namespace {

constexpr int m = param::nmoments, n = fit::nparams;

std::vector<double> truth_vector() {
  std::ifstream in(std::string(HHINC_SOURCE_DIR) + "/data/truth.txt");
  std::vector<double> x;
  for (double v; in >> v;) x.push_back(v);
  return x;
}

class SampleMoments : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    fpmode::set_flush_to_zero();
    moments_ = new MomentSet(fitsupport::load(std::string(HHINC_SOURCE_DIR) + "/data"));
    fitted_ = new std::vector<double>(fitsupport::batch_fit(*moments_).x);
  }
  static void TearDownTestSuite() {
    delete moments_;
    delete fitted_;
  }
  void SetUp() override { fpmode::set_flush_to_zero(); }

  static std::vector<double> objective(const std::vector<double>& x) { return fitsupport::objective(*moments_, x); }

  // Named points of the parameter space.
  static std::vector<std::pair<std::string, std::vector<double>>> points() {
    std::vector<std::pair<std::string, std::vector<double>>> p;
    p.emplace_back("start", fitsupport::start_vector());
    p.emplace_back("fitted", *fitted_);
    std::vector<double> z = *fitted_;
    z[8 + 4] = 1e-5;    // phi(5)
    z[29] = -2e-4;      // phi(22) = phi(23)
    z[29 + 10] = 0.0;   // pi(10)
    z[29 + 23] = 3e-6;  // pi(23)
    p.emplace_back("factors near zero", z);
    std::vector<double> s = truth_vector();
    s[0] = -0.4, s[1] = -0.3, s[2] = 0.6;  // rho and theta of either sign
    s[3] = -0.5, s[4] = -0.093;            // b0 < 0 and a profile that turns negative
    s[20] = -1.1, s[40] = -0.9;            // negative factors
    p.emplace_back("mixed signs", s);
    return p;
  }

  static MomentSet* moments_;
  static std::vector<double>* fitted_;
};
MomentSet* SampleMoments::moments_ = nullptr;
std::vector<double>* SampleMoments::fitted_ = nullptr;

bool same_bits(const std::vector<double>& a, const std::vector<double>& b) {
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0;
}

TEST_F(SampleMoments, ResidualsHaveTheObjectivesBits) {
  auto cases = points();
  std::vector<double> e = truth_vector();
  e[5] = std::numeric_limits<double>::quiet_NaN();  // b2: year 1 stays finite
  cases.emplace_back("NaN in the profile", e);
  e = truth_vector();
  e[8] = 1e200;  // the persistent variance overflows
  cases.emplace_back("overflow", e);
  e = truth_vector();
  e[30] = 1e-160;  // transitory variances below the normal range: flushed to zero
  e[0] = 1.07;     // and an explosive persistent component
  cases.emplace_back("subnormal and explosive", e);

  const fit::MomentModel model(moments_->layout());
  std::vector<double> f(m);
  for (const auto& [name, x] : cases) {
    model.residuals(x.data(), moments_->cov.data(), f.data());
    EXPECT_TRUE(same_bits(f, objective(x))) << name;
  }

  // MomentSet whose lag reaches before the cell's history, in shuffled order.
  MomentSet odd = *moments_;
  for (int k = 0; k < m; ++k)
    if (odd.age[k] == 2 && odd.lag[k] == 1) odd.lag[k] = 5 + odd.year[k] % 20;
  for (int k = m - 1; k > 0; --k) {
    const int j = (k * 7919) % (k + 1);
    for (auto* v : {&odd.age, &odd.year, &odd.lag, &odd.nobs}) std::swap((*v)[k], (*v)[j]);
    std::swap(odd.weight[k], odd.weight[j]);
    std::swap(odd.cov[k], odd.cov[j]);
  }
  odd.core = fitsupport::core_of(odd);
  const fit::MomentModel shuffled(odd.layout());
  for (const auto& [name, x] : cases) {
    shuffled.residuals(x.data(), odd.cov.data(), f.data());
    EXPECT_TRUE(same_bits(f, fitsupport::objective(odd, x))) << "shuffled, " << name;
  }
}

// Five-point central differences of the estimator's objective, column by column, with
// step h_j = 1e-4 * max(|x_j|, floor_j), the floor of b1..b4 shrinking with the power of
// the year it multiplies (t <= 22). Truncation error is h^4 f^(5) / 30: the residuals are
// polynomials in each parameter (square roots only of products of squares), of degree up
// to 2 * 36 in rho, which bounds it near 1e-12 of the column's scale (measured: error
// falling as h^4 down to 1e-4, then rising as 1/h). Rounding error is about
// 1.5 eps F_k / h_j, F_k = weight * (|data| + |model|) being the size of the numbers the
// residual is formed from. So each entry must lie within
//   1e-9 * (the column's largest entry) + 4 eps F_k / h_j,
// about 1e3 times the truncation and 3 times the rounding estimate. A wrong or missing
// term shows at the size of the entry itself, as does a factor of 2 or a sign in a column
// whose parameter is near 0 (where the second term dominates). Weights: the float roots.
TEST_F(SampleMoments, JacobianAgreesWithCentralDifferences) {
  const fit::MomentModel model(moments_->layout());
  const double eps = std::numeric_limits<double>::epsilon();
  std::vector<double> jac(static_cast<std::size_t>(m) * n);
  for (const auto& [name, x] : points()) {
    model.jacobian(x.data(), jac.data());
    const auto f0 = objective(x);
    double worst = 0;
    int worst_col = -1;
    for (int j = 0; j < n; ++j) {
      double floor = 0.1;
      if (j >= 4 && j <= 7) floor = 0.1 / std::pow(22.0, j - 3);
      const double h = 1e-4 * std::max(std::fabs(x[j]), floor);
      auto at = [&](double step) {
        std::vector<double> y = x;
        y[j] += step;
        return objective(y);
      };
      const auto f2 = at(2 * h), f1 = at(h), b1 = at(-h), b2 = at(-2 * h);
      const double* col = jac.data() + static_cast<std::size_t>(m) * j;
      double big = 0;
      for (int k = 0; k < m; ++k) big = std::max(big, std::fabs(col[k]));
      // (A factor at exactly 0 has a zero column: the residuals are even in it.)
      for (int k = 0; k < m; ++k) {
        const double w = moments_->weight[k], data = moments_->cov[k];
        const double size = w * (std::fabs(data) + std::fabs(data - f0[k] / w));
        const double bound = 1e-9 * big + 4 * eps * size / h;
        const double fd = ((b2[k] - f2[k]) + 8.0 * (f1[k] - b1[k])) / (12.0 * h);
        const double err = std::fabs(fd - col[k]);
        if (err / bound > worst) worst = err / bound, worst_col = j;
        ASSERT_LE(err, bound) << name << ": moment " << k + 1 << ", parameter " << j + 1 << ": analytic " << col[k]
                              << ", differences " << fd;
      }
    }
    std::printf("%-18s largest difference %.2f of its bound (parameter %d)\n", name.c_str(), worst, worst_col + 1);
  }
}

TEST_F(SampleMoments, RowsAreTheColumnsScaled) {
  const fit::MomentModel model(moments_->layout());
  const auto x = points()[2].second;
  std::vector<double> cols(static_cast<std::size_t>(m) * n), rows(cols.size());
  double scale[n];
  for (int j = 0; j < n; ++j) scale[j] = j % 3 == 0 ? 1.0 : 0.5 + j;
  model.jacobian(x.data(), cols.data());
  model.jacobian_rows(x.data(), scale, rows.data());
  for (int k = 0; k < m; ++k)
    for (int j = 0; j < n; ++j)
      ASSERT_EQ(rows[static_cast<std::size_t>(n) * k + j], cols[k + static_cast<std::size_t>(m) * j] * scale[j])
          << k << " " << j;
  // The one-shot form gives the same matrix.
  std::vector<double> once(cols.size());
  fit::residual_jacobian(x.data(), moments_->layout(), once.data());
  EXPECT_TRUE(same_bits(once, cols));
}

// The gradient and column norms formed row by row are the sums over the formed Jacobian,
// term by term in moment order: the robust solve's end-point quality relies on their bits.
TEST_F(SampleMoments, GradientSumsAreTheFormedJacobiansSums) {
  const fit::MomentModel model(moments_->layout());
  std::vector<double> jac(static_cast<std::size_t>(m) * n), f(m);
  for (const auto& [name, x] : points()) {
    model.residuals(x.data(), moments_->cov.data(), f.data());
    model.jacobian(x.data(), jac.data());
    std::vector<double> grad(n, 0.0), col2(n, 0.0), g(n), c(n);
    for (int k = 0; k < m; ++k)
      for (int j = 0; j < n; ++j) {
        const double v = jac[k + static_cast<std::size_t>(m) * j];
        grad[j] += v * f[k];
        col2[j] += v * v;
      }
    g.assign(n, 7.0);  // whatever the buffers held before
    c.assign(n, 7.0);
    model.gradient_sums(x.data(), f.data(), g.data(), c.data());
    EXPECT_TRUE(same_bits(g, grad)) << name;
    EXPECT_TRUE(same_bits(c, col2)) << name;
  }
}

// Rows taken a range at a time, with the point moving between ranges, are the rows of the
// whole evaluation: the forms kept for a point must be rebuilt when x moves by any bit.
TEST_F(SampleMoments, RowRangesAreTheWholeRows) {
  const fit::MomentModel model(moments_->layout());
  double scale[n];
  for (int j = 0; j < n; ++j) scale[j] = j % 3 == 0 ? 1.0 : 0.5 + j;
  auto pts = points();
  std::vector<double> nudged = pts[1].second;  // the fitted point, one bit apart
  nudged[7] = std::nextafter(nudged[7], 1.0);
  pts.emplace_back("fitted, b4 one bit up", nudged);
  std::vector<std::vector<double>> f(pts.size(), std::vector<double>(m)),
      jac(pts.size(), std::vector<double>(static_cast<std::size_t>(m) * n));
  fit::MomentModel::Point at;
  for (const std::size_t block : {std::size_t{1}, std::size_t{257}, std::size_t{m}}) {
    for (std::size_t b = 0; b < static_cast<std::size_t>(m); b += block) {
      const std::size_t e = std::min<std::size_t>(m, b + block);
      // Every point in turn on this range, the residuals before or after the rows.
      for (std::size_t p = 0; p < pts.size(); ++p) {
        const double* x = pts[p].second.data();
        if (p % 2 == 0) model.residual_range(at, x, moments_->cov.data(), b, e, f[p].data() + b);
        model.jacobian_row_range(at, x, scale, b, e, jac[p].data() + static_cast<std::size_t>(n) * b);
        if (p % 2 == 1) model.residual_range(at, x, moments_->cov.data(), b, e, f[p].data() + b);
      }
    }
    for (std::size_t p = 0; p < pts.size(); ++p) {
      std::vector<double> wf(m), wj(static_cast<std::size_t>(m) * n);
      model.residuals(pts[p].second.data(), moments_->cov.data(), wf.data());
      model.jacobian_rows(pts[p].second.data(), scale, wj.data());
      EXPECT_TRUE(same_bits(f[p], wf)) << pts[p].first << ", blocks of " << block;
      EXPECT_TRUE(same_bits(jac[p], wj)) << pts[p].first << ", blocks of " << block;
    }
  }
}

TEST(MomentLayout, LabelsOutsideTheGridAreRefused) {
  struct Case {
    int a, y, l;
    bool ok;
  };
  const Case cases[] = {{1, 1, 0, true}, {36, 23, 25, true}, {0, 5, 0, false}, {37, 5, 0, false},
                        {5, 0, 0, false}, {5, 24, 0, false}, {5, 5, -1, false}, {5, 5, 26, false}};
  for (const Case& c : cases) {
    const std::vector<std::int32_t> a = {3, c.a}, y = {3, c.y}, l = {0, c.l};
    const std::vector<float> w = {1.0f, 2.0f};
    if (c.ok) {
      EXPECT_NO_THROW(fit::MomentModel({a, y, l, w}));
    } else {
      try {
        fit::MomentModel({a, y, l, w});
        ADD_FAILURE() << c.a << " " << c.y << " " << c.l << " accepted";
      } catch (const std::invalid_argument& e) {
        EXPECT_NE(std::string(e.what()).find("moment 2: labels"), std::string::npos) << e.what();
      }
    }
  }
  const std::vector<std::int32_t> a = {3, 4}, y = {3, 3}, l = {0};
  const std::vector<float> w = {1.0f, 1.0f};
  EXPECT_THROW(fit::MomentModel({a, y, l, w}), std::invalid_argument);
  // The weight is the single-precision root.
  EXPECT_EQ(fit::moment_weight(2), 1.4142135381698608f);
  EXPECT_EQ(static_cast<double>(fit::moment_weight(1000)), 31.62277603149414);
}

}  // namespace
