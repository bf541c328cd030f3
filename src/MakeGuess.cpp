/*
 * Builds the parameter vector that estimation starts from: four scalar guesses are spread over
 * their blocks, and the other entries get fixed values.
 */
#include "MakeGuess.hpp"

#include <cmath>

#include "ParameterVector.hpp"

namespace hhinc {

StartingValues makeguess() {
  // Single-precision constants, widened: the square roots are taken in single precision.
  StartingValues s;
  s.vetaguess = static_cast<double>(std::sqrt(0.02f));
  s.vepsguess = static_cast<double>(std::sqrt(0.05f));
  // Widening keeps the float's rounding: 0.95f becomes about 0.949999988, so a double literal here
  // would shift the starting point.
  s.rhoguess = static_cast<double>(0.95f);
  s.thetaguess = static_cast<double>(0.2f);
  return s;
}

std::array<double, param::npar> starting_vector(const StartingValues& guess) {
  std::array<double, param::npar> x{};
  auto at = [&x](int i) -> double& { return x[static_cast<std::size_t>(i - 1)]; };
  at(xvec::rho) = guess.rhoguess;
  at(xvec::theta1) = guess.thetaguess;
  at(xvec::theta2) = guess.thetaguess;
  at(xvec::b0) = static_cast<double>(0.1f);
  at(xvec::b1) = static_cast<double>(0.01f);
  at(xvec::b2) = at(xvec::b3) = at(xvec::b4) = 0.0;
  at(xvec::sdeta) = guess.vetaguess;
  // This fill and the next rely on sdeta preceding sdeps; an index neither reaches stays 0.
  for (int i = xvec::sdeta + 1; i < xvec::sdeps; ++i) at(i) = 1.0;
  for (int i = xvec::sdeps; i <= param::npar; ++i) at(i) = guess.vepsguess;
  return x;
}

}  // namespace hhinc
