// The report of a study fitted with hhinc --model: errors that cover the truth on a grid
// of the model's own, the refusal of a changed model, grid or result, and the errors
// clustered by household under each weighting.
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>

#include "TestSupport.hpp"
#include "core/Grid.hpp"
#include "model/Layout.hpp"
#include "model/ModelSpec.hpp"
#include "moments/StudyPanel.hpp"
#include "moments/Weighting.hpp"
#include "platform/CommandError.hpp"
#include "study/GridFile.hpp"

namespace fs = std::filesystem;
using namespace testsupport;
using namespace hhinc;

namespace {

// A random walk with an MA(1) and constant shock variances.
const char* const random_walk = "[persistent]\nrho = 1\nshocks = \"constant\"\n[transitory]\nma_order = 1\nshocks = \"constant\"\n";

// estimates.csv by parameter name: its columns by header.
std::map<std::string, std::map<std::string, std::string>> read_estimates(const fs::path& p) {
  std::map<std::string, std::map<std::string, std::string>> out;
  std::vector<std::string> head;
  for (const std::string& line : read_lines(p)) {
    std::vector<std::string> cells;
    std::stringstream s(line);
    for (std::string c; std::getline(s, c, ',');) cells.push_back(c);
    if (head.empty()) {
      head = cells;
      continue;
    }
    for (std::size_t i = 0; i < cells.size() && i < head.size(); ++i) out[cells[0]][head[i]] = cells[i];
  }
  return out;
}

// truth.txt: one "name value" a line.
std::map<std::string, double> read_truth(const fs::path& p) {
  std::map<std::string, double> truth;
  for (const std::string& line : read_lines(p)) {
    std::stringstream t(line);
    std::string name;
    double v;
    if (t >> name >> v) truth[name] = v;
  }
  return truth;
}

std::size_t data_rows(const fs::path& p) {
  std::size_t n = 0;
  for (const std::string& line : read_lines(p)) n += !line.empty() && line[0] != '#';
  return n;
}

// A moment study of the random walk on 1970-1995, ages 20-59, lags up to 15 (hhinc-sim's
// noise: each moment's value off the model by a normal of sd 0.5 / sqrt(count)), fitted by
// hhinc --model with the model file in its run directory.
fs::path model_study(const TempDir& dir) {
  const fs::path s = dir / "study";
  write_file(dir / "rw.toml", random_walk);
  const Result sim = run_program(HHINC_SIM_BIN, {"--model", (dir / "rw.toml").string(), "--years", "1970:1995", "--ages",
                                                 "20:59", "--max-lag", "15", "--seed", "7", s.string()},
                                 dir.path());
  EXPECT_EQ(sim.status, 0) << sim.err;
  write_file(s / "run/rw.toml", random_walk);
  const Result fit = run_program(HHINC_BIN, {"--solver", "robust", "--model", "rw.toml"}, s / "run");
  EXPECT_EQ(fit.status, 0) << fit.err;
  return s;
}

}  // namespace

// hhinc-sim's moments are independent with variance 0.25 / count, which is the premise
// of the classical errors under the counts weighting: s2 estimates 0.25 and each free
// parameter lies within 4 classical standard errors of the truth (8 parameters, each
// outside with probability 6e-5). s2 over about 9,960 moments has sd 0.25 sqrt(2 / m) =
// 0.0035: the bound 0.02 is over 5 of them. The tables and figures follow the grid.
TEST(ModelReport, ErrorsCoverTheTruthOnTheModelsOwnGrid) {
  TempDir dir;
  const fs::path s = model_study(dir);
  const Result r = run_program(HHINC_REPORT_BIN, {}, s / "run");
  ASSERT_EQ(r.status, 0) << r.err;
  const auto est = read_estimates(s / "report/estimates.csv");
  const std::map<std::string, double> truth = read_truth(s / "truth.txt");
  ASSERT_EQ(est.size(), truth.size());
  ASSERT_EQ(est.at("rho").at("fixed"), "1");
  EXPECT_TRUE(std::isnan(std::stod(est.at("rho").at("se_classical"))));
  int free = 0;
  for (const auto& [name, value] : truth) {
    const auto& row = est.at(name);
    if (row.at("fixed") == "1") continue;
    ++free;
    EXPECT_EQ(row.at("identified"), "1") << name;
    const double se = std::stod(row.at("se_classical"));
    ASSERT_TRUE(std::isfinite(se) && se > 0) << name;
    EXPECT_LT(std::fabs(std::stod(row.at("estimate")) - std::fabs(value)), 4 * se) << name;
    EXPECT_TRUE(std::isnan(std::stod(row.at("se_clustered")))) << name << ": no panel, no clustered errors";
  }
  EXPECT_EQ(free, 8);
  const std::string page = read_file(s / "report/index.html");
  const auto at = page.find("id=\"s2\">");
  ASSERT_NE(at, std::string::npos);
  EXPECT_NEAR(std::stod(page.substr(at + 8)), 0.25, 0.02);
  EXPECT_NE(page.find("1970-1995, ages 20-59 (40 cells), lags up to 15"), std::string::npos);
  EXPECT_EQ(data_rows(s / "report/by-year.dat"), 26u);
  EXPECT_EQ(data_rows(s / "report/by-age.dat"), 40u);
  EXPECT_EQ(data_rows(s / "report/by-lag.dat"), 15u);
  EXPECT_NE(read_file(s / "report/by-age.dat").find("\n40 59 "), std::string::npos) << "ages in years from the grid";
  EXPECT_EQ(read_lines(s / "report/moments.csv").size(), core::Grid(1970, 26, 20, 40, 15).moments() + 1);
  EXPECT_TRUE(fs::exists(s / "report/fig-autocovariance-by-lag.svg"));
}

// What changed since the fit is refused as the panel is: a model file or a grid that is
// not the one fit.json records (status 6), a moment or a result file that is not this
// estimate's (status 3). A model file that is gone leaves the model fit.json records.
TEST(ModelReport, ChangedModelGridOrResultsAreRefused) {
  TempDir dir;
  const fs::path s = model_study(dir);
  const fs::path in = s / "inputdata/hhinc", out = s / "quilloutput/hhinc";
  struct Case {
    const char* what;
    fs::path file;
    std::function<std::string(std::string)> edit;
    int status;
    const char* says;
  };
  const Case cases[] = {
      {"MA(2) in the model file", s / "run/rw.toml",
       [](std::string t) {
         t.replace(t.find("ma_order = 1"), 12, "ma_order = 2");
         return t;
       }, 6,
       "the model changed since the fit"},
      {"a lag fewer in grid.json", in / "grid.json",
       [](std::string t) {
         t.replace(t.find("\"max_lag\": 15"), 13, "\"max_lag\": 14");
         return t;
       }, 6,
       "the grid changed since the fit"},
      {"one moment's value", in / "cov.txt", [](std::string t) {
         t.replace(0, t.find('\n'), "0.5");
         return t;
       }, 5,
       "stale or foreign"},
      {"a result file", out / "moments.csv", [](std::string t) { return t + "\n"; }, 5, "stale or foreign"},
      {"the parameters in fit.json", out / "fit.json",
       [](std::string t) {
         const auto at = t.find("\"parameters\": [");
         t.replace(t.find_first_of("0123456789", at + 15), 1, "7");
         return t;
       },
       5, "stale or foreign"},
  };
  for (const Case& c : cases) {
    const std::string before = read_file(c.file);
    write_file(c.file, c.edit(before));
    const Result r = run_program(HHINC_REPORT_BIN, {}, s / "run");
    write_file(c.file, before);
    EXPECT_EQ(r.status, c.status) << c.what << ": " << r.err;
    EXPECT_NE(r.err.find(c.says), std::string::npos) << c.what << ": " << r.err;
  }
  fs::remove(s / "run/rw.toml");
  const Result gone = run_program(HHINC_REPORT_BIN, {}, s / "run");
  EXPECT_EQ(gone.status, 0) << gone.err;
  EXPECT_NE(gone.err.find("rw.toml that hhinc --model fitted is not found"), std::string::npos) << gone.err;
}

// On a panel's study, the report's clustered errors under each weighting (the Jacobian's
// generalised inverse with the households' meat through the weighting's own weights) are
// the weighting module's sandwich (D'WD)^-1 D'W Omega W D (D'WD)^-1 at the same estimate;
// classical errors are given under the counts weighting only, whose premise they are.
TEST(ModelReport, ClusteredErrorsUnderEachWeightingAreTheSandwich) {
  TempDir dir;
  const fs::path s = dir / "panel";
  ASSERT_EQ(run_program(HHINC_SIM_BIN, {"--panel", "2000", "--seed", "4", s.string()}, dir.path()).status, 0);
  const Result mom = run_program(HHINC_MOMENTS_BIN, {(s / "panel.csv").string(), s.string()}, dir.path());
  ASSERT_EQ(mom.status, 0) << mom.err;
  write_file(s / "run/rw.toml", random_walk);
  const Result fit = run_program(HHINC_BIN, {"--solver", "robust", "--model", "rw.toml"}, s / "run");
  ASSERT_EQ(fit.status, 0) << fit.err;

  const std::optional<moments::StudyPanel> panel = moments::load_study_panel(s.string());
  ASSERT_TRUE(panel.has_value());
  const model::Layout layout(model::parse_model(random_walk, "rw.toml"), core::Grid::batch());
  const core::MomentSet data = study::read_moments(s / "inputdata/hhinc", core::Grid::batch());
  for (const char* w : {"counts", "identity", "diagonal"}) {
    const Result r = run_program(HHINC_REPORT_BIN, {"--weights", w}, s / "run");
    ASSERT_EQ(r.status, 0) << w << ": " << r.err;
    EXPECT_NE(read_file(s / "report/index.html").find(std::string("id=\"weighting\">") + w), std::string::npos) << w;
    const auto est = read_estimates(s / "report/estimates.csv");
    std::vector<double> x;
    for (const model::Parameter& p : layout.parameters()) x.push_back(std::stod(est.at(p.name).at("estimate")));
    const moments::MomentWeights weights = moments::make_weights(*moments::parse_weighting(w), data, &*panel);
    const moments::WeightedInference inf = moments::weighted_inference(weights, *panel, layout, x, data);
    for (std::size_t j = 0; j < inf.free.size(); ++j) {
      const std::string& name = layout.parameters()[static_cast<std::size_t>(inf.free[j])].name;
      const double expected = inf.clustered(static_cast<Eigen::Index>(j));
      EXPECT_NEAR(std::stod(est.at(name).at("se_clustered")), expected, 1e-6 * expected) << w << " " << name;
      EXPECT_EQ(std::isfinite(std::stod(est.at(name).at("se_classical"))), std::string(w) == "counts") << w << " " << name;
    }
  }
  // Fitted by hhinc under identity weights, the study is reported under the weighting its
  // fit.json records, as that fit (not made again as another), with the errors hhinc recorded.
  const Result weighted = run_program(HHINC_BIN, {"--solver", "robust", "--model", "rw.toml", "--weights", "identity"}, s / "run");
  ASSERT_EQ(weighted.status, 0) << weighted.err;
  const Result own = run_program(HHINC_REPORT_BIN, {}, s / "run");
  ASSERT_EQ(own.status, 0) << own.err;
  EXPECT_EQ(own.err.find("not described"), std::string::npos) << own.err;
  EXPECT_NE(read_file(s / "report/index.html").find("id=\"weighting\">identity"), std::string::npos);
  const auto record = nlohmann::json::parse(read_file(s / "quilloutput/hhinc/fit.json"));
  const auto est = read_estimates(s / "report/estimates.csv");
  for (const auto& [name, se] : record.at("standard_errors").at("clustered").items())
    EXPECT_NEAR(std::stod(est.at(name).at("se_clustered")), se.get<double>(), 1e-6 * se.get<double>()) << name;

  const Result bad = run_program(HHINC_REPORT_BIN, {"--weights", "optimal"}, s / "run");
  EXPECT_EQ(bad.status, 4) << bad.err;
  EXPECT_NE(bad.err.find("use diagonal or identity"), std::string::npos) << bad.err;
}

// On a panel's study with a grid of its own (1980-1989, ages 25-44, lags up to 9), the
// panel's moments are matched to the study's by year, age and lag: every weighting gets
// clustered errors and the test of fit. Under each, the report's clustered errors are the
// weighting module's sandwich at the report's estimate (two ways to the households' meat),
// every free parameter lies within 4 of them of the truth (8 free parameters under 3
// weightings, each outside with probability 6e-5 when the errors are right), and the test
// has m - n degrees of freedom.
TEST(ModelReport, PanelErrorsAndFitTestOnAGridOfTheStudysOwn) {
  TempDir dir;
  const fs::path s = dir / "panel";
  write_file(dir / "rw.toml", random_walk);
  ASSERT_EQ(run_program(HHINC_SIM_BIN, {"--panel", "20000", "--model", (dir / "rw.toml").string(), "--years",
                                        "1980:1989", "--ages", "25:44", "--seed", "5", s.string()},
                        dir.path())
                .status,
            0);
  const Result mom = run_program(HHINC_MOMENTS_BIN, {(s / "panel.csv").string(), s.string()}, dir.path());
  ASSERT_EQ(mom.status, 0) << mom.err;
  const core::Grid grid(1980, 10, 25, 20, 9);
  ASSERT_EQ(study::read_grid(s / "inputdata/hhinc"), std::optional(grid)) << mom.err;
  write_file(s / "run/rw.toml", random_walk);
  const Result fit = run_program(HHINC_BIN, {"--solver", "robust", "--model", "rw.toml"}, s / "run");
  ASSERT_EQ(fit.status, 0) << fit.err;
  const std::map<std::string, double> truth = read_truth(s / "truth.txt");

  const std::optional<moments::StudyPanel> panel = moments::load_study_panel(s.string());
  ASSERT_TRUE(panel.has_value());
  const model::Layout layout(model::parse_model(random_walk, "rw.toml"), grid);
  const core::MomentSet data = study::read_moments(s / "inputdata/hhinc", grid);
  for (const char* w : {"counts", "diagonal", "optimal"}) {
    const Result r = run_program(HHINC_REPORT_BIN, {"--weights", w}, s / "run");
    ASSERT_EQ(r.status, 0) << w << ": " << r.err;
    EXPECT_EQ(r.err.find("no clustered"), std::string::npos) << w << ": " << r.err;
    const std::string page = read_file(s / "report/index.html");
    const auto at = page.find("id=\"fit-test\">");
    ASSERT_NE(at, std::string::npos) << w;
    EXPECT_NE(page.find("(" + std::to_string(data.weighted() - 8) + ")", at), std::string::npos) << w;
    const auto est = read_estimates(s / "report/estimates.csv");
    std::vector<double> x;
    for (const model::Parameter& p : layout.parameters()) x.push_back(std::stod(est.at(p.name).at("estimate")));
    const moments::MomentWeights weights = moments::make_weights(*moments::parse_weighting(w), data, &*panel);
    const moments::WeightedInference inf = moments::weighted_inference(weights, *panel, layout, x, data);
    ASSERT_EQ(inf.free.size(), 8u);
    for (std::size_t j = 0; j < inf.free.size(); ++j) {
      const std::string& name = layout.parameters()[static_cast<std::size_t>(inf.free[j])].name;
      const double se = std::stod(est.at(name).at("se_clustered"));
      ASSERT_TRUE(std::isfinite(se) && se > 0) << w << " " << name;
      EXPECT_NEAR(se, inf.clustered(static_cast<Eigen::Index>(j)), 1e-6 * se) << w << " " << name;
      const model::Parameter& p = layout.parameters()[static_cast<std::size_t>(inf.free[j])];
      const double t = p.sign_free ? std::fabs(truth.at(name)) : truth.at(name);  // sizes in estimates.csv
      EXPECT_LT(std::fabs(x[static_cast<std::size_t>(inf.free[j])] - t), 4 * se)
          << w << " " << name;
    }
  }
}

// A batch study reported under another weighting is fitted here with the batch model: the
// report says the result files are not described, gives no classical errors, and names
// the variances driven to 0 at the top and as at the boundary in the table (a panel of
// 3,000 households leaves several persistent year factors at 0), never also as
// unidentified.
TEST(ModelReport, BatchStudyUnderAnotherWeightingNamesItsBoundaries) {
  TempDir dir;
  const fs::path s = dir / "panel";
  ASSERT_EQ(run_program(HHINC_SIM_BIN, {"--panel", "3000", "--seed", "3", s.string()}, dir.path()).status, 0);
  ASSERT_EQ(run_program(HHINC_MOMENTS_BIN, {(s / "panel.csv").string(), s.string()}, dir.path()).status, 0);
  ASSERT_EQ(run_program(HHINC_BIN, {"--solver", "robust"}, s / "run").status, 0);
  const Result r = run_program(HHINC_REPORT_BIN, {"--weights", "identity"}, s / "run");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("are of the batch run and are not described here"), std::string::npos) << r.err;
  const auto est = read_estimates(s / "report/estimates.csv");
  EXPECT_EQ(est.size(), 53u);
  int boundary = 0;
  for (const auto& [name, row] : est) {
    EXPECT_TRUE(std::isnan(std::stod(row.at("se_classical")))) << name;
    if (row.at("at_boundary") != "1") continue;
    ++boundary;
    EXPECT_EQ(row.at("identified"), "0") << name;
    EXPECT_LT(std::stod(row.at("estimate")), 1e-6) << name;
  }
  EXPECT_GT(boundary, 0);
  const std::string page = read_file(s / "report/index.html");
  EXPECT_LT(page.find("id=\"findings\""), page.find("<h2>Fit</h2>"));
  std::size_t rows = 0;
  for (auto at = page.find("<tr class=\"boundary\">"); at != std::string::npos; at = page.find("<tr class=\"boundary\">", at + 1))
    ++rows;
  EXPECT_EQ(rows, static_cast<std::size_t>(boundary));
  EXPECT_NE(page.find("id=\"at-boundary\">" + std::to_string(boundary) + "<"), std::string::npos);
}

// The report of a growth study fitted under diagonal weights: its page gives the test of
// fit fit.json records, estimates.csv the clustered errors hhinc recorded and moments.csv
// the set's own table; another weighting is fitted again (optimal: classical errors, the
// minimised criterion as test), and a moments.csv that is not the fit's is refused.
TEST(SetReport, GrowthStudyHasItsFitTestErrorsAndMoments) {
  TempDir dir;
  const fs::path s = dir / "s", model = dir / "walk.toml";
  // b0 does not enter growth moments: fixed.
  write_file(model, "[fixed_effect]\ndegree = 0\n[persistent]\nrho = 1\nshocks = \"constant\"\n[transitory]\n"
                    "ma_order = 1\nshocks = \"constant\"\n[parameters.b0]\nfixed = 0.5\n");
  ASSERT_EQ(run_program(HHINC_SIM_BIN, {"--panel", "2000", "--model", model.string(), "--years", "1980:1987", "--ages",
                                        "25:34", "--seed", "3", s.string()}, dir.path()).status, 0);
  ASSERT_EQ(run_program(HHINC_MOMENTS_BIN, {"--moments", "growth", (s / "panel.csv").string(), s.string()}, dir.path()).status, 0);
  const Result fit = run_program(HHINC_BIN, {"--solver", "robust", "--model", model.string(), "--weights", "diagonal", "."}, s);
  ASSERT_EQ(fit.status, 0) << fit.err;
  const auto record = nlohmann::json::parse(read_file(s / "quilloutput/hhinc/fit.json"));
  const Result r = run_program(HHINC_REPORT_BIN, {}, s / "run");
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string page = read_file(s / "report/index.html");
  const auto at = page.find("id=\"fit-test\">");
  ASSERT_NE(at, std::string::npos) << page;
  const double statistic = std::stod(page.substr(at + 14));
  const double want = record.at("fit_test").at("statistic").get<double>();
  EXPECT_NEAR(statistic, want, 1e-5 * want);  // six significant digits on the page
  EXPECT_NE(page.find("(" + std::to_string(record.at("fit_test").at("df").get<int>()) + ")</td>"), std::string::npos);
  EXPECT_NE(page.find("growth covariances"), std::string::npos);
  const auto est = read_estimates(s / "report/estimates.csv");
  for (const char* name : {"theta1", "sdeta", "sdeps"})
    EXPECT_DOUBLE_EQ(std::stod(est.at(name).at("se_clustered")),
                     record.at("standard_errors").at("clustered").at(name).get<double>()) << name;
  EXPECT_EQ(est.at("b0").at("fixed"), "1");
  EXPECT_EQ(read_file(s / "report/moments.csv"), read_file(s / "quilloutput/hhinc/moments.csv"));
  EXPECT_TRUE(fs::exists(s / "report/by-lag.dat"));
  EXPECT_EQ(page.find("bootstrap s.e."), std::string::npos);

  // With a bootstrap of the same weighting: its sd over the replicates, beside the others.
  ASSERT_EQ(run_program(HHINC_BOOT_BIN, {s.string(), "--replicates", "5", "--seed", "2", "--weights", "diagonal", "--quiet"},
                        dir.path()).status, 0);
  ASSERT_EQ(run_program(HHINC_REPORT_BIN, {}, s / "run").status, 0);
  std::vector<double> theta1;
  for (const std::string& line : read_lines(s / "bootstrap/replicates.csv")) {
    std::vector<std::string> cells;
    std::stringstream row(line);
    for (std::string c; std::getline(row, c, ',');) cells.push_back(c);
    if (cells.size() > 5 && cells[2] == "0") theta1.push_back(std::stod(cells[5]));  // rho fixed, then theta1
  }
  ASSERT_EQ(theta1.size(), 5u);
  double mean = 0, ss = 0;
  for (double v : theta1) mean += v / 5;
  for (double v : theta1) ss += (v - mean) * (v - mean);
  const std::string booted = read_file(s / "report/index.html");
  const auto row = booted.find("<tr><td>theta1</td>");
  ASSERT_NE(row, std::string::npos);
  std::size_t cell = row;
  for (int i = 0; i < 6; ++i) cell = booted.find("<td>", cell + 1);  // name, estimate, 3 errors, then bootstrap
  EXPECT_NEAR(std::stod(booted.substr(cell + 4)), std::sqrt(ss / 4), 0.005 * std::sqrt(ss / 4));  // 3 digits shown

  const Result opt = run_program(HHINC_REPORT_BIN, {"--weights", "optimal"}, s / "run");
  ASSERT_EQ(opt.status, 0) << opt.err;
  const auto oest = read_estimates(s / "report/estimates.csv");
  // Under optimal weighting the classical form is the sandwich.
  const double classical = std::stod(oest.at("theta1").at("se_classical"));
  EXPECT_NEAR(classical, std::stod(oest.at("theta1").at("se_clustered")), 1e-9 * classical);
  EXPECT_NE(read_file(s / "report/index.html").find("overidentification"), std::string::npos);

  std::string moments = read_file(s / "quilloutput/hhinc/moments.csv");
  moments.replace(moments.rfind(',') + 1, std::string::npos, "0.5\n");
  write_file(s / "quilloutput/hhinc/moments.csv", moments);
  const Result stale = run_program(HHINC_REPORT_BIN, {}, s / "run");
  EXPECT_EQ(stale.status, cli::exit_status::stale_results) << stale.err;
}

