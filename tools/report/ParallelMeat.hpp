#pragma once
// The clustered meat of moments::cluster_meat on all processors: households in fixed
// blocks, each block's sum of g_h g_h' formed on its own, the blocks added in order. The
// grouping never depends on the number of threads, so neither do the bits; they differ
// from the one-thread sum of cluster_meat by rounding only.
#include <Eigen/Dense>

#include "moments/MomentBuilder.hpp"
#include "moments/Panel.hpp"

namespace hhinc::report {

inline constexpr std::size_t meat_block = 4096;  // households a block

Eigen::MatrixXd cluster_meat_blocks(const moments::Panel& panel, const moments::MomentOptions& options,
                                    const moments::MomentSet& set, const Eigen::MatrixXd& rows);

}  // namespace hhinc::report
