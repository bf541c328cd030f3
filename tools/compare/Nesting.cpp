/*
 * Decides whether one layout's set of parameter values lies inside another's, with each parameter
 * seen as a closed range. nests compares the parameters outside the shocks by name, first from the
 * wider model's side and then from the restricted one's, and hands each shock's sds to
 * shock_nested, which compares how the years are grouped. The first obstacle ends the work with
 * why_not set; changes fills along the way and so may hold entries even when the answer is no.
 */
#include "compare/Nesting.hpp"

#include <cmath>
#include <cstdio>
#include <map>
#include <set>
#include <utility>

namespace hhinc::compare {

namespace {

using model::Layout;
using model::Parameter;

std::set<int> shock_indices(const model::ShockIndex& s) {
  std::set<int> out;
  for (int i : s.level)
    if (i >= 0) out.insert(i);
  for (int i : s.factor)
    if (i >= 0) out.insert(i);
  return out;
}

// The values a parameter may take: a point when fixed, its bounds otherwise.
struct Range {
  double lo, hi;
};
// A fixed parameter sits at its start value, whatever its bounds say.
Range range_of(const Parameter& p) { return p.fixed ? Range{p.start, p.start} : Range{p.lower, p.upper}; }
// Exact comparison with the ends included: {0, 0} lies inside [0, 1], and equal infinite ends
// count as inside.
bool inside(const Range& a, const Range& b) { return a.lo >= b.lo && a.hi <= b.hi; }

std::string number(double v) {
  char s[32];
  std::snprintf(s, sizeof s, "%g", v);
  return s;
}
std::string describe(const Range& r) {
  // The point test comes first, then both ends open, so that each one-sided case below has one
  // finite end to print.
  if (r.lo == r.hi) return "= " + number(r.lo);
  if (std::isinf(r.lo) && std::isinf(r.hi)) return "free";
  if (std::isinf(r.hi)) return ">= " + number(r.lo);
  if (std::isinf(r.lo)) return "<= " + number(r.hi);
  return "in [" + number(r.lo) + ", " + number(r.hi) + "]";
}

bool has_rules(const Layout& l, const std::set<int>& ix) {
  for (int i : ix) {
    const Parameter& p = l.parameters()[static_cast<std::size_t>(i)];
    if (p.fixed || std::isfinite(p.lower) || std::isfinite(p.upper)) return true;
  }
  return false;
}

// The group of years sharing one sd, by year index (element 0 unused).
std::vector<std::pair<int, int>> groups(const model::ShockIndex& s) {
  std::vector<std::pair<int, int>> g(s.level.size());
  // Years share an sd only when both indices agree: two years with level 5 but factors -1 and 8
  // are two groups.
  for (std::size_t y = 1; y < s.level.size(); ++y) g[y] = {s.level[y], s.factor[y]};
  return g;
}
std::size_t group_count(const model::ShockIndex& s) {
  // Element 0 is skipped, so the index must hold at least that element.
  const auto g = groups(s);
  return std::set<std::pair<int, int>>(g.begin() + 1, g.end()).size();
}

// The restricted model's shock sd against the wider one's; false with why set.
bool shock_nested(const Layout& r, const model::ShockIndex& rs, const Layout& w, const model::ShockIndex& ws,
                  const std::string& shock, std::vector<std::string>& changes, std::string& why) {
  const std::set<int> ri = shock_indices(rs), wi = shock_indices(ws);
  if (has_rules(r, ri) || has_rules(w, wi)) {
    // Fixed or bounded sds: only the same parameters compare.
    std::set<std::string> rn, wn;
    for (int i : ri) rn.insert(r.parameters()[static_cast<std::size_t>(i)].name);
    for (int i : wi) wn.insert(w.parameters()[static_cast<std::size_t>(i)].name);
    if (rn != wn || groups(rs) != groups(ws)) {
      why = "the " + shock + " sds have rules of their own and the two models do not share them";
      return false;
    }
    for (int i : ri) {
      const Parameter& p = r.parameters()[static_cast<std::size_t>(i)];
      // The two name sets are equal here, so find gives a real index.
      const Parameter& q = w.parameters()[static_cast<std::size_t>(w.find(p.name))];
      if (!inside(range_of(p), range_of(q))) {
        why = p.name + " " + describe(range_of(p)) + " is not inside " + describe(range_of(q));
        return false;
      }
      if (range_of(p).lo != range_of(q).lo || range_of(p).hi != range_of(q).hi)
        changes.push_back(p.name + " " + describe(range_of(p)));
    }
    return true;
  }
  // Each wider group must lie in one restricted group.
  const auto rg = groups(rs), wg = groups(ws);
  std::map<std::pair<int, int>, std::pair<int, int>> to;
  for (std::size_t y = 1; y < wg.size(); ++y) {
    // emplace keeps the first pairing, so a later year of the same wider group must agree with it.
    // Wider groups of years 1-2 and 3-4 against one restricted group 1-4 pass; the other way round
    // fails at year 3.
    const auto [it, fresh] = to.emplace(wg[y], rg[y]);
    if (!fresh && it->second != rg[y]) {
      why = "the " + shock + " sd of year index " + std::to_string(y) +
            " is shared with other years in the wider model and not in the restricted one";
      return false;
    }
  }
  // Past the loop each restricted group is a union of wider ones, so nr <= nw, and equal counts
  // mean the same grouping with nothing to report.
  const std::size_t nr = group_count(rs), nw = group_count(ws);
  if (nr < nw)
    changes.push_back(shock + " sd: " + std::to_string(nr) + (nr == 1 ? " value" : " values") + " for the years against " +
                      std::to_string(nw));
  return true;
}

}  // namespace

Nesting nests(const Layout& r, const Layout& w) {
  Nesting out;
  // Checked first, because shock_nested reads both models at the same year indices.
  if (!(r.grid() == w.grid())) {
    out.why_not = "the grids differ";
    return out;
  }
  std::set<int> r_shock = shock_indices(r.eta), w_shock = shock_indices(w.eta);
  for (int i : shock_indices(r.eps)) r_shock.insert(i);
  for (int i : shock_indices(w.eps)) w_shock.insert(i);
  // Parameters by name, outside the shocks' sds.
  for (std::size_t i = 0; i < w.size(); ++i) {
    if (w_shock.count(static_cast<int>(i))) continue;
    const Parameter& q = w.parameters()[i];
    const Range wr = range_of(q);
    const int j = r.find(q.name);
    // A name that the restricted model uses for a shock's sd counts as absent here.
    if (j < 0 || r_shock.count(j)) {
      // A term the restricted model does not have: the wider one's parameter at 0.
      if (!inside({0, 0}, wr)) {
        out.why_not = "the restricted model has no " + q.name + ", and the wider one's " + q.name + " " +
                      describe(wr) + " excludes 0";
        return out;
      }
      // A wider parameter already fixed at 0 adds no restriction.
      if (!(wr.lo == 0 && wr.hi == 0)) out.changes.push_back(q.name + " = 0");
      continue;
    }
    const Range rr = range_of(r.parameters()[static_cast<std::size_t>(j)]);
    if (!inside(rr, wr)) {
      out.why_not = q.name + " " + describe(rr) + " is not inside " + q.name + " " + describe(wr);
      return out;
    }
    if (rr.lo != wr.lo || rr.hi != wr.hi) out.changes.push_back(q.name + " " + describe(rr));
  }
  for (std::size_t i = 0; i < r.size(); ++i) {
    if (r_shock.count(static_cast<int>(i))) continue;
    const Parameter& p = r.parameters()[i];
    const int j = w.find(p.name);
    // Shared names were compared in the first loop; what remains are terms only the restricted
    // model has, allowed when held at 0.
    if (j >= 0 && !w_shock.count(j)) continue;
    const Range rr = range_of(p);
    if (!(rr.lo == 0 && rr.hi == 0)) {
      out.why_not = "the wider model has no " + p.name;
      return out;
    }
  }
  if (!shock_nested(r, r.eta, w, w.eta, "persistent", out.changes, out.why_not)) return out;
  if (!shock_nested(r, r.eps, w, w.eps, "transitory", out.changes, out.why_not)) return out;
  out.nested = true;
  return out;
}

}  // namespace hhinc::compare
