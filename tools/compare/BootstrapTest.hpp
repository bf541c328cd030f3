#pragma once
// The household bootstrap of the tests of fit and of the nested tests. Where a block of
// the moments' covariance has many moments per household, the chi-square form of the
// statistic over-rejects (its estimated inverse is poor); the bootstrap draws the
// statistic's distribution from the panel itself, with an inverse estimated the same way
// in every replicate. A replicate repeats households, so its inverse is poorer still:
// with blocks of a third as many moments as households the bootstrap turns conservative.
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "compare/Covariance.hpp"
#include "inference/MinimumDistance.hpp"
#include "model/Layout.hpp"
#include "moments/StudyPanel.hpp"

namespace hhinc::compare {

struct Comparison;

// T = a'a - (G'a)'(G'G)^-1 (G'a), a the whitened residuals and G the whitened Jacobian
// of the free parameters at x, over the used grid moments; chi-square with m - n df.
// values and model_values run over the grid.
inference::ChiSquareTest fit_statistic(const model::Layout& layout, std::span<const double> x,
                                       std::span<const double> values, std::span<const double> model_values,
                                       const std::vector<std::uint32_t>& used, const BlockCovariance& cov);

// A statistic's bootstrap p-value: (1 + #{T* >= T}) / (1 + B), over the B replicates
// whose fits converged.
struct BootstrapP {
  double p_value = 1;
  int replicates = 0;  // that entered
  int failed = 0;      // whose moments, covariance or fit failed
};

struct BootstrapRequest {
  int replicates = 0;
  std::uint64_t seed = 1;
  int jobs = 1;
};

// A replicate draws about 1 - 1/e of a block's households at least once, and its
// covariance has no higher rank than that: a block with more moments than this share of
// its households gives singular replicates. Empty when every block has room, else why not.
inline constexpr double replicate_share_limit = 0.55;
std::string bootstrap_refusal(const BlockCovariance& cov);

// Fills each tested column's and pair's bootstrap p-value. rows: the panel moment of each
// used grid moment; cov: the full sample's, factored.
void bootstrap_tests(Comparison& c, const moments::StudyPanel& panel, const std::vector<int>& rows,
                     const BlockCovariance& cov, const BootstrapRequest& request);

}  // namespace hhinc::compare
