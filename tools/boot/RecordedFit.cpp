/*
 * Decides whether a study's saved fit can stand in for fitting the full sample again, and builds
 * the records of new fits. A saved fit first passes the checks on its solver, outcome and
 * weighting, then those on its model and parameters, and last its sum of squares is recomputed on
 * the moments at hand. A failed check yields an empty result, not an error, and the caller then
 * runs the fit.
 */
#include "boot/RecordedFit.hpp"

#include <cmath>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "Moments.hpp"
#include "ParameterVector.hpp"
#include "fit/GeneralFit.hpp"
#include "fit/RobustFit.hpp"
#include "study/FitRecord.hpp"
#include "study/GridFile.hpp"
#include "study/Study.hpp"

namespace hhinc::boot {

namespace {

// The study's fit.json when it records a converged robust fit under the counts' weights.
std::optional<study::FitRecord> converged_record(const std::string& study_dir) {
  const std::filesystem::path file = study::Study(study_dir).fit_file();
  // Asking with an error code makes a missing or unreachable file count as no record instead of
  // throwing.
  std::error_code ec;
  if (!std::filesystem::is_regular_file(file, ec)) return std::nullopt;
  try {
    study::FitRecord r = study::read_fit_record(read_text(file), file.string());
    if (r.solver != "robust" || !r.converged || r.code != 0 || r.weighting != "counts") return std::nullopt;
    // The overall outcome can be converged although one of the runs was cut short, so each run is
    // looked at too.
    for (const study::RecordRun& run : r.runs)
      if (run.code == static_cast<int>(fit::Outcome::iteration_limit)) return std::nullopt;
    return r;
  } catch (const study::FitRecordError&) {
    return std::nullopt;  // not a record this tool can use: fit again
  }
}

}  // namespace

std::optional<fit::FitSummary> recorded_full_sample_fit(const std::string& study_dir, const core::MomentSet& set) {
  const auto record = converged_record(study_dir);
  // A record with a model text belongs to recorded_model_fit. The length is checked because the
  // objective below reads the parameters through a bare pointer.
  if (!record || !record->model.empty() || record->parameters.size() != static_cast<std::size_t>(param::npar))
    return std::nullopt;
  fit::FitSummary out;
  out.x = record->parameters;
  out.evaluations = record->evaluations;
  const Moments mo(study_moment_data(set));
  const fit::PointQuality q = fit::point_quality(fit::moment_model(mo), fit::moment_values(mo), out.x.data());
  // Written as a negated equality so that a NaN on either side also rejects the record. An exact
  // match is asked for, since a tolerance could let through a fit of slightly different moments.
  if (!(q.ssr == record->sum_of_squares)) return std::nullopt;
  out.converged = true;
  out.code = static_cast<int>(fit::Outcome::converged);
  out.ssr = q.ssr;
  return out;
}

std::optional<fit::FitSummary> recorded_model_fit(const std::string& study_dir, const PlanModel& model,
                                             const core::MomentSet& set) {
  const auto record = converged_record(study_dir);
  // The texts are compared as they stand, so a model that differs only in spacing counts as
  // another one and is fitted again.
  if (!record || record->model != model.text) return std::nullopt;
  try {
    // Grids are compared as parsed JSON, so spacing and key order do not matter. Text that does
    // not parse throws and is treated as a mismatch.
    if (nlohmann::json::parse(record->grid) != nlohmann::json::parse(study::grid_json(model.layout.grid())))
      return std::nullopt;
  } catch (const std::exception&) {
    return std::nullopt;
  }
  // Order matters as well as the names, because the values are handed to the objective by
  // position.
  if (record->parameter_names != model.names() || record->parameters.size() != record->parameter_names.size())
    return std::nullopt;
  fit::FitSummary out;
  out.x = record->parameters;
  out.evaluations = record->evaluations;
  if (set.value.size() != model.layout.grid().moments()) return std::nullopt;
  const std::vector<float> weights = set.count_weights();
  const fit::GeneralProblem problem(model.layout, set.value, weights);
  const double ssr = problem.sum_of_squares(out.x);
  if (!(ssr == record->sum_of_squares)) return std::nullopt;
  out.converged = true;
  out.code = static_cast<int>(fit::Outcome::converged);
  out.ssr = ssr;
  return out;
}

study::FitRecord outcome_record(const std::string& writer, const fit::FitSummary& fit, const PlanModel* model,
                                moments::Weighting weighting) {
  study::RecordExtras extras;
  extras.writer = writer;
  extras.version = tool_version();
  // A table shows where a fit that did not converge stopped, beside its code.
  extras.outcome_only = true;
  std::vector<std::string> names;
  // Weighting, hash, grid and text are recorded only with a model; for a batch fit the weighting
  // argument is not used.
  if (model) {
    names = model->names();
    extras.weighting = moments::weighting_name(weighting);
    extras.model_sha256 = model->sha256;
    extras.grid = study::grid_json(model->layout.grid());
    extras.model = model->text;
  } else {
    names.assign(xvec::names().begin(), xvec::names().end());
  }
  return study::fit_record(fit, std::move(names), std::move(extras));
}

fit::FitSummary full_sample_fit_or_record(const std::string& study_dir, const StudyPanel& study, Solver solver,
                                     bool* reused, const PlanModel* model) {
  // Cleared first, so the flag is right on every path that ends in a new fit.
  if (reused) *reused = false;
  // A set other than the levels is fitted again (its record is checked on the levels).
  if (solver == Solver::robust && !(model && model->set)) {
    // The study's own moments: the preparation panel.json records, then the moments.
    const moments::PanelMoments& set = study.set;
    auto r = model ? recorded_model_fit(study_dir, *model, set) : recorded_full_sample_fit(study_dir, set);
    if (r) {
      if (reused) *reused = true;
      return *r;
    }
  }
  // Reached for another solver, for a model with its own set, or when the record was turned down.
  return full_sample_fit(study, solver, model);
}

}  // namespace hhinc::boot
