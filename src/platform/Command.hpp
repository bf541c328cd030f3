#pragma once
// The command line of every hhinc tool: one option syntax, --help and --version, and one
// place where a failure becomes the tool's diagnostic and exit status (docs/status.md).
#include <functional>
#include <map>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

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

// One option of a tool's table. A flag takes no value; an option with `needs` takes one,
// and "NAME needs NEEDS" is the diagnostic when it is missing or empty.
struct Option {
  std::string name;   // "--seed"
  std::string needs;  // "a whole number"; empty: a flag
  bool takes_value() const { return !needs.empty(); }
};

// What the layer knows of a tool. --help (or -h) and --version are every tool's.
struct Tool {
  std::string name;     // "hhinc-sim": the diagnostics' prefix
  std::string version;  // printed by --version after the name
  std::string usage;    // the usage lines, printed after a usage error
  std::string help;     // --help's text, printed as it is
  std::vector<Option> options;
};

// The parsed command line: each option given at most once, the positional arguments in
// their order.
class CommandLine {
public:
  bool has(std::string_view name) const { return values_.find(std::string(name)) != values_.end(); }
  // The option's value; empty when not given (or a flag).
  const std::string& value(std::string_view name) const;
  const std::vector<std::string>& positional() const { return positional_; }
  bool help() const { return has("--help"); }
  bool version() const { return has("--version"); }

private:
  friend CommandLine parse_command_line(const Tool& tool, int argc, const char* const* argv);
  std::map<std::string, std::string> values_;
  std::vector<std::string> positional_;
};

// `--name VALUE` or `--name=VALUE`, options before or after the positional arguments,
// each once; anything else starting with '-' is an unknown option. Throws UsageError.
CommandLine parse_command_line(const Tool& tool, int argc, const char* const* argv);

// The tool's main: parses the command line, answers --help and --version (status 0),
// otherwise returns what `body` returns. Every failure is mapped here: a UsageError prints
// "NAME: text" and the usage (status 2), a CommandError "NAME: text" and its status, a
// RunError its own diagnostic and status, out of memory "NAME: error 70: out of memory",
// any other exception "NAME: text" (status 1).
int run_tool(const Tool& tool, int argc, const char* const* argv,
             const std::function<int(const CommandLine&)>& body);

}  // namespace hhinc::cli
