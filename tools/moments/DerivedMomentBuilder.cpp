/*
 * Sums any moment design over a panel's households and writes a finished set as five column texts.
 * The grids are compared first because the pair loop indexes the panel's rows by the design's
 * years. Line k of each text belongs to moment k.
 */
#include "moments/DerivedMomentBuilder.hpp"

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

namespace hhinc::moments {

void check_panel_grid(const Panel& panel, const core::Grid& grid) {
  // The panel's rows are slots of its grid's years and age cells.
  const core::Grid& own = panel.grid();
  if (grid.first_year() != own.first_year() || grid.years() != own.years() || grid.ages() != own.ages())
    throw std::invalid_argument("the panel's rows cover " + own.describe() + ", not the grid " + grid.describe());
}

PanelMoments build_set_moments(const Panel& panel, const core::MomentDesign& design, const MomentOptions& options,
                               std::span<const int> multiplicity) {
  check_panel_grid(panel, design.grid());
  return detail::sum_pairs(panel.households(), design, options, multiplicity, "build_set_moments",
                           [&](std::size_t h, auto&& f) {
                             for_each_set_pair(panel, design, h, [&](std::size_t k, double x, double z, double w) {
                               // The pair loop does not tell whether the earlier cell differs, so
                               // the flag is fixed at false.
                               f(k, x, z, w, false);
                             });
                           });
}

SetFiles set_files(const core::MomentSet& set) {
  const core::MomentDesign& design = set.design;
  SetFiles f;
  char t[40];
  for (std::size_t k = 0; k < design.size(); ++k) {
    const core::MomentLabel& lb = design.label(k);
    f.age += std::to_string(lb.cell) + '\n';
    // Slot y counts from 1: with first year 1990, y = 3 writes 1992.
    f.year += std::to_string(design.grid().first_year() + lb.y - 1) + '\n';
    f.lag += std::to_string(lb.lag) + '\n';
    f.nobs += std::to_string(set.count[k]) + '\n';
    // Seventeen significant digits let a double be read back exactly; the longest such text fits
    // t.
    std::snprintf(t, sizeof t, "%.17g\n", set.value[k]);
    f.cov += t;
  }
  return f;
}

}  // namespace hhinc::moments
