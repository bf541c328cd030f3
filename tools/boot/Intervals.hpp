#pragma once
// The bootstrap's intervals for each parameter, from the converged replicates and the
// full-sample estimate: the plain percentile interval, the bias-corrected percentile
// interval (the percentiles moved by the share of replicates below the estimate) and the
// bias-corrected normal interval (the estimate less the replicates' mean bias, plus or
// minus their sd times the normal quantile). Written to bootstrap/intervals.csv.
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace hhinc::boot {

struct Interval {
  double lower, upper;  // NaN when the replicates cannot give one
};

// level: the coverage asked, 0 < level < 1. Fewer than two replicates give NaN.
Interval percentile_interval(std::vector<double> replicates, double level);
// z0 = Phi^-1(share of replicates below the estimate, ties counted half); the bounds are
// the replicates' quantiles at Phi(2 z0 -+ z), z = Phi^-1((1 + level) / 2). NaN when every
// replicate lies on one side of the estimate.
Interval bias_corrected_interval(std::vector<double> replicates, double estimate, double level);
// (2 estimate - mean) -+ z sd.
Interval bias_corrected_normal_interval(const std::vector<double>& replicates, double estimate, double level);

// Studentised (bootstrap-t): t_r = (replicate r - estimate) / its own error; the bounds
// are estimate - q(1 - a) se and estimate - q(a) se with q the t_r's quantiles, a =
// (1 - level) / 2 and se the estimate's error. Replicates without a finite positive
// error are left out; NaN below two or without se.
Interval studentized_interval(const std::vector<double>& replicates, const std::vector<double>& replicate_se,
                              double estimate, double se, double level);

inline constexpr double interval_level = 0.95;

// Each converged replicate's clustered errors and the full sample's, for the
// studentised interval (by parameter, in the rows' order).
struct StudentizedErrors {
  std::vector<double> full;
  std::map<int, std::vector<double>> by_replicate;
};

// intervals.csv of a complete bootstrap: parameter,estimate,method,level,lower,upper,replicates
// one row per parameter and method (percentile, bias_corrected_percentile,
// bias_corrected_normal; with errors also clustered, the estimate -+ z times its own
// clustered error, and studentized), parameters in the rows' order, those that enter only squared
// as absolute values, 17 significant digits, an interval the replicates cannot give
// empty. From bootstrap/plan.json (the estimate, the model) and replicates.csv.
std::string intervals_text(const std::filesystem::path& bootstrap_dir, const StudentizedErrors* errors = nullptr);
void write_intervals(const std::filesystem::path& bootstrap_dir, const StudentizedErrors* errors = nullptr);

}  // namespace hhinc::boot
