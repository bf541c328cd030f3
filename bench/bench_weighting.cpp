// Where the optimal-weighting fit of a study spends its time, phase by phase: reading
// and checking the panel, the moments' covariance Omega household by household, its
// factorisation, the whitened fit and the fit test with its errors; peak memory after each.
//   bench_weighting STUDY_DIR [WEIGHTING]
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "fit/GeneralFit.hpp"
#include "model/Layout.hpp"
#include "moments/Weighting.hpp"
#include "platform/FpMode.hpp"
#include "study/GridFile.hpp"

using namespace hhinc;

namespace {
// Seconds from t0 to now, on the monotonic steady_clock, so that a change of the system's wall
// clock during a phase cannot distort its time.
double since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}
double peak_mb() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  // Linux gives ru_maxrss in kilobytes, hence the 1024. It is the process's high-water mark and
  // does not fall when memory is freed: a phase showing the same figure as the one before it
  // stayed at or below the earlier peak.
  return static_cast<double>(u.ru_maxrss) / 1024.0;
}
void line(const char* what, double s, const std::string& more = "") {
  std::printf("%-36s %8.3f s  peak %7.0f MB  %s\n", what, s, peak_mb(), more.c_str());
}
}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: bench_weighting STUDY_DIR [counts|identity|diagonal|optimal]\n");
    return 2;
  }
  fpmode::set_flush_to_zero();
  const auto w = moments::parse_weighting(argc > 2 ? argv[2] : "optimal");
  if (!w) return 2;
  const std::string dir = argv[1];
  // Kept for the total, while t0 is set again before each later phase. Reading the grid and the
  // moments falls between phases and counts only in the total.
  const auto all = std::chrono::steady_clock::now();
  auto t0 = all;
  const auto panel = moments::load_study_panel(dir);
  if (!panel) {
    std::fprintf(stderr, "%s: no panel.json\n", dir.c_str());
    return 2;
  }
  line("read and check the panel, its moments", since(t0), std::to_string(panel->panel().households()) + " households");
  const core::Grid grid = study::read_grid(dir + "/inputdata/hhinc").value_or(core::Grid::batch());
  const core::MomentSet data = study::read_moments(dir + "/inputdata/hhinc", grid);
  const model::Layout layout(model::ModelSpec::batch(), grid);
  if (*w == moments::Weighting::optimal) {
    // The two halves of the weights on their own: Omega, then its factor.
    const moments::MomentWeights rows = moments::make_weights(moments::Weighting::identity, data, &*panel);
    // The identity weights only supply the rows Omega is built for, so the clock starts after
    // them.
    t0 = std::chrono::steady_clock::now();
    inference::MomentCovariance omega = moments::moment_covariance(*panel, rows.rows);
    line("  Omega, household by household", since(t0), std::to_string(omega.households()) + " households");
    Eigen::MatrixXd l = omega.release_lower();
    t0 = std::chrono::steady_clock::now();
    const std::string why = inference::factor_in_place(l, rows.rows.size() + 1);
    line("  its factor, in place", since(t0), why);
  }
  // The breakdown above hands nothing on: make_weights starts from the data and the panel again,
  // so an optimal run's total includes both.
  t0 = std::chrono::steady_clock::now();
  moments::MomentWeights mw = moments::make_weights(*w, data, &*panel);
  line("weights (Omega and its factor)", since(t0), std::to_string(mw.used.size()) + " moments");
  t0 = std::chrono::steady_clock::now();
  // The optimal fit takes the moments used and the factor, which is moved out of mw rather than
  // copied; the other weightings pass a weight vector.
  const fit::GeneralProblem problem = *w == moments::Weighting::optimal
                                          ? fit::GeneralProblem(layout, data.value, mw.used, std::move(mw.lower))
                                          : fit::GeneralProblem(layout, data.value, mw.weight);
  const fit::FitSummary f = fit::general_fit(problem, layout.start());
  line("fit", since(t0), f.outcome + ", " + std::to_string(f.iterations) + " iterations, " +
                             std::to_string(f.evaluations) + " evaluations");
  t0 = std::chrono::steady_clock::now();
  // With the optimal weighting mw gave its factor away above, so the inference is handed the one
  // the problem holds.
  const moments::WeightedInference inf = moments::weighted_inference(mw, *panel, layout, f.x, data, &problem.whitening());
  line("fit test and errors", since(t0),
       inf.test ? "T " + std::to_string(inf.test->statistic) + " df " + std::to_string(inf.test->df) : inf.form);
  line("total", since(all));
  // A fit that did not converge still prints its phases, then ends with status 3.
  return f.converged ? 0 : 3;
}
