#include "moments/Weighting.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>

#include "model/GeneralModel.hpp"
#include "moments/DerivedMomentBuilder.hpp"
#include "moments/Influence.hpp"

namespace hhinc::moments {

namespace {

constexpr struct {
  Weighting w;
  const char* name;
} names[] = {{Weighting::counts, "counts"},
             {Weighting::identity, "identity"},
             {Weighting::diagonal, "diagonal"},
             {Weighting::optimal, "optimal"}};

std::string describe(const core::Grid& g, std::size_t k) {
  const core::MomentLabel& l = g.label(k);
  return "moment " + std::to_string(k + 1) + " (year " + std::to_string(g.first_year() + l.y - 1) + ", age " +
         std::to_string(g.first_age() + l.cell - 1) + ", lag " + std::to_string(l.lag) + ")";
}

// The households' influences on the moments rows[i]: f(h, i, phi) for each pair.
template <class F>
void for_each_used_influence(const StudyPanel& panel, std::span<const int> rows, F&& f) {
  const Panel& p = panel.panel();
  const int panel_moments = static_cast<int>(p.grid().moments());
  std::vector<int> at(static_cast<std::size_t>(panel_moments), -1);
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const int b = rows[i];
    if (b < 0 || b >= panel_moments || at[static_cast<std::size_t>(b)] >= 0)
      throw std::invalid_argument("moment covariance: a moment outside the panel's or given twice");
    at[static_cast<std::size_t>(b)] = static_cast<int>(i);
  }
  for (std::size_t h = 0; h < p.households(); ++h)
    for_each_influence(p, panel.manifest.moments, panel.set, h, [&](int b, double phi) {
      const int i = at[static_cast<std::size_t>(b)];
      if (i >= 0) f(h, static_cast<std::uint32_t>(i), phi);
    });
}

// sqrt(n / (n - k - 2)) for each used moment, n the households and k the used moments of
// its birth cohort (year minus age, the same along a moment's lags: a household enters
// the moments of its own cohort only, so Omega is block diagonal by cohort). With Omega's
// block estimated from its n households, E[Omega-hat^-1] = Omega^-1 n / (n - k - 2);
// scaling the block by n / (n - k - 2) corrects that. Empty with why set when a cohort
// has too few households for it.
std::vector<double> cohort_scale(const StudyPanel& panel, const MomentWeights& mw, const core::Grid& g, std::string& why,
                                 std::string& caution) {
  const auto cohort = [&](std::size_t i) {
    const core::MomentLabel& l = g.label(mw.used[i]);
    return static_cast<std::size_t>(l.y - l.cell + g.ages());
  };
  const std::size_t cohorts = static_cast<std::size_t>(g.years() + g.ages());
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
    if (n <= k + 2) {
      why = "the birth cohort of the study's " + describe(g, mw.used[i]) + " has " + std::to_string(n) +
            " households for its " + std::to_string(k) + " moments, too few for Omega's inverse";
      return {};
    }
    s[i] = std::sqrt(inference::inverse_bias_factor(static_cast<double>(n), static_cast<double>(k)));
  }
  if (worst <= 1.0 / 20) caution.clear();
  return s;
}

}  // namespace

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

std::vector<int> panel_rows(const StudyPanel& panel, const core::MomentSet& data) {
  const core::Grid& g = data.grid();
  // The panel's moments are on the grid it was read for, which need not be the study's.
  const core::Grid& pg = panel.panel().grid();
  if (panel.set.value.size() != pg.moments() || panel.set.count.size() != pg.moments())
    throw WeightingRefused("the panel's moments (" + panel.manifest.path + ") are not those of its grid");
  // A study of the batch grid's shape records no first age: its cells are the panel's.
  const int study_first_age = batch_shaped(g) && batch_shaped(pg) ? pg.first_age() : g.first_age();
  std::vector<int> rows(g.moments(), -1);
  for (std::size_t k = 0; k < g.moments(); ++k) {
    const core::MomentLabel& l = g.label(k);
    const int year = g.first_year() + l.y - 1, age = study_first_age + l.cell - 1;
    const long b = pg.index(age - pg.first_age() + 1, year - pg.first_year() + 1, l.lag);
    const bool used = data.count[k] > 0;
    if (b < 0) {
      if (used)
        throw WeightingRefused("the study's " + describe(g, k) + " is not one of the moments of its panel (" +
                               panel.manifest.path + ")");
      continue;
    }
    const auto at = static_cast<std::size_t>(b);
    if (data.value[k] != panel.set.value[at] || data.count[k] != panel.set.count[at])
      throw WeightingRefused("the moments in inputdata/hhinc are not those of the panel in panel.json (" +
                             describe(g, k) + " differs)");
    if (used) rows[k] = static_cast<int>(b);
  }
  return rows;
}

inference::MomentCovariance moment_covariance(const StudyPanel& panel, std::span<const int> rows) {
  inference::MomentCovariance omega(rows.size());
  // Households in chunks: their entries side by side, summed into Omega together.
  constexpr std::size_t chunk = 8192;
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
    if (start.size() > chunk) {
      omega.add_households(start, k, phi);
      start.assign(1, 0);
      k.clear();
      phi.clear();
    }
  };
  for_each_used_influence(panel, rows, [&](std::size_t h, std::uint32_t i, double v) {
    if (h != current) end_household(), current = h;
    one.emplace_back(i, v);
  });
  end_household();
  if (start.size() > 1) omega.add_households(start, k, phi);
  return omega;
}

Eigen::VectorXd sampling_sd(const StudyPanel& panel, std::span<const int> rows) {
  Eigen::VectorXd v = Eigen::VectorXd::Zero(static_cast<Eigen::Index>(rows.size()));
  for_each_used_influence(panel, rows, [&](std::size_t, std::uint32_t i, double phi) { v(i) += phi * phi; });
  return v.cwiseSqrt();
}

MomentWeights make_weights(Weighting w, const core::MomentSet& data, const StudyPanel* panel) {
  MomentWeights mw;
  mw.weighting = w;
  const std::size_t m = data.grid().moments();
  for (std::size_t k = 0; k < m; ++k)
    if (data.count[k] > 0) mw.used.push_back(static_cast<std::uint32_t>(k));
  if (needs_panel(w) && panel == nullptr)
    throw WeightingRefused(std::string("--weights ") + weighting_name(w) +
                           " is made from the study's panel, and this study has none (no panel.json: its moments "
                           "were not made by hhinc-moments from a panel): use counts or identity");
  if (panel != nullptr) {
    try {
      const std::vector<int> rows = panel_rows(*panel, data);
      for (std::uint32_t k : mw.used) mw.rows.push_back(rows[k]);
    } catch (const WeightingRefused& e) {
      if (needs_panel(w)) throw WeightingRefused(std::string(e.what()) + ": use counts or identity");
      throw;
    }
  }
  switch (w) {
    case Weighting::counts:
      mw.weight = data.count_weights();
      break;
    case Weighting::identity:
      mw.weight.assign(m, 0.0f);
      for (std::uint32_t k : mw.used) mw.weight[k] = 1.0f;
      break;
    case Weighting::diagonal: {
      const Eigen::VectorXd sd = sampling_sd(*panel, mw.rows);
      mw.weight.assign(m, 0.0f);
      for (std::size_t i = 0; i < mw.used.size(); ++i) {
        const auto f = static_cast<float>(1 / sd(static_cast<Eigen::Index>(i)));
        if (!(sd(static_cast<Eigen::Index>(i)) > 0) || !std::isfinite(f))
          throw WeightingRefused("--weights diagonal: the study's " + describe(data.grid(), mw.used[i]) +
                                 " has no sampling variance in the panel (every household moves it alike): use "
                                 "identity or counts");
        mw.weight[mw.used[i]] = f;
      }
      break;
    }
    case Weighting::optimal: {
      inference::MomentCovariance omega = moment_covariance(*panel, mw.rows);
      mw.households = omega.households();
      mw.lower = omega.release_lower();
      if (const std::string why = inference::factor_in_place(mw.lower, mw.households); !why.empty())
        throw WeightingRefused("--weights optimal: " + why + ": use diagonal or identity");
      break;
    }
  }
  return mw;
}

std::vector<float> make_set_weights(Weighting w, const core::MomentSet& data, const StudyPanel* panel) {
  const core::MomentDesign& d = data.design;
  const std::string kind = core::kind_name(d.kind());
  std::vector<float> weight(d.size(), 0.0f);
  switch (w) {
    case Weighting::counts:
      return data.count_weights();
    case Weighting::identity:
      for (std::size_t k = 0; k < d.size(); ++k)
        if (data.count[k] > 0) weight[k] = 1.0f;
      return weight;
    case Weighting::optimal:
      throw WeightingRefused("--weights optimal is made for the level moments only; this study holds " + kind +
                             " moments: use diagonal or identity");
    case Weighting::diagonal:
      break;
  }
  if (panel == nullptr)
    throw WeightingRefused("--weights diagonal is made from the study's panel, and this study has none (no panel.json: "
                           "its moments were not made by hhinc-moments from a panel): use counts or identity");
  const Panel& p = panel->panel();
  const core::Grid &g = d.grid(), &pg = p.grid();
  std::optional<core::MomentDesign> own;
  try {
    own.emplace(pg, d.kind());
  } catch (const std::invalid_argument& e) {
    throw WeightingRefused("--weights diagonal: the panel's grid has no " + kind + " moments (" + e.what() +
                           "): use counts or identity");
  }
  const PanelMoments set = build_set_moments(p, *own, panel->manifest.moments);
  const auto describe_set = [&](std::size_t k) {
    const core::MomentLabel& l = d.label(k);
    return "moment " + std::to_string(k + 1) + " (year " + std::to_string(g.first_year() + l.y - 1) + ", age " +
           std::to_string(g.first_age() + l.cell - 1) + ", lag " + std::to_string(l.lag) + ")";
  };
  // The panel's moment -> the study's, by calendar year, age and lag (as panel_rows).
  const int study_first_age = batch_shaped(g) && batch_shaped(pg) ? pg.first_age() : g.first_age();
  std::vector<long> of(own->size(), -1);
  for (std::size_t k = 0; k < d.size(); ++k) {
    const core::MomentLabel& l = d.label(k);
    const int year = g.first_year() + l.y - 1, age = study_first_age + l.cell - 1;
    const long b = own->index(age - pg.first_age() + 1, year - pg.first_year() + 1, l.lag);
    const bool used = data.count[k] > 0;
    if (b < 0) {
      if (used)
        throw WeightingRefused("--weights diagonal: the study's " + describe_set(k) + " is not one of the " + kind +
                               " moments of its panel (" + panel->manifest.path + "): use counts or identity");
      continue;
    }
    const auto at = static_cast<std::size_t>(b);
    if (data.value[k] != set.value[at] || data.count[k] != set.count[at])
      throw WeightingRefused("--weights diagonal: the moments in inputdata/hhinc are not those of the panel in "
                             "panel.json (" + describe_set(k) + " differs): use counts or identity");
    if (used) of[at] = static_cast<long>(k);
  }
  std::vector<double> v(d.size(), 0.0);
  for (std::size_t h = 0; h < p.households(); ++h)
    for_each_set_influence(p, *own, panel->manifest.moments, set, h, [&](std::size_t b, double phi) {
      if (const long k = of[b]; k >= 0) v[static_cast<std::size_t>(k)] += phi * phi;
    });
  for (std::size_t k = 0; k < d.size(); ++k) {
    if (data.count[k] <= 0) continue;
    const double sd = std::sqrt(v[k]);
    const auto f = static_cast<float>(1 / sd);
    if (!(sd > 0) || !std::isfinite(f))
      throw WeightingRefused("--weights diagonal: the study's " + describe_set(k) +
                             " has no sampling variance in the panel (every household moves it alike): use identity "
                             "or counts");
    weight[k] = f;
  }
  return weight;
}

WeightedInference weighted_inference(const MomentWeights& mw, const StudyPanel& panel, const model::Layout& layout,
                                     std::span<const double> x, const core::MomentSet& data, const Eigen::MatrixXd* given) {
  WeightedInference inf;
  const std::size_t m = layout.grid().moments(), n = layout.size(), u = mw.used.size();
  if (mw.rows.size() != u) throw std::invalid_argument("weighted inference: the weights were made without the panel");
  for (std::size_t i = 0; i < n; ++i)
    if (!layout.parameters()[i].fixed) inf.free.push_back(static_cast<int>(i));
  const auto nf = static_cast<Eigen::Index>(inf.free.size());
  std::vector<double> full(m * n), model(m);
  model::model_jacobian(layout, x, full);
  model::model_moments(layout, x, model);
  Eigen::MatrixXd d(static_cast<Eigen::Index>(u), nf);
  Eigen::VectorXd r(static_cast<Eigen::Index>(u));
  for (std::size_t i = 0; i < u; ++i) {
    const std::size_t k = mw.used[i];
    r(static_cast<Eigen::Index>(i)) = data.value[k] - model[k];
    for (Eigen::Index j = 0; j < nf; ++j)
      d(static_cast<Eigen::Index>(i), j) = full[static_cast<std::size_t>(inf.free[static_cast<std::size_t>(j)]) * m + k];
  }
  // Omega's factor: the weighting's own, or made here for the test alone.
  Eigen::MatrixXd own;
  const Eigen::MatrixXd* lower = &own;
  std::string no_factor;
  if (mw.weighting == Weighting::optimal) {
    lower = given != nullptr ? given : &mw.lower;
  } else {
    inference::MomentCovariance omega = moment_covariance(panel, mw.rows);
    const std::size_t households = omega.households();
    own = omega.release_lower();
    no_factor = inference::factor_in_place(own, households);
  }
  std::vector<double> scale;
  std::string caution;
  if (no_factor.empty()) scale = cohort_scale(panel, mw, layout.grid(), no_factor, caution);
  if (!no_factor.empty()) {
    inf.form = "no test of fit: " + no_factor;
  } else {
    inf.criterion = inference::fit_test(*lower, r, d);
    // With S L as the factor: (S L)^-1 = L^-1 S^-1, so r and D scaled instead of L.
    const Eigen::Map<const Eigen::VectorXd> sv(scale.data(), static_cast<Eigen::Index>(scale.size()));
    const Eigen::VectorXd inv = sv.cwiseInverse();
    inf.test = inference::fit_test(*lower, inv.asDiagonal() * r, inv.asDiagonal() * d);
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
    inf.classical = inference::classical_covariance(*lower, d).diagonal().cwiseSqrt();
    inf.clustered = *inf.classical;
  }
  if (mw.weighting != Weighting::optimal) {
    // The sandwich's meat D'W Omega W D from the households' scores, W = diag(weight^2).
    Eigen::VectorXd w2(static_cast<Eigen::Index>(u));
    Eigen::MatrixXd a = Eigen::MatrixXd::Zero(static_cast<Eigen::Index>(panel.panel().grid().moments()), nf);
    for (std::size_t i = 0; i < u; ++i) {
      const double w = static_cast<double>(mw.weight[mw.used[i]]);
      w2(static_cast<Eigen::Index>(i)) = w * w;
      a.row(mw.rows[i]) = w * w * d.row(static_cast<Eigen::Index>(i));
    }
    const Eigen::MatrixXd meat = cluster_meat(panel.panel(), panel.manifest.moments, panel.set, a);
    inf.clustered = inference::sandwich(d, w2, meat).diagonal().cwiseSqrt();
  }
  return inf;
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
  nlohmann::ordered_json se;
  se["clustered_note"] = std::string("sandwich (D'WD)^-1 D'W Omega W D (D'WD)^-1 with the ") +
                         weighting_name(mw.weighting) + " weighting's own W, Omega clustered by household";
  nlohmann::ordered_json clustered = nlohmann::ordered_json::object(), classical = nlohmann::ordered_json::object();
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

std::string no_inference_json(const std::string& why) {
  nlohmann::ordered_json j;
  j["fit_test"] = {{"statistic", nullptr}, {"why", why}};
  j["standard_errors"] = nullptr;
  return j.dump();
}

}  // namespace hhinc::moments
