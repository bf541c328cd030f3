#pragma once
// The check of a study before its report: which solve wrote its results (fit.json) and
// whether the result files are exactly those of the estimate made again.
#include <filesystem>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "fit/RobustFit.hpp"
#include "report/Estimate.hpp"
#include "study/Study.hpp"

namespace hhinc::report {


// A private scratch directory, removed with everything in it at the end of the scope.
class ScratchDir {
public:
  ScratchDir();
  ~ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

private:
  std::filesystem::path path_;
};

// Which solve wrote the study's result files: hhinc --solver robust leaves fit.json
// beside them, lmdif1 and cminpack (the same bits) remove it. nullopt: no fit.json.
// Throws RunError with the stale-results status when a fit.json is there but cannot be
// read as hhinc's.
std::optional<FitRecord> read_fit_record(const study::Study& study);

// The names of the result files that differ from what the estimate gives, written by the
// estimator's own output stage into a scratch directory.
std::vector<std::string> differing_results(const std::filesystem::path& results, const Estimate& e);

}  // namespace hhinc::report
