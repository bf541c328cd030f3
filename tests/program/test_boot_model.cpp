// The bootstrap of a model other than the batch one: rows named by the model's
// parameters, the same rows whatever the jobs or shards, the model in the plan, a
// changed model refused as another plan, the model fit.json records taken by default.
#include <gtest/gtest.h>

#include <functional>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>

#include "TestSupport.hpp"
#include "boot/Bootstrap.hpp"
#include "boot/RecordedFit.hpp"
#include "boot/ReplicateWeights.hpp"
#include "model/Layout.hpp"
#include "moments/DerivedMomentBuilder.hpp"
#include "moments/StudyPanel.hpp"
#include "moments/Weighting.hpp"
#include "study/FitRecord.hpp"
#include "study/GridFile.hpp"

namespace fs = std::filesystem;
using namespace testsupport;
using namespace hhinc::boot;

namespace {

// Constant shock variances and MA(1): 9 parameters in place of 53.
constexpr const char* constant_model =
    "[persistent]\nshocks = \"constant\"\n[transitory]\nma_order = 1\nshocks = \"constant\"\n";

class BootModel : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir;
    const fs::path s = dir_->path() / "study";
    const Result sim = run_program(HHINC_SIM_BIN, {"--panel", "3000", "--seed", "5", s.string()}, dir_->path());
    ASSERT_EQ(sim.status, 0) << sim.err;
    const Result mom = run_program(HHINC_MOMENTS_BIN, {(s / "panel.csv").string(), s.string()}, dir_->path());
    ASSERT_EQ(mom.status, 0) << mom.err;
    write_file(model_file(), constant_model);
  }
  static void TearDownTestSuite() { delete dir_; }
  static fs::path study() { return dir_->path() / "study"; }
  static fs::path model_file() { return dir_->path() / "constant.toml"; }
  static Result boot(const fs::path& s, std::vector<std::string> args) {
    args.insert(args.begin(), s.string());
    args.push_back("--quiet");
    return run_program(HHINC_BOOT_BIN, args, dir_->path());
  }
  // A copy of the study whose manifest names the copy's panel.
  static fs::path copy_study(const TempDir& dir) {
    const fs::path s = dir / "s";
    fs::copy(study(), s, fs::copy_options::recursive);
    std::string manifest = read_file(s / "panel.json");
    const std::string from = fs::absolute(study() / "panel.csv").lexically_normal().string();
    manifest.replace(manifest.find(from), from.size(), (s / "panel.csv").string());
    write_file(s / "panel.json", manifest);
    return s;
  }
  static std::vector<std::string> names() {
    const hhinc::model::Layout L(hhinc::model::parse_model(constant_model, "m"), hhinc::core::Grid::batch());
    std::vector<std::string> out;
    for (const auto& p : L.parameters()) out.push_back(p.name);
    return out;
  }

private:
  static TempDir* dir_;
};
TempDir* BootModel::dir_ = nullptr;

TEST_F(BootModel, RowsNamedByTheModelSameForJobsAndShards) {
  TempDir d;
  const fs::path s = copy_study(d);
  const Result one = boot(s, {"--replicates", "5", "--seed", "4", "--jobs", "1", "--model", model_file().string()});
  ASSERT_EQ(one.status, 0) << one.err;
  const auto lines = read_lines(s / "bootstrap/replicates.csv");
  ASSERT_EQ(lines.size(), 6u);
  std::string header = "replicate,seed,info,evaluations";
  for (const auto& n : names()) header += "," + n;
  EXPECT_EQ(lines[0], header);
  ASSERT_EQ(names().size(), 9u);
  for (std::size_t r = 1; r < lines.size(); ++r) {
    EXPECT_EQ(lines[r].rfind(std::to_string(r) + ",4,0,", 0), 0u) << lines[r];
    EXPECT_EQ(std::count(lines[r].begin(), lines[r].end(), ','), 4 + 9 - 1) << lines[r];
  }
  const auto plan = nlohmann::json::parse(read_file(s / "bootstrap/plan.json"));
  EXPECT_EQ(plan.at("parameter_names").get<std::vector<std::string>>(), names());
  EXPECT_EQ(plan.at("model").get<std::string>(),
            hhinc::model::print_model(hhinc::model::parse_model(constant_model, "m")));
  EXPECT_EQ(plan.at("grid").at("ages").get<int>(), 36);
  EXPECT_EQ(plan.at("full_sample").at("estimate").size(), 9u);
  const std::string rows = read_file(s / "bootstrap/replicates.csv");

  // Four jobs, then two shards combined: the same bytes.
  fs::remove_all(s / "bootstrap");
  ASSERT_EQ(boot(s, {"--replicates", "5", "--seed", "4", "--jobs", "4", "--model", model_file().string()}).status, 0);
  EXPECT_EQ(read_file(s / "bootstrap/replicates.csv"), rows);
  fs::remove_all(s / "bootstrap");
  for (const char* shard : {"1/2", "0/2"})
    ASSERT_EQ(boot(s, {"--replicates", "5", "--seed", "4", "--shard", shard, "--model", model_file().string()}).status,
              0);
  const Result c = boot(s, {"--combine"});
  ASSERT_EQ(c.status, 0) << c.err;
  EXPECT_EQ(read_file(s / "bootstrap/replicates.csv"), rows);

  // The same plan continues; the batch model, or a model with one rule more, is another
  // plan: refused with what differs, replaced with --force.
  const Result again = boot(s, {"--replicates", "6", "--seed", "4", "--model", model_file().string()});
  ASSERT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(read_file(s / "bootstrap/replicates.csv").rfind(rows, 0), 0u) << "rows 1..5 changed when extended";
  const Result batch = boot(s, {"--replicates", "6", "--seed", "4"});
  EXPECT_EQ(batch.status, hhinc::cli::exit_status::other_work);
  EXPECT_NE(batch.err.find("the model (SHA-256"), std::string::npos) << batch.err;
  const fs::path ruled = d.path() / "ruled.toml";
  write_file(ruled, std::string(constant_model) + "[parameters.b4]\nfixed = 0.0\n");
  const Result other = boot(s, {"--replicates", "6", "--seed", "4", "--model", ruled.string()});
  EXPECT_EQ(other.status, hhinc::cli::exit_status::other_work);
  EXPECT_NE(other.err.find("the model"), std::string::npos) << other.err;
  const Result forced = boot(s, {"--replicates", "2", "--seed", "4", "--model", ruled.string(), "--force"});
  ASSERT_EQ(forced.status, 0) << forced.err;
  const auto ruled_rows = read_lines(s / "bootstrap/replicates.csv");
  ASSERT_EQ(ruled_rows.size(), 3u);
  EXPECT_EQ(ruled_rows[0], header);  // b4 fixed is still a parameter of the row, at 0
  std::vector<std::string> fields;
  std::stringstream row(ruled_rows[1]);
  for (std::string f; std::getline(row, f, ',');) fields.push_back(f);
  ASSERT_EQ(fields.size(), 13u);
  EXPECT_EQ(fields[4 + 6], "0") << ruled_rows[1];
}

TEST_F(BootModel, ModelOfFitJsonIsTakenAndItsFitReused) {
  TempDir d;
  const fs::path s = copy_study(d);
  const Result fit = run_program(HHINC_BIN, {"--solver", "robust", "--model", model_file().string(), s.string()}, s);
  ASSERT_EQ(fit.status, 0) << fit.err;
  const auto model = recorded_model(s.string());
  ASSERT_NE(model, nullptr);
  EXPECT_EQ(model->names(), names());
  const StudyPanel panel = load_study_panel(s.string());
  bool reused = false;
  const hhinc::fit::FitSummary full = full_sample_fit_or_record(s.string(), panel, Solver::robust, &reused, model.get());
  EXPECT_TRUE(reused) << "fit.json's estimate of the same moments and model was fitted again";
  const hhinc::fit::FitSummary refit = full_sample_fit(panel, Solver::robust, model.get());
  ASSERT_TRUE(refit.converged);
  EXPECT_EQ(full.x, refit.x);
  // Without --model the bootstrap takes the recorded model: the rows carry its names.
  ASSERT_EQ(boot(s, {"--replicates", "2"}).status, 0);
  EXPECT_EQ(read_lines(s / "bootstrap/replicates.csv")[0].substr(std::string("replicate,seed,info,evaluations,").size()),
            "rho,theta1,b0,b1,b2,b3,b4,sdeta,sdeps");
  // Another model's record is not reused for this one.
  const auto batch_like = std::make_shared<PlanModel>(
      hhinc::model::parse_model(std::string(constant_model) + "[parameters.b4]\nfixed = 0.0\n", "m"),
      hhinc::core::Grid::batch());
  EXPECT_FALSE(recorded_model_fit(s.string(), *batch_like, hhinc::moments::study_moments(panel.read, panel.manifest)).has_value());
}

TEST_F(BootModel, UnusableModelsAndGridsAreRefused) {
  TempDir d;
  const fs::path bad = d.path() / "bad.toml";
  write_file(bad, "[transitory]\nma_order = 3\n");
  const Result r = boot(study(), {"--replicates", "2", "--model", bad.string()});
  EXPECT_EQ(r.status, hhinc::cli::exit_status::usage);
  EXPECT_NE(r.err.find("bad.toml:2"), std::string::npos) << r.err;
  const Result missing = boot(study(), {"--replicates", "2", "--model", (d.path() / "none.toml").string()});
  EXPECT_EQ(missing.status, hhinc::cli::exit_status::usage);
  const fs::path s = copy_study(d);
  write_file(s / "inputdata/hhinc/grid.json",
             R"({"first_year": 1987, "years": 20, "first_age": 25, "ages": 36, "max_lag": 25})");
  const Result grid = boot(s, {"--replicates", "2"});
  EXPECT_EQ(grid.status, hhinc::cli::exit_status::usage);
  EXPECT_NE(grid.err.find("its moments are on the grid 1987-2009"), std::string::npos) << grid.err;
  EXPECT_FALSE(fs::exists(s / "bootstrap/replicates.csv"));
}

// The rows of 5 replicates (seed 4) of study s on 3 jobs, and of two shards combined, are
// `rows` (those of one job), byte for byte.
void expect_same_rows_for_jobs_and_shards(const fs::path& s, const std::function<Result(std::vector<std::string>)>& run_boot,
                                          const std::string& rows) {
  fs::remove_all(s / "bootstrap");
  ASSERT_EQ(run_boot({"--replicates", "5", "--seed", "4", "--jobs", "3"}).status, 0);
  EXPECT_EQ(read_file(s / "bootstrap/replicates.csv"), rows);
  fs::remove_all(s / "bootstrap");
  for (const char* shard : {"1/2", "0/2"}) ASSERT_EQ(run_boot({"--replicates", "5", "--seed", "4", "--shard", shard}).status, 0);
  const Result c = run_boot({"--combine"});
  ASSERT_EQ(c.status, 0) << c.err;
  EXPECT_EQ(read_file(s / "bootstrap/replicates.csv"), rows);
}

// A study on a grid of its own (1980-1989, ages 25-44, lags up to 9): the replicates fit
// that grid through the general fit, with the model fit.json records or the batch model's
// terms on that grid without one; the rows are the same for any jobs or shards, and
// plan.json records the grid. hhinc-montecarlo --fit takes the same grid.
TEST(BootGrid, ReplicatesOnTheStudysGridSameForJobsAndShards) {
  TempDir d;
  const fs::path s = d.path() / "study", model = d.path() / "rw.toml";
  write_file(model, "[persistent]\nrho = 1\nshocks = \"constant\"\n[transitory]\nma_order = 1\nshocks = \"constant\"\n");
  ASSERT_EQ(run_program(HHINC_SIM_BIN, {"--panel", "3000", "--model", model.string(), "--years", "1980:1989", "--ages",
                                        "25:44", "--seed", "3", s.string()}, d.path()).status, 0);
  const Result mom = run_program(HHINC_MOMENTS_BIN, {(s / "panel.csv").string(), s.string()}, d.path());
  ASSERT_EQ(mom.status, 0) << mom.err;
  const hhinc::core::Grid grid(1980, 10, 25, 20, 9);
  ASSERT_EQ(hhinc::study::read_grid(s / "inputdata/hhinc"), std::optional(grid)) << mom.err;
  const auto run_boot = [&](std::vector<std::string> args) {
    args.insert(args.begin(), s.string());
    args.push_back("--quiet");
    return run_program(HHINC_BOOT_BIN, args, d.path());
  };

  // Without a fit: the batch model's terms on the study's grid.
  const Result batch = run_boot({"--replicates", "2", "--seed", "3"});
  ASSERT_EQ(batch.status, 0) << batch.err;
  const hhinc::model::Layout batch_layout(hhinc::model::ModelSpec::batch(), grid);
  const auto batch_plan = nlohmann::json::parse(read_file(s / "bootstrap/plan.json"));
  EXPECT_EQ(batch_plan.at("parameter_names").size(), batch_layout.size());
  EXPECT_EQ(batch_plan.at("grid"), nlohmann::json::parse(hhinc::study::grid_json(grid)));

  // Fitted with the model: the bootstrap takes it from fit.json.
  const Result fit = run_program(HHINC_BIN, {"--solver", "robust", "--model", model.string(), s.string()}, s);
  ASSERT_EQ(fit.status, 0) << fit.err;
  fs::remove_all(s / "bootstrap");
  ASSERT_EQ(run_boot({"--replicates", "5", "--seed", "4", "--jobs", "1"}).status, 0);
  const std::string rows = read_file(s / "bootstrap/replicates.csv");
  const auto lines = read_lines(s / "bootstrap/replicates.csv");
  ASSERT_EQ(lines.size(), 6u);
  EXPECT_EQ(lines[0], "replicate,seed,info,evaluations,rho,theta1,b0,b1,b2,b3,b4,sdeta,sdeps");
  int converged = 0;
  for (std::size_t r = 1; r < lines.size(); ++r) converged += lines[r].rfind(std::to_string(r) + ",4,0,", 0) == 0;
  EXPECT_GE(converged, 4) << rows;
  const auto plan = nlohmann::json::parse(read_file(s / "bootstrap/plan.json"));
  EXPECT_EQ(plan.at("grid"), nlohmann::json::parse(hhinc::study::grid_json(grid)));
  EXPECT_EQ(plan.at("full_sample").at("estimate").size(), 9u);
  EXPECT_TRUE(fs::exists(s / "bootstrap/intervals.csv"));

  expect_same_rows_for_jobs_and_shards(s, run_boot, rows);

  const Result mc = run_program(HHINC_MC_BIN, {"--fit", s.string(), "--model", model.string()}, d.path());
  ASSERT_EQ(mc.status, 0) << mc.err;
  const hhinc::study::FitRecord estimate = hhinc::study::read_fit_record(read_file(s / "estimate.json"), "estimate.json");
  EXPECT_EQ(estimate.parameters.size(), 9u);
  EXPECT_EQ(nlohmann::json::parse(estimate.grid), plan.at("grid"));
}

// A growth study: each replicate's growth moments are rebuilt from its draw and fitted
// with the model fit.json records; the rows vary from draw to draw, are the same bytes
// for any jobs or shards combined, and plan.json names the set. Diagonal weights of a
// draw of the set are hhinc --weights diagonal's on the whole panel.
TEST(BootSet, GrowthReplicatesSameForJobsAndShards) {
  TempDir d;
  const fs::path s = d.path() / "study", model = d.path() / "walk.toml";
  // b0 does not enter growth moments: fixed.
  write_file(model, "[fixed_effect]\ndegree = 0\n[persistent]\nrho = 1\nshocks = \"constant\"\n[transitory]\n"
                    "ma_order = 1\nshocks = \"constant\"\n[parameters.b0]\nfixed = 0.5\n");
  ASSERT_EQ(run_program(HHINC_SIM_BIN, {"--panel", "2000", "--model", model.string(), "--years", "1980:1987", "--ages",
                                        "25:34", "--seed", "3", s.string()}, d.path()).status, 0);
  const Result mom = run_program(HHINC_MOMENTS_BIN, {"--moments", "growth", (s / "panel.csv").string(), s.string()}, d.path());
  ASSERT_EQ(mom.status, 0) << mom.err;
  const Result fit = run_program(HHINC_BIN, {"--solver", "robust", "--model", model.string(), s.string()}, s);
  ASSERT_EQ(fit.status, 0) << fit.err;
  const auto run_boot = [&](std::vector<std::string> args) {
    args.insert(args.begin(), s.string());
    args.push_back("--quiet");
    return run_program(HHINC_BOOT_BIN, args, d.path());
  };
  const Result one = run_boot({"--replicates", "5", "--seed", "4", "--jobs", "1"});
  ASSERT_EQ(one.status, 0) << one.err;
  const std::string rows = read_file(s / "bootstrap/replicates.csv");
  const auto lines = read_lines(s / "bootstrap/replicates.csv");
  ASSERT_EQ(lines.size(), 6u);
  EXPECT_EQ(lines[0], "replicate,seed,info,evaluations,rho,theta1,b0,sdeta,sdeps");
  // The parameters of each row, after replicate, seed, info and evaluations.
  const auto estimate = [](const std::string& line) {
    std::size_t at = 0;
    for (int i = 0; i < 4; ++i) at = line.find(',', at) + 1;
    return line.substr(at);
  };
  std::set<std::string> estimates;
  for (std::size_t r = 1; r < lines.size(); ++r) {
    EXPECT_EQ(lines[r].rfind(std::to_string(r) + ",4,0,", 0), 0u) << lines[r];
    estimates.insert(estimate(lines[r]));
  }
  EXPECT_EQ(estimates.size(), 5u) << rows;
  const auto plan = nlohmann::json::parse(read_file(s / "bootstrap/plan.json"));
  EXPECT_EQ(plan.at("moments").at("options").at("moments"), "growth") << plan.at("moments").dump();
  EXPECT_TRUE(fs::exists(s / "bootstrap/intervals.csv"));

  expect_same_rows_for_jobs_and_shards(s, run_boot, rows);
  EXPECT_EQ(run_boot({"--replicates", "2", "--studentized", "--force"}).status, hhinc::cli::exit_status::usage);

  namespace hm = hhinc::moments;
  const StudyPanel sp = load_study_panel(s.string(), "", true);
  const hhinc::core::MomentDesign design = hhinc::study::read_design(s / "inputdata/hhinc");
  const hm::PanelMoments full = hm::build_set_moments(sp.read.panel, design, sp.manifest.moments);
  const DrawWeights mine =
      draw_weights(hm::Weighting::diagonal, full, Draw{&sp.read.panel, &sp.manifest.moments, {}});
  const auto theirs_panel = hm::load_study_panel(s.string(), "", true);
  ASSERT_TRUE(theirs_panel.has_value());
  const hm::PanelSetMoments theirs_moments(*theirs_panel, design.kind());
  const hm::MomentWeights theirs = hm::make_weights(
      hm::Weighting::diagonal, hhinc::study::read_moments(s / "inputdata/hhinc", design), &theirs_moments);
  EXPECT_EQ(mine.weight, theirs.weight);
  const Result diag = run_boot({"--replicates", "3", "--seed", "4", "--weights", "diagonal", "--force", "--jobs", "3"});
  ASSERT_EQ(diag.status, 0) << diag.err;
  const auto diag_rows = read_lines(s / "bootstrap/replicates.csv");
  ASSERT_EQ(diag_rows.size(), 4u);
  for (std::size_t r = 1; r < diag_rows.size(); ++r) EXPECT_EQ(diag_rows[r].rfind(std::to_string(r) + ",4,0,", 0), 0u);
}

// Diagonal weights of a draw: the full sample's are hhinc --weights diagonal's, a
// household drawn twice weighs as two households, and a replicate's are its own.
TEST_F(BootModel, PanelWeightsAreMadeFromTheDrawsHouseholds) {
  namespace hm = hhinc::moments;
  const StudyPanel sp = load_study_panel(study().string());
  const hm::Panel& panel = sp.read.panel;
  const hm::PanelMoments full = hm::build_moments(panel, sp.manifest.moments);
  const DrawWeights mine = draw_weights(hm::Weighting::diagonal, full, Draw{&panel, &sp.manifest.moments, {}});
  const auto theirs_panel = hm::load_study_panel(study().string());
  ASSERT_TRUE(theirs_panel.has_value());
  const hhinc::core::MomentSet data = hhinc::study::read_moments(study() / "inputdata/hhinc", hhinc::core::Grid::batch());
  const hm::MomentWeights theirs = hm::make_weights(hm::Weighting::diagonal, data, &*theirs_panel);
  EXPECT_EQ(mine.weight, theirs.weight);

  const std::vector<int> twice(panel.households(), 2);
  const hm::PanelMoments doubled = hm::build_moments(panel, sp.manifest.moments, twice);
  const DrawWeights two = draw_weights(hm::Weighting::diagonal, doubled, Draw{&panel, &sp.manifest.moments, twice});
  // Twice the households: each moment's sampling sd shrinks by about root 2.
  std::size_t near = 0, used = 0;
  for (std::size_t k = 0; k < two.weight.size(); ++k) {
    if (mine.weight[k] == 0) continue;
    ++used;
    near += std::fabs(two.weight[k] / mine.weight[k] / std::sqrt(2.0f) - 1) < 0.05;
  }
  EXPECT_GT(near, used * 9 / 10);

  const std::vector<int> draw = draw_households(panel.households(), 1, 1);
  const hm::PanelMoments rep = hm::build_moments(panel, sp.manifest.moments, draw);
  const DrawWeights own = draw_weights(hm::Weighting::diagonal, rep, Draw{&panel, &sp.manifest.moments, draw});
  EXPECT_NE(own.weight, mine.weight);
  EXPECT_THROW(draw_weights(hm::Weighting::optimal, full, Draw{&panel, &sp.manifest.moments, {}}), hm::WeightingRefused)
      << "3000 households cannot give a covariance of full rank over 7912 moments";
}

// A draw that cannot carry its weighting is a replicate that did not converge, under
// either solver's codes (lmdif1's 1..3 read as converged).
TEST_F(BootModel, ADrawRefusedItsWeightingIsNotConverged) {
  namespace hm = hhinc::moments;
  const StudyPanel sp = load_study_panel(study().string());
  const hm::PanelMoments full = hm::build_moments(sp.read.panel, sp.manifest.moments);
  const Draw draw{&sp.read.panel, &sp.manifest.moments, {}};
  for (const Solver solver : {Solver::lmdif1, Solver::robust}) {
    Plan plan;
    plan.solver = solver;
    plan.weighting = hm::Weighting::optimal;  // 3000 households: Omega is singular
    settle_plan_model(plan);
    const hhinc::fit::FitSummary r = fit_plan_replicate(full, plan, plan.model->layout.start(), &draw);
    EXPECT_FALSE(r.converged) << solver_name(solver);
    const bool read_converged = solver == Solver::robust ? r.code == 0 : r.code >= 1 && r.code <= 3;
    EXPECT_FALSE(read_converged) << solver_name(solver) << " code " << r.code;
  }
}

TEST_F(BootModel, WeightingIsPartOfThePlan) {
  TempDir d;
  const fs::path s = copy_study(d);
  const std::string m = model_file().string();
  ASSERT_EQ(boot(s, {"--replicates", "3", "--model", m}).status, 0);
  const std::string counts = read_file(s / "bootstrap/replicates.csv");
  const Result refused = boot(s, {"--replicates", "3", "--model", m, "--weights", "diagonal"});
  EXPECT_EQ(refused.status, hhinc::cli::exit_status::other_work);
  EXPECT_NE(refused.err.find("weighting counts there, diagonal here"), std::string::npos) << refused.err;
  const Result diag = boot(s, {"--replicates", "3", "--model", m, "--weights", "diagonal", "--force", "--jobs", "3"});
  ASSERT_EQ(diag.status, 0) << diag.err;
  const auto rows = read_lines(s / "bootstrap/replicates.csv");
  ASSERT_EQ(rows.size(), 4u);
  for (std::size_t r = 1; r < rows.size(); ++r) EXPECT_EQ(rows[r].rfind(std::to_string(r) + ",1,0,", 0), 0u) << rows[r];
  EXPECT_NE(read_file(s / "bootstrap/replicates.csv"), counts);
  EXPECT_EQ(nlohmann::json::parse(read_file(s / "bootstrap/plan.json")).at("weighting"), "diagonal");
  // The batch model under identity goes through the general fit, with the batch names.
  const Result batch = boot(s, {"--replicates", "2", "--weights", "identity", "--force"});
  ASSERT_EQ(batch.status, 0) << batch.err;
  EXPECT_EQ(read_lines(s / "bootstrap/replicates.csv")[0].rfind("replicate,seed,info,evaluations,rho,theta1,theta2,b0,", 0),
            0u);
  const Result optimal = boot(s, {"--replicates", "2", "--weights", "optimal", "--force"});
  EXPECT_EQ(optimal.status, hhinc::cli::exit_status::weighting);
  EXPECT_NE(optimal.err.find("rank"), std::string::npos) << optimal.err;
  EXPECT_EQ(boot(s, {"--replicates", "2", "--weights", "diagonal", "--studentized"}).status, hhinc::cli::exit_status::usage);
  EXPECT_EQ(boot(s, {"--replicates", "2", "--weights", "cells"}).status, hhinc::cli::exit_status::usage);
}

TEST_F(BootModel, MonteCarloOfAModelTabulatesItsParameters) {
  TempDir d;
  const fs::path mc = d.path() / "mc";
  for (int k = 1; k <= 2; ++k) {
    const fs::path s = mc / ("seed-" + std::to_string(k));
    ASSERT_EQ(run_program(HHINC_SIM_BIN, {"--panel", "2000", "--seed", std::to_string(k), s.string()}, d.path()).status, 0);
    ASSERT_EQ(run_program(HHINC_MOMENTS_BIN, {(s / "panel.csv").string(), s.string()}, d.path()).status, 0);
    const Result fit = run_program(HHINC_MC_BIN, {"--fit", s.string(), "--model", model_file().string()}, d.path());
    ASSERT_EQ(fit.status, 0) << fit.err;
    const Result b = boot(s, {"--replicates", "3", "--seed", std::to_string(k), "--model", model_file().string()});
    ASSERT_EQ(b.status, 0) << b.err;
  }
  const Result t = run_program(HHINC_MC_BIN, {"--table", mc.string(), "--seeds", "2"}, d.path());
  ASSERT_EQ(t.status, 0) << t.err;
  const auto lines = read_lines(mc / "montecarlo.csv");
  ASSERT_EQ(lines.size(), 1 + 2 * names().size());
  // The batch truth's rho and theta1 by name; its shocks' sds have other names (sdeta1,
  // sdeps1): no truth, no error, but the bootstrap's spread.
  EXPECT_EQ(lines[1].rfind("1,rho,0.96999999999999997,", 0), 0u) << lines[1];
  std::vector<std::string> f;
  std::stringstream row(lines[8]);
  for (std::string x; std::getline(row, x, ',');) f.push_back(x);
  ASSERT_EQ(f.size(), 9u) << lines[8];
  EXPECT_EQ(f[1], "sdeta");
  EXPECT_TRUE(f[2].empty() && f[4].empty()) << "a truth for a parameter truth.txt does not name: " << lines[8];
  EXPECT_GT(std::stod(f[5]), 0) << lines[8];
  EXPECT_EQ(f[7] + "," + f[8], "3,0");
  // A seed bootstrapped with the batch model is not tabulated with the model's estimate.
  const fs::path s2 = mc / "seed-2";
  ASSERT_EQ(boot(s2, {"--replicates", "3", "--seed", "2", "--force"}).status, 0);
  const Result mixed = run_program(HHINC_MC_BIN, {"--table", mc.string(), "--seeds", "2"}, d.path());
  EXPECT_EQ(mixed.status, hhinc::cli::exit_status::parts_missing);
  EXPECT_NE(mixed.err.find("seed 2 (bootstrap/ is of another panel, model or weighting"), std::string::npos) << mixed.err;
}

}  // namespace
