#pragma once
// The record of one fit, as every tool writes it: hhinc's fit.json (the batch robust
// solve, or any model on any grid), hhinc-montecarlo's estimate.json and the full-sample
// fit inside hhinc-boot's plan.json. One writer, one reader; the reader also takes the
// records earlier versions wrote. docs/fit-record.md lists the fields.
#include <cmath>
#include <string>
#include <vector>

#include "fit/FitSummary.hpp"
#include "platform/CommandError.hpp"

namespace hhinc::study {

// The format this version writes. Records without a format field are of format 1 (the
// three records the tools wrote before they shared one).
inline constexpr int fit_record_format = 2;

// What a record says of an estimate besides its numbers: an explosive AR(1), a level gone
// to 0, a variance at its boundary (see model/Degeneracy.hpp).
struct RecordFinding {
  std::string kind, text;
  std::vector<std::string> parameters;
};

// One run of the robust solve from one trust radius.
struct RecordRun {
  double radius = 0;
  std::string outcome;  // in words
  int code = 0;
  long iterations = 0, evaluations = 0;
  double sum_of_squares = NAN, relative_gradient = NAN;
  std::string message;
};

// A parameter still moving when a robust fit stopped short of converging.
struct RecordMoving {
  std::string parameter;
  bool factor = false;  // change is a factor (a parameter fitted in its logarithm)
  double change = 0;
  long iterations = 0;  // over how many
};

struct FitRecord {
  int format = fit_record_format;  // of the record read; written as fit_record_format
  std::string writer = "hhinc";    // the tool that wrote it
  std::string version;             // of that tool
  std::string solver;              // "robust", "lmdif1"
  bool converged = false;
  std::string outcome;  // robust: the outcome's name ("converged", "iteration limit", ...)
  // robust: the outcome's code (0 converged, 1 iteration limit, 2 numerical failure,
  // 3 stalled); lmdif1: its termination code.
  int code = 0;
  std::string message;  // how the solve ended, in words
  std::string reason;   // why a fit that did not converge is no estimate; empty when converged
  long iterations = -1, max_iterations = -1;  // -1: not recorded
  long evaluations = -1, jacobian_evaluations = -1;
  double sum_of_squares = 0;
  double gradient_norm = NAN, relative_gradient = NAN;  // NaN: not recorded
  std::vector<RecordMoving> moving;
  std::vector<std::string> parameter_names;  // the batch model's 53 when the record names none
  std::vector<double> parameters;            // the estimate; empty when the fit did not converge
  // Where a fit that did not converge stopped, when the writer keeps it (estimate.json).
  std::vector<double> stopped_at;
  std::vector<RecordFinding> findings;
  std::vector<RecordRun> runs;               // the robust solve's runs, in order
  std::string weighting = "counts";          // the moments' weighting (older records: counts)
  std::string inference;   // the fit test and standard errors as a JSON object's text; empty: none
  std::string grid;        // the grid as JSON text; empty: the batch grid
  std::string moments;     // the moment set when it is not the level covariances ("growth")
  std::string model;       // the model file's text; empty: the batch model
  std::string model_file;  // where the model was read from
  std::string model_sha256;
  std::string panel_sha256;  // estimate.json: the panel the study came from

  // The point the record ends at: the estimate, else where the solve stopped.
  const std::vector<double>& point() const { return parameters.empty() ? stopped_at : parameters; }
};

// What a record holds beside the fit's summary and its parameters' names.
struct RecordExtras {
  std::string writer = "hhinc", version;
  std::vector<RecordFinding> findings;
  std::string weighting = "counts", inference, grid, moments, model, model_file, model_sha256, panel_sha256;
  // estimate.json and plan.json keep of a fit its outcome, evaluations, sum of squares
  // and point (where it stopped, when it did not converge); fit.json the whole summary.
  bool outcome_only = false;
};

// The record of a fit: every writer's, from its summary. names: one per value of the
// summary's x.
FitRecord fit_record(const fit::FitSummary& summary, std::vector<std::string> names, RecordExtras extras = {});
RecordRun record_run(const fit::RunReport& run);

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

// The record as JSON text, every number to its shortest text that reads back to the same
// bits; a number that is not finite as null. Throws std::invalid_argument when the
// parameters (or the stopping point) do not match their names, or inference or grid is
// no JSON object.
std::string write_fit_record(const FitRecord& record);

// `where` names the file in the diagnostics. A record of an older version that lacks
// what this one needs, or one of a newer format, is refused saying which.
FitRecord read_fit_record(const std::string& text, const std::string& where);

}  // namespace hhinc::study
