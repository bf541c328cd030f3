// The household bootstrap of hhinc-compare's tests: its size on panels of a true model
// beside the chi-square form's, its independence of the threads, and where it is refused.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "ModelPanel.hpp"
#include "TestSupport.hpp"
#include "compare/Compare.hpp"
#include "model/Layout.hpp"
#include "sim/PanelSim.hpp"

using namespace testsupport;
using namespace hhinc;

namespace {

// AR(1) + MA(1) with constant variances (true), and the same with MA(2), which nests it.
const char* const ma1_model =
    "[fixed_effect]\ndegree = 0\n[persistent]\nshocks = \"constant\"\n[transitory]\nma_order = 1\n"
    "shocks = \"constant\"\n";
const char* const ma2_model =
    "[fixed_effect]\ndegree = 0\n[persistent]\nshocks = \"constant\"\n[transitory]\nma_order = 2\n"
    "shocks = \"constant\"\n";

// A study of `households` drawn from the MA(1) model on 6 years (1990-1995) x 8 ages
// (25-32): the panel written as CSV, its moments made by hhinc-moments.
fs::path make_study(const fs::path& dir, std::int64_t households, std::uint64_t seed) {
  const model::Layout L(model::parse_model(ma1_model, "m.toml"), core::Grid(1990, 6, 25, 8, 5));
  std::vector<double> x = L.start();
  const std::pair<const char*, double> t[] = {{"rho", 0.9}, {"theta1", 0.3}, {"b0", 0.4}, {"sdeta", 0.15}, {"sdeps", 0.2}};
  for (const auto& [name, v] : t) x[static_cast<std::size_t>(L.find(name))] = v;
  sim::PanelSimOptions o;
  o.households = households;
  o.seed = seed;
  const std::string csv = testsupport::model_panel_csv(L, x, o);
  const fs::path study = dir / ("study" + std::to_string(seed));
  fs::create_directories(study);
  write_file(study / "panel.csv", csv);
  const Result r = run_program(HHINC_MOMENTS_BIN, {(study / "panel.csv").string(), study.string()}, dir);
  if (r.status != 0) ADD_FAILURE() << r.err;
  return study;
}

class CompareBootstrap : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir();
    write_file(dir_->path() / "ma1.toml", ma1_model);
    write_file(dir_->path() / "ma2.toml", ma2_model);
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  static std::vector<std::string> models() {
    return {(dir_->path() / "ma1.toml").string(), (dir_->path() / "ma2.toml").string()};
  }
  static TempDir* dir_;
};
TempDir* CompareBootstrap::dir_ = nullptr;

}  // namespace

// The same p-values whatever the threads, others with another seed; the outputs say
// which form they give.
TEST_F(CompareBootstrap, PValuesDoNotDependOnJobsAndOutputsSayTheForm) {
  const fs::path study = make_study(dir_->path(), 3000, 5);
  compare::CompareOptions o;
  o.weighting = moments::Weighting::diagonal;
  o.bootstrap_test = 19;
  o.seed = 7;
  o.jobs = 1;
  const compare::Comparison one = compare::compare_models(study, models(), o);
  o.jobs = 4;
  const compare::Comparison four = compare::compare_models(study, models(), o);
  ASSERT_EQ(one.columns.size(), 2u);
  for (std::size_t j = 0; j < 2; ++j) {
    ASSERT_TRUE(one.columns[j].boot) << one.bootstrap_note;
    ASSERT_TRUE(four.columns[j].boot);
    EXPECT_EQ(one.columns[j].boot->p_value, four.columns[j].boot->p_value);
    EXPECT_EQ(one.columns[j].boot->replicates + one.columns[j].boot->failed, 19);
  }
  ASSERT_EQ(one.pairs.size(), 1u);
  ASSERT_TRUE(one.pairs[0].boot);
  EXPECT_EQ(one.pairs[0].boot->p_value, four.pairs[0].boot->p_value);
  const std::string csv = compare::models_csv(one);
  EXPECT_NE(csv.find("test_form,bootstrap_p_value,bootstrap_replicates"), std::string::npos);
  EXPECT_NE(csv.find(",bootstrap,"), std::string::npos) << csv;
  EXPECT_NE(compare::latex_table(one).find("household bootstrap (19 replicates, seed 7)"), std::string::npos);
  EXPECT_NE(compare::html_page(one, false).find("Bootstrap p-value"), std::string::npos);
  // The weighted sums beside them, their bits the same on 1 and 4 threads; blocks of 21
  // moments over about 230 households are above 1 for 20, so they are the form to read.
  for (std::size_t j = 0; j < 2; ++j) {
    ASSERT_TRUE(one.columns[j].sum_test);
    EXPECT_GT(one.columns[j].sum_test->p_value, 0);
    EXPECT_LE(one.columns[j].sum_test->p_value, 1);
    EXPECT_EQ(one.columns[j].sum_test->p_value, four.columns[j].sum_test->p_value);
  }
  ASSERT_TRUE(one.pairs[0].sum_test && four.pairs[0].sum_test);
  EXPECT_EQ(one.pairs[0].sum_test->p_value, four.pairs[0].sum_test->p_value);
  EXPECT_TRUE(one.sum_reported);
  EXPECT_NE(csv.find("sum_p_value,reported_form\n"), std::string::npos) << csv;
  EXPECT_NE(csv.find(",weighted-sum\n"), std::string::npos) << csv;
  EXPECT_NE(compare::nested_csv(one).find("sum_statistic,sum_mean,sum_df,sum_p_value\n"), std::string::npos);
  o.seed = 8;
  const compare::Comparison other = compare::compare_models(study, models(), o);
  EXPECT_NE(other.columns[0].boot->p_value + other.columns[1].boot->p_value + other.pairs[0].boot->p_value,
            one.columns[0].boot->p_value + one.columns[1].boot->p_value + one.pairs[0].boot->p_value);
}

// Statistical (fixed seeds): size at 5% of the bootstrap test of fit of the true model
// and of the nested test (MA(1) in MA(2), true restriction), B = 99, on 40 panels of
// 3,000 households, beside the chi-square form on the same panels. Under a right size
// the rejections are Binomial(40, 0.05), mean 2: P(X >= 7) = 0.004, so at most 6 is
// asserted. The p-values are then about uniform: their mean has sd 0.289 / sqrt(40) =
// 0.046, and [0.32, 0.68] (four sd) catches a bootstrap that is conservative (p near 1,
// as when the replicates' statistics are inflated) or liberal. Blocks here have at most
// 21 moments over about 230 households.
TEST_F(CompareBootstrap, StatisticalSizeOfTheBootstrapTestsOnTruePanels) {
  constexpr int panels = 40;
  struct Outcome {
    double fit_chi = 1, fit_boot = 1, nest_chi = 1, nest_boot = 1;
    bool ok = false;
  };
  std::vector<Outcome> out(panels);
  std::atomic<int> next{0};
  const auto work = [&] {
    for (int i; (i = next++) < panels;) {
      const fs::path study = make_study(dir_->path(), 3000, 100 + static_cast<std::uint64_t>(i));
      compare::CompareOptions o;
      o.weighting = moments::Weighting::diagonal;
      o.bootstrap_test = 99;
      o.seed = 1000 + static_cast<std::uint64_t>(i);
      const compare::Comparison c = compare::compare_models(study, models(), o);
      Outcome& r = out[static_cast<std::size_t>(i)];
      if (c.columns[0].test && c.columns[0].boot && c.pairs.size() == 1 && c.pairs[0].test && c.pairs[0].boot) {
        r = {c.columns[0].test->p_value, c.columns[0].boot->p_value, c.pairs[0].test->p_value, c.pairs[0].boot->p_value,
             true};
      }
      fs::remove_all(study);
    }
  };
  std::vector<std::thread> team;
  const unsigned threads = std::max(1u, std::min(8u, std::thread::hardware_concurrency()));
  for (unsigned t = 0; t < threads; ++t) team.emplace_back(work);
  for (auto& t : team) t.join();
  int ok = 0, fit_chi = 0, fit_boot = 0, nest_chi = 0, nest_boot = 0;
  double mean_fit = 0, mean_nest = 0;
  for (const Outcome& r : out) {
    if (!r.ok) continue;
    ++ok;
    fit_chi += r.fit_chi < 0.05;
    fit_boot += r.fit_boot < 0.05;
    nest_chi += r.nest_chi < 0.05;
    nest_boot += r.nest_boot < 0.05;
    mean_fit += r.fit_boot;
    mean_nest += r.nest_boot;
  }
  ASSERT_EQ(ok, panels);
  mean_fit /= panels;
  mean_nest /= panels;
  std::printf("rejections at 5%% of %d panels: fit chi-square %d, bootstrap %d; nested chi-square %d, bootstrap %d; "
              "mean bootstrap p %.3f (fit), %.3f (nested)\n",
              panels, fit_chi, fit_boot, nest_chi, nest_boot, mean_fit, mean_nest);
  EXPECT_LE(fit_boot, 6);
  EXPECT_LE(nest_boot, 6);
  EXPECT_GT(mean_fit, 0.32);
  EXPECT_LT(mean_fit, 0.68);
  EXPECT_GT(mean_nest, 0.32);
  EXPECT_LT(mean_nest, 0.68);
}

// A batch-grid panel of 20,000 households: blocks of 276 moments over 345 households,
// where a replicate's covariance (about 218 distinct households) would be singular: no
// bootstrap p-values, and why. Bad combinations of options are refused.
TEST_F(CompareBootstrap, RefusedWhereAReplicateCovarianceWouldBeSingular) {
  const fs::path study = dir_->path() / "batch";
  const Result sim = run_program(HHINC_SIM_BIN, {"--panel", "20000", "--seed", "3", study.string()}, dir_->path());
  ASSERT_EQ(sim.status, 0) << sim.err;
  const Result mom = run_program(HHINC_MOMENTS_BIN, {(study / "panel.csv").string(), study.string()}, dir_->path());
  ASSERT_EQ(mom.status, 0) << mom.err;
  write_file(dir_->path() / "batch.toml", "");
  const fs::path out = dir_->path() / "batch-out";
  Result r = run_program(HHINC_COMPARE_BIN, {"--bootstrap-test", "9", "--out", out.string(), study.string(),
                                              (dir_->path() / "batch.toml").string()}, dir_->path());
  ASSERT_EQ(r.status == 12 ? 0 : r.status, 0) << r.err;
  EXPECT_NE(r.err.find("no bootstrap p-values: a block of 276 moments"), std::string::npos) << r.err;
  EXPECT_NE(read_file(out / "index.html").find("no bootstrap p-values"), std::string::npos);
  // Without the bootstrap, the warning on few households suggests it.
  r = run_program(HHINC_COMPARE_BIN, {"--out", out.string(), study.string(), (dir_->path() / "batch.toml").string()},
                  dir_->path());
  EXPECT_NE(r.err.find("--bootstrap-test 99"), std::string::npos) << r.err;

  for (const std::vector<std::string>& bad : std::vector<std::vector<std::string>>{
           {"--bootstrap-test", "0"}, {"--bootstrap-test", "x"}, {"--seed", "3"}, {"--bootstrap-test", "9", "--seed", "-1"},
           {"--bootstrap-test", "9", "--weights", "optimal"}, {"--bootstrap-test", "9", "--bootstrap-test", "9"}}) {
    std::vector<std::string> args = bad;
    args.push_back(study.string());
    args.push_back((dir_->path() / "batch.toml").string());
    EXPECT_EQ(run_program(HHINC_COMPARE_BIN, args, dir_->path()).status, 2) << bad[0] << " " << bad[1];
  }
}
