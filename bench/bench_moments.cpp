// Reading a simulated panel and building its moments. The panel (HHINC_BENCH_HOUSEHOLDS
// households, default 1000000, about 14 rows each) is written once to a temporary
// directory as CSV and as gzip-compressed CSV; the benchmarks report rows per second.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "SimTruth.hpp"
#include "moments/DerivedMomentBuilder.hpp"
#include "moments/MomentBuilder.hpp"
#include "moments/Panel.hpp"
#include "moments/Preparation.hpp"
#include "sim/PanelSim.hpp"

namespace {

namespace fs = std::filesystem;
using namespace hhinc;

struct Fixture {
  fs::path dir;
  std::string csv, gz;
  std::int64_t households = 1000000;
  Fixture() {
    if (const char* n = std::getenv("HHINC_BENCH_HOUSEHOLDS")) households = std::atoll(n);
    dir = fs::temp_directory_path() / ("hhinc-bench-moments-" + std::to_string(::getpid()));
    sim::PanelSimOptions o;
    o.households = households;
    o.seed = 1;
    csv = sim::write_panel(dir / "csv", sim::builtin_truth(), o);
    o.format = sim::PanelFormat::csv_gz;
    gz = sim::write_panel(dir / "gz", sim::builtin_truth(), o);
  }
  ~Fixture() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

void read(benchmark::State& state, const std::string& path) {
  std::uint64_t rows = 0;
  for (auto _ : state) {
    const moments::PanelRead r = moments::read_panel(path, {});
    rows = r.counts.rows_read;
    benchmark::DoNotOptimize(r.panel.households());
  }
  state.counters["rows"] = static_cast<double>(rows);
  state.counters["rows_per_s"] = benchmark::Counter(static_cast<double>(rows), benchmark::Counter::kIsIterationInvariantRate);
  state.counters["MB_per_s"] = benchmark::Counter(static_cast<double>(fs::file_size(path)) / 1e6,
                                                  benchmark::Counter::kIsIterationInvariantRate);
}

void BM_ReadCsv(benchmark::State& state) { read(state, fixture().csv); }
void BM_ReadCsvGz(benchmark::State& state) { read(state, fixture().gz); }

void BM_BuildMoments(benchmark::State& state) {
  const moments::PanelRead r = moments::read_panel(fixture().csv, {});
  moments::MomentOptions o;
  o.center = state.range(0) ? moments::Centering::cell : moments::Centering::none;
  for (auto _ : state) benchmark::DoNotOptimize(moments::build_moments(r.panel, o).value.data());
  state.counters["households"] = static_cast<double>(r.panel.households());
}

// The other moment sets on the same panel, centered: the levels through the set
// builder (arg 0), growth (1), levels and later growth (2); against BM_BuildMoments/1.
void BM_BuildSetMoments(benchmark::State& state) {
  const moments::PanelRead r = moments::read_panel(fixture().csv, {});
  const core::MomentKind kinds[] = {core::MomentKind::levels, core::MomentKind::growth, core::MomentKind::levels_growth};
  const core::MomentDesign d(core::Grid::batch(), kinds[state.range(0)]);
  for (auto _ : state) benchmark::DoNotOptimize(moments::build_set_moments(r.panel, d, {}).value.data());
  state.counters["households"] = static_cast<double>(r.panel.households());
  state.counters["moments"] = static_cast<double>(d.size());
}

// The preparation on the same panel: trimming 1% of each tail within each year (arg 1),
// and the first stage by year on year and age-cell effects (arg 2), or both (3).
void BM_Prepare(benchmark::State& state) {
  const moments::PanelRead r = moments::read_panel(fixture().csv, {});
  moments::PrepOptions o;
  if (state.range(0) & 1) o.trim = 1;
  if (state.range(0) & 2) o.first_stage = moments::FirstStage::by_year;
  for (auto _ : state) benchmark::DoNotOptimize(moments::prepare_panel(r.panel, {}, o).households());
  state.counters["households"] = static_cast<double>(r.panel.households());
}

}  // namespace

BENCHMARK(BM_ReadCsv)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_ReadCsvGz)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();
BENCHMARK(BM_BuildMoments)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_BuildSetMoments)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_Prepare)->Arg(1)->Arg(2)->Arg(3)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

BENCHMARK_MAIN();
