// One objective evaluation on the sample data, on one thread and on the default team.
#include <benchmark/benchmark.h>
#include <omp.h>

#include <span>
#include <string>
#include <vector>

#include "Globals.hpp"
#include "MakeGuess.hpp"
#include "ObjFunction.hpp"
#include "platform/Channels.hpp"
#include "platform/FpMode.hpp"
#include "platform/ListRead.hpp"

using namespace hhinc;

namespace {

template <class T>
void load(const char* name, FArray<T, param::nmoments>& a) {
  InputChannel in(1, std::string(HHINC_DATA_DIR) + "/" + name);
  read_list(in, std::span<T>(a.data(), param::nmoments));
}

void load_sample() {
  static bool done = false;
  if (done) return;
  load("age.txt", g.age);
  load("year.txt", g.year);
  for (int k = 1; k <= param::nmoments; ++k) g.year(k) -= param::baseyear;
  load("cov.txt", g.cov);
  load("lag.txt", g.lag);
  load("nobs.txt", g.nobs);
  index_moments();
  done = true;
}

void evaluate(benchmark::State& state, int threads) {
  fpmode::set_flush_to_zero();
  load_sample();
  makeguess();
  const auto x = starting_vector();
  std::vector<double> f(param::nmoments);
  const int saved = omp_get_max_threads();
  if (threads > 0) omp_set_num_threads(threads);
  int flag = 1;
  for (auto _ : state) {
    objfunction(param::nmoments, param::npar, x.data(), f.data(), flag);
    benchmark::DoNotOptimize(f.data());
    benchmark::ClobberMemory();
  }
  omp_set_num_threads(saved);
  state.counters["evals/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_Objective_OneThread(benchmark::State& s) { evaluate(s, 1); }
void BM_Objective_DefaultThreads(benchmark::State& s) { evaluate(s, 0); }

}  // namespace

BENCHMARK(BM_Objective_OneThread)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_Objective_DefaultThreads)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK_MAIN();

namespace {
// The model profiles alone (no moments), to see what the residual loop costs on top.
void BM_ProfilesOnly(benchmark::State& state) {
  fpmode::set_flush_to_zero();
  makeguess();
  const auto x = starting_vector();
  int flag = 1;
  for (auto _ : state) {
    objfunction(0, param::npar, x.data(), nullptr, flag);
    benchmark::ClobberMemory();
  }
}
}  // namespace
BENCHMARK(BM_ProfilesOnly)->Unit(benchmark::kMicrosecond);
