/*
 * Derives the fit weights and the number of weighted moments from a set's counts.
 */
#include "core/MomentSet.hpp"

#include <algorithm>
#include <cmath>

namespace hhinc::core {

std::vector<float> MomentSet::count_weights() const {
  std::vector<float> w(count.size());
  // The cast precedes the root, so a count is rounded to float first.
  for (std::size_t k = 0; k < count.size(); ++k) w[k] = std::sqrt(static_cast<float>(count[k]));
  return w;
}

std::size_t MomentSet::weighted() const {
  return static_cast<std::size_t>(std::count_if(count.begin(), count.end(), [](std::int64_t c) { return c > 0; }));
}

}  // namespace hhinc::core
