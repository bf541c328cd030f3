#pragma once
// The moments' covariance Omega from a study's panel, held as the blocks of moments that
// share households. A household follows one cohort's diagonal, so Omega is block diagonal
// up to the order of the moments: on the batch grid about sixty blocks of at most 276
// moments instead of one 7912 x 7912 matrix, and factored in a small fraction of the time.
// The blocks are found from the panel (moments joined by any household that enters both),
// so a panel whose ages drift between cohorts only makes them larger.
#include <Eigen/Dense>

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "moments/StudyPanel.hpp"

namespace hhinc::compare {

class BlockCovariance {
public:
  // rows: the positions among the panel's moments of the moments wanted, each once (as
  // moments::panel_rows gives them). Accumulated household by household, each block by
  // one thread in household order: the bits do not depend on the threads.
  BlockCovariance(const moments::StudyPanel& panel, std::vector<int> rows, int threads = 1);

  // The same moments' covariance in a bootstrap replicate: household h taken times[h]
  // times, its influence on the replicate's own moments `set` (build_moments of the panel
  // with those multiplicities). The blocks are this one's (a replicate's households are
  // the panel's), each accumulated in household order: the bits depend on the draw alone.
  BlockCovariance resampled(const moments::StudyPanel& panel, const moments::PanelMoments& set,
                            std::span<const int> times) const;

  std::size_t size() const { return used_.size(); }
  std::size_t blocks() const { return members_.size(); }
  std::size_t largest_block() const;
  std::size_t households() const { return households_; }
  // Block b's moments and the households that enter it.
  std::size_t block_moments(std::size_t b) const { return members_[b].size(); }
  std::size_t block_households(std::size_t b) const { return block_households_[b]; }
  // The sampling variance of used moment i.
  double variance(std::size_t i) const;

  // Factors every block; false with why() set when one has no full rank or too few
  // households. The factor is of each block scaled by n / (n - q - 2) (n households, q
  // moments), the inverse's bias when the covariance is estimated from the panel itself.
  // In a replicate n counts the draws (a household drawn t times t times).
  bool factor();
  const std::string& why() const { return why_; }
  // The largest share of moments to households over the blocks: near 1 the estimated
  // inverse is poor and tests that rest on it lose their nominal size.
  double worst_share() const { return worst_share_; }
  // The scale of each used moment's block.
  const std::vector<double>& scale() const { return scale_; }
  bool factored() const { return factored_; }

  // X' Omega X for X with one row per used moment.
  Eigen::MatrixXd quadratic(const Eigen::MatrixXd& x) const;
  // L^-1 X, the scaled Omega = L L' with L lower triangular in the used moments' order (needs factor()).
  Eigen::MatrixXd whiten(const Eigen::MatrixXd& x) const;
  // L as one dense matrix over the used moments (zero between blocks).
  Eigen::MatrixXd dense_lower() const;

private:
  std::vector<int> used_;
  std::vector<std::vector<std::uint32_t>> members_;  // used positions of each block, ascending
  std::vector<std::size_t> block_households_;
  std::vector<int> at_;                                   // panel moment -> used position, -1 if none
  std::vector<std::uint32_t> local_;                      // used position -> position in its block
  std::vector<std::vector<std::size_t>> members_households_;  // the households of each block
  std::vector<Eigen::MatrixXd> omega_;
  std::vector<Eigen::MatrixXd> lower_;
  std::vector<double> scale_;
  std::size_t households_ = 0;
  bool factored_ = false;
  double worst_share_ = 0;
  std::string why_;

  BlockCovariance() = default;
  // Each block accumulated from its households, h counted times[h] times (all once when empty).
  void accumulate(const moments::StudyPanel& sp, const moments::PanelMoments& set, std::span<const int> times, int threads);
};

}  // namespace hhinc::compare
