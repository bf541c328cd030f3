#pragma once
// The moments of a study on its grid: one value and one count per moment, in the grid's
// order (a moment the files do not give has count 0). The one shape of moments every
// model, fit and writer of a grid works on.
#include <cstdint>
#include <vector>

#include "core/Grid.hpp"

namespace hhinc::core {

struct MomentSet {
  explicit MomentSet(const Grid& g) : grid(g), value(g.moments(), 0.0), count(g.moments(), 0) {}
  Grid grid;
  std::vector<double> value;
  std::vector<std::int64_t> count;

  // The batch run's weights: the root of each count in single precision.
  std::vector<float> count_weights() const;
  std::size_t weighted() const;  // moments with a count above 0
};

}  // namespace hhinc::core
