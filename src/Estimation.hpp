#pragma once
#include <array>
#include <string>
#include <vector>

#include "ObjFunction.hpp"
#include "Parameters.hpp"
#include "fit/FitSummary.hpp"
#include "solver/Lmdif.hpp"

namespace hhinc {

// An lmdif1 with MINPACK's arguments: the project's own, or cminpack's ::lmdif1 (the same
// iterates to the last bit, several times slower; kept to check the project's against and
// linked only by what offers that check).
using Lmdif1 = int (*)(solver::cminpack_func_mn fcn, void* p, int m, int n, double* x, double* fvec, double tol,
                       int* iwa, double* wa, int lwa);

// How a fit is solved.
struct SolverSettings {
  double tol = param::tol;
  Lmdif1 lmdif = solver::lmdif1;
};

// One fit of the batch run: where it started, how it was solved, its summary (solver
// lmdif1, code the termination code, the objective evaluations the solver made, the 53
// parameters x(1..53) where it ended and the sum of squares there) and the weighted
// residuals at that point, which the result files are written from.
struct Fit {
  std::array<double, param::npar> start{};
  SolverSettings settings;
  fit::FitSummary summary;
  std::vector<double> residuals;
};

// Fits the model to the objective's moments from `start` with MINPACK's lmdif1 (the
// implementation the settings choose), then
// evaluates the objective once more at the estimate, which leaves its profiles at the
// estimate.
Fit estimation(ObjFunction& objective, const std::array<double, param::npar>& start,
               const SolverSettings& settings = {});

// What a termination code says, in words.
const char* info_meaning(int info);
// Codes 1, 2 and 3: the solver met its tolerance. Any other code is not a converged fit.
inline bool converged(int info) { return info >= 1 && info <= 3; }

// The solver's report line: " info is " and the code in 12 columns, with a line feed.
std::string info_line(int info);

}  // namespace hhinc
