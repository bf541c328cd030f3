// One objective evaluation on the sample data, on one thread and on the default team.
#include <benchmark/benchmark.h>
#include <omp.h>

#include <memory>
#include <vector>

#include "GetData.hpp"
#include "MakeGuess.hpp"
#include "ObjFunction.hpp"
#include "platform/FpMode.hpp"

using namespace hhinc;

namespace {

const Moments& sample() {
  static const std::unique_ptr<const Moments> moments = getdata(HHINC_DATA_DIR);
  return *moments;
}

// A positive threads sets the OpenMP team size for the run; 0 leaves the current default in place.
void evaluate(benchmark::State& state, int threads) {
  fpmode::set_flush_to_zero();
  ObjFunction objective(sample());
  const auto x = starting_vector(makeguess());
  std::vector<double> f(param::nmoments);
  // The team size outlasts this function, so it has to be put back. Otherwise the one-thread
  // benchmark, registered first, would leave the default-team benchmark running on one thread too.
  const int saved = omp_get_max_threads();
  if (threads > 0) omp_set_num_threads(threads);
  for (auto _ : state) {
    objective.evaluate(x.data(), f.data());
    benchmark::DoNotOptimize(f.data());
    benchmark::ClobberMemory();
  }
  omp_set_num_threads(saved);
  // kIsRate divides the count by the elapsed time, so 500 iterations in 0.1 s show as 5000
  // evaluations per second.
  state.counters["evals/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_Objective_OneThread(benchmark::State& s) { evaluate(s, 1); }
void BM_Objective_DefaultThreads(benchmark::State& s) { evaluate(s, 0); }

// The model profiles alone (no moments), to see what the residual loop costs on top.
void BM_ProfilesOnly(benchmark::State& state) {
  fpmode::set_flush_to_zero();
  const auto x = starting_vector(makeguess());
  auto profiles = std::make_unique<ModelProfiles>();
  for (auto _ : state) {
    model_profiles(x.data(), *profiles);
    benchmark::ClobberMemory();
  }
}

}  // namespace

// Wall time is needed here: by default the library counts only the main thread's CPU time, which
// leaves out work done by the rest of the team.
BENCHMARK(BM_Objective_OneThread)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_Objective_DefaultThreads)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_ProfilesOnly)->Unit(benchmark::kMicrosecond);
BENCHMARK_MAIN();
