#include "ObjFunction.hpp"

#include <omp.h>

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>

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

// Where each moment's model and data values live and its weight: fixed by the moment
// data, so formed once per data set rather than on every call.
struct MomentIndex {
  bool built = false;
  // Moments 1..data_written have stored their data values in datavy/datacovy. Nothing
  // else writes those cells and the moment data do not change once indexed, so later
  // calls would store the same bits again; they skip it.
  int data_written = 0;
  const double* model[param::nmoments];  // its cell of vy or covy
  double* data[param::nmoments];         // its cell of datavy or datacovy
  float weight[param::nmoments];       // single-precision root of the count
};
MomentIndex moment_index;

// In checked builds: the index must describe the moment arrays as they stand.
void check_index(int m) {
  if constexpr (HHINC_CHECKED_INDEX) {
    if (m > param::nmoments) std::abort();
    for (int k = 1; k <= m; ++k) {
      const int a = g.age(k), y = g.year(k), l = g.lag(k);
      if (a < 1 || a > nages || y < 1 || y > nyears || l < 0 || l > nlags) std::abort();
      if (moment_index.model[k - 1] != (l == 0 ? &g.vy(a, y) : &g.covy(a, y, l))) std::abort();
      const float w = std::sqrt(static_cast<float>(g.nobs(k)));
      if (std::memcmp(&moment_index.weight[k - 1], &w, sizeof w) != 0) std::abort();
    }
  }
}

// The working arrays of one call, rebuilt in full by every call; kept in static storage
// so that a call neither allocates nor clears them. The transitory-shock variance
// objveps(a, y) is an age term (0 in every cell) plus a year term, so it is the same for
// every age cell and is held once per year.
struct Work {
  FArray<double, nyears> objvfe, objveta, objveps;
};
Work work;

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
    w.objveps(y) = 0.0 + sdeps * sdeps;
  }

  for (int y = 1; y <= nyears; ++y) {
    const int y1 = y > 1 ? y - 1 : 1, y2 = y > 2 ? y - 2 : 1;
    g.vz(1, y) = w.objveta(y);
    for (int a = 2; a <= nages; ++a) g.vz(a, y) = g.vz(a - 1, y1) * rho2 + w.objveta(y);

    g.vu(1, y) = w.objveps(y);
    g.vu(2, y) = y == 1 ? (w.objveps(1) * th1) * th1 + w.objveps(1) : w.objveps(y) + w.objveps(y - 1) * th1sq;
    // From age cell 3 on, every cell of a year has the same shocks behind it.
    const double vu3 = (w.objveps(y1) * th1sq + w.objveps(y)) + w.objveps(y2) * th2sq;
    for (int a = 3; a <= nages; ++a) g.vu(a, y) = vu3;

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

    g.covy(2, y, 1) = (fe[1] + w.objveps(y - 1) * th1) + g.vz(1, y - 1) * rho;
    // The transitory terms depend on the year only.
    const double ma1 = th1 * (w.objveps(y2) * th2 + w.objveps(y - 1));
    for (int a = 3; a <= nages; ++a) g.covy(a, y, 1) = ma1 + (fe[1] + g.vz(a - 1, y - 1) * rho);
    if (y >= 3) {
      const double ma2 = fe[2] + w.objveps(y - 2) * th2;
      for (int a = 3; a <= nages; ++a) g.covy(a, y, 2) = ma2 + g.vz(a - 2, y - 2) * rho2;
    }
    for (int l = 3; l < y; ++l)
      for (int a = l + 1; a <= nages; ++a) g.covy(a, y, l) = g.vz(a - l, y - l) * rhopow[l] + fe[l];
  }
}

}  // namespace

void index_moments() {
  for (int k = 1; k <= param::nmoments; ++k) {
    const int a = g.age(k), y = g.year(k), l = g.lag(k);
    // Labels outside the grid (rejected by the loader) point nowhere.
    const bool inside = a >= 1 && a <= nages && y >= 1 && y <= nyears && l >= 0 && l <= nlags;
    moment_index.model[k - 1] = !inside ? nullptr : l == 0 ? &g.vy(a, y) : &g.covy(a, y, l);
    moment_index.data[k - 1] = !inside ? nullptr : l == 0 ? &g.datavy(a, y) : &g.datacovy(a, y, l);
    moment_index.weight[k - 1] = std::sqrt(static_cast<float>(g.nobs(k)));
  }
  moment_index.built = true;
  moment_index.data_written = 0;
}

void forget_moment_index() {
  moment_index.built = false;
  moment_index.data_written = 0;
}

namespace {
int forced_team = 0;
}

void set_residual_team(int team) { forced_team = team; }

int residual_team(int m) {
  if (forced_team > 0) return forced_team;
  // Below `grain` moments per worker, waking a team costs more than the loop: one
  // moment takes a few nanoseconds, a fork and join on sleeping workers tens of
  // microseconds. So the loop stays on the calling thread for this system's moment set
  // and spreads only over inputs large enough to pay, never over more processors than
  // are idle.
  constexpr int grain = 16384;
  const int wanted = m / grain;
  if (wanted < 2) return 1;
  static const int online = static_cast<int>(std::max(1L, ::sysconf(_SC_NPROCESSORS_ONLN)));
  double load = 0;
  int idle = online;
  if (::getloadavg(&load, 1) == 1) idle = std::max(1, online - static_cast<int>(load));
  return std::max(1, std::min({wanted, omp_get_max_threads(), idle}));
}

void objfunction(int m, int /*n*/, const double* x, double* fvec, int& /*iflag*/) {
  Work& w = work;
  const xvec::View xv{x};
  variance_profiles(xv, w);
  autocovariances(xv, w);
  if (m <= 0) return;
  if (!moment_index.built) index_moments();  // first use without a loader
  check_index(m);

  const int team = residual_team(m);
  const double* const cov = g.cov.data();
  const int data_from = moment_index.data_written;
#pragma omp parallel num_threads(team) if (team > 1)
  {
    fpmode::ensure_flush_to_zero();
#pragma omp for schedule(static) nowait
    for (int k = 0; k < m; ++k) {
      const double diff = cov[k] - *moment_index.model[k];
      fvec[k] = diff * static_cast<double>(moment_index.weight[k]);
    }
    if (data_from < m) {
      // Same count and schedule as the loop above: each worker meets its own moments.
#pragma omp for schedule(static)
      for (int k = 0; k < m; ++k)
        if (k >= data_from) *moment_index.data[k] = cov[k];
    }
  }
  moment_index.data_written = std::max(data_from, m);
}

}  // namespace hhinc
