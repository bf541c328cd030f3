// lmdif1 step for step as cminpack 1.3.6 computes it (MINPACK's algorithm: Moré, Garbow
// and Hillstrom, Argonne National Laboratory, 1980), the Jacobian's QR factorization
// reorganised:
//  - the Jacobian is stored column by column in an aligned workspace with one more
//    column holding f, which the factorization transforms as lmdif would afterwards, so
//    that Qᵀf comes out of the factorization;
//  - pivoting exchanges column pointers instead of column contents;
//  - step j's reflection is applied to the rows below j lazily: the pass that forms step
//    j + 1's dot products also finishes step j's update, row j being updated at once
//    because the column norms (and so the next pivot) need it;
//  - the kernels run down several columns at a time, each vector lane one column, so
//    every sum still adds its terms one by one in row order.
// All other arithmetic is cminpack's, operation for operation.
#include "solver/Lmdif.hpp"

#include <algorithm>
#include <atomic>
#include <cfloat>
#include <cmath>
#include <cstddef>
#include <limits>
#include <cstring>
#include <memory>
#include <vector>

#include "solver/Kernels.hpp"

namespace hhinc::solver {

namespace {

using detail::NormSums;

constexpr double epsmch = DBL_EPSILON;  // dpmpar(1)
constexpr double dwarf = DBL_MIN;       // dpmpar(2)

// MINPACK's max and min, including which operand they give when a comparison fails.
inline double mp_max(double a, double b) { return a >= b ? a : b; }
inline double mp_min(double a, double b) { return a <= b ? a : b; }

// ---------------------------------------------------------------------------------------
// Kernel choice.

std::atomic<int> forced{static_cast<int>(Kernels::automatic)};

bool has_avx2() {
#if HHINC_SOLVER_X86
  return __builtin_cpu_supports("avx2");
#else
  return false;
#endif
}

Kernels resolve(Kernels k) {
#if HHINC_SOLVER_X86
  if (k == Kernels::avx2 && !has_avx2()) k = Kernels::automatic;
  if (k == Kernels::automatic) k = has_avx2() ? Kernels::avx2 : Kernels::sse2;
#else
  k = Kernels::plain;
#endif
  return k;
}

const detail::KernelTable& table(Kernels k) {
  switch (k) {
#if HHINC_SOLVER_X86
    case Kernels::avx2: return detail::avx2_kernels();
    case Kernels::sse2: return detail::sse2_kernels();
#endif
    default: return detail::plain_kernels();
  }
}

// ---------------------------------------------------------------------------------------
// The workspace of one solve: n + 2 aligned columns (the Jacobian, f, a zero spare) and
// the factorization's bookkeeping.

class Workspace {
public:
  Workspace(int m, int n)
      : m_(m),
        n_(n),
        ld_((static_cast<std::size_t>(m) + detail::column_align - 1) / detail::column_align * detail::column_align),
        store_(ld_ * static_cast<std::size_t>(n + 2) + 8),
        r_(static_cast<std::size_t>(n) * static_cast<std::size_t>(n)),
        col_(static_cast<std::size_t>(n + 1)),
        t_(static_cast<std::size_t>(n + 1)),
        sums_(static_cast<std::size_t>(n + 1)) {
    void* p = store_.data();
    std::size_t space = store_.size() * sizeof(double);
    base_ = static_cast<double*>(std::align(64, ld_ * static_cast<std::size_t>(n + 2) * sizeof(double), p, space));
  }

  int m() const { return m_; }
  int n() const { return n_; }
  // Column j of the Jacobian as fdjac2 fills it (j < n); column n holds f.
  double* column(int j) { return base_ + ld_ * static_cast<std::size_t>(j); }
  double* spare() { return column(n_ + 1); }
  // R, n by n, leading dimension n.
  double* r() { return r_.data(); }
  // By pivot position p < n (and n for f): the column, its pending multiplier, its sum.
  double** col() { return col_.data(); }
  double* t() { return t_.data(); }
  double* sums() { return sums_.data(); }

private:
  int m_, n_;
  std::size_t ld_;
  std::vector<double> store_;
  double* base_ = nullptr;
  std::vector<double> r_;
  std::vector<double*> col_;
  std::vector<double> t_, sums_;
};

// enorm of a(i) - t u(i), i < count (count >= 1): the norm of a column as its pending
// update will leave it.
double enorm_updated(int count, const double* a, double t, const double* u) {
  NormSums st;
  const double agiant = detail::rgiant / static_cast<double>(count);
  for (int i = 0; i < count; ++i) detail::add_component(st, a[i] - t * u[i], agiant);
  return detail::finish(st);
}

// qrfac with pivoting on the Jacobian in w's columns 0..n-1, followed by lmdif's forming
// of Qᵀf on column n (which holds f): ipvt (1-based), rdiag, acnorm and qtf as lmdif
// has them afterwards, R's strict upper triangle in w.r() with rdiag on its diagonal
// (lmdif's fjac after it stores wa1 on the diagonal). wa is qrfac's work array.
void factor(Workspace& w, const detail::KernelTable& kernels, int* ipvt, double* rdiag, double* acnorm, double* wa,
            double* qtf) {
  constexpr double p05 = 0.05;
  const int m = w.m(), n = w.n();
  double** col = w.col();
  double* t = w.t();
  double* sums = w.sums();
  for (int j = 0; j <= n; ++j) {
    col[j] = w.column(j);
    t[j] = 0.0;
  }

  // Initial column norms.
  kernels.column_norms(col, n, m, acnorm);
  for (int j = 0; j < n; ++j) {
    rdiag[j] = acnorm[j];
    wa[j] = rdiag[j];
    ipvt[j] = j + 1;
  }

  // Whether the previous step's reflection still has to be applied below its row, and
  // its vector.
  bool pending = false;
  const double* up = nullptr;
  const int minmn = std::min(m, n);
  for (int j = 0; j < minmn; ++j) {
    // Bring the column of largest norm into the pivot position.
    int kmax = j;
    for (int k = j; k < n; ++k)
      if (rdiag[k] > rdiag[kmax]) kmax = k;
    if (kmax != j) {
      std::swap(col[j], col[kmax]);
      std::swap(t[j], t[kmax]);
      rdiag[kmax] = rdiag[j];
      wa[kmax] = wa[j];
      std::swap(ipvt[j], ipvt[kmax]);
    }

    // The pivot column completed and its norm below the diagonal, in one pass.
    double* const a = col[j];
    double ajnorm;
    {
      NormSums st;
      const double agiant = detail::rgiant / static_cast<double>(m - j);
      if (pending) {
        const double tj = t[j];
        for (int i = j; i < m; ++i) {
          const double v = a[i] - tj * up[i];
          a[i] = v;
          detail::add_component(st, v, agiant);
        }
      } else {
        for (int i = j; i < m; ++i) detail::add_component(st, a[i], agiant);
      }
      ajnorm = detail::finish(st);
    }

    // The Householder vector. lmdif transforms f only where the diagonal it leaves is
    // nonzero: that is 1 + |a(j,j)| / |ajnorm| (at least 1, or NaN) for a transformed
    // column and the zero column itself otherwise, so one test serves both.
    const bool transformed = ajnorm != 0.0;
    if (transformed) {
      if (a[j] < 0.0) ajnorm = -ajnorm;
      for (int i = j; i < m; ++i) a[i] /= ajnorm;
      a[j] += 1.0;
    }

    // Finish the previous step on the other columns and f, and form this step's dot
    // products.
    const detail::Sweep sweep{col + j + 1,           t + j + 1, sums + j + 1, n - j, j, m, pending ? up : nullptr,
                              transformed ? a : nullptr, w.spare()};
    if (sweep.up || sweep.u) kernels.sweep(sweep);

    if (transformed) {
      for (int k = j + 1; k <= n; ++k) {
        double* const b = col[k];
        const double temp = sums[k] / a[j];
        b[j] -= temp * a[j];
        t[k] = temp;
        if (k < n && rdiag[k] != 0.0) {
          const double q = b[j] / rdiag[k];
          rdiag[k] *= std::sqrt(mp_max(0.0, 1.0 - q * q));
          const double d = rdiag[k] / wa[k];
          if (p05 * (d * d) <= epsmch) {
            rdiag[k] = enorm_updated(m - (j + 1), b + j + 1, temp, a + j + 1);
            wa[k] = rdiag[k];
          }
        }
      }
    }
    qtf[j] = col[n][j];
    rdiag[j] = -ajnorm;
    pending = transformed;
    up = a;
  }

  double* r = w.r();
  for (int j = 0; j < n; ++j) {
    for (int i = 0; i < j; ++i) r[i + static_cast<std::size_t>(j) * n] = col[j][i];
    r[j + static_cast<std::size_t>(j) * n] = rdiag[j];
  }
}

// qrsolv.
void qrsolv(int n, double* r, int ldr, const int* ipvt, const double* diag, const double* qtb, double* x,
            double* sdiag, double* wa) {
  constexpr double p5 = 0.5, p25 = 0.25;
  auto R = [r, ldr](int i, int j) -> double& { return r[i + static_cast<std::size_t>(j) * ldr]; };

  // Copy r and (q transpose)*b to preserve input and initialize s; save the diagonal
  // elements of r in x.
  for (int j = 0; j < n; ++j) {
    for (int i = j; i < n; ++i) R(i, j) = R(j, i);
    x[j] = R(j, j);
    wa[j] = qtb[j];
  }

  // Eliminate the diagonal matrix d using Givens rotations.
  for (int j = 0; j < n; ++j) {
    const int l = ipvt[j] - 1;
    if (diag[l] != 0.0) {
      for (int k = j; k < n; ++k) sdiag[k] = 0.0;
      sdiag[j] = diag[l];
      double qtbpj = 0.0;
      for (int k = j; k < n; ++k) {
        if (sdiag[k] == 0.0) continue;
        double sin, cos;
        if (std::fabs(R(k, k)) < std::fabs(sdiag[k])) {
          const double cotan = R(k, k) / sdiag[k];
          sin = p5 / std::sqrt(p25 + p25 * (cotan * cotan));
          cos = sin * cotan;
        } else {
          const double tan = sdiag[k] / R(k, k);
          cos = p5 / std::sqrt(p25 + p25 * (tan * tan));
          sin = cos * tan;
        }
        const double temp = cos * wa[k] + sin * qtbpj;
        qtbpj = -sin * wa[k] + cos * qtbpj;
        wa[k] = temp;
        R(k, k) = cos * R(k, k) + sin * sdiag[k];
        for (int i = k + 1; i < n; ++i) {
          const double ti = cos * R(i, k) + sin * sdiag[i];
          sdiag[i] = -sin * R(i, k) + cos * sdiag[i];
          R(i, k) = ti;
        }
      }
    }
    // Store the diagonal element of s and restore the diagonal element of r.
    sdiag[j] = R(j, j);
    R(j, j) = x[j];
  }

  // Solve the triangular system; if singular, a least squares solution.
  int nsing = n;
  for (int j = 0; j < n; ++j) {
    if (sdiag[j] == 0.0 && nsing == n) nsing = j;
    if (nsing < n) wa[j] = 0.0;
  }
  for (int k = 1; k <= nsing; ++k) {
    const int j = nsing - k;
    double sum = 0.0;
    for (int i = j + 1; i < nsing; ++i) sum += R(i, j) * wa[i];
    wa[j] = (wa[j] - sum) / sdiag[j];
  }
  for (int j = 0; j < n; ++j) x[ipvt[j] - 1] = wa[j];
}

// lmpar.
void lmpar(int n, double* r, int ldr, const int* ipvt, const double* diag, const double* qtb, double delta,
           double* par, double* x, double* sdiag, double* wa1, double* wa2) {
  constexpr double p1 = 0.1, p001 = 0.001;
  auto R = [r, ldr](int i, int j) -> double& { return r[i + static_cast<std::size_t>(j) * ldr]; };

  // The Gauss-Newton direction; a least squares solution if the Jacobian is rank
  // deficient.
  int nsing = n;
  for (int j = 0; j < n; ++j) {
    wa1[j] = qtb[j];
    if (R(j, j) == 0.0 && nsing == n) nsing = j;
    if (nsing < n) wa1[j] = 0.0;
  }
  for (int k = 1; k <= nsing; ++k) {
    const int j = nsing - k;
    wa1[j] /= R(j, j);
    const double temp = wa1[j];
    for (int i = 0; i < j; ++i) wa1[i] -= R(i, j) * temp;
  }
  for (int j = 0; j < n; ++j) x[ipvt[j] - 1] = wa1[j];

  // Evaluate the function at the origin and test for acceptance of the Gauss-Newton
  // direction.
  int iter = 0;
  for (int j = 0; j < n; ++j) wa2[j] = diag[j] * x[j];
  double dxnorm = enorm(n, wa2);
  double fp = dxnorm - delta;
  if (fp > p1 * delta) {
    // A lower bound parl from the Newton step, unless the Jacobian is rank deficient.
    double parl = 0.0;
    if (nsing >= n) {
      for (int j = 0; j < n; ++j) {
        const int l = ipvt[j] - 1;
        wa1[j] = diag[l] * (wa2[l] / dxnorm);
      }
      for (int j = 0; j < n; ++j) {
        double sum = 0.0;
        for (int i = 0; i < j; ++i) sum += R(i, j) * wa1[i];
        wa1[j] = (wa1[j] - sum) / R(j, j);
      }
      const double temp = enorm(n, wa1);
      parl = fp / delta / temp / temp;
    }

    // An upper bound paru.
    for (int j = 0; j < n; ++j) {
      double sum = 0.0;
      for (int i = 0; i <= j; ++i) sum += R(i, j) * qtb[i];
      wa1[j] = sum / diag[ipvt[j] - 1];
    }
    const double gnorm = enorm(n, wa1);
    double paru = gnorm / delta;
    if (paru == 0.0) paru = dwarf / mp_min(delta, p1);

    // par into (parl, paru).
    *par = mp_max(*par, parl);
    *par = mp_min(*par, paru);
    if (*par == 0.0) *par = gnorm / dxnorm;

    for (;;) {
      ++iter;
      if (*par == 0.0) *par = mp_max(dwarf, p001 * paru);
      const double temp = std::sqrt(*par);
      for (int j = 0; j < n; ++j) wa1[j] = temp * diag[j];
      qrsolv(n, r, ldr, ipvt, wa1, qtb, x, sdiag, wa2);
      for (int j = 0; j < n; ++j) wa2[j] = diag[j] * x[j];
      dxnorm = enorm(n, wa2);
      const double fp_old = fp;
      fp = dxnorm - delta;

      // Accept par if the function is small enough; stop also when parl is zero and the
      // function no longer grows toward zero, or after 10 iterations.
      if (std::fabs(fp) <= p1 * delta || (parl == 0.0 && fp <= fp_old && fp_old < 0.0) || iter == 10) break;

      // The Newton correction.
      for (int j = 0; j < n; ++j) {
        const int l = ipvt[j] - 1;
        wa1[j] = diag[l] * (wa2[l] / dxnorm);
      }
      for (int j = 0; j < n; ++j) {
        wa1[j] /= sdiag[j];
        const double tj = wa1[j];
        for (int i = j + 1; i < n; ++i) wa1[i] -= R(i, j) * tj;
      }
      const double tn = enorm(n, wa1);
      const double parc = fp / delta / tn / tn;

      if (fp > 0.0) parl = mp_max(parl, *par);
      if (fp < 0.0) paru = mp_min(paru, *par);
      *par = mp_max(parl, *par + parc);
    }
  }
  if (iter == 0) *par = 0.0;
}

// fdjac2 into the workspace's columns: x(j) moves by h for column j and is restored
// after the call (not when fcn stops the solver, as in cminpack).
int fdjac2(cminpack_func_mn fcn, void* p, int m, int n, double* x, const double* fvec, Workspace& w,
           const detail::KernelTable& kernels, double epsfcn, double* wa) {
  const double eps = std::sqrt(mp_max(epsfcn, epsmch));
  for (int j = 0; j < n; ++j) {
    const double temp = x[j];
    double h = eps * std::fabs(temp);
    if (h == 0.0) h = eps;
    x[j] = temp + h;
    const int iflag = fcn(p, m, n, x, wa, 2);
    if (iflag < 0) return iflag;
    x[j] = temp;
    kernels.difference(w.column(j), wa, fvec, h, m);
  }
  return 0;
}

struct Settings {
  double ftol, xtol, gtol;
  int maxfev;
  double epsfcn, factor;
};

// lmdif with mode 1 (internal scaling) and no printing, as lmdif1 uses it. diag, qtf,
// wa1, wa2, wa3 have length n, wa4 length m.
int lmdif(cminpack_func_mn fcn, void* p, int m, int n, double* x, double* fvec, const Settings& s, double* diag,
          int* ipvt, double* qtf, double* wa1, double* wa2, double* wa3, double* wa4, Workspace& w,
          const detail::KernelTable& kernels) {
  constexpr double p1 = 0.1, p5 = 0.5, p25 = 0.25, p75 = 0.75, p0001 = 1.0e-4;
  int info = 0, iflag = 0, nfev = 0;
  double* const r = w.r();
  auto R = [r, n](int i, int j) { return r[i + static_cast<std::size_t>(j) * n]; };

  // lmdif's own checks of its input cannot fail for what lmdif1 passes.
  iflag = fcn(p, m, n, x, fvec, 1);
  nfev = 1;
  if (iflag < 0) return iflag;
  double fnorm = enorm(m, fvec);

  double par = 0.0, delta = 0.0, xnorm = 0.0;
  int iter = 1;

  for (;;) {
    iflag = fdjac2(fcn, p, m, n, x, fvec, w, kernels, s.epsfcn, wa4);
    nfev += n;
    if (iflag < 0) return iflag;

    // The QR factorization of the Jacobian, and Qᵀf with it.
    std::memcpy(w.column(n), fvec, static_cast<std::size_t>(m) * sizeof(double));
    factor(w, kernels, ipvt, wa1, wa2, wa3, qtf);

    // On the first iteration scale by the norms of the Jacobian's columns, and set the
    // step bound from the norm of the scaled x.
    if (iter == 1) {
      for (int j = 0; j < n; ++j) {
        diag[j] = wa2[j];
        if (wa2[j] == 0.0) diag[j] = 1.0;
      }
      for (int j = 0; j < n; ++j) wa3[j] = diag[j] * x[j];
      xnorm = enorm(n, wa3);
      delta = s.factor * xnorm;
      if (delta == 0.0) delta = s.factor;
    }

    // The norm of the scaled gradient.
    double gnorm = 0.0;
    if (fnorm != 0.0) {
      for (int j = 0; j < n; ++j) {
        const int l = ipvt[j] - 1;
        if (wa2[l] != 0.0) {
          double sum = 0.0;
          for (int i = 0; i <= j; ++i) sum += R(i, j) * (qtf[i] / fnorm);
          gnorm = mp_max(gnorm, std::fabs(sum / wa2[l]));
        }
      }
    }
    if (gnorm <= s.gtol) info = 4;
    if (info != 0) return info;

    for (int j = 0; j < n; ++j) diag[j] = mp_max(diag[j], wa2[j]);

    double ratio;
    do {
      lmpar(n, r, n, ipvt, diag, qtf, delta, &par, wa1, wa2, wa3, wa4);

      // The direction p, x + p and the norm of the scaled p.
      for (int j = 0; j < n; ++j) {
        wa1[j] = -wa1[j];
        wa2[j] = x[j] + wa1[j];
        wa3[j] = diag[j] * wa1[j];
      }
      const double pnorm = enorm(n, wa3);
      if (iter == 1) delta = mp_min(delta, pnorm);

      iflag = fcn(p, m, n, wa2, wa4, 1);
      ++nfev;
      if (iflag < 0) return iflag;
      const double fnorm1 = enorm(m, wa4);

      // Scaled actual and predicted reductions, scaled directional derivative.
      double actred = -1.0;
      if (p1 * fnorm1 < fnorm) {
        const double d = fnorm1 / fnorm;
        actred = 1.0 - d * d;
      }
      for (int j = 0; j < n; ++j) {
        wa3[j] = 0.0;
        const double temp = wa1[ipvt[j] - 1];
        for (int i = 0; i <= j; ++i) wa3[i] += R(i, j) * temp;
      }
      const double temp1 = enorm(n, wa3) / fnorm;
      const double temp2 = (std::sqrt(par) * pnorm) / fnorm;
      const double prered = temp1 * temp1 + temp2 * temp2 / p5;
      const double dirder = -(temp1 * temp1 + temp2 * temp2);

      ratio = 0.0;
      if (prered != 0.0) ratio = actred / prered;

      // Update the step bound.
      if (ratio <= p25) {
        double temp;
        if (actred >= 0.0) temp = p5;
        else temp = p5 * dirder / (dirder + p5 * actred);
        if (p1 * fnorm1 >= fnorm || temp < p1) temp = p1;
        delta = temp * mp_min(delta, pnorm / p1);
        par /= temp;
      } else if (par == 0.0 || ratio >= p75) {
        delta = pnorm / p5;
        par = p5 * par;
      }

      // A successful iteration: x, fvec and their norms.
      if (ratio >= p0001) {
        for (int j = 0; j < n; ++j) {
          x[j] = wa2[j];
          wa2[j] = diag[j] * x[j];
        }
        std::memcpy(fvec, wa4, static_cast<std::size_t>(m) * sizeof(double));
        xnorm = enorm(n, wa2);
        fnorm = fnorm1;
        ++iter;
      }

      // Convergence.
      if (std::fabs(actred) <= s.ftol && prered <= s.ftol && p5 * ratio <= 1.0) info = 1;
      if (delta <= s.xtol * xnorm) info = 2;
      if (std::fabs(actred) <= s.ftol && prered <= s.ftol && p5 * ratio <= 1.0 && info == 2) info = 3;
      if (info != 0) return info;

      // Termination and stringent tolerances.
      if (nfev >= s.maxfev) info = 5;
      if (std::fabs(actred) <= epsmch && prered <= epsmch && p5 * ratio <= 1.0) info = 6;
      if (delta <= epsmch * xnorm) info = 7;
      if (gnorm <= epsmch) info = 8;
      if (info != 0) return info;
    } while (ratio < p0001);
  }
}

}  // namespace

double enorm(int n, const double* x) {
  NormSums st;
  if (n <= 0) return detail::finish(st);
  const double agiant = detail::rgiant / static_cast<double>(n);
  for (int i = 0; i < n; ++i) detail::add_component(st, x[i], agiant);
  return detail::finish(st);
}

namespace {

// lmdif1 once its input is known to be proper; wa holds 5 n + m values: diag, qtf, wa1,
// wa2, wa3 and wa4 in the order lmdif1 divides its work array.
int solve(cminpack_func_mn fcn, void* p, int m, int n, double* x, double* fvec, double tol, int* iwa, double* wa) {
  const Settings s{tol, tol, 0.0, (n + 1) * 200, 0.0, 100.0};
  Workspace w(m, n);
  const int info = lmdif(fcn, p, m, n, x, fvec, s, wa, iwa, wa + n, wa + 2 * n, wa + 3 * n, wa + 4 * n, wa + 5 * n,
                         w, table(kernels_in_use()));
  return info == 8 ? 4 : info;
}

// The length lmdif1 asks of its work array, if it is proper input.
bool proper(int m, int n, double tol, long long lwa) {
  return n > 0 && m >= n && !(tol < 0.0) && lwa >= static_cast<long long>(m) * n + 5LL * n + m;
}

}  // namespace

int lmdif1(cminpack_func_mn fcn, void* p, int m, int n, double* x, double* fvec, double tol, int* iwa, double* wa,
           int lwa) {
  if (!proper(m, n, tol, lwa)) return 0;
  return solve(fcn, p, m, n, x, fvec, tol, iwa, wa);
}

int lmdif1(cminpack_func_mn fcn, void* p, int m, int n, double* x, double* fvec, double tol) {
  // The same limits as with a work array of lmdif1's length.
  if (!proper(m, n, tol, std::numeric_limits<int>::max())) return 0;
  std::vector<int> iwa(static_cast<std::size_t>(n));
  std::vector<double> wa(5 * static_cast<std::size_t>(n) + static_cast<std::size_t>(m));
  return solve(fcn, p, m, n, x, fvec, tol, iwa.data(), wa.data());
}

Kernels use_kernels(Kernels k) {
  forced.store(static_cast<int>(k));
  return resolve(k);
}

Kernels kernels_in_use() { return resolve(static_cast<Kernels>(forced.load())); }

}  // namespace hhinc::solver
