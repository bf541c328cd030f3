/*
 * Checks a parameter vector for degenerate estimates and describes each one in words. The
 * autoregressive coefficient comes first, then the persistent and transitory shocks, judged by the
 * year sds that their levels and factors make, and last the bounds of the parameters that are not
 * fixed. The vector is indexed as the layout's parameters are. Findings are appended in that order
 * without merging, so one parameter can be reported by more than one check.
 */
#include "model/Degeneracy.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <set>

namespace hhinc::model {

const char* finding_name(FindingKind k) {
  switch (k) {
    case FindingKind::explosive: return "explosive";
    case FindingKind::level_to_zero: return "level to zero";
    case FindingKind::at_boundary: return "at the boundary";
  }
  return "?";
}

namespace {
std::string g(double v) {
  char b[32];
  std::snprintf(b, sizeof b, "%.3g", v);
  return b;
}

// A year sd below this share of the shock's largest year sd counts as 0.
constexpr double zero_share = 1e-3;
// A level below this share of the year sds it makes with its factors has gone to 0.
constexpr double level_share = 1e-3;

// Works on year sds because a level and its factors can trade off while their product stays the
// same. Years count from 1, so slot 0 of sd is unused.
void shock_findings(const Layout& L, std::span<const double> x, const ShockIndex& ix, const char* what,
                    std::vector<Finding>& out) {
  const int Y = L.grid().years();
  std::vector<double> sd(static_cast<std::size_t>(Y + 1));
  double top = 0;
  for (int y = 1; y <= Y; ++y) {
    const auto u = static_cast<std::size_t>(y);
    double v = std::fabs(x[static_cast<std::size_t>(ix.level[u])]);
    // A negative factor index means the year has no factor, and its sd is the level alone.
    if (ix.factor[u] >= 0) v *= std::fabs(x[static_cast<std::size_t>(ix.factor[u])]);
    sd[u] = v;
    top = std::max(top, v);
  }
  const int level = ix.level[1];
  const bool factors = ix.factor.size() > 2 && ix.factor[2] >= 0;
  if (factors && top > 0) {
    const double lv = std::fabs(x[static_cast<std::size_t>(level)]);
    // With a level of 0.0001 and a largest factor of 2000 the top sd is 0.2, and 0.0001 is below
    // 0.001 * 0.2 = 0.0002, so the level is reported.
    if (lv < level_share * top) {
      int big = -1;
      // Finds the largest factor in absolute value to name in the message; each year from 2 on
      // must have a factor here, since its index is used unchecked.
      for (int y = 2; y <= Y; ++y) {
        const int f = ix.factor[static_cast<std::size_t>(y)];
        if (big < 0 || std::fabs(x[static_cast<std::size_t>(f)]) > std::fabs(x[static_cast<std::size_t>(big)])) big = f;
      }
      const auto& P = L.parameters();
      out.push_back({FindingKind::level_to_zero, {level, big},
                     std::string("the ") + what + " shock's level " + P[static_cast<std::size_t>(level)].name + " = " +
                         g(x[static_cast<std::size_t>(level)]) + " has gone to 0 while its factors grow (" +
                         P[static_cast<std::size_t>(big)].name + " = " + g(x[static_cast<std::size_t>(big)]) +
                         "): only their products, the year sds, are identified; fit shocks = \"year\" or "
                         "\"periods\", or read the year variances"});
    }
  }
  if (top == 0) return;
  // Year sds at 0: the parameter that carries each (a factor, or a per-year sd).
  std::set<int> seen;
  for (int y = 1; y <= Y; ++y) {
    const auto u = static_cast<std::size_t>(y);
    // The cut is relative to the shock's own largest year: with a top sd of 0.2, years below
    // 0.0002 count as 0.
    if (sd[u] >= zero_share * top) continue;
    const int carrier = ix.factor[u] >= 0 ? ix.factor[u] : ix.level[u];
    // Years can share a carrier, which is then reported once, under the first such year.
    if (!seen.insert(carrier).second) continue;
    const auto& p = L.parameters()[static_cast<std::size_t>(carrier)];
    out.push_back({FindingKind::at_boundary, {carrier},
                   p.name + " = " + g(x[static_cast<std::size_t>(carrier)]) + ": the " + what + " variance of " +
                       std::to_string(L.grid().first_year() + y - 1) +
                       " is at its boundary 0 (a one-sided estimate: it cannot go lower), not unidentified"});
  }
}
}  // namespace

std::vector<Finding> degenerate_findings(const Layout& L, std::span<const double> x) {
  std::vector<Finding> out;
  const auto& P = L.parameters();
  // The comparison is strict, so a random walk at exactly 1 or -1 is not reported.
  if (!P[static_cast<std::size_t>(L.rho)].fixed && std::fabs(x[static_cast<std::size_t>(L.rho)]) > 1.0)
    out.push_back({FindingKind::explosive, {L.rho},
                   "rho = " + g(x[static_cast<std::size_t>(L.rho)]) +
                       ": the AR(1) is explosive (|rho| > 1); bound it (parameters.rho upper = 1) or fit a random "
                       "walk (persistent.rho = 1)"});
  shock_findings(L, x, L.eta, "persistent", out);
  shock_findings(L, x, L.eps, "transitory", out);
  for (std::size_t i = 0; i < P.size(); ++i) {
    const Parameter& p = P[i];
    if (p.fixed) continue;
    const double v = x[i];
    // The tolerance is absolute for bounds up to 1 in size and relative beyond: 1e-8 at a bound of
    // 0, 1e-5 at 1000. Infinite bounds must be skipped, because their distance and their tolerance
    // are both infinite and would compare as equal.
    for (double b : {p.lower, p.upper})
      if (std::isfinite(b) && std::fabs(v - b) <= 1e-8 * std::max(1.0, std::fabs(b)))
        out.push_back({FindingKind::at_boundary, {static_cast<int>(i)},
                       p.name + " = " + g(v) + ": at its bound " + g(b) + " (a one-sided estimate)"});
  }
  return out;
}

}  // namespace hhinc::model
