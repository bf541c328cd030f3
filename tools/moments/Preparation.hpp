#pragma once
// What happens to a panel's values between reading and the moments: trimming of the
// tails within each year, then a first-stage regression whose residuals replace the
// values. Pure functions of the panel, its covariates and the household multiplicities,
// so that a bootstrap replicate redoes exactly what the full sample did.
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "moments/Covariates.hpp"
#include "moments/Panel.hpp"

namespace hhinc::moments {

// none: the values as read. by_year: one least-squares regression per year of the value
// on an intercept (the year effect), age-cell dummies, factor dummies and the controls.
// pooled: one regression over all years on an intercept, year dummies, age-cell dummies,
// factor dummies and the controls.
enum class FirstStage { none, by_year, pooled };
const char* first_stage_name(FirstStage f);  // "none", "year", "pooled"

struct PrepOptions {
  FirstStage first_stage = FirstStage::none;
  // Percent of each tail dropped within each year, 0 (none) up to below 50.
  double trim = 0;
  bool active() const { return first_stage != FirstStage::none || trim > 0; }
};

// A regressor the first stage left out: constant among the rows that carry weight, or a
// combination of the regressors before it (in the order intercept, year dummies, age-cell
// dummies, factor dummies, controls), in these years (calendar; every year for pooled).
struct DroppedRegressor {
  std::string name;  // a control's column, "factor=level", "age cell a", "year y"
  bool constant = false;
  std::vector<int> years;
};

struct PrepSummary {
  std::uint64_t trimmed_low = 0, trimmed_high = 0;  // rows dropped below and above the cutoffs
  std::uint64_t first_stage_rows = 0;               // rows in the regressions
  int regressions = 0;                              // years with rows, or 1 pooled
  int regressors = 0;                               // the most columns of one regression
  std::vector<DroppedRegressor> dropped;
};

// The panel its moments are built from: a copy of `panel` with the rows outside each
// year's trimming cutoffs dropped, then every remaining value replaced by its residual.
// Weights are the rows' weights times the household multiplicity (frequency weights:
// a household drawn twice counts as two), which may be empty (each 1) or one per
// household. Weighted percentile: with the year's rows of positive weight sorted by
// value and W their total weight, the lower cutoff is the smallest value whose
// cumulative weight reaches P/100 W, the upper the largest value whose weight at and
// above it reaches P/100 W; rows strictly outside [lower, upper] are dropped (a tie
// is never split, and no tail loses P% or more of the weight). Throws PanelError for a
// row whose control is not finite or whose factor has no level, std::invalid_argument
// for covariates of another shape or a bad multiplicity.
Panel prepare_panel(const Panel& panel, const Covariates& covariates, const PrepOptions& options,
                    std::span<const int> household_multiplicity = {}, PrepSummary* summary = nullptr);

// One line per dropped regressor, for the diagnostics.
std::vector<std::string> describe(const std::vector<DroppedRegressor>& dropped, FirstStage form);

}  // namespace hhinc::moments
