#pragma once
// The full-sample fit a study already holds: quilloutput/hhinc/fit.json, written by
// `hhinc --solver robust` on the study's moments. The bootstrap starts its replicates
// from it instead of fitting the full sample again, when it is a record of exactly the
// moments the panel gives.
#include <optional>
#include <string>

#include "boot/Bootstrap.hpp"
#include "study/FitRecord.hpp"

namespace hhinc::boot {

// The recorded robust fit of `set` (the panel's own moments, build_moments of the whole
// panel), or nullopt when there is none or it cannot be shown to be of these moments:
// fit.json must say robust and converged, have 53 parameters and no run stopped by its
// iteration limit (so the bootstrap's higher limit would have run the same), and its
// sum of squares must be, to the bit, the objective's at its parameters on `set`.
std::optional<fit::FitSummary> recorded_full_sample_fit(const std::string& study_dir, const core::MomentSet& set);
// The same for another model: fit.json must record this model (its text) on this grid,
// robust, converged, one value for each of its parameters by name, and a sum of squares
// equal to the bit to the general fit's objective at them on `set`.
std::optional<fit::FitSummary> recorded_model_fit(const std::string& study_dir, const PlanModel& model,
                                             const core::MomentSet& set);

// The full-sample fit for the bootstrap: the recorded one where it holds (robust
// solver), else full_sample_fit. `reused` says which.
fit::FitSummary full_sample_fit_or_record(const std::string& study_dir, const StudyPanel& study, Solver solver,
                                     bool* reused = nullptr, const PlanModel* model = nullptr);

// The fit record of a fit the tools made on a study's panel (the bootstrap's full sample,
// a Monte Carlo seed): writer, version, solver, outcome, evaluations, sum of squares and
// the parameters by name (where it stopped, when it did not converge); with a model not
// the batch one its text, hash, grid and the weighting.
study::FitRecord outcome_record(const std::string& writer, const fit::FitSummary& fit,
                                const PlanModel* model = nullptr,
                                moments::Weighting weighting = moments::Weighting::counts);

}  // namespace hhinc::boot
