#pragma once
// What a fit did, whatever the solver: the batch run's lmdif1, the robust solve of the
// batch model, the general fit of any model and its lmdif1, the bootstrap's and the
// Monte Carlo's fits. Every tool reads a fit through this one summary, and the fit
// record (study/FitRecord.hpp) is filled from it.
#include <cstdio>
#include <string>
#include <vector>

namespace hhinc::fit {

enum class Outcome : int {
  converged = 0,          // a tolerance was met
  iteration_limit = 1,    // stopped at max_iterations without meeting one
  numerical_failure = 2,  // non-finite residuals at the start, or the solver could not go on
  stalled = 3,            // a tolerance was met where the relative gradient is still large
};
// "converged", "iteration limit", "numerical failure", "stalled"
inline const char* outcome_name(Outcome o) {
  switch (o) {
    case Outcome::converged:
      return "converged";
    case Outcome::iteration_limit:
      return "iteration limit";
    case Outcome::numerical_failure:
      return "numerical failure";
    case Outcome::stalled:
      return "stalled";
  }
  return "unknown";
}

// A parameter still moving when a run that did not converge stopped: its change over the
// run's last successful iterations (up to moving_window of them), in the solve's
// coordinates: the factor it was multiplied by for one that enters only squared, else
// the difference.
inline constexpr int moving_window = 10;
struct Moving {
  int parameter = 0;  // 1-based, in the model's parameter order
  bool factor = false;
  double change = 0;  // factor: new / old; else new - old
  int over = 0;       // iterations it was measured over
};

// One run of the robust solve from one initial trust-region radius.
struct RunReport {
  double radius = 0;
  Outcome code = Outcome::numerical_failure;
  std::string message;  // the solver's own account of why it stopped
  int iterations = 0, evaluations = 0, jacobian_evaluations = 0;
  double ssr = 0;
  double relative_gradient = 0;  // at the run's end point
};

inline constexpr const char* robust_solver = "robust";
inline constexpr const char* lmdif1_solver = "lmdif1";

struct FitSummary {
  std::string solver = robust_solver;  // robust_solver or lmdif1_solver
  bool converged = false;
  // robust: an Outcome (0 converged, 1 iteration limit, 2 numerical failure, 3 stalled);
  // lmdif1: its termination code (1..3 converged).
  int code = static_cast<int>(Outcome::numerical_failure);
  std::string outcome;  // in words: robust: the outcome's name and the solver's account
  // Of the kept run. A count of -1 and a gradient of NaN: the solver leaves it out.
  int iterations = 0;
  long evaluations = 0;            // residual evaluations
  long jacobian_evaluations = -1;  // Jacobian evaluations (each with its residuals)
  double ssr = 0;                  // sum of squared weighted residuals at x
  double gradient_norm = 0;        // Euclidean norm of d ssr / dx at x (free parameters)
  double relative_gradient = 0;    // at x, in the solve's coordinates (see point_quality)
  int max_iterations = -1;         // the limit the fit ran with
  // Why a fit that did not converge is no estimate: the outcome, the gradient and the
  // parameters still moving most; empty when converged.
  std::string reason;
  std::vector<Moving> moving;  // largest first, up to 5; empty when converged
  // Every parameter (fixed ones at their values) where the kept run ended: an estimate
  // only when converged.
  std::vector<double> x;
  std::vector<RunReport> runs;  // every run of the robust solve, in the order of its radii

  bool robust() const { return solver == robust_solver; }
  // The code's name: the Outcome's for the robust solve; lmdif1's codes have none.
  std::string code_name() const { return robust() ? outcome_name(static_cast<Outcome>(code)) : std::string(); }
};

// The robust solve's line on standard output: "robust: OUTCOME (code C), N iterations,
// sum of squares S" (S to 17 significant digits) and a line feed.
inline std::string robust_line(const FitSummary& s) {
  char ssr[40];
  std::snprintf(ssr, sizeof ssr, "%.17g", s.ssr);
  return "robust: " + s.code_name() + " (code " + std::to_string(s.code) + "), " + std::to_string(s.iterations) +
         " iterations, sum of squares " + ssr + "\n";
}

// lmdif1's termination code, in the words a summary carries.
inline std::string lmdif1_outcome(int info) { return "lmdif1 termination code " + std::to_string(info); }

}  // namespace hhinc::fit
