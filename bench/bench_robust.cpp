// The estimator's solve (lmdif1) against the robust solve on a set of studies, then the
// cost of one residual evaluation and one Jacobian against one objective call.
//   bench_robust [--studies DIR... [--robust-only | --configurations | --cminpack]]
//                [google benchmark flags]
// Each DIR holds inputdata/hhinc/{age,year,cov,lag,nobs}.txt (a study directory) or the
// five files themselves. Both solvers start from the estimator's starting vector. With
// --configurations, the robust solve's configuration against variations of it instead.
#include <benchmark/benchmark.h>
#include <cminpack.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "FitSupport.hpp"
#include "fit/ModelJacobian.hpp"
#include "fit/RobustSolve.hpp"

using namespace hhinc;

namespace {

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Takes its argument by value, so sorting leaves the caller's study order alone. An even count
// averages the middle two, so 1, 2, 4, 10 gives 3; an empty vector gives NaN.
double median(std::vector<double> v) {
  if (v.empty()) return NAN;
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 ? v[n / 2] : 0.5 * (v[n / 2 - 1] + v[n / 2]);
}

// The presence of cov.txt under inputdata/hhinc decides which form of directory was given;
// otherwise the path is returned unchanged and taken to hold the files itself.
std::string moments_dir(const std::string& d) {
  const std::filesystem::path p = std::filesystem::path(d) / "inputdata/hhinc";
  return std::filesystem::exists(p / "cov.txt") ? p.string() : d;
}

// Largest difference between two parameter vectors, the squared-only parameters by
// magnitude (lmdif1 may end at a mirror image).
double largest_difference(const std::vector<double>& a, const std::vector<double>& b, int& at) {
  double worst = 0;
  at = 0;
  for (int j = 0; j < fit::nparams; ++j) {
    // Indices count from 0 here, so these are the fourth parameter and the ninth onwards. Only a
    // loses its sign, so b must hold them as non-negative values and the argument order matters: a
    // = -0.2 against b = 0.2 gives 0, but the two swapped would give 0.4.
    const bool squared = j == 3 || j >= 8;
    const double d = std::fabs((squared ? std::fabs(a[j]) : a[j]) - b[j]);
    // at counts parameters from 1 and stays 0 when no difference exceeds zero.
    if (d > worst) worst = d, at = j + 1;
  }
  return worst;
}

// --cminpack: lmdif1 from the cminpack library (the same bits, slower).
int compare(const std::vector<std::string>& studies, bool robust_only, Lmdif1 lmdif) {
  std::printf("%-28s %5s %8s %16s | %-8s %4s %8s %16s | %10s %9s\n", "study", "info", "lmdif1 s", "lmdif1 ssr",
              "robust", "it", "robust s", "robust ssr", "rel. diff", "max |dx|");
  std::vector<double> t_lm, t_rb, ratio;
  int lm_ok = 0, rb_ok = 0, rb_lower = 0, rb_higher = 0, both = 0;
  double worst_dx = 0, worst_higher = 0;
  for (const std::string& s : studies) {
    // Loading the study and building the model come before either clock starts, so the two times
    // cover the solves alone.
    const auto m = fitsupport::load(moments_dir(s));
    const fit::MomentModel model(m.layout());
    const auto start = fitsupport::start_vector();

    fitsupport::BatchFit b;
    double tl = NAN;
    if (!robust_only) {
      auto t0 = std::chrono::steady_clock::now();
      b = fitsupport::batch_fit(m, lmdif);
      tl = seconds_since(t0);
    }
    auto t1 = std::chrono::steady_clock::now();
    const fit::FitSummary r = fit::robust_solve(model, m.cov, start);
    const double tr = seconds_since(t1);

    // These stay NaN under robust_only, so the lmdif1 columns still print and the table keeps its
    // shape.
    double lm_ssr = NAN, rel = NAN, dx = NAN;
    int at = 0;
    if (!robust_only) {
      // lmdif1's sum of squares is evaluated at its end point with the same model and moments that
      // the robust solve was given.
      lm_ssr = fit::point_quality(model, m.cov, b.x.data()).ssr;
      // Negative when the robust solve ends lower: 199 against lmdif1's 200 gives -0.005.
      rel = (r.ssr - lm_ssr) / lm_ssr;
      dx = largest_difference(b.x, r.x, at);
      t_lm.push_back(tl);
      ratio.push_back(tr / tl);
      // lmdif1's codes 1 to 3 are its convergence tests.
      const bool lm_conv = b.info >= 1 && b.info <= 3;
      lm_ok += lm_conv;
      // A converged robust solve falls below, above or within 1e-9 of lmdif1's sum of squares;
      // 100.00000001 against 100 is 1e-10 and counts as the same. The first two counts include
      // studies where lmdif1 did not converge, while both also needs a code from 1 to 3.
      // Parameters are compared only there, since end points with different sums of squares are
      // expected to differ.
      if (r.converged) {
        if (rel < -1e-9) ++rb_lower;
        if (rel > 1e-9) ++rb_higher, worst_higher = std::max(worst_higher, rel);
        if (lm_conv && std::fabs(rel) <= 1e-9) ++both, worst_dx = std::max(worst_dx, dx);
      }
    }
    t_rb.push_back(tr);
    rb_ok += r.converged;
    // A path with a trailing slash has an empty filename, so the argument is printed as it was
    // given.
    std::string name = std::filesystem::path(s).filename().string();
    if (name.empty()) name = s;
    std::printf("%-28s %5d %8.3f %16.6f | %-8s %4d %8.3f %16.6f | %10.2e %9.2e (x%d)\n", name.c_str(), b.info, tl,
                lm_ssr, r.converged ? "conv" : "FAILED", r.iterations, tr, r.ssr, rel, dx, at);
    std::fflush(stdout);
  }
  // A double, so that the shares below are not cut to 0 by integer division. The max_element calls
  // below need at least one study, which main ensures by calling this only with a non-empty list.
  const double n = static_cast<double>(studies.size());
  std::printf("\n%zu studies\n", studies.size());
  if (!robust_only) {
    std::printf("lmdif1: converged (codes 1-3) %d/%zu = %.2f, median %.3f s, worst %.3f s\n", lm_ok, studies.size(),
                lm_ok / n, median(t_lm), *std::max_element(t_lm.begin(), t_lm.end()));
  }
  std::printf("robust: converged %d/%zu = %.2f, median %.3f s, worst %.3f s\n", rb_ok, studies.size(), rb_ok / n,
              median(t_rb), *std::max_element(t_rb.begin(), t_rb.end()));
  if (!robust_only) {
    // The two figures can disagree. With lmdif1 times 1, 2, 10 and robust times 1, 4, 1 the ratios
    // are 1, 2, 0.1 with median 1, while the ratio of medians is 1 / 2 = 0.5.
    std::printf("robust time / lmdif1 time: median %.3f; ratio of medians %.3f\n", median(ratio),
                median(t_rb) / median(t_lm));
    std::printf("robust ssr below lmdif1's (rel. < -1e-9): %d; above (> 1e-9): %d (worst %.2e)\n", rb_lower, rb_higher,
                worst_higher);
    std::printf("both converged to the same ssr (|rel.| <= 1e-9): %d, largest parameter difference %.2e\n", both,
                worst_dx);
  }
  return 0;
}

// The chosen configuration against variations of it, study by study: the sum of squares
// each reaches relative to the lowest any of them reaches, and its time.
int sweep(const std::vector<std::string>& studies) {
  struct Config {
    const char* name;
    fit::RobustOptions o;
  };
  std::vector<Config> configs;
  configs.push_back({"chosen", {}});
  // Each variation starts from default options and changes just the fields its lambda sets, so it
  // differs from "chosen" in nothing else.
  auto with = [&](const char* name, auto change) {
    fit::RobustOptions o;
    change(o);
    configs.push_back({name, o});
  };
  with("radius 10", [](fit::RobustOptions& o) { o.radii = {10}; });
  with("radius 1", [](fit::RobustOptions& o) { o.radii = {1}; });
  with("radius 1e4", [](fit::RobustOptions& o) { o.radii = {1e4}; });
  with("radius 100", [](fit::RobustOptions& o) { o.radii = {100}; });
  with("radii 10,1,100", [](fit::RobustOptions& o) { o.radii = {10, 1, 100}; });
  // Two fields change here, so this column shows the tighter tolerance and the iteration limit
  // together.
  with("ftol 1e-13", [](fit::RobustOptions& o) {
    o.function_tolerance = 1e-13;
    o.max_iterations = 1000;
  });
  with("dense QR", [](fit::RobustOptions& o) { o.dense_qr = true; });

  std::printf("%-24s", "study");
  for (const Config& c : configs) std::printf(" %16s", c.name);
  std::printf("\n");
  // times gets an entry for every study, failed solves included, but gaps only for converged ones,
  // so the inner vectors can differ in length.
  std::vector<std::vector<double>> times(configs.size()), gaps(configs.size());
  std::vector<int> failed(configs.size()), at_best(configs.size());
  for (const std::string& s : studies) {
    const auto m = fitsupport::load(moments_dir(s));
    const fit::MomentModel model(m.layout());
    const auto start = fitsupport::start_vector();
    std::vector<fit::FitSummary> rs;
    std::vector<double> ts;
    // The gaps need the lowest sum of squares, so all configurations are solved before the row is
    // printed. Failed solves cannot set it; if all fail it stays infinite, but then no gap is
    // used.
    double best = INFINITY;
    for (const Config& c : configs) {
      auto t0 = std::chrono::steady_clock::now();
      rs.push_back(fit::robust_solve(model, m.cov, start, c.o));
      ts.push_back(seconds_since(t0));
      if (rs.back().converged) best = std::min(best, rs.back().ssr);
    }
    std::string name = std::filesystem::path(s).filename().string();
    std::printf("%-24s", name.c_str());
    for (std::size_t i = 0; i < configs.size(); ++i) {
      // With a best of 250, a solve ending at 250.5 has a gap of 0.002. The best one has exactly
      // 0, and ties within 1e-10 all count as at best, so that column can add up to more than the
      // number of studies.
      const double gap = (rs[i].ssr - best) / best;
      times[i].push_back(ts[i]);
      if (!rs[i].converged) {
        ++failed[i];
        std::printf(" %9s %6.3f", "FAILED", ts[i]);
      } else {
        gaps[i].push_back(gap);
        at_best[i] += gap <= 1e-10;
        std::printf(" %9.1e %6.3f", gap, ts[i]);
      }
    }
    std::printf("\n");
    std::fflush(stdout);
  }
  std::printf("\n%-16s %9s %9s %12s %9s %9s\n", "configuration", "failed", "at best", "worst gap", "median s",
              "worst s");
  for (std::size_t i = 0; i < configs.size(); ++i) {
    // A configuration that failed on all studies has no gaps, and dereferencing max_element of an
    // empty range is undefined, so it shows NaN.
    const double worst_gap = gaps[i].empty() ? NAN : *std::max_element(gaps[i].begin(), gaps[i].end());
    std::printf("%-16s %9d %9d %12.2e %9.3f %9.3f\n", configs[i].name, failed[i], at_best[i], worst_gap,
                median(times[i]), *std::max_element(times[i].begin(), times[i].end()));
  }
  std::printf("(gap: relative excess of the sum of squares over the lowest any configuration reached; at best:"
              " gap <= 1e-10)\n");
  return 0;
}

// Micro benchmarks on the shipped sample.
struct Sample {
  fitsupport::MomentSet m;
  std::vector<double> x;
  Sample() : m(fitsupport::load(HHINC_DATA_DIR)), x(fitsupport::start_vector()) {}
};
// Built on the first call and shared by the benchmarks below, each of which fetches it before its
// loop, so loading is not timed.
Sample& sample() {
  static Sample s;
  return s;
}

void BM_Objective(benchmark::State& state) {
  Sample& s = sample();
  fpmode::set_flush_to_zero();
  ObjFunction objective(*s.m.core);
  objective.set_team(1);
  std::vector<double> f(param::nmoments);
  for (auto _ : state) {
    objective.evaluate(s.x.data(), f.data());
    benchmark::DoNotOptimize(f.data());
    benchmark::ClobberMemory();
  }
}

void BM_Residuals(benchmark::State& state) {
  Sample& s = sample();
  const fit::MomentModel model(s.m.layout());
  std::vector<double> f(param::nmoments);
  for (auto _ : state) {
    model.residuals(s.x.data(), s.m.cov.data(), f.data());
    benchmark::DoNotOptimize(f.data());
    benchmark::ClobberMemory();
  }
}

void BM_JacobianColumns(benchmark::State& state) {
  Sample& s = sample();
  const fit::MomentModel model(s.m.layout());
  std::vector<double> jac(static_cast<std::size_t>(param::nmoments) * fit::nparams);
  for (auto _ : state) {
    model.jacobian(s.x.data(), jac.data());
    benchmark::DoNotOptimize(jac.data());
    benchmark::ClobberMemory();
  }
}

void BM_JacobianRows(benchmark::State& state) {
  Sample& s = sample();
  const fit::MomentModel model(s.m.layout());
  std::vector<double> jac(static_cast<std::size_t>(param::nmoments) * fit::nparams);
  double scale[fit::nparams];
  for (double& v : scale) v = 1.0;
  for (auto _ : state) {
    model.jacobian_rows(s.x.data(), scale, jac.data());
    benchmark::DoNotOptimize(jac.data());
    benchmark::ClobberMemory();
  }
}

// What writing a matrix of that size costs at all.
void BM_ClearMatrix(benchmark::State& state) {
  // The buffer has the size used by both Jacobian benchmarks, so this time is the part of theirs
  // that storing alone would explain.
  std::vector<double> jac(static_cast<std::size_t>(param::nmoments) * fit::nparams);
  for (auto _ : state) {
    std::memset(jac.data(), 0, jac.size() * sizeof(double));
    benchmark::DoNotOptimize(jac.data());
    benchmark::ClobberMemory();
  }
}

void BM_RobustSolveSample(benchmark::State& state) {
  Sample& s = sample();
  const fit::MomentModel model(s.m.layout());
  for (auto _ : state) benchmark::DoNotOptimize(fit::robust_solve(model, s.m.cov, s.x));
}

}  // namespace

BENCHMARK(BM_Objective)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Residuals)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_JacobianColumns)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_JacobianRows)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ClearMatrix)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RobustSolveSample)->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
  fpmode::set_flush_to_zero();
  std::vector<std::string> studies;
  // The library expects the program name first, as in argv, followed by the arguments not handled
  // here.
  std::vector<char*> rest = {argv[0]};
  bool robust_only = false, in_studies = false, configurations = false;
  // The project's solver is the default; --cminpack swaps in the library's function through the
  // same pointer type, so compare runs either one unchanged.
  Lmdif1 lmdif = solver::lmdif1;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--studies") == 0) {
      in_studies = true;
    } else if (std::strcmp(argv[i], "--robust-only") == 0) {
      robust_only = true;
    } else if (std::strcmp(argv[i], "--configurations") == 0) {
      configurations = true;
    } else if (std::strcmp(argv[i], "--cminpack") == 0) {
      lmdif = ::lmdif1;
    } else if (in_studies && argv[i][0] != '-') {
      studies.emplace_back(argv[i]);
    } else {
      in_studies = false;
      rest.push_back(argv[i]);
    }
  }
  // Given studies, the program ends here and the micro benchmarks do not run. --configurations
  // takes precedence, and sweep uses neither robust_only nor lmdif.
  if (!studies.empty()) return configurations ? sweep(studies) : compare(studies, robust_only, lmdif);
  int n = static_cast<int>(rest.size());
  benchmark::Initialize(&n, rest.data());
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
