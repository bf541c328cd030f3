// The factorization's kernels with AVX2: four columns to a vector, each lane carrying one
// column's sum through the rows in their order. Compiled for "avx2" alone, never with
// "fma": a fused multiply-add rounds once where the reference rounds twice.
#include "solver/Kernels.hpp"

#if HHINC_SOLVER_X86
#include <immintrin.h>

#include <algorithm>

#define HHINC_AVX2 __attribute__((target("avx2")))
#define HHINC_AVX2_INLINE __attribute__((target("avx2"), always_inline)) inline

namespace hhinc::solver::detail {

namespace {

// Sets of four columns swept together, so that their sums form independent chains.
constexpr int group = 4;

// Rows of a, b, c, d (four consecutive rows of four columns) to columns: afterwards a
// holds the first row of the four columns, b the second, and so on.
HHINC_AVX2_INLINE void transpose(__m256d& a, __m256d& b, __m256d& c, __m256d& d) {
  const __m256d t0 = _mm256_unpacklo_pd(a, b), t1 = _mm256_unpackhi_pd(a, b);
  const __m256d t2 = _mm256_unpacklo_pd(c, d), t3 = _mm256_unpackhi_pd(c, d);
  a = _mm256_permute2f128_pd(t0, t2, 0x20);
  b = _mm256_permute2f128_pd(t1, t3, 0x20);
  c = _mm256_permute2f128_pd(t0, t2, 0x31);
  d = _mm256_permute2f128_pd(t1, t3, 0x31);
}

template <bool Upd, bool Dot, int K>
HHINC_AVX2_INLINE void one_row(double* const* c, const double* t, double* acc, int i, const double* up,
                               const double* u) {
  for (int k = 0; k < K; ++k) {
    double v = c[k][i];
    if constexpr (Upd) {
      v = v - t[k] * up[i];
      c[k][i] = v;
    }
    if constexpr (Dot) acc[k] = acc[k] + u[i] * v;
  }
}

// G sets of four columns, rows i0..i1-1: the rows before the first aligned block and after
// the last one column by column, the blocks four rows at a time.
template <bool Upd, bool Dot, int G>
HHINC_AVX2 void sweep_sets(double* const* c, const double* t, double* sums, int i0, int i1, const double* up,
                           const double* u) {
  constexpr int K = 4 * G;
  double acc[K];
  for (int k = 0; k < K; ++k) acc[k] = 0.0;
  const int h = std::min((i0 + 3) & ~3, i1);
  const int e = h + ((i1 - h) & ~3);
  for (int i = i0; i < h; ++i) one_row<Upd, Dot, K>(c, t, acc, i, up, u);
  if (h < e) {
    __m256d s[G];
    for (int g = 0; g < G; ++g) s[g] = _mm256_loadu_pd(acc + 4 * g);
    for (int i = h; i < e; i += 4) {
      const __m256d vu = Dot ? _mm256_load_pd(u + i) : _mm256_setzero_pd();
      const __m256d vp = Upd ? _mm256_load_pd(up + i) : _mm256_setzero_pd();
#pragma GCC unroll 4
      for (int g = 0; g < G; ++g) {
        __m256d p[4];
#pragma GCC unroll 4
        for (int q = 0; q < 4; ++q) {
          double* col = c[4 * g + q] + i;
          __m256d a = _mm256_load_pd(col);
          if constexpr (Upd) {
            a = _mm256_sub_pd(a, _mm256_mul_pd(_mm256_broadcast_sd(t + 4 * g + q), vp));
            _mm256_store_pd(col, a);
          }
          p[q] = _mm256_mul_pd(vu, a);
        }
        if constexpr (Dot) {
          transpose(p[0], p[1], p[2], p[3]);
          s[g] = _mm256_add_pd(_mm256_add_pd(_mm256_add_pd(_mm256_add_pd(s[g], p[0]), p[1]), p[2]), p[3]);
        }
      }
    }
    for (int g = 0; g < G; ++g) _mm256_storeu_pd(acc + 4 * g, s[g]);
  }
  for (int i = e; i < i1; ++i) one_row<Upd, Dot, K>(c, t, acc, i, up, u);
  if constexpr (Dot)
    for (int k = 0; k < K; ++k) sums[k] = acc[k];
}

template <bool Upd, bool Dot>
HHINC_AVX2 void sweep_all(const Sweep& s) {
  constexpr int K = 4 * group;
  double* cols[K];
  double t[K], sums[K];
  for (int c0 = 0; c0 < s.ncols; c0 += K) {
    const int count = std::min(K, s.ncols - c0);
    const int sets = (count + 3) / 4;
    for (int k = 0; k < 4 * sets; ++k) {
      cols[k] = k < count ? s.cols[c0 + k] : s.spare;
      t[k] = Upd && k < count ? s.t[c0 + k] : 0.0;
    }
    switch (sets) {
      case 1: sweep_sets<Upd, Dot, 1>(cols, t, sums, s.row0, s.rows, s.up, s.u); break;
      case 2: sweep_sets<Upd, Dot, 2>(cols, t, sums, s.row0, s.rows, s.up, s.u); break;
      case 3: sweep_sets<Upd, Dot, 3>(cols, t, sums, s.row0, s.rows, s.up, s.u); break;
      default: sweep_sets<Upd, Dot, 4>(cols, t, sums, s.row0, s.rows, s.up, s.u); break;
    }
    if constexpr (Dot)
      for (int k = 0; k < count; ++k) s.sums[c0 + k] = sums[k];
  }
}
static_assert(group == 4, "sweep_all dispatches one to four sets");

HHINC_AVX2 void sweep(const Sweep& s) {
  if (s.up && s.u) sweep_all<true, true>(s);
  else if (s.u) sweep_all<false, true>(s);
  else if (s.up) sweep_all<true, false>(s);
}

// Lanes whose component enorm would add to its intermediate sum, or not at all (zeros):
// for those the sum of squares is the whole story.
HHINC_AVX2_INLINE __m256d ordinary(__m256d x, __m256d small, __m256d large) {
  const __m256d ax = _mm256_and_pd(x, _mm256_castsi256_pd(_mm256_set1_epi64x(0x7fffffffffffffffLL)));
  const __m256d mid = _mm256_and_pd(_mm256_cmp_pd(ax, small, _CMP_GT_OQ), _mm256_cmp_pd(ax, large, _CMP_LT_OQ));
  return _mm256_or_pd(mid, _mm256_cmp_pd(ax, _mm256_setzero_pd(), _CMP_EQ_OQ));
}

HHINC_AVX2 void column_norms(double* const* cols, int ncols, int m, double* norms) {
  if (m <= 0) {
    for (int k = 0; k < ncols; ++k) norms[k] = 0.0;
    return;
  }
  const double agiant = rgiant / static_cast<double>(m);
  const __m256d small = _mm256_set1_pd(rdwarf), large = _mm256_set1_pd(agiant);
  const int e = m & ~3;
  int k0 = 0;
  for (; k0 + 4 <= ncols; k0 += 4) {
    const double* a[4] = {cols[k0], cols[k0 + 1], cols[k0 + 2], cols[k0 + 3]};
    NormSums st[4];
    __m256d s = _mm256_setzero_pd();
    double spill[4];
    for (int i = 0; i < e; i += 4) {
      __m256d x0 = _mm256_load_pd(a[0] + i), x1 = _mm256_load_pd(a[1] + i);
      __m256d x2 = _mm256_load_pd(a[2] + i), x3 = _mm256_load_pd(a[3] + i);
      const __m256d ok = _mm256_and_pd(_mm256_and_pd(ordinary(x0, small, large), ordinary(x1, small, large)),
                                       _mm256_and_pd(ordinary(x2, small, large), ordinary(x3, small, large)));
      if (_mm256_movemask_pd(ok) == 0xF) {
        x0 = _mm256_mul_pd(x0, x0);
        x1 = _mm256_mul_pd(x1, x1);
        x2 = _mm256_mul_pd(x2, x2);
        x3 = _mm256_mul_pd(x3, x3);
        transpose(x0, x1, x2, x3);
        s = _mm256_add_pd(_mm256_add_pd(_mm256_add_pd(_mm256_add_pd(s, x0), x1), x2), x3);
      } else {
        _mm256_storeu_pd(spill, s);
        for (int q = 0; q < 4; ++q) st[q].s2 = spill[q];
        for (int r = i; r < i + 4; ++r)
          for (int q = 0; q < 4; ++q) add_component(st[q], a[q][r], agiant);
        for (int q = 0; q < 4; ++q) spill[q] = st[q].s2;
        s = _mm256_loadu_pd(spill);
      }
    }
    _mm256_storeu_pd(spill, s);
    for (int q = 0; q < 4; ++q) st[q].s2 = spill[q];
    for (int r = e; r < m; ++r)
      for (int q = 0; q < 4; ++q) add_component(st[q], a[q][r], agiant);
    for (int q = 0; q < 4; ++q) norms[k0 + q] = finish(st[q]);
  }
  for (; k0 < ncols; ++k0) {
    NormSums st;
    for (int i = 0; i < m; ++i) add_component(st, cols[k0][i], agiant);
    norms[k0] = finish(st);
  }
}

HHINC_AVX2 void difference(double* col, const double* w, const double* f, double h, int m) {
  const __m256d vh = _mm256_set1_pd(h);
  int i = 0;
  for (; i + 4 <= m; i += 4)
    _mm256_store_pd(col + i, _mm256_div_pd(_mm256_sub_pd(_mm256_loadu_pd(w + i), _mm256_loadu_pd(f + i)), vh));
  for (; i < m; ++i) col[i] = (w[i] - f[i]) / h;
}

}  // namespace

const KernelTable& avx2_kernels() {
  static const KernelTable table{sweep, column_norms, difference};
  return table;
}

}  // namespace hhinc::solver::detail

#endif
