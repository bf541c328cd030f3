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

// set must be build_moments(panel, options) of the whole panel (its means, totals and
// values define phi). rows is nmoments x r. Throws std::invalid_argument on other shapes.
Eigen::MatrixXd cluster_meat(const Panel& panel, const MomentOptions& options, const MomentSet& set,
                             const Eigen::MatrixXd& rows);

}  // namespace hhinc::moments
