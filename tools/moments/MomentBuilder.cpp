#include "moments/MomentBuilder.hpp"

#include <algorithm>

namespace hhinc::moments {

static_assert(moment_index(ncells, nyears, nyears - 1) == nmoments - 1, "the moment set has 7912 moments");

int MomentSet::with_data() const {
  return static_cast<int>(std::count_if(count.begin(), count.end(), [](std::int64_t c) { return c > 0; }));
}

MomentSet build_moments(const Panel& panel, const MomentOptions& options, std::span<const int> multiplicity) {
  return detail::sum_pairs(panel.households(), panel.grid().moments(), options, multiplicity, "build_moments",
                           [&](std::size_t h, auto&& f) { for_each_pair(panel, h, f); });
}

}  // namespace hhinc::moments
