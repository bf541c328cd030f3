#include "report/Check.hpp"

#include "study/FitRecord.hpp"

#include <stdlib.h>

#include <fstream>
#include <limits>
#include <nlohmann/json.hpp>

#include "OutputResults.hpp"
#include "platform/RunError.hpp"
#include "platform/TextFile.hpp"

namespace hhinc::report {

namespace fs = std::filesystem;

ScratchDir::ScratchDir() {
  std::string name = (fs::temp_directory_path() / "hhinc-report-XXXXXX").string();
  if (!::mkdtemp(name.data()))
    fail(status::open_failure, "cannot create a scratch directory in " + fs::temp_directory_path().string());
  path_ = name;
}

ScratchDir::~ScratchDir() {
  std::error_code ec;
  fs::remove_all(path_, ec);
}



// Which solve wrote the study's result files: hhinc --solver robust leaves fit.json
// beside them, lmdif1 and cminpack (the same bits) remove it. nullopt: no fit.json.
// Throws RunError with the stale-results status when a fit.json is there but cannot be
// read as hhinc's.
std::optional<FitRecord> read_fit_record(const study::Study& study) {
  const fs::path record = study.fit_file();
  std::error_code ec;
  if (!fs::exists(record, ec)) return std::nullopt;
  const auto bad = [&]() {
    return RunError(cli::exit_status::stale_results,
                    "hhinc-report: " + record.string() +
                        " is not the record of hhinc --solver robust; run hhinc again to write the results and it");
  };
  study::FitRecord f;
  try {
    f = study::read_fit_record(read_whole_file(record).value_or(""), record.string());
  } catch (const study::FitRecordError&) {
    throw bad();
  }
  if (f.solver != "robust") throw bad();
  FitRecord r;
  r.converged = f.converged;
  r.code = f.code;
  r.iterations = f.iterations < 0 ? 0 : static_cast<int>(f.iterations);
  // Records from before the limit was written were made with the limit of their time,
  // within which a converged fit is the same fit.
  r.max_iterations = f.max_iterations < 0 ? fit::default_max_iterations : static_cast<int>(f.max_iterations);
  if (r.max_iterations < 1) throw bad();
  r.ssr = f.sum_of_squares;
  r.outcome = f.outcome;
  r.reason = f.reason;
  r.version = f.version;
  return r;
}

// The names of the result files that differ from what the estimate gives, written by the
// estimator's own output stage into a scratch directory.
std::vector<std::string> differing_results(const fs::path& results, const Estimate& e) {
  ScratchDir scratch;
  outputresults(scratch.path(), e.results());
  std::vector<std::string> differing;
  for (const ResultFile& f : result_files()) {
    const fs::path p = results / f.name;
    if (!fs::is_regular_file(p) || read_whole_file(p).value_or("") != read_whole_file(scratch.path() / f.name).value_or("")) differing.push_back(f.name);
  }
  return differing;
}

}  // namespace hhinc::report
