// Over simulated panels of households with one row each, the mean of the errors clustered
// by household against the heteroskedasticity-robust ones.
#include <gtest/gtest.h>

#include <Eigen/Dense>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <map>
#include <optional>
#include <algorithm>
#include <memory>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "GetData.hpp"
#include "Moments.hpp"
#include "SimTruth.hpp"
#include "Normals.hpp"
#include "TestSupport.hpp"
#include "fit/ModelJacobian.hpp"
#include "moments/Influence.hpp"
#include "moments/MomentBuilder.hpp"
#include "moments/Panel.hpp"
#include "report/Inference.hpp"
#include "report/PanelErrors.hpp"
#include "sim/PanelSim.hpp"

namespace fs = std::filesystem;
using namespace testsupport;
using namespace hhinc;
using moments::Centering;
using moments::MomentOptions;
using moments::PanelMoments;
using moments::nmoments;

// In expectation the clustered errors are the robust ones. With one row per household
// the robust meat has f_k^2 = S_k^2 (m_k - mu_k)^2 where the clustered has
// S_k^2 sum_h phi_hk^2; at the truth, for n normal households of variance s2 in a cell
// (unweighted, centered), with the divisor n (m_k = s2 chi2(n - 1) / n)
//   E (m - s2)^2      = (2n - 1) s2^2 / n^2,
//   E sum_h phi_h^2   = 2 (n - 1)(n - 2) s2^2 / n^3,
// and with the divisor n - 1 (m_k = s2 chi2(n - 1) / (n - 1), its phi n / (n - 1) times
// the other's, as the derivative of the ratio shows)
//   E (m - s2)^2      = 2 s2^2 / (n - 1),
//   E sum_h phi_h^2   = 2 (n - 2) s2^2 / (n (n - 1)),
// so with n alike in every cell each element of E[robust meat] is c(n) times that of
// E[clustered meat], with one bread: c(n) = n (2n - 1) / (2 (n - 1)(n - 2)) for the
// divisor n (c(10) = 1.319, c(100) = 1.026) and n / (n - 2) for n - 1 (1.25, 1.020): the
// ratio of the mean robust to the mean clustered variance over panels is c(n) -> 1 (the
// clustered form is the low one, as the uncorrected sandwich is). In one sample they are
// not equal: f_k^2 is a single draw of the moment's error (relative sd sqrt(2)),
// sum_h phi^2 an estimate of its variance from n households.
//
// Here: every (age cell, year) variance of the model at the truth, n households each,
// J the exact Jacobian of the residuals at the truth over those 828 moments (all 53
// parameters are identified by them), 120 panels, each with both divisors. Over six sets
// of seeds the mean over the parameters of (robust / clustered) / c(n) (divisor n) ran
// from 0.986 to 1.013 at n = 100 and from 0.980 to 1.019 at n = 10 (sd 0.01 and 0.015);
// on these seeds each parameter's is within 0.11 of 1, for both divisors: bounds 0.05 for
// the mean and 0.2 for each. A meat off by (n - 1) / n, the other divisor's c, or the
// squared residuals' expectation taken for the clustered one (c = 1), misses the mean at
// n = 10 by 5% to 24%.
TEST(OneMomentPerHousehold, RobustErrorsAgreeInExpectation) {
  std::vector<std::int32_t> age, year, lag;
  for (int y = 1; y <= param::nyears; ++y)
    for (int a = 1; a <= param::nages; ++a) {
      age.push_back(a);
      year.push_back(y);
      lag.push_back(0);
    }
  const auto m = static_cast<Eigen::Index>(age.size());
  const std::vector<double> truth = sim::builtin_truth();
  std::vector<double> mu(age.size()), zero(age.size(), 0.0);
  {
    const std::vector<float> one(age.size(), 1.0f);
    fit::weighted_residuals(truth.data(), {age, year, lag, one}, zero.data(), mu.data());
    for (double& v : mu) v = -v;  // 0 - mu, weight 1
  }
  const moments::Divisor divisors[] = {moments::Divisor::pairs_minus_one, moments::Divisor::pairs};
  for (const int n : {100, 10}) {
    SCOPED_TRACE("n = " + std::to_string(n));
    const std::vector<float> S(age.size(), fit::moment_weight(n));
    Eigen::MatrixXd jac(m, fit::nparams);
    fit::residual_jacobian(truth.data(), {age, year, lag, S}, jac.data());
    const double c[] = {n / (n - 2.0), n * (2.0 * n - 1) / (2.0 * (n - 1) * (n - 2))};

    std::vector<double> robust[2], clustered[2];
    std::vector<int> identified[2];
    for (int d = 0; d < 2; ++d) {
      robust[d].assign(fit::nparams, 0.0);
      clustered[d].assign(fit::nparams, 0.0);
      identified[d].assign(fit::nparams, 0);
    }
    constexpr int panels = 120;
    for (int p = 0; p < panels; ++p) {
      Normals normal(1000 * static_cast<std::uint64_t>(n) + static_cast<std::uint64_t>(p));
      std::string csv = "id,year,age,value\n";
      char t[96];
      long id = 0;
      for (Eigen::Index k = 0; k < m; ++k)
        for (int i = 0; i < n; ++i) {
          std::snprintf(t, sizeof t, "%ld,%d,%d,%.17g\n", ++id, 1986 + year[static_cast<std::size_t>(k)],
                        24 + age[static_cast<std::size_t>(k)], std::sqrt(mu[static_cast<std::size_t>(k)]) * normal());
          csv += t;
        }
      report::StudyPanel panel;
      panel.read = moments::read_panel_text(csv, {}, "cells.csv");
      for (int d = 0; d < 2; ++d) {
        panel.manifest.moments.divisor = divisors[d];
        panel.set = moments::build_moments(panel.read.panel, panel.manifest.moments);
        panel.builder_row.clear();
        auto data = std::make_unique<MomentData>();
        for (int k = 0; k < nmoments; ++k) {
          const moments::MomentLabel l = moments::moment_label(k);
          data->age(k + 1) = l.cell;
          data->year(k + 1) = l.y;
          data->lag(k + 1) = l.lag;
          data->nobs(k + 1) = static_cast<std::int32_t>(panel.set.count[static_cast<std::size_t>(k)]);
          data->cov(k + 1) = panel.set.value[static_cast<std::size_t>(k)];
          panel.builder_row.push_back(k);
        }
        const Moments study(std::move(data));
        std::vector<int> rows(age.size());
        Eigen::VectorXd f(m);
        for (Eigen::Index i = 0; i < m; ++i) {
          const auto at = static_cast<std::size_t>(i);
          rows[at] = moments::moment_index(age[at], year[at], 0);
          ASSERT_EQ(panel.set.count[static_cast<std::size_t>(rows[at])], n);
          f(i) = static_cast<double>(S[at]) * (panel.set.value[static_cast<std::size_t>(rows[at])] - mu[at]);
        }
        const report::StandardErrors se =
            report::standard_errors(jac, f, report::household_cluster_meat(panel, study, rows));
        for (int j = 0; j < fit::nparams; ++j) {
          const auto at = static_cast<std::size_t>(j);
          if (!se.identified[at]) continue;
          ++identified[d][at];
          robust[d][at] += se.robust[at] * se.robust[at];
          clustered[d][at] += se.clustered[at] * se.clustered[at];
        }
      }
    }
    for (int d = 0; d < 2; ++d) {
      SCOPED_TRACE(d == 0 ? "divisor n - 1" : "divisor n");
      double mean = 0;
      for (int j = 0; j < fit::nparams; ++j) {
        const auto at = static_cast<std::size_t>(j);
        ASSERT_EQ(identified[d][at], panels) << "parameter " << j + 1;
        const double ratio = robust[d][at] / clustered[d][at] / c[d];
        EXPECT_NEAR(ratio, 1.0, 0.2) << "parameter " << j + 1;
        mean += ratio / fit::nparams;
      }
      EXPECT_NEAR(mean, 1.0, 0.05);
      std::printf("n = %d, %s: mean (robust / clustered) / c(n) %.4f\n", n, d == 0 ? "divisor n - 1" : "divisor n", mean);
      RecordProperty("mean_ratio_over_c_n" + std::to_string(n) + (d == 0 ? "_minus_one" : ""), std::to_string(mean));
    }
  }
}
