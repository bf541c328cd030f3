#include "platform/Command.hpp"

#include <cstdio>
#include <exception>
#include <new>

#include "platform/RunError.hpp"

namespace hhinc::cli {

namespace {

const Option* find_option(const Tool& tool, const std::string& name) {
  static const Option builtin[] = {{"--help", {}}, {"--version", {}}};
  for (const Option& o : builtin)
    if (o.name == name) return &o;
  for (const Option& o : tool.options)
    if (o.name == name) return &o;
  return nullptr;
}

void print_error(const Tool& tool, const std::string& text, bool with_usage) {
  std::fflush(stdout);
  std::fprintf(stderr, "%s: %s\n%s", tool.name.c_str(), text.c_str(), with_usage ? tool.usage.c_str() : "");
}

}  // namespace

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
    if (a.rfind("--", 0) == 0 && a.find('=') != std::string::npos) {
      value = a.substr(a.find('=') + 1);
      a = a.substr(0, a.find('='));
      inline_value = true;
    }
    if (a == "-h") a = "--help";
    if (a.size() < 2 || a[0] != '-') {
      cl.positional_.push_back(a);
      continue;
    }
    const Option* o = find_option(tool, a);
    if (o == nullptr) throw UsageError("unknown option " + a);
    if (cl.has(o->name)) throw UsageError(o->name + " given twice");
    if (!o->takes_value()) {
      if (inline_value) throw UsageError(o->name + " takes no value");
      cl.values_[o->name];
      cl.given_.emplace_back(o->name, std::string());
      continue;
    }
    if (!inline_value) {
      if (i + 1 >= argc) throw UsageError(o->name + " needs " + o->needs);
      value = argv[++i];
    }
    if (value.empty()) throw UsageError(o->name + " needs " + o->needs);
    cl.values_[o->name] = value;
    cl.given_.emplace_back(o->name, value);
  }
  return cl;
}

int run_tool(const Tool& tool, int argc, const char* const* argv,
             const std::function<int(const CommandLine&)>& body) {
  try {
    const CommandLine cl = parse_command_line(tool, argc, argv);
    if (cl.help()) {
      std::fputs(tool.help.c_str(), stdout);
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
    print_error(tool, e.what(), false);
    return exit_status::internal;
  }
}

}  // namespace hhinc::cli
