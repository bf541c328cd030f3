#pragma once
// What a study made from a household panel adds to the report: standard errors clustered
// by household (from the panel named in panel.json) and the household bootstrap's spread
// (from bootstrap/replicates.csv).
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "Moments.hpp"
#include "moments/Manifest.hpp"
#include "platform/CommandError.hpp"
#include "report/Report.hpp"
#include "report/Inference.hpp"

namespace hhinc::report {

// The study's panel, read again and checked against its manifest.
struct StudyPanel {
  moments::Manifest manifest;
  moments::PanelRead read;
  std::optional<moments::Panel> prepared;  // the panel after trimming and first stage, when panel.json asks
  moments::PanelMoments set;        // the panel's moments, as hhinc-moments built them
  std::vector<int> builder_row;  // study moment k (0-based) -> its position in set, -1 if none
};

// Why a panel cannot give clustered errors: the panel changed since the moments were made
// (the report refuses to go on) or the panel is fine but other things prevent its use
// (the report warns and leaves the column out).
// A command error of its own status, so that it ends a tool like any other failure.
struct PanelRefused : cli::CommandError {
  explicit PanelRefused(const std::string& text) : cli::CommandError(cli::exit_status::input_changed, text), message(text) {}
  std::string message;
};

// nullopt when the study has no panel.json. The panel is found by moments::find_panel
// (panel_path, a --panel PATH, in place of the recorded places). Throws PanelRefused when
// the panel file is unreadable or differs in size or SHA-256 from the manifest; returns
// nullopt with `why_not` set when the panel is nowhere to be found, panel.json is not a
// manifest or the study's moments are not the panel's (edited input files).
std::optional<StudyPanel> load_study_panel(const std::filesystem::path& root, const MomentData& data,
                                           std::string& why_not, const std::string& panel_path = "");

// The clustered meat for standard_errors: `rows` maps each residual row of the Jacobian
// to its study moment k (0-based); weight(k) is the residual's weight. A residual is
// weight times (data - model), so a household moves it by weight times its influence.
ClusterMeat household_cluster_meat(const StudyPanel& panel, const Moments& moments, const std::vector<int>& rows);

// The bootstrap's spread over the converged replicates.
struct BootstrapSummary {
  int planned = 0;      // B in plan.json
  int rows = 0;         // replicate rows found
  int unconverged = 0;  // rows whose fit did not converge: listed, left out of the spread
  std::vector<int> unconverged_replicates;
  std::string solver;
  std::vector<double> sd, p025, p975;  // by parameter, sizes of the sign-free ones; NaN under 2 rows
  // Fewer than min_converged_share of the rows converged: the report gives no summary
  // (the spread above is still that of the converged rows).
  bool withheld = false;
  // A block whose level-times-factor split is degenerate in some converged replicates (its
  // level near 0, its factors without bound): the report gives no spread of its level and
  // factors but that of the year variances it makes, veta(y) = (sdeta1 phi(y))^2 and
  // vepsyear(y) = (sdeps1 pi(y))^2, below. Counts of such replicates, 0 when none.
  int eta_degenerate = 0, eps_degenerate = 0;
  std::vector<double> veta_sd, veta_p025, veta_p975, veps_sd, veps_p025, veps_p975;  // by year 1..23
  // What the reader must know first, plain text: an incomplete bootstrap, no summary, a
  // degenerate split (the replicates that did not converge are counted above).
  std::vector<std::string> warnings;
};

// A bootstrap is summarised only when at least this share of its rows converged.
inline constexpr double min_converged_share = 0.8;
// A replicate's split of a shock's variance into its level and year factors is degenerate
// when the level is below this fraction of the replicates' median level, or a factor
// above 1 / this.
inline constexpr double degenerate_fraction = 1e-2;
// The bootstrap belongs to the study's fit when its full-sample estimate is within this
// many bootstrap standard deviations of the study's estimate in every parameter.
inline constexpr double fit_tolerance_sd = 0.25;

// nullopt without bootstrap/replicates.csv; `why_not` says why one present is not used:
// another panel, other moment options than panel.json's (or none recorded), a full-sample
// estimate that is not the study's (when `estimate`, the study's 53 parameters, is
// given), shards not yet combined into it, a broken file.
std::optional<BootstrapSummary> read_bootstrap(const std::filesystem::path& root, const std::string& panel_sha256,
                                               std::string& why_not, const std::vector<double>* estimate = nullptr);

// The p-quantile of sorted values, linear between order statistics (p (n - 1) from the first).
double quantile(const std::vector<double>& sorted, double p);

}  // namespace hhinc::report
