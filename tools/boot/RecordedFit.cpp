#include "boot/RecordedFit.hpp"

#include <cmath>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "Moments.hpp"
#include "fit/GeneralFit.hpp"
#include "fit/RobustFit.hpp"
#include "study/GridFile.hpp"

namespace hhinc::boot {

namespace {

// The study's fit.json when it records a converged robust fit under the counts' weights.
std::optional<nlohmann::json> converged_record(const std::string& study_dir) {
  const std::filesystem::path file = std::filesystem::path(study_dir) / "quilloutput/hhinc/fit.json";
  std::error_code ec;
  if (!std::filesystem::is_regular_file(file, ec)) return std::nullopt;
  try {
    auto j = nlohmann::json::parse(read_text(file));
    if (j.at("solver").get<std::string>() != "robust" || !j.at("converged").get<bool>() || j.at("code").get<int>() != 0 ||
        j.value("weighting", "counts") != "counts")
      return std::nullopt;
    return j;
  } catch (const std::exception&) {
    return std::nullopt;  // not a record this tool can use: fit again
  }
}

}  // namespace

std::optional<FitOutcome> recorded_full_sample_fit(const std::string& study_dir, const moments::MomentSet& set) {
  const auto record = converged_record(study_dir);
  if (!record) return std::nullopt;
  FitOutcome out;
  double recorded_ssr = 0;
  try {
    const auto& j = *record;
    for (const auto& run : j.at("runs"))
      if (run.at("code").get<int>() == static_cast<int>(fit::Outcome::iteration_limit)) return std::nullopt;
    const auto& p = j.at("parameters");
    if (!p.is_array() || p.size() != static_cast<std::size_t>(param::npar)) return std::nullopt;
    out.x.assign(static_cast<std::size_t>(param::npar), 0.0);
    for (std::size_t i = 0; i < out.x.size(); ++i) {
      out.x[i] = p[i].get<double>();
      if (!std::isfinite(out.x[i])) return std::nullopt;
    }
    recorded_ssr = j.at("sum_of_squares").get<double>();
    out.evaluations = j.at("evaluations").get<long>();
  } catch (const std::exception&) {
    return std::nullopt;  // not a record this tool can use: fit again
  }
  const Moments mo(study_moment_data(set));
  const fit::PointQuality q = fit::point_quality(fit::moment_model(mo), fit::moment_values(mo), out.x.data());
  if (!(q.ssr == recorded_ssr)) return std::nullopt;
  out.converged = true;
  out.info = 0;
  out.ssr = q.ssr;
  return out;
}

std::optional<FitOutcome> recorded_model_fit(const std::string& study_dir, const PlanModel& model,
                                             const moments::MomentSet& set) {
  const auto record = converged_record(study_dir);
  if (!record) return std::nullopt;
  FitOutcome out;
  double recorded_ssr = 0;
  try {
    const auto& j = *record;
    if (j.at("model").get<std::string>() != model.text ||
        j.at("grid") != nlohmann::json::parse(study::grid_json(model.layout.grid())))
      return std::nullopt;
    const auto& names = j.at("parameter_names");
    const auto& p = j.at("parameters");
    const std::vector<std::string> want = model.names();
    if (!p.is_array() || p.size() != want.size() || names.size() != want.size()) return std::nullopt;
    out.x.assign(want.size(), 0.0);
    for (std::size_t i = 0; i < want.size(); ++i) {
      if (names[i].get<std::string>() != want[i]) return std::nullopt;
      out.x[i] = p[i].get<double>();
      if (!std::isfinite(out.x[i])) return std::nullopt;
    }
    recorded_ssr = j.at("sum_of_squares").get<double>();
    out.evaluations = j.at("evaluations").get<long>();
  } catch (const std::exception&) {
    return std::nullopt;
  }
  core::MomentSet m(model.layout.grid());
  if (m.value.size() != set.value.size()) return std::nullopt;
  m.value = set.value;
  m.count = set.count;
  const std::vector<float> weights = m.count_weights();
  const fit::GeneralProblem problem(model.layout, m.value, weights);
  const double ssr = problem.sum_of_squares(out.x);
  if (!(ssr == recorded_ssr)) return std::nullopt;
  out.converged = true;
  out.info = 0;
  out.ssr = ssr;
  return out;
}

FitOutcome full_sample_fit_or_record(const std::string& study_dir, const StudyPanel& study, Solver solver,
                                     bool* reused, const PlanModel* model) {
  if (reused) *reused = false;
  if (solver == Solver::robust) {
    // The study's own moments: the preparation panel.json records, then the moments.
    const moments::MomentSet set = moments::study_moments(study.read, study.manifest);
    auto r = model ? recorded_model_fit(study_dir, *model, set) : recorded_full_sample_fit(study_dir, set);
    if (r) {
      if (reused) *reused = true;
      return *r;
    }
  }
  return full_sample_fit(study, solver, model);
}

}  // namespace hhinc::boot
