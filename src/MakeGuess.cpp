#include "MakeGuess.hpp"

#include <cmath>

#include "Globals.hpp"
#include "ParameterVector.hpp"

namespace hhinc {

void makeguess() {
  // Single-precision constants, widened: the square roots are taken in single precision.
  g.vetaguess = static_cast<double>(std::sqrt(0.02f));
  g.vepsguess = static_cast<double>(std::sqrt(0.05f));
  g.rhoguess = static_cast<double>(0.95f);
  g.thetaguess = static_cast<double>(0.2f);
}

std::array<double, param::npar> starting_vector() {
  std::array<double, param::npar> x{};
  auto at = [&x](int i) -> double& { return x[static_cast<std::size_t>(i - 1)]; };
  at(xvec::rho) = g.rhoguess;
  at(xvec::theta1) = g.thetaguess;
  at(xvec::theta2) = g.thetaguess;
  at(xvec::b0) = static_cast<double>(0.1f);
  at(xvec::b1) = static_cast<double>(0.01f);
  at(xvec::b2) = at(xvec::b3) = at(xvec::b4) = 0.0;
  at(xvec::sdeta) = g.vetaguess;
  for (int i = 10; i <= 30; ++i) at(i) = 1.0;
  for (int i = xvec::sdeps; i <= param::npar; ++i) at(i) = g.vepsguess;
  return x;
}

}  // namespace hhinc
