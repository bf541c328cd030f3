#include "ObjFunction.hpp"

#include <omp.h>

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "ExtendedPower.hpp"
#include "ParameterVector.hpp"
#include "platform/FpMode.hpp"

namespace hhinc {

namespace {

// The year variances of one call. The transitory-shock variance objveps(a, y) is an age
// term (0 in every cell) plus a year term, so it is the same for every age cell and is
// held once per year.
struct Work {
  FArray<double, nyears> objvfe, objveta, objveps;
};

// Variance profiles vz, vu, vy of every age cell and year.
void variance_profiles(xvec::View x, Work& w, ModelProfiles& p) {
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
    p.vz(1, y) = w.objveta(y);
    for (int a = 2; a <= nages; ++a) p.vz(a, y) = p.vz(a - 1, y1) * rho2 + w.objveta(y);

    p.vu(1, y) = w.objveps(y);
    p.vu(2, y) = y == 1 ? (w.objveps(1) * th1) * th1 + w.objveps(1) : w.objveps(y) + w.objveps(y - 1) * th1sq;
    // From age cell 3 on, every cell of a year has the same shocks behind it.
    const double vu3 = (w.objveps(y1) * th1sq + w.objveps(y)) + w.objveps(y2) * th2sq;
    for (int a = 3; a <= nages; ++a) p.vu(a, y) = vu3;

    for (int a = 1; a <= nages; ++a) p.moments(a, y, 0) = (p.vz(a, y) + w.objvfe(y)) + p.vu(a, y);
  }
}

// Model autocovariances covy(a, y, l) for every lag whose earlier cell lies in the grid.
void autocovariances(xvec::View x, const Work& w, ModelProfiles& p) {
  const double rho = x(xvec::rho), rho2 = rho * rho;
  const double th1 = x(xvec::theta1), th2 = x(xvec::theta2);
  double rhopow[nyears + 1] = {};
  for (int l = 3; l < nyears; ++l) rhopow[l] = extended_power(rho, l);

  for (int y = 2; y <= nyears; ++y) {
    // The fixed-effect term depends on the two years only.
    double fe[nyears + 1];
    for (int l = 1; l < y; ++l) fe[l] = std::sqrt(w.objvfe(y) * w.objvfe(y - l));
    const int y2 = y > 2 ? y - 2 : 1;

    p.moments(2, y, 1) = (fe[1] + w.objveps(y - 1) * th1) + p.vz(1, y - 1) * rho;
    // The transitory terms depend on the year only.
    const double ma1 = th1 * (w.objveps(y2) * th2 + w.objveps(y - 1));
    for (int a = 3; a <= nages; ++a) p.moments(a, y, 1) = ma1 + (fe[1] + p.vz(a - 1, y - 1) * rho);
    if (y >= 3) {
      const double ma2 = fe[2] + w.objveps(y - 2) * th2;
      for (int a = 3; a <= nages; ++a) p.moments(a, y, 2) = ma2 + p.vz(a - 2, y - 2) * rho2;
    }
    for (int l = 3; l < y; ++l)
      for (int a = l + 1; a <= nages; ++a) p.moments(a, y, l) = p.vz(a - l, y - l) * rhopow[l] + fe[l];
  }
}

}  // namespace

int residual_team(int m) {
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

void model_profiles(const double* x, ModelProfiles& out) {
  Work w;
  const xvec::View xv{x};
  variance_profiles(xv, w, out);
  autocovariances(xv, w, out);
}

ObjFunction::ObjFunction(const Moments& moments)
    : moments_(moments), profiles_(std::make_unique<ModelProfiles>()) {}

int ObjFunction::solver_callback(void* self, int m, int n, const double* x, double* fvec, int iflag) {
  auto& f = *static_cast<ObjFunction*>(self);
  ++f.solver_calls_;
  f.objfunction(m, n, x, fvec, iflag);
  return 0;
}

void ObjFunction::objfunction(int m, int /*n*/, const double* x, double* fvec, int /*iflag*/) {
  // The calling thread may be any thread of the process; the run's mode holds on each.
  fpmode::ensure_flush_to_zero();
  model_profiles(x, *profiles_);
  if (m <= 0) return;
  if constexpr (HHINC_CHECKED_INDEX) {
    if (m > moments_.count()) std::abort();
  }

  const int team = forced_team_ > 0 ? forced_team_ : residual_team(m);
  const double* const cov = moments_.data().cov.data();
  const double* const model = profiles_->moments.data();
  const Moments& mo = moments_;
#pragma omp parallel num_threads(team) if (team > 1)
  {
    fpmode::ensure_flush_to_zero();
#pragma omp for schedule(static)
    for (int k = 0; k < m; ++k) {
      const double diff = cov[k] - model[mo.cell(k + 1)];
      fvec[k] = diff * static_cast<double>(mo.weight(k + 1));
    }
  }
}

}  // namespace hhinc
