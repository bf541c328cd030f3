/*
 * Turns a moment set into one weight per moment or, under optimal weighting, into a Cholesky
 * factor over the moments with a count, and builds the fit problem from whichever was filled.
 * Counts and identity need the set alone, while diagonal and optimal walk the draw's households
 * and sum their influences. The empty weight vector is the signal between the two functions:
 * weighted_problem takes the factor when it finds one.
 */
#include "boot/ReplicateWeights.hpp"

#include <cmath>

#include "inference/MinimumDistance.hpp"
#include "moments/DerivedMomentBuilder.hpp"
#include "moments/Influence.hpp"

namespace hhinc::boot {

DrawWeights draw_weights(moments::Weighting w, const moments::PanelMoments& set, const Draw& draw) {
  const std::size_t m = set.value.size();
  DrawWeights out;
  std::vector<std::uint32_t> used;
  // Maps a grid position to its place among the moments with a count, -1 for the others: counts 5,
  // 0, 2 give at = 0, -1, 1 and used = 0, 2.
  std::vector<int> at(m, -1);
  for (std::size_t k = 0; k < m; ++k)
    if (set.count[k] > 0) {
      at[k] = static_cast<int>(used.size());
      used.push_back(static_cast<std::uint32_t>(k));
    }
  switch (w) {
    case moments::Weighting::counts:
      out.weight.resize(m);
      for (std::size_t k = 0; k < m; ++k) out.weight[k] = std::sqrt(static_cast<float>(set.count[k]));
      return out;
    case moments::Weighting::identity:
      out.weight.assign(m, 0.0f);
      for (std::uint32_t k : used) out.weight[k] = 1.0f;
      return out;
    default:
      break;
  }
  if (draw.panel == nullptr || draw.options == nullptr)
    throw std::invalid_argument("draw_weights: diagonal and optimal need the draw's households");
  const moments::Panel& p = *draw.panel;
  // A household drawn t times: t clusters with its influence, t phi phi' = (root t phi)(root t phi)'.
  const auto each_household = [&](auto&& f) {
    std::vector<std::uint32_t> ks;
    std::vector<double> phis;
    for (std::size_t h = 0; h < p.households(); ++h) {
      const int t = draw.times.empty() ? 1 : draw.times[h];
      if (t == 0) continue;
      // A household drawn 4 times gets root 2, so each product of two of its influences comes out
      // 4 times as large, as if four copies had been added.
      const double root = t == 1 ? 1.0 : std::sqrt(static_cast<double>(t));
      ks.clear();
      phis.clear();
      const auto one = [&](std::size_t k, double phi) {
        const int i = at[k];
        // A moment without a count has no row in the variance or in Omega, so its influence is
        // dropped here.
        if (i < 0) return;
        ks.push_back(static_cast<std::uint32_t>(i));
        phis.push_back(root * phi);
      };
      if (set.design.kind() != core::MomentKind::levels)
        moments::for_each_set_influence(p, set.design, *draw.options, set, h, one);
      else
        moments::for_each_influence(p, *draw.options, set, h, [&](int k, double phi) { one(static_cast<std::size_t>(k), phi); });
      if (!ks.empty()) f(ks, phis);
    }
  };
  if (w == moments::Weighting::diagonal) {
    std::vector<double> v(used.size(), 0.0);
    each_household([&](const std::vector<std::uint32_t>& ks, const std::vector<double>& phis) {
      for (std::size_t j = 0; j < ks.size(); ++j) v[ks[j]] += phis[j] * phis[j];
    });
    out.weight.assign(m, 0.0f);
    for (std::size_t i = 0; i < used.size(); ++i) {
      const double sd = std::sqrt(v[i]);
      const auto f = static_cast<float>(1 / sd);
      // The negated comparison catches a NaN as well as a zero sd, and the finiteness test catches
      // an sd so small that its inverse overflows a float.
      if (!(sd > 0) || !std::isfinite(f))
        throw moments::WeightingRefused("--weights diagonal: moment " + std::to_string(used[i] + 1) +
                                        " has no sampling variance in the draw (every household moves it alike)");
      out.weight[used[i]] = f;
    }
    return out;
  }
  inference::MomentCovariance omega(used.size());
  each_household([&](const std::vector<std::uint32_t>& ks, const std::vector<double>& phis) { omega.add_household(ks, phis); });
  const inference::Factor f = inference::factor(omega.matrix(), omega.households());
  if (!f.llt) throw moments::WeightingRefused("--weights optimal: " + f.why);
  out.used = std::move(used);
  out.lower = f.llt->matrixL();
  return out;
}

fit::GeneralProblem weighted_problem(const model::Layout& layout, const core::MomentSet& set, DrawWeights& weights,
                                     const model::DerivedMoments* derived) {
  if (derived != nullptr) {
    // The factor is handed over by move, so under optimal weighting treat weights as spent after
    // this call and make new ones for another problem.
    if (weights.weight.empty()) return fit::GeneralProblem(layout, *derived, set.value, weights.used, std::move(weights.lower));
    return fit::GeneralProblem(layout, *derived, set.value, weights.weight);
  }
  if (weights.weight.empty()) return fit::GeneralProblem(layout, set.value, weights.used, std::move(weights.lower));
  return fit::GeneralProblem(layout, set.value, weights.weight);
}

}  // namespace hhinc::boot
