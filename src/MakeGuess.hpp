#pragma once
#include <array>

#include "Parameters.hpp"

namespace hhinc {

// Sets rhoguess, thetaguess, vetaguess and vepsguess.
void makeguess();

// The starting vector x(1..53) (element 0 is x(1)) from the starting-value globals.
std::array<double, param::npar> starting_vector();

}  // namespace hhinc
