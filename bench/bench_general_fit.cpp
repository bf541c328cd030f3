// The general fit of the batch model on studies of the batch grid, with the year factors
// moved as factors of their level or as the logs of their years' sds: which converges,
// in how many iterations, at which sum of squares. One line a study and a summary.
//   bench_general_fit STUDY_DIR...
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "fit/GeneralFit.hpp"
#include "model/Degeneracy.hpp"
#include "study/GridFile.hpp"

using namespace hhinc;

int main(int argc, char** argv) {
  const model::Layout L(model::ModelSpec::batch(), core::Grid::batch());
  int converged[2] = {0, 0}, lower[2] = {0, 0}, degenerate[2] = {0, 0};
  std::vector<double> seconds[2];
  std::printf("study,coordinates,converged,iterations,seconds,ssr,findings\n");
  for (int i = 1; i < argc; ++i) {
    const core::MomentSet m = study::read_moments(std::string(argv[i]) + "/inputdata/hhinc", L.grid());
    const fit::GeneralProblem problem(L, m.value, m.count_weights());
    double ssr[2];
    for (int c = 0; c < 2; ++c) {
      fit::GeneralFitOptions o;
      o.year_sd_coordinates = c == 0;
      const auto t0 = std::chrono::steady_clock::now();
      const fit::FitSummary s = fit::general_fit(problem, L.start(), o);
      const double t = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
      const auto f = model::degenerate_findings(L, s.x);
      ssr[c] = s.converged ? s.ssr : 1e300;
      converged[c] += s.converged;
      degenerate[c] += !f.empty();
      seconds[c].push_back(t);
      std::printf("%s,%s,%d,%d,%.3f,%.10g,%zu\n", argv[i], c == 0 ? "year sds" : "factors", s.converged ? 1 : 0,
                  s.iterations, t, s.ssr, f.size());
    }
    for (int c = 0; c < 2; ++c) lower[c] += ssr[c] <= ssr[1 - c] * (1 + 1e-10);
  }
  for (int c = 0; c < 2; ++c) {
    std::vector<double> s = seconds[c];
    std::sort(s.begin(), s.end());
    std::printf("%s: converged %d of %d, lowest sum of squares (within 1e-10) on %d, with findings %d, median %.3f s\n",
                c == 0 ? "year sds" : "factors", converged[c], argc - 1, lower[c], degenerate[c],
                s.empty() ? 0.0 : s[s.size() / 2]);
  }
}
