#pragma once
// A fit as its record says it, read from any of the records the tools write: hhinc's
// fit.json (the batch robust solve, or any model on any grid) and hhinc-montecarlo's
// estimate.json. docs/fit-record.md lists their fields.
#include <string>
#include <vector>

#include "platform/CommandError.hpp"

namespace hhinc::study {

struct FitRecord {
  std::string writer = "hhinc";  // the tool that wrote it
  std::string version;           // of that tool
  std::string solver;            // "robust", "lmdif1"
  bool converged = false;
  // robust: the outcome's code (0 converged, 1 iteration limit, 2 numerical failure,
  // 3 stalled); lmdif1: its termination code.
  int code = 0;
  long evaluations = -1;  // -1: not recorded
  double sum_of_squares = 0;
  std::vector<std::string> parameter_names;  // the batch model's 53 when the record names none
  std::vector<double> parameters;            // empty: none recorded (fit.json of a fit that did not converge)
  std::vector<int> run_codes;                // the robust solve's runs, in order
  std::string panel_sha256;                  // estimate.json: the panel the study came from
  std::string weighting = "counts";          // the moments' weighting (older records: counts)
  std::string model;                         // the model file's text; empty: the batch model
  std::string grid;                          // the grid as JSON text; empty: the batch grid
};

// A file that is no fit record of this version: the text names the file and what is wrong.
class FitRecordError : public cli::CommandError {
public:
  FitRecordError(const std::string& where, const std::string& reason)
      : cli::CommandError(cli::exit_status::usage, where + ": not a fit record this version reads (" + reason + ")"),
        reason_(reason) {}
  const std::string& reason() const { return reason_; }

private:
  std::string reason_;
};

// `where` names the file in the diagnostics.
FitRecord read_fit_record(const std::string& text, const std::string& where);

}  // namespace hhinc::study
