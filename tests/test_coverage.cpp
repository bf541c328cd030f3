// Monte Carlo of the clustered standard errors through the whole chain: panels drawn from
// the model by hhinc-sim --panel, moments by hhinc-moments, the robust fit, the report's
// central-difference Jacobian and the household meat.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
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
#include "boot/Bootstrap.hpp"

namespace fs = std::filesystem;
using namespace testsupport;
using namespace hhinc;

namespace {

// A study made from a simulated panel, as a user makes one.
void make_study(const fs::path& root, long households, std::uint64_t seed) {
  const Result sim = run_program(HHINC_SIM_BIN, {"--panel", std::to_string(households), "--seed", std::to_string(seed),
                                                 root.string()},
                                 root.parent_path());
  ASSERT_EQ(sim.status, 0) << sim.err;
  const Result mom = run_program(HHINC_MOMENTS_BIN, {(root / "panel.csv").string(), root.string()}, root.parent_path());
  ASSERT_EQ(mom.status, 0) << mom.err;
}

// x and se are filled only when converged is true; otherwise why holds the reason.
struct PanelEstimate {
  bool converged = false;
  std::string why;
  std::vector<double> x;
  report::StandardErrors se;
};

// The report's central-difference steps: cbrt(eps) times the parameter's size, b1..b4 on
// their natural scale 22^-k.
std::vector<double> report_steps(const std::vector<double>& x) {
  std::vector<double> step(x.size());
  for (std::size_t j = 0; j < x.size(); ++j) {
    // Indices 4 to 7 get 1/22 down to 1/22^4, about 0.045 to 4.3e-6. Taking the larger of size and
    // scale keeps the step above zero for a parameter at 0: with scale 1 it is about 6.1e-6.
    const double scale = (j >= 4 && j <= 7) ? std::pow(22.0, -static_cast<double>(j - 3)) : 1.0;
    step[j] = std::cbrt(std::numeric_limits<double>::epsilon()) * std::max(std::fabs(x[j]), scale);
  }
  return step;
}

// The study's moments fitted by the robust solve from the estimator's start, with the
// classical, robust and clustered errors the report forms at that estimate.
PanelEstimate estimate(const fs::path& root, const std::vector<double>& at = {}) {
  // The floating-point mode belongs to a thread, and estimate may run on a worker of parallel_for,
  // so it is set on each entry.
  fpmode::ensure_flush_to_zero();
  PanelEstimate out;
  const auto moments = getdata(root / "inputdata/hhinc");
  std::string why_not;
  const auto panel = report::load_study_panel(root, moments->data(), why_not);
  if (!panel) {
    out.why = "no usable panel: " + why_not;
    return out;
  }
  // Without a given point the model is fitted here; with one, the fit is skipped and the errors
  // are formed at that point, which then counts as converged.
  if (at.empty()) {
    const auto s = starting_vector(makeguess());
    const fit::RobustResult r = fit::robust_fit(*moments, std::vector<double>(s.begin(), s.end()));
    if (!r.converged) {
      out.why = r.outcome;
      return out;
    }
    out.x.assign(r.x.begin(), r.x.end());
  } else {
    out.x = at;
  }
  out.converged = true;

  ObjFunction objective(*moments);
  objective.set_team(1);  // the panels already run side by side
  const int m = moments->count();
  const report::ResidualFunction f = [&](const std::vector<double>& x, double* v) { objective.evaluate(x.data(), v); };
  const Eigen::MatrixXd jac = report::central_jacobian(f, out.x, m, report_steps(out.x));
  Eigen::VectorXd res(m);
  objective.evaluate(out.x.data(), res.data());
  std::vector<int> rows;
  // Moments are numbered from 1 and matrix rows from 0. Moments without observations are left out:
  // if only moment 1 has none, rows starts at 1.
  for (int k = 1; k <= m; ++k)
    if (moments->data().nobs(k) > 0) rows.push_back(k - 1);
  Eigen::MatrixXd jac_used(static_cast<Eigen::Index>(rows.size()), jac.cols());
  Eigen::VectorXd res_used(static_cast<Eigen::Index>(rows.size()));
  // Jacobian, residuals and household meat must use the same rows in the same order, so all three
  // are built from rows.
  for (std::size_t i = 0; i < rows.size(); ++i) {
    jac_used.row(static_cast<Eigen::Index>(i)) = jac.row(rows[i]);
    res_used(static_cast<Eigen::Index>(i)) = res(rows[i]);
  }
  out.se = report::standard_errors(jac_used, res_used, report::household_cluster_meat(*panel, *moments, rows));
  return out;
}

// Runs f(i) for i = 0..n-1 on a few threads.
template <class F>
void parallel_for(int n, F f) {
  Eigen::setNbThreads(1);  // one thread per panel; no team inside Eigen's products
  // hardware_concurrency may return 0 when the count is unknown; the outer max still gives one
  // thread.
  const int threads = std::max(1, std::min<int>(6, static_cast<int>(std::thread::hardware_concurrency())));
  std::atomic<int> next{0};
  std::vector<std::thread> team;
  // The workers call the same f at the same time, so f may write only to what belongs to its own
  // index. An exception leaving f would end the program.
  for (int t = 0; t < threads; ++t)
    team.emplace_back([&] {
      // fetch_add hands out each index once, and a worker stops at the first one that is n or
      // more. The order in which indices finish is not fixed.
      for (int i; (i = next.fetch_add(1)) < n;) f(i);
    });
  // The workers hold references to next and f, so they must end before this function returns.
  for (auto& t : team) t.join();
}

// Parameter numbers count from 1, hence the i - 1 wherever they index a vector.
constexpr int headline[] = {xvec::rho, xvec::theta1, xvec::b0, xvec::sdeta, xvec::sdeps};

// Runs only when HHINC_EXPLORE is set, and its value is the number of households per panel. It
// prints a table and sets no bounds on the coverage.
TEST(Coverage, Explore) {
  const char* env = std::getenv("HHINC_EXPLORE");
  if (!env) GTEST_SKIP();
  long households = std::atol(env);
  int panels = std::getenv("HHINC_PANELS") ? std::atoi(std::getenv("HHINC_PANELS")) : 40;
  TempDir dir;
  // Sized before the threads start, so each panel writes its own element without a lock and
  // nothing is reallocated.
  std::vector<PanelEstimate> est(panels);
  const auto t0 = std::chrono::steady_clock::now();
  parallel_for(panels, [&](int p) {
    const fs::path root = dir / ("p" + std::to_string(p));
    // A seed per panel makes the panels differ from one another while a rerun uses the same seeds.
    make_study(root, households, 1000 + p);
    est[p] = estimate(root);
    // Deleted at once, so the disk holds only the panels in progress.
    fs::remove_all(root);
  });
  std::printf("fits: %.1f s\n", std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  const auto truth = sim::builtin_truth();
  for (int i : headline) {
    const auto j = static_cast<std::size_t>(i - 1);
    int covered = 0, n = 0;
    double s = 0, ss = 0, se_c = 0, se_r = 0, z2 = 0;
    for (const auto& e : est) {
      if (!e.converged) continue;
      // Where sign_free holds, estimate and truth are both taken by absolute value, so -0.2
      // against a truth of 0.2 is no error.
      const double v = xvec::sign_free(i) ? std::fabs(e.x[j]) : e.x[j];
      const double t = xvec::sign_free(i) ? std::fabs(truth[j]) : truth[j];
      ++n;
      s += v;
      ss += v * v;
      se_c += e.se.clustered[j];
      se_r += e.se.robust[j];
      const double z = (v - t) / e.se.clustered[j];
      // The mean of z squared is near 1 when the clustered errors match the real spread, and above
      // 1 when they are too small.
      z2 += z * z;
      covered += std::fabs(z) <= 1.959963984540054;
    }
    // The sample variance comes from the running sums: for 1, 2, 3 they are s = 6 and ss = 14, so
    // (14 - 3 * 4) / 2 = 1. It needs at least two converged panels.
    const double mean = s / n, sd = std::sqrt((ss - n * mean * mean) / (n - 1));
    std::printf("%-7s truth %.4f mean %.4f sd %.5f  mean se clustered %.5f robust %.5f  covered %d/%d  mean z2 %.2f\n",
                xvec::name(i).c_str(), xvec::sign_free(i) ? std::fabs(truth[j]) : truth[j], mean, sd, se_c / n,
                se_r / n, covered, n, z2 / n);
  }
  // Panels left out of the table are listed with their reason. For converged ones, a NaN clustered
  // error at index 30 triggers a list of the parameters that were not identified, with their
  // values.
  for (const auto& e : est) {
    if (!e.converged) std::printf("not converged: %s\n", e.why.c_str());
    else if (std::isnan(e.se.clustered[30])) {
      std::printf("rank %d; not identified:", e.se.rank);
      for (int j = 0; j < 53; ++j) if (!e.se.identified[j]) std::printf(" %s=%g", xvec::name(j + 1).c_str(), e.x[j]);
      std::printf("\n");
    }
  }
}

// Compares the bootstrap's spread with the clustered errors on the same panels. It runs only when
// HHINC_EXPLORE_BOOT gives the household count.
TEST(Coverage, ExploreBoot) {
  const char* env = std::getenv("HHINC_EXPLORE_BOOT");
  if (!env) GTEST_SKIP();
  long households = std::atol(env);
  int panels = std::getenv("HHINC_PANELS") ? std::atoi(std::getenv("HHINC_PANELS")) : 3;
  int B = std::getenv("HHINC_B") ? std::atoi(std::getenv("HHINC_B")) : 50;
  TempDir dir;
  Eigen::setNbThreads(1);
  // Panels run one after another here, unlike in Explore, as run_replicates does the parallel
  // work.
  for (int p = 0; p < panels; ++p) {
    const fs::path root = dir / ("p" + std::to_string(p));
    make_study(root, households, 5000 + p);
    const auto study = boot::load_study_panel(root.string());
    const auto full = boot::full_sample_fit(study, boot::Solver::robust);
    // The clustered errors are formed at the full-sample estimate, the same point from which the
    // replicates start, so both measures refer to one fit.
    const PanelEstimate e = estimate(root, std::vector<double>(full.x.begin(), full.x.end()));
    boot::Plan plan;
    plan.replicates = B;
    plan.seed = 77 + p;
    const auto t0 = std::chrono::steady_clock::now();
    const auto rows = boot::run_replicates(study, plan, boot::replicate_start(full.x), boot::shard_replicates(plan), 6);
    std::printf("panel %d: %.1f s for %d replicates\n", p, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(), B);
    int unconv = 0;
    for (const auto& r : rows) unconv += !r.fit.converged;
    for (int i : headline) {
      const auto j = static_cast<std::size_t>(i - 1);
      double s = 0, ss = 0; int n = 0;
      for (const auto& r : rows) {
        // Replicates that did not converge are left out of the spread, so n can be smaller than B.
        if (!r.fit.converged) continue;
        const double v = xvec::sign_free(i) ? std::fabs(r.fit.x[j]) : r.fit.x[j];
        s += v; ss += v * v; ++n;
      }
      const double mean = s / n, sd = std::sqrt((ss - n * mean * mean) / (n - 1));
      // A ratio of 1 means that both measures agree; a bootstrap sd of 0.012 against a clustered
      // error of 0.010 prints 1.200.
      std::printf("  %-7s boot sd %.5f clustered %.5f ratio %.3f (unconverged %d)\n", xvec::name(i).c_str(), sd, e.se.clustered[j], sd / e.se.clustered[j], unconv);
    }
    fs::remove_all(root);
  }
}

}  // namespace
