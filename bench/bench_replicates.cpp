// Where a register-size bootstrap spends its time, phase by phase on one thread:
// reading the study's panel, the full sample's moments and fit, laying the panel out by
// pattern, one pass of replicate moments (16 replicates) against build_moments of one
// replicate, and one replicate's fit; then the same fits on 1, 2, 4 and 8 threads at
// once, by each thread's own CPU time (waiting for a processor left out), to show what
// running side by side costs a fit (shared caches, memory, the heap).
//   bench_replicates STUDY_DIR [FITS] [MAX_THREADS]
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <thread>
#include <vector>

#include <sys/resource.h>

#include "boot/Bootstrap.hpp"
#include "boot/ReplicateMoments.hpp"
#include "boot/ReplicateRun.hpp"
#include "platform/FpMode.hpp"

using namespace hhinc;
using namespace hhinc::boot;

namespace {
double since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}
double thread_cpu() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
}
long minor_faults() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_minflt;
}
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : 0.5 * (v[v.size() / 2 - 1] + v[v.size() / 2]);
}
}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: bench_replicates STUDY_DIR [FITS]\n");
    return 2;
  }
  fpmode::set_flush_to_zero();
  const int fits = argc > 2 ? std::atoi(argv[2]) : 5;
  auto t0 = std::chrono::steady_clock::now();
  const StudyPanel study = load_study_panel(argv[1]);
  std::printf("%-34s %8.3f s  (%zu households)\n", "read and check the panel", since(t0), study.read.panel.households());
  t0 = std::chrono::steady_clock::now();
  const moments::PanelMoments full_set = moments::build_moments(study.read.panel, study.manifest.moments);
  std::printf("%-34s %8.3f s\n", "build_moments, full sample", since(t0));
  t0 = std::chrono::steady_clock::now();
  const fit::FitSummary full = full_sample_fit(study, Solver::robust);
  std::printf("%-34s %8.3f s  (%ld evaluations, moments included)\n", "full-sample fit", since(t0), full.evaluations);
  t0 = std::chrono::steady_clock::now();
  const ReplicateMoments table(study.read.panel, study.manifest.moments);
  std::printf("%-34s %8.3f s  (%zu patterns)\n", "lay the panel out by pattern", since(t0), table.patterns());

  std::vector<int> reps(lanes);
  for (int j = 0; j < lanes; ++j) reps[static_cast<std::size_t>(j)] = j + 1;
  std::vector<std::uint8_t> times, layout;
  std::vector<double> pass;
  std::vector<moments::PanelMoments> sets;
  for (int i = 0; i < 3; ++i) {
    t0 = std::chrono::steady_clock::now();
    sets = batch_moments(table, study, 1, reps, times, layout);
    pass.push_back(since(t0));
  }
  const double p = median(pass);
  std::printf("%-34s %8.3f s  (%.4f s a replicate, draws included)\n", "replicate moments, 16 at once", p, p / lanes);
  t0 = std::chrono::steady_clock::now();
  const std::vector<int> draw = draw_households(study.read.panel.households(), 1, 1);
  const double d = since(t0);
  t0 = std::chrono::steady_clock::now();
  const moments::PanelMoments one = moments::build_moments(study.read.panel, study.manifest.moments, draw);
  const double b = since(t0);
  std::printf("%-34s %8.3f s  (draw %.3f s)\n", "build_moments, one replicate", b, d);
  std::printf("%-34s %8.1f\n", "  ratio to a batched replicate", (b + d) / (p / lanes));

  const Vector start = replicate_start(full.x);
  std::vector<double> ft;
  long evals = 0;
  for (int i = 0; i < fits && i < lanes; ++i) {
    t0 = std::chrono::steady_clock::now();
    const fit::FitSummary f = fit_moments(sets[static_cast<std::size_t>(i)], Solver::robust, start);
    ft.push_back(since(t0));
    evals += f.evaluations;
  }
  std::printf("%-34s %8.3f s  (median of %zu, %.1f evaluations)\n", "one replicate's fit", median(ft), ft.size(),
              static_cast<double>(evals) / static_cast<double>(ft.size()));
  // The replicate's fit without the safeguard run when the first converges, against
  // both runs: time, and how far the outcomes move.
  std::vector<double> fr;
  double worst = 0;
  int differ = 0;
  for (int i = 0; i < fits && i < lanes; ++i) {
    const auto& set = sets[static_cast<std::size_t>(i)];
    const fit::FitSummary both = fit_moments(set, Solver::robust, start);
    t0 = std::chrono::steady_clock::now();
    const fit::FitSummary one_run = fit_replicate(set, Solver::robust, start);
    fr.push_back(since(t0));
    differ += both.converged != one_run.converged;
    worst = std::max(worst, std::fabs(one_run.ssr - both.ssr) / both.ssr);
  }
  std::printf("%-34s %8.3f s  (%.2f of both runs; %d converge otherwise, ssr within %.1e relative)\n",
              "  without the safeguard run", median(fr), median(fr) / median(ft), differ, worst);

  // Each thread fits the same replicates; a fit's CPU time on N threads against 1.
  const int max_threads = argc > 3 ? std::atoi(argv[3]) : 8;
  const int per_thread = std::min(fits, lanes);
  std::printf("%-34s %8s %10s %10s %12s  (load %.1f)\n", "fits side by side", "threads", "cpu a fit", "to 1", "faults a fit",
              [] {
                double l = 0;
                return getloadavg(&l, 1) == 1 ? l : -1.0;
              }());
  // First with glibc's own heap thresholds, then with the bootstrap's (keep_fit_memory);
  // the thread counts taken in turn, three rounds, medians (the machine is shared).
  for (const char* heap : {"glibc's heap", "heap kept"}) {
    if (heap[0] == 'h') keep_fit_memory();
    std::vector<int> counts;
    for (int n = 1; n <= max_threads; n *= 2) counts.push_back(n);
    std::vector<std::vector<double>> cpu_of(counts.size()), faults_of(counts.size());
    for (int round = 0; round < 3; ++round)
      for (std::size_t c = 0; c < counts.size(); ++c) {
        const int n = counts[c];
        std::vector<double> cpu(static_cast<std::size_t>(n));
        const long f0 = minor_faults();
        std::vector<std::thread> team;
        for (int t = 0; t < n; ++t)
          team.emplace_back([&, t] {
            fpmode::ensure_flush_to_zero();
            const double c0 = thread_cpu();
            for (int i = 0; i < per_thread; ++i)
              (void)fit_replicate(sets[static_cast<std::size_t>(i)], Solver::robust, start);
            cpu[static_cast<std::size_t>(t)] = (thread_cpu() - c0) / per_thread;
          });
        for (auto& t : team) t.join();
        cpu_of[c].push_back(median(cpu));
        faults_of[c].push_back(static_cast<double>(minor_faults() - f0) / (n * per_thread));
      }
    const double single = median(cpu_of[0]);
    for (std::size_t c = 0; c < counts.size(); ++c)
      std::printf("%-34s %8d %8.4f s %10.3f %12.0f\n", c == 0 ? heap : "", counts[c], median(cpu_of[c]),
                  median(cpu_of[c]) / single, median(faults_of[c]));
  }
  return full_set.weighted() > 0 && one.weighted() > 0 ? 0 : 1;
}
