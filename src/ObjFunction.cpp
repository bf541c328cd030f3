#include "ObjFunction.hpp"

#include <cmath>

#include "Globals.hpp"
#include "ParameterVector.hpp"
#include "platform/FpMode.hpp"

namespace hhinc {

namespace {

// rho^l for l >= 3: binary powering in extended precision, rounded once to double.
double extended_power(double base, int l) {
  long double r = 1.0L, sq = base;
  for (unsigned bits = static_cast<unsigned>(l);;) {
    if (bits & 1u) r = r * sq;
    bits >>= 1;
    if (bits == 0) break;
    sq = sq * sq;
  }
  return static_cast<double>(r);
}

struct Work {
  FArray<double, nyears> objvfe, objveta;
  FArray<double, nages, nyears> objveps;
};

// Variance profiles vz, vu, vy of every age cell and year.
void variance_profiles(xvec::View x, Work& w) {
  const double rho2 = x(xvec::rho) * x(xvec::rho);
  const double th1 = x(xvec::theta1), th1sq = th1 * th1;
  const double th2sq = x(xvec::theta2) * x(xvec::theta2);

  for (int y = 1; y <= nyears; ++y) {
    const double sdfe = x(xvec::b0) * xvec::year_profile(x, y);
    w.objvfe(y) = sdfe * sdfe;
    const double sdeta = x(xvec::sdeta) * xvec::phi(x, y);
    w.objveta(y) = sdeta * sdeta;
    const double sdeps = x(xvec::sdeps) * xvec::pi(x, y);
    const double veps = 0.0 + sdeps * sdeps;  // the age term is 0 in every cell
    for (int a = 1; a <= nages; ++a) w.objveps(a, y) = veps;
  }

  for (int y = 1; y <= nyears; ++y) {
    const int y1 = y > 1 ? y - 1 : 1, y2 = y > 2 ? y - 2 : 1;
    g.vz(1, y) = w.objveta(y);
    for (int a = 2; a <= nages; ++a) g.vz(a, y) = g.vz(a - 1, y1) * rho2 + w.objveta(y);

    g.vu(1, y) = w.objveps(1, y);
    g.vu(2, y) = y == 1 ? (w.objveps(1, 1) * th1) * th1 + w.objveps(2, 1)
                        : w.objveps(2, y) + w.objveps(1, y - 1) * th1sq;
    for (int a = 3; a <= nages; ++a)
      g.vu(a, y) = (w.objveps(a - 1, y1) * th1sq + w.objveps(a, y)) + w.objveps(a - 2, y2) * th2sq;

    for (int a = 1; a <= nages; ++a) g.vy(a, y) = (g.vz(a, y) + w.objvfe(y)) + g.vu(a, y);
  }
}

// Model autocovariances covy(a, y, l) for every lag whose earlier cell lies in the grid.
void autocovariances(xvec::View x, const Work& w) {
  const double rho = x(xvec::rho), rho2 = rho * rho;
  const double th1 = x(xvec::theta1), th2 = x(xvec::theta2);
  double rhopow[nyears + 1] = {};
  for (int l = 3; l < nyears; ++l) rhopow[l] = extended_power(rho, l);

  for (int y = 2; y <= nyears; ++y) {
    // The fixed-effect term depends on the two years only.
    double fe[nyears + 1];
    for (int l = 1; l < y; ++l) fe[l] = std::sqrt(w.objvfe(y) * w.objvfe(y - l));
    const int y2 = y > 2 ? y - 2 : 1;

    g.covy(2, y, 1) = (fe[1] + w.objveps(1, y - 1) * th1) + g.vz(1, y - 1) * rho;
    for (int a = 3; a <= nages; ++a)
      g.covy(a, y, 1) = th1 * (w.objveps(a - 2, y2) * th2 + w.objveps(a - 1, y - 1)) + (fe[1] + g.vz(a - 1, y - 1) * rho);
    if (y >= 3)
      for (int a = 3; a <= nages; ++a)
        g.covy(a, y, 2) = (fe[2] + w.objveps(a - 2, y - 2) * th2) + g.vz(a - 2, y - 2) * rho2;
    for (int l = 3; l < y; ++l)
      for (int a = l + 1; a <= nages; ++a) g.covy(a, y, l) = g.vz(a - l, y - l) * rhopow[l] + fe[l];
  }
}

}  // namespace

void objfunction(int m, int /*n*/, const double* x, double* fvec, int& /*iflag*/) {
  Work w;
  const xvec::View xv{x};
  variance_profiles(xv, w);
  autocovariances(xv, w);

#pragma omp parallel
  {
    fpmode::ensure_flush_to_zero();
#pragma omp for schedule(static)
    for (int k = 1; k <= m; ++k) {
      const int a = g.age(k), y = g.year(k), l = g.lag(k);
      double model;
      if (l == 0) {
        model = g.vy(a, y);
        g.datavy(a, y) = g.cov(k);
      } else {
        model = g.covy(a, y, l);
        g.datacovy(a, y, l) = g.cov(k);
      }
      const double diff = g.cov(k) - model;
      const float weight = std::sqrt(static_cast<float>(g.nobs(k)));
      fvec[k - 1] = diff * static_cast<double>(weight);
    }
  }
}

}  // namespace hhinc
