// Replicate moments from pattern sums against build_moments of the resampled panel, and
// the bootstrap's rows by that path against the one-replicate-at-a-time path.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <random>
#include <sstream>
#include <thread>

#include "TestSupport.hpp"
#include "boot/Bootstrap.hpp"
#include "boot/Draws.hpp"
#include "boot/ReplicateMoments.hpp"
#include "boot/RecordedFit.hpp"
#include "boot/ReplicateRun.hpp"
#include "moments/MomentBuilder.hpp"
#include "moments/Panel.hpp"

#include <sys/resource.h>

using namespace hhinc;
using namespace hhinc::boot;

namespace {

// A panel with what real ones have: log incomes near 10 (so an unshifted product would
// lose digits), gaps, households whose age steps by 0 or 2, weights with some zeros, a
// few households sharing each pattern and many alone in theirs.
moments::PanelRead messy_panel(unsigned seed, bool weighted, const core::Grid& grid = core::Grid::batch()) {
  std::mt19937_64 gen(seed);
  std::uniform_real_distribution<double> u(0, 1);
  std::normal_distribution<double> z(0, 1);
  std::ostringstream csv;
  csv << "id,year,age,value" << (weighted ? ",w" : "") << "\n";
  for (int id = 1; id <= 400; ++id) {
    const int first = 1987 + static_cast<int>(u(gen) * 23), age0 = 25 + static_cast<int>(u(gen) * 36);
    const bool jumps = u(gen) < 0.1, gaps = u(gen) < 0.5;
    const double alpha = 0.5 * z(gen);
    int age = age0;
    for (int year = first; year <= 2009; ++year) {
      age += year == first ? 0 : (jumps && u(gen) < 0.3 ? (u(gen) < 0.5 ? 0 : 2) : 1);
      if (age > 60) break;
      if (gaps && u(gen) < 0.2) continue;
      csv << id << "," << year << "," << age << "," << 10 + alpha + 0.3 * z(gen);
      if (weighted) csv << "," << (u(gen) < 0.05 ? 0.0 : 0.2 + 3 * u(gen));
      csv << "\n";
    }
  }
  moments::PanelOptions o;
  o.set_grid(grid);
  if (weighted) o.weight = "w";
  return moments::read_panel_text(csv.str(), o, "messy.csv");
}

// Lanes of multiplicities in the table's layout.
std::vector<std::uint8_t> layout(const ReplicateMoments& t, const std::vector<std::vector<int>>& draws) {
  std::vector<std::uint8_t> m(t.households() * lanes, 0);
  for (std::size_t j = 0; j < draws.size(); ++j)
    for (std::size_t h = 0; h < t.households(); ++h) m[t.position(h) * lanes + j] = static_cast<std::uint8_t>(draws[j][h]);
  return m;
}

// Each moment against build_moments of the same draw. The sums are reassociated, so
// the bound is rounding's: a sum of n terms moves by at most about n u times the sum of
// the terms' magnitudes (u = 2^-53), in either order; the scale is the mean of
// |w (x - sx)(z - sz)| over the moment's pairs, with sx, sz the table's shifts, which is
// what the centered difference loses to. 8 (n + 4) u times it is a few times that
// worst case, and far below any change a real fault (a lost pair, a wrong lane, a
// household counted twice) makes.
void expect_close(const moments::Panel& panel, const moments::MomentOptions& o, const ReplicateMoments& t,
                  const std::vector<int>& draw, const moments::PanelMoments& fast, const std::string& what, int at_least) {
  const moments::PanelMoments ref = moments::build_moments(panel, o, draw);
  EXPECT_EQ(fast.count, ref.count) << what;
  EXPECT_EQ(fast.sums.earlier_cell_differs, ref.sums.earlier_cell_differs) << what;
  EXPECT_TRUE(fast.design == ref.design) << what;
  std::vector<double> scale(panel.grid().moments(), 0.0);
  for (std::size_t h = 0; h < panel.households(); ++h) {
    if (draw[h] == 0) continue;
    moments::for_each_pair(panel, h, [&](int k, double x, double z, double w, bool) {
      scale[static_cast<std::size_t>(k)] += draw[h] * w * std::fabs((x - t.shift_x(k)) * (z - t.shift_z(k)));
    });
  }
  const double u = std::numeric_limits<double>::epsilon() / 2;
  int checked = 0;
  for (std::size_t k = 0; k < scale.size(); ++k) {
    if (ref.count[k] == 0) {
      EXPECT_EQ(fast.value[k], 0.0) << what << " moment " << k;
      continue;
    }
    // Over the moment's divisor (the weights' total, or less it for n - 1), as the value.
    const double s = scale[k] / ref.sums.divisor[k];
    const double bound = 8.0 * (static_cast<double>(ref.count[k]) + 4) * u * s;
    EXPECT_NEAR(fast.value[k], ref.value[k], bound) << what << " moment " << k;
    EXPECT_NEAR(fast.sums.sum_weight[k], ref.sums.sum_weight[k], 8.0 * (static_cast<double>(ref.count[k]) + 4) * u * ref.sums.sum_weight[k]);
    ++checked;
  }
  EXPECT_GE(checked, at_least) << what;
}

// The draws' remainder without a division, against %, at the divisors where the
// quotient's estimate is furthest off (powers of two, near 2^64, small ones).
TEST(Draws, RemainderWithoutDivisionIsExact) {
  std::mt19937_64 gen(1);
  const std::uint64_t top = ~std::uint64_t{0}, one = 1;
  std::vector<std::uint64_t> divisors = {1, 2, 3, 7, 1000, 999983, one << 20, (one << 32) + 3, one << 63,
                                         (one << 63) + 1, top, top - 1};
  for (int i = 0; i < 50; ++i) divisors.push_back(gen() >> (gen() % 64));
  for (std::uint64_t n : divisors) {
    if (n == 0) continue;
    const std::uint64_t inv = fast_mod_inverse(n);
    for (std::uint64_t v : {std::uint64_t{0}, n - 1, n, top, top - n}) EXPECT_EQ(fast_mod(v, n, inv), v % n) << v << " " << n;
    for (int j = 0; j < 2000; ++j) {
      const std::uint64_t v = gen();
      ASSERT_EQ(fast_mod(v, n, inv), v % n) << v << " mod " << n;
    }
  }
}

TEST(ReplicateMoments, MatchBuildMomentsOfTheResampledPanel) {
  for (bool weighted : {false, true})
    for (auto center : {moments::Centering::cell, moments::Centering::none}) {
      const moments::PanelRead r = messy_panel(weighted ? 11 : 12, weighted);
      const moments::Panel& panel = r.panel;
      const std::size_t n = panel.households();
      moments::MomentOptions o;
      o.center = center;
      const ReplicateMoments t(panel, o);
      ASSERT_TRUE(t.usable());
      EXPECT_GT(t.patterns(), 100u);  // mostly alone in their pattern: the fixture is messy
      // Five bootstrap draws, the full sample, nobody, and one household 200 times.
      std::vector<std::vector<int>> draws;
      for (int rep = 1; rep <= 5; ++rep) draws.push_back(draw_households(n, 7, rep));
      draws.emplace_back(n, 1);
      draws.emplace_back(n, 0);
      draws.emplace_back(n, 0);
      draws.back()[n / 2] = 200;
      std::vector<MomentSums> sums(draws.size());
      t.sums(layout(t, draws), sums);
      for (std::size_t j = 0; j < draws.size(); ++j) {
        const std::string what = std::string(weighted ? "weighted" : "unweighted") +
                                 (center == moments::Centering::cell ? " centered" : " uncentered") + ", lane " +
                                 std::to_string(j);
        const moments::PanelMoments fast = t.moments(sums[j]);
        if (j == 6) {
          EXPECT_EQ(fast.weighted(), 0u) << what;
          continue;
        }
        expect_close(panel, o, t, draws[j], fast, what, j == 7 ? 1 : 1000);
      }
    }
}

// The same on a grid other than the batch one (fewer years, other cells, lags cut at 4):
// the patterns, shifts and moment positions follow the panel's grid.
TEST(ReplicateMoments, MatchBuildMomentsOnAGridOfItsOwn) {
  const core::Grid grid(1990, 15, 30, 25, 4);
  for (bool weighted : {false, true}) {
    const moments::PanelRead r = messy_panel(weighted ? 21 : 22, weighted, grid);
    const moments::Panel& panel = r.panel;
    ASSERT_EQ(panel.grid(), grid);
    moments::MomentOptions o;
    const ReplicateMoments t(panel, o);
    ASSERT_EQ(t.moment_count(), grid.moments());
    std::vector<std::vector<int>> draws;
    for (int rep = 1; rep <= 4; ++rep) draws.push_back(draw_households(panel.households(), 9, rep));
    draws.emplace_back(panel.households(), 1);
    std::vector<MomentSums> sums(draws.size());
    t.sums(layout(t, draws), sums);
    for (std::size_t j = 0; j < draws.size(); ++j)
      expect_close(panel, o, t, draws[j], t.moments(sums[j]),
                   std::string(weighted ? "weighted" : "unweighted") + " lane " + std::to_string(j), 500);
  }
}

// A replicate's sums are its own: the same bits alone in lane 0 as in lane 11 among
// others, so rows cannot depend on how replicates are batched across jobs and shards.
TEST(ReplicateMoments, SumsDoNotDependOnTheLaneOrTheOtherReplicates) {
  const moments::PanelRead r = messy_panel(5, true);
  const std::size_t n = r.panel.households();
  const ReplicateMoments t(r.panel, {});
  const std::vector<int> mine = draw_households(n, 3, 9);
  std::vector<MomentSums> alone(1);
  t.sums(layout(t, {mine}), alone);
  std::vector<std::vector<int>> crowd;
  for (int rep = 1; rep <= 11; ++rep) crowd.push_back(draw_households(n, 3, 100 + rep));
  crowd.push_back(mine);
  std::vector<MomentSums> together(crowd.size());
  t.sums(layout(t, crowd), together);
  const MomentSums& a = alone[0];
  const MomentSums& b = together.back();
  EXPECT_EQ(a.pairs, b.pairs);
  EXPECT_EQ(a.weight, b.weight);
  EXPECT_EQ(a.weight_sq, b.weight_sq);
  EXPECT_EQ(a.wx, b.wx);
  EXPECT_EQ(a.wz, b.wz);
  EXPECT_EQ(a.wxz, b.wxz);
}

TEST(ReplicateMoments, RefusesWhatItCannotDo) {
  const moments::PanelRead r = messy_panel(5, false);
  const ReplicateMoments t(r.panel, {});
  std::vector<MomentSums> out(1);
  EXPECT_THROW(t.sums(std::vector<std::uint8_t>(3), out), std::invalid_argument);
  std::vector<MomentSums> none;
  EXPECT_THROW(t.sums(std::vector<std::uint8_t>(t.households() * lanes), none), std::invalid_argument);
  // Values so large that a product would overflow: not usable, build_moments instead.
  const moments::PanelRead big =
      moments::read_panel_text("id,year,age,value\n1,1990,30,1e60\n1,1991,31,1\n", {}, "big.csv");
  EXPECT_FALSE(ReplicateMoments(big.panel, {}).usable());
}

// The bootstrap's rows by the batched path against one build_moments per replicate.
// The moments differ by rounding only, so every replicate converges alike and ends at
// the same minimum: sums of squares within 1e-9 relative (the solve stops at relative
// reductions of 1e-10), parameters within 1e-5 relative or absolute (a minimum is
// flat: the solve's stopping point moves by about the square root of the change in the
// objective, 1e-6 or so, times the parameter's scale).
TEST(ReplicateRun, RowsAgreeWithTheOneByOnePath) {
  testsupport::TempDir dir;
  const auto s = dir.path() / "study";
  const auto sim = testsupport::run_program(HHINC_SIM_BIN, {"--panel", "3000", "--seed", "4", s.string()}, dir.path());
  ASSERT_EQ(sim.status, 0) << sim.err;
  const auto mom = testsupport::run_program(HHINC_MOMENTS_BIN, {(s / "panel.csv").string(), s.string()}, dir.path());
  ASSERT_EQ(mom.status, 0) << mom.err;
  const StudyPanel study = load_study_panel(s.string());
  ASSERT_TRUE(replicate_moments_apply(study));
  const fit::FitSummary full = full_sample_fit(study, Solver::robust);
  Plan plan;
  plan.replicates = 5;
  plan.seed = 2;
  const std::vector<int> all = shard_replicates(plan);
  const Vector start = replicate_start(full.x);
  const std::vector<Row> fast = run_replicates_batched(study, plan, start, all, 3);
  const std::vector<Row> ref = run_replicates_one_by_one(study, plan, start, all, 3);
  // A household drawn more often than a lane holds: that replicate is built the slow
  // way, so its moments are build_moments' to the bit.
  {
    const ReplicateMoments table(study.read.panel, study.manifest.moments);
    std::vector<std::uint8_t> times, lanes_buffer;
    const std::vector<int> two = {3, 4};
    const auto capped = batch_moments(table, study, plan.seed, two, times, lanes_buffer, 1);
    const auto plain = batch_moments(table, study, plan.seed, two, times, lanes_buffer);
    for (std::size_t j = 0; j < two.size(); ++j) {
      const auto ref = moments::build_moments(study.read.panel, study.manifest.moments,
                                              draw_households(study.read.panel.households(), plan.seed, two[j]));
      EXPECT_EQ(capped[j].value, ref.value);
      EXPECT_EQ(plain[j].count, ref.count);
      EXPECT_NE(plain[j].value, ref.value) << "the batched sums are reassociated";
    }
  }
  EXPECT_EQ(run_replicates(study, plan, start, {all[2], all[4]}, 1)[1].fit.x, fast[4].fit.x)
      << "run_replicates takes the batched path, and a shard of two gives that replicate's row";
  ASSERT_EQ(fast.size(), ref.size());
  for (std::size_t i = 0; i < fast.size(); ++i) {
    EXPECT_EQ(fast[i].replicate, ref[i].replicate);
    EXPECT_EQ(fast[i].fit.converged, ref[i].fit.converged) << i;
    EXPECT_EQ(fast[i].fit.code, ref[i].fit.code) << i;
    EXPECT_NEAR(fast[i].fit.ssr, ref[i].fit.ssr, 1e-9 * ref[i].fit.ssr) << i;
    for (std::size_t j = 0; j < fast[i].fit.x.size(); ++j)
      EXPECT_NEAR(fast[i].fit.x[j], ref[i].fit.x[j], 1e-5 * std::max(1.0, std::fabs(ref[i].fit.x[j]))) << i << " " << j;
  }
}

}  // namespace

namespace {

// The full-sample fit that `hhinc --solver robust` recorded is the one the bootstrap
// would compute (the same solve of the same moments), so reusing it changes no byte; a
// record of other moments, or one that is not a converged robust fit, is refitted.
// Jacobian-sized blocks allocated, written and freed over and over, as the fits of a run
// do: once the run keeps its heap, their pages are not handed back and faulted in again.
// With glibc's own thresholds the freed top (12 MB, above the 8 MB the first free sets)
// is trimmed every time: 3,072 faults a cycle, on the main thread's heap and on others'.
TEST(ReplicateRun, FitMemoryIsNotFaultedInAgain) {
#if !defined(__GLIBC__) || defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "glibc's own allocator only";
#else
  keep_fit_memory();
  const std::size_t size = std::size_t{4} << 20;
  const auto faults = [] {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return u.ru_minflt;
  };
  const auto cycles = [&] {
    const auto cycle = [&] {
      void* p[3];
      for (void*& q : p) {
        q = std::malloc(size);
        if (q) std::memset(q, 1, size);
      }
      for (void* q : p) std::free(q);
    };
    cycle();  // the first takes its pages
    const long before = faults();
    for (int i = 0; i < 20; ++i) cycle();
    return faults() - before;
  };
  // 20 cycles would fault 61,440 pages; a few stray ones are allowed.
  EXPECT_LT(cycles(), 256) << "main thread";
  long other = 0;
  std::thread([&] { other = cycles(); }).join();
  EXPECT_LT(other, 256) << "another thread";
#endif
}

TEST(RecordedFit, ReusedOnlyWhenItIsTheFitOfThePanelsMoments) {
  testsupport::TempDir dir;
  const auto s = dir.path() / "study";
  ASSERT_EQ(testsupport::run_program(HHINC_SIM_BIN, {"--panel", "2500", "--seed", "6", s.string()}, dir.path()).status, 0);
  ASSERT_EQ(testsupport::run_program(HHINC_MOMENTS_BIN, {(s / "panel.csv").string(), s.string()}, dir.path()).status, 0);
  const StudyPanel study = load_study_panel(s.string());
  const moments::PanelMoments set = moments::build_moments(study.read.panel, study.manifest.moments);
  EXPECT_FALSE(recorded_full_sample_fit(s.string(), set)) << "no fit.json yet";

  const auto fit = testsupport::run_program(HHINC_BIN, {"--solver", "robust", s.string()}, dir.path());
  ASSERT_EQ(fit.status, 0) << fit.err;
  const auto recorded = recorded_full_sample_fit(s.string(), set);
  ASSERT_TRUE(recorded);
  const fit::FitSummary refit = full_sample_fit(study, Solver::robust);
  EXPECT_EQ(recorded->x, refit.x);
  EXPECT_EQ(recorded->ssr, refit.ssr);
  EXPECT_EQ(recorded->evaluations, refit.evaluations);
  EXPECT_EQ(recorded->code, refit.code);
  bool reused = false;
  EXPECT_EQ(full_sample_fit_or_record(s.string(), study, Solver::robust, &reused).x, refit.x);
  EXPECT_TRUE(reused);
  full_sample_fit_or_record(s.string(), study, Solver::lmdif1, &reused);
  EXPECT_FALSE(reused) << "an lmdif1 bootstrap fits its own way";

  // Moments other than the panel's (one moment moved) do not have that sum of squares.
  moments::PanelMoments other = set;
  other.value[100] *= 1.001;
  EXPECT_FALSE(recorded_full_sample_fit(s.string(), other));
  // Records that are not a converged robust fit with its parameters.
  const auto file = s / "quilloutput/hhinc/fit.json";
  const std::string text = testsupport::read_file(file);
  const auto with = [&](const std::string& from, const std::string& to) {
    std::string t = text;
    const auto at = t.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos) t.replace(at, from.size(), to);
    testsupport::write_file(file, t);
    return recorded_full_sample_fit(s.string(), set).has_value();
  };
  EXPECT_FALSE(with("\"converged\": true", "\"converged\": false"));
  EXPECT_FALSE(with("\"solver\": \"robust\"", "\"solver\": \"lmdif1\""));
  EXPECT_FALSE(with("\"parameters\": [", "\"parameters\": [1, "));
  EXPECT_FALSE(with("\"sum_of_squares\": ", "\"sum_of_squares\": 1"));
  EXPECT_FALSE(with("{", "{{"));
  EXPECT_TRUE(with("\"solver\"", "\"solver\""));
}

}  // namespace
