#pragma once
// The grid of a study: which calendar years, age cells and lags its moments cover, and
// the order of the moments in its files. The batch grid is 1987..2009, 36 age cells from
// age 25 and lags up to 25, which gives 7912 moments.
#include <cstddef>
#include <string>
#include <vector>

namespace hhinc::core {

struct MomentLabel {
  int cell, y, lag;  // age cell 1..ages, year index 1..years, lag 0..
};

class Grid {
public:
  // Throws std::invalid_argument naming what is out of range.
  Grid(int first_year, int years, int first_age, int ages, int max_lag);
  static Grid batch() { return Grid(1987, 23, 25, 36, 25); }

  int first_year() const { return first_year_; }
  int last_year() const { return first_year_ + years_ - 1; }
  int years() const { return years_; }
  int first_age() const { return first_age_; }
  int ages() const { return ages_; }
  int max_lag() const { return max_lag_; }
  bool is_batch() const { return *this == batch(); }

  // Lags of cell (a, y): the earlier row l years back must lie in the grid (l < a, l < y)
  // and l must not pass the largest lag.
  int lags(int cell, int y) const {
    int n = cell < y ? cell : y;
    return n < max_lag_ + 1 ? n : max_lag_ + 1;
  }
  std::size_t moments() const { return labels_.size(); }
  // Year index slowest, then age cell, then lag: the order of the moment files.
  const MomentLabel& label(std::size_t k) const { return labels_[k]; }
  // Position of (cell, y, lag), -1 outside the grid's moments.
  long index(int cell, int y, int lag) const;

  // "1987-2009, ages 25-60 (36 cells), lags up to 25".
  std::string describe() const;
  bool operator==(const Grid& o) const {
    return first_year_ == o.first_year_ && years_ == o.years_ && first_age_ == o.first_age_ && ages_ == o.ages_ &&
           max_lag_ == o.max_lag_;
  }

private:
  int first_year_, years_, first_age_, ages_, max_lag_;
  std::vector<MomentLabel> labels_;
  std::vector<long> base_;  // position of (cell, y, lag 0), by (y - 1) * ages + cell - 1
};

}  // namespace hhinc::core
