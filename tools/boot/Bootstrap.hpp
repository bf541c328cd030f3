#pragma once
// The household bootstrap of a study made from a panel: replicate r redraws the panel's
// households with replacement (a draw fixed by the seed and r alone), rebuilds the moments
// with the study's options and fits them. Fits share nothing: replicates run on as many
// threads as asked, and any partition of them into shards gives the same rows.
#include <array>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "Moments.hpp"
#include "Parameters.hpp"
#include "fit/FitSummary.hpp"
#include "fit/RobustSolve.hpp"
#include "moments/Manifest.hpp"
#include "moments/MomentBuilder.hpp"
#include "moments/Panel.hpp"
#include "moments/StudyPanel.hpp"
#include "core/MomentDesign.hpp"
#include "model/DerivedMoments.hpp"
#include "model/Layout.hpp"
#include "moments/Weighting.hpp"

namespace hhinc::boot {

// The version of the hhinc tools, as plan.json and estimate.json record it.
const char* tool_version();

// The bootstrap's and the Monte Carlo's failures, with a status of the command layer's table.
class BootError : public cli::CommandError {
public:
  BootError(int status, const std::string& what) : cli::CommandError(status, what) {}
};

enum class Solver { robust, lmdif1 };
const char* solver_name(Solver s);

using Vector = std::array<double, param::npar>;

// A model other than the batch one, fitted by the general fit on the moments' grid. A
// plan without one fits the batch model exactly as the batch run does.
struct PlanModel {
  PlanModel(const model::ModelSpec& model_spec, const core::Grid& grid);
  // On a moment set other than the levels (growth, levels with later growth).
  PlanModel(const model::ModelSpec& model_spec, const core::MomentDesign& design);
  model::Layout layout;
  // The model's values of the set: null for the level moments of layout's grid.
  std::shared_ptr<const model::DerivedMoments> set;
  std::string text;    // the model as a file (model::print_model): what plan.json records
  std::string sha256;  // of text
  std::vector<std::string> names() const;
};

// The study's grid: its inputdata/hhinc/grid.json, the batch grid without one. Throws
// BootError(usage) for a grid file that cannot be read.
core::Grid study_grid(const std::string& study_dir);
// The study's moment set on that grid (the level moments without a record of another).
core::MomentDesign study_design(const std::string& study_dir);
// The model the study's fit.json records (hhinc --model writes it there) on the study's
// grid, or nullptr for the batch model on the batch grid (a fit.json without a model, or
// none); throws BootError(usage) when the recorded text cannot be read as a model.
std::shared_ptr<const PlanModel> recorded_model(const std::string& study_dir);
// The model of a file on a grid: nullptr for the batch model without rules on the batch
// grid. Throws BootError(usage) for a file that cannot be used, naming its line.
std::shared_ptr<const PlanModel> model_of_file(const std::string& path, const core::Grid& grid = core::Grid::batch());
// The same on a moment set: never nullptr for a set other than the levels.
std::shared_ptr<const PlanModel> model_of_file(const std::string& path, const core::MomentDesign& design);

// Fits the moments: lmdif1 from the estimator's starting vector (the batch run's solve),
// or the robust solve from `start`. max_iterations 0 keeps the robust solve's default.
fit::FitSummary fit_moments(const core::MomentSet& set, Solver solver, const Vector& start, int max_iterations = 0);

// A replicate's fit: as fit_moments, but the robust solve runs its narrower-radius
// safeguard only when the first radius does not converge (a replicate starts near the
// full-sample optimum, where the first run converges and the second finds the same
// minimum at twice the cost: see bench/bench_replicates).
fit::FitSummary fit_replicate(const core::MomentSet& set, Solver solver, const Vector& start, int max_iterations = 0);

// The general fit of a model to moments of its grid, under the weighting:
// robust from `start` (max_iterations 0: robust_iterations) or lmdif1 from the model's
// starting values. Only the first radius when `first_radius_only`.
struct Draw;
fit::FitSummary fit_model(const PlanModel& model, const moments::PanelMoments& set, Solver solver, std::span<const double> start,
                     int max_iterations = 0, bool first_radius_only = false,
                     moments::Weighting weighting = moments::Weighting::counts, const Draw* draw = nullptr);

// How many times each household enters replicate r: n draws with replacement, fixed by
// seed and r alone.
std::vector<int> draw_households(std::size_t households, std::uint64_t seed, int replicate);

struct Plan {
  int replicates = 0;
  std::uint64_t seed = 1;
  Solver solver = Solver::robust;
  int max_iterations = 0;
  int shard = 0, shards = 1;  // replicates r = 1..B with r mod shards == shard
  std::shared_ptr<const PlanModel> model;  // nullptr: the batch model
  // counts: the batch run's. Any other goes through the general fit (the batch model
  // too); diagonal and optimal are made in each replicate from its own households.
  moments::Weighting weighting = moments::Weighting::counts;
};

// The plan's model as the general fit takes it: the batch model's layout on `grid` when
// the plan names no model and weights other than by counts or fits another grid.
void settle_plan_model(Plan& plan, const core::Grid& grid = core::Grid::batch());
// The same on a moment set: a set other than the levels always takes the general fit.
void settle_plan_model(Plan& plan, const core::MomentDesign& design);

// The moments a plan's model is fitted to, from households drawn `times` (empty: once
// each) of a prepared panel: the level moments, or the model's set.
moments::PanelMoments plan_moments(const Plan& plan, const moments::Panel& panel, const moments::MomentOptions& options,
                                std::span<const int> times = {});

// A replicate's fit under the plan: the batch model by fit_replicate, another model by
// the general fit, from `start` (the robust solve) with the same safeguard.
struct Draw;
// draw: the households the moments come from, needed by the panel-based weightings.
fit::FitSummary fit_plan_replicate(const moments::PanelMoments& set, const Plan& plan, std::span<const double> start,
                              const Draw* draw = nullptr);

// The replicates of a plan's shard, in ascending order.
std::vector<int> shard_replicates(const Plan& plan);

struct Row {
  int replicate = 0;
  fit::FitSummary fit;
};

// The study's panel, checked against its manifest: found where moments::find_panel
// finds it (panel_path, when not empty, in place of the recorded places), prepared and
// its moments built. The manifest's grid must be the study's (grid.json), or the
// replicates' moments would not be its. Failures are BootErrors of the panel's statuses.
// any_set: also a study of another moment set than the levels (its set holds the levels
// all the same: the caller builds the study's own set).
using StudyPanel = moments::StudyPanel;
StudyPanel load_study_panel(const std::string& study_dir, const std::string& panel_path = "", bool any_set = false);

// The fit of the study's own moments (rebuilt from its panel) from the estimator's
// starting vector, converged or not; max_iterations as for fit_moments.
fit::FitSummary study_fit(const StudyPanel& study, Solver solver, int max_iterations = 0,
                     const PlanModel* model = nullptr, moments::Weighting weighting = moments::Weighting::counts);

// The full-sample fit, from the estimator's starting vector. Robust replicates start from
// it: throws BootError(full_sample) when that robust fit does not converge.
fit::FitSummary full_sample_fit(const StudyPanel& study, Solver solver, const PlanModel* model = nullptr,
                           moments::Weighting weighting = moments::Weighting::counts);

// Where robust replicates start: the full-sample estimate with its squared-only parameters
// taken positive, those at or below replicate_floor (a factor the fit drove to zero) at
// the estimator's starting value instead.
inline constexpr double replicate_floor = 1e-4;
// The robust solve's iteration limit here: the one hhinc --solver robust uses.
inline constexpr int robust_iterations = fit::default_max_iterations;
Vector replicate_start(std::span<const double> full);
// The same for another model: a squared-only parameter at or below replicate_floor starts
// at the model's starting value.
std::vector<double> replicate_start(const PlanModel& model, std::span<const double> full);
// Where the plan's replicates start.
std::vector<double> plan_replicate_start(const Plan& plan, std::span<const double> full);

// Fits the given replicates on `jobs` threads; rows in the order of `replicates`.
// progress(done, total) is called from the calling thread.
std::vector<Row> run_replicates(const StudyPanel& study, const Plan& plan, std::span<const double> start,
                                const std::vector<int>& replicates, int jobs,
                                const std::function<void(int, int)>& progress = {});

// As above, with finished(rows) called on the calling thread with the rows finished since
// its last call, in the order they finished; once *stop is set no replicate starts, the
// fits under way end and are passed on, and only the finished rows are returned.
std::vector<Row> run_replicates(const StudyPanel& study, const Plan& plan, std::span<const double> start,
                                const std::vector<int>& replicates, int jobs,
                                const std::function<void(int, int)>& progress,
                                const std::function<void(const std::vector<Row>&)>& finished,
                                const std::atomic<bool>* stop);

// The CSV text: a header, then one row per replicate:
// replicate,seed,info,evaluations,<53 parameters by name>, values to 17 significant digits.
// A plan with a model names its parameters instead.
std::string csv_header();
std::string csv_header(const Plan& plan);
std::string csv_row(const Plan& plan, const Row& row);

// A moment set as the estimator holds moments read from the files hhinc-moments writes.
std::unique_ptr<MomentData> study_moment_data(const core::MomentSet& set);

// File names under STUDY_DIR/bootstrap/.
std::string shard_file(const Plan& plan);  // replicates-i-of-n.csv, or replicates.csv for one shard

// A bootstrap run that keeps what earlier runs of the same plan left. The plan (B, S,
// the solver, the panel, every moment option of panel.json and the full-sample estimate)
// goes to plan.json, or plan-i-of-n.json for a shard, before any replicate is fitted.
// Rows of this plan found in bootstrap/ (whole files and the journals of runs that were
// stopped) are kept, the missing ones fitted, each appended to the shard's journal
// (replicates.journal, replicates-i-of-n.journal) as it finishes and synced in batches,
// and at the end the shard's file is written whole and the journal removed. Replicates of
// another plan in the files this run would replace are refused (BootError other_plan,
// saying what differs), as is a smaller B than a whole file of this plan holds; force
// removes every file of another plan and writes B rows.
struct RunOptions {
  bool force = false;
  int jobs = 1;
  std::function<void(int, int)> progress;          // as for run_replicates
  std::function<void(int fitted)> after_batch;     // after each batch is in the journal
  const std::atomic<bool>* stop = nullptr;         // set: no replicate starts, the finished ones are kept
  // Each converged replicate's clustered errors, for the studentised interval in
  // intervals.csv (a whole run of one shard only).
  bool studentized = false;
};
struct RunSummary {
  int total = 0;        // the shard's replicates
  int kept = 0;         // rows found from earlier runs
  int fitted = 0;       // rows fitted by this run
  int unconverged = 0;  // of every row written
  bool stopped = false; // stopped early: the rows so far are in the journal, rerun to go on
  std::string file;     // what holds the rows: the shard's file, or its journal when stopped
};
RunSummary run_bootstrap(const std::string& study_dir, const StudyPanel& study, const Plan& plan,
                         const RunOptions& options);

// The journal of a shard's file (replicates.csv -> replicates.journal).
std::string journal_file(const Plan& plan);
// Its plan file: plan.json for one shard, plan-i-of-n.json for shard i of n.
std::string plan_file(const Plan& plan);

// Writes the file aside and renames it into place, so that it is either whole or absent;
// throws BootError(write_failure).
void write_whole(const std::filesystem::path& path, const std::string& text);
// The file's bytes; empty when it cannot be read.
std::string read_text(const std::filesystem::path& path);

// Merges the shards of one plan into bootstrap/replicates.csv and its plan.json. The plan
// is the one most shard plan files (plan-i-of-n.json) hold; shards of other shard counts
// are left alone and named in the notes returned. Throws BootError(missing_shards) naming
// each shard of that count that is missing, incomplete or of another plan (and what
// differs), or when there are no shards; BootError(other_plan) when replicates.csv holds
// another plan's replicates, unless force.
std::vector<std::string> combine_shards(const std::string& study_dir, bool force = false);

}  // namespace hhinc::boot
