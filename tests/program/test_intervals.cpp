// The bootstrap's interval arithmetic on replicates whose answers are worked by hand,
// and intervals.csv beside a finished bootstrap.
#include <gtest/gtest.h>

#include <cmath>
#include <numeric>
#include <sstream>

#include "TestSupport.hpp"
#include "boot/Bootstrap.hpp"
#include "boot/Intervals.hpp"
#include "boot/ReplicateErrors.hpp"
#include "core/MomentSet.hpp"
#include "model/GeneralModel.hpp"
#include "moments/Influence.hpp"

namespace fs = std::filesystem;
using namespace testsupport;
using namespace hhinc::boot;

namespace {

double phi(double z) { return 0.5 * std::erfc(-z / std::sqrt(2.0)); }

// 1, 2, ..., 99 in a scrambled order: the p-quantile is 1 + 98 p.
std::vector<double> one_to_99() {
  std::vector<double> v(99);
  for (int i = 0; i < 99; ++i) v[static_cast<std::size_t>(i)] = 1 + (i * 37) % 99;
  return v;
}

TEST(Intervals, PercentileAndBiasCorrectedOnKnownReplicates) {
  const auto r = one_to_99();
  const Interval p = percentile_interval(r, 0.95);
  EXPECT_DOUBLE_EQ(p.lower, 1 + 98 * 0.025);
  EXPECT_DOUBLE_EQ(p.upper, 1 + 98 * 0.975);
  // The estimate at the median: no bias to correct, the percentile interval.
  const Interval c = bias_corrected_interval(r, 50, 0.95);
  EXPECT_NEAR(c.lower, p.lower, 1e-9);
  EXPECT_NEAR(c.upper, p.upper, 1e-9);
  // 29.5 of 99 below 30 (the tie counted half): z0 = Phi^-1(29.5 / 99), the bounds at
  // Phi(2 z0 -+ 1.959964); z0 = -0.5302 (a table of the normal), so the interval
  // moves down, by about the replicates' bias.
  const Interval low = bias_corrected_interval(r, 30, 0.95);
  const double z0 = -0.53023;  // Phi(-0.53023) = 0.29798 = 29.5 / 99
  ASSERT_NEAR(phi(z0), 29.5 / 99, 1e-5);
  EXPECT_NEAR(low.lower, 1 + 98 * phi(2 * z0 - 1.959964), 2e-3);
  EXPECT_NEAR(low.upper, 1 + 98 * phi(2 * z0 + 1.959964), 2e-3);
  EXPECT_LT(low.upper, p.upper);
  // Bias-corrected normal: mean 50, sd of 1..99 = sqrt(99 * 100 / 12) = 28.7228.
  const Interval n = bias_corrected_normal_interval(r, 40, 0.95);
  const double sd = std::sqrt(99.0 * 100.0 / 12.0), centre = 2 * 40 - 50;
  EXPECT_NEAR(n.lower, centre - 1.959964 * sd, 1e-4);
  EXPECT_NEAR(n.upper, centre + 1.959964 * sd, 1e-4);
}

// t = -2, -1, 0, 1, 2 (each replicate's deviation over its own error), the estimate's
// error 0.5: at level 0.5 the t quantiles 0.25 and 0.75 are -1 and 1, so the interval is
// 10 -+ 0.5; a replicate without an error is left out.
TEST(Intervals, StudentizedFromEachReplicatesOwnError) {
  const std::vector<double> r = {10 - 2 * 0.1, 10 - 1 * 0.3, 10, 10 + 1 * 0.2, 10 + 2 * 0.4, 99};
  const std::vector<double> se = {0.1, 0.3, 0.7, 0.2, 0.4, std::nan("")};
  const Interval i = studentized_interval(r, se, 10, 0.5, 0.5);
  EXPECT_NEAR(i.lower, 9.5, 1e-12);
  EXPECT_NEAR(i.upper, 10.5, 1e-12);
  // Skewed t: the interval leans the other way (the t's upper tail sets the lower bound).
  const Interval k = studentized_interval({10, 10, 10, 10 + 4}, {1, 1, 1, 1}, 10, 1, 0.5);
  EXPECT_NEAR(k.lower, 10 - 1, 1e-12);  // t = 0, 0, 0, 4: quantile 0.75 is 1
  EXPECT_NEAR(k.upper, 10, 1e-12);
  EXPECT_TRUE(std::isnan(studentized_interval(r, se, 10, 0, 0.95).lower));
  EXPECT_TRUE(std::isnan(studentized_interval(r, {1.0}, 10, 1, 0.95).lower));
}

// The replicate's errors against the project's clustered meat on the whole panel, and a
// draw that takes every household twice: half the variance, up to the n - 1 divisor's
// and the weights' rounding.
TEST(Intervals, ClusteredErrorsOfADrawAgreeWithTheClusteredMeat) {
  TempDir d;
  const fs::path s = d.path() / "s";
  ASSERT_EQ(run_program(HHINC_SIM_BIN, {"--panel", "1500", "--seed", "4", s.string()}, d.path()).status, 0);
  ASSERT_EQ(run_program(HHINC_MOMENTS_BIN, {(s / "panel.csv").string(), s.string()}, d.path()).status, 0);
  const StudyPanel study = load_study_panel(s.string());
  const auto model = std::make_shared<PlanModel>(
      hhinc::model::parse_model("[persistent]\nshocks = \"constant\"\n[transitory]\nma_order = 1\nshocks = "
                                "\"constant\"\n[parameters.b4]\nfixed = 0.0\n",
                                "m"),
      hhinc::core::Grid::batch());
  Plan plan;
  plan.model = model;
  const hhinc::fit::FitSummary fit = full_sample_fit(study, Solver::robust, model.get());
  ASSERT_TRUE(fit.converged);
  const auto& L = model->layout;
  const hhinc::moments::PanelMoments set = hhinc::moments::build_moments(study.read.panel, study.manifest.moments);
  const std::vector<double> se = clustered_errors(L, study.read.panel, study.manifest.moments, set, {}, fit.x);
  EXPECT_EQ(se, study_errors(study, plan, fit.x));

  const std::size_t m = L.grid().moments(), n = L.size();
  const std::vector<float> w = set.count_weights();
  std::vector<double> dmu(m * n);
  hhinc::model::model_jacobian(L, fit.x, dmu);
  std::vector<std::size_t> free;
  for (std::size_t i = 0; i < n; ++i)
    if (!L.parameters()[i].fixed) free.push_back(i);
  Eigen::MatrixXd j(m, free.size()), a(m, free.size());
  for (std::size_t col = 0; col < free.size(); ++col)
    for (std::size_t k = 0; k < m; ++k) {
      j(k, col) = w[k] * dmu[free[col] * m + k];
      a(k, col) = w[k] * j(k, col);
    }
  const Eigen::MatrixXd bread = (j.transpose() * j).inverse();
  const Eigen::MatrixXd v =
      bread * hhinc::moments::cluster_meat(study.read.panel, study.manifest.moments, set, a) * bread;
  for (std::size_t col = 0; col < free.size(); ++col)
    EXPECT_NEAR(se[free[col]], std::sqrt(v(col, col)), 1e-8 * std::sqrt(v(col, col))) << L.parameters()[free[col]].name;
  EXPECT_EQ(se[static_cast<std::size_t>(L.find("b4"))], 0.0);

  // Every household drawn twice is the panel written twice under new ids: the same
  // moments and errors, up to the order of the sums.
  const fs::path s2 = d.path() / "s2";
  fs::create_directories(s2);
  const auto rows = read_lines(s / "panel.csv");
  std::string text = rows[0] + "\n";
  for (const long shift : {0L, 1000000L})
    for (std::size_t i = 1; i < rows.size(); ++i) {
      const auto comma = rows[i].find(',');
      text += std::to_string(std::stol(rows[i].substr(0, comma)) + shift) + rows[i].substr(comma) + "\n";
    }
  write_file(s2 / "panel.csv", text);
  ASSERT_EQ(run_program(HHINC_MOMENTS_BIN, {(s2 / "panel.csv").string(), s2.string()}, d.path()).status, 0);
  const StudyPanel copies = load_study_panel(s2.string());
  const std::vector<int> twice(study.read.panel.households(), 2);
  const hhinc::moments::PanelMoments doubled = hhinc::moments::build_moments(study.read.panel, study.manifest.moments, twice);
  const std::vector<double> se2 = clustered_errors(L, study.read.panel, study.manifest.moments, doubled, twice, fit.x);
  const std::vector<double> se_copies = study_errors(copies, plan, fit.x);
  for (std::size_t i : free) {
    EXPECT_NEAR(se2[i], se_copies[i], 1e-9 * se[i]) << L.parameters()[i].name;
    EXPECT_LT(se2[i], se[i] * 0.75) << "twice the households, about 1/sqrt(2) the error";
  }
}

TEST(Intervals, NoIntervalWhereTheReplicatesCannotGiveOne) {
  const auto r = one_to_99();
  for (const Interval& i : {bias_corrected_interval(r, 0.5, 0.95), bias_corrected_interval(r, 100, 0.95),
                            percentile_interval({1.0}, 0.95), bias_corrected_normal_interval({}, 1, 0.95),
                            percentile_interval(r, 1.0), bias_corrected_interval(r, 50, 0.0)})
    EXPECT_TRUE(std::isnan(i.lower) && std::isnan(i.upper));
}

TEST(Intervals, WrittenBesideAFinishedBootstrap) {
  TempDir d;
  const fs::path s = d.path() / "s";
  ASSERT_EQ(run_program(HHINC_SIM_BIN, {"--panel", "2000", "--seed", "2", s.string()}, d.path()).status, 0);
  ASSERT_EQ(run_program(HHINC_MOMENTS_BIN, {(s / "panel.csv").string(), s.string()}, d.path()).status, 0);
  const Result b = run_program(HHINC_BOOT_BIN, {s.string(), "--replicates", "6", "--quiet"}, d.path());
  ASSERT_EQ(b.status, 0) << b.err;
  const auto lines = read_lines(s / "bootstrap/intervals.csv");
  ASSERT_EQ(lines.size(), 1u + 53 * 3);
  EXPECT_EQ(lines[0], "parameter,estimate,method,level,lower,upper,replicates");
  EXPECT_EQ(lines[1].rfind("rho,", 0), 0u);
  EXPECT_NE(lines[1].find(",percentile,0.95,"), std::string::npos) << lines[1];
  EXPECT_NE(lines[2].find(",bias_corrected_percentile,0.95,"), std::string::npos) << lines[2];
  // Each rho interval holds the percentile's bounds in order.
  std::vector<std::string> f;
  std::stringstream row(lines[1]);
  for (std::string x; std::getline(row, x, ',');) f.push_back(x);
  ASSERT_EQ(f.size(), 7u);
  EXPECT_LT(std::stod(f[4]), std::stod(f[5]));
  EXPECT_EQ(f[6], "6");
  // A shard's run writes none; the combination does.
  fs::remove_all(s / "bootstrap");
  for (const char* shard : {"0/2", "1/2"})
    ASSERT_EQ(run_program(HHINC_BOOT_BIN, {s.string(), "--replicates", "6", "--shard", shard, "--quiet"}, d.path()).status, 0);
  EXPECT_FALSE(fs::exists(s / "bootstrap/intervals.csv"));
  ASSERT_EQ(run_program(HHINC_BOOT_BIN, {s.string(), "--combine"}, d.path()).status, 0);
  EXPECT_EQ(read_lines(s / "bootstrap/intervals.csv"), lines);
}

}  // namespace
