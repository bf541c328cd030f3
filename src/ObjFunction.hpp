#pragma once

namespace hhinc {

// The weighted residuals of the model at x(1..53) (x[0] is x(1)): fvec(k) =
// (cov(k) - model value) * sqrt(nobs(k)) for k = 1..m, the root taken in single
// precision. Rewrites vz, vu, vy and covy from x, and records each moment's data value in
// datavy or datacovy. Never writes x; n and iflag are not read.
// The moments are read through an index of their cells and weights: call index_moments()
// after the moment arrays change (the loader does).
void objfunction(int m, int n, const double* x, double* fvec, int& iflag);

// Indexes moments 1..7912 for objfunction; only moments with labels inside the grid
// may be evaluated.
void index_moments();
// Drops the index, so that the next evaluation indexes the moments afresh.
void forget_moment_index();

// Worker threads for the residual loop over m moments: one unless m is large enough to
// pay for a team, never more than the runtime's thread count or the idle processors.
int residual_team(int m);
// Fixes the team size regardless of m (0: back to the rule above). For tests and benchmarks.
void set_residual_team(int team);

}  // namespace hhinc
