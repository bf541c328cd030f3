#pragma once
// A moment's weight in the fit, shared by the objective and its exact Jacobian.
#include <cmath>
#include <cstdint>

namespace hhinc {

// sqrt(nobs) in single precision.
inline float moment_weight(std::int32_t nobs) { return std::sqrt(static_cast<float>(nobs)); }

}  // namespace hhinc
