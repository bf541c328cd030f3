#pragma once
// The model state of a run: one instance, all zero at start, shared by every stage.
#include <cstdint>
#include <vector>

#include "FArray.hpp"
#include "Parameters.hpp"

namespace hhinc {

using param::nages;
using param::nlags;
using param::nyears;

struct Globals {
  // Moment data, one value per moment k; year holds year indexes once loaded.
  FArray<std::int32_t, param::nmoments> age, year, lag, nobs;
  FArray<double, param::nmoments> cov;

  std::int32_t nmoments = 0;  // set by the run driver before estimation
  std::int32_t npar = 0;      // set when estimation begins

  double rhoguess = 0, thetaguess = 0, vetaguess = 0, vepsguess = 0;

  std::vector<double> xfinal;  // the estimate x(1..npar); empty until estimation
  FArray<double, param::nmoments> ffinal;

  // Model and data profiles, rewritten by every objective evaluation.
  FArray<double, nages, nyears> vz, vu, vy, datavy;
  FArray<double, nages, nyears, nlags> covy, datacovy;

  // Named components of the estimate.
  double rho = 0, theta1 = 0, theta2 = 0;
  double b0 = 0, b1 = 0, b2 = 0, b3 = 0, b4 = 0;
  double omega = 0, vph = 0, covph = 0;
  double varalpha = 0, vareta = 0;
  FArray<double, nyears> vfe, veta, phi, pi, vepsyear, dbscale;
  FArray<double, nages> vepsage, vareps_vec;
  FArray<double, nages, nyears> veps;
};

extern Globals g;

// Back to the state at program start (for running stages more than once in one process).
void reset_globals();

}  // namespace hhinc
