// The solve alone: the project's lmdif1 against cminpack's on the sample's objective
// (and on any other study given with --study DIR), from the estimator's starting vector.
//   bench_lmdif [--study DIR]... [Google Benchmark flags]
// Each benchmark reports the objective evaluations of one solve and the time per
// evaluation; before timing, both solvers' end states are compared bit for bit, and a
// study where they differ is reported as an error instead of a time.
#include <benchmark/benchmark.h>
#include <cminpack.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "GetData.hpp"
#include "MakeGuess.hpp"
#include "ObjFunction.hpp"
#include "platform/FpMode.hpp"
#include "platform/RunError.hpp"
#include "solver/Lmdif.hpp"

using namespace hhinc;

namespace {

enum class Impl { own, cminpack };

struct EndState {
  int info = 0;
  long evaluations = 0;
  std::vector<double> x, fvec;
};

// One solve as the batch run makes it: fvec at the start, work arrays of lmdif1's length.
EndState solve(ObjFunction& objective, Impl impl) {
  const int m = objective.moments().count(), n = param::npar;
  const auto start = starting_vector(makeguess());
  EndState s;
  s.x.assign(start.begin(), start.end());
  s.fvec.resize(static_cast<std::size_t>(m));
  objective.objfunction(m, n, s.x.data(), s.fvec.data(), 1);
  const int lwa = m * n + 5 * n + m;
  std::vector<int> iwa(static_cast<std::size_t>(n));
  std::vector<double> wa(static_cast<std::size_t>(lwa));
  const long before = objective.solver_calls();
  s.info = impl == Impl::own ? solver::lmdif1(ObjFunction::solver_callback, &objective, m, n, s.x.data(),
                                              s.fvec.data(), param::tol, iwa.data(), wa.data(), lwa)
                             : ::lmdif1(ObjFunction::solver_callback, &objective, m, n, s.x.data(), s.fvec.data(),
                                        param::tol, iwa.data(), wa.data(), lwa);
  s.evaluations = objective.solver_calls() - before;
  return s;
}

bool same_bits(const std::vector<double>& a, const std::vector<double>& b) {
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0;
}

struct Study {
  std::string name;
  std::unique_ptr<const Moments> moments;
  std::string mismatch;  // empty when both solvers end in the same state
};

void run_solve(benchmark::State& state, const Study* study, Impl impl, solver::Kernels kernels) {
  fpmode::set_flush_to_zero();
  if (!study->mismatch.empty()) {
    state.SkipWithError(study->mismatch.c_str());
    return;
  }
  const solver::Kernels saved = solver::kernels_in_use();
  solver::use_kernels(kernels);
  ObjFunction objective(*study->moments);
  long evaluations = 0;
  for (auto _ : state) {
    const EndState s = solve(objective, impl);
    evaluations = s.evaluations;
    benchmark::DoNotOptimize(s.x.data());
  }
  solver::use_kernels(saved);
  state.counters["evals"] = static_cast<double>(evaluations);
  // Seconds per evaluation; the console shows it scaled (e.g. 98u = 98 µs).
  state.counters["per_eval"] = benchmark::Counter(static_cast<double>(evaluations) * state.iterations(),
                                                  benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

std::string compare(ObjFunction& objective) {
  const EndState own = solve(objective, Impl::own), lib = solve(objective, Impl::cminpack);
  if (own.info != lib.info || own.evaluations != lib.evaluations || !same_bits(own.x, lib.x) ||
      !same_bits(own.fvec, lib.fvec))
    return "the two solvers' end states differ (info " + std::to_string(own.info) + " / " +
           std::to_string(lib.info) + ", evaluations " + std::to_string(own.evaluations) + " / " +
           std::to_string(lib.evaluations) + ")";
  return {};
}

}  // namespace

int main(int argc, char** argv) {
  fpmode::set_flush_to_zero();
  std::vector<std::filesystem::path> dirs;
  std::vector<char*> rest{argv[0]};
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--study") == 0 && i + 1 < argc) {
      dirs.emplace_back(argv[++i]);
    } else {
      rest.push_back(argv[i]);
    }
  }

  std::vector<std::unique_ptr<Study>> studies;
  try {
    auto sample = std::make_unique<Study>();
    sample->name = "sample";
    sample->moments = getdata(HHINC_DATA_DIR);
    studies.push_back(std::move(sample));
    for (const auto& d : dirs) {
      auto s = std::make_unique<Study>();
      s->name = d.filename().empty() ? d.parent_path().filename().string() : d.filename().string();
      s->moments = getdata(d / "inputdata/hhinc/");
      studies.push_back(std::move(s));
    }
  } catch (const RunError& e) {
    std::fprintf(stderr, "bench_lmdif: %s\n", e.what());
    return 1;
  }

  for (auto& s : studies) {
    ObjFunction objective(*s->moments);
    s->mismatch = compare(objective);
    const Study* p = s.get();
    const auto add = [&](const char* what, Impl impl, solver::Kernels k) {
      benchmark::RegisterBenchmark(("Solve/" + s->name + "/" + what).c_str(), run_solve, p, impl, k)
          ->Unit(benchmark::kMillisecond)
          ->UseRealTime();
    };
    add("lmdif1", Impl::own, solver::Kernels::automatic);
    add("cminpack", Impl::cminpack, solver::Kernels::automatic);
    // The kernel sets a processor without AVX2 falls back to.
    add("lmdif1_sse2", Impl::own, solver::Kernels::sse2);
    add("lmdif1_plain", Impl::own, solver::Kernels::plain);
  }

  int rest_argc = static_cast<int>(rest.size());
  benchmark::Initialize(&rest_argc, rest.data());
  if (benchmark::ReportUnrecognizedArguments(rest_argc, rest.data())) return 2;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
