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
#include "report/Inference.hpp"

namespace hhinc::report {

// The study's panel, read again and checked against its manifest.
struct StudyPanel {
  moments::Manifest manifest;
  moments::PanelRead read;
  std::optional<moments::Panel> prepared;  // the panel after trimming and first stage, when panel.json asks
  moments::MomentSet set;        // the panel's moments, as hhinc-moments built them
  std::vector<int> builder_row;  // study moment k (0-based) -> its position in set, -1 if none
};

// Why a panel cannot give clustered errors: the panel changed since the moments were made
// (the report refuses to go on) or the panel is fine but other things prevent its use
// (the report warns and leaves the column out).
struct PanelRefused {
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
};

// nullopt without bootstrap/replicates.csv; `why_not` says why one present is not used
// (another panel, a broken file).
std::optional<BootstrapSummary> read_bootstrap(const std::filesystem::path& root, const std::string& panel_sha256,
                                               std::string& why_not);

// The p-quantile of sorted values, linear between order statistics (p (n - 1) from the first).
double quantile(const std::vector<double>& sorted, double p);

}  // namespace hhinc::report
