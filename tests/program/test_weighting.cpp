// The weightings of a study's moments made from its panel, what they refuse, and the
// standard errors and fit test under each, against their textbook forms with a dense Omega.
#include <gtest/gtest.h>
#include <omp.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "fit/GeneralFit.hpp"
#include "model/DerivedMoments.hpp"
#include "model/GeneralModel.hpp"
#include "moments/DerivedMomentBuilder.hpp"
#include "moments/Influence.hpp"
#include "moments/Weighting.hpp"
#include "sim/PanelSim.hpp"
#include "study/GridFile.hpp"
#include "ModelPanel.hpp"
#include "TestSupport.hpp"

namespace {

using namespace hhinc;
using moments::Weighting;
using namespace testsupport;

// AR(1) + MA(1), constant variances, on 6 years x 8 ages with lags up to 3 (141 moments).
const char* const small_model =
    "[fixed_effect]\ndegree = 0\n[persistent]\nshocks = \"constant\"\n[transitory]\nma_order = 1\n"
    "shocks = \"constant\"\n";

core::Grid small_grid() { return core::Grid(1990, 6, 30, 8, 3); }

std::vector<double> truth_of(const model::Layout& L) {
  std::vector<double> x = L.start();
  const std::pair<const char*, double> t[] = {{"rho", 0.9}, {"theta1", 0.3}, {"b0", 0.4}, {"sdeta", 0.15}, {"sdeps", 0.2}};
  for (const auto& [name, v] : t) x[static_cast<std::size_t>(L.find(name))] = v;
  return x;
}

// A panel drawn from the model, read and built as hhinc-moments does, and the study's
// moments on the model's grid.
struct Study {
  moments::StudyPanel panel;
  core::MomentSet data;
};
Study simulate_study(const model::Layout& L, const std::vector<double>& x, std::int64_t households, std::uint64_t seed) {
  sim::PanelSimOptions o;
  o.households = households;
  o.seed = seed;
  const std::string csv = testsupport::model_panel_csv(L, x, o);
  Study s{{}, core::MomentSet(L.grid())};
  s.panel.manifest.panel.first_age = 25;
  s.panel.read = moments::read_panel_text(csv, s.panel.manifest.panel, "panel.csv");
  s.panel.set = moments::build_moments(s.panel.read.panel, s.panel.manifest.moments);
  const core::Grid& g = L.grid();
  for (std::size_t k = 0; k < g.moments(); ++k) {
    const core::MomentLabel& l = g.label(k);
    const int b = moments::moment_index(g.first_age() + l.cell - 25, g.first_year() + l.y - moments::first_year, l.lag);
    if (b < 0) continue;
    s.data.value[k] = s.panel.set.value[static_cast<std::size_t>(b)];
    s.data.count[k] = s.panel.set.count[static_cast<std::size_t>(b)];
  }
  return s;
}

fit::FitSummary fit_with(const model::Layout& L, const moments::MomentWeights& w, const core::MomentSet& data) {
  if (w.weighting == Weighting::optimal) {
    const fit::GeneralProblem p(L, data.value, w.used, w.lower);
    return fit::general_fit(p, L.start());
  }
  const fit::GeneralProblem p(L, data.value, w.weight);
  return fit::general_fit(p, L.start());
}

TEST(Weighting, NamesRoundTripAndUnknownOnesAreRefused) {
  for (Weighting w : {Weighting::counts, Weighting::identity, Weighting::diagonal, Weighting::optimal})
    EXPECT_EQ(moments::parse_weighting(moments::weighting_name(w)), w);
  for (const char* bad : {"", "Optimal", "count", "optimal "}) EXPECT_FALSE(moments::parse_weighting(bad)) << bad;
}

// What each weighting refuses, and the weighting its message names instead.
TEST(Weighting, RefusesWhatThePanelCannotSupportAndNamesOneThatWorks) {
  const model::Layout L(model::parse_model(small_model, "small.toml"), small_grid());
  const std::vector<double> x = truth_of(L);
  const Study big = simulate_study(L, x, 3000, 7);
  const Study few = simulate_study(L, x, 60, 7);  // fewer households than the 141 moments
  Study edited = big;
  edited.data.value[5] += 1e-9;
  struct Case {
    const char* name;
    Weighting w;
    const Study* study;
    bool with_panel;
    const char* says;  // empty: accepted
  } cases[] = {
      {"counts without a panel", Weighting::counts, &big, false, ""},
      {"identity without a panel", Weighting::identity, &big, false, ""},
      {"diagonal without a panel", Weighting::diagonal, &big, false, "use counts or identity"},
      {"optimal without a panel", Weighting::optimal, &big, false, "use counts or identity"},
      {"optimal on fewer households than moments", Weighting::optimal, &few, true, "use diagonal or identity"},
      {"diagonal on fewer households than moments", Weighting::diagonal, &few, true, ""},
      {"diagonal on edited moments", Weighting::diagonal, &edited, true, "not those of the panel"},
      {"optimal", Weighting::optimal, &big, true, ""},
  };
  for (const Case& c : cases) {
    const moments::StudyPanel* panel = c.with_panel ? &c.study->panel : nullptr;
    if (*c.says == '\0') {
      EXPECT_NO_THROW(moments::make_weights(c.w, c.study->data, panel)) << c.name;
      continue;
    }
    try {
      moments::make_weights(c.w, c.study->data, panel);
      ADD_FAILURE() << c.name << ": accepted";
    } catch (const moments::WeightingRefused& e) {
      EXPECT_NE(std::string(e.what()).find(c.says), std::string::npos) << c.name << ": " << e.what();
    }
  }
  // The message says why, not only what to do.
  try {
    moments::make_weights(Weighting::optimal, few.data, &few.panel);
  } catch (const moments::WeightingRefused& e) {
    EXPECT_NE(std::string(e.what()).find("households"), std::string::npos) << e.what();
  }
}

// Each weighting's clustered errors are the textbook sandwich (D'WD)^-1 D'W Omega W D
// (D'WD)^-1 with Omega formed densely; the diagonal weights are Omega's diagonal; under
// optimal weighting the errors are (D' Omega^-1 D)^-1 and the fit test is the minimised
// criterion.
TEST(Weighting, ErrorsAndTestMatchTheirFormsWithADenseOmega) {
  const model::Layout L(model::parse_model(small_model, "small.toml"), small_grid());
  const Study s = simulate_study(L, truth_of(L), 4000, 11);
  const moments::MomentWeights base = moments::make_weights(Weighting::identity, s.data, &s.panel);
  inference::MomentCovariance cov = moments::moment_covariance(s.panel, base.rows);
  const Eigen::MatrixXd omega = cov.matrix();
  ASSERT_EQ(static_cast<std::size_t>(omega.rows()), base.used.size());
  const Eigen::VectorXd sd = moments::sampling_sd(s.panel, base.rows);
  EXPECT_LT((omega.diagonal().cwiseSqrt() - sd).cwiseAbs().maxCoeff(), 1e-12 * sd.maxCoeff());
  for (Weighting w : {Weighting::counts, Weighting::identity, Weighting::diagonal, Weighting::optimal}) {
    SCOPED_TRACE(moments::weighting_name(w));
    const moments::MomentWeights mw = moments::make_weights(w, s.data, &s.panel);
    const fit::FitSummary f = fit_with(L, mw, s.data);
    ASSERT_TRUE(f.converged) << f.outcome;
    const moments::WeightedInference inf = moments::weighted_inference(mw, s.panel, L, f.x, s.data);
    // D over the used moments and free parameters.
    const std::size_t m = L.grid().moments(), n = L.size();
    std::vector<double> full(m * n);
    model::model_jacobian(L, f.x, full);
    Eigen::MatrixXd d(static_cast<Eigen::Index>(mw.used.size()), static_cast<Eigen::Index>(inf.free.size()));
    for (std::size_t i = 0; i < mw.used.size(); ++i)
      for (std::size_t j = 0; j < inf.free.size(); ++j)
        d(static_cast<Eigen::Index>(i), static_cast<Eigen::Index>(j)) =
            full[static_cast<std::size_t>(inf.free[j]) * m + mw.used[i]];
    Eigen::MatrixXd v;
    if (w == Weighting::optimal) {
      v = (d.transpose() * omega.llt().solve(d)).inverse();
      ASSERT_TRUE(inf.classical.has_value());
      ASSERT_TRUE(inf.criterion.has_value());
      EXPECT_NEAR(inf.criterion->statistic, f.ssr, 1e-6 * f.ssr);
      // The corrected statistic is smaller: each block's inverse is scaled down.
      ASSERT_TRUE(inf.test.has_value());
      EXPECT_LT(inf.test->statistic, inf.criterion->statistic);
    } else {
      Eigen::VectorXd wd(static_cast<Eigen::Index>(mw.used.size()));
      for (std::size_t i = 0; i < mw.used.size(); ++i) {
        const double wi = static_cast<double>(mw.weight[mw.used[i]]);
        wd(static_cast<Eigen::Index>(i)) = wi * wi;
      }
      if (w == Weighting::diagonal) {
        for (Eigen::Index i = 0; i < wd.size(); ++i) EXPECT_NEAR(wd(i) * omega(i, i), 1.0, 1e-6);
      }
      const Eigen::MatrixXd bread = (d.transpose() * wd.asDiagonal() * d).inverse();
      v = bread * d.transpose() * wd.asDiagonal() * omega * wd.asDiagonal() * d * bread;
      EXPECT_FALSE(inf.classical.has_value());
      ASSERT_TRUE(inf.test.has_value());
    }
    EXPECT_EQ(inf.test->df, static_cast<int>(mw.used.size() - inf.free.size()));
    for (Eigen::Index j = 0; j < v.rows(); ++j)
      EXPECT_NEAR(inf.clustered(j), std::sqrt(v(j, j)), 1e-8 * std::sqrt(v(j, j))) << "parameter " << j;
  }
}

// Omega is block diagonal by birth cohort; its factor made in place, block by block,
// is the dense Cholesky factor, and solving with it by blocks is the dense solve.
TEST(Weighting, BlockwiseFactorIsTheDenseFactor) {
  const model::Layout L(model::parse_model(small_model, "small.toml"), small_grid());
  const Study s = simulate_study(L, truth_of(L), 3000, 5);
  const moments::MomentWeights w = moments::make_weights(Weighting::identity, s.data, &s.panel);
  inference::MomentCovariance cov = moments::moment_covariance(s.panel, w.rows);
  const Eigen::MatrixXd omega = cov.matrix();
  const Eigen::MatrixXd dense = omega.llt().matrixL();
  Eigen::MatrixXd lower = moments::moment_covariance(s.panel, w.rows).release_lower();
  ASSERT_EQ(inference::factor_in_place(lower, cov.households()), "");
  const Eigen::MatrixXd blockwise = lower.triangularView<Eigen::Lower>();
  EXPECT_LT((blockwise - dense).cwiseAbs().maxCoeff(), 1e-12 * dense.cwiseAbs().maxCoeff());
  const inference::BlockLower b(lower);
  EXPECT_EQ(b.blocks(), static_cast<std::size_t>(L.grid().years() + L.grid().ages() - 1));  // one per cohort
  Eigen::MatrixXd x = Eigen::MatrixXd::Random(omega.rows(), 3);
  const Eigen::MatrixXd want = dense.triangularView<Eigen::Lower>().solve(x);
  b.solve_in_place(x);
  EXPECT_LT((x - want).cwiseAbs().maxCoeff(), 1e-9 * want.cwiseAbs().maxCoeff());
}

// Households summed together, their columns shared among threads, give the bits of one
// household at a time, whatever the number of threads.
TEST(Weighting, OmegaHasTheSameBitsOneHouseholdAtATimeAndOnAnyThreads) {
  const model::Layout L(model::parse_model(small_model, "small.toml"), small_grid());
  const Study s = simulate_study(L, truth_of(L), 3000, 9);
  const moments::MomentWeights w = moments::make_weights(Weighting::identity, s.data, &s.panel);
  const int threads = omp_get_max_threads();
  omp_set_num_threads(1);
  const Eigen::MatrixXd one_thread = moments::moment_covariance(s.panel, w.rows).matrix();
  omp_set_num_threads(std::max(4, threads));
  const Eigen::MatrixXd many = moments::moment_covariance(s.panel, w.rows).matrix();
  omp_set_num_threads(threads);
  // One at a time: each household's influences in the order the moments list them.
  std::vector<int> at(static_cast<std::size_t>(moments::nmoments), -1);
  for (std::size_t i = 0; i < w.rows.size(); ++i) at[static_cast<std::size_t>(w.rows[i])] = static_cast<int>(i);
  inference::MomentCovariance single(w.rows.size());
  for (std::size_t h = 0; h < s.panel.panel().households(); ++h) {
    std::vector<std::uint32_t> k;
    std::vector<double> phi;
    moments::for_each_influence(s.panel.panel(), s.panel.manifest.moments, s.panel.set, h, [&](int b, double v) {
      if (at[static_cast<std::size_t>(b)] >= 0) k.push_back(static_cast<std::uint32_t>(at[static_cast<std::size_t>(b)])), phi.push_back(v);
    });
    if (!k.empty()) single.add_household(k, phi);
  }
  EXPECT_TRUE(one_thread == many);
  EXPECT_TRUE(one_thread == single.matrix());
}

// hhinc --weights through a study made by hhinc-moments: fit.json records the weighting,
// the fit test and the clustered errors; what the study cannot support is refused with
// status 4, the reason and a weighting that works.
TEST(Weighting, HhincRecordsTheWeightingAndRefusesWhatTheStudyCannotSupport) {
  TempDir dir;
  const fs::path sim = dir / "sim", study = dir / "study", bare = dir / "bare", few = dir / "few";
  for (const auto& [households, where] : {std::pair{"20000", sim}, std::pair{"1000", dir / "simfew"}}) {
    const Result r = run_program(HHINC_SIM_BIN, {"--panel", households, "--seed", "4", where.string()}, dir.path());
    ASSERT_EQ(r.status, 0) << r.err;
  }
  ASSERT_EQ(run_program(HHINC_MOMENTS_BIN, {(sim / "panel.csv").string(), study.string()}, dir.path()).status, 0);
  ASSERT_EQ(run_program(HHINC_MOMENTS_BIN, {(dir / "simfew/panel.csv").string(), few.string()}, dir.path()).status, 0);
  simulate(bare);  // moments without a panel
  struct Case {
    const char* name;
    fs::path study;
    const char* weights;
    int status;
    const char* says;  // on standard error
  } cases[] = {
      {"diagonal without a panel", bare, "diagonal", 4, "use counts or identity"},
      {"optimal on 1000 households", few, "optimal", 4, "use diagonal or identity"},
      {"unknown weighting", study, "optimum", 2, "unknown weighting optimum"},
  };
  for (const Case& c : cases) {
    const Result r = run_program(HHINC_BIN, {"--solver", "robust", "--weights", c.weights, c.study.string()}, dir.path());
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.err;
    EXPECT_NE(r.err.find(c.says), std::string::npos) << c.name << ": " << r.err;
  }
  const Result r = run_program(HHINC_BIN, {"--solver", "robust", "--weights", "optimal", study.string()}, dir.path());
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string fit = read_file(study / "quilloutput/hhinc/fit.json");
  for (const char* key : {"\"weighting\": \"optimal\"", "\"fit_test\"", "\"p_value\"", "\"df\": 7859", "\"clustered\"",
                          "\"classical\": {"})
    EXPECT_NE(fit.find(key), std::string::npos) << key << " in\n" << fit.substr(0, 2000);
  const Result d = run_program(HHINC_BIN, {"--solver", "robust", "--weights", "diagonal", study.string()}, dir.path());
  ASSERT_EQ(d.status, 0) << d.err;
  const std::string fd = read_file(study / "quilloutput/hhinc/fit.json");
  EXPECT_NE(fd.find("\"weighting\": \"diagonal\""), std::string::npos);
  EXPECT_NE(fd.find("\"classical\": null"), std::string::npos);
}

// A levels+growth study of a panel: its diagonal weights of the level moments are those of
// the levels study of the same panel (the set's influences against the level builder's),
// its later-growth moments get weights of their own, and hhinc fits it under diagonal
// weights with clustered errors, refusing moment files that are not the panel's.
TEST(Weighting, DiagonalWeightsOfASetOtherThanLevels) {
  TempDir dir;
  const fs::path sim = dir / "sim", lg = dir / "lg", lv = dir / "lv";
  ASSERT_EQ(run_program(HHINC_SIM_BIN, {"--panel", "3000", "--years", "1980:1989", "--ages", "25:44", "--seed", "4",
                                        sim.string()}, dir.path()).status, 0);
  ASSERT_EQ(run_program(HHINC_MOMENTS_BIN, {"--moments", "levels+growth", (sim / "panel.csv").string(), lg.string()},
                        dir.path()).status, 0);
  ASSERT_EQ(run_program(HHINC_MOMENTS_BIN, {(sim / "panel.csv").string(), lv.string()}, dir.path()).status, 0);
  const auto lg_panel = moments::load_study_panel(lg.string(), "", true), lv_panel = moments::load_study_panel(lv.string());
  ASSERT_TRUE(lg_panel && lv_panel);
  const core::MomentDesign design = study::read_design(lg / "inputdata/hhinc");
  ASSERT_EQ(design.kind(), core::MomentKind::levels_growth);
  const core::MomentSet set = study::read_moments(lg / "inputdata/hhinc", design);
  const core::Grid& grid = design.grid();
  const core::MomentSet levels = study::read_moments(lv / "inputdata/hhinc", grid);
  const moments::PanelSetMoments lg_moments(*lg_panel, design.kind());
  const std::vector<float> sw = moments::make_weights(Weighting::diagonal, set, &lg_moments).weight;
  const moments::MomentWeights lw = moments::make_weights(Weighting::diagonal, levels, &*lv_panel);
  std::size_t compared = 0, later = 0;
  for (std::size_t k = 0; k < design.size(); ++k) {
    const core::MomentLabel& l = design.label(k);
    if (set.count[k] == 0) {
      EXPECT_EQ(sw[k], 0.0f) << k;
      continue;
    }
    if (l.lag < 0) {
      later += std::isfinite(sw[k]) && sw[k] > 0;
      continue;
    }
    const auto at = static_cast<std::size_t>(grid.index(l.cell, l.y, l.lag));
    EXPECT_NEAR(sw[k], lw.weight[at], 1e-5 * lw.weight[at]) << k;
    ++compared;
  }
  EXPECT_EQ(compared, levels.weighted());
  EXPECT_GT(later, 100u);

  write_file(dir / "rw.toml", "[persistent]\nrho = 1\nshocks = \"constant\"\n[transitory]\nma_order = 1\n"
                              "shocks = \"constant\"\n");
  const std::vector<std::string> args = {"--solver", "robust", "--model", (dir / "rw.toml").string(), "--weights",
                                         "diagonal", lg.string()};
  const Result fit = run_program(HHINC_BIN, args, dir.path());
  ASSERT_EQ(fit.status, 0) << fit.err;
  const auto record = nlohmann::json::parse(read_file(lg / "quilloutput/hhinc/fit.json"));
  EXPECT_EQ(record.at("weighting"), "diagonal");
  EXPECT_EQ(record.at("moments"), "levels+growth");
  // Without attrition a level with later growth is the difference of two level moments of
  // the same households: Omega has no inverse, and the record says why there is no test.
  EXPECT_NE(record.at("fit_test").at("why").get<std::string>().find("difference of two level moments"),
            std::string::npos) << record.at("fit_test").dump();
  EXPECT_TRUE(record.at("standard_errors").at("clustered").at("theta1").is_number());
  const fs::path cov = lg / "inputdata/hhinc/cov.txt";
  std::string text = read_file(cov);
  text.replace(0, text.find('\n'), "0.5");
  write_file(cov, text);
  const Result edited = run_program(HHINC_BIN, args, dir.path());
  EXPECT_EQ(edited.status, 4) << edited.err;
  EXPECT_NE(edited.err.find("differs): use counts or identity"), std::string::npos) << edited.err;
}

// On growth and levels+growth studies, under each weighting: the clustered errors are the
// sandwich with Omega formed densely household by household, the fit test is the
// weighting-robust statistic from that Omega with each cohort's block scaled by
// n / (n - k - 2), and no household enters two birth cohorts' moments (Omega is block
// diagonal by cohort). hhinc records the same test in fit.json; optimal weighting of a set
// is refused on fewer households than moments.
TEST(Weighting, SetErrorsAndTestMatchADenseOmega) {
  TempDir dir;
  const fs::path sim = dir / "sim", few = dir / "few";
  // With attrition: otherwise the later growth is a combination of the levels (see above).
  ASSERT_EQ(run_program(HHINC_SIM_BIN, {"--panel", "2500", "--years", "1980:1987", "--ages", "25:34", "--seed", "6",
                                        "--attrition", "0.15", sim.string()}, dir.path()).status, 0);
  ASSERT_EQ(run_program(HHINC_SIM_BIN, {"--panel", "40", "--years", "1980:1987", "--ages", "25:34", "--seed", "6",
                                        few.string()}, dir.path()).status, 0);
  // b0 does not enter growth moments: fixed there.
  const std::string base = "[fixed_effect]\ndegree = 0\n[persistent]\nshocks = \"constant\"\n[transitory]\nma_order = 1\n"
                           "shocks = \"constant\"\n";
  for (const char* kind : {"growth", "levels+growth"}) {
    SCOPED_TRACE(kind);
    const fs::path study = dir / (std::string(kind) == "growth" ? "g" : "lg");
    ASSERT_EQ(run_program(HHINC_MOMENTS_BIN, {"--moments", kind, (sim / "panel.csv").string(), study.string()},
                          dir.path()).status, 0);
    const std::string model_text = base + (std::string(kind) == "growth" ? "[parameters.b0]\nfixed = 0.5\n" : "");
    write_file(dir / "m.toml", model_text);
    const auto panel = moments::load_study_panel(study.string(), "", true);
    ASSERT_TRUE(panel);
    const core::MomentDesign design = study::read_design(study / "inputdata/hhinc");
    const core::MomentSet data = study::read_moments(study / "inputdata/hhinc", design);
    const moments::PanelSetMoments pm(*panel, design.kind());
    const model::ModelSpec ms = model::parse_model(model_text, "m.toml");
    const model::Layout L(ms, design.grid());
    const model::DerivedMoments set(ms, design);
    for (Weighting w : {Weighting::counts, Weighting::identity, Weighting::diagonal, Weighting::optimal}) {
      SCOPED_TRACE(moments::weighting_name(w));
      const moments::MomentWeights mw = moments::make_weights(w, data, &pm);
      const fit::FitSummary f =
          w == Weighting::optimal ? fit::general_fit(fit::GeneralProblem(L, set, data.value, mw.used, mw.lower), L.start())
                                  : fit::general_fit(fit::GeneralProblem(L, set, data.value, mw.weight), L.start());
      ASSERT_TRUE(f.converged) << f.outcome;
      const moments::WeightedInference inf = moments::weighted_inference(mw, pm, L, set, f.x, data.value);
      ASSERT_TRUE(inf.test.has_value()) << inf.form;
      // Dense Omega, household by household, and each moment's birth cohort.
      const auto u = static_cast<Eigen::Index>(mw.used.size());
      std::vector<int> at(pm.size(), -1), cohort(mw.used.size());
      for (std::size_t i = 0; i < mw.used.size(); ++i) {
        at[static_cast<std::size_t>(mw.rows[i])] = static_cast<int>(i);
        const core::MomentLabel& l = design.label(mw.used[i]);
        cohort[i] = l.y - l.cell;
      }
      Eigen::MatrixXd omega = Eigen::MatrixXd::Zero(u, u);
      std::map<int, int> households, moments_of;
      for (int c : cohort) ++moments_of[c];
      for (std::size_t h = 0; h < pm.panel().households(); ++h) {
        Eigen::VectorXd phi = Eigen::VectorXd::Zero(u);
        std::set<int> entered;
        moments::for_each_set_influence(pm.panel(), pm.design(), panel->manifest.moments, pm.set(), h,
                                        [&](std::size_t b, double v) {
                                          if (const int i = at[b]; i >= 0) phi(i) = v, entered.insert(cohort[static_cast<std::size_t>(i)]);
                                        });
        ASSERT_LE(entered.size(), 1u) << "household " << h;
        if (!entered.empty()) ++households[*entered.begin()];
        omega += phi * phi.transpose();
      }
      const std::size_t m = set.size();
      std::vector<double> full(m * L.size()), model(m);
      set.jacobian(f.x, full);
      set.values(f.x, model);
      Eigen::MatrixXd d(u, static_cast<Eigen::Index>(inf.free.size()));
      Eigen::VectorXd r(u), s(u), w2(u);
      for (Eigen::Index i = 0; i < u; ++i) {
        const std::size_t k = mw.used[static_cast<std::size_t>(i)];
        r(i) = data.value[k] - model[k];
        for (std::size_t j = 0; j < inf.free.size(); ++j)
          d(i, static_cast<Eigen::Index>(j)) = full[static_cast<std::size_t>(inf.free[j]) * m + k];
        const int c = cohort[static_cast<std::size_t>(i)];
        s(i) = std::sqrt(inference::inverse_bias_factor(households[c], moments_of[c]));
        w2(i) = w == Weighting::optimal ? 0.0 : std::pow(static_cast<double>(mw.weight[k]), 2);
      }
      Eigen::MatrixXd v;
      if (w == Weighting::optimal) {
        v = (d.transpose() * omega.llt().solve(d)).inverse();
      } else {
        const Eigen::MatrixXd bread = (d.transpose() * w2.asDiagonal() * d).inverse();
        v = bread * d.transpose() * w2.asDiagonal() * omega * w2.asDiagonal() * d * bread;
      }
      for (Eigen::Index j = 0; j < v.rows(); ++j)
        EXPECT_NEAR(inf.clustered(j), std::sqrt(v(j, j)), 1e-7 * std::sqrt(v(j, j))) << "parameter " << j;
      const Eigen::LLT<Eigen::MatrixXd> scaled((s.asDiagonal() * omega * s.asDiagonal()).eval());
      const Eigen::VectorXd g = d.transpose() * scaled.solve(r);
      const double t = r.dot(scaled.solve(r)) - g.dot((d.transpose() * scaled.solve(d)).ldlt().solve(g));
      EXPECT_NEAR(inf.test->statistic, t, 1e-6 * t);
      EXPECT_EQ(inf.test->df, static_cast<int>(u) - static_cast<int>(inf.free.size()));
      if (w == Weighting::optimal) {
        EXPECT_NEAR(inf.criterion->statistic, f.ssr, 1e-6 * f.ssr);
        EXPECT_TRUE(inf.classical.has_value());
      }
      if (w == Weighting::optimal || w == Weighting::identity) {
        const Result run = run_program(HHINC_BIN, {"--solver", "robust", "--model", (dir / "m.toml").string(),
                                                   "--weights", moments::weighting_name(w), study.string()}, dir.path());
        ASSERT_EQ(run.status, 0) << run.err;
        const auto record = nlohmann::json::parse(read_file(study / "quilloutput/hhinc/fit.json"));
        const auto& ft = record.at("fit_test");
        EXPECT_EQ(ft.at("df"), inf.test->df) << ft.dump();
        EXPECT_NEAR(ft.at("statistic").get<double>(), inf.test->statistic, 1e-6 * inf.test->statistic);
        EXPECT_NEAR(record.at("standard_errors").at("clustered").at("rho").get<double>(), std::sqrt(v(0, 0)),
                    1e-5 * std::sqrt(v(0, 0)));
      }
    }
  }
  ASSERT_EQ(run_program(HHINC_MOMENTS_BIN, {"--moments", "growth", (few / "panel.csv").string(), (dir / "fg").string()},
                        dir.path()).status, 0);
  const auto fp = moments::load_study_panel((dir / "fg").string(), "", true);
  ASSERT_TRUE(fp);
  const core::MomentDesign fd = study::read_design(dir / "fg/inputdata/hhinc");
  const moments::PanelSetMoments fm(*fp, fd.kind());
  try {
    moments::make_weights(Weighting::optimal, study::read_moments(dir / "fg/inputdata/hhinc", fd), &fm);
    ADD_FAILURE() << "optimal weights of a growth set from 40 households";
  } catch (const moments::WeightingRefused& e) {
    EXPECT_NE(std::string(e.what()).find("use diagonal or identity"), std::string::npos) << e.what();
  }
}

}  // namespace
