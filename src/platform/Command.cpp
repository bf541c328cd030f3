/*
 * Gives every command-line tool the same frame: run_tool parses the arguments against the tool's
 * options, answers --help and --version itself, and otherwise calls the tool's body, turning its
 * result or exception into an exit status. Parsing fills a CommandLine with positional words,
 * values by option name and the options in the order given, and throws UsageError at the first
 * word that does not fit. status_help builds the exit status part of a help text from the meanings
 * in status_meaning.
 */
#include "platform/Command.hpp"

#include <cstdio>
#include <exception>
#include <new>
#include <string>
#include <utility>

#include "platform/RunError.hpp"

namespace hhinc::cli {

namespace {

// The built-in options are searched first, so a tool cannot redefine them. The pointer refers into
// static storage or into `tool`, which must outlive it.
const Option* find_option(const Tool& tool, const std::string& name) {
  static const Option builtin[] = {{"--help", {}}, {"--version", {}}};
  for (const Option& o : builtin)
    if (o.name == name) return &o;
  for (const Option& o : tool.options)
    if (o.name == name) return &o;
  return nullptr;
}

void print_error(const Tool& tool, const std::string& text, bool with_usage) {
  // Flushed first so that, when both streams go to one terminal or file, earlier output stands
  // before the message.
  std::fflush(stdout);
  std::fprintf(stderr, "%s: %s\n%s", tool.name.c_str(), text.c_str(), with_usage ? tool.usage.c_str() : "");
}

}  // namespace

// An option not given and one that takes no value both yield an empty string. The shared static
// lets the reference stay valid in the first case.
const std::string& CommandLine::value(std::string_view name) const {
  static const std::string none;
  const auto it = values_.find(std::string(name));
  return it == values_.end() ? none : it->second;
}

CommandLine parse_command_line(const Tool& tool, int argc, const char* const* argv) {
  CommandLine cl;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i], value;
    bool inline_value = false;
    // Only the first '=' splits, so --out=a=b gives the option --out and the value a=b.
    if (a.rfind("--", 0) == 0 && a.find('=') != std::string::npos) {
      value = a.substr(a.find('=') + 1);
      a = a.substr(0, a.find('='));
      inline_value = true;
    }
    if (a == "-h") a = "--help";
    // A lone "-" and an empty word are positional. Anything longer that starts with '-' is looked
    // up as an option, "--" included.
    if (a.size() < 2 || a[0] != '-') {
      cl.positional_.push_back(a);
      continue;
    }
    const Option* o = find_option(tool, a);
    if (o == nullptr) throw UsageError("unknown option " + a);
    // Repeats are refused even with the same value, rather than letting the last one win.
    if (cl.has(o->name)) throw UsageError(o->name + " given twice");
    if (!o->takes_value()) {
      if (inline_value) throw UsageError(o->name + " takes no value");
      // The bare index creates an empty entry, which records that the option was given.
      cl.values_[o->name];
      cl.given_.emplace_back(o->name, std::string());
      continue;
    }
    if (!inline_value) {
      if (i + 1 >= argc) throw UsageError(o->name + " needs " + o->needs);
      // The next word is taken whatever it looks like, so an option's value may itself begin with
      // '-', as in -1.
      value = argv[++i];
    }
    // Catches both --out= and an empty word after --out, so an option that needs a value never
    // ends up with an empty one.
    if (value.empty()) throw UsageError(o->name + " needs " + o->needs);
    cl.values_[o->name] = value;
    cl.given_.emplace_back(o->name, value);
  }
  return cl;
}

std::string_view status_meaning(int status) {
  namespace s = exit_status;
  static const std::pair<int, const char*> table[] = {
      {s::ok, "done"},
      {s::internal, "a failure no other status names"},
      {s::usage, "bad command line, or a file it names that cannot be used"},
      {s::not_converged, "a fit did not converge"},
      {s::weighting, "a weighting the study cannot support"},
      {s::stale_results, "the results are stale or foreign to the study"},
      {s::input_changed, "the panel, model or grid changed since the moments or the fit"},
      {s::other_work, "other work is there (--force replaces it)"},
      {s::parts_missing, "shards or seeds missing, incomplete or of another plan"},
      {s::permission_denied, "permission denied"},
      {s::cannot_write, "a file or directory cannot be written"},
      {s::missing_file, "a study, its panel.json, an input or a result file is missing"},
      {s::plot_failure, "gnuplot failed or is missing"},
      {s::panel_unreadable, "the panel is missing, unreadable or not of its format"},
      {s::malformed_csv, "malformed CSV"},
      {s::missing_column, "a named column is missing or appears twice"},
      {s::not_a_number, "a value that is not a number, or a year or age not whole"},
      {s::bad_weight, "a negative or infinite weight, or every weight 0"},
      {s::duplicate_household, "one household twice in one year"},
      {s::no_rows, "no usable rows"},
      {s::end_of_file, "end of file during read"},
      {s::file_not_found, "file not found"},
      {s::open_failure, "open failure"},
      {s::read_failure, "read failure"},
      {s::write_failure, "write failure"},
      {s::close_failure, "close failure"},
      {s::conversion_error, "input conversion error"},
      {s::invalid_moment, "invalid moment"},
      {s::out_of_memory, "out of memory"},
      {s::interrupted_int, "stopped by SIGINT"},
      {s::interrupted_term, "stopped by SIGTERM"},
  };
  for (const auto& [number, meaning] : table)
    if (number == status) return meaning;
  // A number not in the table gives an empty text.
  return {};
}

std::string status_help(std::initializer_list<StatusNote> statuses) {
  std::string text = "Exit status (one table for every tool, docs/status.md):\n";
  constexpr std::size_t width = 88, indent = 6;
  for (const StatusNote& n : statuses) {
    char number[16];
    // Four digits and two blanks make six characters, the same as indent, so continuation lines
    // align with the meaning.
    std::snprintf(number, sizeof number, "%4d  ", n.status);
    std::string line = number;
    line += status_meaning(n.status);
    if (*n.note != '\0') line += std::string("; ") + n.note;
    // Long lines break at a space, the rest indented under the meaning.
    while (line.size() > width) {
      // The search starts at index 88, so the part cut off is at most 88 characters long; the
      // space itself is dropped.
      const std::size_t cut = line.rfind(' ', width);
      // A word too long for a line is left whole. Without this test, an indented line holding one
      // 90-letter word would be cut inside its indent, rebuilt unchanged and cut again without
      // end.
      if (cut == std::string::npos || cut <= indent) break;
      text += line.substr(0, cut) + '\n';
      line = std::string(indent, ' ') + line.substr(cut + 1);
    }
    text += line + '\n';
  }
  return text;
}

int run_tool(const Tool& tool, int argc, const char* const* argv,
             const std::function<int(const CommandLine&)>& body) {
  try {
    const CommandLine cl = parse_command_line(tool, argc, argv);
    // Parsing comes first, so --help beside an unknown option is still a usage error. When both
    // are given, help wins over version.
    if (cl.help()) {
      std::fputs(tool.help.c_str(), stdout);
      // Output may sit in the stdio buffer until now, so a failed write can first show here and
      // must change the status.
      return std::fflush(stdout) == 0 ? exit_status::ok : exit_status::internal;
    }
    if (cl.version()) {
      std::printf("%s %s\n", tool.name.c_str(), tool.version.c_str());
      return std::fflush(stdout) == 0 ? exit_status::ok : exit_status::internal;
    }
    return body(cl);
  } catch (const UsageError& e) {
    print_error(tool, e.what(), true);
    return e.status();
  } catch (const RunError& e) {
    // Its text names the tool, the cause and the number already.
    std::fflush(stdout);
    std::fprintf(stderr, "%s\n", e.what());
    return e.status();
  } catch (const CommandError& e) {
    print_error(tool, e.what(), false);
    return e.status();
  } catch (const std::bad_alloc&) {
    print_error(tool, "error " + std::to_string(exit_status::out_of_memory) + ": out of memory", false);
    return exit_status::out_of_memory;
  } catch (const std::exception& e) {
    // Handlers are tried in order and this one matches every standard exception, bad_alloc
    // included, so it has to stay last.
    print_error(tool, e.what(), false);
    return exit_status::internal;
  }
}

}  // namespace hhinc::cli
