#include "boot/RecordedFit.hpp"

#include <algorithm>
#include <cmath>
#include <filesystem>

#include "Moments.hpp"
#include "fit/RobustFit.hpp"
#include "study/FitRecord.hpp"

namespace hhinc::boot {

std::optional<FitOutcome> recorded_full_sample_fit(const std::string& study_dir, const moments::MomentSet& set) {
  const std::filesystem::path file = std::filesystem::path(study_dir) / "quilloutput/hhinc/fit.json";
  std::error_code ec;
  if (!std::filesystem::is_regular_file(file, ec)) return std::nullopt;
  FitOutcome out;
  double recorded_ssr = 0;
  try {
    const study::FitRecord r = study::read_fit_record(read_text(file), file.string());
    if (r.solver != "robust" || !r.converged || r.code != 0 || r.parameters.size() != out.x.size()) return std::nullopt;
    for (int code : r.run_codes)
      if (code == static_cast<int>(fit::Outcome::iteration_limit)) return std::nullopt;
    std::copy(r.parameters.begin(), r.parameters.end(), out.x.begin());
    recorded_ssr = r.sum_of_squares;
    out.evaluations = r.evaluations;
  } catch (const study::FitRecordError&) {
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

FitOutcome full_sample_fit_or_record(const std::string& study_dir, const StudyPanel& study, Solver solver,
                                     bool* reused) {
  if (reused) *reused = false;
  if (solver == Solver::robust) {
    // The study's own moments: the preparation panel.json records, then the moments.
    const moments::MomentSet set = moments::study_moments(study.read, study.manifest);
    if (auto r = recorded_full_sample_fit(study_dir, set)) {
      if (reused) *reused = true;
      return *r;
    }
  }
  return full_sample_fit(study, solver);
}

}  // namespace hhinc::boot
