// hhinc-compare: several models fitted to one study, side by side.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "compare/Compare.hpp"
#include "platform/Command.hpp"
#include "platform/RunError.hpp"

#ifndef HHINC_VERSION
#define HHINC_VERSION "unknown"
#endif

namespace {

const char* usage =
    "usage: hhinc-compare [--weights counts|identity|diagonal|optimal] [--out DIR] [--jobs N]\n"
    "                     [--bootstrap-test B [--seed S]] STUDY_DIR MODEL_FILE...\n";

const char* help_text =
    "\n"
    "Fits each model file (as hhinc --model reads them; hhinc --print-model writes one to\n"
    "start from) to the study's moments by the robust solve and writes, into\n"
    "STUDY_DIR/compare/ (or --out DIR), one column per model:\n"
    "  index.html          the table, the nested tests and the figure\n"
    "  compare.tex         the same as a LaTeX tabular (booktabs rules)\n"
    "  models.csv          outcome, moments, parameters, weighting, sum of squares, fit test\n"
    "  estimates.csv       every parameter's estimate and clustered standard error\n"
    "  nested.csv          the pairs where one model nests the other, with their test\n"
    "  autocovariance.svg  count-weighted mean autocovariance by lag, data and models\n"
    "                      (autocovariance.csv, .dat and .gp beside it; gnuplot draws it)\n"
    "Errors clustered by household and the tests need the study's panel (panel.json, as\n"
    "hhinc-moments writes it). A model whose fit does not converge gets its column with the\n"
    "outcome and no estimate.\n"
    "  --weights W   counts (the root of each moment's count, the default), identity,\n"
    "                diagonal (the inverse sampling sd of each moment, from the panel) or\n"
    "                optimal (the inverse of the moments' covariance, from the panel)\n"
    "  --out DIR     where to write (default STUDY_DIR/compare)\n"
    "  --jobs N      fits at once (default 1); the results do not depend on it\n"
    "  --bootstrap-test B  beside the chi-square p-values, the household bootstrap's\n"
    "                of the tests of fit and the nested tests from B replicates (99 is\n"
    "                usual); refused where a block of the moments' covariance has 55 or\n"
    "                more moments per 100 households, conservative well before that (see\n"
    "                docs/compare.md); not with --weights optimal\n"
    "  --seed S      the bootstrap's draws (default 1); replicate r's depend on S and r alone\n"
    "A bad moment file gives hhinc's own status (24 and up, as hhinc says).\n";

int usage_error(const std::string& text) {
  std::fprintf(stderr, "hhinc-compare: %s\n%s", text.c_str(), usage);
  return hhinc::cli::exit_status::usage;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace hhinc;
  namespace fs = std::filesystem;
  compare::CompareOptions options;
  options.version = HHINC_VERSION;
  std::vector<std::string> positional;
  bool has_weights = false, has_out = false, has_jobs = false, has_boot = false, has_seed = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i], value;
    const auto eq = a.find('=');
    const bool takes = a.rfind("--weights", 0) == 0 || a.rfind("--out", 0) == 0 || a.rfind("--jobs", 0) == 0 ||
                       a.rfind("--bootstrap-test", 0) == 0 || a.rfind("--seed", 0) == 0;
    if (a == "--help" || a == "-h") {
      std::fputs(usage, stdout);
      std::fputs(help_text, stdout);
      std::fputs(cli::status_help({{0, "the comparison written"},
                                   {2, "a model file refused says its file, line and what is wrong"},
                                   {4},
                                   {6, "the panel since the moments were made"},
                                   {10, "an output"},
                                   {12, "everything written but the figure"},
                                   {70}})
                     .c_str(),
                 stdout);
      return 0;
    }
    if (a == "--version") {
      std::puts("hhinc-compare " HHINC_VERSION);
      return 0;
    }
    if (takes && a.size() > 2) {
      std::string name = eq == std::string::npos ? a : a.substr(0, eq);
      if (name != "--weights" && name != "--out" && name != "--jobs" && name != "--bootstrap-test" && name != "--seed")
        return usage_error("unknown option " + a);
      if (eq != std::string::npos) {
        value = a.substr(eq + 1);
      } else {
        if (i + 1 >= argc) return usage_error(name + " needs a value");
        value = argv[++i];
      }
      bool& seen = name == "--weights" ? has_weights : name == "--out" ? has_out : name == "--jobs" ? has_jobs
                   : name == "--seed" ? has_seed : has_boot;
      if (seen) return usage_error(name + " given twice");
      seen = true;
      if (name == "--weights") {
        const auto w = moments::parse_weighting(value);
        if (!w) return usage_error("--weights " + value + ": use counts, identity, diagonal or optimal");
        options.weighting = *w;
      } else if (name == "--out") {
        if (value.empty()) return usage_error("--out needs a directory");
        options.out = value;
      } else if (name == "--bootstrap-test") {
        char* end = nullptr;
        errno = 0;
        const long n = std::strtol(value.c_str(), &end, 10);
        if (value.empty() || *end != '\0' || errno == ERANGE || n < 1 || n > 100000)
          return usage_error("--bootstrap-test " + value + ": give a number of replicates from 1 to 100000");
        options.bootstrap_test = static_cast<int>(n);
      } else if (name == "--seed") {
        char* end = nullptr;
        errno = 0;
        const unsigned long long n = std::strtoull(value.c_str(), &end, 10);
        if (value.empty() || value[0] == '-' || *end != '\0' || errno == ERANGE)
          return usage_error("--seed " + value + ": give a whole number from 0 to 2^64 - 1");
        options.seed = n;
      } else {
        char* end = nullptr;
        errno = 0;
        const long n = std::strtol(value.c_str(), &end, 10);
        if (value.empty() || *end != '\0' || errno == ERANGE || n < 1 || n > 1024)
          return usage_error("--jobs " + value + ": give a whole number from 1 to 1024");
        options.jobs = static_cast<int>(n);
      }
      continue;
    }
    if (a.size() > 1 && a[0] == '-') return usage_error("unknown option " + a);
    positional.push_back(a);
  }
  if (has_seed && !has_boot) return usage_error("--seed is the bootstrap's: give --bootstrap-test B with it");
  if (has_boot && options.weighting == moments::Weighting::optimal)
    return usage_error("--bootstrap-test is not offered with --weights optimal (each replicate would refit with a "
                       "dense factor of all the moments' covariance): use diagonal, identity or counts");
  if (positional.size() < 2) return usage_error("give a study directory and at least one model file");
  const fs::path study = positional.front();
  std::error_code ec;
  if (!fs::is_directory(study, ec)) return usage_error(study.string() + " is not a study directory");
  const std::vector<std::string> models(positional.begin() + 1, positional.end());
  try {
    const compare::Comparison c = compare::compare_models(study, models, options);
    for (std::size_t j = 0; j < c.columns.size(); ++j) {
      const auto& col = c.columns[j];
      if (!col.fit.converged)
        std::fprintf(stderr, "hhinc-compare: warning: (%zu) %s did not converge: %s\n", j + 1, col.name.c_str(),
                     col.fit.outcome.c_str());
    }
    if (!c.inference_note.empty()) std::fprintf(stderr, "hhinc-compare: warning: %s\n", c.inference_note.c_str());
    if (!c.bootstrap_note.empty()) std::fprintf(stderr, "hhinc-compare: warning: %s\n", c.bootstrap_note.c_str());
    std::string log;
    const int rc = compare::write_comparison(c, options, log);
    std::fputs(log.c_str(), stderr);
    const fs::path out = options.out.empty() ? study / "compare" : options.out;
    std::printf("hhinc-compare: %zu models, weighting %s: %s\n", c.columns.size(), moments::weighting_name(c.weighting),
                (out / "index.html").c_str());
    return rc;
  } catch (const compare::CompareError& e) {
    std::fprintf(stderr, "hhinc-compare: %s\n", e.what());
    return e.status();
  } catch (const RunError& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return e.status();
  } catch (const std::bad_alloc&) {
    std::fprintf(stderr, "hhinc-compare: out of memory\n");
    return status::out_of_memory;
  }
}
