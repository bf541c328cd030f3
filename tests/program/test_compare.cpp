// hhinc-compare: which pairs of models it finds nested, the moments' covariance by blocks,
// and the program on a study made from a simulated panel.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <sstream>

#include "TestSupport.hpp"
#include "compare/Compare.hpp"
#include "compare/Covariance.hpp"
#include "compare/Nesting.hpp"
#include "core/MomentSet.hpp"
#include "inference/MinimumDistance.hpp"
#include "moments/StudyPanel.hpp"
#include "moments/Weighting.hpp"
#include "study/GridFile.hpp"

using namespace testsupport;
using namespace hhinc;

namespace {

const char* const batch_model = "";
const char* const ma1_model = "[transitory]\nma_order = 1\n";
const char* const rw2_model = "[persistent]\nrho = 1.0\ntie = [\"last\"]\n";
const char* const constant_model =
    "[persistent]\nshocks = \"constant\"\n[transitory]\nshocks = \"constant\"\n";

model::Layout layout(const std::string& text, const core::Grid& grid) {
  return model::Layout(model::parse_model(text, "m.toml"), grid);
}

// Quoted fields may hold commas (the restrictions column).
std::vector<std::vector<std::string>> read_quoted_csv(const fs::path& p) {
  std::vector<std::vector<std::string>> rows;
  for (const std::string& line : read_lines(p)) {
    std::vector<std::string> row;
    std::string field;
    bool quoted = false;
    for (char ch : line) {
      if (ch == '"') quoted = !quoted;
      else if (ch == ',' && !quoted) row.push_back(std::exchange(field, {}));
      else field += ch;
    }
    row.push_back(field);
    rows.push_back(row);
  }
  return rows;
}

}  // namespace

// What is found nested, on a grid of its own: each case restricted against wider, and
// whether the wider one then nests the restricted one back.
TEST(CompareNesting, RestrictionsFoundAndOthersNot) {
  const core::Grid grid(1990, 8, 25, 10, 5);
  struct Case {
    const char* what;
    std::string restricted, wider;
    bool nested, back;
  };
  const std::string periods2 = "[persistent]\nshocks = \"periods\"\nperiods = [\"1990-1993\", \"1994-1997\"]\n";
  const std::string periods3 =
      "[persistent]\nshocks = \"periods\"\nperiods = [\"1990-1991\", \"1992-1993\", \"1994-1997\"]\n";
  const std::string periods_shifted = "[persistent]\nshocks = \"periods\"\nperiods = [\"1990-1992\", \"1993-1997\"]\n";
  const std::string eta_constant = "[persistent]\nshocks = \"constant\"\n";
  const std::vector<Case> cases = {
      {"MA(1) in MA(2)", ma1_model, batch_model, true, false},
      {"MA(0) in MA(1)", "[transitory]\nma_order = 0\n", ma1_model, true, false},
      {"random walk in a free rho", rw2_model, batch_model, true, false},
      {"rho bounded in a free rho", "[parameters.rho]\nlower = -1.0\nupper = 1.0\n", batch_model, true, false},
      {"random walk in rho bounded by 1", rw2_model, "[parameters.rho]\nupper = 1.0\n", true, false},
      {"random walk outside rho below 0.99", rw2_model, "[parameters.rho]\nupper = 0.99\n", false, false},
      {"fixed-effect degree 2 in 4", "[fixed_effect]\ndegree = 2\n", batch_model, true, false},
      {"no random growth in random growth", batch_model, "[random_growth]\nenabled = true\n", true, false},
      {"random growth kept off 0", batch_model,
       "[random_growth]\nenabled = true\n[parameters.vph]\nlower = 0.001\n", false, false},
      {"no entry variance in one", batch_model, "[persistent]\ninitial_variance = true\n", true, false},
      {"constant in periods", eta_constant, periods2, true, false},
      {"periods in finer periods", periods2, periods3, true, false},
      {"periods not unions of the other's", periods2, periods_shifted, false, false},
      {"periods in factors", periods2, batch_model, true, false},
      {"constant shocks in year factors", constant_model, batch_model, true, false},
      {"a sd per year and factors: the same space", "[persistent]\nshocks = \"year\"\ntie = [\"last\"]\n", batch_model, true, true},
      {"the last year tied in one untied", batch_model, "[persistent]\nshocks = \"year\"\n", true, false},
      {"MA(1) against a random walk with MA(2)", ma1_model, rw2_model, false, false},
      {"theta2 fixed at 0 in MA(2)", "[parameters.theta2]\nfixed = 0.0\n", batch_model, true, false},
      {"theta2 fixed at 0 and MA(1): the same space", "[parameters.theta2]\nfixed = 0.0\n", ma1_model, true, true},
  };
  for (const Case& c : cases) {
    const model::Layout r = layout(c.restricted, grid), w = layout(c.wider, grid);
    const compare::Nesting n = compare::nests(r, w);
    EXPECT_EQ(n.nested, c.nested) << c.what << ": " << n.why_not;
    EXPECT_EQ(compare::nests(w, r).nested, c.back) << c.what << " (back)";
    if (n.nested && !c.back) {
      EXPECT_FALSE(n.changes.empty()) << c.what;
    }
    if (!n.nested) {
      EXPECT_FALSE(n.why_not.empty()) << c.what;
    }
  }
  // Other grids: never nested.
  EXPECT_FALSE(compare::nests(layout(ma1_model, grid), layout(batch_model, core::Grid(1990, 9, 25, 10, 5))).nested);
}

namespace {

// One study made from a simulated panel, shared by the program's tests.
class CompareStudy : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir();
    const fs::path s = study();
    const Result sim = run_program(HHINC_SIM_BIN, {"--panel", "20000", "--seed", "11", s.string()}, dir_->path());
    ASSERT_EQ(sim.status, 0) << sim.err;
    const Result mom = run_program(HHINC_MOMENTS_BIN, {(s / "panel.csv").string(), s.string()}, dir_->path());
    ASSERT_EQ(mom.status, 0) << mom.err;
    for (const auto& [name, text] : std::vector<std::pair<std::string, std::string>>{
             {"batch", batch_model}, {"ma1", ma1_model}, {"rw2", rw2_model}, {"const", constant_model}})
      write_file(dir_->path() / (name + ".toml"), text);
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  static fs::path study() { return dir_->path() / "study"; }
  static std::string model(const std::string& name) { return (dir_->path() / (name + ".toml")).string(); }
  static Result compare(const std::vector<std::string>& args) {
    return run_program(HHINC_COMPARE_BIN, args, dir_->path());
  }
  static TempDir* dir_;
};
TempDir* CompareStudy::dir_ = nullptr;

}  // namespace

// The covariance by blocks is the dense household sum: zero between blocks, the blocks'
// factors whiten it (each block scaled by its n / (n - q - 1)), the quadratic form is the
// dense one. On a subset of the moments, so that the dense matrix stays small.
TEST_F(CompareStudy, BlockCovarianceIsTheDenseHouseholdSum) {
  const core::MomentSet data = study::read_moments(study() / "inputdata/hhinc", core::Grid::batch());
  const auto panel = moments::load_study_panel(study().string());
  ASSERT_TRUE(panel);
  const std::vector<int> all = moments::panel_rows(*panel, data);
  // Every third moment of the first years: blocks of several sizes.
  std::vector<int> rows;
  for (std::size_t k = 0; k < 900; k += 3)
    if (data.count[k] > 0) rows.push_back(all[k]);
  compare::BlockCovariance blocks(*panel, rows, 3);
  ASSERT_GT(blocks.blocks(), 5u);
  ASSERT_TRUE(blocks.factor()) << blocks.why();

  inference::MomentCovariance dense = moments::moment_covariance(*panel, rows);
  const Eigen::MatrixXd& omega = dense.matrix();
  const Eigen::MatrixXd l = blocks.dense_lower();
  const Eigen::MatrixXd scaled = l * l.transpose();
  const double top = omega.cwiseAbs().maxCoeff();
  for (Eigen::Index i = 0; i < omega.rows(); ++i)
    for (Eigen::Index j = 0; j < omega.cols(); ++j) {
      const double s = std::sqrt(blocks.scale()[static_cast<std::size_t>(i)] * blocks.scale()[static_cast<std::size_t>(j)]);
      ASSERT_NEAR(scaled(i, j), omega(i, j) * s, 1e-10 * top) << i << " " << j;
    }
  for (std::size_t i = 0; i < rows.size(); ++i) ASSERT_DOUBLE_EQ(blocks.variance(i), omega(static_cast<Eigen::Index>(i), static_cast<Eigen::Index>(i)));
  const Eigen::MatrixXd x = Eigen::MatrixXd::Random(static_cast<Eigen::Index>(rows.size()), 3);
  const Eigen::MatrixXd q = x.transpose() * omega * x;
  EXPECT_LT((blocks.quadratic(x) - q).norm(), 1e-10 * q.norm());
  const Eigen::MatrixXd wx = blocks.whiten(x);
  EXPECT_LT((l * wx - x).norm(), 1e-9 * x.norm());
}

// Four models side by side: a column each, nesting found for the nested pairs and not for
// MA(1) against a random walk with MA(2), finite p-values, a booktabs table with a column
// per model, the same files whatever --jobs.
TEST_F(CompareStudy, ColumnsNestedPairsAndTable) {
  const fs::path out1 = dir_->path() / "out1", out3 = dir_->path() / "out3";
  const std::vector<std::string> models = {model("batch"), model("ma1"), model("rw2"), model("const")};
  std::vector<std::string> args = {"--weights", "diagonal", "--out", out1.string(), "--jobs", "1", study().string()};
  args.insert(args.end(), models.begin(), models.end());
  const Result r = compare(args);
  ASSERT_EQ(r.status == 12 ? 0 : r.status, 0) << r.err;  // 12: gnuplot missing, all else written

  const auto rows = read_quoted_csv(out1 / "models.csv");
  ASSERT_EQ(rows.size(), 5u);
  for (std::size_t i = 1; i < rows.size(); ++i) {
    EXPECT_EQ(rows[i][3], "true") << rows[i][0] << " " << rows[i][2];
    EXPECT_EQ(rows[i][4], "7912");
    const double p = std::stod(rows[i][10]);
    EXPECT_TRUE(p >= 0 && p <= 1) << rows[i][0];
  }
  EXPECT_EQ(rows[1][5], "53");
  EXPECT_EQ(rows[2][5], "52");

  std::set<std::pair<std::string, std::string>> pairs;
  for (const auto& row : read_quoted_csv(out1 / "nested.csv")) {
    if (row[0] == "restricted") continue;
    pairs.insert({row[0], row[1]});
    const double p = std::stod(row[5]);
    EXPECT_TRUE(std::isfinite(p) && p >= 0 && p <= 1) << row[0] << " in " << row[1];
    EXPECT_GT(std::stoi(row[4]), 0);
  }
  const std::set<std::pair<std::string, std::string>> want = {
      {"ma1", "batch"}, {"rw2", "batch"}, {"const", "batch"}};
  EXPECT_EQ(pairs, want);
  // The panel holds a strong MA(2): MA(1) is rejected against it.
  for (const auto& row : read_quoted_csv(out1 / "nested.csv"))
    if (row[0] == "ma1") {
      EXPECT_LT(std::stod(row[5]), 1e-3);
    }
  const std::string page = read_file(out1 / "index.html");
  EXPECT_NE(page.find("(2) and (3): not tested"), std::string::npos) << page;

  // The table: one column per model, booktabs rules, every row as wide as the header.
  const std::string tex = read_file(out1 / "compare.tex");
  EXPECT_NE(tex.find("\\begin{tabular}{lcccc}"), std::string::npos) << tex;
  for (const char* rule : {"\\toprule", "\\midrule", "\\bottomrule"}) EXPECT_NE(tex.find(rule), std::string::npos) << rule;
  std::istringstream lines(tex);
  int body = 0;
  bool first = true;
  for (std::string line; std::getline(lines, line);) {
    if (line.find("{llcc}") != std::string::npos) first = false;
    if (!first || line.find("\\\\") == std::string::npos) continue;
    EXPECT_EQ(std::count(line.begin(), line.end(), '&'), 4) << line;
    ++body;
  }
  EXPECT_GT(body, 20);
  if (std::system("command -v pdflatex >/dev/null 2>&1") == 0) {
    write_file(out1 / "doc.tex", "\\documentclass{article}\\usepackage{booktabs}\\begin{document}\\input{compare.tex}\\end{document}\n");
    const Result tx = run_program("pdflatex", {"-interaction=nonstopmode", "-halt-on-error", "doc.tex"}, out1);
    EXPECT_EQ(tx.status, 0) << tx.out;
  }

  args[5] = "3";
  args[3] = out3.string();
  ASSERT_EQ(compare(args).status, r.status);
  for (const char* f : {"models.csv", "estimates.csv", "nested.csv", "compare.tex", "autocovariance.csv"})
    EXPECT_EQ(read_file(out1 / f), read_file(out3 / f)) << f;
}

// Under optimal weighting the errors by blocks are the classical ones of the weighting
// module's factor, its uncorrected statistic is the minimised sum of squares, and the
// corrected statistics agree.
TEST_F(CompareStudy, OptimalWeightingErrorsAreTheDenseFactorsOnes) {
  compare::CompareOptions o;
  o.weighting = moments::Weighting::optimal;
  o.jobs = 2;
  const compare::Comparison c = compare::compare_models(study(), {model("const")}, o);
  ASSERT_EQ(c.columns.size(), 1u);
  const compare::Column& col = c.columns[0];
  ASSERT_TRUE(col.fit.converged) << col.fit.outcome;
  ASSERT_TRUE(c.weights);
  const auto panel = moments::load_study_panel(study().string());
  ASSERT_TRUE(panel);
  const core::MomentSet data = study::read_moments(study() / "inputdata/hhinc", core::Grid::batch());
  const moments::WeightedInference dense = moments::weighted_inference(*c.weights, *panel, *col.layout, col.fit.x, data);
  ASSERT_TRUE(dense.test && dense.criterion);
  EXPECT_NEAR(dense.criterion->statistic / col.fit.ssr, 1.0, 1e-8);
  ASSERT_EQ(dense.free.size(), col.free);
  for (std::size_t j = 0; j < dense.free.size(); ++j) {
    const double se = col.se[static_cast<std::size_t>(dense.free[j])];
    EXPECT_NEAR(se / dense.clustered(static_cast<Eigen::Index>(j)), 1.0, 1e-6) << col.layout->parameters()[static_cast<std::size_t>(dense.free[j])].name;
  }
  // The blocks' scaled statistic is the weighting module's corrected one (the blocks are
  // the cohorts here), below the unscaled one: each scale is above 1.
  ASSERT_TRUE(col.test);
  EXPECT_NEAR(col.test->statistic / dense.test->statistic, 1.0, 1e-8);
  EXPECT_LT(col.test->statistic, dense.criterion->statistic);
}

// Refusals: a model file with an error (its file and line, nothing written), a model that
// does not fit the grid, a weighting the study cannot support, bad arguments.
TEST_F(CompareStudy, RefusalsWithStatusAndReason) {
  const fs::path out = dir_->path() / "refused";
  write_file(dir_->path() / "bad.toml", "[transitory]\n\nma_order = 3\n");
  Result r = compare({"--out", out.string(), study().string(), model("batch"), model("bad")});
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find("bad.toml:3:"), std::string::npos) << r.err;
  EXPECT_FALSE(fs::exists(out));
  write_file(dir_->path() / "late.toml", "[persistent]\nshocks = \"periods\"\nperiods = [\"1987-2015\"]\n");
  r = compare({"--out", out.string(), study().string(), model("late")});
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find("late.toml:"), std::string::npos) << r.err;
  r = compare({"--out", out.string(), study().string(), (dir_->path() / "missing.toml").string()});
  EXPECT_EQ(r.status, 2) << r.err;
  EXPECT_FALSE(fs::exists(out));

  // A study of moments alone: no panel, so no panel weighting.
  const fs::path bare = dir_->path() / "bare";
  simulate(bare);
  r = compare({"--weights", "diagonal", "--out", out.string(), bare.string(), model("ma1")});
  EXPECT_EQ(r.status, 4);
  EXPECT_NE(r.err.find("use counts or identity"), std::string::npos) << r.err;

  // A study of growth covariances: refused before it reads them as levels.
  const fs::path growth = dir_->path() / "growth";
  ASSERT_EQ(run_program(HHINC_SIM_BIN, {"--panel", "500", "--seed", "2", growth.string()}, dir_->path()).status, 0);
  ASSERT_EQ(run_program(HHINC_MOMENTS_BIN, {"--moments", "growth", (growth / "panel.csv").string(), growth.string()},
                        dir_->path()).status, 0);
  r = compare({"--out", out.string(), growth.string(), model("ma1")});
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find("its moments are the growth covariances"), std::string::npos) << r.err;
  EXPECT_FALSE(fs::exists(out));

  for (const std::vector<std::string>& bad : std::vector<std::vector<std::string>>{
           {study().string()}, {"--weights", "optimum", study().string(), model("ma1")},
           {"--jobs", "0", study().string(), model("ma1")}, {"--out", out.string(), "--out", out.string(), study().string(), model("ma1")},
           {(dir_->path() / "nowhere").string(), model("ma1")}}) {
    EXPECT_EQ(compare(bad).status, 2) << bad.front();
  }
}

// A model whose fit does not converge (rho held at 30) keeps its column with the outcome
// and no estimate, and its nested pair is listed without a test.
TEST_F(CompareStudy, UnconvergedModelKeepsItsColumn) {
  const fs::path out = dir_->path() / "unconverged";
  write_file(dir_->path() / "explosive.toml", std::string(constant_model) + "[parameters.rho]\nfixed = 30.0\n");
  const Result r = compare({"--out", out.string(), study().string(), model("const"), model("explosive")});
  ASSERT_EQ(r.status == 12 ? 0 : r.status, 0) << r.err;
  EXPECT_NE(r.err.find("(2) explosive did not converge"), std::string::npos) << r.err;
  const auto rows = read_quoted_csv(out / "models.csv");
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[1][3], "true");
  EXPECT_EQ(rows[2][3], "false");
  EXPECT_NE(rows[2][2], "converged");
  EXPECT_EQ(rows[2][7], "");  // no sum of squares
  for (const auto& row : read_quoted_csv(out / "estimates.csv")) EXPECT_NE(row[0], "explosive");
  const auto nested = read_quoted_csv(out / "nested.csv");
  ASSERT_EQ(nested.size(), 2u);
  EXPECT_EQ(nested[1][0], "explosive");
  EXPECT_EQ(nested[1][3], "");
  EXPECT_NE(nested[1][6].find("did not converge"), std::string::npos);
  // The table: the outcome in its column, no estimate (rho's row has one value).
  const std::string tex = read_file(out / "compare.tex");
  EXPECT_NE(tex.find("converged & " + rows[2][2].substr(0, 7)), std::string::npos) << tex;
  std::istringstream lines(tex);
  for (std::string line; std::getline(lines, line);)
    if (line.rfind("rho &", 0) == 0) {
      EXPECT_TRUE(line.ends_with(" &  \\\\")) << line;
    }
}
