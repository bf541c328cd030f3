/*
 * Turns a study's moments and the panel behind them into weights for the fit, standard errors and
 * tests of fit. Almost all of it rests on the households' influences, which
 * for_each_used_influence streams one household at a time and its callers sum into variances,
 * Omega or cohort counts. make_weights comes first and records which moments have data (used) and
 * where each sits in the panel's set (rows). weighted_inference needs both, so it refuses weights
 * made without a panel. Its result goes on to nested_weighted_sum or is written out by
 * inference_json.
 */
#include "moments/Weighting.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>

#include "model/GeneralModel.hpp"
#include "moments/DerivedMomentBuilder.hpp"
#include "moments/Influence.hpp"

namespace hhinc::moments {

namespace {

// The one table behind parsing, printing and listing the names: a new weighting needs a row here
// to be accepted by name.
constexpr struct {
  Weighting w;
  const char* name;
} names[] = {{Weighting::counts, "counts"},
             {Weighting::identity, "identity"},
             {Weighting::diagonal, "diagonal"},
             {Weighting::optimal, "optimal"}};

// Labels count years and age cells from 1, so one is taken off after adding the grid's first: with
// first_year 1968, y = 3 prints as 1970. k counts from 0 and is printed from 1.
std::string describe(const core::MomentDesign& d, std::size_t k) {
  const core::Grid& g = d.grid();
  const core::MomentLabel& l = d.label(k);
  return "moment " + std::to_string(k + 1) + " (year " + std::to_string(g.first_year() + l.y - 1) + ", age " +
         std::to_string(g.first_age() + l.cell - 1) + ", lag " + std::to_string(l.lag) + ")";
}

// The households' influences on the moments rows[i]: f(h, i, phi) for each pair.
template <class F>
void for_each_used_influence(const PanelSetMoments& pm, std::span<const int> rows, F&& f) {
  const Panel& p = pm.panel();
  const int panel_moments = static_cast<int>(pm.size());
  // The inverse of rows: at[b] is the i with rows[i] == b, or -1 for a panel moment that is not
  // used. With rows = {4, 7}, at[4] is 0 and at[7] is 1, and influences on any other moment are
  // dropped in `one`.
  std::vector<int> at(static_cast<std::size_t>(panel_moments), -1);
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const int b = rows[i];
    // A moment given twice would have two indices but one slot in `at`, so one of them would
    // silently receive no influences.
    if (b < 0 || b >= panel_moments || at[static_cast<std::size_t>(b)] >= 0)
      throw std::invalid_argument("moment covariance: a moment outside the panel's or given twice");
    at[static_cast<std::size_t>(b)] = static_cast<int>(i);
  }
  const MomentOptions& o = pm.study_panel().manifest.moments;
  const auto one = [&](std::size_t h, std::size_t b, double phi) {
    const int i = at[b];
    if (i >= 0) f(h, static_cast<std::uint32_t>(i), phi);
  };
  // Levels have a walk of their own, and other kinds go through the set's design. Either way
  // households come in ascending order with all pairs of one household together. Callers depend on
  // that: they close a household as soon as h changes.
  if (pm.levels()) {
    for (std::size_t h = 0; h < p.households(); ++h)
      for_each_influence(p, o, pm.set(), h, [&](int b, double phi) { one(h, static_cast<std::size_t>(b), phi); });
    return;
  }
  for (std::size_t h = 0; h < p.households(); ++h)
    for_each_set_influence(p, pm.design(), o, pm.set(), h, [&](std::size_t b, double phi) { one(h, b, phi); });
}

// Up to this share of moments to households in a birth cohort the chi-square form keeps
// about its size (measured: 7% at 1 for 67, 41% at 1 for 4); above it the weighted sum's.
constexpr double chi_square_share = 1.0 / 20;

// sqrt(n / (n - k - 2)) for each used moment, n the households and k the used moments of
// its birth cohort (year minus age, the same along a moment's lags: a household enters
// the moments of its own cohort only, so Omega is block diagonal by cohort). With Omega's
// block estimated from its n households, E[Omega-hat^-1] = Omega^-1 n / (n - k - 2);
// scaling the block by n / (n - k - 2) corrects that. Empty with why set when a cohort
// has too few households for it.
std::vector<double> cohort_scale(const PanelSetMoments& panel, const MomentWeights& mw, const core::MomentDesign& d,
                                 std::string& why, std::string& caution) {
  const core::Grid& g = d.grid();
  const auto cohort = [&](std::size_t i) {
    const core::MomentLabel& l = d.label(mw.used[i]);
    // Adding the number of ages keeps the index from going negative. With 30 ages, year 3 in cell
    // 1 and year 4 in cell 2 both give 32, the same people a year later.
    return static_cast<std::size_t>(l.y - l.cell + g.ages());
  };
  const std::size_t cohorts = static_cast<std::size_t>(g.years() + g.ages());
  // last[c] is the household counted most recently in cohort c, SIZE_MAX for none. Since a
  // household's pairs arrive together, comparing with it counts the household once, however many
  // of the cohort's moments it enters.
  std::vector<std::size_t> households(cohorts, 0), moments(cohorts, 0), last(cohorts, SIZE_MAX);
  std::vector<std::size_t> of(mw.used.size());
  for (std::size_t i = 0; i < mw.used.size(); ++i) ++moments[of[i] = cohort(i)];
  for_each_used_influence(panel, mw.rows, [&](std::size_t h, std::uint32_t i, double) {
    const std::size_t c = of[i];
    if (last[c] != h) last[c] = h, ++households[c];
  });
  std::vector<double> s(mw.used.size());
  double worst = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const std::size_t c = of[i], n = households[c], k = moments[c];
    if (n > 0 && static_cast<double>(k) / static_cast<double>(n) > worst) {
      worst = static_cast<double>(k) / static_cast<double>(n);
      caution = "; caution: a birth cohort has " + std::to_string(n) + " households for its " + std::to_string(k) +
                " moments, and with more than 1 moment for 20 households a cohort the chi-square is poor even so (a "
                "Monte Carlo with 1 for 4 rejected true models at 5% in 40% of panels; with 1 for 40, in 7%)";
    }
    // The divisor n - k - 2 must be positive: 10 moments need at least 13 households. Written as a
    // sum, the test cannot wrap around in unsigned arithmetic, and it also catches a cohort with
    // no household, which the share above skips.
    if (n <= k + 2) {
      why = "the birth cohort of the study's " + describe(d, mw.used[i]) + " has " + std::to_string(n) +
            " households for its " + std::to_string(k) + " moments, too few for Omega's inverse";
      return {};
    }
    // The root is taken because the scale acts on both sides of the block: S Omega S multiplies it
    // by s squared. For n = 102 and k = 20 the factor is 102 / 80 = 1.275, so s is about 1.129.
    s[i] = std::sqrt(inference::inverse_bias_factor(static_cast<double>(n), static_cast<double>(k)));
  }
  // The text was written for the most crowded cohort whatever its share. It is dropped here unless
  // that share is above 1 in 20: 3 moments for 80 households drop it, 5 for 80 (0.0625) keep it.
  if (worst <= chi_square_share) caution.clear();
  return s;
}

// Why Omega of levels with later growth may have no inverse, added to the factor's refusal.
std::string singular_note(core::MomentKind kind) {
  if (kind != core::MomentKind::levels_growth) return "";
  return " (a level with later growth is the difference of two level moments wherever the same households make "
         "all three, as in a panel without attrition: there the set holds no more than the levels set, whose test "
         "and optimal weights apply)";
}

}  // namespace

// The match is exact, case included; an unknown name gives nullopt.
std::optional<Weighting> parse_weighting(std::string_view name) {
  for (const auto& n : names)
    if (name == n.name) return n.w;
  return std::nullopt;
}

const char* weighting_name(Weighting w) {
  for (const auto& n : names)
    if (n.w == w) return n.name;
  return "?";
}

std::string weighting_names() {
  std::string s;
  for (const auto& n : names) s += (s.empty() ? "" : ", ") + std::string(n.name);
  return s;
}

bool needs_panel(Weighting w) { return w == Weighting::diagonal || w == Weighting::optimal; }

// Keeps a pointer to the panel, which must therefore outlive this object. The design is made in a
// lambda called on the spot, so that a grid without moments of this kind is reported as a
// WeightingRefused from within the initialiser.
PanelSetMoments::PanelSetMoments(const StudyPanel& panel, core::MomentKind kind)
    : panel_(&panel), design_([&] {
        try {
          return core::MomentDesign(panel.panel().grid(), kind);
        } catch (const std::invalid_argument& e) {
          throw WeightingRefused(std::string("the panel's grid has no ") + core::kind_name(kind) + " moments (" +
                                 e.what() + ")");
        }
      }()) {
  // A StudyPanel already carries its levels in set, so only the other kinds are built here.
  if (!levels()) own_ = build_set_moments(panel.panel(), design_, panel.manifest.moments);
}

namespace {

// panel_rows on the study's design d with its values and counts.
std::vector<int> rows_of(const PanelSetMoments& pm, const core::MomentDesign& d, std::span<const double> value,
                         std::span<const std::int64_t> count) {
  const core::Grid& g = d.grid();
  // The panel's moments are on the grid it was read for, which need not be the study's.
  const core::Grid& pg = pm.panel().grid();
  const PanelMoments& set = pm.set();
  const std::string& path = pm.study_panel().manifest.path;
  // The loop below indexes both arrays with positions from the panel's design, so their sizes must
  // agree with it first.
  if (set.value.size() != pm.size() || set.count.size() != pm.size())
    throw WeightingRefused("the panel's moments (" + path + ") are not those of its grid");
  const std::string kind = pm.levels() ? "" : core::kind_name(d.kind()) + std::string(" ");
  // A study of the batch grid's shape records no first age: its cells are the panel's.
  const int study_first_age = batch_shaped(g) && batch_shaped(pg) ? pg.first_age() : g.first_age();
  std::vector<int> rows(d.size(), -1);
  for (std::size_t k = 0; k < d.size(); ++k) {
    const core::MomentLabel& l = d.label(k);
    // Moments are looked up by calendar year and age, not by position. In a study that starts in
    // 1970 with a panel that starts in 1968, y = 1 means 1970, which is the panel's year 3.
    const int year = g.first_year() + l.y - 1, age = study_first_age + l.cell - 1;
    const long b = pm.design().index(age - pg.first_age() + 1, year - pg.first_year() + 1, l.lag);
    const bool used = count[k] > 0;
    // A moment the panel lacks is accepted as long as it has no data, and its row stays -1. With
    // data it cannot have come from this panel.
    if (b < 0) {
      if (used)
        throw WeightingRefused("the study's " + describe(d, k) + " is not one of the " + kind + "moments of its panel (" +
                               path + ")");
      continue;
    }
    const auto at = static_cast<std::size_t>(b);
    // The comparison is exact and covers moments without data too, though only those with data get
    // a row.
    if (value[k] != set.value[at] || count[k] != set.count[at])
      throw WeightingRefused("the moments in inputdata/hhinc are not those of the panel in panel.json (" +
                             describe(d, k) + " differs)");
    if (used) rows[k] = static_cast<int>(b);
  }
  return rows;
}

// Regroups the stream of pairs into one add_household call per household, its moments in ascending
// order. A household that moves none of the used moments is not added.
inference::HouseholdInfluences household_influences(const PanelSetMoments& pm, std::span<const int> rows) {
  inference::HouseholdInfluences out(rows.size());
  std::vector<std::pair<std::uint32_t, double>> one;
  std::vector<std::uint32_t> k;
  std::vector<double> phi;
  // No household has this number, so the first pair also runs end_household, which finds nothing
  // collected and returns.
  std::size_t current = SIZE_MAX;
  const auto end_household = [&] {
    if (one.empty()) return;
    if (!std::is_sorted(one.begin(), one.end())) std::sort(one.begin(), one.end());
    k.clear(), phi.clear();
    for (const auto& [i, v] : one) k.push_back(i), phi.push_back(v);
    out.add_household(k, phi);
    one.clear();
  };
  for_each_used_influence(pm, rows, [&](std::size_t h, std::uint32_t i, double v) {
    if (h != current) end_household(), current = h;
    one.emplace_back(i, v);
  });
  // A household is closed when the next one begins, so the last has to be closed here.
  end_household();
  return out;
}

// used and rows run in parallel: used[i] is a position among the study's moments, rows[i] the same
// moment's position in the panel's set. For diagonal and identity, weight is indexed by study
// moment and is 0 where there is no data. Optimal leaves weight empty and fills lower with Omega's
// factor instead.
MomentWeights weights_of(Weighting w, const core::MomentDesign& d, std::span<const double> value,
                         std::span<const std::int64_t> count, std::vector<float> count_weights, const PanelSetMoments* pm) {
  MomentWeights mw;
  mw.weighting = w;
  const std::size_t m = d.size();
  for (std::size_t k = 0; k < m; ++k)
    if (count[k] > 0) mw.used.push_back(static_cast<std::uint32_t>(k));
  if (needs_panel(w) && pm == nullptr)
    throw WeightingRefused(std::string("--weights ") + weighting_name(w) +
                           " is made from the study's panel, and this study has none (no panel.json: its moments "
                           "were not made by hhinc-moments from a panel): use counts or identity");
  // A panel that is given is checked against the study even for counts and identity, because the
  // inference will use its rows. The advice to switch to those two is added only when the
  // weighting asked for is neither.
  if (pm != nullptr) {
    try {
      const std::vector<int> rows = rows_of(*pm, d, value, count);
      // Used moments have a count above 0, and for those rows_of either finds a row or throws, so
      // no -1 gets into mw.rows.
      for (std::uint32_t k : mw.used) mw.rows.push_back(rows[k]);
    } catch (const WeightingRefused& e) {
      if (needs_panel(w)) throw WeightingRefused(std::string(e.what()) + ": use counts or identity");
      throw;
    }
  }
  switch (w) {
    case Weighting::counts:
      mw.weight = std::move(count_weights);
      break;
    case Weighting::identity:
      mw.weight.assign(m, 0.0f);
      for (std::uint32_t k : mw.used) mw.weight[k] = 1.0f;
      break;
    case Weighting::diagonal: {
      const Eigen::VectorXd sd = sampling_sd(*pm, mw.rows);
      mw.weight.assign(m, 0.0f);
      for (std::size_t i = 0; i < mw.used.size(); ++i) {
        // The weight multiplies the residual and so enters the criterion squared: an sd of 0.5
        // gives weight 2, which counts the squared residual 4 times.
        const auto f = static_cast<float>(1 / sd(static_cast<Eigen::Index>(i)));
        // Written as a negation so that a NaN is refused as well as a zero. The second test
        // catches an sd such as 1e-40, whose inverse is more than a float can hold.
        if (!(sd(static_cast<Eigen::Index>(i)) > 0) || !std::isfinite(f))
          throw WeightingRefused("--weights diagonal: the study's " + describe(d, mw.used[i]) +
                                 " has no sampling variance in the panel (every household moves it alike): use "
                                 "identity or counts");
        mw.weight[mw.used[i]] = f;
      }
      break;
    }
    case Weighting::optimal: {
      inference::MomentCovariance omega = moment_covariance(*pm, mw.rows);
      mw.households = omega.households();
      mw.lower = omega.release_lower();
      // The factor overwrites the matrix in mw.lower, so no second one of that size is needed. An
      // empty answer means success; otherwise it is the reason for the refusal.
      if (const std::string why = inference::factor_in_place(mw.lower, mw.households); !why.empty())
        throw WeightingRefused("--weights optimal: " + why + singular_note(d.kind()) + ": use diagonal or identity");
      break;
    }
  }
  return mw;
}

// weighted_inference on the study's design d: the model's values and Jacobian from set,
// or from the level model of layout's grid without one.
WeightedInference inference_of(const MomentWeights& mw, const PanelSetMoments& pm, const model::Layout& layout,
                               const core::MomentDesign& d, const model::DerivedMoments* set, std::span<const double> x,
                               std::span<const double> value, const Eigen::MatrixXd* given) {
  WeightedInference inf;
  const std::size_t m = d.size(), n = layout.size(), u = mw.used.size();
  // rows stays empty when no panel was given to make_weights, and otherwise has one entry per used
  // moment.
  if (mw.rows.size() != u) throw std::invalid_argument("weighted inference: the weights were made without the panel");
  if (value.size() != m || (set != nullptr && set->size() != m))
    throw std::invalid_argument("weighted inference: the moments are not the weights' set");
  // Column j of dm and entry j of the standard errors belong to parameter free[j] of the layout;
  // fixed parameters have neither.
  for (std::size_t i = 0; i < n; ++i)
    if (!layout.parameters()[i].fixed) inf.free.push_back(static_cast<int>(i));
  const auto nf = static_cast<Eigen::Index>(inf.free.size());
  std::vector<double> full(m * n), model(m);
  if (set != nullptr) {
    set->jacobian(x, full);
    set->values(x, model);
  } else {
    model::model_jacobian(layout, x, full);
    model::model_moments(layout, x, model);
  }
  Eigen::MatrixXd dm(static_cast<Eigen::Index>(u), nf);
  Eigen::VectorXd r(static_cast<Eigen::Index>(u));
  for (std::size_t i = 0; i < u; ++i) {
    const std::size_t k = mw.used[i];
    r(static_cast<Eigen::Index>(i)) = value[k] - model[k];
    // full holds one block of m moments per parameter: with m = 100, the derivative of moment 5 by
    // parameter 2 is at 205. Only used moments and free parameters are copied.
    for (Eigen::Index j = 0; j < nf; ++j)
      dm(static_cast<Eigen::Index>(i), j) = full[static_cast<std::size_t>(inf.free[static_cast<std::size_t>(j)]) * m + k];
  }
  // Omega's factor: the weighting's own, or made here for the test alone.
  Eigen::MatrixXd own;
  const Eigen::MatrixXd* lower = &own;
  std::string no_factor;
  if (mw.weighting == Weighting::optimal) {
    // A factor passed in by the caller takes the place of the one in the weights.
    lower = given != nullptr ? given : &mw.lower;
  } else {
    inference::MomentCovariance omega = moment_covariance(pm, mw.rows);
    const std::size_t households = omega.households();
    own = omega.release_lower();
    // Unlike in weights_of, a failed factor does not stop the work: these weights do not depend on
    // it, and the weighted sum below can still test the fit.
    no_factor = inference::factor_in_place(own, households);
    if (!no_factor.empty()) no_factor += singular_note(d.kind());
  }
  std::vector<double> scale;
  std::string caution;
  // cohort_scale writes its refusal into the same string, so the next test covers both a failed
  // factor and a cohort with too few households.
  if (no_factor.empty()) scale = cohort_scale(pm, mw, d, no_factor, caution);
  if (!no_factor.empty()) {
    inf.form = "no test of fit: " + no_factor;
  } else {
    // This one is left unscaled, and inference_json shows it as the uncorrected statistic.
    inf.criterion = inference::fit_test(*lower, r, dm);
    // With S L as the factor: (S L)^-1 = L^-1 S^-1, so r and D scaled instead of L.
    const Eigen::Map<const Eigen::VectorXd> sv(scale.data(), static_cast<Eigen::Index>(scale.size()));
    // For a cohort of 102 households and 20 moments, residuals and derivatives are divided by
    // about 1.129, which shrinks its part of r' Omega^-1 r to 80 / 102. The factor itself stays
    // untouched, as it may belong to the weights or the caller.
    const Eigen::VectorXd inv = sv.cwiseInverse();
    inf.test = inference::fit_test(*lower, inv.asDiagonal() * r, inv.asDiagonal() * dm);
    inf.form = std::string(mw.weighting == Weighting::optimal
                               ? "overidentification: the minimised criterion r' Omega^-1 r against chi-square(m - n) "
                                 "(under optimal weighting it is the classical statistic)"
                               : "weighting-robust: r' B r with B a generalised inverse of the residuals' covariance "
                                 "under the fitted model, against chi-square of its rank m - n (the criterion under "
                                 "these weights, which are not Omega^-1, is no chi-square)") +
               "; Omega estimated from the same households inflates its inverse, so each birth cohort's block "
               "(n households, k moments) is scaled by n / (n - k - 2), which makes the statistic's mean right" +
               caution;
  }
  if (mw.weighting == Weighting::optimal) {
    // W = Omega^-1: the sandwich is the classical form.
    inf.classical = inference::classical_covariance(*lower, dm).diagonal().cwiseSqrt();
    inf.clustered = *inf.classical;
  }
  if (mw.weighting != Weighting::optimal) {
    // The sandwich's meat D'W Omega W D from the households' scores, W = diag(weight^2).
    Eigen::VectorXd w2(static_cast<Eigen::Index>(u));
    // One row per moment of the panel's set, not per used moment, because the meat is summed over
    // the panel's own positions. Each used row of W D goes to its place there; rows left at zero
    // add nothing.
    Eigen::MatrixXd a = Eigen::MatrixXd::Zero(static_cast<Eigen::Index>(pm.size()), nf);
    for (std::size_t i = 0; i < u; ++i) {
      const double w = static_cast<double>(mw.weight[mw.used[i]]);
      w2(static_cast<Eigen::Index>(i)) = w * w;
      a.row(mw.rows[i]) = w * w * dm.row(static_cast<Eigen::Index>(i));
    }
    const StudyPanel& sp = pm.study_panel();
    const Eigen::MatrixXd meat =
        pm.levels() ? cluster_meat(sp.panel(), sp.manifest.moments, sp.set, a)
                    : set_cluster_meat(sp.panel(), pm.design(), sp.manifest.moments, pm.set(), a);
    inf.clustered = inference::sandwich(dm, w2, meat).diagonal().cwiseSqrt();
    // The Jacobian and the weighted sum are kept only on this path, and nested_weighted_sum needs
    // both. That is why it refuses fits under optimal weights.
    inf.jacobian = dm;
    // The statistic is the sum of weight squared times residual squared: weights 2 and 1 with
    // residuals 0.1 and 0.3 give 0.04 + 0.09 = 0.13.
    inf.weighted_sum = inference::weighted_sum_test(
        (w2.array() * r.array().square()).sum(),
        inference::weighted_sum_law(inference::residual_form(w2, dm), household_influences(pm, mw.rows), 1));
  }
  // The chi-square form where every cohort has few moments per household, else the
  // weighted sum, whose law needs no inverse of Omega.
  const bool crowded = !caution.empty() || (!inf.test && !no_factor.empty());
  // The weighted sum is chosen only if it exists and has a p-value. Optimal weighting has none, so
  // the chi-square is reported there even when a cohort is crowded. With neither at hand, reported
  // stays empty and the JSON leaves it out.
  if (inf.weighted_sum && !std::isnan(inf.weighted_sum->p_value) && (crowded || !inf.test)) {
    inf.reported = "weighted-sum";
    inf.reported_why = "r'Wr under the fit's own weights against a scaled chi-square with its mean and variance "
                       "under the fitted model (from the households' influences, each household's pairs with "
                       "itself left out of the variance): it needs no inverse of Omega, which is poor where a "
                       "birth cohort has more than 1 moment for 20 households";
  } else if (inf.test) {
    inf.reported = "chi-square";
    inf.reported_why = crowded ? "the weighted sum has no p-value here, and the chi-square form may over-reject"
                               : "every birth cohort has at most 1 moment for 20 households, where Omega's inverse "
                                 "is good and the chi-square form keeps its size";
  }
  return inf;
}

}  // namespace

std::vector<int> panel_rows(const PanelSetMoments& panel, const core::MomentSet& data) {
  return rows_of(panel, data.design, data.value, data.count);
}

std::vector<int> panel_rows(const StudyPanel& panel, const core::MomentSet& data) {
  return panel_rows(PanelSetMoments(panel, data.design.kind()), data);
}

// rows must be positions among the panel's levels, because the wrapper is made for that kind. The
// StudyPanel forms of moment_covariance and sampling_sd below have the same condition.
inference::HouseholdInfluences household_influences(const StudyPanel& panel, std::span<const int> rows) {
  return household_influences(PanelSetMoments(panel, core::MomentKind::levels), rows);
}

inference::MomentCovariance moment_covariance(const PanelSetMoments& pm, std::span<const int> rows) {
  inference::MomentCovariance omega(rows.size());
  // Households in chunks: their entries side by side, summed into Omega together.
  constexpr std::size_t chunk = 8192;
  // Entries of household j in the chunk run from start[j] to start[j + 1] in k and phi: households
  // with 3 and 2 entries give 0, 3, 5. The leading 0 stays through every reset.
  std::vector<std::size_t> start{0};
  std::vector<std::uint32_t> k;
  std::vector<double> phi;
  std::vector<std::pair<std::uint32_t, double>> one;
  std::size_t current = SIZE_MAX;
  const auto end_household = [&] {
    if (one.empty()) return;
    if (!std::is_sorted(one.begin(), one.end())) std::sort(one.begin(), one.end());
    for (const auto& [i, v] : one) k.push_back(i), phi.push_back(v);
    start.push_back(k.size());
    one.clear();
    // start is one longer than the number of households, so this is first true when 8192 have been
    // collected.
    if (start.size() > chunk) {
      omega.add_households(start, k, phi);
      start.assign(1, 0);
      k.clear();
      phi.clear();
    }
  };
  for_each_used_influence(pm, rows, [&](std::size_t h, std::uint32_t i, double v) {
    if (h != current) end_household(), current = h;
    one.emplace_back(i, v);
  });
  end_household();
  // Adds the last, partly filled chunk; a start of length 1 holds no household.
  if (start.size() > 1) omega.add_households(start, k, phi);
  return omega;
}

inference::MomentCovariance moment_covariance(const StudyPanel& panel, std::span<const int> rows) {
  return moment_covariance(PanelSetMoments(panel, core::MomentKind::levels), rows);
}

// Gets the diagonal alone, without building the full covariance: influences of 0.3 and 0.4 from
// two households give sqrt(0.09 + 0.16) = 0.5. Pairs are squared before they are summed, so a
// household must give at most one pair per moment.
Eigen::VectorXd sampling_sd(const PanelSetMoments& pm, std::span<const int> rows) {
  Eigen::VectorXd v = Eigen::VectorXd::Zero(static_cast<Eigen::Index>(rows.size()));
  for_each_used_influence(pm, rows, [&](std::size_t, std::uint32_t i, double phi) { v(i) += phi * phi; });
  return v.cwiseSqrt();
}

Eigen::VectorXd sampling_sd(const StudyPanel& panel, std::span<const int> rows) {
  return sampling_sd(PanelSetMoments(panel, core::MomentKind::levels), rows);
}

MomentWeights make_weights(Weighting w, const core::MomentSet& data, const PanelSetMoments* panel) {
  // The rows are looked up in the panel's own design, so with another kind the values compared
  // would be of different quantities.
  if (panel != nullptr && panel->design().kind() != data.design.kind())
    throw std::invalid_argument("make_weights: the panel's moments are not of the study's kind");
  return weights_of(w, data.design, data.value, data.count, data.count_weights(), panel);
}

MomentWeights make_weights(Weighting w, const core::MomentSet& data, const StudyPanel* panel) {
  std::optional<PanelSetMoments> pm;
  // Without a panel this stays empty and a null is passed on, which weights_of accepts for counts
  // and identity only.
  if (panel != nullptr) pm.emplace(*panel, data.design.kind());
  return make_weights(w, data, pm ? &*pm : nullptr);
}

WeightedInference weighted_inference(const MomentWeights& mw, const PanelSetMoments& panel, const model::Layout& layout,
                                     const model::DerivedMoments& set, std::span<const double> x,
                                     std::span<const double> value, const Eigen::MatrixXd* lower) {
  return inference_of(mw, panel, layout, set.design(), &set, x, value, lower);
}

WeightedInference weighted_inference(const MomentWeights& mw, const StudyPanel& panel, const model::Layout& layout,
                                     std::span<const double> x, const core::MomentSet& data, const Eigen::MatrixXd* lower) {
  // The design comes from the layout's grid and not from data, so the size check in inference_of
  // is what ties the two together.
  return inference_of(mw, PanelSetMoments(panel, core::MomentKind::levels), layout, core::MomentDesign(layout.grid()), nullptr,
                      x, data.value, lower);
}

inference::WeightedSumTest nested_weighted_sum(const WeightedInference& r, const WeightedInference& w,
                                               const MomentWeights& mw, const StudyPanel& panel) {
  // The restricted fit has fewer free parameters and so fewer Jacobian columns. Both fits must
  // have been made under the weights in mw, since w2 below serves for both.
  if (!r.weighted_sum || !w.weighted_sum || r.jacobian.cols() >= w.jacobian.cols())
    throw std::invalid_argument("nested weighted sum: two fits under fixed or diagonal weights, the restricted one first");
  Eigen::VectorXd w2(static_cast<Eigen::Index>(mw.used.size()));
  for (std::size_t i = 0; i < mw.used.size(); ++i) {
    const double v = static_cast<double>(mw.weight[mw.used[i]]);
    w2(static_cast<Eigen::Index>(i)) = v * v;
  }
  // A restricted fit cannot truly fit better, but minimisers stop a little short: 12.30 against
  // 12.31 would give -0.01, which is taken as 0.
  return inference::weighted_sum_test(
      std::max(0.0, r.weighted_sum->statistic - w.weighted_sum->statistic),
      inference::weighted_sum_law(inference::nested_form(w2, r.jacobian, w.jacobian), household_influences(panel, mw.rows), 1));
}

std::string inference_json(const WeightedInference& inf, const model::Layout& layout, const MomentWeights& mw) {
  nlohmann::ordered_json j;
  if (inf.test) {
    j["fit_test"] = {{"statistic", inf.test->statistic},
                     {"df", inf.test->df},
                     {"p_value", inf.test->p_value},
                     {"moments", mw.used.size()},
                     {"free_parameters", inf.free.size()},
                     {"uncorrected_statistic", inf.criterion ? inf.criterion->statistic : NAN},
                     {"form", inf.form}};
  } else {
    j["fit_test"] = {{"statistic", nullptr}, {"why", inf.form}};
  }
  if (inf.weighted_sum) {
    const inference::WeightedSumTest& t = *inf.weighted_sum;
    // A value that is not finite has no form in JSON, so it is written as null.
    const auto number = [](double v) { return std::isfinite(v) ? nlohmann::ordered_json(v) : nlohmann::ordered_json(); };
    nlohmann::ordered_json ws = {{"statistic", t.statistic}, {"mean", number(t.mean)}, {"sd", number(t.sd)},
                                 {"scale", number(t.scale)}, {"df", number(t.df)},     {"p_value", number(t.p_value)}};
    if (!t.why.empty()) ws["why"] = t.why;
    // Both branches above made fit_test an object, so the weighted sum is added even where the
    // chi-square form is missing.
    j["fit_test"]["weighted_sum"] = ws;
  }
  if (!inf.reported.empty()) {
    j["fit_test"]["reported"] = inf.reported;
    // reported names a test only when that test exists, which is what allows the dereference here.
    j["fit_test"]["reported_p_value"] =
        inf.reported == "weighted-sum" ? inf.weighted_sum->p_value : inf.test->p_value;
    j["fit_test"]["reported_why"] = inf.reported_why;
  }
  nlohmann::ordered_json se;
  se["clustered_note"] = std::string("sandwich (D'WD)^-1 D'W Omega W D (D'WD)^-1 with the ") +
                         weighting_name(mw.weighting) + " weighting's own W, Omega clustered by household";
  nlohmann::ordered_json clustered = nlohmann::ordered_json::object(), classical = nlohmann::ordered_json::object();
  // j2 counts the free parameters and free[j2] leads to the name: with free = {0, 2}, entry 1
  // belongs to parameter 2. Fixed parameters do not appear in the output.
  for (std::size_t j2 = 0; j2 < inf.free.size(); ++j2) {
    const std::string& name = layout.parameters()[static_cast<std::size_t>(inf.free[j2])].name;
    const double c = inf.clustered.size() ? inf.clustered(static_cast<Eigen::Index>(j2)) : NAN;
    clustered[name] = std::isfinite(c) ? nlohmann::ordered_json(c) : nlohmann::ordered_json();
    if (inf.classical) {
      const double v = (*inf.classical)(static_cast<Eigen::Index>(j2));
      classical[name] = std::isfinite(v) ? nlohmann::ordered_json(v) : nlohmann::ordered_json();
    }
  }
  se["clustered"] = clustered;
  if (inf.classical)
    se["classical"] = classical;
  else
    se["classical"] = nullptr, se["classical_note"] = "valid only under optimal weighting: not given";
  j["standard_errors"] = se;
  return j.dump();
}

// Has the same two top-level keys as inference_json, so a reader finds nulls and a reason instead
// of missing keys.
std::string no_inference_json(const std::string& why) {
  nlohmann::ordered_json j;
  j["fit_test"] = {{"statistic", nullptr}, {"why", why}};
  j["standard_errors"] = nullptr;
  return j.dump();
}

}  // namespace hhinc::moments
