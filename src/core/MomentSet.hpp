#pragma once
// The moments of a study on its design: one value and one count per moment, in the
// design's order (a moment the files do not give has count 0: no weight). The design is
// the level moments of a grid unless the study chose another set. The one shape of
// moments every model, fit, weighting and writer works on.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/Grid.hpp"
#include "core/MomentDesign.hpp"

namespace hhinc::core {

struct MomentSet {
  // A grid alone gives its level moments; no design, the batch grid's.
  explicit MomentSet(const MomentDesign& d) : design(d), value(d.size(), 0.0), count(d.size(), 0) {}
  MomentSet() : MomentSet(MomentDesign()) {}
  MomentDesign design;
  std::vector<double> value;
  std::vector<std::int64_t> count;

  const Grid& grid() const { return design.grid(); }
  std::size_t size() const { return value.size(); }
  // The batch run's weights: the root of each count in single precision.
  std::vector<float> count_weights() const;
  std::size_t weighted() const;  // moments with a count above 0
};

}  // namespace hhinc::core
