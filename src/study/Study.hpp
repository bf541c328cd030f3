#pragma once
// One study directory and what the tools ask of it. Every path of a study is named here
// once; the tools compose none of their own.
//
//   STUDY/inputdata/hhinc/        the moment files (age, year, cov, lag, nobs) and grid.json
//   STUDY/quilloutput/hhinc/      hhinc's results and fit.json
//   STUDY/run/                    where hhinc runs with ../inputdata and ../quilloutput
//   STUDY/panel.json, panel.cache the panel the moments come from, and its households as read
//   STUDY/report/                 hhinc-report's page, tables and figures
//   STUDY/bootstrap/              hhinc-boot's plan.json, replicates and intervals
//   STUDY/truth.txt               hhinc-sim's parameters of a simulated study
//   STUDY/estimate.json           hhinc-montecarlo's fit of one simulated study
#include <filesystem>
#include <optional>
#include <string>

#include "core/Grid.hpp"
#include "study/GridFile.hpp"

namespace hhinc::study {

// The names inside a study; for messages that name a file the way a person finds it.
inline constexpr const char* moments_name = "inputdata/hhinc";
inline constexpr const char* run_name = "run";
inline constexpr const char* results_name = "quilloutput/hhinc";
inline constexpr const char* manifest_name = "panel.json";
inline constexpr const char* panel_cache_name = "panel.cache";
inline constexpr const char* fit_record_name = "fit.json";
inline constexpr const char* plan_name = "plan.json";
inline constexpr const char* estimate_name = "estimate.json";
inline constexpr const char* truth_name = "truth.txt";
inline constexpr const char* bootstrap_name = "bootstrap";

struct Study {
  std::filesystem::path root;       // holds inputdata/, quilloutput/, report/
  std::filesystem::path run;        // the working directory of the estimator
  std::filesystem::path looked_in;  // the directory it was found from

  Study() = default;
  // The study at `root`, spelt as given (run/ under it).
  explicit Study(std::filesystem::path root);
  // The study of a directory: a study directory itself (it holds inputdata/), or its run
  // directory. The paths are absolute.
  static Study find(const std::filesystem::path& dir);

  std::filesystem::path inputdata() const { return root / "inputdata"; }
  std::filesystem::path moments_dir() const { return root / moments_name; }
  std::filesystem::path grid_file() const { return moments_dir() / study::grid_file; }
  std::filesystem::path results_dir() const { return root / results_name; }
  std::filesystem::path fit_file() const { return results_dir() / fit_record_name; }
  std::filesystem::path manifest_file() const { return root / manifest_name; }
  std::filesystem::path panel_cache_file() const { return root / panel_cache_name; }
  std::filesystem::path run_dir() const { return root / run_name; }
  std::filesystem::path report_dir() const { return root / "report"; }
  std::filesystem::path bootstrap_dir() const { return root / bootstrap_name; }
  std::filesystem::path plan_file() const { return bootstrap_dir() / plan_name; }
  std::filesystem::path estimate_file() const { return root / estimate_name; }
  std::filesystem::path truth_file() const { return root / truth_name; }

  // The model file a fit records (hhinc --model FILE, as given there): an absolute path
  // as it is, a relative one under run/ or else the study root; empty when not a file.
  std::filesystem::path model_file(const std::string& recorded) const;

  // Whether the study holds its moments (inputdata/hhinc/ is a directory).
  bool has_moments() const;
  // The grid grid.json records; nullopt without the file. Throws what read_grid throws
  // for a grid.json that cannot be read.
  std::optional<core::Grid> recorded_grid() const;
  // The study's grid: the batch grid without grid.json.
  core::Grid grid() const;
  // Whether results/fit.json is a file.
  bool has_fit_record() const;
  // The text of fit.json; nullopt without the file or when it cannot be read.
  std::optional<std::string> fit_record_text() const;
  // The model fit.json records (hhinc --model writes it there): nullopt without fit.json,
  // when it is not JSON or when it records no model (a fit of the batch model).
  std::optional<std::string> recorded_model() const;
};

}  // namespace hhinc::study
