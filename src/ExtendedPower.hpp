#pragma once
// rho^l for the lags past 2: the objective and its exact Jacobian must form it alike.

namespace hhinc {

// base^l (l >= 1) by binary powering in extended precision, rounded once to double.
inline double extended_power(double base, int l) {
  long double r = 1.0L, sq = base;
  for (unsigned bits = static_cast<unsigned>(l);;) {
    if (bits & 1u) r = r * sq;
    bits >>= 1;
    if (bits == 0) break;
    sq = sq * sq;
  }
  return static_cast<double>(r);
}

}  // namespace hhinc
