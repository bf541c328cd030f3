#include "moments/Influence.hpp"

#include <stdexcept>

namespace hhinc::moments {

Eigen::MatrixXd cluster_meat(const Panel& panel, const MomentOptions& options, const MomentSet& set,
                             const Eigen::MatrixXd& rows) {
  if (rows.rows() != nmoments) throw std::invalid_argument("cluster_meat: one row per moment");
  if (set.value.size() != static_cast<std::size_t>(nmoments) || set.sum_weight.size() != set.value.size() ||
      set.mean_x.size() != set.value.size() || set.mean_z.size() != set.value.size() ||
      set.sum_weight2.size() != set.value.size() || set.divisor.size() != set.value.size() ||
      set.count.size() != set.value.size())
    throw std::invalid_argument("cluster_meat: an incomplete moment set");
  const Eigen::Index r = rows.cols();
  // Row-major copy: one pair adds one contiguous row of A.
  const Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor> a = rows;

  // Scores of a block of households at a time, so the outer products run as one product.
  constexpr Eigen::Index block = 256;
  Eigen::MatrixXd scores(r, block);
  Eigen::MatrixXd meat = Eigen::MatrixXd::Zero(r, r);
  Eigen::Index filled = 0;
  const auto flush = [&] {
    if (filled == 0) return;
    meat.noalias() += scores.leftCols(filled) * scores.leftCols(filled).transpose();
    filled = 0;
  };
  for (std::size_t h = 0; h < panel.households(); ++h) {
    auto g = scores.col(filled);
    g.setZero();
    bool any = false;
    for_each_influence(panel, options, set, h, [&](int k, double phi) {
      g.noalias() += phi * a.row(k).transpose();
      any = true;
    });
    if (any && ++filled == block) flush();
  }
  flush();
  return meat;
}

}  // namespace hhinc::moments
