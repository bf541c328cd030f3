#include "moments/Influence.hpp"

#include <omp.h>

#include <stdexcept>
#include <vector>

namespace hhinc::moments {

Eigen::MatrixXd cluster_meat(const Panel& panel, const MomentOptions& options, const MomentSet& set,
                             const Eigen::MatrixXd& rows) {
  const auto nm = static_cast<Eigen::Index>(panel.grid().moments());
  if (rows.rows() != nm) throw std::invalid_argument("cluster_meat: one row per moment");
  if (set.value.size() != static_cast<std::size_t>(nm) || set.sum_weight.size() != set.value.size() ||
      set.mean_x.size() != set.value.size() || set.mean_z.size() != set.value.size() ||
      set.sum_weight2.size() != set.value.size() || set.divisor.size() != set.value.size() ||
      set.count.size() != set.value.size())
    throw std::invalid_argument("cluster_meat: an incomplete moment set");
  const Eigen::Index r = rows.cols();
  const Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor> a = rows;
  const std::size_t n = panel.households();
  const std::size_t blocks = (n + cluster_block - 1) / cluster_block;
  std::vector<Eigen::MatrixXd> partial(blocks);
  // One block: scores of 256 households at a time, their outer products as one
  // symmetric rank update (the lower half; the upper is mirrored at the end).
#pragma omp parallel for schedule(dynamic, 1)
  for (std::size_t b = 0; b < blocks; ++b) {
    constexpr Eigen::Index batch = 256;
    Eigen::MatrixXd scores(r, batch);
    Eigen::MatrixXd meat = Eigen::MatrixXd::Zero(r, r);
    Eigen::Index filled = 0;
    const auto flush = [&] {
      if (filled == 0) return;
      meat.selfadjointView<Eigen::Lower>().rankUpdate(scores.leftCols(filled));
      filled = 0;
    };
    const std::size_t end = std::min(n, (b + 1) * cluster_block);
    for (std::size_t h = b * cluster_block; h < end; ++h) {
      auto g = scores.col(filled);
      g.setZero();
      bool any = false;
      for_each_influence(panel, options, set, h, [&](int k, double phi) {
        g.noalias() += phi * a.row(k).transpose();
        any = true;
      });
      if (any && ++filled == batch) flush();
    }
    flush();
    partial[b] = std::move(meat);
  }
  Eigen::MatrixXd meat = Eigen::MatrixXd::Zero(r, r);
  for (const Eigen::MatrixXd& p : partial) meat += p;
  meat.triangularView<Eigen::StrictlyUpper>() = meat.transpose();
  return meat;
}

}  // namespace hhinc::moments
