// The general model against the batch model on the batch grid: residuals and exact
// Jacobian at the starting vector, one thread.
#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

#include "GetData.hpp"
#include "MakeGuess.hpp"
#include "fit/GeneralFit.hpp"
#include "fit/RobustFit.hpp"
#include "model/GeneralModel.hpp"

using namespace hhinc;

namespace {

// The moments are loaded on the first call and kept in a function-local static until exit. Both
// batch benchmarks make that call before their loop, so reading the files is not timed.
const Moments& sample() {
  static const std::unique_ptr<const Moments> moments = getdata(HHINC_DATA_DIR);
  return *moments;
}

void BM_BatchResiduals(benchmark::State& state) {
  const fit::MomentModel model = fit::moment_model(sample());
  const auto x = starting_vector(makeguess());
  std::vector<double> f(static_cast<std::size_t>(model.moments()));
  for (auto _ : state) {
    // moment_values is called in the timed loop, so whatever it costs counts towards each residual
    // evaluation.
    model.residuals(x.data(), fit::moment_values(sample()).data(), f.data());
    benchmark::DoNotOptimize(f.data());
  }
}
void BM_BatchJacobian(benchmark::State& state) {
  const fit::MomentModel model = fit::moment_model(sample());
  const auto x = starting_vector(makeguess());
  std::vector<double> jac(static_cast<std::size_t>(model.moments()) * fit::nparams);
  for (auto _ : state) {
    model.jacobian(x.data(), jac.data());
    benchmark::DoNotOptimize(jac.data());
  }
}

// Members are initialized in the order they are declared. layout has to come first because value
// and weight take their lengths from its grid, and problem has to come last because it is built
// from all three.
struct General {
  model::Layout layout{model::ModelSpec::batch(), core::Grid::batch()};
  // Each moment gets the value 0.1 and the weight 10, so no study is read; the benchmarks discard
  // the numbers they compute.
  std::vector<double> value = std::vector<double>(layout.grid().moments(), 0.1);
  std::vector<float> weight = std::vector<float>(layout.grid().moments(), 10.0f);
  fit::GeneralProblem problem{layout, value, weight};
};

void BM_GeneralResiduals(benchmark::State& state) {
  General g;
  const auto x = g.layout.start();
  std::vector<double> f(g.problem.residual_count());
  for (auto _ : state) {
    g.problem.residuals(x, f);
    benchmark::DoNotOptimize(f.data());
  }
}
void BM_GeneralJacobian(benchmark::State& state) {
  General g;
  const auto x = g.layout.start();
  std::vector<double> jac(g.problem.residual_count() * g.problem.parameters());
  for (auto _ : state) {
    g.problem.jacobian(x, jac);
    benchmark::DoNotOptimize(jac.data());
  }
}

}  // namespace

// Benchmarks are reported in the order they are registered, which puts each general benchmark
// right below its batch counterpart.
BENCHMARK(BM_BatchResiduals)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_GeneralResiduals)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BatchJacobian)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_GeneralJacobian)->Unit(benchmark::kMicrosecond);
BENCHMARK_MAIN();
