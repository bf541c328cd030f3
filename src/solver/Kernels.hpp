#pragma once
// Internals of the solver shared by its kernels: enorm's accumulation, and the column
// operations of the factorization in one variant per instruction set. Every variant
// performs the same roundings in the same order; only how many columns share an
// instruction differs.
#include <cmath>

namespace hhinc::solver::detail {

// enorm's thresholds between small, intermediate and large components (cminpack's values
// for double precision).
inline constexpr double rdwarf = 1.82691291192569e-153;
inline constexpr double rgiant = 1.34078079299426e+153;

// enorm's three scaled sums of squares.
struct NormSums {
  double s1 = 0.0, s2 = 0.0, s3 = 0.0, x1max = 0.0, x3max = 0.0;
};

// Adds one component as enorm does; agiant is rgiant over the vector's length.
inline void add_component(NormSums& s, double x, double agiant) {
  const double xabs = std::fabs(x);
  if (xabs >= agiant) {
    if (xabs > s.x1max) {
      const double d = s.x1max / xabs;
      s.s1 = 1.0 + s.s1 * (d * d);
      s.x1max = xabs;
    } else {
      const double d = xabs / s.x1max;
      s.s1 += d * d;
    }
  } else if (xabs <= rdwarf) {
    if (xabs > s.x3max) {
      const double d = s.x3max / xabs;
      s.s3 = 1.0 + s.s3 * (d * d);
      s.x3max = xabs;
    } else if (xabs != 0.0) {
      const double d = xabs / s.x3max;
      s.s3 += d * d;
    }
  } else {
    s.s2 += xabs * xabs;
  }
}

// The norm from the sums.
inline double finish(const NormSums& s) {
  if (s.s1 != 0.0) return s.x1max * std::sqrt(s.s1 + (s.s2 / s.x1max) / s.x1max);
  if (s.s2 != 0.0) {
    if (s.s2 >= s.x3max) return std::sqrt(s.s2 * (1.0 + (s.x3max / s.s2) * (s.x3max * s.s3)));
    return std::sqrt(s.x3max * ((s.s2 / s.x3max) + (s.x3max * s.s3)));
  }
  return s.x3max * std::sqrt(s.s3);
}

// Columns live in one workspace, each 32-byte aligned with a leading dimension that is a
// multiple of 4, so that rows 4k..4k+3 of any column form one aligned vector.
inline constexpr int column_align = 4;

// One pass of the factorization over a set of columns, rows row0..rows-1:
//   a(i) = a(i) - t * up(i)      when up is given (the previous step's reflection,
//                                completed on the rows it had left), then
//   sum  = sum + u(i) * a(i)     when u is given (this step's dot products, in row order
//                                from 0).
struct Sweep {
  double* const* cols;  // ncols columns
  const double* t;      // per column: the previous step's multiplier (used with up)
  double* sums;         // per column: the dot product (written with u)
  int ncols;
  int row0, rows;
  const double* up;  // or null
  const double* u;   // or null
  double* spare;     // a scratch column, zero at first, that kernels may pad with
};

struct KernelTable {
  void (*sweep)(const Sweep& s);
  // enorm of each of ncols columns over rows 0..m-1.
  void (*column_norms)(double* const* cols, int ncols, int m, double* norms);
  // Forward differences: col(i) = (w(i) - f(i)) / h for i < m.
  void (*difference)(double* col, const double* w, const double* f, double h, int m);
};

const KernelTable& plain_kernels();
#if defined(__x86_64__) || defined(__i386__)
#define HHINC_SOLVER_X86 1
const KernelTable& sse2_kernels();
const KernelTable& avx2_kernels();
#endif

}  // namespace hhinc::solver::detail
