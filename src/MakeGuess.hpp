#pragma once
#include <array>

#include "Parameters.hpp"

namespace hhinc {

// The four starting values of the parameter vector.
struct StartingValues {
  double rhoguess = 0, thetaguess = 0, vetaguess = 0, vepsguess = 0;
};

StartingValues makeguess();

// The starting vector x(1..53) (element 0 is x(1)).
std::array<double, param::npar> starting_vector(const StartingValues& guess);

}  // namespace hhinc
