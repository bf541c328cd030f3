// One run of the estimator: load the moments, fit the model, write the results.
// Without arguments it reads ../inputdata/hhinc/ and writes ../quilloutput/hhinc/; given a
// study directory, the same under that directory. See --help.
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <new>
#include <string>
#include <vector>

#include "Components.hpp"
#include "Estimation.hpp"
#include "GetData.hpp"
#include "MakeGuess.hpp"
#include "ObjFunction.hpp"
#include "OutputResults.hpp"
#include "platform/Channels.hpp"
#include "platform/FpMode.hpp"
#include "platform/RunError.hpp"

#ifndef HHINC_VERSION
#define HHINC_VERSION "unknown"
#endif

namespace {

namespace fs = std::filesystem;
using namespace hhinc;

constexpr int usage_status = 2;

const char* const usage =
    "usage: hhinc [STUDY_DIR]\n       hhinc --solver NAME [STUDY_DIR]\n       hhinc --help | --version\n";

// The names --solver takes; the first is the default.
struct SolverName {
  const char* name;
  SolverImpl solver;
};
constexpr SolverName solver_names[] = {
    {"lmdif1", SolverImpl::lmdif1},
    {"cminpack", SolverImpl::cminpack},
};

const char* const help =
    "Fits the household income model to the 7912 moments of a study and writes the 77\n"
    "result files.\n"
    "\n"
    "Without arguments hhinc runs in a study's run/ directory: it reads\n"
    "../inputdata/hhinc/{age,year,cov,lag,nobs}.txt and writes ../quilloutput/hhinc/.\n"
    "With STUDY_DIR it runs that study as if from STUDY_DIR/run: it reads\n"
    "STUDY_DIR/inputdata/hhinc/ and writes STUDY_DIR/quilloutput/hhinc/, which must exist.\n"
    "\n"
    "--solver NAME chooses the implementation of MINPACK's lmdif1 that fits the model:\n"
    "lmdif1 (the default) is the project's own, cminpack runs the cminpack library. Both\n"
    "make the same objective calls and give the same results to the last bit.\n"
    "\n"
    "Standard output gets one line, the solver's termination code (1, 2 or 3: converged;\n"
    "4, 5, 6, 7: not a converged fit, said again on standard error). Diagnostics and\n"
    "warnings go to standard error. Exit status: 0 complete run, 2 bad arguments, 9\n"
    "permission denied, 24 end of file during read, 29 file not found, 30 open failure,\n"
    "31 read failure, 32 write failure, 33 close failure, 64 input conversion error, 65\n"
    "invalid moment, 70 out of memory.\n";

struct Directories {
  fs::path input = param::inputdir, output = param::outputdir;
};

void start_parallel_runtime() {
  // Brings up the team the residual loop will use, each thread in the run's
  // floating-point mode (every region sets it again on its own threads).
  const int team = residual_team(param::nmoments);
#pragma omp parallel num_threads(team) if (team > 1)
  fpmode::ensure_flush_to_zero();
}

void warn(const std::string& text) { std::fprintf(stderr, "hhinc: warning: %s\n", text.c_str()); }

void warn_about(const Moments& moments) {
  if (moments.weighted() == 0) {
    warn("every observation count is 0: no moment carries weight and there is nothing to fit");
  }
  if (const int n = moments.before_sample(); n > 0)
    warn(std::to_string(n) + (n == 1 ? " moment has" : " moments have") +
         " a lag that reaches before age cell 1 or before 1987; kept, with model value 0");
}

void run(const Directories& dirs, const SolverSettings& settings) {
  std::vector<std::string> load_warnings;
  const auto moments = getdata(dirs.input, &load_warnings);
  for (const std::string& w : load_warnings) std::fprintf(stderr, "%s\n", w.c_str());
  warn_about(*moments);
  std::vector<std::string> names;
  for (const ResultFile& f : result_files()) names.push_back(f.name);
  // Before minutes of solving, not after.
  check_output_directory(param::output_channel, dirs.output.string(), names);

  const StartingValues guess = makeguess();
  ObjFunction objective(*moments);
  const Fit fit = estimation(objective, starting_vector(guess), settings);
  const std::string line = info_line(fit.info);
  if (std::fputs(line.c_str(), stdout) < 0 || std::fflush(stdout) != 0)
    fail(status::write_failure, "write failure on standard output");
  if (!converged(fit.info))
    warn("the solver stopped with code " + std::to_string(fit.info) + " (" + info_meaning(fit.info) +
         "): the estimate is not a converged fit");
  const Components components = unpack_estimate(fit.xfinal.data());
  outputresults(dirs.output, {components, objective.profiles(), moments->data_profiles()});
}

// Where a directory that was not found was looked for, and how hhinc finds a study.
std::string not_found_hint(const RunError& e, const Directories& dirs) {
  const fs::path& dir = e.channel() == param::input_channel ? dirs.input : dirs.output;
  std::error_code ec;
  const fs::path where = fs::absolute(dir, ec).lexically_normal();
  return " (looked in " + where.string() +
         "; hhinc runs in a study's run/ directory, or takes the study directory as its argument)";
}

}  // namespace

int main(int argc, char** argv) {
  fpmode::set_flush_to_zero();
  Directories dirs;
  SolverSettings settings;
  if (argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
    std::fputs(usage, stdout);
    std::fputs("\n", stdout);
    std::fputs(help, stdout);
    return 0;
  }
  if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
    std::puts("hhinc " HHINC_VERSION);
    return 0;
  }
  int next = 1;
  if (next < argc && std::strcmp(argv[next], "--solver") == 0) {
    if (next + 1 >= argc) {
      std::fprintf(stderr, "hhinc: --solver needs a name\n%s", usage);
      return usage_status;
    }
    const std::string name = argv[next + 1];
    const SolverName* found = nullptr;
    std::string known;
    for (const SolverName& s : solver_names) {
      if (name == s.name) found = &s;
      known += std::string(known.empty() ? "" : ", ") + s.name;
    }
    if (!found) {
      std::fprintf(stderr, "hhinc: unknown solver %s (known: %s)\n%s", name.c_str(), known.c_str(), usage);
      return usage_status;
    }
    settings.solver = found->solver;
    next += 2;
  }
  if (argc - next > 1) {
    std::fprintf(stderr, "hhinc: more than one argument\n%s", usage);
    return usage_status;
  }
  if (next < argc) {
    const std::string a = argv[next];
    if (a.empty() || a[0] == '-') {
      std::fprintf(stderr, "hhinc: unknown option %s\n%s", a.c_str(), usage);
      return usage_status;
    }
    std::error_code ec;
    if (!fs::is_directory(a, ec)) {
      std::fprintf(stderr, "hhinc: %s is not a study directory (it does not exist or is not a directory)\n%s",
                   a.c_str(), usage);
      return usage_status;
    }
    dirs.input = fs::path(a) / "inputdata/hhinc/";
    dirs.output = fs::path(a) / "quilloutput/hhinc/";
  }
  try {
    start_parallel_runtime();
    run(dirs, settings);
  } catch (const RunError& e) {
    std::fflush(stdout);
    std::string text = e.what();
    if (e.status() == status::file_not_found && e.channel() != 0) text += not_found_hint(e, dirs);
    std::fprintf(stderr, "%s\n", text.c_str());
    return e.status();
  } catch (const std::bad_alloc&) {
    std::fflush(stdout);
    std::fprintf(stderr, "hhinc: error %d: out of memory\n", status::out_of_memory);
    return status::out_of_memory;
  }
  return 0;
}
