#include "moments/MomentBuilder.hpp"

#include <algorithm>
#include <stdexcept>

namespace hhinc::moments {

static_assert(moment_index(ncells, nyears, nyears - 1) == nmoments - 1, "the moment set has 7912 moments");

int MomentSet::with_data() const {
  return static_cast<int>(std::count_if(count.begin(), count.end(), [](std::int64_t c) { return c > 0; }));
}

MomentSet build_moments(const Panel& panel, const MomentOptions& options, std::span<const int> multiplicity) {
  const std::size_t n = panel.households();
  if (!multiplicity.empty() && multiplicity.size() != n)
    throw std::invalid_argument("build_moments: one multiplicity per household");
  if (std::any_of(multiplicity.begin(), multiplicity.end(), [](int m) { return m < 0; }))
    throw std::invalid_argument("build_moments: negative multiplicity");
  if (options.min_pairs < 1) throw std::invalid_argument("build_moments: min_pairs below 1");

  const int nm = static_cast<int>(panel.grid().moments());
  struct Sums {
    double w = 0, w2 = 0, x = 0, z = 0, xz = 0;
  };
  std::vector<Sums> s(nm);
  MomentSet out;
  out.count.assign(nm, 0);
  const bool centered = options.center == Centering::cell;

  // First pass: weights, means and, uncentered, the cross products.
  for (std::size_t h = 0; h < n; ++h) {
    const int m = multiplicity.empty() ? 1 : multiplicity[h];
    if (m == 0) continue;
    const double dm = m;
    for_each_pair(panel, h, [&](int k, double x, double z, double w, bool differs) {
      const double ww = w * dm;
      if (!(ww > 0)) return;
      Sums& t = s[static_cast<std::size_t>(k)];
      t.w += ww;
      t.w2 += dm * (w * w);  // m copies of the pair
      t.x += ww * x;
      t.z += ww * z;
      if (!centered) t.xz += ww * (x * z);
      out.count[static_cast<std::size_t>(k)] += m;
      out.earlier_cell_differs += differs ? static_cast<std::uint64_t>(m) : 0;
    });
  }
  out.sum_weight.resize(nm);
  out.sum_weight2.resize(nm);
  out.mean_x.assign(nm, 0.0);
  out.mean_z.assign(nm, 0.0);
  for (int k = 0; k < nm; ++k) {
    const Sums& t = s[static_cast<std::size_t>(k)];
    out.sum_weight[static_cast<std::size_t>(k)] = t.w;
    out.sum_weight2[static_cast<std::size_t>(k)] = t.w2;
    if (t.w > 0) {
      out.mean_x[static_cast<std::size_t>(k)] = t.x / t.w;
      out.mean_z[static_cast<std::size_t>(k)] = t.z / t.w;
    }
  }
  // Second pass, centered: products of the deviations from the pair means.
  if (centered) {
    const double* mx = out.mean_x.data();
    const double* mz = out.mean_z.data();
    for (std::size_t h = 0; h < n; ++h) {
      const int m = multiplicity.empty() ? 1 : multiplicity[h];
      if (m == 0) continue;
      const double dm = m;
      for_each_pair(panel, h, [&](int k, double x, double z, double w, bool) {
        const double ww = w * dm;
        if (!(ww > 0)) return;
        s[static_cast<std::size_t>(k)].xz += ww * ((x - mx[k]) * (z - mz[k]));
      });
    }
  }
  out.value.assign(nm, 0.0);
  out.divisor.assign(nm, 0.0);
  for (int k = 0; k < nm; ++k) {
    const auto at = static_cast<std::size_t>(k);
    const Sums& t = s[at];
    if (!(t.w > 0)) continue;
    const double d = moment_divisor(out.count[at], t.w, t.w2, options);
    if (d == 0) {
      out.drop_below_min_pairs(at);
      continue;
    }
    out.divisor[at] = d;
    out.value[at] = t.xz / d;
  }
  return out;
}

}  // namespace hhinc::moments
