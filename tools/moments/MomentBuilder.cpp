/*
 * Feeds a panel's household pairs to detail::sum_pairs, which holds the summation rules.
 */
#include "moments/MomentBuilder.hpp"

namespace hhinc::moments {

// Lags there end at min(36, 23) - 1 = 22.
static_assert(moment_index(ncells, nyears, nyears - 1) == nmoments - 1, "the moment set has 7912 moments");

PanelMoments build_moments(const Panel& panel, const MomentOptions& options, std::span<const int> multiplicity) {
  // Centering visits each household's pairs twice, so both visits must yield the same pairs.
  return detail::sum_pairs(panel.households(), core::MomentDesign(panel.grid()), options, multiplicity, "build_moments",
                           [&](std::size_t h, auto&& f) { for_each_pair(panel, h, f); });
}

}  // namespace hhinc::moments
