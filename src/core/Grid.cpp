/*
 * Lists the moments of a grid once, at construction, and finds a label's position by arithmetic:
 * the first position of its cell and year plus the lag. The constructor and index both take the
 * number of lags from lags(), so positions and labels agree.
 */
#include "core/Grid.hpp"

#include <stdexcept>

namespace hhinc::core {

Grid::Grid(int first_year, int years, int first_age, int ages, int max_lag)
    : first_year_(first_year), years_(years), first_age_(first_age), ages_(ages), max_lag_(max_lag) {
  // Bounds keep every derived size small and every calendar year and age a plain int.
  auto need = [](bool ok, const std::string& what) {
    if (!ok) throw std::invalid_argument(what);
  };
  need(first_year >= 1000 && first_year <= 9999, "first year " + std::to_string(first_year) + " is not a calendar year");
  need(years >= 2 && years <= 200, "a grid needs 2 to 200 years, not " + std::to_string(years));
  need(first_age >= 0 && first_age <= 150, "first age " + std::to_string(first_age) + " is outside 0..150");
  need(ages >= 2 && ages <= 150, "a grid needs 2 to 150 age cells, not " + std::to_string(ages));
  need(max_lag >= 0 && max_lag <= 199, "the largest lag " + std::to_string(max_lag) + " is outside 0..199");
  need(first_year + years - 1 <= 9999, "the last year passes 9999");
  base_.assign(static_cast<std::size_t>(years) * static_cast<std::size_t>(ages), 0);
  // Each cell takes min(cell, y) lags, capped at max_lag + 1. On the batch grid year 1 fills
  // positions 0..35, so cell 1 of year 2 starts at 36, cell 2 at 37 with two lags, and cell 3 at
  // 39.
  for (int y = 1; y <= years; ++y)
    for (int a = 1; a <= ages; ++a) {
      base_[static_cast<std::size_t>((y - 1) * ages + a - 1)] = static_cast<long>(labels_.size());
      for (int l = 0; l < lags(a, y); ++l) labels_.push_back({a, y, l});
    }
}

long Grid::index(int cell, int y, int lag) const {
  // The range tests come first, because base_ is read unchecked.
  if (cell < 1 || cell > ages_ || y < 1 || y > years_ || lag < 0 || lag >= lags(cell, y)) return -1;
  return base_[static_cast<std::size_t>((y - 1) * ages_ + cell - 1)] + lag;
}

std::string Grid::describe() const {
  return std::to_string(first_year_) + "-" + std::to_string(last_year()) + ", ages " + std::to_string(first_age_) +
         "-" + std::to_string(first_age_ + ages_ - 1) + " (" + std::to_string(ages_) + " cells), lags up to " +
         std::to_string(max_lag_);
}

}  // namespace hhinc::core
