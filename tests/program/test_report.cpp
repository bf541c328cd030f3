// The report: the tables against the result files, the stale-results check, figures and
// links, and the page as a browser shows it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <map>
#include <regex>
#include <set>
#include <sstream>

#include "TestSupport.hpp"
#include "report/Inference.hpp"

namespace fs = std::filesystem;
using namespace testsupport;
using namespace hhinc::report;

namespace {

// The rows of a figure's data file, its comment lines left out.
std::vector<std::vector<std::string>> read_dat(const fs::path& p) {
  std::vector<std::vector<std::string>> rows;
  for (const auto& line : read_lines(p)) {
    if (line.empty() || line[0] == '#') continue;
    std::vector<std::string> cells;
    std::stringstream s(line);
    for (std::string c; s >> c;) cells.push_back(c);
    rows.push_back(cells);
  }
  return rows;
}

// The text of the page's element with this id, up to its first tag.
std::string page_value(const std::string& html, const std::string& id) {
  const std::string mark = "id=\"" + id + "\">";
  auto at = html.find(mark);
  if (at == std::string::npos) return "<no element " + id + ">";
  at += mark.size();
  return html.substr(at, html.find('<', at) - at);
}

// Edits one moment: its calendar year and lag are given, its count and value may change.
using MomentEdit = std::function<void(int year, int lag, std::string& nobs, std::string& cov)>;

// A copy of the moments of study `from` at `to`, edited moment by moment, estimated by
// hhinc and reported on. The status and messages are the report's.
Result edited_report(const fs::path& from, const fs::path& to, const MomentEdit& edit) {
  fs::create_directories(to / "quilloutput/hhinc");
  fs::create_directories(to / "run");
  fs::copy(from / "inputdata", to / "inputdata", fs::copy_options::recursive | fs::copy_options::overwrite_existing);
  const fs::path in = to / "inputdata/hhinc";
  const auto years = read_lines(in / "year.txt"), lags = read_lines(in / "lag.txt");
  auto nobs = read_lines(in / "nobs.txt"), cov = read_lines(in / "cov.txt");
  for (std::size_t k = 0; k < nobs.size(); ++k) edit(std::stoi(years[k]), std::stoi(lags[k]), nobs[k], cov[k]);
  write_file(in / "nobs.txt", join(nobs, "\n"));
  write_file(in / "cov.txt", join(cov, "\n"));
  const Result hhinc = run_estimator(to);
  if (hhinc.status != 0) return hhinc;
  return run_program(HHINC_REPORT_BIN, {}, to / "run");
}

bool is_nan(const std::string& cell) { return std::isnan(std::stod(cell)); }

}  // namespace

class Report : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir;
    simulate(dir_->path() / "s", {"--seed", "21", "--noise", "0.5"});
    simulate(dir_->path() / "other", {"--seed", "22", "--noise", "0.5"});
    ASSERT_EQ(run_estimator(dir_->path() / "s").status, 0);
    ASSERT_EQ(run_estimator(dir_->path() / "other").status, 0);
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
  ASSERT_EQ(est.size(), 54u);
  EXPECT_EQ(est[0], (std::vector<std::string>{"parameter", "estimate", "se_classical", "se_robust", "identified",
                                              "sign_free", "converged", "se_clustered", "se_bootstrap", "boot_p025",
                                              "boot_p975"}));
  // The sample has no panel: the panel's columns are there, and empty of numbers.
  for (std::size_t r = 1; r < est.size(); ++r)
    for (std::size_t c = 7; c < 11; ++c) EXPECT_EQ(est[r][c], "NaN") << est[r][0];
  // The paper's table: the headline parameters, classical and robust errors only.
  const std::string tex = read_file(study() / "report/estimates.tex");
  for (const char* part : {"\\toprule", "\\midrule", "\\bottomrule", "$\\rho$", "$\\theta_1$", "Robust s.e."})
    EXPECT_NE(tex.find(part), std::string::npos) << part;
  EXPECT_EQ(tex.find("Clustered"), std::string::npos);
  EXPECT_EQ(tex.find("Bootstrap"), std::string::npos);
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
    // b0 enters only squared: the table shows its size, the file the solver's sign.
    const bool sign_free = est[s.row][5] == "1";
    EXPECT_EQ(sign_free, std::string(s.file) == "b0.txt");
    EXPECT_NEAR(csv, sign_free ? std::fabs(file) : file, std::fabs(file) * 1e-14) << s.file;
    EXPECT_EQ(est[s.row][4], "1");
    EXPECT_EQ(est[s.row][6], "1");
    const double classical = std::stod(est[s.row][2]), robust = std::stod(est[s.row][3]);
    EXPECT_GT(classical, 0);
    EXPECT_NEAR(robust / classical, 1.0, 0.3) << s.file;  // homoskedastic data: close
  }
  // The year factors enter only squared: the table and the page show sizes, phi.txt and
  // pi.txt keep the solver's signs (this fit has negative ones).
  const auto phi = read_lines(study() / "quilloutput/hhinc/phi.txt"), pi = read_lines(study() / "quilloutput/hhinc/pi.txt");
  const std::string page = read_file(study() / "report/index.html");
  // lmdif1 converged on the sample: the robust solve from its point finds the same
  // minimum, to rounding, and moves no parameter by a standard error.
  EXPECT_EQ(page_value(page, "robust-moved"), "none");
  const std::string reduction = page_value(page, "robust-reduction");
  EXPECT_LT(std::fabs(std::stod(reduction.substr(reduction.find('(') + 1))), 1e-9) << reduction;
  int negative = 0;
  for (int t = 2; t <= 23; ++t) {
    for (const bool is_phi : {true, false}) {
      if (is_phi && t == 23) continue;  // phi23 is phi22
      const int row = is_phi ? 8 + t : 30 + t;
      const std::string& name = est[static_cast<std::size_t>(row)][0];
      ASSERT_EQ(name, (is_phi ? "phi" : "pi") + std::to_string(t));
      const double file = std::stod((is_phi ? phi : pi)[static_cast<std::size_t>(t - 1)]);
      const double csv = std::stod(est[static_cast<std::size_t>(row)][1]);
      negative += file < 0;
      EXPECT_EQ(est[static_cast<std::size_t>(row)][5], "1") << name;
      EXPECT_GE(csv, 0) << name;
      EXPECT_NEAR(csv, std::fabs(file), 5e-7) << name;  // the file has 6 decimals
      const std::string cell = "<tr><td>" + name + "</td><td>";
      const auto at = page.find(cell);
      ASSERT_NE(at, std::string::npos) << name;
      EXPECT_NEAR(std::stod(page.substr(at + cell.size())), csv, 1e-5 * csv) << name;  // 6 digits
    }
  }
  EXPECT_GT(negative, 0) << "the fixture no longer has a negative factor to show as a size";
  EXPECT_NE(page.find("the result files keep the signs"), std::string::npos);

  // The truth lies within a few standard errors.
  const double rho = std::stod(est[1][1]), se_rho = std::stod(est[1][2]);
  EXPECT_LT(std::fabs(rho - 0.97), 4 * se_rho);

  const auto mom = read_csv(study() / "report/moments.csv");
  ASSERT_EQ(mom.size(), 7913u);
  const auto vy = read_lines(study() / "quilloutput/hhinc/Vy.txt");
  const auto data_vy = read_lines(study() / "quilloutput/hhinc/dataVy.txt");
  int variances = 0;
  for (std::size_t r = 1; r < mom.size(); ++r) {
    if (mom[r][3] != "0") continue;
    ++variances;
    const int a = std::stoi(mom[r][1]), t = std::stoi(mom[r][2]) - 1986;
    const std::string field = vy[static_cast<std::size_t>(a - 1)].substr(static_cast<std::size_t>(16 * (t - 1)), 16);
    const std::string data = data_vy[static_cast<std::size_t>(a - 1)].substr(static_cast<std::size_t>(16 * (t - 1)), 16);
    EXPECT_NEAR(std::stod(mom[r][6]), std::stod(field), 5e-7);
    EXPECT_NEAR(std::stod(mom[r][5]), std::stod(data), 5e-7);
    const double w = std::sqrt(static_cast<float>(std::stoi(mom[r][4])));
    EXPECT_NEAR(std::stod(mom[r][7]), (std::stod(mom[r][5]) - std::stod(mom[r][6])) * w, 1e-12);
  }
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
         t[20] = t[20] == '1' ? '2' : '1';
         write_file(s / "quilloutput/hhinc/Vz.txt", t);
       }, 5, "stale or foreign"},
      {"another study's results", [](const fs::path& s) {
         fs::remove_all(s / "quilloutput/hhinc");
         fs::copy(dir_->path() / "other/quilloutput/hhinc", s / "quilloutput/hhinc");
       }, 5, "stale or foreign"},
      {"a result file missing", [](const fs::path& s) { fs::remove(s / "quilloutput/hhinc/dataCOVy25.txt"); }, 5,
       "first dataCOVy25.txt"},
      {"no results", [](const fs::path& s) { fs::remove_all(s / "quilloutput/hhinc"); }, 11, "run hhinc first"},
      {"an input file missing", [](const fs::path& s) { fs::remove(s / "inputdata/hhinc/lag.txt"); }, 11,
       "missing input file"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    const fs::path s = dir / row.what;
    fs::copy(study(), s, fs::copy_options::recursive);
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

// Moments with count 0 are not data: they stay out of m, s², the RMSE table and the
// figures' means. Their values are set far from any variance, so counting them would show.
TEST_F(Report, CountZeroMomentsAreNotData) {
  TempDir dir;
  const fs::path s = dir / "holes";
  int k = 0, zeroed = 0;
  const Result r = edited_report(study(), s, [&](int, int, std::string& nobs, std::string& cov) {
    if (++k % 7 != 0) return;
    nobs = "0";
    cov = "9.5";
    ++zeroed;
  });
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string page = read_file(s / "report/index.html");
  const int used = 7912 - zeroed;
  EXPECT_EQ(page_value(page, "count-zero"), std::to_string(zeroed));
  EXPECT_EQ(page_value(page, "moments-used"), std::to_string(used));

  // From moments.csv, the moments with a count only.
  double ssr = 0;
  std::map<int, double> sq, count, weight, weighted_data;
  for (const auto& row : read_csv(s / "report/moments.csv")) {
    if (row[0] == "moment") continue;
    const int lag = std::stoi(row[3]), nobs = std::stoi(row[4]);
    const double data = std::stod(row[5]), model = std::stod(row[6]), res = std::stod(row[7]);
    if (nobs == 0) {
      EXPECT_EQ(res, 0.0);
      continue;
    }
    ssr += res * res;
    sq[lag] += (data - model) * (data - model);
    count[lag] += 1;
    weight[lag] += nobs;
    weighted_data[lag] += nobs * data;
  }
  EXPECT_NEAR(std::stod(page_value(page, "s2")) / (ssr / (used - 53)), 1.0, 1e-9);  // 10 digits shown

  const std::string rmse = page.substr(page.find("id=\"rmse\""));
  const std::regex cells("<tr><td>(\\d+)</td><td>(\\d+)</td><td>([^<]+)</td></tr>");
  int lags = 0, listed = 0;
  for (std::sregex_iterator it(rmse.begin(), rmse.begin() + static_cast<long>(rmse.find("</table>")), cells), end;
       it != end; ++it, ++lags) {
    const int lag = std::stoi((*it)[1]);
    listed += std::stoi((*it)[2]);
    EXPECT_EQ(std::stod((*it)[2]), count[lag]) << lag;
    EXPECT_NEAR(std::stod((*it)[3]) / std::sqrt(sq[lag] / count[lag]), 1.0, 1e-5) << lag;  // 6 digits shown
  }
  EXPECT_EQ(lags, static_cast<int>(count.size()));
  EXPECT_EQ(listed, used);
  for (const auto& row : read_dat(s / "report/by-lag.dat")) {
    const int lag = std::stoi(row[0]);
    EXPECT_NEAR(std::stod(row[1]), weighted_data[lag] / weight[lag], 1e-12) << lag;
  }
}

// A biennial panel from 1998 on. What the model cannot separate: 2009 has no moment and
// its transitory shock enters no other year (pi23); 2008's two shocks enter only 2008's
// variances, each with coefficient 1 in every age cell (through 2009, phi23 = phi22 would
// tell them apart), so only their sum is known; with the moments reaching back to 2007
// gone too, 2007's two shocks enter only 2008's variances, again as one sum. Every other
// factor, 1999..2005 included, reaches later years' moments in its own way.
TEST_F(Report, BiennialPanelKeepsTheErrorsOfWhatItIdentifies) {
  const auto odd = [](int year) { return year > 1997 && year % 2 == 1; };
  struct Row {
    const char* what;
    std::function<bool(int year, int lag)> gone;
    std::set<std::string> unidentified;
    int rank;
  };
  const std::vector<Row> rows = {
      {"the odd years' moments with count 0", [&](int y, int) { return odd(y); }, {"phi22", "pi22", "pi23"}, 51},
      {"every moment that touches an odd year with count 0", [&](int y, int l) { return odd(y) || odd(y - l); },
       {"phi21", "pi21", "phi22", "pi22", "pi23"}, 50},
  };
  TempDir dir;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    const fs::path s = dir / row.what;
    const Result r = edited_report(study(), s, [&](int y, int l, std::string& nobs, std::string&) {
      if (row.gone(y, l)) nobs = "0";
    });
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("not identified"), std::string::npos) << r.err;
    std::set<std::string> unidentified;
    std::map<std::string, std::vector<std::string>> est;
    for (const auto& e : read_csv(s / "report/estimates.csv")) {
      est[e[0]] = e;
      if (e[4] == "0") unidentified.insert(e[0]);
    }
    EXPECT_EQ(unidentified, row.unidentified);
    for (const auto& name : unidentified) {
      EXPECT_TRUE(is_nan(est[name][2]) && is_nan(est[name][3])) << name;
      EXPECT_NE(r.err.find(name), std::string::npos) << name;
    }
    for (const char* name : {"rho", "theta1", "theta2", "b0", "sdeta1", "sdeps1", "phi13", "pi13"}) {
      EXPECT_GT(std::stod(est[name][2]), 0) << name;
      EXPECT_GT(std::stod(est[name][3]), 0) << name;
    }
    // One draw: the truth lies within 4 errors but for a chance of 6e-5.
    EXPECT_LT(std::fabs(std::stod(est["rho"][1]) - 0.97), 4 * std::stod(est["rho"][2]));
    const std::string page = read_file(s / "report/index.html");
    EXPECT_EQ(page_value(page, "rank"), std::to_string(row.rank));
    EXPECT_EQ(page_value(page, "identified"), std::to_string(53 - static_cast<int>(row.unidentified.size())));

    // Gaps: a year's shock variance where its factor is not identified (phi22 serves 2008
    // and 2009), the year's means where it has no moment.
    for (const auto& y : read_dat(s / "report/shocks.dat")) {
      const int year = std::stoi(y[0]), t = year - 1986;
      const std::string phi = "phi" + std::to_string(std::min(t, 22)), pi = "pi" + std::to_string(t);
      EXPECT_EQ(is_nan(y[2]), t > 1 && unidentified.count(phi) == 1) << year;
      EXPECT_EQ(is_nan(y[3]), t > 1 && unidentified.count(pi) == 1) << year;
      EXPECT_FALSE(is_nan(y[1])) << year;
    }
    for (const auto& y : read_dat(s / "report/by-year.dat")) {
      const int year = std::stoi(y[0]);
      EXPECT_EQ(is_nan(y[1]), odd(year)) << year;
      EXPECT_EQ(is_nan(y[2]), odd(year)) << year;
    }
  }
}

// A fit the solver did not finish says so at the top of the page and marks its errors; a
// study with every count 0 gets a page that says there is nothing to fit, with no figure
// left from an earlier report.
TEST_F(Report, UntrustworthyFitsSaySo) {
  TempDir dir;
  // The estimator's starting vector as the truth, without noise: the solver stops at once
  // with code 4.
  const fs::path stopped = dir / "stopped";
  simulate(stopped, {"--start", "--noise", "0"});
  ASSERT_EQ(run_estimator(stopped).status, 0);
  Result r = run_program(HHINC_REPORT_BIN, {stopped.string()}, dir.path());
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("not a converged fit"), std::string::npos) << r.err;
  std::string page = read_file(stopped / "report/index.html");
  EXPECT_NE(page.find("id=\"not-converged\""), std::string::npos);
  EXPECT_NE(page.find("termination code 4"), std::string::npos);
  EXPECT_NE(page.find("classical s.e.<sup>&dagger;</sup>"), std::string::npos);
  EXPECT_LT(page.find("id=\"not-converged\""), page.find("<h2>"));  // at the top
  for (const auto& e : read_csv(stopped / "report/estimates.csv")) {
    if (e[0] != "parameter") {
      EXPECT_EQ(e[6], "0") << e[0];
    }
  }
  EXPECT_TRUE(fs::exists(stopped / "report/fig-variance-by-year.svg"));

  // Noisy moments on which lmdif1 stops at its evaluation limit, short of the minimum:
  // the robust solve from its point says how far short, and which parameters move.
  const fs::path limit = dir / "limit";
  simulate(limit, {"--seed", "3", "--noise", "10"});
  ASSERT_EQ(run_estimator(limit).status, 0);
  r = run_program(HHINC_REPORT_BIN, {limit.string()}, dir.path());
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("lmdif1 stopped short of the minimum"), std::string::npos) << r.err;
  page = read_file(limit / "report/index.html");
  EXPECT_NE(page.find("termination code 5"), std::string::npos);
  EXPECT_GT(std::stod(page_value(page, "robust-reduction")), 0.0);
  EXPECT_NE(page_value(page, "robust-moved"), "none");

  const fs::path empty = dir / "empty";
  fs::copy(study(), empty, fs::copy_options::recursive);  // with its report
  ASSERT_TRUE(fs::exists(empty / "report/fig-shock-variances.pdf"));
  r = edited_report(study(), empty, [](int, int, std::string& nobs, std::string&) { nobs = "0"; });
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("nothing to fit"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("gnuplot"), std::string::npos) << r.err;
  page = read_file(empty / "report/index.html");
  EXPECT_NE(page.find("id=\"nothing-to-fit\""), std::string::npos);
  EXPECT_EQ(page.find("<img"), std::string::npos);
  EXPECT_EQ(page_value(page, "moments-used"), "0");
  for (const auto& f : fs::directory_iterator(empty / "report")) {
    const std::string name = f.path().filename().string();
    EXPECT_TRUE(name == "index.html" || name == "estimates.csv" || name == "moments.csv") << name;
  }
  for (const auto& e : read_csv(empty / "report/estimates.csv")) {
    if (e[0] != "parameter") {
      EXPECT_EQ(e[4], "0") << e[0];
    }
  }
}

// The age axis: in years from the study's panel.json, in age cells without one; a manifest
// that cannot be read says why and leaves the axis in cells.
TEST(ReportManifest, AgeAxis) {
  TempDir dir;
  const fs::path s = dir / "study";
  simulate(s, {"--start", "--noise", "0"});  // solved at once
  ASSERT_EQ(run_estimator(s).status, 0);
  struct Row {
    const char* what;
    std::function<void()> manifest;
    int first_age;  // 0: age cells
    const char* warning;  // nullptr: none
  };
  const auto json = [&](const std::string& text) { return [&s, text] { write_file(s / "panel.json", text); }; };
  const std::vector<Row> rows = {
      {"no manifest", [] {}, 0, nullptr},
      // As hhinc-moments writes it.
      {"a first age", json("{\"tool\": \"hhinc-moments\", \"options\": {\"id\": \"pid\", \"first_age\": 25}}\n"), 25,
       nullptr},
      {"the oldest first age hhinc-moments takes", json("{\"options\": {\"first_age\": 200}}"), 200, nullptr},
      {"a first age outside options", json("{\"first_age\": 25, \"options\": {}}"), 0, nullptr},
      {"a manifest without options", json("{\"waves\": 12}"), 0, nullptr},
      {"not JSON", json("{\"options\": {\"first_age\": 25,"), 0, "not valid JSON"},
      {"not an object", json("[25]"), 0, "not a JSON object"},
      {"options not an object", json("{\"options\": [25]}"), 0, "\"options\" is not a JSON object"},
      {"a fractional age", json("{\"options\": {\"first_age\": 25.5}}"), 0, "whole number"},
      {"an age as text", json("{\"options\": {\"first_age\": \"25\"}}"), 0, "whole number"},
      {"a negative age", json("{\"options\": {\"first_age\": -3}}"), 0, "0 to 200"},
      {"an age past 200", json("{\"options\": {\"first_age\": 201}}"), 0, "0 to 200"},
      {"a directory", [&s] { fs::create_directory(s / "panel.json"); }, 0, "not a file"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    fs::remove_all(s / "panel.json");
    row.manifest();
    const Result r = run_program(HHINC_REPORT_BIN, {s.string()}, dir.path());
    ASSERT_EQ(r.status, 0) << r.err;
    if (row.warning) {
      EXPECT_NE(r.err.find((s / "panel.json").string() + ": "), std::string::npos) << r.err;
      EXPECT_NE(r.err.find(row.warning), std::string::npos) << r.err;
    } else {
      // These manifests name no panel: the only word on panel.json is that there are no
      // clustered errors.
      std::istringstream lines(r.err);
      for (std::string line; std::getline(lines, line);) {
        if (line.find("panel.json") != std::string::npos) {
          EXPECT_NE(line.find("no clustered standard errors"), std::string::npos) << line;
        }
      }
    }
    const std::string gp = read_file(s / "report/figures.gp");
    EXPECT_NE(gp.find(row.first_age ? "set xlabel \"age (years)\"" : "set xlabel \"age cell\""), std::string::npos);
    const auto ages = read_dat(s / "report/by-age.dat");
    ASSERT_EQ(ages.size(), 36u);
    for (const auto& a : ages) {
      if (row.first_age)
        EXPECT_EQ(std::stoi(a[1]), row.first_age + std::stoi(a[0]) - 1);
      else
        EXPECT_TRUE(is_nan(a[1]));
    }
  }
}

// Run where there is no study, or given a directory that is none: it says where it looked
// and what a study holds, and writes nothing.
TEST(ReportArguments, PlacesThatAreNotAStudy) {
  TempDir dir;
  fs::create_directories(dir / "elsewhere/run");
  write_file(dir / "a-file", "x\n");
  struct Row {
    const char* what;
    std::vector<std::string> args;
    fs::path cwd;
    int status;
    std::vector<std::string> messages;
  };
  const std::string here = fs::canonical(dir / "elsewhere/run").string();
  const std::vector<Row> rows = {
      {"run outside a study", {}, dir / "elsewhere/run", 11,
       {"looked for inputdata/hhinc/ in " + here, "inputdata/hhinc/ (age.txt", "quilloutput/hhinc/"}},
      {"a directory that is not a study", {(dir / "elsewhere").string()}, dir.path(), 11, {"no study here"}},
      {"a study directory that does not exist", {"no-such-study"}, dir.path(), 2,
       {"the study directory " + (fs::canonical(dir.path()) / "no-such-study").string() + " does not exist"}},
      {"a file", {"a-file"}, dir.path(), 2, {"a-file is not a directory"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    const Result r = run_program(HHINC_REPORT_BIN, row.args, row.cwd);
    EXPECT_EQ(r.status, row.status);
    for (const auto& m : row.messages) EXPECT_NE(r.err.find(m), std::string::npos) << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;  // one line
  }
  EXPECT_FALSE(fs::exists(dir / "report"));
  EXPECT_FALSE(fs::exists(dir / "elsewhere/report"));
}

// Every link on the page names a file of the report, the tables and every figure's PDF and
// data among them; in each SVG the title sits above the plot area and the legend to its
// right, where neither covers data.
TEST_F(Report, FiguresAndLinks) {
  ASSERT_EQ(report_->status, 0) << report_->err;
  const fs::path out = study() / "report";
  const std::string page = read_file(out / "index.html");
  std::set<std::string> links;
  const std::regex href("(?:href|src)=\"([^\"]+)\"");
  for (std::sregex_iterator it(page.begin(), page.end(), href), end; it != end; ++it) links.insert((*it)[1]);
  for (const auto& l : links) EXPECT_TRUE(fs::is_regular_file(out / l)) << l;
  for (const char* l : {"estimates.csv", "moments.csv", "by-year.dat", "by-age.dat", "by-lag.dat", "shocks.dat"})
    EXPECT_EQ(links.count(l), 1u) << l;

  const std::regex border("d='M([0-9.]+),([0-9.]+) L[0-9.]+,[0-9.]+ L([0-9.]+),[0-9.]+ L[0-9.]+,[0-9.]+ L[0-9.,]+ Z");
  const std::regex label("translate\\(([0-9.]+),([0-9.]+)\\)[^>]*>\\s*<text><tspan[^>]*>([^<]+)</tspan>");
  const std::regex key("<g id=\"gnuplot_plot_\\d+\" ><title>[^<]+</title>[^]*?translate\\(([0-9.]+),");
  for (const char* fig : {"fig-variance-by-year", "fig-variance-by-age", "fig-autocovariance-by-lag",
                          "fig-shock-variances"}) {
    SCOPED_TRACE(fig);
    ASSERT_TRUE(links.count(std::string(fig) + ".svg") && links.count(std::string(fig) + ".pdf"));
    EXPECT_EQ(read_file(out / (std::string(fig) + ".pdf")).substr(0, 5), "%PDF-");
    const std::string svg = read_file(out / (std::string(fig) + ".svg"));
    std::smatch box;
    ASSERT_TRUE(std::regex_search(svg, box, border));
    const double left = std::stod(box[1]), top = std::stod(box[2]), right = std::stod(box[3]);
    ASSERT_LT(left, right);
    int titles = 0, keys = 0;
    for (std::sregex_iterator it(svg.begin(), svg.end(), label), end; it != end; ++it)
      if ((*it)[3].str().rfind("Variance", 0) == 0 || (*it)[3].str().rfind("Year profiles", 0) == 0 ||
          (*it)[3].str().rfind("Autocovariance", 0) == 0) {
        ++titles;
        EXPECT_LT(std::stod((*it)[2]), top) << (*it)[3];
      }
    for (std::sregex_iterator it(svg.begin(), svg.end(), key), end; it != end; ++it, ++keys)
      EXPECT_GT(std::stod((*it)[1]), right);
    EXPECT_EQ(titles, 1);
    EXPECT_GE(keys, 2);
  }
}

// The page in headless Chromium: every figure decodes and the page carries its text.
TEST_F(Report, PageRendersInABrowser) {
  ASSERT_EQ(report_->status, 0) << report_->err;
  const fs::path page = study() / "report";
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
  std::vector<std::string> args = {"--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
                                   "--disable-background-networking", "--disable-component-update", "--disable-sync",
                                   "--allow-file-access-from-files", "--virtual-time-budget=15000",
                                   "--user-data-dir=" + (page / "chromium-profile").string(), "--dump-dom",
                                   "file://" + (page / "check.html").string()};
  if (running_as_root()) args.insert(args.begin(), "--no-sandbox");
  const Result r = run_program("/usr/bin/chromium", args, page);
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string mark = "<pre id=\"result\">";
  const auto found = r.out.find(mark);
  ASSERT_NE(found, std::string::npos) << r.out.substr(0, 3000);
  const auto at = found + mark.size();
  int images = 0, loaded = 0, text = 0, tables = 0;
  ASSERT_EQ(std::sscanf(r.out.c_str() + at, "images=%d loaded=%d text=%d tables=%d", &images, &loaded, &text, &tables), 4);
  EXPECT_EQ(images, 4);
  EXPECT_EQ(loaded, 4);
  EXPECT_GT(text, 2000);
  EXPECT_EQ(tables, 4);  // the fit, RMSE by lag, the estimates, the robust solve from the estimate
  fs::remove_all(page / "chromium-profile");
  fs::remove(page / "check.html");
}


namespace {

// A study made from a simulated panel of `households` and fitted by the robust solve.
fs::path panel_study(const TempDir& dir, const std::string& name, int households, int seed) {
  const fs::path s = dir / name;
  const Result sim = run_program(HHINC_SIM_BIN, {"--panel", std::to_string(households), "--seed", std::to_string(seed),
                                                 s.string()}, dir.path());
  EXPECT_EQ(sim.status, 0) << sim.err;
  const Result mom = run_program(HHINC_MOMENTS_BIN, {(s / "panel.csv").string(), s.string()}, dir.path());
  EXPECT_EQ(mom.status, 0) << mom.err;
  const Result fit = run_program(HHINC_BIN, {"--solver", "robust", s.string()}, dir.path());
  EXPECT_EQ(fit.status, 0) << fit.err;
  return s;
}

// The half-widths of the lag figure's band against 1.96 sqrt(s2 / sum of counts), by lag.
std::map<int, double> band_against_independent(const fs::path& s) {
  const std::string page = read_file(s / "report/index.html");
  const double s2 = std::stod(page_value(page, "s2"));
  std::map<int, double> counts, ratio;
  for (const auto& r : read_csv(s / "report/moments.csv"))
    if (r[0] != "moment" && std::stoi(r[4]) > 0) counts[std::stoi(r[3])] += std::stod(r[4]);
  for (const auto& r : read_dat(s / "report/by-lag.dat")) {
    const int l = std::stoi(r[0]);
    ratio[l] = (std::stod(r[4]) - std::stod(r[3])) / 2 / (1.96 * std::sqrt(s2 / counts.at(l)));
  }
  return ratio;
}

}  // namespace

// The lag figure's band: a study with its panel draws the data mean's sd clustered by
// household and says so; without a panel the band is 1.96 sqrt(s2 / sum of counts),
// labelled as assuming independent moments.
TEST_F(Report, LagBandIsClusteredWithThePanel) {
  ASSERT_EQ(report_->status, 0) << report_->err;
  // The page gives s2 to 10 significant digits.
  for (const auto& [lag, ratio] : band_against_independent(study())) EXPECT_NEAR(ratio, 1.0, 1e-9) << lag;
  EXPECT_NE(read_file(study() / "report/figures.gp").find("95% band (independent moments)"), std::string::npos);
  EXPECT_NE(page_value(read_file(study() / "report/index.html"), "lag-band").find("assuming independent moments"),
            std::string::npos);

  TempDir dir;
  const fs::path s = panel_study(dir, "panel", 2000, 2);
  const Result r = run_program(HHINC_REPORT_BIN, {s.string()}, dir.path());
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(read_file(s / "report/figures.gp").find("95% band (clustered by household)"), std::string::npos);
  EXPECT_NE(read_file(s / "report/by-lag.dat").find("clustered by"), std::string::npos);
  EXPECT_NE(page_value(read_file(s / "report/index.html"), "lag-band").find("clustered by household"),
            std::string::npos);
  // A household enters one moment of each year it is seen at a short lag, so the mean's
  // variance is several times the independent one (measured on panels of 300 and 5,000
  // households: 2.8 and 3.7 times the half-width at lag 1); at long lags few households
  // remain and the two come together. Bound: twice at lag 1, and not the same at all lags.
  const auto ratio = band_against_independent(s);
  ASSERT_TRUE(ratio.count(1));
  EXPECT_GT(ratio.at(1), 2.0);
  EXPECT_GT(ratio.at(1), ratio.rbegin()->second);
}

// Errors that rest on small cells: a panel of 300 households has moments of a few pairs
// behind most parameters, one of 5,000 none; the moment studies of hhinc-sim (counts of
// 20 and more) have no small cell at all.
TEST_F(Report, ParametersOnSmallCellsAreMarked) {
  ASSERT_EQ(report_->status, 0) << report_->err;
  for (const auto& row : read_csv(study() / "report/small-cells.csv"))
    if (row[0] != "parameter") {
      EXPECT_EQ(std::stod(row[1]), 0.0) << row[0];
      EXPECT_EQ(row[2], "0");
    }
  EXPECT_EQ(read_file(study() / "report/index.html").find("id=\"small-cells\""), std::string::npos);

  TempDir dir;
  struct Case {
    int households;
    bool marked;  // some parameter is marked
  };
  for (const Case c : {Case{300, true}, Case{5000, false}}) {
    SCOPED_TRACE(c.households);
    const fs::path s = panel_study(dir, std::to_string(c.households), c.households, 2);
    const Result r = run_program(HHINC_REPORT_BIN, {s.string()}, dir.path());
    ASSERT_EQ(r.status, 0) << r.err;
    const auto rows = read_csv(s / "report/small-cells.csv");
    ASSERT_EQ(rows.size(), 54u);
    const auto est = read_csv(s / "report/estimates.csv");
    int marked = 0;
    for (std::size_t i = 1; i < rows.size(); ++i) {
      SCOPED_TRACE(rows[i][0]);
      const double share = std::stod(rows[i][1]);
      if (est[i][4] == "0") {
        EXPECT_TRUE(std::isnan(share));  // not identified: no variance to share
        EXPECT_EQ(rows[i][2], "0");
        continue;
      }
      EXPECT_GE(share, 0.0);
      EXPECT_LE(share, 1.0);
      EXPECT_EQ(rows[i][2], share > 0.5 ? "1" : "0");
      marked += rows[i][2] == "1";
    }
    const std::string page = read_file(s / "report/index.html");
    EXPECT_EQ(marked > 0, c.marked);
    EXPECT_EQ(page.find("id=\"small-cells\"") != std::string::npos, c.marked);
    EXPECT_EQ(r.err.find("rest mostly on small cells") != std::string::npos, c.marked);
    if (c.marked) {
      EXPECT_LT(page.find("id=\"small-cells\""), page.find("<h2>"));  // at the top
      EXPECT_NE(page.find("<tr class=\"small-cells\"><td>rho&Dagger;"), std::string::npos);
    }
  }
}

// After a robust fit that did not converge, the report says what fit.json records and what
// to try, with or without older result files beside it; a fit.json that is not the fit of
// these input files is refused.
TEST_F(Report, FailedRobustFitIsReportedFromItsRecord) {
  TempDir dir;
  const fs::path s = dir / "s";
  fs::copy(study(), s, fs::copy_options::recursive);
  fs::remove_all(s / "report");
  struct Case {
    const char* what;
    bool earlier_results;  // lmdif1's files from an earlier run stay beside fit.json
  };
  for (const Case c : {Case{"no earlier results", false}, Case{"earlier results", true}}) {
    SCOPED_TRACE(c.what);
    if (!c.earlier_results)
      for (const auto& f : fs::directory_iterator(s / "quilloutput/hhinc")) fs::remove(f.path());
    else
      ASSERT_EQ(run_estimator(s).status, 0);
    const Result fit = run_program(HHINC_BIN, {s.string(), "--solver", "robust", "--max-iterations", "2"}, dir.path());
    ASSERT_EQ(fit.status, 3) << fit.err;
    const Result r = run_program(HHINC_REPORT_BIN, {s.string()}, dir.path());
    ASSERT_EQ(r.status, 0) << r.err;
    for (const char* says : {"fit.json records that hhinc --solver robust did not converge: iteration limit after",
                             "(limit 2)", "the limit of 2 iterations was reached", "moving most over the last",
                             "try hhinc --solver robust --max-iterations 8"})
      EXPECT_NE(r.err.find(says), std::string::npos) << says << "\n" << r.err;
    EXPECT_EQ(r.err.find("run hhinc first"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("stale or foreign"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("are from an earlier run") != std::string::npos, c.earlier_results) << r.err;
    const std::string page = read_file(s / "report/index.html");
    const std::string banner = page.substr(page.find("id=\"not-converged\""));
    EXPECT_LT(page.find("id=\"not-converged\""), page.find("<h2>"));
    EXPECT_NE(banner.find("fit.json records why"), std::string::npos);
    EXPECT_NE(banner.find("--max-iterations 8"), std::string::npos);
    EXPECT_EQ(page_value(page, "solver"), "robust (hhinc --solver robust)");
  }
  // A record of another fit than the one these inputs give.
  std::string record = read_file(s / "quilloutput/hhinc/fit.json");
  const std::string it = "\"iterations\": ";
  const auto at = record.find(it) + it.size();
  record.replace(at, record.find(',', at) - at, "7");
  write_file(s / "quilloutput/hhinc/fit.json", record);
  const Result stale = run_program(HHINC_REPORT_BIN, {s.string()}, dir.path());
  EXPECT_EQ(stale.status, 5);
  EXPECT_NE(stale.err.find("is not the fit of these input files"), std::string::npos) << stale.err;

  // Within the limit the fit converges, and the report re-runs it with the limit recorded.
  ASSERT_EQ(run_program(HHINC_BIN, {"--max-iterations", "40", "--solver", "robust", s.string()}, dir.path()).status, 0);
  const Result ok = run_program(HHINC_REPORT_BIN, {s.string()}, dir.path());
  ASSERT_EQ(ok.status, 0) << ok.err;
  EXPECT_EQ(ok.err.find("did not converge"), std::string::npos) << ok.err;
  EXPECT_NE(read_file(s / "report/index.html").find("<td>iterations (limit)</td><td>"), std::string::npos);
  // The versions of both tools on the page.
  EXPECT_EQ(page_value(read_file(s / "report/index.html"), "version").empty(), false);
  EXPECT_NE(read_file(s / "report/index.html").find("fitted by hhinc "), std::string::npos);
}
