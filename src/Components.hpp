#pragma once
// The named variance components of an estimate.
#include "FArray.hpp"
#include "Parameters.hpp"

namespace hhinc {

struct Components {
  double rho = 0, theta1 = 0, theta2 = 0;
  double b0 = 0, b1 = 0, b2 = 0, b3 = 0, b4 = 0;
  double omega = 0, vph = 0, covph = 0;  // always 0
  double varalpha = 0, vareta = 0;        // means over the years of vfe and veta
  // Variances by year: fixed effect, persistent shock, transitory shock.
  FArray<double, param::nyears> vfe, veta, vepsyear;
  FArray<double, param::nyears> phi, pi;  // year factors of the shock sds, 1 in year 1
  FArray<double, param::nyears> dbscalepers, dbscalefe;  // 1 in every year
  FArray<double, param::nages> vepsage;                  // 0 in every age cell
  FArray<double, param::nages> vareps_vec;               // mean of vepsyear plus vepsage
  FArray<double, param::nages, param::nyears> veps;      // vepsyear(y) + vepsage(a)
};

// The components of an estimate e(1..53) (e[0] is e(1)).
Components unpack_estimate(const double* e);

}  // namespace hhinc
