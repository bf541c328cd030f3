// Panels drawn from any model on any grid: their sample moments are the model's moments.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <map>
#include <vector>

#include "model/GeneralModel.hpp"
#include "sim/PanelSim.hpp"

namespace {

using namespace hhinc;

struct SampleMoments {
  std::vector<double> sum, sum2;
  std::vector<std::int64_t> n;
};

// The mean of x(a, y) x(a - l, y - l) over the households of each moment: every
// component has mean 0, so that is the covariance the model gives.
SampleMoments sample_moments(const model::Layout& L, std::span<const double> x, std::int64_t households,
                             std::uint64_t seed) {
  const core::Grid& g = L.grid();
  SampleMoments s{std::vector<double>(g.moments()), std::vector<double>(g.moments()),
                  std::vector<std::int64_t>(g.moments())};
  std::vector<double> value(static_cast<std::size_t>(g.years() + 1));
  std::vector<int> cell(static_cast<std::size_t>(g.years() + 1));
  std::int64_t current = 0;
  auto flush = [&] {
    for (int y = 1; y <= g.years(); ++y) {
      const int a = cell[static_cast<std::size_t>(y)];
      if (a == 0) continue;
      for (int l = 0; l < g.lags(a, y); ++l) {
        if (cell[static_cast<std::size_t>(y - l)] == 0) continue;
        const auto k = static_cast<std::size_t>(g.index(a, y, l));
        const double p = value[static_cast<std::size_t>(y)] * value[static_cast<std::size_t>(y - l)];
        s.sum[k] += p;
        s.sum2[k] += p * p;
        ++s.n[k];
      }
    }
    std::fill(cell.begin(), cell.end(), 0);
  };
  sim::PanelSimOptions o;
  o.households = households;
  o.seed = seed;
  sim::simulate_model_panel(L, x, o, [&](const sim::PanelRow& r) {
    if (r.id != current) flush(), current = r.id;
    const int y = r.year - g.first_year() + 1;
    cell[static_cast<std::size_t>(y)] = r.age - g.first_age() + 1;
    value[static_cast<std::size_t>(y)] = r.value;
  });
  flush();
  return s;
}

// The largest |z| of the sample moments against the model's at x.
double largest_z(const model::Layout& L, std::span<const double> x, const SampleMoments& s) {
  std::vector<double> mu(L.grid().moments());
  model::model_moments(L, x, mu);
  double worst = 0;
  for (std::size_t k = 0; k < mu.size(); ++k) {
    const double n = static_cast<double>(s.n[k]);
    const double mean = s.sum[k] / n, var = s.sum2[k] / n - mean * mean;
    worst = std::max(worst, std::fabs(mean - mu[k]) / std::sqrt(var / n));
  }
  return worst;
}

TEST(ModelPanel, SampleMomentsAreTheModelsOnAnotherGrid) {
  const core::Grid grid(1970, 26, 20, 40, 15);
  struct Case {
    const char* file;
    std::map<std::string, double> truth;
  };
  const Case cases[] = {
      {"[persistent]\nrho = 1\nshocks = \"constant\"\n[transitory]\nma_order = 1\nshocks = \"constant\"\n",
       {{"theta1", 0.3}, {"b0", 0.4}, {"sdeta", 0.12}, {"sdeps", 0.25}}},
      {"[random_growth]\nenabled = true\n[fixed_effect]\ndegree = 0\n[persistent]\ninitial_variance = true\n"
       "shocks = \"periods\"\nperiods = [\"1970-1982\", \"1983-1995\"]\n[transitory]\nage_degree = 2\n"
       "shocks = \"constant\"\n",
       {{"rho", 0.85}, {"b0", 0.35}, {"vph", 2e-4}, {"covph", -0.004}, {"vz0", 0.04}, {"sdeta_1970_1982", 0.1},
        {"sdeta_1983_1995", 0.16}, {"sdeps", 0.2}, {"epsage1", 0.002}, {"epsage2", -2e-5}}},
  };
  for (const Case& c : cases) {
    const model::Layout L(model::parse_model(c.file, "m.toml"), grid);
    std::vector<double> x = L.start();
    for (const auto& [name, v] : c.truth) x[static_cast<std::size_t>(L.find(name))] = v;
    // 1,300 households a cell. Each z is close to standard normal; with about 13,000
    // moments a bound of 5.5 is passed by chance with probability under 1e-3.
    const SampleMoments s = sample_moments(L, x, 65 * 1300, 17);
    EXPECT_LT(largest_z(L, x, s), 5.5) << c.file;
    // The same panel refutes a model that is a little off: the check has power.
    std::vector<double> off = x;
    off[static_cast<std::size_t>(L.find("b0"))] *= 1.1;
    EXPECT_GT(largest_z(L, off, s), 5.5) << c.file;
    std::printf("largest |z| %.2f at the truth, %.2f off it\n", largest_z(L, x, s), largest_z(L, off, s));
  }
}

}  // namespace
