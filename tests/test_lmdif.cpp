// The in-project lmdif1 against cminpack's own, call by call: every objective call's
// iflag, x and fvec, and the end state (x, fvec, termination code, number of calls), bit
// for bit, with each choice of kernels.
#include <gtest/gtest.h>
#include <cminpack.h>
#include <unistd.h>

#if defined(__x86_64__) || defined(__i386__)
#include <xmmintrin.h>
#endif

#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "TestSupport.hpp"
#include "solver/Lmdif.hpp"

// The model, for the studies; only ModelStudy below uses it.
#include "GetData.hpp"
#include "Globals.hpp"
#include "MakeGuess.hpp"
#include "ObjFunction.hpp"

namespace fs = std::filesystem;
using hhinc::solver::Kernels;

namespace {

// ---------------------------------------------------------------------------------------
// Recording what a solver does.

using Residuals = std::function<int(const double* x, double* fvec, int iflag)>;

std::uint64_t hash_of(const double* v, int n) {
  std::uint64_t h = 0x9E3779B97F4A7C15ULL ^ static_cast<std::uint64_t>(n);
  for (int i = 0; i < n; ++i) {
    std::uint64_t w;
    std::memcpy(&w, v + i, sizeof w);
    h = (h ^ w) * 0xff51afd7ed558ccdULL;
    h ^= h >> 31;
  }
  return h;
}

struct Call {
  int iflag;
  std::vector<double> x;
  std::uint64_t fvec;  // hash of the fvec the objective returned
};

struct Trace {
  std::vector<Call> calls;
  int info = 0;
  std::vector<double> x, fvec;
};

struct Recorder {
  const Residuals* f;
  Trace* trace;
  int n;
};

int record(void* p, int m, int n, const double* x, double* fvec, int iflag) {
  auto& r = *static_cast<Recorder*>(p);
  const int ret = (*r.f)(x, fvec, iflag);
  r.trace->calls.push_back({iflag, std::vector<double>(x, x + n), hash_of(fvec, m)});
  return ret;
}

enum class Solver { cminpack, hhinc };

// The kernels of the in-project solver for one scope.
class KernelChoice {
public:
  explicit KernelChoice(Kernels k) { hhinc::solver::use_kernels(k); }
  ~KernelChoice() { hhinc::solver::use_kernels(Kernels::automatic); }
  KernelChoice(const KernelChoice&) = delete;
  KernelChoice& operator=(const KernelChoice&) = delete;
};

// Subnormals flushed to zero (as the estimator runs) or kept, for one scope.
class FlushToZero {
public:
  explicit FlushToZero(bool on) {
#if defined(__x86_64__) || defined(__i386__)
    saved_ = _mm_getcsr();
    _mm_setcsr(on ? saved_ | 0x8040u : saved_ & ~0x8040u);
#else
    (void)on;
#endif
  }
  ~FlushToZero() {
#if defined(__x86_64__) || defined(__i386__)
    _mm_setcsr(saved_);
#endif
  }
  FlushToZero(const FlushToZero&) = delete;
  FlushToZero& operator=(const FlushToZero&) = delete;

private:
  unsigned saved_ = 0;
};

Trace solve(Solver which, const Residuals& f, int m, int n, std::vector<double> x, double tol, int lwa = -1) {
  Trace t;
  Recorder rec{&f, &t, n};
  if (lwa < 0) lwa = m * n + 5 * n + m;
  std::vector<int> iwa(static_cast<std::size_t>(std::max(n, 1)));
  std::vector<double> wa(static_cast<std::size_t>(std::max(lwa, 1)));
  std::vector<double> fvec(static_cast<std::size_t>(std::max(m, 1)), -7.0);
  x.resize(static_cast<std::size_t>(std::max(n, 1)));
  t.info = which == Solver::cminpack
               ? ::lmdif1(record, &rec, m, n, x.data(), fvec.data(), tol, iwa.data(), wa.data(), lwa)
               : hhinc::solver::lmdif1(record, &rec, m, n, x.data(), fvec.data(), tol, iwa.data(), wa.data(), lwa);
  t.x = x;
  t.fvec = fvec;
  return t;
}

std::string hex(double v) {
  std::uint64_t w;
  std::memcpy(&w, &v, sizeof w);
  std::ostringstream s;
  s << v << " (0x" << std::hex << w << ")";
  return s.str();
}

// The first difference in the bits of two vectors, or "".
std::string first_difference(const std::vector<double>& a, const std::vector<double>& b) {
  if (a.size() != b.size()) return "lengths " + std::to_string(a.size()) + " and " + std::to_string(b.size());
  for (std::size_t i = 0; i < a.size(); ++i)
    if (std::memcmp(&a[i], &b[i], sizeof(double)) != 0)
      return "element " + std::to_string(i) + ": " + hex(a[i]) + " and " + hex(b[i]);
  return "";
}

// The traces agree in every bit; reports the first call where they part.
::testing::AssertionResult same_run(const Trace& expected, const Trace& actual) {
  const std::size_t common = std::min(expected.calls.size(), actual.calls.size());
  for (std::size_t k = 0; k < common; ++k) {
    const Call &a = expected.calls[k], &b = actual.calls[k];
    if (a.iflag != b.iflag)
      return ::testing::AssertionFailure() << "call " << k << ": iflag " << a.iflag << " and " << b.iflag;
    if (const auto d = first_difference(a.x, b.x); !d.empty())
      return ::testing::AssertionFailure() << "call " << k << " (iflag " << a.iflag << "): x " << d;
    if (a.fvec != b.fvec) return ::testing::AssertionFailure() << "call " << k << ": fvec differs";
  }
  if (expected.calls.size() != actual.calls.size())
    return ::testing::AssertionFailure() << expected.calls.size() << " and " << actual.calls.size() << " calls";
  if (expected.info != actual.info)
    return ::testing::AssertionFailure() << "info " << expected.info << " and " << actual.info;
  if (const auto d = first_difference(expected.x, actual.x); !d.empty())
    return ::testing::AssertionFailure() << "final x " << d;
  if (const auto d = first_difference(expected.fvec, actual.fvec); !d.empty())
    return ::testing::AssertionFailure() << "final fvec " << d;
  return ::testing::AssertionSuccess();
}

std::string kernel_name(Kernels k) {
  switch (k) {
    case Kernels::avx2: return "avx2";
    case Kernels::sse2: return "sse2";
    case Kernels::plain: return "plain";
    default: return "automatic";
  }
}

// The kernel sets this processor can run (what each resolves to, without repeats).
std::vector<Kernels> kernel_sets() {
  std::vector<Kernels> ks;
  for (Kernels k : {Kernels::avx2, Kernels::sse2, Kernels::plain}) {
    const Kernels got = hhinc::solver::use_kernels(k);
    if (std::find(ks.begin(), ks.end(), got) == ks.end()) ks.push_back(got);
  }
  hhinc::solver::use_kernels(Kernels::automatic);
  return ks;
}

// ---------------------------------------------------------------------------------------
// The estimator's residuals on a study directory. This is the only place the test
// touches the model's interface.

class ModelStudy {
public:
  // Loads study/inputdata/hhinc through the estimator's loader and sets the starting
  // vector.
  explicit ModelStudy(const fs::path& study) {
    hhinc::reset_globals();
    const fs::path here = fs::current_path();
    fs::current_path(study / "run");
    hhinc::getdata();
    fs::current_path(here);
    hhinc::makeguess();
    hhinc::g.nmoments = hhinc::param::nmoments;
    const auto s = hhinc::starting_vector();
    start_.assign(s.begin(), s.end());
  }
  int m() const { return hhinc::param::nmoments; }
  int n() const { return hhinc::param::npar; }
  double tol() const { return hhinc::param::tol; }
  const std::vector<double>& start() const { return start_; }
  Residuals residuals() const {
    return [](const double* x, double* fvec, int iflag) {
      hhinc::objfunction(hhinc::param::nmoments, hhinc::param::npar, x, fvec, iflag);
      return 0;
    };
  }

private:
  std::vector<double> start_;
};

// A study directory holding the shipped sample.
void sample_study(const fs::path& study) {
  fs::create_directories(study / "inputdata/hhinc");
  fs::create_directories(study / "quilloutput/hhinc");
  fs::create_directories(study / "run");
  for (const char* name : {"age.txt", "year.txt", "cov.txt", "lag.txt", "nobs.txt"})
    fs::copy_file(fs::path(HHINC_SOURCE_DIR) / "data" / name, study / "inputdata/hhinc" / name);
}

// Fits a study with cminpack and then with every kernel set, in the estimator's
// floating-point mode; returns cminpack's termination code and number of calls.
std::pair<int, std::size_t> compare_on_study(const fs::path& study) {
  const ModelStudy s(study);
  const FlushToZero ftz(true);
  const Trace expected = solve(Solver::cminpack, s.residuals(), s.m(), s.n(), s.start(), s.tol());
  for (Kernels k : kernel_sets()) {
    const KernelChoice choice(k);
    EXPECT_TRUE(same_run(expected, solve(Solver::hhinc, s.residuals(), s.m(), s.n(), s.start(), s.tol())))
        << kernel_name(k);
  }
  return {expected.info, expected.calls.size()};
}

}  // namespace

TEST(LmdifModel, ShippedSample) {
  testsupport::TempDir dir;
  sample_study(dir / "sample");
  const auto [info, calls] = compare_on_study(dir / "sample");
  EXPECT_EQ(info, 1);
  EXPECT_GT(calls, 500u);
}
