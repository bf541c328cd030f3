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
// The build may define the version itself. Without it the tool still compiles and reports
// "unknown", both in its Tool record and in the options handed to the comparison.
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

// A whole number in lo..hi, else a usage error naming the option.
long long whole(const hhinc::cli::CommandLine& cl, const char* name, long long lo, long long hi, const char* what) {
  // The text is kept beside the number because the usage error quotes it as typed.
  const std::string& v = cl.value(name);
  char* end = nullptr;
  // strtoll sets errno on overflow but does not clear it on success, so an old ERANGE would make a
  // good number look too large.
  errno = 0;
  const long long n = std::strtoll(v.c_str(), &end, 10);
  // The end pointer must have reached the terminating zero, so "12x" is refused instead of being
  // read as 12. The empty string needs its own test: nothing is parsed there, yet the end pointer
  // already stands on the zero.
  if (v.empty() || v[0] == '-' || *end != '\0' || errno == ERANGE || n < lo || n > hi)
    throw hhinc::cli::UsageError(std::string(name) + " " + v + ": give " + what);
  return n;
}

// Options are checked first, then the positional arguments, and only then does the fitting start,
// so a usage error costs no computation. Errors leave as exceptions; the returned status is the
// one write_comparison gives.
int compare_command(const hhinc::cli::CommandLine& cl) {
  using namespace hhinc;
  namespace fs = std::filesystem;
  compare::CompareOptions options;
  options.version = HHINC_VERSION;
  if (cl.has("--weights")) {
    // An unknown name comes back empty and must be refused before the dereference below.
    const auto w = moments::parse_weighting(cl.value("--weights"));
    if (!w) throw cli::UsageError("--weights " + cl.value("--weights") + ": use counts, identity, diagonal or optimal");
    options.weighting = *w;
  }
  if (cl.has("--out")) options.out = cl.value("--out");
  if (cl.has("--bootstrap-test"))
    options.bootstrap_test = static_cast<int>(whole(cl, "--bootstrap-test", 1, 100000, "a number of replicates from 1 to 100000"));
  if (cl.has("--seed")) {
    const std::string& v = cl.value("--seed");
    char* end = nullptr;
    errno = 0;
    // The seed takes the full unsigned 64-bit range, which whole() cannot return as a long long.
    // strtoull accepts a minus sign and wraps the result, -1 becoming 2^64 - 1, hence the test for
    // a leading '-'.
    const unsigned long long n = std::strtoull(v.c_str(), &end, 10);
    if (v.empty() || v[0] == '-' || *end != '\0' || errno == ERANGE)
      throw cli::UsageError("--seed " + v + ": give a whole number from 0 to 2^64 - 1");
    options.seed = n;
  }
  if (cl.has("--jobs")) options.jobs = static_cast<int>(whole(cl, "--jobs", 1, 1024, "a whole number from 1 to 1024"));
  // Presence on the command line is tested, not the value: a seed equal to the default could not
  // be told from none given.
  if (cl.has("--seed") && !cl.has("--bootstrap-test"))
    throw cli::UsageError("--seed is the bootstrap's: give --bootstrap-test B with it");
  // This reads options.weighting, so it has to stay after the --weights block, which replaces the
  // default there.
  if (cl.has("--bootstrap-test") && options.weighting == moments::Weighting::optimal)
    throw cli::UsageError("--bootstrap-test is not offered with --weights optimal (each replicate would refit with a "
                          "dense factor of all the moments' covariance): use diagonal, identity or counts");
  const std::vector<std::string>& positional = cl.positional();
  // With fewer than two arguments there would be no front() to take as the study or no model after
  // it.
  if (positional.size() < 2) throw cli::UsageError("give a study directory and at least one model file");
  const fs::path study = positional.front();
  std::error_code ec;
  // The error_code form does not throw: a path that is absent or cannot be examined gives false
  // and ends as the same usage error.
  if (!fs::is_directory(study, ec)) throw cli::UsageError(study.string() + " is not a study directory");
  const std::vector<std::string> models(positional.begin() + 1, positional.end());
  const compare::Comparison c = compare::compare_models(study, models, options);
  // A fit that did not converge is only warned about, and the files are still written. The number
  // printed counts columns from 1, so index 0 is reported as (1).
  for (std::size_t j = 0; j < c.columns.size(); ++j) {
    const auto& col = c.columns[j];
    if (!col.fit.converged)
      std::fprintf(stderr, "hhinc-compare: warning: (%zu) %s did not converge: %s\n", j + 1, col.name.c_str(),
                   col.fit.outcome.c_str());
  }
  if (!c.inference_note.empty()) std::fprintf(stderr, "hhinc-compare: warning: %s\n", c.inference_note.c_str());
  if (!c.bootstrap_note.empty()) std::fprintf(stderr, "hhinc-compare: warning: %s\n", c.bootstrap_note.c_str());
  std::string log;
  // The writer's messages are gathered in log and go to standard error, whatever status it
  // returns. That status becomes the command's own.
  const int rc = compare::write_comparison(c, options, log);
  std::fputs(log.c_str(), stderr);
  // The same default directory as the help text gives, worked out here for the line on standard
  // output. It must agree with where write_comparison puts its files.
  const fs::path out = options.out.empty() ? study / "compare" : options.out;
  std::printf("hhinc-compare: %zu models, weighting %s: %s\n", c.columns.size(), moments::weighting_name(c.weighting),
              (out / "index.html").c_str());
  return rc;
}

// Builds the tool's description for run_tool. The last list names the options that take a value,
// with the words for that value. An option read in compare_command needs its entry here and its
// line in both texts above.
hhinc::cli::Tool tool_of() {
  const std::string statuses = hhinc::cli::status_help({{0, "the comparison written"},
                                                        {2, "a model file refused says its file, line and what is wrong"},
                                                        {4},
                                                        {6, "the panel since the moments were made"},
                                                        {10, "an output"},
                                                        {12, "everything written but the figure"},
                                                        {70}});
  return {"hhinc-compare", HHINC_VERSION, usage, std::string(usage) + help_text + statuses,
          {{"--weights", "a weighting"},
           {"--out", "a directory"},
           {"--jobs", "a whole number"},
           {"--bootstrap-test", "a number of replicates"},
           {"--seed", "a whole number"}}};
}

}  // namespace

int main(int argc, char** argv) { return hhinc::cli::run_tool(tool_of(), argc, argv, compare_command); }
