/*
 * Hands a loaded moment set to the solver, keeping labels, weights and data values in one moment
 * order so that position k means the same moment in each.
 */
#include "fit/RobustFit.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <stdexcept>
#include <vector>

#include "ParameterVector.hpp"

namespace hhinc::fit {

MomentModel moment_model(const Moments& moments) {
  const MomentData& d = moments.data();
  const auto m = static_cast<std::size_t>(moments.count());
  std::vector<float> weight(m);
  for (int k = 1; k <= moments.count(); ++k) weight[static_cast<std::size_t>(k - 1)] = moments.weight(k);
  // The local weights may die on return because MomentModel copies its spans.
  return MomentModel({{d.age.data(), m}, {d.year.data(), m}, {d.lag.data(), m}, weight});
}

// A view, not a copy: moments must outlive it.
std::span<const double> moment_values(const Moments& moments) {
  return {moments.data().cov.data(), static_cast<std::size_t>(moments.count())};
}

FitSummary robust_fit(const Moments& moments, std::span<const double> start, const RobustOptions& options) {
  const MomentModel model = moment_model(moments);
  return robust_solve(model, moment_values(moments), start, options);
}


std::array<double, nparams> start_near(std::span<const double> x, double floor) {
  if (x.size() != static_cast<std::size_t>(nparams)) throw std::invalid_argument("start_near: x needs 53 values");
  std::array<double, nparams> start{};
  for (int i = 1; i <= nparams; ++i) {
    const auto at = static_cast<std::size_t>(i - 1);
    // With floor 0.01, -0.3 becomes 0.3 and 0 becomes 0.01; floor must be positive, since
    // robust_solve throws on a squared-only parameter starting at 0.
    start[at] = xvec::sign_free(i) ? std::max(std::fabs(x[at]), floor) : x[at];
  }
  return start;
}

}  // namespace hhinc::fit
