#pragma once
// The moments of any moment set from a panel (core/MomentDesign.hpp): level covariances,
// covariances of growth, and levels with later growth, each with its count and the
// households' influences. A pair of household h for moment (a, y, lag) needs its row in
// year y in cell a (which fixes the cell and gives the pair's weight) and every other row
// the moment reads, found by year alone:
//   level (a, y, l)    x = v(y), z = v(y - l)
//   growth (a, y, k)   x = v(y) - v(y - 1), z = v(y - k) - v(y - k - 1)
//   later (a, y, -j)   x = v(y), z = v(y + j) - v(y + j - 1)
// Centering, divisor and the minimum of pairs are those of the level moments
// (moment_divisor); so is the influence of a household. Sums run over households in
// panel order: the level moments of a set are the level builder's to the bit.
#include <cstddef>
#include <cstdint>
#include <span>
#include <stdexcept>

#include "core/MomentDesign.hpp"
#include "moments/MomentBuilder.hpp"
#include "moments/Panel.hpp"

namespace hhinc::moments {

// Throws std::invalid_argument unless the panel's rows fill the design's grid.
void check_panel_grid(const Panel& panel, const core::Grid& grid);

// Every pair of household h: f(k, x, z, w), k the moment's position in the design.
template <class F>
void for_each_set_pair(const Panel& p, const core::MomentDesign& d, std::size_t h, F&& f) {
  const int Y = d.grid().years();
  const core::MomentKind kind = d.kind();
  // Year index y at [y - 1].
  Panel::Slots room;
  const auto [cells, v, weights] = p.rows(h, room);
  for (int y = 1; y <= Y; ++y) {
    const int a = cells[y - 1];
    if (a == 0) continue;
    const double x = v[y - 1], w = weights ? weights[y - 1] : 1.0;
    if (kind == core::MomentKind::growth) {
      if (y < 2 || cells[y - 2] == 0) continue;
      const long base = d.index(a, y, 0);
      const double dx = x - v[y - 2];
      // Lag k reads the rows of years y - k and y - k - 1 (indexes y - k - 1, y - k - 2).
      for (int k = 0, n = d.lags(a, y); k < n; ++k)
        if (cells[y - k - 1] != 0 && cells[y - k - 2] != 0) f(static_cast<std::size_t>(base + k), dx, v[y - k - 1] - v[y - k - 2], w);
      continue;
    }
    const long base = d.index(a, y, 0);
    for (int l = 0, n = d.lags(a, y); l < n; ++l)
      if (cells[y - l - 1] != 0) f(static_cast<std::size_t>(base + l), x, v[y - l - 1], w);
    const int later = d.later(a, y);
    if (later == 0) continue;
    const long first = d.index(a, y, -1);  // lag -j at first + j - 1
    for (int j = 1; j <= later; ++j)
      if (cells[y + j - 1] != 0 && cells[y + j - 2] != 0)
        f(static_cast<std::size_t>(first + j - 1), x, v[y + j - 1] - v[y + j - 2], w);
  }
}

// The set's moments, by the design's positions (std::invalid_argument as build_moments).
// household_multiplicity as in build_moments; earlier_cell_differs is not counted here.
PanelMoments build_set_moments(const Panel& panel, const core::MomentDesign& design, const MomentOptions& options = {},
                               std::span<const int> household_multiplicity = {});

// Household h's influence on the set's moments: f(k, phi_h[k]) for each of its pairs of
// positive weight (the formula of moments/Influence.hpp). set must be
// build_set_moments(panel, design, options) of the whole panel.
template <class F>
void for_each_set_influence(const Panel& panel, const core::MomentDesign& design, const MomentOptions& options,
                            const PanelMoments& set, std::size_t h, F&& f) {
  for_each_set_pair(panel, design, h, [&](std::size_t k, double x, double z, double w) {
    if (!(w > 0) || set.count[k] == 0) return;
    f(k, pair_influence(options, set, k, x, z, w));
  });
}

// The five moment files' texts (age cell, calendar year, cov, lag, count) in the
// set's order, as hhinc-moments writes them.
struct SetFiles {
  std::string age, year, cov, lag, nobs;
};
SetFiles set_files(const core::MomentSet& set);

}  // namespace hhinc::moments
