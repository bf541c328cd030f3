#pragma once
// The simulator's built-in "true" parameter vector: plausible values for log household
// income, in the estimator's order.
#include <vector>

namespace hhinc::sim {

inline std::vector<double> builtin_truth() {
  std::vector<double> x = {
      0.97, 0.25, 0.10,                   // rho, theta1, theta2
      0.45, 0.004, -0.0001, 0.0, 0.0,     // b0, b1..b4: fixed-effect sd 0.45, a slight rise
      0.13,                               // persistent-shock sd, year 1
      0.95, 0.98, 1.02, 1.05, 1.08, 1.10, 1.12, 1.15, 1.18, 1.22, 1.25,  // its factors, years 2..12
      1.28, 1.30, 1.27, 1.22, 1.17, 1.12, 1.06, 1.00, 0.95, 0.92,        // years 13..22
      0.20,                               // transitory-shock sd, year 1
      0.85, 0.80, 0.88, 0.95, 1.00, 1.05, 1.10, 1.02, 0.98, 1.08, 1.15,  // its factors, years 2..12
      1.22, 1.30, 1.38, 1.40, 1.32, 1.25, 1.18, 1.12, 1.20, 1.28, 1.35,  // years 13..23
  };
  return x;
}

}  // namespace hhinc::sim
