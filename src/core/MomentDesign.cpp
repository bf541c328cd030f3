#include "core/MomentDesign.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace hhinc::core {

const char* kind_name(MomentKind k) {
  switch (k) {
    case MomentKind::growth: return "growth";
    case MomentKind::levels_growth: return "levels+growth";
    case MomentKind::levels: break;
  }
  return "levels";
}

std::optional<MomentKind> kind_from_name(const std::string& n) {
  for (MomentKind k : {MomentKind::levels, MomentKind::growth, MomentKind::levels_growth})
    if (n == kind_name(k)) return k;
  return std::nullopt;
}

namespace {
// Growth lags of the cohort in cell a, year y: both growths lie in the grid.
int growth_lags(const Grid& g, int a, int y) {
  const int n = std::min(a, y) - 1;
  return std::max(0, std::min(n, g.max_lag() + 1));
}
// Years j = 1.. of later growth for the level in cell a, year y.
int future_lags(const Grid& g, int a, int y) {
  return std::max(0, std::min({g.ages() - a, g.years() - y, g.max_lag()}));
}
}  // namespace

MomentDesign::MomentDesign(const Grid& grid, MomentKind kind) : grid_(grid), kind_(kind) {
  const int A = grid.ages(), Y = grid.years();
  const auto cells = static_cast<std::size_t>(A) * static_cast<std::size_t>(Y);
  base_.assign(cells, -1);
  future_.assign(cells, -1);
  auto at = [A](int a, int y) { return static_cast<std::size_t>((y - 1) * A + a - 1); };
  if (kind == MomentKind::growth) {
    if (Y < 3 || A < 3)
      throw std::invalid_argument("growth covariances need at least 3 years and 3 age cells (grid " + grid.describe() + ")");
    for (int y = 2; y <= Y; ++y)
      for (int a = 2; a <= A; ++a) {
        base_[at(a, y)] = static_cast<long>(labels_.size());
        for (int k = 0; k < growth_lags(grid, a, y); ++k) labels_.push_back({a, y, k});
      }
    return;
  }
  for (std::size_t k = 0; k < grid.moments(); ++k) labels_.push_back(grid.label(k));
  for (int y = 1; y <= Y; ++y)
    for (int a = 1; a <= A; ++a) base_[at(a, y)] = grid.index(a, y, 0);
  if (kind == MomentKind::levels_growth) {
    if (grid.max_lag() < 1)
      throw std::invalid_argument("levels with later growth need a largest lag of at least 1 (grid " + grid.describe() + ")");
    for (int y = 1; y <= Y; ++y)
      for (int a = 1; a <= A; ++a) {
        const int n = future_lags(grid, a, y);
        if (n > 0) future_[at(a, y)] = static_cast<long>(labels_.size());
        for (int j = 1; j <= n; ++j) labels_.push_back({a, y, -j});
      }
  }
}

int MomentDesign::lags(int cell, int y) const {
  if (cell < 1 || cell > grid_.ages() || y < 1 || y > grid_.years()) return 0;
  return kind_ == MomentKind::growth ? growth_lags(grid_, cell, y) : grid_.lags(cell, y);
}

int MomentDesign::later(int cell, int y) const {
  if (kind_ != MomentKind::levels_growth || cell < 1 || cell > grid_.ages() || y < 1 || y > grid_.years()) return 0;
  return future_lags(grid_, cell, y);
}

long MomentDesign::index(int cell, int y, int lag) const {
  const int A = grid_.ages(), Y = grid_.years();
  if (cell < 1 || cell > A || y < 1 || y > Y) return -1;
  const auto c = static_cast<std::size_t>((y - 1) * A + cell - 1);
  if (lag >= 0) return lag < lags(cell, y) && base_[c] >= 0 ? base_[c] + lag : -1;
  if (-lag > later(cell, y)) return -1;
  return future_[c] - lag - 1;
}

Grid MomentDesign::level_grid() const {
  if (kind_ != MomentKind::growth) return grid_;
  return Grid(grid_.first_year(), grid_.years(), grid_.first_age(), grid_.ages(), grid_.max_lag() + 1);
}

std::string MomentDesign::describe() const {
  const char* what = kind_ == MomentKind::growth          ? "growth covariances"
                     : kind_ == MomentKind::levels_growth ? "level covariances and levels with later growth"
                                                          : "level covariances";
  return std::string(what) + " on " + grid_.describe();
}

std::vector<float> DesignMoments::count_weights() const {
  std::vector<float> w(count.size());
  for (std::size_t k = 0; k < count.size(); ++k) w[k] = std::sqrt(static_cast<float>(count[k]));
  return w;
}

}  // namespace hhinc::core
