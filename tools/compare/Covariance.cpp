/*
 * Finds which of the wanted moments share households, groups them into blocks and holds one
 * covariance matrix per block. The constructor settles the blocks and their households once and
 * then accumulates; resampled keeps that layout and only accumulates again, from a replicate's
 * draws. quadratic and variance read the plain block matrices, while whiten and dense_lower need
 * the scaled factors and throw until factor() has succeeded. Rows go in and out in the order of
 * the wanted moments, gathered and scattered by block inside.
 */
#include "compare/Covariance.hpp"

#include <algorithm>
#include <numeric>
#include <cmath>
#include <stdexcept>

#include "inference/MinimumDistance.hpp"
#include "moments/Influence.hpp"

namespace hhinc::compare {

namespace {

// Union-find lookup that halves the path on its way, pointing each visited entry at its
// grandparent. With parents 0, 0, 1, 2 a lookup of 3 sets parent[3] to 1, steps to 1, then to 0
// and returns 0.
int find_root(std::vector<int>& parent, int i) {
  while (parent[static_cast<std::size_t>(i)] != i) {
    int& p = parent[static_cast<std::size_t>(i)];
    p = parent[static_cast<std::size_t>(p)];
    i = p;
  }
  return i;
}

}  // namespace

BlockCovariance::BlockCovariance(const moments::StudyPanel& sp, std::vector<int> rows, int threads)
    : used_(std::move(rows)) {
  const moments::Panel& panel = sp.panel();
  const moments::MomentOptions& options = sp.manifest.moments;
  // Panel moment -> position among the wanted ones.
  std::vector<int>& at = at_;
  at.assign(sp.set.value.size(), -1);
  for (std::size_t i = 0; i < used_.size(); ++i) {
    const int b = used_[i];
    // The range test must come before the lookup in at, which it guards; a slot already filled
    // means the moment was given twice.
    if (b < 0 || static_cast<std::size_t>(b) >= at.size() || at[static_cast<std::size_t>(b)] >= 0)
      throw std::invalid_argument("moment covariance: a moment outside the panel's or given twice");
    at[static_cast<std::size_t>(b)] = static_cast<int>(i);
  }
  const std::size_t m = used_.size(), n = panel.households();
  households_ = n;

  // Moments joined by a household lie in one block.
  std::vector<int> parent(m);
  std::iota(parent.begin(), parent.end(), 0);
  std::vector<int> first_of(n, -1);  // a used moment of each household
  for (std::size_t h = 0; h < n; ++h) {
    int first = -1;
    moments::for_each_influence(panel, options, sp.set, h, [&](int k, double) {
      const int i = at[static_cast<std::size_t>(k)];
      // Moments outside the wanted ones join nothing: two wanted moments with no household in
      // common have covariance zero, even when both share households with a third, unwanted one.
      if (i < 0) return;
      if (first < 0) {
        first = i;
        return;
      }
      const int a = find_root(parent, first), b = find_root(parent, i);
      // The smaller root wins, so a block's root is its smallest position: roots 4 and 7 merge as
      // parent[7] = 4.
      if (a != b) parent[static_cast<std::size_t>(std::max(a, b))] = std::min(a, b);
    });
    first_of[h] = first;
  }
  // Blocks numbered by their first moment.
  std::vector<int> block_of_root(m, -1), block(m);
  for (std::size_t i = 0; i < m; ++i) {
    const int r = find_root(parent, static_cast<int>(i));
    int& b = block_of_root[static_cast<std::size_t>(r)];
    if (b < 0) {
      b = static_cast<int>(members_.size());
      members_.emplace_back();
    }
    block[i] = b;
    // Positions are pushed in rising order, which variance's binary search and dense_lower's
    // triangle rely on.
    members_[static_cast<std::size_t>(b)].push_back(static_cast<std::uint32_t>(i));
  }
  local_.assign(m, 0);
  for (const auto& ms : members_)
    for (std::size_t j = 0; j < ms.size(); ++j) local_[ms[j]] = static_cast<std::uint32_t>(j);
  members_households_.assign(members_.size(), {});
  // One used moment is enough to place a household, since all its used moments were joined above;
  // a household with none is listed nowhere.
  for (std::size_t h = 0; h < n; ++h)
    if (first_of[h] >= 0) members_households_[static_cast<std::size_t>(block[static_cast<std::size_t>(first_of[h])])].push_back(h);
  accumulate(sp, sp.set, {}, threads);
}

BlockCovariance BlockCovariance::resampled(const moments::StudyPanel& sp, const moments::PanelMoments& set,
                                           std::span<const int> times) const {
  if (times.size() != households_ || set.value.size() != at_.size())
    throw std::invalid_argument("moment covariance: a replicate of another panel");
  BlockCovariance r;
  r.used_ = used_;
  r.members_ = members_;
  r.at_ = at_;
  r.local_ = local_;
  r.members_households_ = members_households_;
  // The factors are not copied, so the replicate needs its own factor(). Its household count is
  // the number of draws: times 2, 0, 1 give 3.
  r.households_ = 0;
  for (int t : times) r.households_ += static_cast<std::size_t>(std::max(0, t));
  r.accumulate(sp, set, times, 1);
  return r;
}

void BlockCovariance::accumulate(const moments::StudyPanel& sp, const moments::PanelMoments& set,
                                 std::span<const int> times, int threads) {
  const moments::Panel& panel = sp.panel();
  const moments::MomentOptions& options = sp.manifest.moments;
  const std::vector<int>& at = at_;
  const std::vector<std::uint32_t>& local = local_;
  const auto nb = static_cast<long>(members_.size());
  // Sized before the parallel loop, so that each thread writes only the elements of its own
  // blocks.
  omega_.resize(members_.size());
  block_households_.assign(members_.size(), 0);
#pragma omp parallel for schedule(dynamic) num_threads(std::max(1, threads))
  for (long b = 0; b < nb; ++b) {
    const auto ub = static_cast<std::size_t>(b);
    inference::MomentCovariance cov(members_[ub].size());
    std::vector<std::uint32_t> ks;
    std::vector<double> phis;
    for (std::size_t h : members_households_[ub]) {
      const int t = times.empty() ? 1 : times[h];
      if (t <= 0) continue;
      ks.clear();
      phis.clear();
      moments::for_each_influence(panel, options, set, h, [&](int k, double phi) {
        const int i = at[static_cast<std::size_t>(k)];
        if (i < 0) return;
        ks.push_back(local[static_cast<std::size_t>(i)]);
        phis.push_back(phi);
      });
      // A household drawn t times is t clusters of the replicate.
      for (int j = 0; j < t; ++j) cov.add_household(ks, phis);
    }
    block_households_[ub] = cov.households();
    omega_[ub] = cov.matrix();
  }
}

std::size_t BlockCovariance::largest_block() const {
  std::size_t s = 0;
  for (const auto& ms : members_) s = std::max(s, ms.size());
  return s;
}

// Looks for the block that holds i and reads the diagonal there, without the scale of factor(); a
// position outside the used ones gives 0.
double BlockCovariance::variance(std::size_t i) const {
  for (std::size_t b = 0; b < members_.size(); ++b) {
    const auto& ms = members_[b];
    const auto it = std::lower_bound(ms.begin(), ms.end(), static_cast<std::uint32_t>(i));
    if (it != ms.end() && *it == i) {
      const auto j = static_cast<Eigen::Index>(it - ms.begin());
      return omega_[b](j, j);
    }
  }
  return 0;
}

// Works block by block and stops at the first that fails, leaving factored_ false so that whiten
// and dense_lower refuse the partly filled factors.
bool BlockCovariance::factor() {
  lower_.assign(members_.size(), Eigen::MatrixXd());
  scale_.assign(used_.size(), 1.0);
  why_.clear();
  worst_share_ = 0;
  for (std::size_t b = 0; b < members_.size(); ++b) {
    const inference::Factor f = inference::factor(omega_[b], block_households_[b]);
    if (!f.llt) {
      const auto& ms = members_[b];
      why_ = "among the " + std::to_string(ms.size()) + " moments that share households with the study's moment " +
             std::to_string(ms.front() + 1) + " of those used, " + f.why;
      return factored_ = false;
    }
    const double n = static_cast<double>(block_households_[b]), q = static_cast<double>(members_[b].size());
    // Keeps n - q - 2 above zero: 10 moments need at least 13 households, as 12 would make the
    // divisor 0.
    if (!(n > q + 2)) {
      why_ = "the " + std::to_string(members_[b].size()) + " moments that share households with the study's moment " +
             std::to_string(members_[b].front() + 1) + " of those used have only " + std::to_string(block_households_[b]) +
             " households behind them (it needs at least three more households than moments)";
      return factored_ = false;
    }
    // Scaled as the weighting's blocks are, so that quadratic forms in its inverse are not
    // inflated.
    const double scale = inference::inverse_bias_factor(n, q);
    lower_[b] = f.llt->matrixL();
    // Scaling Omega by s scales its factor by sqrt(s). With 8 households and 4 moments s = 8 / (8
    // - 4 - 2) = 4, so L doubles and a quadratic form in the inverse falls to a quarter.
    lower_[b] *= std::sqrt(scale);
    worst_share_ = std::max(worst_share_, q / n);
    for (std::uint32_t i : members_[b]) scale_[i] = scale;
  }
  return factored_ = true;
}

// Sums the blocks' own products, which is the whole X' Omega X because Omega is zero between
// blocks; it uses the unscaled matrices and needs no factor().
Eigen::MatrixXd BlockCovariance::quadratic(const Eigen::MatrixXd& x) const {
  if (static_cast<std::size_t>(x.rows()) != used_.size()) throw std::invalid_argument("quadratic: one row per moment");
  Eigen::MatrixXd out = Eigen::MatrixXd::Zero(x.cols(), x.cols());
  for (std::size_t b = 0; b < members_.size(); ++b) {
    const auto& ms = members_[b];
    Eigen::MatrixXd xb(static_cast<Eigen::Index>(ms.size()), x.cols());
    for (std::size_t j = 0; j < ms.size(); ++j) xb.row(static_cast<Eigen::Index>(j)) = x.row(ms[j]);
    out.noalias() += xb.transpose() * omega_[b] * xb;
  }
  return out;
}

Eigen::MatrixXd BlockCovariance::whiten(const Eigen::MatrixXd& x) const {
  if (!factored_) throw std::logic_error("whiten: the covariance is not factored");
  if (static_cast<std::size_t>(x.rows()) != used_.size()) throw std::invalid_argument("whiten: one row per moment");
  Eigen::MatrixXd out(x.rows(), x.cols());
  for (std::size_t b = 0; b < members_.size(); ++b) {
    const auto& ms = members_[b];
    Eigen::MatrixXd xb(static_cast<Eigen::Index>(ms.size()), x.cols());
    for (std::size_t j = 0; j < ms.size(); ++j) xb.row(static_cast<Eigen::Index>(j)) = x.row(ms[j]);
    // Forward substitution in place of an inverse; the result Z satisfies Z'Z = X' (scaled
    // Omega)^-1 X.
    lower_[b].triangularView<Eigen::Lower>().solveInPlace(xb);
    for (std::size_t j = 0; j < ms.size(); ++j) out.row(ms[j]) = xb.row(static_cast<Eigen::Index>(j));
  }
  return out;
}

Eigen::MatrixXd BlockCovariance::dense_lower() const {
  if (!factored_) throw std::logic_error("dense_lower: the covariance is not factored");
  const auto m = static_cast<Eigen::Index>(used_.size());
  Eigen::MatrixXd l = Eigen::MatrixXd::Zero(m, m);
  // The factor of a block-diagonal matrix in any order of its moments that keeps each
  // block's own order is the blocks' factors in place.
  for (std::size_t b = 0; b < members_.size(); ++b) {
    const auto& ms = members_[b];
    // Positions rise within a block, so i >= j gives ms[i] >= ms[j] and the entries stay in the
    // lower triangle: for a block of moments 0 and 2, entry (1, 0) lands at (2, 0).
    for (std::size_t j = 0; j < ms.size(); ++j)
      for (std::size_t i = j; i < ms.size(); ++i)
        l(ms[i], ms[j]) = lower_[b](static_cast<Eigen::Index>(i), static_cast<Eigen::Index>(j));
  }
  return l;
}

}  // namespace hhinc::compare
