// Size and power of the fit test and of the nested test by Monte Carlo through the whole
// chain: panels drawn from a model, read and built as hhinc-moments does, weighted each
// way, fitted, tested. Statistical: fixed seeds, bounds from the binomial distribution.
// HHINC_FIT_SIZE_TABLE=1 runs the longer study and prints its table instead.
#include <gtest/gtest.h>

#include "ModelPanel.hpp"
#include <omp.h>

#include <boost/math/distributions/binomial.hpp>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "fit/GeneralFit.hpp"
#include "moments/Weighting.hpp"
#include "sim/PanelSim.hpp"

namespace {

using namespace hhinc;
using moments::Weighting;

constexpr Weighting all[] = {Weighting::counts, Weighting::identity, Weighting::diagonal, Weighting::optimal};

// 8 years x 10 ages, lags up to 4: 300 moments.
core::Grid grid() { return core::Grid(1990, 8, 30, 10, 4); }
// The same years and ages with every lag: a birth cohort enters up to 36 moments, so with
// 2,000 households (about 118 a cohort) a cohort has 1 moment for 3 households, the
// batch grid's crowding at 20,000-40,000 households.
core::Grid crowded_grid() { return core::Grid(1990, 8, 30, 10, 7); }

std::string model_text(int ma_order, bool constant_eps) {
  return "[fixed_effect]\ndegree = 0\n[persistent]\nshocks = \"constant\"\n[transitory]\nma_order = " +
         std::to_string(ma_order) + "\nshocks = \"" + (constant_eps ? "constant" : "year") + "\"\n";
}

struct Truth {
  std::string name;
  model::Layout layout;
  std::vector<double> x;
};
Truth truth(const std::string& name, int ma_order, double theta2, bool constant_eps, const core::Grid& g = grid()) {
  Truth t{name, model::Layout(model::parse_model(model_text(ma_order, constant_eps), name + ".toml"), g), {}};
  t.x = t.layout.start();
  const auto set = [&](const std::string& p, double v) {
    const int i = t.layout.find(p);
    if (i >= 0) t.x[static_cast<std::size_t>(i)] = v;
  };
  set("rho", 0.9), set("theta1", 0.3), set("theta2", theta2), set("b0", 0.4), set("sdeta", 0.15), set("sdeps", 0.2);
  if (!constant_eps)  // transitory sds rising by half over the years
    for (int y = 1; y <= g.years(); ++y)
      set("sdeps_" + std::to_string(g.first_year() + y - 1), 0.2 * (1 + 0.5 * (y - 1) / (g.years() - 1)));
  return t;
}

struct Panel {
  moments::StudyPanel panel;
  core::MomentSet data;
};
Panel draw(const Truth& t, std::int64_t households, std::uint64_t seed) {
  sim::PanelSimOptions o;
  o.households = households;
  o.seed = seed;
  const std::string csv = testsupport::model_panel_csv(t.layout, t.x, o);
  Panel p{{}, core::MomentSet(t.layout.grid())};
  p.panel.manifest.panel.first_age = 25;
  p.panel.read = moments::read_panel_text(csv, p.panel.manifest.panel, "panel.csv");
  p.panel.set = moments::build_moments(p.panel.read.panel, p.panel.manifest.moments);
  const core::Grid& g = t.layout.grid();
  for (std::size_t k = 0; k < g.moments(); ++k) {
    const core::MomentLabel& l = g.label(k);
    const int b = moments::moment_index(g.first_age() + l.cell - 25, g.first_year() + l.y - moments::first_year, l.lag);
    p.data.value[k] = p.panel.set.value[static_cast<std::size_t>(b)];
    p.data.count[k] = p.panel.set.count[static_cast<std::size_t>(b)];
  }
  return p;
}

struct Tested {
  bool converged = false;
  inference::ChiSquareTest test;
  std::vector<double> x;
  moments::WeightedInference inf;  // with the weighted sum (not under optimal weighting)
};
Tested fit_and_test(const model::Layout& L, const moments::MomentWeights& w, const Panel& p) {
  Tested t;
  const fit::FitSummary f = w.weighting == Weighting::optimal
                                ? fit::general_fit(fit::GeneralProblem(L, p.data.value, w.used, w.lower), L.start())
                                : fit::general_fit(fit::GeneralProblem(L, p.data.value, w.weight), L.start());
  t.converged = f.converged;
  t.x = f.x;
  if (!f.converged) return t;
  t.inf = moments::weighted_inference(w, p.panel, L, f.x, p.data);
  if (t.inf.test) t.test = *t.inf.test;
  t.converged = t.inf.test.has_value();
  return t;
}

// One panel: the fitted model (and a wider one for the nested test) under every weighting.
struct Outcome {
  Tested fit[4], wider[4];
  inference::ChiSquareTest nested[4];
  inference::WeightedSumTest nested_sum[4];
};

struct Study {
  const Truth* truth;
  const model::Layout* fitted;
  const model::Layout* wider;  // may be null
};

std::vector<Outcome> monte_carlo(const Study& s, std::int64_t households, int panels, std::uint64_t first_seed) {
  std::vector<Outcome> out(static_cast<std::size_t>(panels));
  std::atomic<int> next{0};
  const unsigned threads = std::max(1u, std::min(8u, std::thread::hardware_concurrency()));
  std::vector<std::thread> pool;
  for (unsigned t = 0; t < threads; ++t)
    pool.emplace_back([&] {
      omp_set_num_threads(1);
      for (int i; (i = next++) < panels;) {
        const Panel p = draw(*s.truth, households, first_seed + static_cast<std::uint64_t>(i));
        Outcome& o = out[static_cast<std::size_t>(i)];
        for (int k = 0; k < 4; ++k) {
          const moments::MomentWeights w = moments::make_weights(all[k], p.data, &p.panel);
          o.fit[k] = fit_and_test(*s.fitted, w, p);
          if (s.wider) {
            o.wider[k] = fit_and_test(*s.wider, w, p);
            if (o.fit[k].converged && o.wider[k].converged) {
              o.nested[k] = inference::nested_test(o.fit[k].test, o.wider[k].test);
              if (o.fit[k].inf.weighted_sum && o.wider[k].inf.weighted_sum)
                o.nested_sum[k] = moments::nested_weighted_sum(o.fit[k].inf, o.wider[k].inf, w, p.panel);
            }
          }
        }
      }
    });
  for (std::thread& t : pool) t.join();
  return out;
}

struct Share {
  int rejected = 0, tested = 0;
};
Share rejections(const std::vector<Outcome>& r, int k, bool nested, bool sum = false) {
  Share s;
  for (const Outcome& o : r) {
    if (!o.fit[k].converged || (nested && !o.wider[k].converged)) continue;
    if (sum && !o.fit[k].inf.weighted_sum) continue;
    ++s.tested;
    const double p = sum ? (nested ? o.nested_sum[k].p_value : o.fit[k].inf.weighted_sum->p_value)
                         : (nested ? o.nested[k].p_value : o.fit[k].test.p_value);
    s.rejected += p < 0.05;
  }
  return s;
}

// The rejections of a test of size 5% in n panels lie in [lo, hi] with probability 0.999.
std::pair<int, int> binomial_bounds(int n) {
  const boost::math::binomial_distribution<double> b(n, 0.05);
  return {static_cast<int>(boost::math::quantile(b, 0.0005)), static_cast<int>(boost::math::quantile(boost::math::complement(b, 0.0005)))};
}

// True models rejected at the nominal rate by the fit test and by the nested test, under
// every weighting, and by their weighted sums under the fixed and diagonal weightings; a
// misspecified model rejected in at least 90% of panels of 20,000 households. 160 panels:
// under a correct size the count of rejections lies in the binomial's central 99.9% (about
// 1 to 18 of 160), so the fourteen checks of size fail together with probability about
// 1.4%; a size of 10% would fall outside with probability about 0.4.
TEST(FitSizeStatistical, TestsRejectTrueModelsAtTheirSizeAndMisspecifiedOnesAlmostAlways) {
  if (std::getenv("HHINC_FIT_SIZE_TABLE")) GTEST_SKIP() << "the table run instead";
  const Truth ma1 = truth("ma1", 1, 0, true), ma2 = truth("ma2", 2, 0.35, true), rising = truth("rising", 1, 0, false);
  constexpr std::int64_t households = 20000;
  constexpr int panels = 160, power_panels = 20;
  const auto [lo, hi] = binomial_bounds(panels);
  // Size: MA(1) fitted to MA(1) panels, and nested in MA(2).
  const std::vector<Outcome> size = monte_carlo({&ma1, &ma1.layout, &ma2.layout}, households, panels, 1000);
  for (int k = 0; k < 4; ++k) {
    SCOPED_TRACE(moments::weighting_name(all[k]));
    for (bool nested : {false, true}) {
      const Share s = rejections(size, k, nested);
      EXPECT_GE(s.tested, panels - 2) << "fits that did not converge";
      const auto [l, h] = binomial_bounds(s.tested);
      EXPECT_GE(s.rejected, l) << (nested ? "nested" : "fit") << " test";
      EXPECT_LE(s.rejected, h) << (nested ? "nested" : "fit") << " test";
      if (all[k] == Weighting::optimal) continue;
      // The weighted sums of the same fits (none under optimal weighting).
      const Share ws = rejections(size, k, nested, true);
      EXPECT_EQ(ws.tested, s.tested) << "fits without a weighted sum";
      EXPECT_GE(ws.rejected, l) << (nested ? "nested" : "fit") << " weighted sum";
      EXPECT_LE(ws.rejected, h) << (nested ? "nested" : "fit") << " weighted sum";
    }
  }
  (void)lo, (void)hi;
  // Power: MA(1) fitted to strong MA(2) panels (fit and nested test), constant
  // transitory variances fitted to rising ones (fit test).
  const std::vector<Outcome> ma = monte_carlo({&ma2, &ma1.layout, &ma2.layout}, households, power_panels, 5000);
  const std::vector<Outcome> var = monte_carlo({&rising, &ma1.layout, nullptr}, households, power_panels, 6000);
  for (int k = 0; k < 4; ++k) {
    SCOPED_TRACE(moments::weighting_name(all[k]));
    const Share a = rejections(ma, k, false), b = rejections(ma, k, true), c = rejections(var, k, false);
    EXPECT_GE(a.rejected, 0.9 * power_panels) << "fit test, MA(1) on MA(2)";
    EXPECT_GE(b.rejected, 0.9 * power_panels) << "nested test, MA(1) in MA(2)";
    EXPECT_GE(c.rejected, 0.9 * power_panels) << "fit test, constant on rising variances";
    // The weighted sum of one fit looks where W puts its weight and has little power
    // against a missing MA(2) term (11 of 100 measured); the nested one looks along it.
    if (all[k] != Weighting::optimal) {
      EXPECT_GE(rejections(ma, k, true, true).rejected, 0.9 * power_panels) << "nested weighted sum, MA(1) in MA(2)";
    }
  }
}

// The longer study for the documentation: sizes at 2,000 and 20,000 households, power, and
// the bias of each weighting's estimates (in units of their spread over panels).
TEST(FitSizeStatistical, Table) {
  if (!std::getenv("HHINC_FIT_SIZE_TABLE")) GTEST_SKIP() << "set HHINC_FIT_SIZE_TABLE=1";
  const core::Grid g = std::getenv("HHINC_FIT_SIZE_CROWDED") ? crowded_grid() : grid();
  const Truth ma1 = truth("ma1", 1, 0, true, g), ma2 = truth("ma2", 2, 0.35, true, g), rising = truth("rising", 1, 0, false, g);
  const int panels = std::atoi(std::getenv("HHINC_FIT_SIZE_TABLE")) > 1 ? std::atoi(std::getenv("HHINC_FIT_SIZE_TABLE")) : 400;
  std::printf("grid: %s\n", g.describe().c_str());
  std::printf("| households | weighting | fit test size | mean T / df | nested size | weighted sum size | mean S / its mean | "
              "nested weighted sum size | rho bias/sd | theta1 bias/sd | sdeps bias/sd |\n");
  const char* sizes = std::getenv("HHINC_FIT_SIZE_HOUSEHOLDS");
  std::vector<std::int64_t> hh = {2000, 20000};
  if (sizes) hh = {std::atoll(sizes)};
  for (std::int64_t households : hh) {
    const std::vector<Outcome> r = monte_carlo({&ma1, &ma1.layout, &ma2.layout}, households, panels, 1000);
    for (int k = 0; k < 4; ++k) {
      const Share f = rejections(r, k, false), n = rejections(r, k, true);
      const Share fs = rejections(r, k, false, true), ns = rejections(r, k, true, true);
      double mean_t = 0, mean_s = 0;
      int df = 0;
      for (const Outcome& o : r)
        if (o.fit[k].converged) {
          mean_t += o.fit[k].test.statistic / f.tested, df = o.fit[k].test.df;
          if (o.fit[k].inf.weighted_sum) mean_s += o.fit[k].inf.weighted_sum->statistic / o.fit[k].inf.weighted_sum->mean / fs.tested;
        }
      std::string cells;
      for (const char* p : {"rho", "theta1", "sdeps"}) {
        const auto i = static_cast<std::size_t>(ma1.layout.find(p));
        double s = 0, s2 = 0;
        int c = 0;
        for (const Outcome& o : r)
          if (o.fit[k].converged) {
            const double v = std::fabs(o.fit[k].x[i]);
            s += v, s2 += v * v, ++c;
          }
        const double mean = s / c, sd = std::sqrt((s2 - c * mean * mean) / (c - 1));
        char cell[64];
        std::snprintf(cell, sizeof cell, " %+.3f |", (mean - ma1.x[i]) / sd);
        cells += cell;
      }
      char sums[160] = " | |";
      if (fs.tested)
        std::snprintf(sums, sizeof sums, " %.3f (%d/%d) | %.3f | %.3f (%d/%d) |", double(fs.rejected) / fs.tested,
                      fs.rejected, fs.tested, mean_s, double(ns.rejected) / ns.tested, ns.rejected, ns.tested);
      std::printf("| %lld | %s | %.3f (%d/%d) | %.3f | %.3f (%d/%d) |%s%s\n", static_cast<long long>(households),
                  moments::weighting_name(all[k]), double(f.rejected) / f.tested, f.rejected, f.tested, mean_t / df,
                  double(n.rejected) / n.tested, n.rejected, n.tested, sums, cells.c_str());
    }
  }
  const std::int64_t power_households = std::getenv("HHINC_FIT_SIZE_POWER") ? std::atoll(std::getenv("HHINC_FIT_SIZE_POWER")) : 20000;
  std::printf("\npower at %lld households, 100 panels\n", static_cast<long long>(power_households));
  const std::vector<Outcome> ma = monte_carlo({&ma2, &ma1.layout, &ma2.layout}, power_households, 100, 5000);
  const std::vector<Outcome> var = monte_carlo({&rising, &ma1.layout, nullptr}, power_households, 100, 6000);
  std::printf("\n| weighting | MA(1) on MA(2): fit test | nested test | weighted sum | nested weighted sum | constant on "
              "rising variances: fit test | weighted sum |\n");
  for (int k = 0; k < 4; ++k) {
    const Share a = rejections(ma, k, false), b = rejections(ma, k, true), c = rejections(var, k, false);
    const Share as = rejections(ma, k, false, true), bs = rejections(ma, k, true, true), cs = rejections(var, k, false, true);
    std::printf("| %s | %d/%d | %d/%d | %d/%d | %d/%d | %d/%d | %d/%d |\n", moments::weighting_name(all[k]), a.rejected,
                a.tested, b.rejected, b.tested, as.rejected, as.tested, bs.rejected, bs.tested, c.rejected, c.tested,
                cs.rejected, cs.tested);
  }
}

}  // namespace
