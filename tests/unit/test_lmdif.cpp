// The in-project lmdif1 against cminpack's own, call by call: every objective call's
// iflag, x and fvec, and the end state (x, fvec, termination code, number of calls), bit
// for bit, with each choice of kernels.
#include <gtest/gtest.h>
#include <cminpack.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <set>
#include <tuple>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "TestSupport.hpp"
#include "platform/FpMode.hpp"
#include "solver/Kernels.hpp"
#include "solver/Lmdif.hpp"

// The model, for the studies; only ModelStudy below uses it.
#include "GetData.hpp"
#include "MakeGuess.hpp"
#include "ObjFunction.hpp"

namespace fs = std::filesystem;
using hhinc::solver::Kernels;

namespace {

// ---------------------------------------------------------------------------------------
// Recording what a solver does.

using Residuals = std::function<int(const double* x, double* fvec, int iflag)>;

// The bits of v, every NaN as one. Which NaN an addition or multiplication of two NaNs
// passes on is the compiler's choice of operand order (so the sign of a NaN differs
// between optimisation levels), and nothing else the solver computes depends on it: NaNs
// compare false whatever their sign, and no step copies a sign. Every other value is
// compared bit for bit.
std::uint64_t bits(double v) {
  if (std::isnan(v)) return 0x7ff8000000000000ULL;
  std::uint64_t w;
  std::memcpy(&w, &v, sizeof w);
  return w;
}

std::uint64_t hash_of(const double* v, int n) {
  std::uint64_t h = 0x9E3779B97F4A7C15ULL ^ static_cast<std::uint64_t>(n);
  for (int i = 0; i < n; ++i) {
    const std::uint64_t w = bits(v[i]);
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

// The first difference in the bits of two vectors, or "". Two NaNs are the same value:
// the sign of a NaN that an operation makes depends on the order of its operands, which a
// compiler may swap in a commutative operation (the sanitizer builds do), and no result
// shows it.
std::string first_difference(const std::vector<double>& a, const std::vector<double>& b) {
  if (a.size() != b.size()) return "lengths " + std::to_string(a.size()) + " and " + std::to_string(b.size());
  for (std::size_t i = 0; i < a.size(); ++i)
    if (bits(a[i]) != bits(b[i]))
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
  explicit ModelStudy(const fs::path& study)
      : moments_(hhinc::getdata(study / "inputdata/hhinc/")), objective_(std::make_unique<hhinc::ObjFunction>(*moments_)) {
    const auto s = hhinc::starting_vector(hhinc::makeguess());
    start_.assign(s.begin(), s.end());
  }
  int m() const { return moments_->count(); }
  int n() const { return hhinc::param::npar; }
  double tol() const { return hhinc::param::tol; }
  const std::vector<double>& start() const { return start_; }
  Residuals residuals() const {
    hhinc::ObjFunction* f = objective_.get();
    return [f](const double* x, double* fvec, int iflag) {
      f->objfunction(f->moments().count(), hhinc::param::npar, x, fvec, iflag);
      return 0;
    };
  }

private:
  std::unique_ptr<const hhinc::Moments> moments_;
  std::unique_ptr<hhinc::ObjFunction> objective_;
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
  const hhinc::fpmode::Scope ftz(true);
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

namespace {

void expect_study(const std::vector<std::string>& sim_args, int code) {
  testsupport::TempDir dir;
  testsupport::simulate(dir / "study", sim_args);
  const auto [info, calls] = compare_on_study(dir / "study");
  EXPECT_EQ(info, code) << calls << " calls";
}

}  // namespace

// Simulated studies chosen for how the fit ends: exact moments of the built-in truth
// (the steps shrink below tol), exact moments of the starting vector (zero residuals at
// once), nearly exact ones (both tests at once), and noise so large that the fit runs
// into the limit of 200 (n + 1) evaluations.
TEST(LmdifModel, StudyEndingOnTheStepBound) { expect_study({"--noise", "0"}, 2); }
TEST(LmdifModel, StudyWithZeroResidualsAtTheStart) { expect_study({"--start", "--noise", "0"}, 4); }
TEST(LmdifModel, StudyEndingOnBothTolerances) { expect_study({"--start", "--noise", "0.01"}, 3); }
TEST(LmdifModel, StudyEndingAtTheEvaluationLimit) { expect_study({"--noise", "50", "--seed", "2"}, 5); }

namespace {

// ---------------------------------------------------------------------------------------
// Synthetic least-squares problems: classic test functions (Moré, Garbow and Hillstrom,
// 1981), scaled copies that put every component of the residuals or the Jacobian into
// enorm's tiny or huge ranges, rank-deficient and nearly collinear Jacobians, zero
// columns, and dense problems of the sizes where the kernels' row and column blocks
// do not divide evenly.

using Fn = std::function<void(const double* x, double* f)>;

struct Problem {
  std::string name;
  int m, n;
  std::vector<double> start;
  Fn f;
  double tol = 1.0e-8;
  bool flush = false;  // subnormals flushed to zero, as the estimator runs
};

Fn scaled(Fn f, int m, double s) {
  return [f, m, s](const double* x, double* out) {
    f(x, out);
    for (int i = 0; i < m; ++i) out[i] *= s;
  };
}

// Deterministic pseudo-random numbers in (-1, 1).
struct Lcg {
  std::uint64_t s;
  double next() {
    s = s * 6364136223846793005ULL + 1442695040888963407ULL;
    return static_cast<double>(s >> 11) * 0x1.0p-52 - 1.0;
  }
};

// f(i) = sum_j a(i,j) (x(j) + c(j) x(j)^3) - y(i): nonlinear, dense, well posed.
Problem dense(int m, int n, std::uint64_t seed) {
  Lcg r{seed};
  auto a = std::make_shared<std::vector<double>>(static_cast<std::size_t>(m) * n);
  auto c = std::make_shared<std::vector<double>>(n);
  auto y = std::make_shared<std::vector<double>>(m);
  for (auto& v : *a) v = r.next();
  for (auto& v : *c) v = 0.3 * r.next();
  for (auto& v : *y) v = 2.0 * r.next();
  std::vector<double> x0(n);
  for (auto& v : x0) v = r.next();
  return {"Dense" + std::to_string(m) + "x" + std::to_string(n), m, n, x0,
          [m, n, a, c, y](const double* x, double* f) {
            for (int i = 0; i < m; ++i) {
              double s = 0.0;
              for (int j = 0; j < n; ++j)
                s += (*a)[static_cast<std::size_t>(i) * n + j] * (x[j] + (*c)[j] * x[j] * x[j] * x[j]);
              f[i] = s - (*y)[i];
            }
          }};
}

Fn rosenbrock = [](const double* x, double* f) {
  f[0] = 10.0 * (x[1] - x[0] * x[0]);
  f[1] = 1.0 - x[0];
};

Fn helical_valley = [](const double* x, double* f) {
  const double tpi = 8.0 * std::atan(1.0);
  double th = std::atan(x[1] / x[0]) / tpi;
  if (x[0] < 0.0) th += 0.5;
  if (x[0] == 0.0) th = x[1] >= 0.0 ? 0.25 : -0.25;
  f[0] = 10.0 * (x[2] - 10.0 * th);
  f[1] = 10.0 * (std::sqrt(x[0] * x[0] + x[1] * x[1]) - 1.0);
  f[2] = x[2];
};

Fn powell_singular = [](const double* x, double* f) {
  f[0] = x[0] + 10.0 * x[1];
  f[1] = std::sqrt(5.0) * (x[2] - x[3]);
  f[2] = (x[1] - 2.0 * x[2]) * (x[1] - 2.0 * x[2]);
  f[3] = std::sqrt(10.0) * (x[0] - x[3]) * (x[0] - x[3]);
};

Fn freudenstein_roth = [](const double* x, double* f) {
  f[0] = -13.0 + x[0] + ((5.0 - x[1]) * x[1] - 2.0) * x[1];
  f[1] = -29.0 + x[0] + ((x[1] + 1.0) * x[1] - 14.0) * x[1];
};

Fn bard = [](const double* x, double* f) {
  static const double y[15] = {0.14, 0.18, 0.22, 0.25, 0.29, 0.32, 0.35, 0.39,
                               0.37, 0.58, 0.73, 0.96, 1.34, 2.10, 4.39};
  for (int i = 0; i < 15; ++i) {
    const double u = i + 1, v = 15 - i, w = std::min(u, v);
    f[i] = y[i] - (x[0] + u / (v * x[1] + w * x[2]));
  }
};

Fn kowalik_osborne = [](const double* x, double* f) {
  static const double y[11] = {0.1957, 0.1947, 0.1735, 0.1600, 0.0844, 0.0627,
                               0.0456, 0.0342, 0.0323, 0.0235, 0.0246};
  static const double u[11] = {4.0, 2.0, 1.0, 0.5, 0.25, 0.167, 0.125, 0.1, 0.0833, 0.0714, 0.0625};
  for (int i = 0; i < 11; ++i)
    f[i] = y[i] - x[0] * (u[i] * u[i] + u[i] * x[1]) / (u[i] * u[i] + u[i] * x[2] + x[3]);
};

Fn meyer = [](const double* x, double* f) {
  static const double y[16] = {34780, 28610, 23650, 19630, 16370, 13720, 11540, 9744,
                               8261,  7030,  6005,  5147,  4427,  3820,  3307,  2872};
  for (int i = 0; i < 16; ++i) f[i] = x[0] * std::exp(x[1] / (45.0 + 5.0 * (i + 1) + x[2])) - y[i];
};

Fn box3d = [](const double* x, double* f) {
  for (int i = 0; i < 10; ++i) {
    const double t = 0.1 * (i + 1);
    f[i] = std::exp(-t * x[0]) - std::exp(-t * x[1]) - x[2] * (std::exp(-t) - std::exp(-10.0 * t));
  }
};

Fn jennrich_sampson = [](const double* x, double* f) {
  for (int i = 0; i < 10; ++i) f[i] = 2.0 + 2.0 * (i + 1) - (std::exp((i + 1) * x[0]) + std::exp((i + 1) * x[1]));
};

Fn brown_dennis = [](const double* x, double* f) {
  for (int i = 0; i < 20; ++i) {
    const double t = (i + 1) / 5.0;
    const double a = x[0] + t * x[1] - std::exp(t), b = x[2] + x[3] * std::sin(t) - std::cos(t);
    f[i] = a * a + b * b;
  }
};

Fn osborne1 = [](const double* x, double* f) {
  static const double y[33] = {0.844, 0.908, 0.932, 0.936, 0.925, 0.908, 0.881, 0.850, 0.818, 0.784, 0.751,
                               0.718, 0.685, 0.658, 0.628, 0.603, 0.580, 0.558, 0.538, 0.522, 0.506, 0.490,
                               0.478, 0.467, 0.457, 0.448, 0.438, 0.431, 0.424, 0.420, 0.414, 0.411, 0.406};
  for (int i = 0; i < 33; ++i) {
    const double t = 10.0 * i;
    f[i] = y[i] - (x[0] + x[1] * std::exp(-t * x[3]) + x[2] * std::exp(-t * x[4]));
  }
};

// Linear, full rank: f(i) = x(i) - 2/m sum x - 1 (i <= n), -2/m sum x - 1 beyond.
Fn linear_full_rank(int m, int n) {
  return [m, n](const double* x, double* f) {
    double s = 0.0;
    for (int j = 0; j < n; ++j) s += x[j];
    const double t = 2.0 / m * s + 1.0;
    for (int i = 0; i < m; ++i) f[i] = (i < n ? x[i] : 0.0) - t;
  };
}

// Linear, rank 1: f(i) = i sum_j j x(j) - 1. Every column is a multiple of the first.
Fn linear_rank1(int m, int n) {
  return [m, n](const double* x, double* f) {
    double s = 0.0;
    for (int j = 0; j < n; ++j) s += (j + 1) * x[j];
    for (int i = 0; i < m; ++i) f[i] = (i + 1) * s - 1.0;
  };
}

// Linear, rank 1 with zero columns and rows: the first and last variables do nothing.
Fn linear_rank1_zero_columns(int m, int n) {
  return [m, n](const double* x, double* f) {
    double s = 0.0;
    for (int j = 1; j < n - 1; ++j) s += (j + 1) * x[j];
    for (int i = 0; i < m; ++i) f[i] = (i == 0 || i == m - 1) ? -1.0 : i * s - 1.0;
  };
}

// Two nearly parallel columns: once the first is eliminated the second keeps about
// 1e-9 of its norm, which the norm update loses to cancellation.
Fn nearly_collinear = [](const double* x, double* f) {
  for (int i = 0; i < 30; ++i) {
    const double t = 0.1 * (i + 1), w = std::sin(3.0 * t);
    f[i] = x[0] * t + x[1] * (t + 1.0e-9 * w) + x[2] * std::cos(t) + x[3] * x[3] * 0.1 * w - std::exp(0.2 * t);
  }
};

// Rosenbrock with a variable it does not depend on (a zero column).
Fn rosenbrock_idle = [](const double* x, double* f) {
  rosenbrock(x, f);
  f[2] = 0.5 * (x[0] - 1.0);
};

// Residuals mixing enorm's three ranges: ordinary, tiny (below 1.8e-153) and, with
// big = true, huge (above 1.3e153 / m) components.
Fn mixed_ranges(bool big) {
  return [big](const double* x, double* f) {
    rosenbrock(x, f);
    f[2] = 1.0e-160 * (x[0] + 2.0);
    f[3] = 1.0e-170 * (x[1] - 3.0);
    f[4] = big ? 1.0e153 * (x[0] - 0.5) : 1.0e-100 * x[0];
  };
}

Fn powell_badly_scaled = [](const double* x, double* f) {
  f[0] = 1.0e4 * x[0] * x[1] - 1.0;
  f[1] = std::exp(-x[0]) + std::exp(-x[1]) - 1.0001;
};

Fn brown_badly_scaled = [](const double* x, double* f) {
  f[0] = x[0] - 1.0e6;
  f[1] = x[1] - 2.0e-6;
  f[2] = x[0] * x[1] - 2.0;
};

Fn beale = [](const double* x, double* f) {
  const double y[3] = {1.5, 2.25, 2.625};
  for (int i = 0; i < 3; ++i) f[i] = y[i] - x[0] * (1.0 - std::pow(x[1], i + 1));
};

Fn gaussian = [](const double* x, double* f) {
  static const double y[15] = {0.0009, 0.0044, 0.0175, 0.0540, 0.1295, 0.2420, 0.3521, 0.3989,
                               0.3521, 0.2420, 0.1295, 0.0540, 0.0175, 0.0044, 0.0009};
  for (int i = 0; i < 15; ++i) {
    const double t = (7.0 - i) / 2.0, d = t - x[2];
    f[i] = x[0] * std::exp(-0.5 * x[1] * d * d) - y[i];
  }
};

// Watson, n = 6, m = 31, from x = 0.
Fn watson = [](const double* x, double* f) {
  const int n = 6;
  for (int i = 0; i < 29; ++i) {
    const double t = (i + 1) / 29.0;
    double s1 = 0.0, d = 1.0;
    for (int j = 1; j < n; ++j) {
      s1 += j * x[j] * d;
      d *= t;
    }
    double s2 = 0.0;
    d = 1.0;
    for (int j = 0; j < n; ++j) {
      s2 += x[j] * d;
      d *= t;
    }
    f[i] = s1 - s2 * s2 - 1.0;
  }
  f[29] = x[0];
  f[30] = x[1] - x[0] * x[0] - 1.0;
};

Fn chebyquad(int n) {
  return [n](const double* x, double* f) {
    for (int i = 0; i < n; ++i) f[i] = 0.0;
    for (int j = 0; j < n; ++j) {
      double t1 = 1.0, t2 = 2.0 * x[j] - 1.0;
      const double t = 2.0 * t2;
      for (int i = 0; i < n; ++i) {
        f[i] += t2;
        const double th = t * t2 - t1;
        t1 = t2;
        t2 = th;
      }
    }
    for (int i = 0; i < n; ++i) {
      f[i] /= n;
      if ((i + 1) % 2 == 0) f[i] += 1.0 / ((i + 1) * (i + 1) - 1.0);
    }
  };
}

Fn brown_almost_linear(int n) {
  return [n](const double* x, double* f) {
    double s = -(n + 1.0), p = 1.0;
    for (int j = 0; j < n; ++j) {
      s += x[j];
      p *= x[j];
    }
    for (int i = 0; i < n - 1; ++i) f[i] = x[i] + s;
    f[n - 1] = p - 1.0;
  };
}

Fn biggs_exp6 = [](const double* x, double* f) {
  for (int i = 0; i < 13; ++i) {
    const double t = 0.1 * (i + 1);
    const double y = std::exp(-t) - 5.0 * std::exp(-10.0 * t) + 3.0 * std::exp(-4.0 * t);
    f[i] = x[2] * std::exp(-t * x[0]) - x[3] * std::exp(-t * x[1]) + x[5] * std::exp(-t * x[4]) - y;
  }
};

// A four-variable problem padded with idle variables: many zero columns, pivoted last,
// after the first of which nothing is transformed any more.
Fn mostly_idle = [](const double* x, double* f) {
  rosenbrock(x, f);
  f[2] = x[2] * x[3] - 1.0;
  f[3] = x[2] + x[3] - 2.5;
  for (int i = 4; i < 24; ++i) f[i] = 0.1 * (i - 3) * x[i % 4];
};

// The same problem with one more variable, which it ignores: a zero column, so that R is
// exactly singular.
Problem with_idle(Problem p) {
  p.name += "Idle";
  p.start.push_back(2.0);
  const int n = p.n++;
  if (p.m < p.n) {
    Fn f = p.f;
    const int m = p.m++;
    p.f = [f, m, n](const double* x, double* out) {
      f(x, out);
      out[m] = x[0] - x[n - 1];
    };
  }
  return p;
}

std::vector<double> times(std::vector<double> x, double s) {
  for (auto& v : x) v *= s;
  return x;
}

std::vector<Problem> problems() {
  std::vector<Problem> p;
  p.push_back({"Rosenbrock", 2, 2, {-1.2, 1.0}, rosenbrock});
  p.push_back({"HelicalValley", 3, 3, {-1.0, 0.0, 0.0}, helical_valley});
  p.push_back({"PowellSingular", 4, 4, {3.0, -1.0, 0.0, 1.0}, powell_singular});
  p.push_back({"FreudensteinRoth", 2, 2, {0.5, -2.0}, freudenstein_roth});
  p.push_back({"Bard", 15, 3, {1.0, 1.0, 1.0}, bard});
  p.push_back({"KowalikOsborne", 11, 4, {0.25, 0.39, 0.415, 0.39}, kowalik_osborne});
  p.push_back({"Meyer", 16, 3, {0.02, 4000.0, 250.0}, meyer});
  p.push_back({"Box3d", 10, 3, {0.0, 10.0, 20.0}, box3d});
  p.push_back({"JennrichSampson", 10, 2, {0.3, 0.4}, jennrich_sampson});
  p.push_back({"BrownDennis", 20, 4, {25.0, 5.0, -5.0, -1.0}, brown_dennis});
  p.push_back({"Osborne1", 33, 5, {0.5, 1.5, -1.0, 0.01, 0.02}, osborne1});
  p.push_back({"LinearFullRank", 45, 10, std::vector<double>(10, 1.0), linear_full_rank(45, 10)});
  p.push_back({"LinearRank1", 20, 7, std::vector<double>(7, 1.0), linear_rank1(20, 7)});
  p.push_back({"LinearRank1ZeroColumns", 20, 7, std::vector<double>(7, 1.0), linear_rank1_zero_columns(20, 7)});
  p.push_back({"NearlyCollinear", 30, 4, {1.0, 1.0, 1.0, 1.0}, nearly_collinear});
  p.push_back({"IdleVariable", 3, 3, {-1.2, 1.0, 5.0}, rosenbrock_idle});
  // Everything tiny, with and without subnormals; everything huge.
  p.push_back({"RosenbrockTiny", 2, 2, {-1.2, 1.0}, scaled(rosenbrock, 2, 1.0e-160)});
  p.push_back({"Box3dTiny", 10, 3, {0.0, 10.0, 20.0}, scaled(box3d, 10, 1.0e-155)});
  p.push_back({"Box3dTinyFlushed", 10, 3, {0.0, 10.0, 20.0}, scaled(box3d, 10, 1.0e-155), 1.0e-8, true});
  p.push_back({"LinearFullRankTinyFlushed", 45, 10, std::vector<double>(10, 1.0),
               scaled(linear_full_rank(45, 10), 45, 1.0e-160), 1.0e-8, true});
  p.push_back({"HelicalValleyHuge", 3, 3, {-1.0, 0.0, 0.0}, scaled(helical_valley, 3, 1.0e153)});
  p.push_back({"LinearFullRankHuge", 45, 10, std::vector<double>(10, 1.0), scaled(linear_full_rank(45, 10), 45, 1.0e152)});
  p.push_back({"MixedRanges", 5, 2, {-1.2, 1.0}, mixed_ranges(false)});
  p.push_back({"MixedRangesHuge", 5, 2, {-1.2, 1.0}, mixed_ranges(true)});
  p.push_back({"PowellBadlyScaled", 2, 2, {0.0, 1.0}, powell_badly_scaled});
  p.push_back({"BrownBadlyScaled", 3, 2, {1.0, 1.0}, brown_badly_scaled});
  p.push_back({"Beale", 3, 2, {1.0, 1.0}, beale});
  p.push_back({"Gaussian", 15, 3, {0.4, 1.0, 0.0}, gaussian});
  p.push_back({"WatsonFromZero", 31, 6, std::vector<double>(6, 0.0), watson});
  p.push_back({"Chebyquad", 8, 8, {1 / 9.0, 2 / 9.0, 3 / 9.0, 4 / 9.0, 5 / 9.0, 6 / 9.0, 7 / 9.0, 8 / 9.0}, chebyquad(8)});
  p.push_back({"BrownAlmostLinear", 10, 10, std::vector<double>(10, 0.5), brown_almost_linear(10)});
  p.push_back({"BiggsExp6", 13, 6, {1.0, 2.0, 1.0, 1.0, 1.0, 1.0}, biggs_exp6});
  p.push_back({"MostlyIdle", 24, 21, std::vector<double>(21, 1.5), mostly_idle});
  p.push_back({"RosenbrockTinyFlushed", 2, 2, {-1.2, 1.0}, scaled(rosenbrock, 2, 1.0e-160), 1.0e-8, true});
  p.push_back({"BealeTinyFlushed", 3, 2, {1.0, 1.0}, scaled(beale, 3, 1.0e-158), 1.0e-8, true});
  // Starting points far out, as MINPACK's own tests take them.
  for (double s : {10.0, 100.0}) {
    const std::string t = s == 10.0 ? "Times10" : "Times100";
    p.push_back({"Rosenbrock" + t, 2, 2, times({-1.2, 1.0}, s), rosenbrock});
    p.push_back({"HelicalValley" + t, 3, 3, times({-1.0, 0.0, 0.0}, s), helical_valley});
    p.push_back({"PowellSingular" + t, 4, 4, times({3.0, -1.0, 0.0, 1.0}, s), powell_singular});
    p.push_back({"Bard" + t, 15, 3, times({1.0, 1.0, 1.0}, s), bard});
    p.push_back({"KowalikOsborne" + t, 11, 4, times({0.25, 0.39, 0.415, 0.39}, s), kowalik_osborne});
    p.push_back({"BrownDennis" + t, 20, 4, times({25.0, 5.0, -5.0, -1.0}, s), brown_dennis});
    p.push_back({"Gaussian" + t, 15, 3, times({0.4, 1.0, 0.0}, s), gaussian});
    p.push_back({"BrownAlmostLinear" + t, 10, 10, times(std::vector<double>(10, 0.5), s), brown_almost_linear(10)});
    p.push_back({"Box3d" + t, 10, 3, times({0.0, 10.0, 20.0}, s), box3d});
    p.push_back({"FreudensteinRoth" + t, 2, 2, times({0.5, -2.0}, s), freudenstein_roth});
  }
  for (std::size_t i = 0, e = p.size(); i < e; ++i)
    if (p[i].name.find("Tiny") == std::string::npos && p[i].name.find("Huge") == std::string::npos) p.push_back(with_idle(p[i]));
  // Dense problems: rows and columns that fill no whole block, several column groups.
  for (auto [m, n, seed] : {std::tuple{203, 13, 1}, {150, 37, 2}, {64, 1, 3}, {5, 5, 4}, {41, 19, 5}, {97, 16, 6}})
    p.push_back(dense(m, n, seed));
  // A loose tolerance, and none at all for every problem from its usual start, so that
  // only the stringent tests or the evaluation limit end the fit.
  p.push_back({"BardLoose", 15, 3, {1.0, 1.0, 1.0}, bard, 1.0e-2});
  for (const Problem& q : std::vector<Problem>(p.begin(), p.end())) {
    if (q.tol != 1.0e-8 || q.name.find("Times") != std::string::npos) continue;
    Problem z = q;
    z.name += "TolZero";
    z.tol = 0.0;
    if (std::none_of(p.begin(), p.end(), [&z](const Problem& r) { return r.name == z.name; })) p.push_back(z);
  }
  return p;
}

class Synthetic : public ::testing::TestWithParam<Kernels> {};

}  // namespace

TEST_P(Synthetic, EveryProblemCallByCall) {
  std::set<int> endings;
  for (const Problem& pb : problems()) {
    const hhinc::fpmode::Scope ftz(pb.flush);
    const Residuals f = [&pb](const double* x, double* fvec, int) {
      pb.f(x, fvec);
      return 0;
    };
    const Trace expected = solve(Solver::cminpack, f, pb.m, pb.n, pb.start, pb.tol);
    const KernelChoice choice(GetParam());
    EXPECT_TRUE(same_run(expected, solve(Solver::hhinc, f, pb.m, pb.n, pb.start, pb.tol))) << pb.name;
    endings.insert(expected.info);
  }
  // Between them the problems end in every way a fit can end by itself.
  EXPECT_EQ(endings, (std::set<int>{1, 2, 3, 4, 5, 6, 7}));
}

INSTANTIATE_TEST_SUITE_P(Kernels, Synthetic, ::testing::ValuesIn(kernel_sets()),
                         [](const ::testing::TestParamInfo<Kernels>& i) { return kernel_name(i.param); });

namespace {

// Vectors for every path of enorm: empty, zeros, ordinary, tiny (at and below rdwarf,
// subnormal), huge (at and above rgiant / n), their mixtures in every order that changes
// which of the final formulas applies, infinities, NaN and overflow.
std::vector<std::vector<double>> norm_cases() {
  const double rdwarf = 1.82691291192569e-153, rgiant = 1.34078079299426e+153;
  const double inf = std::numeric_limits<double>::infinity(), nan = std::numeric_limits<double>::quiet_NaN();
  std::vector<std::vector<double>> v = {
      {},
      {0.0},
      {0.0, -0.0, 0.0},
      {1.0, -2.0, 3.0},
      {3.0e-160},
      {1.0e-160, -3.0e-161, 0.0, 1.0e-170, 2.0e-160},
      {rdwarf},
      {std::nextafter(rdwarf, 1.0)},
      {rgiant},
      {std::nextafter(rgiant, 0.0)},
      {rgiant / 2.0, rgiant / 2.0},
      {1.0e200},
      {1.0e200, -3.0e199, 2.0e200, 1.0e199},
      {1.0e200, 1.0, 1.0e-200},
      {1.0, 1.0e200},
      {1.0, 1.0e-160},
      {1.0e-100, 1.0e-160},
      {1.0e-160, 1.0e-100, 0.0},
      {4.9e-324, 1.0e-310, -2.0e-315},
      {1.0e-310, 1.0},
      {inf, 1.0},
      {1.0, -inf, 1.0e-200},
      {nan, 1.0},
      {1.0e-160, nan},
      {1.7976931348623157e308, 1.7976931348623157e308},
      {1.0e154, 1.0e154, 1.0e154},
  };
  Lcg r{11};
  for (int n : {7, 64, 1001}) {
    std::vector<double> mixed(n);
    for (auto& x : mixed) {
      const double u = r.next();
      x = u < -0.8 ? 1.0e-160 * u : u > 0.85 ? 1.0e160 * u : u > 0.7 ? 0.0 : u;
    }
    v.push_back(mixed);
  }
  return v;
}

bool same_value(double a, double b) {
  if (std::isnan(a) && std::isnan(b)) return true;  // which NaN is not cminpack's contract
  return std::memcmp(&a, &b, sizeof a) == 0;
}

}  // namespace

TEST(LmdifEnorm, EveryPathAsCminpack) {
  for (bool flush : {false, true}) {
    const hhinc::fpmode::Scope ftz(flush);
    for (const auto& v : norm_cases()) {
      const int n = static_cast<int>(v.size());
      const double expected = ::enorm(n, v.data()), actual = hhinc::solver::enorm(n, v.data());
      EXPECT_TRUE(same_value(expected, actual))
          << "n " << n << (flush ? " flushed" : "") << ": " << hex(expected) << " and " << hex(actual);
    }
  }
}

TEST(LmdifEnorm, ColumnNormsOfEveryKernelSetAsCminpack) {
  // Columns of lengths that fill no whole vector and several, built from the cases
  // above: each column one case repeated, cycled or mixed with its neighbours, so that
  // a vector of four columns meets an exceptional value in one lane only.
  const auto cases = norm_cases();
  for (Kernels k : kernel_sets()) {
    const KernelChoice choice(k);
    const auto& kernels = k == Kernels::plain ? hhinc::solver::detail::plain_kernels()
#if HHINC_SOLVER_X86
                          : k == Kernels::sse2 ? hhinc::solver::detail::sse2_kernels()
                                               : hhinc::solver::detail::avx2_kernels();
#else
                                               : hhinc::solver::detail::plain_kernels();
#endif
    for (int m : {1, 3, 4, 5, 13, 64}) {
      const std::size_t ld = (static_cast<std::size_t>(m) + 3) / 4 * 4;
      const int ncols = static_cast<int>(cases.size()) + 3;
      std::vector<double> store(ld * ncols + 8);
      double* base = store.data();
      while (reinterpret_cast<std::uintptr_t>(base) % 32 != 0) ++base;
      std::vector<double*> cols(ncols);
      for (int c = 0; c < ncols; ++c) {
        cols[c] = base + ld * c;
        const auto& v = cases[static_cast<std::size_t>(c) % cases.size()];
        const auto& w = cases[static_cast<std::size_t>(c + 1) % cases.size()];
        for (int i = 0; i < m; ++i) {
          const auto& src = (i % 3 == 2 && !w.empty()) ? w : v;
          cols[c][i] = src.empty() ? 0.0 : src[static_cast<std::size_t>(i) % src.size()];
        }
      }
      for (bool flush : {false, true}) {
        const hhinc::fpmode::Scope ftz(flush);
        std::vector<double> norms(ncols);
        kernels.column_norms(cols.data(), ncols, m, norms.data());
        for (int c = 0; c < ncols; ++c)
          EXPECT_TRUE(same_value(::enorm(m, cols[c]), norms[c]))
              << kernel_name(k) << " m " << m << " column " << c << (flush ? " flushed" : "");
      }
    }
  }
}

TEST(LmdifInput, ImproperInputReturnsZeroWithoutCalls) {
  const Residuals f = [](const double* x, double* fvec, int) {
    rosenbrock(x, fvec);
    return 0;
  };
  struct Case {
    const char* what;
    int m, n;
    double tol;
    int lwa;  // -1: lmdif1's minimum
  };
  const Case cases[] = {
      {"no variables", 2, 0, 1.0e-8, 10},
      {"negative n", 2, -1, 1.0e-8, 10},
      {"fewer residuals than variables", 1, 2, 1.0e-8, 20},
      {"negative tolerance", 2, 2, -1.0e-8, -1},
      {"work array one short", 2, 2, 1.0e-8, 2 * 2 + 5 * 2 + 2 - 1},
  };
  for (const Case& c : cases) {
    const Trace expected = solve(Solver::cminpack, f, c.m, c.n, {-1.2, 1.0}, c.tol, c.lwa);
    const Trace actual = solve(Solver::hhinc, f, c.m, c.n, {-1.2, 1.0}, c.tol, c.lwa);
    EXPECT_EQ(expected.info, 0) << c.what;
    EXPECT_TRUE(expected.calls.empty()) << c.what;
    EXPECT_TRUE(same_run(expected, actual)) << c.what;
  }
  // A tolerance that is not a number is not negative: both fit as usual.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  EXPECT_TRUE(same_run(solve(Solver::cminpack, f, 2, 2, {-1.2, 1.0}, nan), solve(Solver::hhinc, f, 2, 2, {-1.2, 1.0}, nan)));
}

TEST(LmdifStop, ObjectiveStopsTheSolver) {
  // Stopping at the first call, in the first and the last Jacobian column (x is left
  // with the perturbed element, as in cminpack), at the first trial point, in the
  // second Jacobian and later.
  const int n = 3, m = 15;
  for (int stop_at : {1, 2, n + 1, n + 2, 7, 15}) {
    for (int code : {-1, -7}) {
      Trace runs[2];
      for (Solver s : {Solver::cminpack, Solver::hhinc}) {
        int calls = 0;
        const Residuals f = [&calls, stop_at, code](const double* x, double* fvec, int) {
          bard(x, fvec);
          return ++calls == stop_at ? code : 0;
        };
        runs[s == Solver::hhinc] = solve(s, f, m, n, {1.0, 1.0, 1.0}, 1.0e-8);
      }
      EXPECT_EQ(runs[0].info, code) << stop_at;
      EXPECT_EQ(runs[0].calls.size(), static_cast<std::size_t>(stop_at));
      EXPECT_TRUE(same_run(runs[0], runs[1])) << "stop at call " << stop_at << " with " << code;
    }
  }
}

TEST(LmdifWorkspace, OwnWorkArraysGiveTheSameFit) {
  for (const Problem& pb : problems()) {
    if (pb.name != "Osborne1" && pb.name != "Dense150x37" && pb.name != "LinearRank1ZeroColumns") continue;
    const Residuals f = [&pb](const double* x, double* fvec, int) {
      pb.f(x, fvec);
      return 0;
    };
    const Trace expected = solve(Solver::cminpack, f, pb.m, pb.n, pb.start, pb.tol);
    Trace own;
    Recorder rec{&f, &own, pb.n};
    own.x = pb.start;
    own.fvec.assign(pb.m, 0.0);
    own.info = hhinc::solver::lmdif1(record, &rec, pb.m, pb.n, own.x.data(), own.fvec.data(), pb.tol);
    EXPECT_TRUE(same_run(expected, own)) << pb.name;
  }
  double x[2] = {1.0, 2.0}, fvec[1];
  EXPECT_EQ(hhinc::solver::lmdif1(record, nullptr, 1, 2, x, fvec, 1.0e-8), 0);
}

TEST(LmdifKernels, ChoiceCanBeForcedAndReset) {
  EXPECT_EQ(hhinc::solver::use_kernels(Kernels::plain), Kernels::plain);
  EXPECT_EQ(hhinc::solver::kernels_in_use(), Kernels::plain);
  const Kernels automatic = hhinc::solver::use_kernels(Kernels::automatic);
  EXPECT_NE(automatic, Kernels::automatic);
#if HHINC_SOLVER_X86
  EXPECT_EQ(hhinc::solver::use_kernels(Kernels::sse2), Kernels::sse2);
  EXPECT_EQ(automatic, __builtin_cpu_supports("avx2") ? Kernels::avx2 : Kernels::sse2);
  hhinc::solver::use_kernels(Kernels::automatic);
#endif
  EXPECT_EQ(hhinc::solver::kernels_in_use(), automatic);
}
