#pragma once
// Many bootstrap replicates' moments in one pass over the panel.
//
// A replicate only reweights households, so each moment's sums (pairs, weight, the
// weighted levels and cross product) are linear in the households' multiplicities.
// Households whose rows fall in the same age cells in the same years (one pattern) share
// every pair's moment, so per pattern the sums of `lanes` replicates at once are
// products of the pattern's values with the replicates' multiplicities, accumulated
// household by household. No per-row lookup is repeated per replicate.
//
// The sums are those of build_moments reassociated: per pattern in panel order, then
// patterns in the order they first occur. Each replicate's sums depend on its own
// multiplicities alone (never on which replicates share a pass, the lane it takes or
// the processor's vector width), so rows do not depend on jobs or shards. Values are
// shifted by their year's mean before the products, so the centered moment is a
// difference of sums of the same size as the moment rather than of the values squared.
//
// Applies only while the panel's values are the same in every replicate; anything
// redone per replicate (a preparation fitted on the replicate) must use build_moments.
#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "moments/MomentBuilder.hpp"
#include "moments/Panel.hpp"

namespace hhinc::boot {

// Replicates computed in one pass.
inline constexpr int lanes = 16;

// One replicate's sums per moment of the panel's grid (builder order), over the pairs of positive weight,
// each household taken as often as it is drawn. x and z are shifted by shift_x[k] and
// shift_z[k] of the ReplicateMoments that made them.
struct MomentSums {
  std::vector<double> pairs;       // number of pairs (a whole number)
  std::vector<double> weight;      // sum w
  std::vector<double> weight_sq;   // sum w^2
  std::vector<double> wx, wz, wxz; // sum w x, sum w z, sum w x z
  std::uint64_t earlier_cell_differs = 0;
};

class ReplicateMoments {
public:
  // Whether replicate moments of these options can come from here.
  static bool applies(const moments::MomentOptions& options);

  // Lays the panel out by pattern. The panel must outlive this object only while it is
  // built; the object keeps its own copy of the values it needs.
  ReplicateMoments(const moments::Panel& panel, const moments::MomentOptions& options);

  std::size_t households() const { return position_.size(); }
  // Where household h (panel order) sits in the multiplicity layout of sums().
  std::size_t position(std::size_t h) const { return position_[h]; }

  // The sums of up to `lanes` replicates. multiplicity holds households() x lanes counts,
  // household position p's count for lane j at [p * lanes + j]; out gets one entry per
  // lane used (out.size() lanes, 1..lanes).
  void sums(std::span<const std::uint8_t> multiplicity, std::span<MomentSums> out) const;

  // The moments of one replicate's sums, by today's definitions of build_moments.
  moments::PanelMoments moments(const MomentSums& sums) const;

  double shift_x(int k) const { return shift_x_[static_cast<std::size_t>(k)]; }
  double shift_z(int k) const { return shift_z_[static_cast<std::size_t>(k)]; }
  std::size_t patterns() const { return groups_.size(); }
  std::size_t moment_count() const { return moments_; }  // per replicate: the panel grid's
  // Values and weights up to this size: w x z times any multiplicity, summed over any
  // panel, stays far below overflow.
  static constexpr double value_limit = 1e50;
  // False when a value or weight is so large that products could overflow: then a zero
  // multiplicity might not add exactly nothing, and build_moments must be used.
  bool usable() const { return usable_; }

private:
  struct Pair {
    int moment;
    std::uint8_t later, earlier;  // indices into the pattern's years
    bool differs;
  };
  struct Group {
    std::size_t first = 0, count = 0;  // households at positions first .. first + count - 1
    std::size_t values = 0;            // offset of its first household's values
    int years = 0;                     // rows per household
    std::vector<Pair> pairs;
    std::vector<std::uint8_t> later, earlier;  // the pairs' year indices, for the kernels
    std::uint64_t differs = 0;         // pairs whose earlier row is not in cell a - lag
  };
  moments::MomentOptions options_;
  bool weighted_ = false, usable_ = true;
  std::size_t moments_ = 0;  // of the panel's grid
  core::MomentDesign design_;  // the panel grid's level moments, which every replicate's set carries
  std::vector<std::size_t> position_;
  std::vector<Group> groups_;
  std::vector<double> values_, weights_;  // by group, household, year: shifted values, weights
  std::vector<double> shift_x_, shift_z_;
  std::size_t max_columns_ = 0;
};

}  // namespace hhinc::boot
