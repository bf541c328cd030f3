#pragma once
// A Monte Carlo study of the estimator: seed k's panel is simulated into MC_DIR/seed-k,
// its moments made, its estimate written to seed-k/estimate.json and, optionally, its
// bootstrap to seed-k/bootstrap/. The table gathers every seed's estimate, its error
// against the simulation's truth and its bootstrap spread.
#include <filesystem>
#include <string>

#include "boot/Bootstrap.hpp"

namespace hhinc::boot {

// The text of estimate.json: the panel's SHA-256, the solver, its outcome and the 53
// parameters by name, each to 17 significant digits.
// With a model (not the batch one): its parameters by name, and the model's text, hash
// and parameter names besides.
std::string estimate_text(const std::string& panel_sha256, const fit::FitSummary& fit,
                          const PlanModel* model = nullptr, moments::Weighting weighting = moments::Weighting::counts);

// Fits the study's moments from the estimator's starting vector and writes
// STUDY_DIR/estimate.json, converged or not. max_iterations 0: the bootstrap's limit.
fit::FitSummary write_estimate(const std::string& study_dir, Solver solver, int max_iterations = 0,
                               const PlanModel* model = nullptr, moments::Weighting weighting = moments::Weighting::counts);

// The directory of seed k.
std::filesystem::path seed_dir(const std::filesystem::path& mc_dir, long seed);

// The table of seeds first..last, one row per seed and parameter:
//   seed,parameter,truth,estimate,error,se_boot,info,replicates,unconverged
// truth from seed-k/truth.txt, estimate and info (the solver's code) from estimate.json,
// error = estimate - truth; sign-free parameters (they enter only squared) as absolute
// values. se_boot is the standard deviation over the converged replicates of
// seed-k/bootstrap/replicates.csv (empty without a bootstrap or with fewer than two),
// replicates and unconverged count its rows. Throws BootError(missing_shards) naming
// every seed that is missing, incomplete (a bootstrap not yet combined) or inconsistent
// (an estimate or bootstrap of another panel). A seed fitted with another model has
// rows for its parameters: truth is truth.txt's parameter of the same name (empty, and
// error with it, when it has none), se_boot from a bootstrap of that model.
std::string montecarlo_table(const std::filesystem::path& mc_dir, long first, long last);

// Writes the table to MC_DIR/montecarlo.csv, whole or not at all.
void write_montecarlo_table(const std::filesystem::path& mc_dir, long first, long last);

}  // namespace hhinc::boot
