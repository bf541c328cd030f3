#include "report/Report.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <array>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <limits>
#include <map>
#include <sstream>
#include <vector>

#include "Estimation.hpp"
#include "GetData.hpp"
#include "Globals.hpp"
#include "MakeGuess.hpp"
#include "ObjFunction.hpp"
#include "OutputResults.hpp"
#include "platform/FpMode.hpp"
#include "platform/RunError.hpp"
#include "report/Inference.hpp"

extern char** environ;

namespace hhinc::report {

namespace fs = std::filesystem;

namespace {

const char* const input_files[] = {"age.txt", "year.txt", "cov.txt", "lag.txt", "nobs.txt"};

std::vector<std::string> parameter_names() {
  std::vector<std::string> names = {"rho", "theta1", "theta2", "b0", "b1", "b2", "b3", "b4", "sdeta1"};
  for (int y = 2; y <= 22; ++y) names.push_back("phi" + std::to_string(y));
  names.push_back("sdeps1");
  for (int y = 2; y <= 23; ++y) names.push_back("pi" + std::to_string(y));
  return names;
}

const char* info_meaning(int info) {
  switch (info) {
    case 0: return "improper input";
    case 1: return "the actual and predicted relative reductions in the sum of squares are at most the tolerance";
    case 2: return "the relative change between two consecutive iterates is at most the tolerance";
    case 3: return "both the sum of squares and the iterates have converged";
    case 4: return "the residuals are orthogonal to the Jacobian: no direction improves the fit";
    case 5: return "the limit of 10800 objective evaluations was reached";
    case 6: return "the tolerance is too small: the sum of squares cannot be reduced further";
    case 7: return "the tolerance is too small: the estimate cannot be improved further";
    default: return "the solver was asked to stop";
  }
}

std::string num(double v) {
  char t[40];
  std::snprintf(t, sizeof t, "%.17g", v);
  return t;
}
std::string fixed(double v, int decimals) {
  char t[64];
  std::snprintf(t, sizeof t, "%.*f", decimals, v);
  return t;
}
std::string sig(double v, int digits) {
  if (!std::isfinite(v)) return std::isnan(v) ? "n/a" : (v > 0 ? "inf" : "-inf");
  char t[64];
  std::snprintf(t, sizeof t, "%.*g", digits, v);
  return t;
}

std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void write_text(const fs::path& p, const std::string& text) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << text;
  out.close();
  if (!out) fail(status::write_failure, "write failure, file " + p.string());
}

// Runs the stages of the estimator whose working directory is `dir`.
class InDirectory {
public:
  explicit InDirectory(const fs::path& dir) : back_(fs::current_path()) { fs::current_path(dir); }
  ~InDirectory() {
    std::error_code ec;
    fs::current_path(back_, ec);
  }

private:
  fs::path back_;
};

// The result files the estimate gives, written by the estimator's own output stage into
// a scratch study, by name.
std::map<std::string, std::string> expected_results() {
  std::string name = (fs::temp_directory_path() / "hhinc-report-XXXXXX").string();
  if (!::mkdtemp(name.data())) fail(status::open_failure, "cannot create a scratch directory in " + fs::temp_directory_path().string());
  const fs::path scratch = name;
  fs::create_directories(scratch / "quilloutput/hhinc");
  fs::create_directories(scratch / "run");
  std::map<std::string, std::string> files;
  {
    InDirectory in(scratch / "run");
    outputresults();
  }
  for (const auto& e : fs::directory_iterator(scratch / "quilloutput/hhinc"))
    files[e.path().filename().string()] = read_all(e.path());
  fs::remove_all(scratch);
  return files;
}

int run_gnuplot(const fs::path& dir, std::string& log) {
  const std::string script = (dir / "figures.gp").string();
  char arg0[] = "gnuplot";
  std::vector<char*> argv = {arg0, const_cast<char*>("figures.gp"), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  int rc;
  {
    // gnuplot runs in the report directory and reads and writes only the fixed names there.
    InDirectory in(dir);
    rc = posix_spawnp(&pid, "gnuplot", &actions, nullptr, argv.data(), environ);
  }
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    log += "hhinc-report: cannot run gnuplot (install Debian's gnuplot-nox)\n";
    return report_status::plot_failure;
  }
  int st = 0;
  if (::waitpid(pid, &st, 0) != pid || !WIFEXITED(st) || WEXITSTATUS(st) != 0) {
    log += "hhinc-report: gnuplot failed on " + script + "\n";
    return report_status::plot_failure;
  }
  return 0;
}

// Count-weighted means of data and model moments, by a key of the moment.
struct Mean {
  double weight = 0, data = 0, model = 0, fe = 0, pers = 0, trans = 0;
  void add(double w, double d, double mo) {
    weight += w;
    data += w * d;
    model += w * mo;
  }
  double of(double s) const { return weight > 0 ? s / weight : std::numeric_limits<double>::quiet_NaN(); }
};

std::string html_escape(const std::string& s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default: out += c;
    }
  }
  return out;
}

}  // namespace

Study find_study(const fs::path& dir) {
  fs::path d = fs::absolute(dir).lexically_normal();
  if (!d.has_filename()) d = d.parent_path();  // "run/" names "run"
  if (fs::is_directory(d / "inputdata")) return {d, d / "run"};
  return {d.parent_path(), d};
}

int make_report(const Study& study, std::string& log) {
  for (const char* f : input_files)
    if (!fs::is_regular_file(study.root / "inputdata/hhinc" / f)) {
      log += "hhinc-report: missing input file " + (study.root / "inputdata/hhinc" / f).string() + "\n";
      return report_status::missing_files;
    }
  const fs::path results = study.root / "quilloutput/hhinc";
  if (!fs::is_directory(results) || !fs::exists(results / "rho.txt")) {
    log += "hhinc-report: no results in " + results.string() + ": run hhinc first\n";
    return report_status::missing_files;
  }
  fs::create_directories(study.run);

  // The same deterministic estimation as hhinc's.
  fpmode::set_flush_to_zero();
  reset_globals();
  {
    InDirectory in(study.run);
    getdata();
  }
  makeguess();
  g.nmoments = param::nmoments;
  estimation(false);
  const FitSummary fit = last_fit();

  // The study's result files must be exactly the files this estimate gives.
  std::vector<std::string> differing;
  for (const auto& [name, text] : expected_results()) {
    const fs::path p = results / name;
    if (!fs::is_regular_file(p) || read_all(p) != text) differing.push_back(name);
  }
  if (!differing.empty()) {
    log += "hhinc-report: the results in " + results.string() +
           " are stale or foreign: they do not belong to the estimate of these input files (" +
           std::to_string(differing.size()) + " of 77 files differ, first " + differing.front() +
           "). Run hhinc again in " + study.run.string() + ".\n";
    return report_status::stale_results;
  }

  // Standard errors from the Jacobian of the weighted residuals, by central differences.
  const std::vector<double> estimate = g.xfinal;
  const int m = g.nmoments, n = g.npar;
  std::vector<double> step(static_cast<std::size_t>(n));
  for (int j = 0; j < n; ++j) {
    // b1..b4 multiply t, ..., t^4 (t up to 22): their natural scale is 22^-k.
    const double scale = (j >= 4 && j <= 7) ? std::pow(22.0, -(j - 3)) : 1.0;
    step[static_cast<std::size_t>(j)] =
        std::cbrt(std::numeric_limits<double>::epsilon()) * std::max(std::fabs(estimate[static_cast<std::size_t>(j)]), scale);
  }
  const ResidualFunction residuals = [&](const std::vector<double>& x, double* out) {
    int flag = 1;
    objfunction(m, n, x.data(), out, flag);
  };
  const Eigen::MatrixXd jac = central_jacobian(residuals, estimate, m, step);
  const Eigen::VectorXd f = Eigen::Map<const Eigen::VectorXd>(g.ffinal.data(), m);
  const StandardErrors se = standard_errors(jac, f);
  {
    int flag = 1;  // the profiles back at the estimate
    std::vector<double> scratch(static_cast<std::size_t>(m));
    objfunction(m, n, estimate.data(), scratch.data(), flag);
  }

  const fs::path out = study.root / "report";
  fs::create_directories(out);
  const auto names = parameter_names();

  std::string csv = "parameter,estimate,se_classical,se_robust\n";
  for (int j = 0; j < n; ++j)
    csv += names[static_cast<std::size_t>(j)] + "," + num(estimate[static_cast<std::size_t>(j)]) + "," +
           num(se.classical[static_cast<std::size_t>(j)]) + "," + num(se.robust[static_cast<std::size_t>(j)]) + "\n";
  write_text(out / "estimates.csv", csv);

  // Per moment, and the means the figures show.
  std::string mcsv = "moment,age_cell,year,lag,nobs,data,model,weighted_residual\n";
  std::array<Mean, nyears + 1> by_year{};
  std::array<Mean, nages + 1> by_age{};
  std::array<Mean, nlags + 1> by_lag{};
  std::array<double, nlags + 1> sq_by_lag{}, count_by_lag{};
  for (int k = 1; k <= m; ++k) {
    const int a = g.age(k), y = g.year(k), l = g.lag(k);
    const double model = l == 0 ? g.vy(a, y) : g.covy(a, y, l), data = g.cov(k), w = g.nobs(k);
    mcsv += std::to_string(k) + "," + std::to_string(a) + "," + std::to_string(y + param::baseyear) + "," +
            std::to_string(l) + "," + std::to_string(g.nobs(k)) + "," + num(data) + "," + num(model) + "," +
            num(g.ffinal(k)) + "\n";
    by_lag[static_cast<std::size_t>(l)].add(w, data, model);
    sq_by_lag[static_cast<std::size_t>(l)] += (data - model) * (data - model);
    count_by_lag[static_cast<std::size_t>(l)] += 1;
    if (l == 0) {
      Mean& yr = by_year[static_cast<std::size_t>(y)];
      yr.add(w, data, model);
      yr.fe += w * g.vfe(y);
      yr.pers += w * g.vz(a, y);
      yr.trans += w * g.vu(a, y);
      by_age[static_cast<std::size_t>(a)].add(w, data, model);
    }
  }
  write_text(out / "moments.csv", mcsv);

  // Figure data and the gnuplot script, fixed names inside the report directory.
  std::string dat;
  for (int y = 1; y <= nyears; ++y) {
    const Mean& v = by_year[static_cast<std::size_t>(y)];
    dat += std::to_string(y + param::baseyear) + " " + num(v.of(v.data)) + " " + num(v.of(v.model)) + " " +
           num(v.of(v.fe)) + " " + num(v.of(v.pers)) + " " + num(v.of(v.trans)) + "\n";
  }
  write_text(out / "by-year.dat", dat);
  dat.clear();
  for (int a = 1; a <= nages; ++a) {
    const Mean& v = by_age[static_cast<std::size_t>(a)];
    dat += std::to_string(a) + " " + num(v.of(v.data)) + " " + num(v.of(v.model)) + "\n";
  }
  write_text(out / "by-age.dat", dat);
  dat.clear();
  for (int l = 1; l <= nlags; ++l) {
    const Mean& v = by_lag[static_cast<std::size_t>(l)];
    if (v.weight <= 0) continue;
    // Under the classical assumption a moment's data value has variance s2 / nobs, so the
    // count-weighted mean has variance s2 / (sum of counts).
    const double band = 1.96 * std::sqrt(se.s2 / v.weight);
    dat += std::to_string(l) + " " + num(v.of(v.data)) + " " + num(v.of(v.model)) + " " + num(v.of(v.model) - band) +
           " " + num(v.of(v.model) + band) + "\n";
  }
  write_text(out / "by-lag.dat", dat);
  dat.clear();
  for (int y = 1; y <= nyears; ++y)
    dat += std::to_string(y + param::baseyear) + " " + num(g.vfe(y)) + " " + num(g.veta(y)) + " " +
           num(g.vepsyear(y)) + "\n";
  write_text(out / "shocks.dat", dat);
  write_text(out / "figures.gp", R"GP(set terminal svg size 760,440 dynamic font "sans,12" background "#ffffff"
set key outside right top
set grid
set style data linespoints
set output "fig-variance-by-year.svg"
set title "Variance of log income by calendar year (count-weighted over age cells)"
set xlabel "calendar year"
plot "by-year.dat" using 1:2 title "data" pt 7 lc rgb "#000000" lw 2, \
     "" using 1:3 title "model" lc rgb "#c0392b" lw 2, \
     "" using 1:4 title "fixed effect" dt 2 lc rgb "#2471a3", \
     "" using 1:5 title "persistent" dt 2 lc rgb "#229954", \
     "" using 1:6 title "transitory" dt 2 lc rgb "#b7950b"
set output "fig-variance-by-age.svg"
set title "Variance of log income by age cell (count-weighted over years)"
set xlabel "age cell"
plot "by-age.dat" using 1:2 title "data" pt 7 lc rgb "#000000" lw 2, \
     "" using 1:3 title "model" lc rgb "#c0392b" lw 2
set output "fig-autocovariance-by-lag.svg"
set title "Autocovariance by lag (count-weighted), model with 95% band from the counts"
set xlabel "lag (years)"
plot "by-lag.dat" using 1:4:5 with filledcurves fc rgb "#f5b7b1" fs solid 0.5 title "model band", \
     "" using 1:2 title "data" pt 7 lc rgb "#000000" lw 2, \
     "" using 1:3 title "model" lc rgb "#c0392b" lw 2
set output "fig-shock-variances.svg"
set title "Year profiles of the variance components"
set xlabel "calendar year"
plot "shocks.dat" using 1:2 title "fixed effect (vfe)" lc rgb "#2471a3" lw 2, \
     "" using 1:3 title "persistent shock (veta)" lc rgb "#229954" lw 2, \
     "" using 1:4 title "transitory shock (vepsyear)" lc rgb "#b7950b" lw 2
set output
)GP");
  if (const int rc = run_gnuplot(out, log); rc != 0) return rc;

  // The page.
  std::string h;
  h += "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\"><title>hhinc report</title>\n";
  h += "<style>body{font-family:sans-serif;max-width:1000px;margin:2em auto;color:#222}"
       "table{border-collapse:collapse;margin:1em 0}td,th{border:1px solid #ccc;padding:3px 8px;text-align:right}"
       "th{background:#eee}td:first-child,th:first-child{text-align:left}img{max-width:100%;display:block;margin:1em 0}"
       ".note{color:#555;font-size:90%}</style></head><body>\n";
  h += "<h1>Household income dynamics: estimation report</h1>\n";
  h += "<p class=\"note\">Study: " + html_escape(study.root.string()) + "</p>\n";
  h += "<h2>Fit</h2>\n<table>\n";
  h += "<tr><td>termination code</td><td>" + std::to_string(fit.info) + ": " + info_meaning(fit.info) + "</td></tr>\n";
  h += "<tr><td>objective evaluations by the solver</td><td>" + std::to_string(fit.evaluations) + "</td></tr>\n";
  h += "<tr><td>moments</td><td>" + std::to_string(m) + "</td></tr>\n";
  h += "<tr><td>parameters</td><td>" + std::to_string(n) + "</td></tr>\n";
  h += "<tr><td>sum of squared weighted residuals (SSR)</td><td>" + sig(se.ssr, 10) + "</td></tr>\n";
  h += "<tr><td>s&sup2; = SSR / (m &minus; n)</td><td>" + sig(se.s2, 10) + "</td></tr>\n</table>\n";
  h += "<h3>Root mean squared error of data &minus; model, by lag</h3>\n<table><tr><th>lag</th><th>moments</th><th>RMSE</th></tr>\n";
  for (int l = 0; l <= nlags; ++l)
    if (count_by_lag[static_cast<std::size_t>(l)] > 0)
      h += "<tr><td>" + std::to_string(l) + "</td><td>" + fixed(count_by_lag[static_cast<std::size_t>(l)], 0) +
           "</td><td>" + sig(std::sqrt(sq_by_lag[static_cast<std::size_t>(l)] / count_by_lag[static_cast<std::size_t>(l)]), 4) +
           "</td></tr>\n";
  h += "</table>\n<h2>Estimates</h2>\n";
  h += "<p class=\"note\">Classical standard errors are s&sup2;(J&prime;J)<sup>&minus;1</sup>: they assume every "
       "weighted residual has the same variance, that is, each moment's sampling variance is inversely proportional "
       "to its count. Robust standard errors are the sandwich (J&prime;J)<sup>&minus;1</sup> J&prime; diag(f&sup2;) J "
       "(J&prime;J)<sup>&minus;1</sup> with each weighted residual's own square: they allow any heteroskedasticity "
       "across moments but, like the classical ones, treat the moments as independent. J is the Jacobian of the "
       "weighted residuals at the estimate, by central differences.</p>\n";
  h += "<p class=\"note\">The signs of b0, sdeta1, sdeps1 and of every year factor phi and pi are not identified: the "
       "model uses only their squares, so the opposite sign fits exactly as well. The errors are for the signs the "
       "solver found.</p>\n";
  if (!se.full_rank) h += "<p><b>The Jacobian is rank deficient at the estimate: standard errors are not available.</b></p>\n";
  h += "<table><tr><th>parameter</th><th>estimate</th><th>classical s.e.</th><th>robust s.e.</th></tr>\n";
  for (int j = 0; j < n; ++j)
    h += "<tr><td>" + names[static_cast<std::size_t>(j)] + "</td><td>" + sig(estimate[static_cast<std::size_t>(j)], 6) +
         "</td><td>" + sig(se.classical[static_cast<std::size_t>(j)], 3) + "</td><td>" +
         sig(se.robust[static_cast<std::size_t>(j)], 3) + "</td></tr>\n";
  h += "</table>\n<h2>Figures</h2>\n";
  for (const char* fig : {"fig-variance-by-year.svg", "fig-variance-by-age.svg", "fig-autocovariance-by-lag.svg",
                          "fig-shock-variances.svg"})
    h += std::string("<img src=\"") + fig + "\" alt=\"" + fig + "\">\n";
  h += "<p class=\"note\">Tables: <a href=\"estimates.csv\">estimates.csv</a>, <a href=\"moments.csv\">moments.csv</a>.</p>\n";
  h += "</body></html>\n";
  write_text(out / "index.html", h);
  log += "hhinc-report: report written to " + out.string() + "/index.html\n";
  return 0;
}

}  // namespace hhinc::report
