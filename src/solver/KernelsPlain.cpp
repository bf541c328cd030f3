// The factorization's kernels in plain C++, one column at a time: the reference the
// vector variants are checked against, and the kernels where no vector unit is known.
#include "solver/Kernels.hpp"

namespace hhinc::solver::detail {

namespace {

void sweep(const Sweep& s) {
  for (int k = 0; k < s.ncols; ++k) {
    double* a = s.cols[k];
    double sum = 0.0;
    for (int i = s.row0; i < s.rows; ++i) {
      double v = a[i];
      if (s.up) {
        v = v - s.t[k] * s.up[i];
        a[i] = v;
      }
      if (s.u) sum = sum + s.u[i] * v;
    }
    if (s.u) s.sums[k] = sum;
  }
}

void column_norms(double* const* cols, int ncols, int m, double* norms) {
  if (m <= 0) {
    for (int k = 0; k < ncols; ++k) norms[k] = 0.0;
    return;
  }
  const double agiant = rgiant / static_cast<double>(m);
  for (int k = 0; k < ncols; ++k) {
    NormSums st;
    for (int i = 0; i < m; ++i) add_component(st, cols[k][i], agiant);
    norms[k] = finish(st);
  }
}

void difference(double* col, const double* w, const double* f, double h, int m) {
  for (int i = 0; i < m; ++i) col[i] = (w[i] - f[i]) / h;
}

}  // namespace

const KernelTable& plain_kernels() {
  static const KernelTable table{sweep, column_norms, difference};
  return table;
}

}  // namespace hhinc::solver::detail
