/*
 * Builds the parameter vector of one model on one grid: names, starting values, bounds, fixed
 * flags, and the index tables that say which entries drive each shock year. The constructor adds
 * parameters in a set order (rho, theta, b, growth, vz0, eta, eps, age terms), add_shocks fills
 * the per-year tables, and the rules come last because they look parameters up by name. An entry's
 * position in params_ is its position in x, so changing the order of the add calls renumbers the
 * vector.
 */
#include "model/Layout.hpp"

#include <algorithm>
#include <cmath>

namespace hhinc::model {

namespace {
// The batch run's starting values: single-precision constants, widened.
const double rho_start = static_cast<double>(0.95f);
const double theta_start = static_cast<double>(0.2f);
const double b0_start = static_cast<double>(0.1f), b1_start = static_cast<double>(0.01f);
// The root is taken in single precision and only then widened; a root taken in double would differ
// in the trailing digits.
const double sdeta_start = static_cast<double>(std::sqrt(0.02f));
const double sdeps_start = static_cast<double>(std::sqrt(0.05f));
}  // namespace

int Layout::add(Parameter p) {
  params_.push_back(std::move(p));
  return static_cast<int>(params_.size()) - 1;
}

ShockIndex Layout::add_shocks(const ShockSpec& s, const std::string& sd, const std::string& factor,
                              double level_start, double factor_start) {
  const int years = grid_.years();
  ShockIndex ix;
  // Slot y belongs to grid year y, counted from 1; slot 0 stays -1.
  ix.level.assign(static_cast<std::size_t>(years + 1), -1);
  ix.factor.assign(static_cast<std::size_t>(years + 1), -1);
  auto fail = [&](const std::string& what) { throw ModelError(s.origin.where() + ": " + what); };

  std::vector<bool> tied(static_cast<std::size_t>(years + 1), false);
  for (int t : s.tie) {
    // A tie of 0 means the last year; on a grid starting in 1980, 1983 becomes y = 4.
    const int y = t == 0 ? years : t - grid_.first_year() + 1;
    // Year 1 cannot be tied, since a tie copies the index of the year before.
    if (y < 2 || y > years)
      throw ModelError(s.tie_origin.where() + ": " + "tie: " + std::to_string(t) + " is not a year after the first of the grid (" + grid_.describe() + ")");
    tied[static_cast<std::size_t>(y)] = true;
  }
  auto year_of = [&](int y) { return std::to_string(grid_.first_year() + y - 1); };
  switch (s.profile) {
    case ShockProfile::factors: {
      const int level = add({sd + "1", level_start, true});
      for (int y = 1; y <= years; ++y) {
        ix.level[static_cast<std::size_t>(y)] = level;
        if (y == 1) continue;
        // Years run upward, so consecutive ties chain to one factor. A tied year 2 copies year 1's
        // -1, and its sd is then the level alone.
        ix.factor[static_cast<std::size_t>(y)] = tied[static_cast<std::size_t>(y)]
                                                     ? ix.factor[static_cast<std::size_t>(y - 1)]
                                                     : add({factor + std::to_string(y), factor_start, true});
      }
      break;
    }
    case ShockProfile::year:
      for (int y = 1; y <= years; ++y)
        ix.level[static_cast<std::size_t>(y)] = tied[static_cast<std::size_t>(y)]
                                                    ? ix.level[static_cast<std::size_t>(y - 1)]
                                                    : add({sd + "_" + year_of(y), level_start, true});
      break;
    case ShockProfile::constant: {
      const int level = add({sd, level_start, true});
      for (int y = 1; y <= years; ++y) ix.level[static_cast<std::size_t>(y)] = level;
      break;
    }
    case ShockProfile::periods: {
      std::vector<Period> ps = s.periods;
      // Sorted, the periods can be walked with next as the first year not yet covered, so a gap or
      // an overlap shows as p.first differing from next. On 1980-1989, periods 1980-1984 and
      // 1986-1989 fail at next = 1985.
      std::sort(ps.begin(), ps.end(), [](const Period& a, const Period& b) { return a.first < b.first; });
      int next = grid_.first_year();
      for (const Period& p : ps) {
        if (p.first > next) fail("periods leave out " + std::to_string(next) + (p.first - 1 > next ? "-" + std::to_string(p.first - 1) : "") + " (grid " + grid_.describe() + ")");
        if (p.first < next) fail("periods overlap or start before the grid at " + std::to_string(p.first) + " (grid " + grid_.describe() + ")");
        // This check must precede the loop below, which would otherwise write past the end of
        // ix.level.
        if (p.last > grid_.last_year()) fail("period " + std::to_string(p.first) + "-" + std::to_string(p.last) + " passes the grid's last year " + std::to_string(grid_.last_year()));
        const int level = add({sd + "_" + std::to_string(p.first) + "_" + std::to_string(p.last), level_start, true});
        for (int c = p.first; c <= p.last; ++c) ix.level[static_cast<std::size_t>(c - grid_.first_year() + 1)] = level;
        next = p.last + 1;
      }
      if (next <= grid_.last_year())
        fail("periods leave out " + std::to_string(next) + (grid_.last_year() > next ? "-" + std::to_string(grid_.last_year()) : "") + " (grid " + grid_.describe() + ")");
      break;
    }
  }
  return ix;
}

Layout::Layout(const ModelSpec& model_spec, const core::Grid& grid) : model_spec_(model_spec), grid_(grid) {
  // A rho given by the spec supplies the value and also marks the parameter as fixed.
  rho = add({"rho", model_spec.rho_fixed.value_or(rho_start), false, model_spec.rho_fixed.has_value()});
  theta[0] = -1;
  for (int j = 1; j <= model_spec.ma_order; ++j) theta[j] = add({"theta" + std::to_string(j), theta_start});
  b[0] = add({"b0", b0_start, true});
  for (int d = 1; d <= model_spec.fe_degree; ++d) b[d] = add({"b" + std::to_string(d), d == 1 ? b1_start : 0.0});
  if (model_spec.random_growth) {
    Parameter v{"vph", 1e-4};
    v.lower = 0;
    // vph and covph are added as a pair: the model reads covph whenever vph is present.
    vph = add(v);
    covph = add({"covph", 0.0});
  }
  if (model_spec.initial_variance) {
    Parameter v{"vz0", 0.02};
    v.lower = 0;
    vz0 = add(v);
  }
  eta = add_shocks(model_spec.eta, "sdeta", "phi", sdeta_start, 1.0);
  // The batch run starts its transitory factors at the sd's own starting value.
  eps = add_shocks(model_spec.eps, "sdeps", "pi", sdeps_start, sdeps_start);
  for (int d = 1; d <= model_spec.eps_age_degree; ++d) epsage[d] = add({"epsage" + std::to_string(d), 0.0});

  for (const auto& [name, rule] : model_spec.rules) {
    const int i = find(name);
    if (i < 0) {
      std::string names;
      for (const auto& p : params_) names += (names.empty() ? "" : " ") + p.name;
      throw ModelError(rule.origin.where() + ": parameters." + name + ": this model has no parameter " + name +
                       " (it has: " + names + ")");
    }
    Parameter& p = params_[static_cast<std::size_t>(i)];
    if (rule.fixed) {
      p.fixed = true;
      p.start = *rule.fixed;
    }
    if (rule.start) p.start = *rule.start;
    if (rule.lower) p.lower = *rule.lower;
    if (rule.upper) p.upper = *rule.upper;
    // Bounds that exclude the default start move it just inside them; a start the file
    // gives itself must already lie within them.
    if (!p.fixed && !rule.start && (p.start < p.lower || p.start > p.upper)) {
      // The step is 1% of the bound's size, at least 0.01. A rho start of 0.95 with an upper bound
      // of 0.9 moves to 0.89; with bounds 0.5 and 0.505 the step lands at 0.495, below the lower
      // bound, so the midpoint 0.5025 is used.
      const double inside = p.start > p.upper ? p.upper - 0.01 * std::max(1.0, std::fabs(p.upper))
                                              : p.lower + 0.01 * std::max(1.0, std::fabs(p.lower));
      p.start = inside >= p.lower && inside <= p.upper ? inside : 0.5 * (p.lower + p.upper);
    }
    // This also catches a lower bound above the upper one, which no start can satisfy.
    if (!p.fixed && (p.start < p.lower || p.start > p.upper))
      throw ModelError(rule.origin.where() + ": parameters." + name + ": the start " + std::to_string(p.start) +
                       " lies outside the bounds");
  }
}

std::size_t Layout::free_count() const {
  return static_cast<std::size_t>(std::count_if(params_.begin(), params_.end(), [](const Parameter& p) { return !p.fixed; }));
}

// Returns -1 for an unknown name, which the constructor turns into a ModelError.
int Layout::find(const std::string& name) const {
  for (std::size_t i = 0; i < params_.size(); ++i)
    if (params_[i].name == name) return static_cast<int>(i);
  return -1;
}

// Fixed parameters are included, so positions in the result agree with the indices held by the
// layout.
std::vector<double> Layout::start() const {
  std::vector<double> x;
  x.reserve(params_.size());
  for (const auto& p : params_) x.push_back(p.start);
  return x;
}

}  // namespace hhinc::model
