#pragma once
// The weights of a fit of the bootstrap's moments, made from the households of the draw
// the moments come from: the panel-based weightings (diagonal, optimal) are recomputed
// in every replicate from its own households, each copy of a household a cluster of its
// own, as the full sample's are made from the whole panel.
#include <span>

#include "fit/GeneralFit.hpp"
#include "moments/MomentBuilder.hpp"
#include "moments/Panel.hpp"
#include "moments/Weighting.hpp"

namespace hhinc::boot {

// The households a moment set was built from: the panel (prepared, where the study
// prepares) and how often each was drawn (empty: once each).
struct Draw {
  const moments::Panel* panel = nullptr;
  const moments::MomentOptions* options = nullptr;
  std::span<const int> times;
};

// The weights of `set` under w: counts (the roots of the counts), identity, diagonal (the
// inverse of each moment's sampling sd from the draw's influences) or optimal (Omega's
// Cholesky factor over the moments with a count). Throws moments::WeightingRefused when
// the draw cannot support it (a moment without sampling variance, an Omega that cannot
// be factored), saying why.
struct DrawWeights {
  std::vector<float> weight;         // one per moment; empty under optimal
  std::vector<std::uint32_t> used;   // optimal: Omega's rows, grid positions
  Eigen::MatrixXd lower;             // optimal: its factor
};
// The households' influences are those of the set's own design (levels or another set).
DrawWeights draw_weights(moments::Weighting w, const moments::PanelMoments& set, const Draw& draw);

// The general problem of a layout with those weights: on the level moments of its grid,
// or on the model's values of a set (`derived`).
fit::GeneralProblem weighted_problem(const model::Layout& layout, const core::MomentSet& set, DrawWeights& weights,
                                     const model::DerivedMoments* derived = nullptr);

}  // namespace hhinc::boot
