// The factorization's kernels with SSE2 (every x86-64 processor): two columns to a
// vector, each lane carrying one column's sum through the rows in their order.
#include "solver/Kernels.hpp"

#if HHINC_SOLVER_X86
#include <emmintrin.h>

#include <algorithm>

namespace hhinc::solver::detail {

namespace {

// Pairs of columns swept together, so that their sums form independent chains.
constexpr int group = 6;

// Handles the rows that can't be loaded as an aligned pair. The update comes before the product,
// so the dot product sees the updated value, as in the vector loop.
template <bool Upd, bool Dot, int K>
inline void one_row(double* const* c, const double* t, double* acc, int i, const double* up, const double* u) {
  for (int k = 0; k < K; ++k) {
    double v = c[k][i];
    if constexpr (Upd) {
      v = v - t[k] * up[i];
      c[k][i] = v;
    }
    if constexpr (Dot) acc[k] = acc[k] + u[i] * v;
  }
}

// Sweeps G pairs of columns over rows i0 to i1-1. Sums start at zero, pass from acc into vectors
// and back, and reach the caller only when Dot is set.
template <bool Upd, bool Dot, int G>
void sweep_pairs(double* const* c, const double* t, double* sums, int i0, int i1, const double* up, const double* u) {
  constexpr int K = 2 * G;
  double acc[K];
  for (int k = 0; k < K; ++k) acc[k] = 0.0;
  // Aligned loads need an even row index. For i0 = 3 and i1 = 9, h is 4 and e is 8, so rows 3 and
  // 8 go through one_row. The min keeps h from passing i1 when the range is empty and i0 is odd.
  const int h = std::min((i0 + 1) & ~1, i1);
  const int e = h + ((i1 - h) & ~1);
  for (int i = i0; i < h; ++i) one_row<Upd, Dot, K>(c, t, acc, i, up, u);
  if (h < e) {
    __m128d s[G];
    for (int g = 0; g < G; ++g) s[g] = _mm_loadu_pd(acc + 2 * g);
    for (int i = h; i < e; i += 2) {
      // An unused vector may be a null pointer, so it is loaded only when its flag is set.
      const __m128d vu = Dot ? _mm_load_pd(u + i) : _mm_setzero_pd();
      const __m128d vp = Upd ? _mm_load_pd(up + i) : _mm_setzero_pd();
#pragma GCC unroll 8
      for (int g = 0; g < G; ++g) {
        __m128d p[2];
#pragma GCC unroll 2
        for (int q = 0; q < 2; ++q) {
          double* col = c[2 * g + q] + i;
          __m128d a = _mm_load_pd(col);
          if constexpr (Upd) {
            a = _mm_sub_pd(a, _mm_mul_pd(_mm_set1_pd(t[2 * g + q]), vp));
            _mm_store_pd(col, a);
          }
          p[q] = _mm_mul_pd(vu, a);
        }
        // The products are regrouped from one column per vector to one row per vector. Adding the
        // two rows to each other first would change the rounding.
        if constexpr (Dot) {
          // Row i of both columns, then row i + 1.
          s[g] = _mm_add_pd(_mm_add_pd(s[g], _mm_unpacklo_pd(p[0], p[1])), _mm_unpackhi_pd(p[0], p[1]));
        }
      }
    }
    for (int g = 0; g < G; ++g) _mm_storeu_pd(acc + 2 * g, s[g]);
  }
  for (int i = e; i < i1; ++i) one_row<Upd, Dot, K>(c, t, acc, i, up, u);
  if constexpr (Dot)
    for (int k = 0; k < K; ++k) sums[k] = acc[k];
}

// Turns the runtime pair count into a template argument by stepping G down until it matches: pairs
// = 4 goes from 6 through 5 to 4. Needs pairs of at least 1.
template <bool Upd, bool Dot, int G>
void run_pairs(int pairs, double* const* c, const double* t, double* sums, int i0, int i1, const double* up,
               const double* u) {
  if constexpr (G > 1) {
    if (pairs < G) return run_pairs<Upd, Dot, G - 1>(pairs, c, t, sums, i0, i1, up, u);
  }
  sweep_pairs<Upd, Dot, G>(c, t, sums, i0, i1, up, u);
}

template <bool Upd, bool Dot>
void sweep_all(const Sweep& s) {
  constexpr int K = 2 * group;
  double* cols[K];
  double t[K], sums[K];
  for (int c0 = 0; c0 < s.ncols; c0 += K) {
    const int count = std::min(K, s.ncols - c0);
    // With 15 columns the second block has count 3 and 2 pairs. The fourth slot takes the spare
    // column with multiplier zero, and its sum is not copied out.
    const int pairs = (count + 1) / 2;
    for (int k = 0; k < 2 * pairs; ++k) {
      cols[k] = k < count ? s.cols[c0 + k] : s.spare;
      t[k] = Upd && k < count ? s.t[c0 + k] : 0.0;
    }
    run_pairs<Upd, Dot, group>(pairs, cols, t, sums, s.row0, s.rows, s.up, s.u);
    if constexpr (Dot)
      for (int k = 0; k < count; ++k) s.sums[c0 + k] = sums[k];
  }
}

void sweep(const Sweep& s) {
  if (s.up && s.u) sweep_all<true, true>(s);
  else if (s.u) sweep_all<false, true>(s);
  else if (s.up) sweep_all<true, false>(s);
}

// Lanes whose component enorm would add to its intermediate sum, or not at all (zeros).
inline __m128d ordinary(__m128d x, __m128d small, __m128d large) {
  const __m128d ax = _mm_and_pd(x, _mm_castsi128_pd(_mm_set1_epi64x(0x7fffffffffffffffLL)));
  // NaN fails all three comparisons and infinity fails the upper bound, so both are left to
  // add_component.
  return _mm_or_pd(_mm_and_pd(_mm_cmpgt_pd(ax, small), _mm_cmplt_pd(ax, large)), _mm_cmpeq_pd(ax, _mm_setzero_pd()));
}

void column_norms(double* const* cols, int ncols, int m, double* norms) {
  if (m <= 0) {
    for (int k = 0; k < ncols; ++k) norms[k] = 0.0;
    return;
  }
  const double agiant = rgiant / static_cast<double>(m);
  const __m128d small = _mm_set1_pd(rdwarf), large = _mm_set1_pd(agiant);
  const int e = m & ~1;
  int k0 = 0;
  for (; k0 + 2 <= ncols; k0 += 2) {
    const double* a[2] = {cols[k0], cols[k0 + 1]};
    NormSums st[2];
    // While the loop runs, s holds the current sums of squares and st[q].s2 is stale until s is
    // spilled into it.
    __m128d s = _mm_setzero_pd();
    double spill[2];
    for (int i = 0; i < e; i += 2) {
      __m128d x0 = _mm_load_pd(a[0] + i), x1 = _mm_load_pd(a[1] + i);
      const __m128d ok = _mm_and_pd(ordinary(x0, small, large), ordinary(x1, small, large));
      // One unusual value among these four sends both rows of both columns through add_component.
      if (_mm_movemask_pd(ok) == 0x3) {
        x0 = _mm_mul_pd(x0, x0);
        x1 = _mm_mul_pd(x1, x1);
        s = _mm_add_pd(_mm_add_pd(s, _mm_unpacklo_pd(x0, x1)), _mm_unpackhi_pd(x0, x1));
      } else {
        // The sums must be in st before add_component runs and back in s afterwards, or squares
        // would be lost.
        _mm_storeu_pd(spill, s);
        for (int q = 0; q < 2; ++q) st[q].s2 = spill[q];
        for (int r = i; r < i + 2; ++r)
          for (int q = 0; q < 2; ++q) add_component(st[q], a[q][r], agiant);
        for (int q = 0; q < 2; ++q) spill[q] = st[q].s2;
        s = _mm_loadu_pd(spill);
      }
    }
    // finish reads st, so the vector sums go back first. An odd m leaves one last row to add here.
    _mm_storeu_pd(spill, s);
    for (int q = 0; q < 2; ++q) st[q].s2 = spill[q];
    for (int r = e; r < m; ++r)
      for (int q = 0; q < 2; ++q) add_component(st[q], a[q][r], agiant);
    for (int q = 0; q < 2; ++q) norms[k0 + q] = finish(st[q]);
  }
  // An odd last column is done alone, row by row.
  for (; k0 < ncols; ++k0) {
    NormSums st;
    for (int i = 0; i < m; ++i) add_component(st, cols[k0][i], agiant);
    norms[k0] = finish(st);
  }
}

// Only col has to be aligned; w and f are loaded unaligned. Each difference is divided by h, not
// multiplied by a reciprocal, so it rounds as the scalar tail does.
void difference(double* col, const double* w, const double* f, double h, int m) {
  const __m128d vh = _mm_set1_pd(h);
  int i = 0;
  for (; i + 2 <= m; i += 2) _mm_store_pd(col + i, _mm_div_pd(_mm_sub_pd(_mm_loadu_pd(w + i), _mm_loadu_pd(f + i)), vh));
  for (; i < m; ++i) col[i] = (w[i] - f[i]) / h;
}

}  // namespace

const KernelTable& sse2_kernels() {
  static const KernelTable table{sweep, column_norms, difference};
  return table;
}

}  // namespace hhinc::solver::detail

#endif
