// What running side by side costs on this machine, apart from any program of ours: the
// CPU time of a fixed piece of work on one thread, and on N threads at once, each thread
// with its own data. Three kinds of work: arithmetic in registers only, passes over a
// buffer that stays in a core's own cache (256 KB), and passes over one the size of a
// bootstrap replicate's Jacobian (7,912 x 53 doubles). Where the cached passes cost more
// CPU time side by side, the processors share what the caches stand on (a virtual
// machine's processors on one physical core, say), and no program whose work touches
// memory scales better than that ratio.
//   bench_shared_cores [THREADS] [REPEATS]
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <thread>
#include <vector>

namespace {

double thread_cpu() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : 0.5 * (v[v.size() / 2 - 1] + v[v.size() / 2]);
}

// Eight independent multiply-add chains: no load or store in the loop.
double registers() {
  double y[8] = {1, 1, 1, 1, 1, 1, 1, 1};
  for (long i = 0; i < 400'000'000L; ++i) {
    for (double& v : y) v = v * 1.0000001 + 1e-9;
#if defined(__x86_64__)
    // Keeps the chains in registers and the loop from being folded away.
    asm volatile("" : "+x"(y[0]), "+x"(y[1]), "+x"(y[2]), "+x"(y[3]), "+x"(y[4]), "+x"(y[5]), "+x"(y[6]), "+x"(y[7]));
#else
    asm volatile("" : : "r"(y) : "memory");
#endif
  }
  return y[0] + y[7];
}

// Read and write every element of a buffer of `bytes`, over 16 GB in all.
double passes(std::size_t bytes) {
  std::vector<double> a(bytes / sizeof(double));
  for (std::size_t i = 0; i < a.size(); ++i) a[i] = 1e-9 * static_cast<double>(i);
  const std::size_t rounds = 16'000'000'000ULL / bytes;
  for (std::size_t r = 0; r < rounds; ++r) {
    for (double& v : a) v = v * 0.999999 + 1e-12;
    asm volatile("" : : "r"(a.data()) : "memory");
  }
  return a[a.size() / 2];
}

// Mean CPU seconds a thread takes for work() with `threads` threads doing it at once.
template <class Work>
double side_by_side(int threads, Work work) {
  std::vector<double> cpu(static_cast<std::size_t>(threads));
  std::vector<std::thread> team;
  for (int t = 0; t < threads; ++t)
    team.emplace_back([&, t] {
      const double c0 = thread_cpu();
      volatile double sink = work();
      (void)sink;
      cpu[static_cast<std::size_t>(t)] = thread_cpu() - c0;
    });
  for (std::thread& t : team) t.join();
  double s = 0;
  for (double c : cpu) s += c;
  return s / threads;
}

}  // namespace

int main(int argc, char** argv) {
  const int threads = argc > 1 ? std::atoi(argv[1]) : 8;
  const int repeats = argc > 2 ? std::atoi(argv[2]) : 7;
  if (threads < 1 || repeats < 1) {
    std::fprintf(stderr, "usage: bench_shared_cores [THREADS] [REPEATS]\n");
    return 2;
  }
  struct Kind {
    const char* name;
    double (*work)();
  };
  const Kind kinds[] = {
      {"arithmetic in registers", [] { return registers(); }},
      {"passes over 256 KB (a core's cache)", [] { return passes(256 * 1024); }},
      {"passes over 3.35 MB (a Jacobian)", [] { return passes(7912 * 53 * sizeof(double)); }},
  };
  std::printf("CPU time of the same work on %d threads at once against 1 (median of %d, alternating)\n", threads,
              repeats);
  for (const Kind& k : kinds) {
    std::vector<double> alone, together, ratio;
    for (int r = 0; r < repeats; ++r) {
      alone.push_back(side_by_side(1, k.work));
      together.push_back(side_by_side(threads, k.work));
      ratio.push_back(together.back() / alone.back());
    }
    std::printf("%-38s alone %6.3f s  side by side %6.3f s  ratio %5.2f (%.2f-%.2f)  efficiency at most %.2f\n", k.name,
                median(alone), median(together), median(ratio), *std::min_element(ratio.begin(), ratio.end()),
                *std::max_element(ratio.begin(), ratio.end()), 1.0 / median(ratio));
  }
  return 0;
}
