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

namespace hhinc::boot {

namespace {

// The study's fit.json when it records a converged robust fit under the counts' weights.
std::optional<study::FitRecord> converged_record(const std::string& study_dir) {
  const std::filesystem::path file = std::filesystem::path(study_dir) / "quilloutput/hhinc/fit.json";
  std::error_code ec;
  if (!std::filesystem::is_regular_file(file, ec)) return std::nullopt;
  try {
    study::FitRecord r = study::read_fit_record(read_text(file), file.string());
    if (r.solver != "robust" || !r.converged || r.code != 0 || r.weighting != "counts") return std::nullopt;
    for (const study::RecordRun& run : r.runs)
      if (run.code == static_cast<int>(fit::Outcome::iteration_limit)) return std::nullopt;
    return r;
  } catch (const study::FitRecordError&) {
    return std::nullopt;  // not a record this tool can use: fit again
  }
}

}  // namespace

std::optional<FitOutcome> recorded_full_sample_fit(const std::string& study_dir, const core::MomentSet& set) {
  const auto record = converged_record(study_dir);
  if (!record || !record->model.empty() || record->parameters.size() != static_cast<std::size_t>(param::npar))
    return std::nullopt;
  FitOutcome out;
  out.x = record->parameters;
  out.evaluations = record->evaluations;
  const Moments mo(study_moment_data(set));
  const fit::PointQuality q = fit::point_quality(fit::moment_model(mo), fit::moment_values(mo), out.x.data());
  if (!(q.ssr == record->sum_of_squares)) return std::nullopt;
  out.converged = true;
  out.info = 0;
  out.ssr = q.ssr;
  return out;
}

std::optional<FitOutcome> recorded_model_fit(const std::string& study_dir, const PlanModel& model,
                                             const core::MomentSet& set) {
  const auto record = converged_record(study_dir);
  if (!record || record->model != model.text) return std::nullopt;
  try {
    if (nlohmann::json::parse(record->grid) != nlohmann::json::parse(study::grid_json(model.layout.grid())))
      return std::nullopt;
  } catch (const std::exception&) {
    return std::nullopt;
  }
  if (record->parameter_names != model.names() || record->parameters.size() != record->parameter_names.size())
    return std::nullopt;
  FitOutcome out;
  out.x = record->parameters;
  out.evaluations = record->evaluations;
  if (set.value.size() != model.layout.grid().moments()) return std::nullopt;
  const std::vector<float> weights = set.count_weights();
  const fit::GeneralProblem problem(model.layout, set.value, weights);
  const double ssr = problem.sum_of_squares(out.x);
  if (!(ssr == record->sum_of_squares)) return std::nullopt;
  out.converged = true;
  out.info = 0;
  out.ssr = ssr;
  return out;
}

study::FitRecord outcome_record(const std::string& writer, Solver solver, const FitOutcome& fit, const PlanModel* model,
                                moments::Weighting weighting) {
  study::FitRecord r;
  r.writer = writer;
  r.version = tool_version();
  r.solver = solver_name(solver);
  r.converged = fit.converged;
  if (solver == Solver::robust) r.outcome = fit::outcome_name(static_cast<fit::Outcome>(fit.info));
  r.code = fit.info;
  r.evaluations = fit.evaluations;
  r.sum_of_squares = fit.ssr;
  if (model)
    r.parameter_names = model->names();
  else
    r.parameter_names.assign(xvec::names().begin(), xvec::names().end());
  // A table shows where a fit that did not converge stopped, beside its code.
  (fit.converged ? r.parameters : r.stopped_at) = fit.x;
  if (model) {
    r.weighting = moments::weighting_name(weighting);
    r.model_sha256 = model->sha256;
    r.grid = study::grid_json(model->layout.grid());
    r.model = model->text;
  }
  return r;
}

FitOutcome full_sample_fit_or_record(const std::string& study_dir, const StudyPanel& study, Solver solver,
                                     bool* reused, const PlanModel* model) {
  if (reused) *reused = false;
  if (solver == Solver::robust) {
    // The study's own moments: the preparation panel.json records, then the moments.
    const moments::PanelMoments set = moments::study_moments(study.read, study.manifest);
    auto r = model ? recorded_model_fit(study_dir, *model, set) : recorded_full_sample_fit(study_dir, set);
    if (r) {
      if (reused) *reused = true;
      return *r;
    }
  }
  return full_sample_fit(study, solver, model);
}

}  // namespace hhinc::boot
