// The report's classical standard errors against the spread of estimates over simulated
// studies of one truth.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>

#include "TestSupport.hpp"

namespace fs = std::filesystem;
using namespace testsupport;

// Over simulated samples from one truth, the spread of the estimates matches the
// classical standard errors within sampling error (16 draws: about 18% either way).
TEST(MonteCarlo, SpreadOfEstimatesMatchesTheClassicalErrors) {
  TempDir dir;
  const std::vector<std::string> params = {"rho", "theta1", "b0", "sdeta1", "sdeps1", "phi10"};
  std::map<std::string, std::vector<double>> estimates, errors;
  for (int seed = 101; seed <= 116; ++seed) {
    const fs::path s = dir / ("s" + std::to_string(seed));
    simulate(s, {"--seed", std::to_string(seed), "--noise", "0.5"});
    ASSERT_EQ(run_estimator(s).status, 0);
    const Result r = run_program(HHINC_REPORT_BIN, {s.string()}, dir.path());
    ASSERT_EQ(r.status, 0) << r.err;
    for (const auto& row : read_csv(s / "report/estimates.csv"))
      if (std::find(params.begin(), params.end(), row[0]) != params.end()) {
        estimates[row[0]].push_back(std::stod(row[1]));
        errors[row[0]].push_back(std::stod(row[2]));
      }
    fs::remove_all(s);
  }
  for (const auto& p : params) {
    const auto& e = estimates[p];
    ASSERT_EQ(e.size(), 16u) << p;
    double mean = 0, se = 0;
    for (std::size_t i = 0; i < e.size(); ++i) mean += e[i] / 16, se += errors[p][i] / 16;
    double var = 0;
    for (double v : e) var += (v - mean) * (v - mean) / 15;
    const double ratio = std::sqrt(var) / se;
    EXPECT_GT(ratio, 0.55) << p;
    EXPECT_LT(ratio, 1.6) << p;
  }
}
