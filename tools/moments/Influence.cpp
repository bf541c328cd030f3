#include "moments/Influence.hpp"

#include "moments/DerivedMomentBuilder.hpp"

#include <omp.h>

#include <stdexcept>
#include <vector>

namespace hhinc::moments {

namespace {

// sum_h g_h g_h' with g_h = rows' phi_h over households 0..n - 1; influences(h, f) gives
// f(k, phi_h[k]) for household h's moments.
template <class Influences>
Eigen::MatrixXd household_meat(std::size_t n, const Eigen::MatrixXd& rows, Influences&& influences) {
  const Eigen::Index r = rows.cols();
  const Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor> a = rows;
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
      influences(h, [&](auto k, double phi) {
        g.noalias() += phi * a.row(static_cast<Eigen::Index>(k)).transpose();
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


// Every total the influences read, one per moment.
bool complete(const PanelMoments& set, std::size_t m) {
  const PairSums& s = set.sums;
  for (std::size_t n : {set.value.size(), s.sum_weight.size(), s.mean_x.size(), s.mean_z.size(), s.sum_weight2.size(),
                        s.divisor.size(), set.count.size()})
    if (n != m) return false;
  return true;
}

}  // namespace

Eigen::MatrixXd cluster_meat(const Panel& panel, const MomentOptions& options, const PanelMoments& set,
                             const Eigen::MatrixXd& rows) {
  const auto nm = static_cast<Eigen::Index>(panel.grid().moments());
  if (rows.rows() != nm) throw std::invalid_argument("cluster_meat: one row per moment");
  if (!complete(set, static_cast<std::size_t>(nm)))
    throw std::invalid_argument("cluster_meat: an incomplete moment set");
  return household_meat(panel.households(), rows, [&](std::size_t h, auto&& f) { for_each_influence(panel, options, set, h, f); });
}

Eigen::MatrixXd set_cluster_meat(const Panel& panel, const core::MomentDesign& design, const MomentOptions& options,
                                 const PanelMoments& set, const Eigen::MatrixXd& rows) {
  const auto m = static_cast<Eigen::Index>(design.size());
  if (rows.rows() != m) throw std::invalid_argument("set_cluster_meat: one row per moment of the set");
  if (!complete(set, design.size()))
    throw std::invalid_argument("set_cluster_meat: an incomplete moment set");
  check_panel_grid(panel, design.grid());
  return household_meat(panel.households(), rows, [&](std::size_t h, auto&& f) {
    for_each_set_influence(panel, design, options, set, h, f);
  });
}

}  // namespace hhinc::moments
