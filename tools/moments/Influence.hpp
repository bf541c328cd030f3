#pragma once
// Households' influence on the moments, for standard errors clustered by household.
//
// Household h's influence phi_h[k] on moment k is the derivative of m_k when h's weight
// w_h is scaled by (1 + eps), at eps = 0. With W = sum w, Q = sum w^2 and D the divisor
// over the moment's pairs:
//   phi_h[k] = w_h / D * ((x - mean x)(z - mean z) - m_k (1 - 2 w_h / W + Q / W^2))
//                                             centered, divisor W - Q / W (n - 1),
//   phi_h[k] = w_h / W * ((x - mean x)(z - mean z) - m_k)   centered, divisor W,
//   phi_h[k] = w_h / W * (x z - m_k)                        not centered,
// (the means' own derivatives drop out: the deviations sum to zero), and the moment's
// sampling error is the sum of these over households. A moment written with count 0
// is a constant: no influence. For a linear map
// A of the moments (rows: the grid's moments in builder order, one column per parameter
// direction) the clustered meat is sum_h g_h g_h' with g_h = A' phi_h, accumulated
// household by household: the moments' covariance matrix is never formed.
#include <Eigen/Dense>

#include "core/MomentDesign.hpp"
#include "moments/MomentBuilder.hpp"
#include "moments/Panel.hpp"

namespace hhinc::moments {

// Household h's influence: f(k, phi_h[k]) for each of its pairs of positive weight.
template <class F>
void for_each_influence(const Panel& panel, const MomentOptions& options, const PanelMoments& set, std::size_t h, F&& f) {
  for_each_pair(panel, h, [&](int k, double x, double z, double w, bool) {
    const auto at = static_cast<std::size_t>(k);
    if (!(w > 0) || set.count[at] == 0) return;
    f(k, pair_influence(options, set, at, x, z, w));
  });
}

// set must be build_moments(panel, options) of the whole panel (its means, totals and
// values define phi). rows is panel.grid().moments() x r. Throws std::invalid_argument on other shapes.
// On all processors: households sorted by entry cohort and span of years (so that a run
// of them shares its moments and their scores are one dense matrix product), cut into
// fixed blocks of cluster_block, each block's sum formed on its own and the blocks added
// in order, so the bits never depend on the number of threads.
inline constexpr std::size_t cluster_block = 4096;
Eigen::MatrixXd cluster_meat(const Panel& panel, const MomentOptions& options, const PanelMoments& set,
                             const Eigen::MatrixXd& rows);
// The same for any moment set: set = build_set_moments(panel, design, options), rows one
// per moment of the design.
Eigen::MatrixXd set_cluster_meat(const Panel& panel, const core::MomentDesign& design, const MomentOptions& options,
                                 const PanelMoments& set, const Eigen::MatrixXd& rows);

}  // namespace hhinc::moments
