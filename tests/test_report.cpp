// The report: standard errors on a case with a known answer, the tables against the
// result files, the stale-results check, and the page as a browser shows it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <sstream>

#include "TestSupport.hpp"
#include "report/Inference.hpp"

namespace fs = std::filesystem;
using namespace testsupport;
using namespace hhinc::report;

namespace {

// Tests the report at three levels: the standard-error arithmetic on small regressions, the report
// program on finished studies, and its errors against the spread of repeated simulations. The
// program tests simulate a study, run the estimator on it and then the report, in that order,
// since the report reads the estimator's result files. They read the tables back through a
// splitter that cuts at every comma, knows no quoting and drops an empty last cell. The fixture's
// tests share one study, so those that damage files work on copies.
std::vector<std::vector<std::string>> read_csv(const fs::path& p) {
  std::vector<std::vector<std::string>> rows;
  for (const auto& line : read_lines(p)) {
    std::vector<std::string> cells;
    std::stringstream s(line);
    for (std::string c; std::getline(s, c, ',');) cells.push_back(c);
    rows.push_back(cells);
  }
  return rows;
}

}  // namespace

// y = a + b x + e: the classical errors are the textbook OLS ones, the robust ones HC0.
TEST(Inference, LinearModelHasTheTextbookErrors) {
  const std::vector<double> xs = {0.5, 1.0, 1.7, 2.2, 3.1, 3.9, 4.4, 5.0, 6.3, 7.1};
  const std::vector<double> es = {0.3, -0.2, 0.5, -0.6, 0.1, 0.4, -0.3, -0.1, 0.2, -0.3};
  const double a = 1.5, b = -0.7;
  const int m = static_cast<int>(xs.size());
  std::vector<double> ys;
  for (int i = 0; i < m; ++i) ys.push_back(a + b * xs[static_cast<std::size_t>(i)] + es[static_cast<std::size_t>(i)]);
  // The least-squares fit, in closed form.
  double xbar = 0, ybar = 0;
  for (int i = 0; i < m; ++i) xbar += xs[i] / m, ybar += ys[i] / m;
  double sxx = 0, sxy = 0;
  for (int i = 0; i < m; ++i) sxx += (xs[i] - xbar) * (xs[i] - xbar), sxy += (xs[i] - xbar) * (ys[i] - ybar);
  const double bhat = sxy / sxx, ahat = ybar - bhat * xbar;
  const ResidualFunction f = [&](const std::vector<double>& p, double* out) {
    for (int i = 0; i < m; ++i) out[i] = ys[i] - (p[0] + p[1] * xs[i]);
  };
  // The residual is linear in both parameters, so a central difference has no truncation error and
  // even a step of 1e-3 must give -1 and -x to within rounding.
  const Eigen::MatrixXd jac = central_jacobian(f, {ahat, bhat}, m, {1e-3, 1e-3});
  for (int i = 0; i < m; ++i) {
    EXPECT_NEAR(jac(i, 0), -1.0, 1e-12);
    EXPECT_NEAR(jac(i, 1), -xs[i], 1e-12);
  }
  Eigen::VectorXd res(m);
  f({ahat, bhat}, res.data());
  const StandardErrors se = standard_errors(jac, res);
  ASSERT_TRUE(se.full_rank);
  double ssr = 0, meat = 0;
  // meat weights each squared deviation of x by its own squared residual, where the classical
  // formula uses the common s2; the robust slope error is its square root over sxx.
  for (int i = 0; i < m; ++i) ssr += res[i] * res[i], meat += (xs[i] - xbar) * (xs[i] - xbar) * res[i] * res[i];
  // Two fitted parameters leave 8 degrees of freedom from the 10 points.
  const double s2 = ssr / (m - 2);
  EXPECT_NEAR(se.s2, s2, 1e-12);
  EXPECT_NEAR(se.classical[1], std::sqrt(s2 / sxx), 1e-10);
  EXPECT_NEAR(se.classical[0], std::sqrt(s2 * (1.0 / m + xbar * xbar / sxx)), 1e-10);
  EXPECT_NEAR(se.robust[1], std::sqrt(meat) / sxx, 1e-10);
}

TEST(Inference, RankDeficientJacobian) {
  Eigen::MatrixXd jac(4, 2);
  // The second column is twice the first, so the rank is 1 and the two parameters cannot be told
  // apart; the errors must then be NaN, not large finite numbers.
  jac << 1, 2, 2, 4, 3, 6, 4, 8;
  const StandardErrors se = standard_errors(jac, Eigen::VectorXd::Ones(4));
  EXPECT_FALSE(se.full_rank);
  EXPECT_TRUE(std::isnan(se.classical[0]));
}

// Simulation and estimation run once for the whole suite, and the tests share the results through
// static pointers. Tests must leave study() as they found it, because others copy it or compare
// against it.
class Report : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir;
    simulate(dir_->path() / "s", {"--seed", "21", "--noise", "0.5"});
    simulate(dir_->path() / "other", {"--seed", "22", "--noise", "0.5"});
    ASSERT_EQ(run_estimator(dir_->path() / "s").status, 0);
    // The second study is estimated too, so its result files are complete and differ from the
    // first's only in the sample they came from.
    ASSERT_EQ(run_estimator(dir_->path() / "other").status, 0);
    // Run from s/run with no arguments, so the program has to find the study from its working
    // directory. The status is kept for the tests to check.
    report_ = new Result(run_program(HHINC_REPORT_BIN, {}, dir_->path() / "s/run"));
  }
  static void TearDownTestSuite() {
    delete report_;
    delete dir_;
  }
  static fs::path study() { return dir_->path() / "s"; }
  static TempDir* dir_;
  static Result* report_;
};
TempDir* Report::dir_ = nullptr;
Result* Report::report_ = nullptr;

TEST_F(Report, TablesAgreeWithTheResultFiles) {
  ASSERT_EQ(report_->status, 0) << report_->err;
  const auto est = read_csv(study() / "report/estimates.csv");
  // A header and 53 parameters. A row number is the parameter's zero-based position plus one:
  // sdeps1 is element 30 of the estimate vector and so row 31.
  ASSERT_EQ(est.size(), 54u);
  EXPECT_EQ(est[0], (std::vector<std::string>{"parameter", "estimate", "se_classical", "se_robust"}));
  EXPECT_EQ(est[1][0], "rho");
  EXPECT_EQ(est[10][0], "phi2");
  EXPECT_EQ(est[31][0], "sdeps1");
  EXPECT_EQ(est[53][0], "pi23");
  const struct {
    int row;
    const char* file;
  } scalars[] = {{1, "rho.txt"}, {2, "theta1.txt"}, {4, "b0.txt"}, {8, "b4.txt"}};
  for (const auto& s : scalars) {
    const double file = std::stod(read_file(study() / "quilloutput/hhinc" / s.file));
    const double csv = std::stod(est[s.row][1]);
    EXPECT_NEAR(csv, file, std::fabs(file) * 1e-14) << s.file;
    const double classical = std::stod(est[s.row][2]), robust = std::stod(est[s.row][3]);
    EXPECT_GT(classical, 0);
    EXPECT_NEAR(robust / classical, 1.0, 0.3) << s.file;  // homoskedastic data: close
  }
  // The truth lies within a few standard errors.
  const double rho = std::stod(est[1][1]), se_rho = std::stod(est[1][2]);
  EXPECT_LT(std::fabs(rho - 0.97), 4 * se_rho);

  const auto mom = read_csv(study() / "report/moments.csv");
  // A header and 7912 moments, of which the loop below checks those with 0 in column 3.
  ASSERT_EQ(mom.size(), 7913u);
  const auto vy = read_lines(study() / "quilloutput/hhinc/Vy.txt");
  const auto data_vy = read_lines(study() / "quilloutput/hhinc/dataVy.txt");
  int variances = 0;
  for (std::size_t r = 1; r < mom.size(); ++r) {
    if (mom[r][3] != "0") continue;
    ++variances;
    // The text files have one line per age and one 16-character field per year, both counted from
    // 1. Year 1990 gives t = 4, so its field starts at character 48.
    const int a = std::stoi(mom[r][1]), t = std::stoi(mom[r][2]) - 1986;
    const std::string field = vy[static_cast<std::size_t>(a - 1)].substr(static_cast<std::size_t>(16 * (t - 1)), 16);
    const std::string data = data_vy[static_cast<std::size_t>(a - 1)].substr(static_cast<std::size_t>(16 * (t - 1)), 16);
    // The bound is half a unit in the sixth decimal, which allows for rounding in the fixed-width
    // text.
    EXPECT_NEAR(std::stod(mom[r][6]), std::stod(field), 5e-7);
    EXPECT_NEAR(std::stod(mom[r][5]), std::stod(data), 5e-7);
    // The cast selects the single-precision square root, which is then widened: a count of 2 gives
    // about 1.41421354, not 1.41421356. A double root would miss the 1e-12 tolerance below.
    const double w = std::sqrt(static_cast<float>(std::stoi(mom[r][4])));
    EXPECT_NEAR(std::stod(mom[r][7]), (std::stod(mom[r][5]) - std::stod(mom[r][6])) * w, 1e-12);
  }
  // 36 ages times 23 years; the count also shows that the loop did not skip its checks.
  EXPECT_EQ(variances, 828);
}

TEST_F(Report, StaleOrForeignResultsAreRefused) {
  TempDir dir;
  struct Row {
    const char* what;
    std::function<void(const fs::path&)> spoil;
    int status;
    const char* message;
  };
  const std::vector<Row> rows = {
      {"one file edited", [](const fs::path& s) {
         auto t = read_file(s / "quilloutput/hhinc/Vz.txt");
         // Whatever stood there, the new digit differs, and the file keeps its length.
         t[20] = t[20] == '1' ? '2' : '1';
         write_file(s / "quilloutput/hhinc/Vz.txt", t);
       }, 3, "stale or foreign"},
      {"another study's results", [](const fs::path& s) {
         // The old directory goes first because fs::copy without an overwrite option fails on
         // files that already exist.
         fs::remove_all(s / "quilloutput/hhinc");
         fs::copy(dir_->path() / "other/quilloutput/hhinc", s / "quilloutput/hhinc");
       }, 3, "stale or foreign"},
      {"a result file missing", [](const fs::path& s) { fs::remove(s / "quilloutput/hhinc/dataCOVy25.txt"); }, 3,
       "first dataCOVy25.txt"},
      {"no results", [](const fs::path& s) { fs::remove_all(s / "quilloutput/hhinc"); }, 4, "run hhinc first"},
      {"an input file missing", [](const fs::path& s) { fs::remove(s / "inputdata/hhinc/lag.txt"); }, 4,
       "missing input file"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    const fs::path s = dir / row.what;
    // Each case spoils a fresh copy, so the damage cannot carry over to the next.
    fs::copy(study(), s, fs::copy_options::recursive);
    // The copy brings the finished report along. Removing it lets the last check of the loop prove
    // that a refused run writes nothing.
    fs::remove_all(s / "report");
    row.spoil(s);
    const Result r = run_program(HHINC_REPORT_BIN, {s.string()}, dir.path());
    EXPECT_EQ(r.status, row.status);
    EXPECT_NE(r.err.find(row.message), std::string::npos) << r.err;
    EXPECT_FALSE(fs::exists(s / "report"));
  }
  // Given the study directory rather than run in run/: the same report.
  const fs::path s = dir / "by-dir";
  fs::copy(study(), s, fs::copy_options::recursive);
  fs::remove_all(s / "report");
  ASSERT_EQ(run_program(HHINC_REPORT_BIN, {s.string()}, dir.path()).status, 0);
  EXPECT_EQ(read_file(s / "report/estimates.csv"), read_file(study() / "report/estimates.csv"));
  EXPECT_EQ(run_program(HHINC_REPORT_BIN, {"--bogus"}, dir.path()).status, 2);
  EXPECT_NE(run_program(HHINC_REPORT_BIN, {"--help"}, dir.path()).out.find("estimates.csv"), std::string::npos);
}

// The page in headless Chromium: every figure decodes and the page carries its text.
TEST_F(Report, PageRendersInABrowser) {
  ASSERT_EQ(report_->status, 0) << report_->err;
  const fs::path page = study() / "report";
  // The wrapper sits beside index.html and loads it in a frame. Once loaded, it decodes each
  // image, turning a failure into false so that one broken figure lowers the count instead of
  // stopping the script. The totals go into a pre element, which the DOM dump carries back to the
  // test.
  write_file(page / "check.html", R"(<!DOCTYPE html><html><body><iframe id="f" src="index.html"></iframe><script>
document.getElementById('f').onload = async () => {
  const d = document.getElementById('f').contentDocument;
  const imgs = [...d.images];
  const ok = await Promise.all(imgs.map(i => i.decode().then(() => i.naturalWidth > 0 && i.naturalHeight > 0, () => false)));
  const out = document.createElement('pre');
  out.id = 'result';
  out.textContent = 'images=' + imgs.length + ' loaded=' + ok.filter(x => x).length + ' text=' + d.body.innerText.length +
                    ' tables=' + d.querySelectorAll('table').length;
  document.body.appendChild(out);
};
</script></body></html>)");
  // File access lets the wrapper look inside the framed file, and the virtual time budget gives
  // the asynchronous decoding time to finish before the dump.
  std::vector<std::string> args = {"--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
                                   "--disable-background-networking", "--disable-component-update", "--disable-sync",
                                   "--allow-file-access-from-files", "--virtual-time-budget=15000",
                                   "--user-data-dir=" + (page / "chromium-profile").string(), "--dump-dom",
                                   "file://" + (page / "check.html").string()};
  // Chromium refuses to start as root with its sandbox on.
  if (running_as_root()) args.insert(args.begin(), "--no-sandbox");
  const Result r = run_program("/usr/bin/chromium", args, page);
  ASSERT_EQ(r.status, 0) << r.err;
  // The dump also contains the script's source, but there the id is set by assignment, so this
  // exact tag matches only the element the script created.
  const std::string mark = "<pre id=\"result\">";
  const auto found = r.out.find(mark);
  ASSERT_NE(found, std::string::npos) << r.out.substr(0, 3000);
  const auto at = found + mark.size();
  int images = 0, loaded = 0, text = 0, tables = 0;
  ASSERT_EQ(std::sscanf(r.out.c_str() + at, "images=%d loaded=%d text=%d tables=%d", &images, &loaded, &text, &tables), 4);
  EXPECT_EQ(images, 4);
  EXPECT_EQ(loaded, 4);
  EXPECT_GT(text, 2000);
  EXPECT_EQ(tables, 3);
  // The profile and wrapper lie inside the shared study's report, so they are removed before
  // another test copies it.
  fs::remove_all(page / "chromium-profile");
  fs::remove(page / "check.html");
}

// Over simulated samples from one truth, the spread of the estimates matches the
// classical standard errors within sampling error (16 draws: about 18% either way).
TEST(MonteCarlo, SpreadOfEstimatesMatchesTheClassicalErrors) {
  TempDir dir;
  const std::vector<std::string> params = {"rho", "theta1", "b0", "sdeta1", "sdeps1", "phi10"};
  std::map<std::string, std::vector<double>> estimates, errors;
  for (int seed = 101; seed <= 116; ++seed) {
    const fs::path s = dir / ("s" + std::to_string(seed));
    simulate(s, {"--seed", std::to_string(seed), "--noise", "0.5"});
    ASSERT_EQ(run_estimator(s).status, 0);
    const Result r = run_program(HHINC_REPORT_BIN, {s.string()}, dir.path());
    ASSERT_EQ(r.status, 0) << r.err;
    // The header needs no special case: its first cell, "parameter", is not in params, so its text
    // never reaches stod.
    for (const auto& row : read_csv(s / "report/estimates.csv"))
      if (std::find(params.begin(), params.end(), row[0]) != params.end()) {
        estimates[row[0]].push_back(std::stod(row[1]));
        errors[row[0]].push_back(std::stod(row[2]));
      }
    // Only the numbers are needed from here on, so the disk holds one study at a time.
    fs::remove_all(s);
  }
  for (const auto& p : params) {
    const auto& e = estimates[p];
    ASSERT_EQ(e.size(), 16u) << p;
    double mean = 0, se = 0;
    for (std::size_t i = 0; i < e.size(); ++i) mean += e[i] / 16, se += errors[p][i] / 16;
    double var = 0;
    // Divides by 15, not 16, because the mean comes from the same draws.
    for (double v : e) var += (v - mean) * (v - mean) / 15;
    const double ratio = std::sqrt(var) / se;
    // The standard deviation of 16 normal draws has a relative error near 1 / sqrt(30), or 0.18.
    // The limits lie about 2.5 of those below 1 and 3.3 above; the seeds are fixed, so the draws
    // repeat from run to run.
    EXPECT_GT(ratio, 0.55) << p;
    EXPECT_LT(ratio, 1.6) << p;
  }
}
