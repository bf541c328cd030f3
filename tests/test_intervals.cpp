// The bootstrap's interval arithmetic on replicates whose answers are worked by hand,
// and intervals.csv beside a finished bootstrap.
#include <gtest/gtest.h>

#include <cmath>
#include <numeric>
#include <sstream>

#include "TestSupport.hpp"
#include "boot/Bootstrap.hpp"
#include "boot/Intervals.hpp"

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
