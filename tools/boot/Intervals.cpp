/*
 * Turns a finished bootstrap's plan and replicate rows into a CSV of confidence intervals, with
 * one row per parameter and method. The interval functions are pure arithmetic on one parameter's
 * replicates and answer a pair of NaNs when they cannot give bounds, which become empty fields in
 * the text. The text builder reads the plan first, because its solver, model and grid decide how
 * the table is read and which parameters it must hold. It then gathers each parameter's converged
 * replicates and passes them to the interval functions.
 */
#include "boot/Intervals.hpp"

#include <algorithm>
#include <boost/math/distributions/normal.hpp>
#include <cmath>
#include <cstdio>
#include <limits>
#include <nlohmann/json.hpp>

#include "boot/Bootstrap.hpp"
#include "boot/ReplicateTable.hpp"
#include "model/Layout.hpp"
#include "report/PanelErrors.hpp"
#include "study/Study.hpp"

namespace hhinc::boot {

namespace {

constexpr double nan = std::numeric_limits<double>::quiet_NaN();

double normal_quantile(double p) { return boost::math::quantile(boost::math::normal(), p); }
double normal_cdf(double z) { return boost::math::cdf(boost::math::normal(), z); }

// The ends are excluded because a level of 1 would ask for the normal quantile at 1, which is
// infinite. NaN fails both comparisons and is refused too.
bool usable(double level) { return level > 0 && level < 1; }

// 17 significant digits let a double be read back exactly.
std::string num(double v) {
  if (std::isnan(v)) return "";
  char t[40];
  std::snprintf(t, sizeof t, "%.17g", v);
  return t;
}

}  // namespace

Interval percentile_interval(std::vector<double> r, double level) {
  if (r.size() < 2 || !usable(level)) return {nan, nan};
  std::sort(r.begin(), r.end());
  const double a = (1 - level) / 2;
  return {report::quantile(r, a), report::quantile(r, 1 - a)};
}

Interval bias_corrected_interval(std::vector<double> r, double estimate, double level) {
  if (r.size() < 2 || !usable(level)) return {nan, nan};
  double below = 0;
  // A tie counts half: replicates 1, 2, 2, 3 around an estimate of 2 give a share of 0.5 and no
  // shift.
  for (double v : r) below += v < estimate ? 1.0 : v == estimate ? 0.5 : 0.0;
  const double share = below / static_cast<double>(r.size());
  // With the replicates all on one side of the estimate, z0 would be infinite.
  if (!(share > 0 && share < 1)) return {nan, nan};
  const double z0 = normal_quantile(share), z = normal_quantile((1 + level) / 2);
  std::sort(r.begin(), r.end());
  return {report::quantile(r, normal_cdf(2 * z0 - z)), report::quantile(r, normal_cdf(2 * z0 + z))};
}

Interval bias_corrected_normal_interval(const std::vector<double>& r, double estimate, double level) {
  if (r.size() < 2 || !usable(level)) return {nan, nan};
  double mean = 0;
  for (double v : r) mean += v;
  mean /= static_cast<double>(r.size());
  double ss = 0;
  for (double v : r) ss += (v - mean) * (v - mean);
  const double sd = std::sqrt(ss / static_cast<double>(r.size() - 1));
  // The bias, mean - estimate, is subtracted from the estimate: 1.0 with a replicate mean of 1.1
  // centres on 0.9.
  const double centre = 2 * estimate - mean, half = normal_quantile((1 + level) / 2) * sd;
  return {centre - half, centre + half};
}

// r and rse are paired by index, and a pair without a positive finite error is skipped.
Interval studentized_interval(const std::vector<double>& r, const std::vector<double>& rse, double estimate, double se,
                              double level) {
  if (r.size() != rse.size() || !usable(level) || !(se > 0) || !std::isfinite(se)) return {nan, nan};
  std::vector<double> t;
  for (std::size_t i = 0; i < r.size(); ++i)
    if (rse[i] > 0 && std::isfinite(rse[i])) t.push_back((r[i] - estimate) / rse[i]);
  if (t.size() < 2) return {nan, nan};
  std::sort(t.begin(), t.end());
  const double a = (1 - level) / 2;
  // The quantiles swap ends: the upper one sets the lower bound. With estimate 2, se 0.5 and t
  // quantiles -1.5 and 3, the interval is 0.5 to 2.75.
  return {estimate - report::quantile(t, 1 - a) * se, estimate - report::quantile(t, a) * se};
}

std::string intervals_text(const std::filesystem::path& dir, const StudentizedErrors* errors) {
  nlohmann::json plan;
  try {
    plan = nlohmann::json::parse(read_text(dir / study::plan_name));
  } catch (const std::exception& e) {
    throw BootError(cli::exit_status::parts_missing, (dir / "plan.json").string() + ": not a bootstrap plan (" + e.what() + ")");
  }
  const std::string solver = plan.value("solver", "robust");
  const ReplicateTable t = read_replicate_table(dir / "replicates.csv", solver);
  const model::ModelSpec m = plan.contains("model") ? model::parse_model(plan.at("model").get<std::string>(), "plan.json")
                                                   : model::ModelSpec::batch();
  // The plan's grid sets the parameters' number (a factor per year); plans without one
  // are of the batch grid.
  core::Grid grid = core::Grid::batch();
  if (plan.contains("grid")) {
    try {
      const auto& g = plan.at("grid");
      grid = core::Grid(g.at("first_year").get<int>(), g.at("years").get<int>(), g.at("first_age").get<int>(),
                        g.at("ages").get<int>(), g.at("max_lag").get<int>());
    } catch (const std::exception& e) {
      throw BootError(cli::exit_status::parts_missing, (dir / "plan.json").string() + ": not a grid (" + e.what() + ")");
    }
  }
  const model::Layout layout(m, grid);
  // The loop below indexes the layout's parameters by table column, so the counts must agree
  // first.
  if (layout.size() != t.names.size())
    throw BootError(cli::exit_status::parts_missing, (dir / "replicates.csv").string() + ": not the plan's parameters");
  std::string text = "parameter,estimate,method,level,lower,upper,replicates\n";
  const auto& est = plan.at("full_sample").at("estimate");
  char level_text[16];
  std::snprintf(level_text, sizeof level_text, "%g", interval_level);
  for (std::size_t i = 0; i < t.names.size(); ++i) {
    // A sign-free parameter is folded to its absolute value in estimate and replicates alike, so
    // that fits ending at 0.3 and -0.3 agree instead of widening the interval.
    const bool abs = layout.parameters()[i].sign_free;
    double e = std::strtod(est.at(t.names[i]).get<std::string>().c_str(), nullptr);
    if (abs) e = std::fabs(e);
    std::vector<double> r, rse;
    for (const auto& row : t.rows) {
      if (!row.converged) continue;
      r.push_back(abs ? std::fabs(row.x[i]) : row.x[i]);
      if (errors) {
        const auto found = errors->by_replicate.find(row.replicate);
        // A missing error still takes a slot, as NaN, to keep rse in step with r.
        rse.push_back(found != errors->by_replicate.end() && i < found->second.size() ? found->second[i] : nan);
      }
    }
    std::vector<std::pair<const char*, Interval>> rows = {
        {"percentile", percentile_interval(r, interval_level)},
        {"bias_corrected_percentile", bias_corrected_interval(r, e, interval_level)},
        {"bias_corrected_normal", bias_corrected_normal_interval(r, e, interval_level)},
    };
    if (errors) {
      const double se = i < errors->full.size() ? errors->full[i] : nan, z = normal_quantile((1 + interval_level) / 2);
      rows.push_back({"clustered", se > 0 ? Interval{e - z * se, e + z * se} : Interval{nan, nan}});
    }
    if (errors)
      rows.push_back({"studentized", studentized_interval(r, rse, e, i < errors->full.size() ? errors->full[i] : nan,
                                                          interval_level)});
    for (const auto& [method, iv] : rows)
      text += t.names[i] + "," + num(e) + "," + method + "," + std::string(level_text) + "," + num(iv.lower) + "," +
              num(iv.upper) + "," + std::to_string(r.size()) + "\n";
  }
  return text;
}

// The text is complete before writing starts, so a plan or table that throws leaves an earlier
// intervals.csv as it was.
void write_intervals(const std::filesystem::path& dir, const StudentizedErrors* errors) {
  write_whole(dir / "intervals.csv", intervals_text(dir, errors));
}

}  // namespace hhinc::boot
