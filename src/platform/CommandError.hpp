#pragma once
// The failures that end a tool, each with its exit status (docs/status.md). The command
// layer (platform/Command.hpp) turns them into the diagnostic and the status.
#include <stdexcept>
#include <string>

namespace hhinc::cli {

// Statuses with the same meaning in every tool; each tool's own causes are listed with it
// in docs/status.md.
namespace exit_status {
inline constexpr int ok = 0;
inline constexpr int internal = 1;  // a failure no other status names
inline constexpr int usage = 2;     // bad command line, or a file it names that cannot be used
inline constexpr int out_of_memory = 70;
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
