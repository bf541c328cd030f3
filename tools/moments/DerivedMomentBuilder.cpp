#include "moments/DerivedMomentBuilder.hpp"

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

namespace hhinc::moments {

void check_panel_grid(const Panel&, const core::Grid& grid) {
  // The panel's rows are slots of the years first_year..last_year and the age cells 1..ncells.
  if (grid.first_year() != first_year || grid.years() != nyears || grid.ages() != ncells)
    throw std::invalid_argument("the panel's rows cover " + std::to_string(first_year) + "-" + std::to_string(last_year) +
                                " and " + std::to_string(ncells) + " age cells, not the grid " + grid.describe());
}

MomentSet build_set_moments(const Panel& panel, const core::MomentDesign& design, const MomentOptions& options,
                            std::span<const int> multiplicity) {
  check_panel_grid(panel, design.grid());
  const std::size_t n = panel.households(), m = design.size();
  if (!multiplicity.empty() && multiplicity.size() != n)
    throw std::invalid_argument("build_set_moments: one multiplicity per household");
  if (std::any_of(multiplicity.begin(), multiplicity.end(), [](int c) { return c < 0; }))
    throw std::invalid_argument("build_set_moments: negative multiplicity");
  if (options.min_pairs < 1) throw std::invalid_argument("build_set_moments: min_pairs below 1");

  struct Sums {
    double w = 0, w2 = 0, x = 0, z = 0, xz = 0;
  };
  std::vector<Sums> s(m);
  MomentSet out;
  out.count.assign(m, 0);
  const bool centered = options.center == Centering::cell;
  for (std::size_t h = 0; h < n; ++h) {
    const int c = multiplicity.empty() ? 1 : multiplicity[h];
    if (c == 0) continue;
    const double dm = c;
    for_each_set_pair(panel, design, h, [&](std::size_t k, double x, double z, double w) {
      const double ww = w * dm;
      if (!(ww > 0)) return;
      Sums& t = s[k];
      t.w += ww;
      t.w2 += dm * (w * w);
      t.x += ww * x;
      t.z += ww * z;
      if (!centered) t.xz += ww * (x * z);
      out.count[k] += c;
    });
  }
  out.sum_weight.resize(m);
  out.sum_weight2.resize(m);
  out.mean_x.assign(m, 0.0);
  out.mean_z.assign(m, 0.0);
  for (std::size_t k = 0; k < m; ++k) {
    out.sum_weight[k] = s[k].w;
    out.sum_weight2[k] = s[k].w2;
    if (s[k].w > 0) {
      out.mean_x[k] = s[k].x / s[k].w;
      out.mean_z[k] = s[k].z / s[k].w;
    }
  }
  if (centered)
    for (std::size_t h = 0; h < n; ++h) {
      const int c = multiplicity.empty() ? 1 : multiplicity[h];
      if (c == 0) continue;
      const double dm = c;
      for_each_set_pair(panel, design, h, [&](std::size_t k, double x, double z, double w) {
        const double ww = w * dm;
        if (!(ww > 0)) return;
        s[k].xz += ww * ((x - out.mean_x[k]) * (z - out.mean_z[k]));
      });
    }
  out.value.assign(m, 0.0);
  out.divisor.assign(m, 0.0);
  for (std::size_t k = 0; k < m; ++k) {
    const Sums& t = s[k];
    if (!(t.w > 0)) continue;
    const double d = moment_divisor(out.count[k], t.w, t.w2, options);
    if (d == 0) {
      out.drop_below_min_pairs(k);
      continue;
    }
    out.divisor[k] = d;
    out.value[k] = t.xz / d;
  }
  return out;
}

SetFiles set_files(const core::MomentDesign& design, const MomentSet& set) {
  SetFiles f;
  char t[40];
  for (std::size_t k = 0; k < design.size(); ++k) {
    const core::MomentLabel& lb = design.label(k);
    f.age += std::to_string(lb.cell) + '\n';
    f.year += std::to_string(design.grid().first_year() + lb.y - 1) + '\n';
    f.lag += std::to_string(lb.lag) + '\n';
    f.nobs += std::to_string(set.count[k]) + '\n';
    std::snprintf(t, sizeof t, "%.17g\n", set.value[k]);
    f.cov += t;
  }
  return f;
}

}  // namespace hhinc::moments
