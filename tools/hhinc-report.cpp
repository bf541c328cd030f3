// Writes STUDY/report/: estimates with standard errors, the fit moment by moment,
// figures and an HTML page. See --help.
#include <cstdio>
#include <exception>
#include <filesystem>
#include <string>

#include "platform/Command.hpp"
#include "platform/RunError.hpp"
#include "moments/Weighting.hpp"
#include "report/Report.hpp"

namespace {
// Ends in a newline, and help_text begins with one, so joining the two leaves a blank line between
// them in the full help.
const char* const usage = "usage: hhinc-report [--panel PATH] [--weights NAME] [STUDY_DIR]\n       hhinc-report --help | --version\n";
// The weighting names are written out by hand here, while the option list and the error message
// take them from weighting_names(), so a new weighting has to be added to this text as well. What
// it says about files and statuses describes the work of make_report and must change along with
// it.
const char* const help_text =
    "\n"
    "Run in a study's run/ directory after hhinc, or give the study directory (the one\n"
    "holding inputdata/hhinc/ with the five moment files, quilloutput/hhinc/ with hhinc's\n"
    "77 result files, and run/). hhinc-report re-runs the same deterministic estimation\n"
    "from the input files (with the robust solve and the iteration limit recorded in\n"
    "quilloutput/hhinc/fit.json when hhinc --solver robust wrote it, else with lmdif1),\n"
    "checks that the result files in quilloutput/hhinc/ are exactly those of this estimate\n"
    "(and stops, saying so, when they are stale or foreign), and writes STUDY_DIR/report/.\n"
    "After a robust fit that did not converge (fit.json says so and hhinc wrote no result\n"
    "file) the report is of the point where it stopped, once the re-run ends the same way\n"
    "fit.json records: the page opens with what fit.json records (outcome, iterations and\n"
    "limit, the reason: gradient and the parameters still moving) and what to try\n"
    "(--max-iterations, log income), and result files left by an earlier run are named as\n"
    "not described. Options (--help, --version) may come before or after STUDY_DIR, once.\n"
    "The report:\n"
    "  estimates.csv  the 53 parameters (rho, theta1, theta2, b0..b4, sdeta1, phi2..phi22,\n"
    "                 sdeps1, pi2..pi23): estimate, se_classical, se_robust, and flags\n"
    "                 identified (0: the moments do not determine it; its errors are NaN),\n"
    "                 sign_free (1: it enters only squared and is shown as its absolute\n"
    "                 value; the result files keep the solver's sign) and converged (0: the\n"
    "                 solver stopped with a code other than 1..3; the errors are not\n"
    "                 sampling errors), then se_clustered (clustered by household) and\n"
    "                 se_bootstrap, boot_p025, boot_p975 (the household bootstrap's standard\n"
    "                 deviation and percentiles over its converged replicates), NaN when\n"
    "                 the study has no panel or no bootstrap\n"
    "  estimates.tex  rho, theta1, theta2, b0, sdeta1, sdeps1 with every error, a booktabs\n"
    "                 table for a paper\n"
    "  moments.csv    every moment: age cell, year, lag, count, data, model, weighted residual\n"
    "  small-cells.csv  per parameter, the share of its classical variance that comes from\n"
    "                 moments of fewer than 10 pairs (small cells; the estimate moves with\n"
    "                 the residuals as -(J'J)^-1 J'f, each moment adding its entry squared);\n"
    "                 above 0.5 the parameter is marked on the page and warned about\n"
    "  fig-*.svg/pdf  variance by year (with the model's components), variance by age,\n"
    "                 autocovariance by lag with a 95% band of the data's mean about the\n"
    "                 model's (clustered by household when the study has its panel, else\n"
    "                 s2 / sum of counts, which assumes independent moments; the legend\n"
    "                 says which), the year profiles of the variances;\n"
    "                 unidentified values and years without moments are gaps\n"
    "  *.dat          the figures' data; figures.gp their gnuplot script\n"
    "  index.html     the fit summary, the estimates and the figures on one page, with the\n"
    "                 versions of hhinc-report and of the hhinc that wrote fit.json\n"
    "Moments with count 0 carry no weight and are left out of m, s2 = SSR / (m - n) (n the\n"
    "rank of the Jacobian: the directions the moments identify), the RMSE table and the\n"
    "figures. When STUDY_DIR/panel.json (as hhinc-moments writes it) holds\n"
    "options.first_age, the age axis is in years, else in age cells.\n"
    "A study made by hhinc-moments names its panel in panel.json: the panel is read again\n"
    "and must have the size and SHA-256 recorded there (else status 6), and its moments\n"
    "must be the study's (else a warning and no clustered errors). It is looked for at\n"
    "its absolute path, then at its path relative to the study (both recorded), or where\n"
    "--panel PATH says; when it is nowhere, the report warns and gives the errors that do\n"
    "not need it. The bootstrap's\n"
    "columns come from STUDY_DIR/bootstrap/replicates.csv (hhinc-boot) of the same panel;\n"
    "B, the replicates found and those whose fit did not converge are stated.\n"
    "Figures are drawn with gnuplot (Debian package gnuplot-nox).\n"
    "A study fitted with hhinc --model FILE (fit.json records the model and the grid) gets\n"
    "the same report for its model and grid: the fit made again by the general fit,\n"
    "classical, robust and clustered errors from the model's exact Jacobian, findings at\n"
    "the top, the model's own parameters in estimates.csv (with fixed and at_boundary\n"
    "columns) and estimates.tex, figures on the study's years, ages and lags. A model file\n"
    "or grid.json that changed since the fit is refused (status 6).\n"
    "--weights NAME  counts (the batch run's), identity, diagonal or optimal (the last two\n"
    "                from the study's panel): the report of the fit under that weighting,\n"
    "                made here when it is not the one fit.json records; errors clustered\n"
    "                with the weighting's own bread, classical errors only where they hold\n"
    "                (counts: their premise; optimal), and the test of the model's fit\n"
    "                with its p-value and its form. A weighting the study cannot support\n"
    "                is refused (status 4) with the reason and one that works.\n"
    "\n"
    "Warnings go to standard error and still give a report with status 0: every count 0\n"
    "(the page says there is nothing to fit and has no figures), a fit that did not\n"
    "converge, parameters not identified, a panel.json that cannot be read, bootstrap\n"
    "replicates that did not converge.\n"
    "A bad input file gives hhinc's own status (24 and up, as hhinc says).\n";
}

namespace {

#ifndef HHINC_VERSION
// Used when the build does not define the version itself. A definition from the build must expand
// to a string, as this one does, because it is handed to Tool as the version.
#define HHINC_VERSION "unknown"
#endif

// Built during static initialization, before main runs, and so are the calls to status_help and
// weighting_names() inside it. Neither may depend on a namespace-scope object of another source
// file that might not be set up yet. Both options take a value; the study directory is not listed
// because it is a positional argument.
const hhinc::cli::Tool tool{"hhinc-report", HHINC_VERSION, usage, std::string(usage) + help_text +
                                hhinc::cli::status_help({{0, "the report written"},
                                                  {2, "a STUDY_DIR that is not a directory"},
                                                  {4},
                                                  {5},
                                                  {6, "the panel (or the one --panel names) since the moments, "
                                                      "the model file or grid since the fit"},
                                                  {11, "no study found, or an input or result file"},
                                                  {12},
                                                  {70}}),
                            {{"--panel", "a path"},      // the study's panel when it moved
                             {"--weights", "a weighting (" + hhinc::moments::weighting_names() + ")"}}};

// Checks the arguments, locates the study, and leaves the report itself to make_report, whose
// result becomes the exit status. The text that make_report collects is printed here, so this
// function decides what goes to which stream.
int report(const hhinc::cli::CommandLine& cl) {
  using namespace hhinc;
  namespace fs = std::filesystem;
  const auto& args = cl.positional();
  // With two or more directories the message names the first two, which is enough to show a stray
  // argument.
  if (args.size() > 1) throw cli::UsageError("more than one study directory (" + args[0] + ", " + args[1] + ")");
  // Without an argument the current directory is the starting point for find_study, which is how
  // the tool is used from a study's run/ directory.
  const std::string dir = args.empty() ? "." : args[0];
  // The parsed value is dropped: this only stops a misspelt name before the estimation is run
  // again. The name itself is handed on as text in study.weights.
  if (cl.has("--weights") && !moments::parse_weighting(cl.value("--weights")))
    throw cli::UsageError("--weights needs one of " + moments::weighting_names());
  // Only a directory the user typed is checked; the default "." goes straight to find_study.
  if (!args.empty()) {
    // With an error_code these calls report a failed query through ec instead of throwing
    // filesystem_error, so the user gets one of the two messages below.
    std::error_code ec;
    // Makes the path in the messages complete: "../s/./run" typed in /data/x is shown as
    // /data/s/run. The normalizing works on the text alone and does not resolve symbolic links.
    // find_study still receives the path as typed.
    const fs::path where = fs::absolute(dir, ec).lexically_normal();
    // Asked before is_directory, which is false for a missing path too; in the other order a
    // missing directory would be reported as not being a directory. Both refusals carry the usage
    // status.
    if (!fs::exists(where, ec))
      throw cli::CommandError(cli::exit_status::usage, "the study directory " + where.string() + " does not exist");
    if (!fs::is_directory(where, ec))
      throw cli::CommandError(cli::exit_status::usage,
                              where.string() + " is not a directory; give a study directory");
  }
  // Declared outside the try block so that the handler can still print what was collected before
  // an exception.
  std::string log, warnings;
  // Needs no initial value: the code after the try block is reached only when make_report has
  // returned, because the handler rethrows.
  int rc;
  try {
    // If this throws, both strings are still empty and the handler prints nothing of its own.
    report::Study study = report::find_study(dir);
    // Both options are filled in before make_report, which takes the finished study. They are
    // copied without asking has(), so an absent option arrives as whatever value() returns for it.
    study.panel = cl.value("--panel");
    study.weights = cl.value("--weights");
    rc = report::make_report(study, log, warnings);
  } catch (...) {
    // The warnings before the failure's diagnostic, as after a refusal.
    std::fputs(warnings.c_str(), stderr);
    // On an exception the log goes to standard error too, so that a failed run puts no partial log
    // on standard output.
    std::fputs(log.c_str(), stderr);
    // A bare throw passes on the same exception object with its own type, so the status held by a
    // CommandError is kept for run_tool.
    throw;
  }
  // Printed whatever the status, and ahead of the log, so a report that succeeded with warnings
  // still shows them apart from its normal output.
  std::fputs(warnings.c_str(), stderr);
  // A nonzero rc is a refusal without an exception; its log is then a diagnostic and leaves
  // standard output empty for a script that reads it. fputs adds no newline, so the text must
  // bring its own.
  std::fputs(log.c_str(), rc == 0 ? stdout : stderr);
  return rc;
}

}  // namespace

// The function's return value or exception goes to run_tool, and what run_tool returns is the exit
// status of the process.
int main(int argc, char** argv) { return hhinc::cli::run_tool(tool, argc, argv, report); }
