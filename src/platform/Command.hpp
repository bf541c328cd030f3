#pragma once
// The command line of every hhinc tool: one option syntax, --help and --version, and one
// place where a failure becomes the tool's diagnostic and exit status (docs/status.md).
#include <functional>
#include <initializer_list>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/CommandError.hpp"

namespace hhinc::cli {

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
  // The options as given, in their order (a flag's value empty): for a tool that reads
  // them one after another.
  const std::vector<std::pair<std::string, std::string>>& options() const { return given_; }
  bool help() const { return has("--help"); }
  bool version() const { return has("--version"); }

private:
  friend CommandLine parse_command_line(const Tool& tool, int argc, const char* const* argv);
  std::map<std::string, std::string> values_;
  std::vector<std::pair<std::string, std::string>> given_;
  std::vector<std::string> positional_;
};

// `--name VALUE` or `--name=VALUE`, options before or after the positional arguments,
// each once; anything else starting with '-' (but "-" alone) is an unknown option. Throws
// UsageError.
CommandLine parse_command_line(const Tool& tool, int argc, const char* const* argv);

// What a status means, from the one table every tool shares; empty for a number no tool
// gives.
std::string_view status_meaning(int status);

// One status of a tool's --help, with what it means for that tool when it adds to the table.
struct StatusNote {
  int status;
  const char* note = "";
};
// The "Exit status" lines of a tool's --help: each status, its meaning from the table and
// the tool's note.
std::string status_help(std::initializer_list<StatusNote> statuses);

// The tool's main: parses the command line, answers --help and --version (status 0),
// otherwise returns what `body` returns. Every failure is mapped here: a UsageError prints
// "NAME: text" and the usage (status 2), a CommandError "NAME: text" and its status, a
// RunError its own diagnostic and status, out of memory "NAME: error 70: out of memory",
// any other exception "NAME: text" (status 1).
int run_tool(const Tool& tool, int argc, const char* const* argv,
             const std::function<int(const CommandLine&)>& body);

}  // namespace hhinc::cli
