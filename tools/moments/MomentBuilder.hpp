#pragma once
// The moments of a panel on its grid (7912 on the batch grid): for age cell a, year index
// y and lag l = 0..min(a, y, max lag + 1) - 1, the (auto)covariance over the households
// that have a row in year y in cell a and a row in year y - l. Pure functions of the
// panel: re-entrant, no shared state.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/MomentDesign.hpp"
#include "core/MomentSet.hpp"
#include "moments/Panel.hpp"

namespace hhinc::moments {

inline constexpr int nmoments = param::nmoments;  // on the batch grid

// The order of the moments in the files: year index slowest, then age cell, then lag
// fastest, as hhinc-sim writes them (core::Grid::label on any grid).
using MomentLabel = core::MomentLabel;

namespace detail {
struct MomentTable {
  std::int16_t base[nyears + 1][ncells + 1];  // position of (a, y, lag 0)
  MomentLabel label[nmoments];
};
constexpr MomentTable make_table() {
  MomentTable t{};
  int k = 0;
  for (int y = 1; y <= nyears; ++y)
    for (int a = 1; a <= ncells; ++a) {
      t.base[y][a] = static_cast<std::int16_t>(k);
      for (int l = 0; l < (a < y ? a : y); ++l) t.label[k++] = {a, y, l};
    }
  return t;
}
inline constexpr MomentTable table = make_table();
}  // namespace detail

// Position 0..7911 of (age cell, year index, lag) on the batch grid, -1 outside the
// moment set (core::Grid::index on any grid).
constexpr int moment_index(int cell, int y, int lag) {
  if (cell < 1 || cell > ncells || y < 1 || y > nyears || lag < 0 || lag >= (cell < y ? cell : y)) return -1;
  return detail::table.base[y][cell] + lag;
}
constexpr MomentLabel moment_label(int k) { return detail::table.label[k]; }

// Every pair of household h: f(k, x, z, w, earlier_cell_differs) with k the moment, x the
// value in year y, z the value in year y - lag, w the weight of the year-y row. Years
// ascending, lags ascending within a year. The later row fixes the cell; the earlier row
// is found by year alone, and earlier_cell_differs tells when it is not in cell a - lag.
template <class F>
void for_each_pair(const Panel& p, std::size_t h, F&& f) {
  Panel::Slots room;
  const auto [cells, values, weights] = p.rows(h, room);
  const int years = p.years();
  const int max_lags = p.grid().max_lag() + 1;
  for (int y = 1; y <= years; ++y) {
    const int a = cells[y - 1];
    if (a == 0) continue;
    const int base = p.moment_base(a, y);
    int lags = a < y ? a : y;
    if (lags > max_lags) lags = max_lags;
    const double x = values[y - 1];
    const double w = weights ? weights[y - 1] : 1.0;
    for (int l = 0; l < lags; ++l) {
      const int c = cells[y - 1 - l];
      if (c == 0) continue;
      f(base + l, x, values[y - 1 - l], w, c != a - l);
    }
  }
}

enum class Centering { cell, none };

// What a centered moment's sum of products is divided by. With W = sum w and
// Q = sum w^2 over its pairs: pairs_minus_one divides by W - Q / W (n - 1 when every
// weight is 1: unbiased for independent pairs, and for weights that are scale-free, the
// reliability-weight form), pairs by W (the weighted mean of the products).
enum class Divisor { pairs_minus_one, pairs };

struct MomentOptions {
  // cell: sum w (x - mean x)(z - mean z) / divisor, weighted means over the pairs of the
  // moment; none: sum w x z / sum w, for values that are already residuals.
  Centering center = Centering::cell;
  Divisor divisor = Divisor::pairs_minus_one;
  // A moment of fewer pairs is written 0 with count 0, and so carries no weight.
  int min_pairs = 2;
};

// What the builder sums besides each moment's value and count, by the set's positions:
// what a household's influence on a moment needs, and the build's counters.
struct PairSums {
  std::vector<double> sum_weight;   // W: sum of the pairs' weights
  std::vector<double> sum_weight2;  // Q: sum of the squares of the pairs' weights (copies counted apart)
  std::vector<double> divisor;      // what the sum of products was divided by (0 for a moment without a value)
  std::vector<double> mean_x, mean_z;  // weighted means over the pairs (0 without pairs)
  std::uint64_t earlier_cell_differs = 0;  // pairs whose earlier row is not in cell a - lag
  int below_min_pairs = 0;                 // moments with pairs written with count 0
  std::uint64_t pairs_below_min_pairs = 0;  // the pairs of those moments
};

// A panel's moments as the builder makes them: the moment set (value 0 for a moment
// without pairs or with too few; count: pairs of positive weight, each household times
// its multiplicity, 0 below min_pairs) and the sums it was made of.
struct PanelMoments : core::MomentSet {
  explicit PanelMoments(const core::MomentDesign& d) : core::MomentSet(d) {}
  PanelMoments() = default;
  PairSums sums;
  // Moment k written with count 0 for having too few pairs, and counted so.
  void drop_below_min_pairs(std::size_t k) {
    sums.pairs_below_min_pairs += static_cast<std::uint64_t>(count[k]);
    count[k] = 0;
    ++sums.below_min_pairs;
  }
};

// What a moment with `pairs` pairs of total weight w and total squared weight w2 divides
// by, or 0 when it is written with count 0: fewer pairs than the minimum, or no divisor
// (one pair has no n - 1 estimate, nor has a weight so large that the divisor rounds
// away). The one rule for every way the moments are summed.
inline double moment_divisor(std::int64_t pairs, double w, double w2, const MomentOptions& options) {
  const bool minus_one = options.center == Centering::cell && options.divisor == Divisor::pairs_minus_one;
  const double d = minus_one ? w - w2 / w : w;
  return pairs < options.min_pairs || !(d > 0) ? 0.0 : d;
}

// The influence phi_h[k] of a pair (x, z) of weight w > 0 on moment k of `set` (a moment
// with a count; see moments/Influence.hpp).
inline double pair_influence(const MomentOptions& options, const PanelMoments& set, std::size_t k, double x, double z,
                             double w) {
  const PairSums& s = set.sums;
  const bool centered = options.center == Centering::cell;
  const double product = centered ? (x - s.mean_x[k]) * (z - s.mean_z[k]) : x * z;
  if (centered && options.divisor == Divisor::pairs_minus_one) {
    const double W = s.sum_weight[k];
    const double shrink = 1 - 2 * w / W + s.sum_weight2[k] / (W * W);
    return w / s.divisor[k] * (product - set.value[k] * shrink);
  }
  return w / s.sum_weight[k] * (product - set.value[k]);
}

namespace detail {
// The moments from a visitor of each household's pairs: pairs(h, f) calls
// f(k, x, z, w, earlier_cell_differs) for the pairs of household h, k a position of the
// design. The rules of build_moments (who names the caller in its exceptions).
template <class Pairs>
PanelMoments sum_pairs(std::size_t n, const core::MomentDesign& design, const MomentOptions& options,
                       std::span<const int> multiplicity, const char* who, Pairs&& pairs) {
  if (!multiplicity.empty() && multiplicity.size() != n)
    throw std::invalid_argument(std::string(who) + ": one multiplicity per household");
  if (std::any_of(multiplicity.begin(), multiplicity.end(), [](int c) { return c < 0; }))
    throw std::invalid_argument(std::string(who) + ": negative multiplicity");
  if (options.min_pairs < 1) throw std::invalid_argument(std::string(who) + ": min_pairs below 1");

  struct Sums {
    double w = 0, w2 = 0, x = 0, z = 0, xz = 0;
  };
  const std::size_t nm = design.size();
  std::vector<Sums> s(nm);
  PanelMoments out(design);
  PairSums& sums = out.sums;
  const bool centered = options.center == Centering::cell;

  // First pass: weights, means and, uncentered, the cross products.
  for (std::size_t h = 0; h < n; ++h) {
    const int m = multiplicity.empty() ? 1 : multiplicity[h];
    if (m == 0) continue;
    const double dm = m;
    pairs(h, [&](auto k, double x, double z, double w, bool differs) {
      const double ww = w * dm;
      if (!(ww > 0)) return;
      Sums& t = s[static_cast<std::size_t>(k)];
      t.w += ww;
      t.w2 += dm * (w * w);  // m copies of the pair
      t.x += ww * x;
      t.z += ww * z;
      if (!centered) t.xz += ww * (x * z);
      out.count[static_cast<std::size_t>(k)] += m;
      sums.earlier_cell_differs += differs ? static_cast<std::uint64_t>(m) : 0;
    });
  }
  sums.sum_weight.resize(nm);
  sums.sum_weight2.resize(nm);
  sums.mean_x.assign(nm, 0.0);
  sums.mean_z.assign(nm, 0.0);
  for (std::size_t k = 0; k < nm; ++k) {
    const Sums& t = s[static_cast<std::size_t>(k)];
    sums.sum_weight[static_cast<std::size_t>(k)] = t.w;
    sums.sum_weight2[static_cast<std::size_t>(k)] = t.w2;
    if (t.w > 0) {
      sums.mean_x[static_cast<std::size_t>(k)] = t.x / t.w;
      sums.mean_z[static_cast<std::size_t>(k)] = t.z / t.w;
    }
  }
  // Second pass, centered: products of the deviations from the pair means.
  if (centered) {
    const double* mx = sums.mean_x.data();
    const double* mz = sums.mean_z.data();
    for (std::size_t h = 0; h < n; ++h) {
      const int m = multiplicity.empty() ? 1 : multiplicity[h];
      if (m == 0) continue;
      const double dm = m;
      pairs(h, [&](auto k, double x, double z, double w, bool) {
        const double ww = w * dm;
        if (!(ww > 0)) return;
        s[static_cast<std::size_t>(k)].xz += ww * ((x - mx[k]) * (z - mz[k]));
      });
    }
  }
  sums.divisor.assign(nm, 0.0);
  for (std::size_t k = 0; k < nm; ++k) {
    const auto at = static_cast<std::size_t>(k);
    const Sums& t = s[at];
    if (!(t.w > 0)) continue;
    const double d = moment_divisor(out.count[at], t.w, t.w2, options);
    if (d == 0) {
      out.drop_below_min_pairs(at);
      continue;
    }
    sums.divisor[at] = d;
    out.value[at] = t.xz / d;
  }
  return out;
}
}  // namespace detail

// The moments of the panel on its grid, one per panel.grid().moments() (std::invalid_argument for min_pairs below 1). household_multiplicity, when given, holds one count per
// household (0 leaves it out, 2 takes it twice: a bootstrap draw); it must be empty or
// as long as the panel (std::invalid_argument otherwise, or for a negative count).
// Every sum runs over households in panel order, so the result depends only on the
// panel's contents, never on the order of the file's rows.
PanelMoments build_moments(const Panel& panel, const MomentOptions& options = {},
                           std::span<const int> household_multiplicity = {});

}  // namespace hhinc::moments
