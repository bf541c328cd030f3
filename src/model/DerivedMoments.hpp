#pragma once
// The model's values of any moment set, and their exact Jacobian. Every moment of a set
// is a covariance between rows of one cohort, so a linear combination of the model's
// level covariances between those rows: with c(r, s) the level covariance,
//   cov(d(a, y), d(a - k, y - k)) = c(Y1, Z1) - c(Y1, Z0) - c(Y0, Z1) + c(Y0, Z0)
// (Y1 = (a, y), Y0 = (a - 1, y - 1), Z1 = (a - k, y - k), Z0 = (a - k - 1, y - k - 1)) and
//   cov(y(a, y), d(a + j, y + j)) = c((a + j, y + j), (a, y)) - c((a + j - 1, y + j - 1), (a, y)).
// Values and Jacobian are these maps applied to the level model's values and Jacobian.
#include <cstdint>
#include <span>
#include <vector>

#include "core/MomentDesign.hpp"
#include "model/Layout.hpp"

namespace hhinc::model {

class DerivedMoments {
public:
  // The model's layout on the design's level grid; throws ModelError as Layout does, and
  // std::invalid_argument when that grid does not exist (growth at lag 199).
  DerivedMoments(const ModelSpec& model_spec, const core::MomentDesign& design);

  const core::MomentDesign& design() const { return design_; }
  // The model on the grid of level covariances the set is made of.
  const Layout& level_layout() const { return level_; }
  std::size_t size() const { return design_.size(); }

  // One term of a moment: coefficient times the level moment at `level` (the level
  // grid's order).
  struct Term {
    double coef;
    std::uint32_t level;
  };
  std::span<const Term> terms(std::size_t k) const {
    return {terms_.data() + first_[k], terms_.data() + first_[k + 1]};
  }

  // The set's values from the level moments of level_layout's grid, in its order.
  void apply(std::span<const double> levels, std::span<double> out) const;
  // The model's value of every moment of the set at x.
  void values(std::span<const double> x, std::span<double> out) const;
  // d value_k / d x_i at out[i * size() + k], every parameter (a fixed one's column 0).
  void jacobian(std::span<const double> x, std::span<double> out) const;

private:
  core::MomentDesign design_;
  Layout level_;
  std::vector<std::uint32_t> first_;
  std::vector<Term> terms_;
  std::vector<std::uint32_t> cube_;  // each term's place in the level model's cube
};

}  // namespace hhinc::model
