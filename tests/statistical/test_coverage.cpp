// Monte Carlo of the clustered standard errors through the whole chain: panels drawn from
// the model by hhinc-sim --panel, moments by hhinc-moments, the study loaded as the
// report loads it, the robust fit, the report's central-difference Jacobian and the
// household meat; and the household bootstrap of hhinc-boot against those errors.
#include <gtest/gtest.h>

#include <Eigen/Core>
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <limits>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "GetData.hpp"
#include "MakeGuess.hpp"
#include "ObjFunction.hpp"
#include "ParameterVector.hpp"
#include "SimTruth.hpp"
#include "TestSupport.hpp"
#include "fit/RobustFit.hpp"
#include "platform/FpMode.hpp"
#include "report/Inference.hpp"
#include "report/PanelErrors.hpp"

namespace fs = std::filesystem;
using namespace testsupport;
using namespace hhinc;

namespace {

// A study made from a simulated panel, as a user makes one.
::testing::AssertionResult make_study(const fs::path& root, long households, std::uint64_t seed) {
  const Result sim = run_program(
      HHINC_SIM_BIN, {"--panel", std::to_string(households), "--seed", std::to_string(seed), root.string()},
      root.parent_path());
  if (sim.status != 0) return ::testing::AssertionFailure() << "hhinc-sim: " << sim.err;
  const Result mom = run_program(HHINC_MOMENTS_BIN, {(root / "panel.csv").string(), root.string()}, root.parent_path());
  if (mom.status != 0) return ::testing::AssertionFailure() << "hhinc-moments: " << mom.err;
  return ::testing::AssertionSuccess();
}

struct PanelEstimate {
  bool ok = false;
  std::string why;  // when not ok
  std::vector<double> x;
  report::StandardErrors se;
};

// The study's moments fitted by the robust solve from the estimator's start (or taken at
// `at`), with the errors the report forms there: J over the moments with a count, the
// clustered meat from the panel that panel.json names.
PanelEstimate estimate(const fs::path& root, const std::vector<double>& at = {}) {
  fpmode::ensure_flush_to_zero();
  PanelEstimate out;
  const auto moments = getdata(root / "inputdata/hhinc");
  std::string why_not;
  const auto panel = report::load_study_panel(root, moments->data(), why_not);
  if (!panel) {
    out.why = "no usable panel: " + why_not;
    return out;
  }
  if (at.empty()) {
    const auto s = starting_vector(makeguess());
    const fit::FitSummary r = fit::robust_fit(*moments, std::vector<double>(s.begin(), s.end()));
    if (!r.converged) {
      out.why = r.outcome;
      return out;
    }
    out.x.assign(r.x.begin(), r.x.end());
  } else {
    out.x = at;
  }

  ObjFunction objective(*moments);
  objective.set_team(1);  // the panels already run side by side
  const int m = moments->count();
  const report::ResidualFunction f = [&](const std::vector<double>& x, double* v) { objective.evaluate(x.data(), v); };
  const Eigen::MatrixXd jac = report::central_jacobian(f, out.x, m, report::model_steps(out.x));
  Eigen::VectorXd res(m);
  objective.evaluate(out.x.data(), res.data());
  std::vector<int> rows;
  for (int k = 1; k <= m; ++k)
    if (moments->data().nobs(k) > 0) rows.push_back(k - 1);
  Eigen::MatrixXd jac_used(static_cast<Eigen::Index>(rows.size()), jac.cols());
  Eigen::VectorXd res_used(static_cast<Eigen::Index>(rows.size()));
  for (std::size_t i = 0; i < rows.size(); ++i) {
    jac_used.row(static_cast<Eigen::Index>(i)) = jac.row(rows[i]);
    res_used(static_cast<Eigen::Index>(i)) = res(rows[i]);
  }
  out.se = report::standard_errors(jac_used, res_used, report::household_cluster_meat(*panel, *moments, rows));
  out.ok = true;
  return out;
}

int threads() { return std::max(1, std::min(6, static_cast<int>(std::thread::hardware_concurrency()))); }

// f(i) for i = 0..n-1 on threads() threads, one panel to a thread.
template <class F>
void parallel_for(int n, F f) {
  Eigen::setNbThreads(1);  // no team inside Eigen's products on top of the panels' threads
  std::atomic<int> next{0};
  std::vector<std::thread> team;
  for (int t = 0; t < threads(); ++t)
    team.emplace_back([&] {
      for (int i; (i = next.fetch_add(1)) < n;) f(i);
    });
  for (auto& t : team) t.join();
}

constexpr int headline[] = {xvec::rho, xvec::theta1, xvec::b0, xvec::sdeta, xvec::sdeps};

// What the interval is about: the parameter, or its size when its sign is not identified.
double about(int i, double v) { return xvec::sign_free(i) ? std::fabs(v) : v; }

// 200 panels of 40,000 households (about 690 per age cell and year), seeds 1000..1199.
//
// Size. The estimator has a finite-sample bias in theta1 that the errors do not and should
// not carry: measured over 40 to 200 panels, theta1 averaged 0.299 (sd 0.047) at 5,000
// households, 0.286 at 10,000, 0.263 (sd 0.025) at 20,000 and 0.255 (sd 0.018) at
// 40,000, against 0.25; its coverage rose from 75% to 90% to 94%. At 5,000 one panel in
// 40 also lost sdeps1 (the transitory factors traded against it). 40,000 is the smallest
// size where the bias is small against the spread, and the run takes half a minute on 6
// threads.
//
// Bounds. If the intervals have exactly 95% coverage, each parameter's count of covering
// panels is Binomial(200, 0.95): P(count <= 176) = 7.2e-5 and P(count = 200) = 3.5e-5, so
// the acceptance region 177..199 fails a correct chain with a chance below 1.1e-4 per
// parameter and 5.4e-4 for the five together (Bonferroni; they are not independent).
// Coverage alone is weak against errors that are too large, so the spread of the
// estimates over the panels is also held against the mean clustered error: the sd of 200
// normal draws has a relative sd of 1 / sqrt(2 * 199) = 0.050, and the mean error's own
// noise is 0.3% to 1.2% (the errors vary by 3% to 17% from panel to panel, sdeps1 the
// most); bound |spread / mean error - 1| <= 4 * 0.050 + 0.05 (that noise and the
// sandwich's O(1/n) bias) = 0.25, a chance below 1e-4 per parameter. The errors
// that treat the moments as independent miss that by far (measured: the robust errors'
// spread ratio is 4.8 for rho, 7.3 for b0, 4.5 for sdeta1 and 2.2 for sdeps1; theta1,
// which rests on short lags, 0.93).
// Measured here: covered 193, 188, 195, 195, 191 of 200 (rho, theta1, b0, sdeta1,
// sdeps1); spread / mean clustered error 0.97, 0.93, 0.98, 0.95, 1.00.
// The seeds are fixed, so the outcome is too: the chances above say how likely a correct
// chain was to be caught out by these seeds, not that the test may flake.
TEST(Coverage, ClusteredIntervalsCoverTheTruth) {
  constexpr long households = 40000;
  constexpr int panels = 200;
  TempDir dir;
  std::vector<PanelEstimate> est(panels);
  parallel_for(panels, [&](int p) {
    const fs::path root = dir / ("p" + std::to_string(p));
    const auto made = make_study(root, households, 1000 + static_cast<std::uint64_t>(p));
    if (!made) {
      est[static_cast<std::size_t>(p)].why = made.message();
      return;
    }
    est[static_cast<std::size_t>(p)] = estimate(root);
    fs::remove_all(root);  // 20 MB a panel
  });
  for (int p = 0; p < panels; ++p) ASSERT_TRUE(est[static_cast<std::size_t>(p)].ok) << "panel " << p << ": " << est[static_cast<std::size_t>(p)].why;

  const std::vector<double> truth = sim::builtin_truth();
  for (const int i : headline) {
    SCOPED_TRACE(xvec::name(i));
    const auto j = static_cast<std::size_t>(i - 1);
    int covered = 0;
    double sum = 0, sum2 = 0, se_sum = 0, robust_sum = 0;
    for (const PanelEstimate& e : est) {
      ASSERT_TRUE(e.se.identified[j]);
      const double v = about(i, e.x[j]), se = e.se.clustered[j];
      ASSERT_TRUE(std::isfinite(se) && se > 0);
      covered += std::fabs(v - about(i, truth[j])) <= 1.959963984540054 * se;
      sum += v;
      sum2 += v * v;
      se_sum += se;
      robust_sum += e.se.robust[j];
    }
    const double mean = sum / panels, spread = std::sqrt((sum2 - panels * mean * mean) / (panels - 1));
    const double ratio = spread / (se_sum / panels);
    EXPECT_GE(covered, 177);
    EXPECT_LE(covered, 199);
    EXPECT_NEAR(ratio, 1.0, 0.25);
    std::printf("%-7s covered %d/%d, spread %.5f, mean clustered error %.5f (ratio %.3f), mean robust %.5f (ratio %.2f)\n",
                xvec::name(i).c_str(), covered, panels, spread, se_sum / panels, ratio, robust_sum / panels,
                spread / (robust_sum / panels));
  }
}

// The household bootstrap (hhinc-boot, B = 200, read back as the report reads it)
// against the clustered errors at the same full-sample estimate, on 4 panels of the
// size above. Both estimate the same thing from the same panel: the bootstrap's variance
// given the panel is, to first order, the sandwich with the households' empirical
// influence, so the panel's own noise is common to both and what separates them is the
// bootstrap's Monte Carlo noise plus the estimator's nonlinearity. The sd of B replicates
// has a relative sd of about 1 / sqrt(2 (B - 1)) = 0.050; the nonlinearity is what the
// spread / mean-error ratios above show, within 0.07 of 1. Bound: |bootstrap sd /
// clustered error - 1| <= 3.5 * 0.050 + 0.1 = 0.275, a chance of about 5e-4 per ratio to
// fail a correct pair, 1% for the 20. An error that ignored the households (the robust
// one, 2 to 7 times too small for all but theta1) or a meat off by a factor of 2 is far
// outside. Measured: ratios 0.97 to 1.08 (mean 1.04) with B = 200; 0.89 to 1.20 with
// B = 50 on three other panels.
TEST(Coverage, BootstrapAgreesWithClusteredErrors) {
  constexpr long households = 40000;
  constexpr int replicates = 200;
  Eigen::setNbThreads(1);
  TempDir dir;
  for (int p = 0; p < 4; ++p) {
    SCOPED_TRACE("panel " + std::to_string(p));
    const fs::path root = dir / ("p" + std::to_string(p));
    ASSERT_TRUE(make_study(root, households, 5000 + static_cast<std::uint64_t>(p)));
    const Result boot = run_program(HHINC_BOOT_BIN,
                                    {root.string(), "--replicates", std::to_string(replicates), "--seed",
                                     std::to_string(77 + p), "--jobs", std::to_string(threads()), "--quiet"},
                                    dir.path());
    ASSERT_EQ(boot.status, 0) << boot.err;
    const auto plan = nlohmann::json::parse(read_file(root / "bootstrap/plan.json"));
    std::vector<double> full;
    for (const std::string& name : xvec::names()) full.push_back(std::stod(plan["full_sample"]["estimate"][name].get<std::string>()));
    const PanelEstimate e = estimate(root, full);
    ASSERT_TRUE(e.ok) << e.why;

    std::string why_not;
    const auto summary = report::read_bootstrap(root, plan["panel_sha256"].get<std::string>(), why_not);
    ASSERT_TRUE(summary.has_value()) << why_not;
    EXPECT_EQ(summary->rows, replicates);
    EXPECT_EQ(summary->unconverged, 0);
    for (const int i : headline) {
      const auto j = static_cast<std::size_t>(i - 1);
      const double ratio = summary->sd[j] / e.se.clustered[j];
      EXPECT_NEAR(ratio, 1.0, 0.275) << xvec::name(i);
      std::printf("panel %d %-7s bootstrap sd %.5f, clustered %.5f, ratio %.3f\n", p, xvec::name(i).c_str(),
                  summary->sd[j], e.se.clustered[j], ratio);
    }
    fs::remove_all(root);
  }
}

}  // namespace
