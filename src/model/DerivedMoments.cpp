/*
 * Turns each moment of a set into a short weighted sum of level covariances, then applies those
 * sums to the level model's values or Jacobian. The constructor does the mapping once: the terms
 * of moment k lie in terms_ from first_[k] up to first_[k + 1], and cube_ holds the same terms'
 * places in the model's lag-plane cube. The other methods only read these tables; apply and
 * jacobian index levels in grid order, while values reads the cube directly.
 */
#include "model/DerivedMoments.hpp"

#include <stdexcept>
#include <string>

#include "model/GeneralModel.hpp"

namespace hhinc::model {

DerivedMoments::DerivedMoments(const ModelSpec& model_spec, const core::MomentDesign& design)
    : design_(design), level_(model_spec, design.level_grid()) {
  const core::Grid& g = level_.grid();
  first_.reserve(design.size() + 1);
  // A moment's end is pushed only after its terms are in, so inside add first_.back() is the start
  // of the current moment.
  first_.push_back(0);
  auto add = [&](double coef, int cell, int y, int lag) {
    const long i = g.index(cell, y, lag);
    if (i < 0)
      throw std::logic_error("moment set: level moment (" + std::to_string(cell) + ", " + std::to_string(y) + ", " +
                             std::to_string(lag) + ") outside " + g.describe());
    // Two terms on one level moment (the variance of growth) are one coefficient.
    for (std::size_t t = first_.back(); t < terms_.size(); ++t)
      if (terms_[t].level == static_cast<std::uint32_t>(i)) {
        terms_[t].coef += coef;
        return;
      }
    terms_.push_back({coef, static_cast<std::uint32_t>(i)});
  };
  const bool growth = design.kind() == core::MomentKind::growth;
  for (std::size_t k = 0; k < design.size(); ++k) {
    const core::MomentLabel& lb = design.label(k);
    const int a = lb.cell, y = lb.y;
    if (growth) {
      const int kk = lb.lag;
      add(1.0, a, y, kk);
      add(-1.0, a, y, kk + 1);
      // At lag 0 this covariance would have lag -1, so symmetry takes it from the later cell; the
      // sum is then +1 (a, y, 0), -2 (a, y, 1), +1 (a - 1, y - 1, 0).
      if (kk >= 1) add(-1.0, a - 1, y - 1, kk - 1);
      else add(-1.0, a, y, 1);
      add(1.0, a - 1, y - 1, kk);
    } else if (lb.lag >= 0) {
      add(1.0, a, y, lb.lag);
    } else {
      // A lag of -2 at (3, 5) becomes level moment (5, 7, 2) minus (4, 6, 1).
      const int j = -lb.lag;
      add(1.0, a + j, y + j, j);
      add(-1.0, a + j - 1, y + j - 1, j - 1);
    }
    first_.push_back(static_cast<std::uint32_t>(terms_.size()));
  }
  cube_.resize(terms_.size());
  for (std::size_t t = 0; t < terms_.size(); ++t)
    cube_[t] = static_cast<std::uint32_t>(cube_offset(g, g.label(terms_[t].level)));
}

void DerivedMoments::apply(std::span<const double> levels, std::span<double> out) const {
  if (levels.size() != level_.grid().moments() || out.size() != size())
    throw std::invalid_argument("moment set: sizes do not match the levels or the set");
  for (std::size_t k = 0; k < size(); ++k) {
    double v = 0;
    for (std::uint32_t t = first_[k]; t < first_[k + 1]; ++t) v += terms_[t].coef * levels[terms_[t].level];
    out[k] = v;
  }
}

void DerivedMoments::values(std::span<const double> x, std::span<double> out) const {
  if (out.size() != size()) throw std::invalid_argument("moment set: one value per moment of the set");
  // The span views this thread's scratch, so it must be used up before another model evaluation
  // here.
  const std::span<const double> cube = model_cube(level_, x);
  for (std::size_t k = 0; k < size(); ++k) {
    double v = 0;
    for (std::uint32_t t = first_[k]; t < first_[k + 1]; ++t) v += terms_[t].coef * cube[cube_[t]];
    out[k] = v;
  }
}

void DerivedMoments::jacobian(std::span<const double> x, std::span<double> out) const {
  const std::size_t n = level_.size(), m = size(), M = level_.grid().moments();
  if (out.size() != n * m) throw std::invalid_argument("moment set: the Jacobian needs one row per moment and parameter");
  thread_local std::vector<double> full;
  full.resize(n * M);
  // The default row order is the grid's, which is what terms_[t].level indexes.
  model_jacobian(level_, x, full);
  for (std::size_t i = 0; i < n; ++i) {
    const double* c = full.data() + i * M;
    double* o = out.data() + i * m;
    for (std::size_t k = 0; k < m; ++k) {
      double v = 0;
      for (std::uint32_t t = first_[k]; t < first_[k + 1]; ++t) v += terms_[t].coef * c[terms_[t].level];
      o[k] = v;
    }
  }
}

}  // namespace hhinc::model
