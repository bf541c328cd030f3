#pragma once
#include <memory>

#include "Moments.hpp"
#include "Profiles.hpp"

namespace hhinc {

// The model profiles at x(1..53) (x[0] is x(1)): variance profiles vz, vu, vy, then the
// autocovariances covy of every lag whose earlier cell lies in the grid. Writes every
// cell the model defines and no other.
void model_profiles(const double* x, ModelProfiles& out);

// The weighted residuals of one moment set. Owns the profiles of its last evaluation;
// reads the moments, which must outlive it. One instance serves one solve at a time;
// instances share nothing, so separate fits may run on separate threads.
class ObjFunction {
public:
  explicit ObjFunction(const Moments& moments);

  // fvec(k) = (cov(k) - model value) * sqrt(nobs(k)) for k = 1..m, the root taken in
  // single precision, and the profiles at x. Never writes x; n and iflag are not read.
  void objfunction(int m, int n, const double* x, double* fvec, int iflag);
  // All moments.
  void evaluate(const double* x, double* fvec) { objfunction(moments_.count(), param::npar, x, fvec, 1); }

  // For a MINPACK-style solver: `self` is the ObjFunction. Counts the calls; never asks
  // the solver to stop.
  static int solver_callback(void* self, int m, int n, const double* x, double* fvec, int iflag);
  long solver_calls() const { return solver_calls_; }

  const ModelProfiles& profiles() const { return *profiles_; }
  const Moments& moments() const { return moments_; }

  // Fixes the residual loop's team size (0: the rule of residual_team). For tests and
  // benchmarks of the parallel path.
  void set_team(int team) { forced_team_ = team; }

private:
  const Moments& moments_;
  std::unique_ptr<ModelProfiles> profiles_;
  int forced_team_ = 0;
  long solver_calls_ = 0;
};

// Worker threads for the residual loop over m moments: one unless m is large enough to
// pay for a team, never more than the runtime's thread count or the idle processors.
int residual_team(int m);

}  // namespace hhinc
