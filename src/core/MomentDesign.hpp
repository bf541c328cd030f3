#pragma once
// Which moments a study fits: a kind of moment set on a grid, its size and its labels.
//   levels         the covariances of log income levels, the grid's own moments.
//   growth         the covariances of income growth d(a, y) = y(a, y) - y(a - 1, y - 1):
//                  moment (a, y, k) is cov(d(a, y), d(a - k, y - k)) for the cohort in
//                  cell a in year y; it exists for a, y >= 2 and k <= min(a, y) - 2, k up
//                  to the largest lag (the first year and age cell have no growth).
//   levels+growth  the level moments, then the covariances of a level with the same
//                  cohort's growth j = 1..max_lag years later: moment (a, y, -j) is
//                  cov(y(a, y), d(a + j, y + j)), for a + j <= ages and y + j <= years.
// Labels use the grid's age cells and year indexes; the row labelled (a, y) fixes the
// cell. Order: the level moments in the grid's order; growth year slowest, then cell,
// then lag; the future-growth block year slowest, then cell, then j.
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/Grid.hpp"

namespace hhinc::core {

enum class MomentKind { levels, growth, levels_growth };

// "levels", "growth", "levels+growth".
const char* kind_name(MomentKind kind);
std::optional<MomentKind> kind_from_name(const std::string& name);

class MomentDesign {
public:
  // Throws std::invalid_argument when the grid has no moment of the kind (growth needs
  // 3 years and 3 age cells). A grid alone is its level moments.
  MomentDesign(const Grid& grid, MomentKind kind);
  MomentDesign(const Grid& grid) : MomentDesign(grid, MomentKind::levels) {}
  // The batch grid's level moments, the design of a study that records none.
  MomentDesign();
  // A copy shares the tables, which never change: every moment set of a study carries
  // its design, and a bootstrap makes one set per replicate. Moving copies, so a design
  // is never empty.
  MomentDesign(const MomentDesign&) = default;
  MomentDesign& operator=(const MomentDesign&) = default;

  const Grid& grid() const { return t_->grid; }
  MomentKind kind() const { return t_->kind; }
  std::size_t size() const { return t_->labels.size(); }
  // A negative lag -j is a level with the growth j years later.
  const MomentLabel& label(std::size_t k) const { return t_->labels[k]; }
  // The set's lags 0.. of the row (cell, y) and its later growths j = 1.. (negative lags).
  int lags(int cell, int y) const;
  int later(int cell, int y) const;
  // Position of (cell, y, lag), -1 when the set has no such moment.
  long index(int cell, int y, int lag) const;
  // The grid whose level covariances the set's moments are made of: the grid itself, or
  // for growth one lag more (the growth at lag k reaches the levels k + 1 years apart).
  Grid level_grid() const;
  // "growth covariances on 1987-2009, ..." for messages.
  std::string describe() const;
  bool operator==(const MomentDesign& o) const { return kind() == o.kind() && grid() == o.grid(); }

private:
  struct Tables {
    Grid grid;
    MomentKind kind;
    std::vector<MomentLabel> labels;
    std::vector<long> base, future;  // by (y - 1) * ages + cell - 1: lag 0 / lag -1 position, -1 when none
  };
  std::shared_ptr<const Tables> t_;
};

}  // namespace hhinc::core
