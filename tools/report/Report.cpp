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

#include "Components.hpp"
#include "Estimation.hpp"
#include "GetData.hpp"
#include "MakeGuess.hpp"
#include "ObjFunction.hpp"
#include "OutputResults.hpp"
#include "ParameterVector.hpp"
#include "platform/FpMode.hpp"
#include "platform/RunError.hpp"
#include "report/Inference.hpp"

extern char** environ;

namespace hhinc::report {

namespace fs = std::filesystem;

namespace {

using param::nages;
using param::nlags;
using param::nyears;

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

// A private scratch directory, removed with everything in it at the end of the scope.
class ScratchDir {
public:
  ScratchDir() {
    std::string name = (fs::temp_directory_path() / "hhinc-report-XXXXXX").string();
    if (!::mkdtemp(name.data()))
      fail(status::open_failure, "cannot create a scratch directory in " + fs::temp_directory_path().string());
    path_ = name;
  }
  ~ScratchDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  const fs::path& path() const { return path_; }

private:
  fs::path path_;
};

// The estimate of a study's moments, by the same deterministic estimation as hhinc's.
struct Estimate {
  std::unique_ptr<const Moments> moments;
  std::unique_ptr<ObjFunction> objective;
  Fit fit;
  Components components;
  ResultSource results() const { return {components, objective->profiles(), moments->data_profiles()}; }
};

Estimate re_estimate(const Study& study) {
  fpmode::set_flush_to_zero();
  Estimate e;
  e.moments = getdata(study.root / "inputdata/hhinc");
  e.objective = std::make_unique<ObjFunction>(*e.moments);
  e.fit = estimation(*e.objective, starting_vector(makeguess()));
  e.components = unpack_estimate(e.fit.xfinal.data());
  return e;
}

// The names of the result files that differ from what the estimate gives, written by the
// estimator's own output stage into a scratch directory.
std::vector<std::string> differing_results(const fs::path& results, const Estimate& e) {
  ScratchDir scratch;
  outputresults(scratch.path(), e.results());
  std::vector<std::string> differing;
  for (const ResultFile& f : result_files()) {
    const fs::path p = results / f.name;
    if (!fs::is_regular_file(p) || read_all(p) != read_all(scratch.path() / f.name)) differing.push_back(f.name);
  }
  return differing;
}

// Standard errors from the Jacobian of the weighted residuals at the estimate, by central
// differences. The objective's profiles are left at the estimate.
StandardErrors inference(const Estimate& e) {
  const std::vector<double>& estimate = e.fit.xfinal;
  const int m = e.moments->count(), n = param::npar;
  std::vector<double> step(static_cast<std::size_t>(n));
  for (int j = 0; j < n; ++j) {
    // b1..b4 multiply t, ..., t^4 (t up to 22): their natural scale is 22^-k.
    const double scale = (j >= 4 && j <= 7) ? std::pow(22.0, -(j - 3)) : 1.0;
    step[static_cast<std::size_t>(j)] =
        std::cbrt(std::numeric_limits<double>::epsilon()) * std::max(std::fabs(estimate[static_cast<std::size_t>(j)]), scale);
  }
  ObjFunction& objective = *e.objective;
  const ResidualFunction residuals = [&](const std::vector<double>& x, double* out) { objective.evaluate(x.data(), out); };
  const Eigen::MatrixXd jac = central_jacobian(residuals, estimate, m, step);
  const Eigen::VectorXd f = Eigen::Map<const Eigen::VectorXd>(e.fit.ffinal.data(), m);
  const StandardErrors se = standard_errors(jac, f);
  std::vector<double> scratch(static_cast<std::size_t>(m));
  objective.evaluate(estimate.data(), scratch.data());  // the profiles back at the estimate
  return se;
}

int run_gnuplot(const fs::path& dir, std::string& log) {
  const std::string script = (dir / "figures.gp").string();
  char arg0[] = "gnuplot";
  std::vector<char*> argv = {arg0, const_cast<char*>("figures.gp"), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  // gnuplot runs in the report directory and reads and writes only the fixed names there.
  posix_spawn_file_actions_addchdir_np(&actions, dir.c_str());
  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, "gnuplot", &actions, nullptr, argv.data(), environ);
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

namespace {

const std::array<std::string, param::npar>& parameter_names() { return xvec::names(); }

void write_estimates(const fs::path& out, const Estimate& e, const StandardErrors& se) {
  const auto& names = parameter_names();
  std::string csv = "parameter,estimate,se_classical,se_robust\n";
  for (std::size_t j = 0; j < names.size(); ++j)
    csv += names[j] + "," + num(e.fit.xfinal[j]) + "," + num(se.classical[j]) + "," + num(se.robust[j]) + "\n";
  write_text(out / "estimates.csv", csv);
}

// Count-weighted means over the moments, by year, age cell and lag, and the squared
// errors by lag, as the figures and the page show them.
struct Summaries {
  std::array<Mean, nyears + 1> by_year{};
  std::array<Mean, nages + 1> by_age{};
  std::array<Mean, nlags + 1> by_lag{};
  std::array<double, nlags + 1> sq_by_lag{}, count_by_lag{};
};

// moments.csv, moment by moment, and the summaries of the same pass.
Summaries write_moments(const fs::path& out, const Estimate& e) {
  const MomentData& d = e.moments->data();
  const ModelProfiles& model = e.objective->profiles();
  const Components& c = e.components;
  Summaries s;
  std::string mcsv = "moment,age_cell,year,lag,nobs,data,model,weighted_residual\n";
  for (int k = 1; k <= e.moments->count(); ++k) {
    const int a = d.age(k), y = d.year(k), l = d.lag(k);
    const double mo = model.moments(a, y, l), data = d.cov(k), w = d.nobs(k);
    mcsv += std::to_string(k) + "," + std::to_string(a) + "," + std::to_string(y + param::baseyear) + "," +
            std::to_string(l) + "," + std::to_string(d.nobs(k)) + "," + num(data) + "," + num(mo) + "," +
            num(e.fit.ffinal[static_cast<std::size_t>(k - 1)]) + "\n";
    s.by_lag[static_cast<std::size_t>(l)].add(w, data, mo);
    s.sq_by_lag[static_cast<std::size_t>(l)] += (data - mo) * (data - mo);
    s.count_by_lag[static_cast<std::size_t>(l)] += 1;
    if (l == 0) {
      Mean& yr = s.by_year[static_cast<std::size_t>(y)];
      yr.add(w, data, mo);
      yr.fe += w * c.vfe(y);
      yr.pers += w * model.vz(a, y);
      yr.trans += w * model.vu(a, y);
      s.by_age[static_cast<std::size_t>(a)].add(w, data, mo);
    }
  }
  write_text(out / "moments.csv", mcsv);
  return s;
}

// The figures' data files and script, fixed names inside the report directory, drawn by
// gnuplot.
int write_figures(const fs::path& out, const Estimate& e, const Summaries& s, const StandardErrors& se,
                  std::string& log) {
  const Components& c = e.components;
  std::string dat;
  for (int y = 1; y <= nyears; ++y) {
    const Mean& v = s.by_year[static_cast<std::size_t>(y)];
    dat += std::to_string(y + param::baseyear) + " " + num(v.of(v.data)) + " " + num(v.of(v.model)) + " " +
           num(v.of(v.fe)) + " " + num(v.of(v.pers)) + " " + num(v.of(v.trans)) + "\n";
  }
  write_text(out / "by-year.dat", dat);
  dat.clear();
  for (int a = 1; a <= nages; ++a) {
    const Mean& v = s.by_age[static_cast<std::size_t>(a)];
    dat += std::to_string(a) + " " + num(v.of(v.data)) + " " + num(v.of(v.model)) + "\n";
  }
  write_text(out / "by-age.dat", dat);
  dat.clear();
  for (int l = 1; l <= nlags; ++l) {
    const Mean& v = s.by_lag[static_cast<std::size_t>(l)];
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
    dat += std::to_string(y + param::baseyear) + " " + num(c.vfe(y)) + " " + num(c.veta(y)) + " " +
           num(c.vepsyear(y)) + "\n";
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
  return run_gnuplot(out, log);
}

void write_page(const fs::path& out, const Study& study, const Estimate& e, const Summaries& s,
                const StandardErrors& se) {
  const Fit& fit = e.fit;
  const auto& names = parameter_names();
  const std::vector<double>& estimate = fit.xfinal;
  const int m = e.moments->count(), n = param::npar;
  const auto& count_by_lag = s.count_by_lag;
  const auto& sq_by_lag = s.sq_by_lag;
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
}

}  // namespace

int make_report(const Study& study, std::string& log) {
  for (const InputFile& f : input_files)
    if (!fs::is_regular_file(study.root / "inputdata/hhinc" / f.name)) {
      log += "hhinc-report: missing input file " + (study.root / "inputdata/hhinc" / f.name).string() + "\n";
      return report_status::missing_files;
    }
  const fs::path results = study.root / "quilloutput/hhinc";
  if (!fs::is_directory(results) || !fs::exists(results / "rho.txt")) {
    log += "hhinc-report: no results in " + results.string() + ": run hhinc first\n";
    return report_status::missing_files;
  }

  const Estimate e = re_estimate(study);
  // The study's result files must be exactly the files this estimate gives.
  const std::vector<std::string> differing = differing_results(results, e);
  if (!differing.empty()) {
    log += "hhinc-report: the results in " + results.string() +
           " are stale or foreign: they do not belong to the estimate of these input files (" +
           std::to_string(differing.size()) + " of 77 files differ, first " + differing.front() +
           "). Run hhinc again in " + study.run.string() + ".\n";
    return report_status::stale_results;
  }
  const StandardErrors se = inference(e);

  const fs::path out = study.root / "report";
  fs::create_directories(out);
  write_estimates(out, e, se);
  const Summaries s = write_moments(out, e);
  if (const int rc = write_figures(out, e, s, se, log); rc != 0) return rc;
  write_page(out, study, e, s, se);
  log += "hhinc-report: report written to " + out.string() + "/index.html\n";
  return 0;
}

}  // namespace hhinc::report
