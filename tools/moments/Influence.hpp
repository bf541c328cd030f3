#pragma once
// Households' influence on the moments, for standard errors clustered by household.
//
// Household h's pair in moment k (pairs P, weight total W) moves the moment by
//   phi_h[k] = w_h / W * ((x - mean x)(z - mean z) - m_k)   centered by cell,
//   phi_h[k] = w_h / W * (x z - m_k)                        not centered,
// and the moment's sampling error is the sum of these over households. For a linear map
// A of the moments (rows: the 7912 moments in builder order, one column per parameter
// direction) the clustered meat is sum_h g_h g_h' with g_h = A' phi_h, accumulated
// household by household: the 7912 x 7912 moment covariance is never formed.
#include <Eigen/Dense>

#include "moments/MomentBuilder.hpp"
#include "moments/Panel.hpp"

namespace hhinc::moments {

// Household h's influence: f(k, phi_h[k]) for each of its pairs of positive weight.
template <class F>
void for_each_influence(const Panel& panel, const MomentOptions& options, const MomentSet& set, std::size_t h, F&& f) {
  const bool centered = options.center == Centering::cell;
  for_each_pair(panel, h, [&](int k, double x, double z, double w, bool) {
    if (!(w > 0)) return;
    const auto at = static_cast<std::size_t>(k);
    const double product = centered ? (x - set.mean_x[at]) * (z - set.mean_z[at]) : x * z;
    f(k, w / set.sum_weight[at] * (product - set.value[at]));
  });
}

// set must be build_moments(panel, options) of the whole panel (its means, totals and
// values define phi). rows is nmoments x r. Throws std::invalid_argument on other shapes.
Eigen::MatrixXd cluster_meat(const Panel& panel, const MomentOptions& options, const MomentSet& set,
                             const Eigen::MatrixXd& rows);

}  // namespace hhinc::moments
