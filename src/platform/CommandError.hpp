#pragma once
// The failures that end a tool, each with its exit status (docs/status.md). The command
// layer (platform/Command.hpp) turns them into the diagnostic and the status.
#include <stdexcept>
#include <string>

namespace hhinc::cli {

// Every exit status of every tool: a number means one thing in all of them (docs/status.md).
namespace exit_status {
inline constexpr int ok = 0;
inline constexpr int internal = 1;            // a failure no other status names
inline constexpr int usage = 2;               // bad command line, or a file it names that cannot be used
inline constexpr int not_converged = 3;       // a fit did not converge
inline constexpr int weighting = 4;           // a weighting the study cannot support
inline constexpr int stale_results = 5;       // results that are stale or foreign to the study
inline constexpr int input_changed = 6;       // the panel, model or grid changed since the moments or the fit
inline constexpr int other_work = 7;          // other work is there that --force would replace
inline constexpr int parts_missing = 8;       // shards or seeds missing, incomplete or of another plan
inline constexpr int permission_denied = 9;
inline constexpr int cannot_write = 10;       // a file or directory cannot be written
inline constexpr int missing_file = 11;       // a study, its manifest, an input or a result file is missing
inline constexpr int plot_failure = 12;       // gnuplot failed or is missing
inline constexpr int panel_unreadable = 13;   // the panel is missing, unreadable or not of its format
inline constexpr int malformed_csv = 14;      // unclosed quote, text after a quote, wrong field count
inline constexpr int missing_column = 15;     // a named column is missing or appears twice
inline constexpr int not_a_number = 16;       // a value that is not a number, a year or age not whole
inline constexpr int bad_weight = 17;         // a negative or infinite weight, or every weight 0
inline constexpr int duplicate_household = 18;  // one household twice in one year
inline constexpr int no_rows = 19;            // no data rows, or none that can be used
// The estimator's diagnostics on its files, as the batch run has always numbered them.
inline constexpr int end_of_file = 24;
inline constexpr int file_not_found = 29;
inline constexpr int open_failure = 30;
inline constexpr int read_failure = 31;
inline constexpr int write_failure = 32;
inline constexpr int close_failure = 33;
inline constexpr int conversion_error = 64;
inline constexpr int invalid_moment = 65;
inline constexpr int out_of_memory = 70;
// Stopped by SIGINT or SIGTERM: 128 + the signal.
inline constexpr int interrupted_int = 130;
inline constexpr int interrupted_term = 143;
}  // namespace exit_status

// A failure that ends a tool: its diagnostic without the tool's name, and its status.
class CommandError : public std::runtime_error {
public:
  CommandError(int status, const std::string& text) : std::runtime_error(text), status_(status) {}
  int status() const { return status_; }

private:
  int status_;
};

// A bad command line: the diagnostic is followed by the tool's usage.
class UsageError : public CommandError {
public:
  explicit UsageError(const std::string& text) : CommandError(exit_status::usage, text) {}
};

}  // namespace hhinc::cli
