#pragma once
// The economist's report of one study: estimates with standard errors, the fit moment by
// moment, figures and one HTML page, written to STUDY/report/.
#include <filesystem>
#include <string>

#include "platform/CommandError.hpp"
#include "study/Study.hpp"

namespace hhinc::report {

struct Study : study::Study {
  std::string panel;                // --panel PATH: the study's panel when it is not where panel.json says
  std::string weights;              // --weights NAME: the weighting to report on (empty: the fit's own)
};

// The study of a directory: a study directory itself, or its run directory.
Study find_study(const std::filesystem::path& dir);

// Re-runs the estimation in this process, checks the study's result files against it and
// writes the report. Returns 0 or a status; says what happened on `log` and adds to
// `warnings` what the reader must know with a report written: nothing to fit, a fit that
// did not converge, parameters not identified, a manifest that cannot be read.
int make_report(const Study& study, std::string& log, std::string& warnings);

}  // namespace hhinc::report
