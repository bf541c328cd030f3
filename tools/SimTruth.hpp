#pragma once
// The simulator's built-in "true" parameter vector: plausible values for log household
// income, placed by the estimator's parameter layout.
#include <vector>

#include "ParameterVector.hpp"

namespace hhinc::sim {

inline std::vector<double> builtin_truth() {
  std::vector<double> x(param::npar, 0.0);
  auto at = [&x](int i) -> double& { return x[static_cast<std::size_t>(i - 1)]; };
  at(xvec::rho) = 0.97;
  at(xvec::theta1) = 0.25;
  at(xvec::theta2) = 0.10;
  // Fixed-effect sd 0.45 with a slight rise over the years.
  at(xvec::b0) = 0.45;
  at(xvec::b1) = 0.004;
  at(xvec::b2) = -0.0001;
  at(xvec::b3) = 0.0;
  at(xvec::b4) = 0.0;
  at(xvec::sdeta) = 0.13;
  const double phi[] = {0.95, 0.98, 1.02, 1.05, 1.08, 1.10, 1.12, 1.15, 1.18, 1.22, 1.25,  // years 2..12
                        1.28, 1.30, 1.27, 1.22, 1.17, 1.12, 1.06, 1.00, 0.95, 0.92};       // years 13..22
  for (int y = 2; y <= param::nyears - 1; ++y) at(xvec::sdeta + y - 1) = phi[y - 2];
  at(xvec::sdeps) = 0.20;
  const double pi[] = {0.85, 0.80, 0.88, 0.95, 1.00, 1.05, 1.10, 1.02, 0.98, 1.08, 1.15,  // years 2..12
                       1.22, 1.30, 1.38, 1.40, 1.32, 1.25, 1.18, 1.12, 1.20, 1.28, 1.35}; // years 13..23
  for (int y = 2; y <= param::nyears; ++y) at(xvec::sdeps + y - 1) = pi[y - 2];
  return x;
}

}  // namespace hhinc::sim
