#pragma once

namespace hhinc {

// Fits the model from the starting vector with MINPACK's lmdif1, prints the termination
// code, keeps the estimate in xfinal, unpacks it into the named components and evaluates
// the objective once more at xfinal into ffinal. The code line goes to standard output
// unless print_code is false.
void estimation(bool print_code = true);

// What the solver reported in the last estimation.
struct FitSummary {
  int info = 0;          // termination code
  long evaluations = 0;  // objective evaluations made by the solver
};
const FitSummary& last_fit();

// The named components (rho, ..., vfe, veta, veps, varalpha, ...) from an estimate
// e(1..53) (e[0] is e(1)).
void unpack_estimate(const double* e);

}  // namespace hhinc
