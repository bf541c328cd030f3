// Writes STUDY/report/: estimates with standard errors, the fit moment by moment,
// figures and an HTML page. See --help.
#include <cstdio>
#include <exception>
#include <string>

#include "platform/RunError.hpp"
#include "report/Report.hpp"

namespace {
const char* const help =
    "usage: hhinc-report [STUDY_DIR]\n"
    "\n"
    "Run in a study's run/ directory after hhinc, or give the study directory (the one\n"
    "holding inputdata/ and quilloutput/). hhinc-report re-runs the same deterministic\n"
    "estimation from the input files, checks that the result files in quilloutput/hhinc/\n"
    "are exactly those of this estimate (and stops, saying so, when they are stale or\n"
    "foreign), and writes STUDY_DIR/report/:\n"
    "  estimates.csv  the 53 parameters (rho, theta1, theta2, b0..b4, sdeta1, phi2..phi22,\n"
    "                 sdeps1, pi2..pi23) with classical and heteroskedasticity-robust\n"
    "                 standard errors\n"
    "  moments.csv    every moment: age cell, year, lag, count, data, model, weighted residual\n"
    "  fig-*.svg      variance by year (with the model's components), variance by age,\n"
    "                 autocovariance by lag with a band, the year profiles of the variances\n"
    "  index.html     the fit summary, the estimates and the figures on one page\n"
    "Figures are drawn with gnuplot (Debian package gnuplot-nox).\n"
    "\n"
    "Exit status: 0 written; 2 bad arguments; 3 the results are stale or foreign; 4 an\n"
    "input or result file is missing; 5 gnuplot failed; otherwise hhinc's own status for a\n"
    "bad input file.\n";
}

int main(int argc, char** argv) {
  using namespace hhinc;
  std::string dir = ".";
  if (argc > 2) {
    std::fputs(help, stderr);
    return report::report_status::usage;
  }
  if (argc == 2) {
    const std::string a = argv[1];
    if (a == "--help" || a == "-h") {
      std::fputs(help, stdout);
      return 0;
    }
    if (!a.empty() && a[0] == '-') {
      std::fprintf(stderr, "hhinc-report: unknown option %s\n%s", a.c_str(), help);
      return report::report_status::usage;
    }
    dir = a;
  }
  std::string log;
  int rc;
  try {
    rc = report::make_report(report::find_study(dir), log);
  } catch (const RunError& e) {
    log += std::string(e.what()) + "\n";
    rc = e.status();
  } catch (const std::exception& e) {
    log += std::string("hhinc-report: ") + e.what() + "\n";
    rc = 1;
  }
  std::fputs(log.c_str(), rc == 0 ? stdout : stderr);
  return rc;
}
