/*
 * Builds the moment labels of a design and, per cell and year, the position where its run of lags
 * starts, then answers position queries from these tables. The constructor, lags and later take
 * run lengths from the same helpers or from the grid, so index matches the order in which the
 * labels were appended. After construction the tables are only read, which lets copies share them.
 */
#include "core/MomentDesign.hpp"

#include <algorithm>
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
  // Growth at lag k reaches back to cell a - k - 1 and year y - k - 1, so k runs from 0 to min(a,
  // y) - 2. Cell 5 in year 4 has three lags, 0..2.
  const int n = std::min(a, y) - 1;
  return std::max(0, std::min(n, g.max_lag() + 1));
}
// Years j = 1.. of later growth for the level in cell a, year y.
int future_lags(const Grid& g, int a, int y) {
  // On the batch grid cell 30 in year 20 has min(6, 3, 25) = 3 later years; the last cell and the
  // last year have none.
  return std::max(0, std::min({g.ages() - a, g.years() - y, g.max_lag()}));
}
}  // namespace

MomentDesign::MomentDesign(const Grid& grid, MomentKind kind) {
  auto t = std::make_shared<Tables>(Tables{grid, kind, {}, {}, {}});
  std::vector<MomentLabel>& labels = t->labels;
  const int A = grid.ages(), Y = grid.years();
  const auto cells = static_cast<std::size_t>(A) * static_cast<std::size_t>(Y);
  t->base.assign(cells, -1);
  t->future.assign(cells, -1);
  auto at = [A](int a, int y) { return static_cast<std::size_t>((y - 1) * A + a - 1); };
  if (kind == MomentKind::growth) {
    // A grid of two years or two cells would leave only growth variances, with no pair of
    // different growths to compare.
    if (Y < 3 || A < 3)
      throw std::invalid_argument("growth covariances need at least 3 years and 3 age cells (grid " + grid.describe() + ")");
    for (int y = 2; y <= Y; ++y)
      for (int a = 2; a <= A; ++a) {
        t->base[at(a, y)] = static_cast<long>(labels.size());
        for (int k = 0; k < growth_lags(grid, a, y); ++k) labels.push_back({a, y, k});
      }
    t_ = std::move(t);
    return;
  }
  for (std::size_t k = 0; k < grid.moments(); ++k) labels.push_back(grid.label(k));
  for (int y = 1; y <= Y; ++y)
    for (int a = 1; a <= A; ++a) t->base[at(a, y)] = grid.index(a, y, 0);
  if (kind == MomentKind::levels_growth) {
    if (grid.max_lag() < 1)
      throw std::invalid_argument("levels with later growth need a largest lag of at least 1 (grid " + grid.describe() + ")");
    for (int y = 1; y <= Y; ++y)
      for (int a = 1; a <= A; ++a) {
        const int n = future_lags(grid, a, y);
        // Stays -1 where no later growth exists, so that an empty run does not point at the next
        // cell's moments.
        if (n > 0) t->future[at(a, y)] = static_cast<long>(labels.size());
        for (int j = 1; j <= n; ++j) labels.push_back({a, y, -j});
      }
  }
  t_ = std::move(t);
}

MomentDesign::MomentDesign() {
  // The grid constructor builds this once, and each default design then shares its tables instead
  // of listing the labels again.
  static const MomentDesign batch(Grid::batch());
  t_ = batch.t_;
}

int MomentDesign::lags(int cell, int y) const {
  const Grid& g = grid();
  if (cell < 1 || cell > g.ages() || y < 1 || y > g.years()) return 0;
  return kind() == MomentKind::growth ? growth_lags(g, cell, y) : g.lags(cell, y);
}

int MomentDesign::later(int cell, int y) const {
  const Grid& g = grid();
  if (kind() != MomentKind::levels_growth || cell < 1 || cell > g.ages() || y < 1 || y > g.years()) return 0;
  return future_lags(g, cell, y);
}

long MomentDesign::index(int cell, int y, int lag) const {
  const int A = grid().ages(), Y = grid().years();
  if (cell < 1 || cell > A || y < 1 || y > Y) return -1;
  const auto c = static_cast<std::size_t>((y - 1) * A + cell - 1);
  if (lag >= 0) return lag < lags(cell, y) && t_->base[c] >= 0 ? t_->base[c] + lag : -1;
  if (-lag > later(cell, y)) return -1;
  // Lag -1 is the run's first entry, so lag -3 gives future + 2.
  return t_->future[c] - lag - 1;
}

Grid MomentDesign::level_grid() const {
  const Grid& g = grid();
  if (kind() != MomentKind::growth) return g;
  return Grid(g.first_year(), g.years(), g.first_age(), g.ages(), g.max_lag() + 1);
}

std::string MomentDesign::describe() const {
  const MomentKind k = kind();
  const char* what = k == MomentKind::growth          ? "growth covariances"
                     : k == MomentKind::levels_growth ? "level covariances and levels with later growth"
                                                      : "level covariances";
  return std::string(what) + " on " + grid().describe();
}

}  // namespace hhinc::core
