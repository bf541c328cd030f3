/*
 * Runs one least-squares fit of the model with a MINPACK-style solver and puts its termination
 * code into words. The solver reaches the objective through a C callback, with the objective as
 * its opaque pointer, and works in place on a copy of the starting vector. The objective is shared
 * state: it is evaluated once more after the solver returns, so that its residuals and profiles
 * belong to the estimate and not to the last trial point.
 */
#include "Estimation.hpp"

#include <limits>
#include <memory>
#include <string>

#include "platform/FpMode.hpp"
#include "platform/NumberFormat.hpp"
#include "solver/Lmdif.hpp"

namespace hhinc {

Fit estimation(ObjFunction& objective, const std::array<double, param::npar>& start, const SolverSettings& settings) {
  fpmode::ensure_flush_to_zero();
  Fit fit;
  fit.start = start;
  fit.settings = settings;
  const int n = param::npar, m = objective.moments().count();

  std::vector<double> x(start.begin(), start.end());
  std::vector<double> fvec(static_cast<std::size_t>(m));
  objective.objfunction(m, n, x.data(), fvec.data(), 1);

  // The least length lmdif1 accepts: with 7912 moments and 53 parameters, 419336 + 265 + 7912 =
  // 427513 doubles.
  const int lwa = m * n + 5 * n + m;
  std::vector<int> iwa(static_cast<std::size_t>(n));
  // Not zeroed: both solvers write their work array before reading it, and the project's
  // never touches the m n values that hold cminpack's Jacobian, so they cost no memory.
  const auto wa = std::make_unique_for_overwrite<double[]>(static_cast<std::size_t>(lwa));
  // The evaluations are taken as a difference, so calls counted before this solve are left out.
  const long calls_before = objective.solver_calls();
  fit::FitSummary& s = fit.summary;
  s.solver = fit::lmdif1_solver;
  s.code = settings.lmdif(ObjFunction::solver_callback, &objective, m, n, x.data(), fvec.data(), settings.tol,
                          iwa.data(), wa.get(), lwa);
  s.evaluations = objective.solver_calls() - calls_before;
  s.converged = converged(s.code);
  s.outcome = fit::lmdif1_outcome(s.code);
  s.iterations = -1;  // lmdif1 reports no iteration count, nor a gradient
  s.gradient_norm = s.relative_gradient = std::numeric_limits<double>::quiet_NaN();

  s.x = x;
  fit.residuals.assign(static_cast<std::size_t>(m), 0.0);
  objective.objfunction(m, n, s.x.data(), fit.residuals.data(), 1);
  s.ssr = 0;
  for (double f : fit.residuals) s.ssr += f * f;
  return fit;
}

const char* info_meaning(int info) {
  switch (info) {
    case 0: return "improper input";
    case 1: return "the actual and predicted relative reductions in the sum of squares are at most the tolerance";
    case 2: return "the relative change between two consecutive iterates is at most the tolerance";
    case 3: return "both the sum of squares and the iterates have converged";
    case 4: return "the residuals are orthogonal to the Jacobian: no direction improves the fit";
    // lmdif1 allows 200 (n + 1) evaluations: 200 x 54 for the 53 parameters.
    case 5: return "the limit of 10800 objective evaluations was reached";
    case 6: return "the tolerance is too small: the sum of squares cannot be reduced further";
    case 7: return "the tolerance is too small: the estimate cannot be improved further";
    // MINPACK returns a negative code when the callback asks to stop.
    default: return "the solver was asked to stop";
  }
}

std::string info_line(int info) { return " info is " + format::integer(info, 12) + "\n"; }

}  // namespace hhinc
