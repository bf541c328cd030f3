#pragma once

namespace hhinc {

// The weighted residuals of the model at x(1..53) (x[0] is x(1)): fvec(k) =
// (cov(k) - model value) * sqrt(nobs(k)) for k = 1..m, the root taken in single
// precision. Rewrites vz, vu, vy and covy from x, and records each moment's data value in
// datavy or datacovy. Never writes x; n and iflag are not read.
void objfunction(int m, int n, const double* x, double* fvec, int& iflag);

}  // namespace hhinc
