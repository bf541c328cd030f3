#include "report/Report.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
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
#include "fit/RobustFit.hpp"
#include "model/Degeneracy.hpp"
#include "model/Layout.hpp"
#include "report/Inference.hpp"
#include "report/PanelErrors.hpp"

extern char** environ;

#ifndef HHINC_VERSION
#define HHINC_VERSION "unknown"
#endif

namespace hhinc::report {

namespace fs = std::filesystem;

namespace {

using param::nages;
using param::nlags;
using param::nyears;

constexpr double nan = std::numeric_limits<double>::quiet_NaN();

// A number in a table or data file: 17 significant digits, NaN as the result files write it.
std::string num(double v) {
  if (std::isnan(v)) return "NaN";
  char t[40];
  std::snprintf(t, sizeof t, "%.17g", v);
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
  Fit fit;  // with the robust solve: its point, residuals and evaluations; info unused
  Components components;
  bool robust = false;     // the study was fitted by hhinc --solver robust (its fit.json)
  bool converged = false;  // lmdif1: codes 1 to 3; robust: its outcome converged
  std::string stopped;     // how the solve ended, in words, code included
  std::optional<fit::RobustResult> robust_result;  // the robust solve's account, when it ran
  std::string fit_version;  // the version of hhinc that wrote fit.json
  ResultSource results() const { return {components, objective->profiles(), moments->data_profiles()}; }
  // Moments with count 0 weigh nothing in the fit and are not data.
  bool used(int k) const { return moments->data().nobs(k) > 0; }
  int count_zero() const { return moments->count() - moments->weighted(); }
};

// What hhinc --solver robust recorded in fit.json beside the result files.
struct FitRecord {
  bool converged = false;
  int code = 0, iterations = 0, max_iterations = fit::default_max_iterations;
  double ssr = nan;
  std::string outcome, reason, version;
};

// Which solve wrote the study's result files: hhinc --solver robust leaves fit.json
// beside them, lmdif1 and cminpack (the same bits) remove it. nullopt: no fit.json.
// Throws RunError with the stale-results status when a fit.json is there but cannot be
// read as hhinc's.
std::optional<FitRecord> read_fit_record(const fs::path& results) {
  const fs::path record = results / "fit.json";
  std::error_code ec;
  if (!fs::exists(record, ec)) return std::nullopt;
  std::ifstream in(record, std::ios::binary);
  const nlohmann::json doc = nlohmann::json::parse(in, nullptr, false);
  const auto bad = [&]() {
    return RunError(report_status::stale_results,
                    "hhinc-report: " + record.string() +
                        " is not the record of hhinc --solver robust; run hhinc again to write the results and it");
  };
  if (doc.is_discarded() || !doc.is_object()) throw bad();
  const auto text = [&](const char* key) {
    const auto it = doc.find(key);
    return it != doc.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  const auto whole = [&](const char* key, int otherwise) {
    const auto it = doc.find(key);
    return it != doc.end() && it->is_number_integer() ? it->get<int>() : otherwise;
  };
  if (text("solver") != "robust") throw bad();
  FitRecord r;
  const auto conv = doc.find("converged");
  if (conv == doc.end() || !conv->is_boolean()) throw bad();
  r.converged = conv->get<bool>();
  r.code = whole("code", -1);
  r.iterations = whole("iterations", 0);
  // Records from before the limit was written were made with the limit of their time,
  // within which a converged fit is the same fit.
  r.max_iterations = whole("max_iterations", fit::default_max_iterations);
  if (r.max_iterations < 1) throw bad();
  const auto ssr = doc.find("sum_of_squares");
  if (ssr != doc.end() && ssr->is_number()) r.ssr = ssr->get<double>();
  r.outcome = text("outcome");
  r.reason = text("reason");
  r.version = text("version");
  return r;
}

Estimate re_estimate(const Study& study, const std::optional<FitRecord>& record) {
  fpmode::set_flush_to_zero();
  Estimate e;
  e.moments = getdata(study.root / "inputdata/hhinc");
  e.objective = std::make_unique<ObjFunction>(*e.moments);
  const auto start = starting_vector(makeguess());
  e.robust = record.has_value();
  if (e.robust) {
    fit::RobustOptions options;
    options.max_iterations = record->max_iterations;
    const fit::RobustResult r = fit::robust_fit(*e.moments, start, options);
    e.converged = r.converged;
    e.stopped = "robust solve: " + r.outcome + " (code " + std::to_string(static_cast<int>(r.code)) + ")";
    e.robust_result = r;
    e.fit_version = record->version;
    e.fit.start = start;
    e.fit.evaluations = r.evaluations;
    e.fit.xfinal.assign(r.x.begin(), r.x.end());
    e.fit.ffinal.resize(static_cast<std::size_t>(e.moments->count()));
    e.objective->evaluate(e.fit.xfinal.data(), e.fit.ffinal.data());
  } else {
    e.fit = estimation(*e.objective, start);
    e.converged = converged(e.fit.info);
    e.stopped = "termination code " + std::to_string(e.fit.info) + " (" + info_meaning(e.fit.info) + ")";
  }
  e.components = unpack_estimate(e.fit.xfinal.data());
  return e;
}

// What to try after a robust fit that did not converge.
std::string robust_advice(const fit::RobustResult& r, const Study& study) {
  const std::string dir = study.root.string();
  std::string a;
  if (r.code == fit::Outcome::iteration_limit)
    a = "try hhinc --solver robust --max-iterations " + std::to_string(4 * r.max_iterations) + " " + dir +
        "; if a higher limit does not help, the moments may not identify every year factor (a restricted model "
        "is not offered yet)";
  else if (r.code == fit::Outcome::stalled)
    a = "check that the moments are of log income (the model's variances are of order 0.01 to 1; income in levels "
        "stalls the solve)";
  else
    a = "check the moment files for values that are not finite or far out of scale";
  return a;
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

// A moment from fewer pairs than this is a small cell: with n pairs the sampling sd of a
// variance is about sqrt(2 / n) of it (above 45% under 10), and its households' influence,
// on which the clustered errors rest, is estimated from as few. A parameter whose
// classical variance comes mostly (more than small_cell_share) from such moments is marked.
inline constexpr int small_cell_pairs = 10;
inline constexpr double small_cell_share = 0.5;

// Standard errors from the Jacobian of the weighted residuals of the moments with a count
// at the estimate, by central differences. The objective's profiles are left at the
// estimate. With the study's panel, the errors clustered by household too.
StandardErrors inference(const Estimate& e, const StudyPanel* panel) {
  const std::vector<double>& estimate = e.fit.xfinal;
  const int m = e.moments->count(), n = param::npar;
  const std::vector<double> step = model_steps(estimate);
  ObjFunction& objective = *e.objective;
  const ResidualFunction residuals = [&](const std::vector<double>& x, double* out) { objective.evaluate(x.data(), out); };
  const Eigen::MatrixXd jac = central_jacobian(residuals, estimate, m, step);
  std::vector<double> scratch(static_cast<std::size_t>(m));
  objective.evaluate(estimate.data(), scratch.data());  // the profiles back at the estimate

  // Only the moments with a count are observations.
  const int used = e.moments->weighted();
  Eigen::MatrixXd jac_used(used, n);
  Eigen::VectorXd f_used(used);
  std::vector<int> rows;  // the study moment (0-based) of each row
  rows.reserve(static_cast<std::size_t>(used));
  for (int k = 1, row = 0; k <= m; ++k)
    if (e.used(k)) {
      jac_used.row(row) = jac.row(k - 1);
      f_used(row) = e.fit.ffinal[static_cast<std::size_t>(k - 1)];
      rows.push_back(k - 1);
      ++row;
    }
  std::vector<bool> small(static_cast<std::size_t>(used));
  for (int row = 0; row < used; ++row)
    small[static_cast<std::size_t>(row)] = e.moments->data().nobs(rows[static_cast<std::size_t>(row)] + 1) < small_cell_pairs;
  if (panel == nullptr) return standard_errors(jac_used, f_used, {}, small);
  return standard_errors(jac_used, f_used, household_cluster_meat(*panel, *e.moments, rows), small);
}

// Of the parameters at a boundary of theirs that the Jacobian at the estimate cannot
// separate (a factor at 0 has a vanishing column), those it separates once they are
// moved off it, to their starting values: at the boundary, not unidentified. The
// objective's profiles are left at the estimate.
std::vector<int> identified_off_the_boundary(const Estimate& e, const std::vector<int>& params) {
  if (params.empty()) return {};
  std::vector<double> x = e.fit.xfinal;
  const auto start = starting_vector(makeguess());
  for (int i : params) x[static_cast<std::size_t>(i - 1)] = start[static_cast<std::size_t>(i - 1)];
  const int m = e.moments->count(), n = param::npar;
  ObjFunction& objective = *e.objective;
  const ResidualFunction residuals = [&](const std::vector<double>& v, double* out) { objective.evaluate(v.data(), out); };
  const Eigen::MatrixXd jac = central_jacobian(residuals, x, m, model_steps(x));
  std::vector<double> f(static_cast<std::size_t>(m));
  objective.evaluate(x.data(), f.data());
  const int used = e.moments->weighted();
  Eigen::MatrixXd jac_used(used, n);
  Eigen::VectorXd f_used(used);
  for (int k = 1, row = 0; k <= m; ++k)
    if (e.used(k)) {
      jac_used.row(row) = jac.row(k - 1);
      f_used(row) = f[static_cast<std::size_t>(k - 1)];
      ++row;
    }
  const StandardErrors off = standard_errors(jac_used, f_used);
  objective.evaluate(e.fit.xfinal.data(), f.data());  // the profiles back at the estimate
  std::vector<int> out;
  for (int i : params)
    if (off.identified[static_cast<std::size_t>(i - 1)]) out.push_back(i);
  return out;
}

// The sampling variance of the count-weighted mean of the data autocovariances at each lag
// (1..25; index 0 unused), clustered by household: the mean is sum_k n_k m_k / N over the
// lag's moments with a count, and a household moves it by sum_k n_k phi_hk / N. NaN at a
// lag without moments.
std::array<double, nlags + 1> clustered_lag_variances(const Estimate& e, const StudyPanel& panel) {
  std::array<double, nlags + 1> out;
  out.fill(nan);
  const MomentData& d = e.moments->data();
  std::array<double, nlags + 1> total{};
  std::vector<int> rows;
  for (int k = 1; k <= e.moments->count(); ++k)
    if (e.used(k)) {
      rows.push_back(k - 1);
      total[static_cast<std::size_t>(d.lag(k))] += d.nobs(k);
    }
  // One column per lag; the meat multiplies each row by the moment's weight first.
  Eigen::MatrixXd columns = Eigen::MatrixXd::Zero(static_cast<Eigen::Index>(rows.size()), nlags);
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const int k = rows[i] + 1, l = d.lag(k);
    const double w = e.moments->weight(k);
    if (l >= 1 && w > 0) columns(static_cast<Eigen::Index>(i), l - 1) = d.nobs(k) / (total[static_cast<std::size_t>(l)] * w);
  }
  const Eigen::MatrixXd meat = household_cluster_meat(panel, *e.moments, rows)(columns);
  for (int l = 1; l <= nlags; ++l)
    if (total[static_cast<std::size_t>(l)] > 0) out[static_cast<std::size_t>(l)] = meat(l - 1, l - 1);
  return out;
}

// From the batch solve's point, the robust solve: a lower sum of squares means lmdif1
// stopped short of the minimum.
struct RobustCheck {
  bool ran = false;
  fit::RobustResult result;
  double ssr_batch = 0;
  std::vector<int> moved;  // x(i) the robust solve moves by more than one standard error
  double reduction() const { return ssr_batch - result.ssr; }
};

// A factor the batch solve left at zero starts just above it: the robust solve works in
// the logarithms of the parameters that enter squared.
inline constexpr double robust_check_floor = 1e-4;

RobustCheck robust_check(const Estimate& e, const StandardErrors& se) {
  RobustCheck c;
  if (e.robust || e.moments->weighted() == 0) return c;
  c.ran = true;
  c.result = fit::robust_fit(*e.moments, fit::start_near(e.fit.xfinal, robust_check_floor));
  for (double f : e.fit.ffinal) c.ssr_batch += f * f;
  if (!c.result.converged) return c;
  for (int i = 1; i <= param::npar; ++i) {
    const auto j = static_cast<std::size_t>(i - 1);
    if (!se.identified[j]) continue;
    const double error = std::isfinite(se.clustered[j]) ? se.clustered[j] : se.robust[j];
    double a = e.fit.xfinal[j], b = c.result.x[j];
    if (xvec::sign_free(i)) a = std::fabs(a), b = std::fabs(b);
    if (std::fabs(b - a) > error) c.moved.push_back(i);
  }
  return c;
}

// Which of the plotted year profiles the moments determine: a value built from a parameter
// that is not identified is drawn as a gap.
struct IdentifiedProfiles {
  std::array<bool, nyears + 1> vfe{}, veta{}, veps{}, persistent{}, transitory{};
};

IdentifiedProfiles identified_profiles(const StandardErrors& se) {
  const auto ok = [&](int i) { return se.identified[static_cast<std::size_t>(i - 1)]; };
  IdentifiedProfiles p;
  const bool trend = ok(xvec::b1) && ok(xvec::b2) && ok(xvec::b3) && ok(xvec::b4);
  bool history = ok(xvec::rho);  // vz of a year holds the shocks of every year up to it
  for (int y = 1; y <= nyears; ++y) {
    const auto at = static_cast<std::size_t>(y);
    p.vfe[at] = ok(xvec::b0) && (y == 1 || trend);
    p.veta[at] = ok(xvec::sdeta) && (y == 1 || ok(xvec::sdeta - 1 + std::min(y, nyears - 1)));
    p.veps[at] = ok(xvec::sdeps) && (y == 1 || ok(xvec::sdeps - 1 + y));
    history = history && p.veta[at];
    p.persistent[at] = history;
    p.transitory[at] = ok(xvec::theta1) && ok(xvec::theta2) && p.veps[at] &&
                       p.veps[static_cast<std::size_t>(std::max(y - 1, 1))] &&
                       p.veps[static_cast<std::size_t>(std::max(y - 2, 1))];
  }
  return p;
}

// The first age of the study's panel, from STUDY/panel.json when it has one. A manifest
// that cannot be read as one leaves the axis in age cells and says why.
std::optional<int> first_age(const fs::path& root, std::string& warnings) {
  const fs::path manifest = root / "panel.json";
  std::error_code ec;
  if (!fs::exists(manifest, ec)) return std::nullopt;
  const auto warn = [&](const std::string& why) {
    warnings += "hhinc-report: warning: " + manifest.string() + ": " + why + "; the age axis shows age cells\n";
    return std::nullopt;
  };
  if (!fs::is_regular_file(manifest, ec)) return warn("not a file");
  std::ifstream in(manifest, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  if (!in && !in.eof()) return warn("cannot be read");
  nlohmann::json doc;
  try {
    doc = nlohmann::json::parse(text.str());
  } catch (const nlohmann::json::parse_error& err) {
    return warn("not valid JSON (at byte " + std::to_string(err.byte) + ")");
  }
  // hhinc-moments writes the first age as options.first_age.
  if (!doc.is_object()) return warn("not a JSON object");
  const auto options = doc.find("options");
  if (options == doc.end()) return std::nullopt;
  if (!options->is_object()) return warn("\"options\" is not a JSON object");
  const auto it = options->find("first_age");
  if (it == options->end()) return std::nullopt;
  if (!it->is_number() || it->is_number_float())
    return warn("\"options.first_age\" is not a whole number of years");
  // hhinc-moments takes first ages 0 to 200.
  const bool in_range = it->is_number_unsigned() ? it->get<std::uint64_t>() <= 200
                                                 : it->get<std::int64_t>() >= 0 && it->get<std::int64_t>() <= 200;
  if (!in_range) return warn("\"options.first_age\" is not an age from 0 to 200");
  return it->get<int>();
}

// gnuplot in the report directory; its messages go to figures.log, kept only on failure.
int run_gnuplot(const fs::path& dir, std::string& log) {
  char arg0[] = "gnuplot";
  std::vector<char*> argv = {arg0, const_cast<char*>("figures.gp"), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // gnuplot runs in the report directory and reads and writes only the fixed names there.
  posix_spawn_file_actions_addchdir_np(&actions, dir.c_str());
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "figures.log", O_WRONLY | O_CREAT | O_TRUNC, 0644);
  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, "gnuplot", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  const fs::path messages = dir / "figures.log";
  if (rc != 0) {
    std::error_code ec;
    fs::remove(messages, ec);
    log += "hhinc-report: cannot run gnuplot (install Debian's gnuplot-nox)\n";
    return report_status::plot_failure;
  }
  int st = 0;
  if (::waitpid(pid, &st, 0) != pid || !WIFEXITED(st) || WEXITSTATUS(st) != 0) {
    std::string last;
    std::istringstream lines(read_all(messages));
    for (std::string line; std::getline(lines, line);)
      if (line.find_first_not_of(" \t^") != std::string::npos) last = line;
    log += "hhinc-report: gnuplot failed on " + (dir / "figures.gp").string() + (last.empty() ? "" : ": " + last) +
           " (its messages are in " + messages.string() + ")\n";
    return report_status::plot_failure;
  }
  std::error_code ec;
  fs::remove(messages, ec);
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
  double of(double s) const { return weight > 0 ? s / weight : nan; }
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
  if (fs::is_directory(d / "inputdata")) return {d, d / "run", d, {}};
  return {d.parent_path(), d, d, {}};
}

namespace {

// The value shown for x(i): the model cannot see the sign of a parameter it uses only
// squared, so the table shows its size.
double shown(const Estimate& e, int i) {
  const double v = e.fit.xfinal[static_cast<std::size_t>(i - 1)];
  return xvec::sign_free(i) ? std::fabs(v) : v;
}

// The bootstrap's columns of parameter j, NaN without a bootstrap.
struct BootColumns {
  double sd = nan, p025 = nan, p975 = nan;
};
BootColumns boot_columns(const std::optional<BootstrapSummary>& boot, std::size_t j) {
  if (!boot || j >= boot->sd.size()) return {};
  return {boot->sd[j], boot->p025[j], boot->p975[j]};
}

// x(i) is a shock's level or one of its factors, and their split is degenerate in the
// bootstrap: its spread is not reported.
bool boot_split_degenerate(const BootstrapSummary& b, int i) {
  if (i >= xvec::sdeta && i < xvec::sdeps) return b.eta_degenerate > 0;
  return i >= xvec::sdeps && b.eps_degenerate > 0;
}

void write_estimates(const fs::path& out, const Estimate& e, const StandardErrors& se,
                     const std::optional<BootstrapSummary>& boot) {
  const auto& names = xvec::names();
  const char* const converged_flag = e.converged ? "1" : "0";
  std::string csv =
      "parameter,estimate,se_classical,se_robust,identified,sign_free,converged,se_clustered,se_bootstrap,boot_p025,"
      "boot_p975\n";
  for (int i = 1; i <= param::npar; ++i) {
    const auto j = static_cast<std::size_t>(i - 1);
    const BootColumns b = boot_columns(boot, j);
    csv += names[j] + "," + num(shown(e, i)) + "," + num(se.classical[j]) + "," + num(se.robust[j]) + "," +
           (se.identified[j] ? "1" : "0") + "," + (xvec::sign_free(i) ? "1" : "0") + "," + converged_flag + "," +
           num(se.clustered[j]) + "," + num(b.sd) + "," + num(b.p025) + "," + num(b.p975) + "\n";
  }
  write_text(out / "estimates.csv", csv);
}

// small-cells.csv: of each parameter's classical variance, the share from small cells, and
// whether the page marks it.
void write_small_cells(const fs::path& out, const StandardErrors& se, const std::vector<int>& marked) {
  std::string csv = "parameter,small_cell_share,marked\n";
  for (int i = 1; i <= param::npar; ++i) {
    const auto j = static_cast<std::size_t>(i - 1);
    const bool m = std::find(marked.begin(), marked.end(), i) != marked.end();
    csv += xvec::name(i) + "," + num(se.marked_share[j]) + "," + (m ? "1" : "0") + "\n";
  }
  write_text(out / "small-cells.csv", csv);
}

// A number for LaTeX: digits significant, a minus sign of the math font.
std::string tex_number(double v, int digits) {
  if (!std::isfinite(v)) return "--";
  std::string t = sig(v, digits);
  if (const auto e = t.find('e'); e != std::string::npos) {
    const int exponent = std::stoi(t.substr(e + 1));
    t = t.substr(0, e) + "\\times 10^{" + std::to_string(exponent) + "}";
  }
  return "$" + t + "$";
}

// The headline parameters with every error the study has, as a booktabs table for a paper.
void write_latex(const fs::path& out, const Estimate& e, const StandardErrors& se,
                 const std::optional<BootstrapSummary>& boot) {
  struct Column {
    const char* head;
    std::function<double(std::size_t)> value;
  };
  std::vector<Column> cols = {{"Estimate", [&](std::size_t j) { return shown(e, static_cast<int>(j) + 1); }},
                              {"Classical s.e.", [&](std::size_t j) { return se.classical[j]; }},
                              {"Robust s.e.", [&](std::size_t j) { return se.robust[j]; }}};
  const bool clustered = std::any_of(se.clustered.begin(), se.clustered.end(), [](double v) { return std::isfinite(v); });
  if (clustered) cols.push_back({"Clustered s.e.", [&](std::size_t j) { return se.clustered[j]; }});
  if (boot) {
    cols.push_back({"Bootstrap s.e.", [&](std::size_t j) { return boot_columns(boot, j).sd; }});
    cols.push_back({"2.5\\%", [&](std::size_t j) { return boot_columns(boot, j).p025; }});
    cols.push_back({"97.5\\%", [&](std::size_t j) { return boot_columns(boot, j).p975; }});
  }
  struct Row {
    int index;
    const char* label;
  };
  const Row rows[] = {{xvec::rho, "$\\rho$"},
                      {xvec::theta1, "$\\theta_1$"},
                      {xvec::theta2, "$\\theta_2$"},
                      {xvec::b0, "$b_0$"},
                      {xvec::sdeta, "$\\sigma_{\\eta,1}$"},
                      {xvec::sdeps, "$\\sigma_{\\varepsilon,1}$"}};
  std::string t = "% hhinc-report: the headline parameters of the household income model.\n"
                  "% Needs \\usepackage{booktabs}.\n\\begin{tabular}{l" +
                  std::string(cols.size(), 'r') + "}\n\\toprule\nParameter";
  for (const Column& c : cols) t += std::string(" & ") + c.head;
  t += " \\\\\n\\midrule\n";
  for (const Row& r : rows) {
    const auto j = static_cast<std::size_t>(r.index - 1);
    t += r.label;
    for (const Column& c : cols) t += " & " + (se.identified[j] || &c == &cols.front() ? tex_number(c.value(j), 4) : "--");
    t += " \\\\\n";
  }
  t += "\\bottomrule\n\\end{tabular}\n";
  std::string notes = "% " + std::to_string(e.moments->weighted()) + " moments; " + e.stopped + ".";
  if (!e.converged) notes += " Not a converged fit: the errors are not sampling errors.";
  if (boot)
    notes += " Bootstrap: B = " + std::to_string(boot->planned) + " planned, " + std::to_string(boot->rows) +
             " replicates, " + std::to_string(boot->unconverged) + " not converged and left out.";
  notes += " b0, sigma_eta1 and sigma_eps1 enter only squared: sizes shown.\n";
  write_text(out / "estimates.tex", t + notes);
}

// Count-weighted means over the moments with a count, by year, age cell and lag, and the
// squared errors by lag, as the figures and the page show them.
struct Summaries {
  std::array<Mean, nyears + 1> by_year{};
  std::array<Mean, nages + 1> by_age{};
  std::array<Mean, nlags + 1> by_lag{};
  std::array<double, nlags + 1> sq_by_lag{}, count_by_lag{};
  std::array<bool, nyears + 1> year_has_moments{};  // any moment with a count ends in the year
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
    if (!e.used(k)) continue;
    s.year_has_moments[static_cast<std::size_t>(y)] = true;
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

// One figure: a data file written beside it and the gnuplot commands that draw it.
struct Figure {
  std::string name, title, xlabel, ylabel, plot;
  bool drawn = false;  // false when its data file has no value to draw
};

// The files a report may hold besides the tables and the page; removed before each report
// so that none is left from an earlier one.
const char* const figure_names[] = {"fig-variance-by-year", "fig-variance-by-age", "fig-autocovariance-by-lag",
                                    "fig-shock-variances"};
const char* const data_names[] = {"by-year.dat", "by-age.dat", "by-lag.dat", "shocks.dat"};

void remove_figures(const fs::path& out) {
  std::error_code ec;
  for (const char* f : figure_names)
    for (const char* ext : {".svg", ".pdf"}) fs::remove(out / (std::string(f) + ext), ec);
  for (const char* f : data_names) fs::remove(out / f, ec);
  fs::remove(out / "figures.gp", ec);
  fs::remove(out / "figures.log", ec);
}

// A data row: the key and its values; `any` records whether a value is finite.
std::string row(const std::string& key, std::initializer_list<double> values, bool& any) {
  std::string line = key;
  for (double v : values) {
    line += ' ';
    line += num(v);
    any = any || std::isfinite(v);
  }
  return line + "\n";
}

// The figures' data files and script, fixed names inside the report directory, drawn by
// gnuplot as SVG and PDF. Unidentified values and years without moments are written NaN,
// which gnuplot draws as gaps.
std::vector<Figure> write_figures(const fs::path& out, const Estimate& e, const Summaries& s,
                                  const StandardErrors& se, std::optional<int> first_age,
                                  const std::optional<std::array<double, nlags + 1>>& lag_variance, int& status,
                                  std::string& log) {
  const Components& c = e.components;
  const IdentifiedProfiles id = identified_profiles(se);
  const auto when = [](bool ok, double v) { return ok ? v : nan; };
  std::vector<Figure> figs;

  bool any = false;
  std::string dat = "# year data model fixed_effect persistent transitory: count-weighted means of the year's\n"
                    "# variances over age cells; NaN where the year has none or the value is not identified\n";
  for (int y = 1; y <= nyears; ++y) {
    const auto at = static_cast<std::size_t>(y);
    const Mean& v = s.by_year[at];
    dat += row(std::to_string(y + param::baseyear),
               {v.of(v.data), v.of(v.model), when(id.vfe[at], v.of(v.fe)), when(id.persistent[at], v.of(v.pers)),
                when(id.transitory[at], v.of(v.trans))},
               any);
  }
  write_text(out / "by-year.dat", dat);
  figs.push_back({"fig-variance-by-year", "Variance of log income by calendar year", "calendar year",
                  "variance (count-weighted over age cells)",
                  "plot \"by-year.dat\" using 1:2 title \"data\" pt 7 lc rgb \"#000000\" lw 2, \\\n"
                  "     \"\" using 1:3 title \"model\" lc rgb \"#c0392b\" lw 2, \\\n"
                  "     \"\" using 1:4 title \"fixed effect\" dt 2 lc rgb \"#2471a3\", \\\n"
                  "     \"\" using 1:5 title \"persistent\" dt 2 lc rgb \"#229954\", \\\n"
                  "     \"\" using 1:6 title \"transitory\" dt 2 lc rgb \"#b7950b\"\n",
                  any});

  any = false;
  dat = "# age_cell age data model: count-weighted means of the variances over years; age in years\n"
        "# from the study's panel.json (NaN without one)\n";
  for (int a = 1; a <= nages; ++a) {
    const Mean& v = s.by_age[static_cast<std::size_t>(a)];
    const std::string years = first_age ? std::to_string(*first_age + a - 1) : "NaN";
    dat += row(std::to_string(a) + " " + years, {v.of(v.data), v.of(v.model)}, any);
  }
  write_text(out / "by-age.dat", dat);
  const std::string age_column = first_age ? "2" : "1";
  figs.push_back({"fig-variance-by-age", "Variance of log income by age", first_age ? "age (years)" : "age cell",
                  "variance (count-weighted over years)",
                  "plot \"by-age.dat\" using " + age_column + ":3 title \"data\" pt 7 lc rgb \"#000000\" lw 2, \\\n" +
                      "     \"\" using " + age_column + ":4 title \"model\" lc rgb \"#c0392b\" lw 2\n",
                  any});

  any = false;
  dat = "# lag data model band_low band_high: count-weighted means of the autocovariances; the\n" +
        std::string(lag_variance
                        ? "# band is the model mean plus or minus 1.96 times the sd of the data mean, clustered by\n"
                          "# household (from the panel: the households' influence on the moments)\n"
                        : "# band is the model mean plus or minus 1.96 sqrt(s2 / sum of counts), which assumes\n"
                          "# independent moments\n");
  for (int l = 1; l <= nlags; ++l) {
    const Mean& v = s.by_lag[static_cast<std::size_t>(l)];
    if (v.weight <= 0) continue;
    // Under the classical assumption a moment's data value has variance s2 / nobs, so the
    // count-weighted mean has variance s2 / (sum of counts). A panel's moments share
    // households: then the mean's variance is the households' clustered one.
    const double variance = lag_variance ? (*lag_variance)[static_cast<std::size_t>(l)] : se.s2 / v.weight;
    const double band = 1.96 * std::sqrt(variance);
    dat += row(std::to_string(l), {v.of(v.data), v.of(v.model), v.of(v.model) - band, v.of(v.model) + band}, any);
  }
  write_text(out / "by-lag.dat", dat);
  figs.push_back({"fig-autocovariance-by-lag", "Autocovariance of log income by lag", "lag (years)",
                  "autocovariance (count-weighted)",
                  "plot \"by-lag.dat\" using 1:4:5 with filledcurves fc rgb \"#f5b7b1\" fs solid 0.5 title \"model, 95% band " +
                      std::string(lag_variance ? "(clustered by household)" : "(independent moments)") + "\", \\\n"
                  "     \"\" using 1:2 title \"data\" pt 7 lc rgb \"#000000\" lw 2, \\\n"
                  "     \"\" using 1:3 title \"model\" lc rgb \"#c0392b\" lw 2\n",
                  any});

  any = false;
  dat = "# year vfe veta vepsyear: the variances of the fixed effect and the two shocks; NaN where\n"
        "# not identified\n";
  for (int y = 1; y <= nyears; ++y) {
    const auto at = static_cast<std::size_t>(y);
    dat += row(std::to_string(y + param::baseyear),
               {when(id.vfe[at], c.vfe(y)), when(id.veta[at], c.veta(y)), when(id.veps[at], c.vepsyear(y))}, any);
  }
  write_text(out / "shocks.dat", dat);
  figs.push_back({"fig-shock-variances", "Year profiles of the variance components", "calendar year", "variance",
                  "plot \"shocks.dat\" using 1:2 title \"fixed effect (vfe)\" lc rgb \"#2471a3\" lw 2, \\\n"
                  "     \"\" using 1:3 title \"persistent shock (veta)\" lc rgb \"#229954\" lw 2, \\\n"
                  "     \"\" using 1:4 title \"transitory shock (vepsyear)\" lc rgb \"#b7950b\" lw 2\n",
                  any});

  // Titles above the plot area and the legend to its right, so that neither covers data.
  std::string gp = "set grid\nset style data linespoints\nset key outside right top vertical\n";
  const auto draw = [&](const std::string& terminal, const std::string& ext) {
    gp += terminal + "\n";
    for (const Figure& f : figs) {
      if (!f.drawn) continue;
      gp += "set output \"" + f.name + ext + "\"\nset title \"" + f.title + "\"\nset xlabel \"" + f.xlabel +
            "\"\nset ylabel \"" + f.ylabel + "\"\n" + f.plot;
    }
    gp += "set output\n";
  };
  draw("set terminal svg size 800,440 dynamic font \"sans,12\" background \"#ffffff\"", ".svg");
  draw("set terminal pdfcairo size 6.5in,3.5in font \"sans,9\" linewidth 1.5", ".pdf");
  write_text(out / "figures.gp", gp);
  status = std::any_of(figs.begin(), figs.end(), [](const Figure& f) { return f.drawn; }) ? run_gnuplot(out, log) : 0;
  return figs;
}

// What the reader must know before trusting the numbers.
struct Caveats {
  bool nothing_to_fit = false;
  bool not_converged = false;
  int unidentified = 0;
  std::vector<int> small_cells;  // x(i) whose variance comes mostly from small cells
  bool clustered_band = false;   // the lag figure's band is clustered by household
  // What makes the estimate other than an interior point (an explosive AR(1), a level
  // gone to 0, variances at their boundary), one sentence each.
  std::vector<std::string> findings;
  // x(i) at a boundary of theirs (a variance at 0): shown so, not as unidentified.
  std::vector<int> at_boundary;
  std::vector<std::string> bootstrap;  // the bootstrap's warnings, plain text
};

// The identified parameters whose classical variance comes mostly from small cells.
std::vector<int> resting_on_small_cells(const StandardErrors& se) {
  std::vector<int> which;
  for (int i = 1; i <= param::npar; ++i) {
    const auto j = static_cast<std::size_t>(i - 1);
    if (se.identified[j] && se.marked_share[j] > small_cell_share) which.push_back(i);
  }
  return which;
}

void write_page(const fs::path& out, const Study& study, const Estimate& e, const Summaries& s,
                const StandardErrors& se, const std::optional<BootstrapSummary>& boot, const RobustCheck& check,
                const std::vector<Figure>& figs, const Caveats& caveats) {
  const Fit& fit = e.fit;
  const auto& names = xvec::names();
  const int n = param::npar;
  const std::string mark = caveats.not_converged ? "<sup>&dagger;</sup>" : "";
  std::string h;
  h += "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\"><title>hhinc report</title>\n";
  h += "<style>body{font-family:sans-serif;max-width:1000px;margin:2em auto;color:#222}"
       "table{border-collapse:collapse;margin:1em 0}td,th{border:1px solid #ccc;padding:3px 8px;text-align:right}"
       "th{background:#eee}td:first-child,th:first-child{text-align:left}img{max-width:100%;display:block;margin:1em 0}"
       ".note{color:#555;font-size:90%}.warning{border:2px solid #c0392b;background:#fdedec;padding:0.5em 1em}"
       "tr.unidentified td{color:#888}tr.boundary td{color:#555;font-style:italic}tr.small-cells td{background:#fef5e7}"
       "</style></head><body>\n";
  h += "<h1>Household income dynamics: estimation report</h1>\n";
  h += "<p class=\"note\">Study: " + html_escape(study.root.string()) + " &middot; hhinc-report <span id=\"version\">" +
       html_escape(HHINC_VERSION) + "</span>" +
       (e.robust && !e.fit_version.empty() ? " &middot; fitted by hhinc " + html_escape(e.fit_version) : std::string()) +
       "</p>\n";
  if (caveats.nothing_to_fit)
    h += "<p class=\"warning\" id=\"nothing-to-fit\"><b>There is nothing to fit.</b> Every observation count in "
         "nobs.txt is 0, so no moment carries weight: the solver stopped where it started and the values in the "
         "result files are the starting values, not estimates. This page has no estimates and no figures.</p>\n";
  else if (caveats.not_converged)
    h += "<p class=\"warning\" id=\"not-converged\"><b>This is not a converged fit.</b> The solver stopped with " +
         html_escape(e.stopped) +
         ", not with an outcome that means it met its tolerance. The estimates are where it stopped; the "
         "standard errors (marked &dagger;) describe the objective there and are not the sampling errors of an "
         "estimate." +
         (e.robust_result && !e.robust_result->converged
              ? " hhinc wrote no result files for it; fit.json records why: " +
                    html_escape(e.robust_result->reason) + ". What to try: " +
                    html_escape(robust_advice(*e.robust_result, study)) + "."
              : std::string()) +
         "</p>\n";
  for (std::size_t w = 0; w < caveats.bootstrap.size(); ++w)
    h += "<p class=\"warning\" id=\"bootstrap-warning-" + std::to_string(w + 1) + "\"><b>Bootstrap:</b> " +
         html_escape(caveats.bootstrap[w]) + ".</p>\n";
  if (!caveats.findings.empty() && !caveats.nothing_to_fit) {
    h += "<div class=\"warning\" id=\"findings\"><b>The estimate is not an ordinary interior point:</b><ul>\n";
    for (const std::string& f : caveats.findings) h += "<li>" + html_escape(f) + "</li>\n";
    h += "</ul>A variance at its boundary 0 is an estimate at its bound, one-sided: the table shows such a "
         "parameter as at the boundary, without standard errors (its column of the Jacobian vanishes there); where a "
         "level has gone to 0, read the year variances.</div>\n";
  }
  if (!caveats.small_cells.empty() && !caveats.nothing_to_fit) {
    std::string which;
    for (int i : caveats.small_cells) which += (which.empty() ? "" : ", ") + xvec::name(i);
    h += "<p class=\"warning\" id=\"small-cells\"><b>" + std::to_string(caveats.small_cells.size()) +
         " parameters rest mostly on small cells</b> (marked &Dagger; in the table): " + which +
         ". More than half of each one's classical variance comes from moments of fewer than " +
         std::to_string(small_cell_pairs) + " pairs, whose sampling variances and households' influence are "
         "estimated from too few pairs: their standard errors, the clustered ones above all, are not reliable.</p>\n";
  }
  if (caveats.unidentified > 0 && !caveats.nothing_to_fit)
    h += "<p class=\"warning\" id=\"unidentified\"><b>" + std::to_string(caveats.unidentified) + " of " +
         std::to_string(n) + " parameters are not identified by these moments</b> (greyed in the table): they have "
         "no standard errors, and the figures leave gaps where they enter.</p>\n";

  const int m = e.moments->count(), used = e.moments->weighted(), zero = e.count_zero();
  h += "<h2>Fit</h2>\n<table>\n";
  h += "<tr><td>solver</td><td id=\"solver\">" + std::string(e.robust ? "robust (hhinc --solver robust)" : "lmdif1") +
       "</td></tr>\n";
  h += "<tr><td>how it stopped</td><td>" + html_escape(e.stopped) + (e.converged ? "" : " (not converged)") +
       "</td></tr>\n";
  h += "<tr><td>objective evaluations by the solver</td><td>" + std::to_string(fit.evaluations) + "</td></tr>\n";
  if (e.robust_result)
    h += "<tr><td>iterations (limit)</td><td>" + std::to_string(e.robust_result->iterations) + " (" +
         std::to_string(e.robust_result->max_iterations) + ")</td></tr>\n<tr><td>relative gradient at the end (at most " +
         sig(fit::default_relative_gradient_tolerance, 2) + " to converge)</td><td id=\"relative-gradient\">" +
         sig(e.robust_result->relative_gradient, 3) + "</td></tr>\n";
  h += "<tr><td>moments in the files</td><td>" + std::to_string(m) + "</td></tr>\n";
  h += "<tr><td>moments with count 0 (no weight; left out)</td><td id=\"count-zero\">" + std::to_string(zero) +
       "</td></tr>\n";
  h += "<tr><td>moments used, m</td><td id=\"moments-used\">" + std::to_string(used) + "</td></tr>\n";
  h += "<tr><td>parameters identified (of " + std::to_string(n) + ")</td><td id=\"identified\">" +
       std::to_string(n - caveats.unidentified) + "</td></tr>\n";
  if (!caveats.at_boundary.empty())
    h += "<tr><td>of them at the boundary (a variance at 0; no standard errors)</td><td id=\"at-boundary\">" +
         std::to_string(caveats.at_boundary.size()) + "</td></tr>\n";
  h += "<tr><td>directions identified (the rank of J), n</td><td id=\"rank\">" + std::to_string(se.rank) +
       "</td></tr>\n";
  h += "<tr><td>sum of squared weighted residuals (SSR)</td><td>" + sig(se.ssr, 10) + "</td></tr>\n";
  h += "<tr><td>s&sup2; = SSR / (m &minus; n)</td><td id=\"s2\">" + sig(se.s2, 10) + "</td></tr>\n</table>\n";
  if (caveats.nothing_to_fit) {
    h += "<p class=\"note\">Tables: <a href=\"estimates.csv\">estimates.csv</a> (the starting values, none "
         "identified), <a href=\"moments.csv\">moments.csv</a>.</p>\n</body></html>\n";
    write_text(out / "index.html", h);
    return;
  }

  h += "<h3>Root mean squared error of data &minus; model, by lag (moments with a count)</h3>\n"
       "<table id=\"rmse\"><tr><th>lag</th><th>moments</th><th>RMSE</th></tr>\n";
  for (int l = 0; l <= nlags; ++l) {
    const auto at = static_cast<std::size_t>(l);
    if (s.count_by_lag[at] > 0)
      h += "<tr><td>" + std::to_string(l) + "</td><td>" + sig(s.count_by_lag[at], 6) + "</td><td>" +
           sig(std::sqrt(s.sq_by_lag[at] / s.count_by_lag[at]), 6) + "</td></tr>\n";
  }
  h += "</table>\n<h2>Estimates</h2>\n";
  h += "<p class=\"note\">Classical standard errors are s&sup2;(J&prime;J)<sup>&minus;1</sup>: they assume every "
       "weighted residual has the same variance, that is, each moment's sampling variance is inversely proportional "
       "to its count. Robust standard errors are the sandwich (J&prime;J)<sup>&minus;1</sup> J&prime; diag(f&sup2;) J "
       "(J&prime;J)<sup>&minus;1</sup> with each weighted residual's own square: they allow any heteroskedasticity "
       "across moments but, like the classical ones, treat the moments as independent. J is the Jacobian of the "
       "weighted residuals of the moments with a count at the estimate, by central differences.</p>\n";
  h += "<p class=\"note\">A parameter is not identified when the moments cannot tell it apart from the others: its "
       "column of J, scaled to unit length, lies within " + sig(rank_threshold, 2) + " of the span of the others "
       "(in the rank-revealing, column-pivoted QR of J), or it moves along such a direction together with one. Its "
       "value is wherever the solver left it. The errors of the other parameters come from the identified columns "
       "and do not depend on those values.</p>\n";
  h += "<p class=\"note\">b0, sdeta1, sdeps1 and every year factor phi and pi enter the model only squared, so "
       "their signs are not identified: they are shown as absolute values (the result files keep the signs the "
       "solver found). Their standard errors hold for either sign.</p>\n";
  const bool clustered = std::any_of(se.clustered.begin(), se.clustered.end(), [](double v) { return std::isfinite(v); });
  if (clustered)
    h += "<p class=\"note\" id=\"clustered-note\">Clustered standard errors treat each household of the panel as "
         "one draw: (J&prime;J)<sup>&minus;1</sup> (&Sigma;<sub>h</sub> g<sub>h</sub> g<sub>h</sub>&prime;) "
         "(J&prime;J)<sup>&minus;1</sup> with g<sub>h</sub> = J&prime;S&phi;<sub>h</sub>, &phi;<sub>h</sub> the "
         "household's influence on the moments and S the moments' weights. A household enters many moments, so these "
         "are the errors to report for a panel.</p>\n";
  if (boot) {
    h += "<p class=\"note\" id=\"bootstrap-note\">Bootstrap: households drawn with replacement, B = " +
         std::to_string(boot->planned) + " replicates planned, " + std::to_string(boot->rows) + " found, " +
         std::to_string(boot->unconverged) + " whose fit did not converge";
    if (boot->unconverged > 0) {
      h += " (replicates";
      for (std::size_t r = 0; r < boot->unconverged_replicates.size() && r < 50; ++r)
        h += " " + std::to_string(boot->unconverged_replicates[r]);
      if (boot->unconverged_replicates.size() > 50) h += " &hellip;";
      h += "; left out of the spread)";
    }
    h += "; solver " + html_escape(boot->solver) +
         ". The bootstrap s.e. is the standard deviation over the converged replicates, the interval their 2.5% and "
         "97.5% percentiles.</p>\n";
  }
  h += "<table id=\"estimates\"><tr><th>parameter</th><th>estimate</th><th>classical s.e." + mark +
       "</th><th>robust s.e." + mark + "</th>";
  if (clustered) h += "<th>clustered s.e." + mark + "</th>";
  if (boot) h += "<th>bootstrap s.e.</th><th>2.5%</th><th>97.5%</th>";
  h += "</tr>\n";
  for (int i = 1; i <= n; ++i) {
    const auto j = static_cast<std::size_t>(i - 1);
    const bool id = se.identified[j];
    const bool bound = !id && std::find(caveats.at_boundary.begin(), caveats.at_boundary.end(), i) != caveats.at_boundary.end();
    const auto cell = [&](double v) {
      return "<td>" + (id ? sig(v, 3) : std::string(bound ? "at the boundary" : "not identified")) + "</td>";
    };
    const bool small = std::find(caveats.small_cells.begin(), caveats.small_cells.end(), i) != caveats.small_cells.end();
    h += std::string(id ? (small ? "<tr class=\"small-cells\">" : "<tr>")
                        : (bound ? "<tr class=\"boundary\">" : "<tr class=\"unidentified\">")) +
         "<td>" +
         names[j] + (small ? "&Dagger;" : "") + "</td><td>" +
         sig(shown(e, i), 6) + "</td>" + cell(se.classical[j]) + cell(se.robust[j]);
    if (clustered) h += cell(se.clustered[j]);
    if (boot) {
      const BootColumns b = boot_columns(boot, j);
      if (boot_split_degenerate(*boot, i))
        h += "<td colspan=\"3\">degenerate split: see the year variances</td>";
      else
        h += "<td>" + sig(b.sd, 3) + "</td><td>" + sig(b.p025, 4) + "</td><td>" + sig(b.p975, 4) + "</td>";
    }
    h += "</tr>\n";
  }
  h += "</table>\n";
  if (boot && (boot->eta_degenerate > 0 || boot->eps_degenerate > 0)) {
    // What the moments identify when the level-times-factor split does not hold.
    h += "<h3>Bootstrap errors of the shocks' year variances</h3>\n<p class=\"note\">In some replicates a shock's "
         "level went to 0 while its year factors grew without bound: the moments identify only the products, the "
         "year variances veta(y) = (sdeta1 phi(y))&sup2; and vepsyear(y) = (sdeps1 pi(y))&sup2;, so their errors "
         "are given in place of the level's and the factors'.</p>\n<table id=\"bootstrap-variances\"><tr><th>year"
         "</th>";
    const bool eta = boot->eta_degenerate > 0, eps = boot->eps_degenerate > 0;
    if (eta) h += "<th>veta</th><th>bootstrap s.e.</th><th>2.5%</th><th>97.5%</th>";
    if (eps) h += "<th>vepsyear</th><th>bootstrap s.e.</th><th>2.5%</th><th>97.5%</th>";
    h += "</tr>\n";
    const xvec::View x{fit.xfinal.data()};
    for (int y = 1; y <= nyears; ++y) {
      const auto at = static_cast<std::size_t>(y - 1);
      h += "<tr><td>" + std::to_string(y + param::baseyear) + "</td>";
      if (eta) {
        const double v = x(xvec::sdeta) * xvec::phi(x, y);
        h += "<td>" + sig(v * v, 4) + "</td><td>" + sig(boot->veta_sd[at], 3) + "</td><td>" +
             sig(boot->veta_p025[at], 4) + "</td><td>" + sig(boot->veta_p975[at], 4) + "</td>";
      }
      if (eps) {
        const double v = x(xvec::sdeps) * xvec::pi(x, y);
        h += "<td>" + sig(v * v, 4) + "</td><td>" + sig(boot->veps_sd[at], 3) + "</td><td>" +
             sig(boot->veps_p025[at], 4) + "</td><td>" + sig(boot->veps_p975[at], 4) + "</td>";
      }
      h += "</tr>\n";
    }
    h += "</table>\n";
  }
  if (caveats.not_converged)
    h += "<p class=\"note\">&dagger; At a point where the solver did not converge: not sampling errors.</p>\n";
  h += "<p class=\"note\" id=\"small-cells-note\">Small cells: the estimate moves with the weighted residuals as "
       "&minus;(J&prime;J)<sup>&minus;1</sup>J&prime;f, so each moment adds the square of its entry in that map to "
       "a parameter's classical variance. A parameter is marked &Dagger; when more than " +
       sig(100 * small_cell_share, 3) + "% of that variance comes from moments of fewer than " +
       std::to_string(small_cell_pairs) + " pairs (the shares: <a href=\"small-cells.csv\">small-cells.csv</a>).</p>\n";

  if (check.ran) {
    h += "<h2>The robust solve from this estimate</h2>\n<table id=\"robust-check\">\n";
    h += "<tr><td>sum of squares at the lmdif1 estimate</td><td>" + sig(check.ssr_batch, 12) + "</td></tr>\n";
    h += "<tr><td>robust solve from there</td><td>" + html_escape(check.result.outcome) + "</td></tr>\n";
    if (check.result.converged) {
      h += "<tr><td>its sum of squares</td><td>" + sig(check.result.ssr, 12) + "</td></tr>\n";
      h += "<tr><td>lower by</td><td id=\"robust-reduction\">" + sig(check.reduction(), 6) + " (" +
           sig(check.reduction() / check.ssr_batch, 3) + " relative)</td></tr>\n";
      std::string moved;
      for (int i : check.moved) moved += (moved.empty() ? "" : ", ") + xvec::name(i);
      h += "<tr><td>parameters that move by more than one standard error</td><td id=\"robust-moved\">" +
           (moved.empty() ? std::string("none") : moved) + "</td></tr>\n";
    }
    h += "</table>\n<p class=\"note\">The robust solve (hhinc --solver robust) is started from the estimate "
         "above. A lower sum of squares means lmdif1 stopped before the minimum; the standard error used is the "
         "clustered one when the study has its panel, else the robust one.</p>\n";
  }
  h += "<h2>Figures</h2>\n";
  h += std::string("<p class=\"note\" id=\"lag-band\">The 95% band of the autocovariance by lag is the model's mean "
                   "plus or minus 1.96 standard deviations of the data's count-weighted mean at that lag, ") +
       (caveats.clustered_band
            ? "clustered by household: the variance of the mean is the sum over the panel's households of the "
              "square of each household's influence on it (the moments' clustered covariance), so it allows for a "
              "household entering many moments.</p>\n"
            : "assuming independent moments: s&sup2; / (sum of the counts), which is too narrow when the moments share "
              "households (a panel: the study has none here).</p>\n");
  std::string gaps;
  for (int y = 1; y <= nyears; ++y)
    if (!s.year_has_moments[static_cast<std::size_t>(y)]) gaps += (gaps.empty() ? "" : ", ") + std::to_string(y + param::baseyear);
  if (!gaps.empty())
    h += "<p class=\"note\">Years without a moment of their own (with a count): " + gaps +
         ". Their data and model means are gaps; their shock variances, where identified, rest on later years "
         "through the model alone.</p>\n";
  for (std::size_t f = 0; f < figs.size(); ++f) {
    const Figure& fig = figs[f];
    if (!fig.drawn) {
      h += "<p class=\"note\">" + fig.title + ": nothing to draw.</p>\n";
      continue;
    }
    h += "<img src=\"" + fig.name + ".svg\" alt=\"" + fig.title + "\">\n<p class=\"note\"><a href=\"" + fig.name +
         ".pdf\">PDF</a> &middot; data: <a href=\"" + data_names[f] + "\">" + data_names[f] + "</a></p>\n";
  }
  h += "<p class=\"note\">Tables: <a href=\"estimates.csv\">estimates.csv</a>, <a href=\"estimates.tex\">estimates.tex</a> "
       "(LaTeX, booktabs), <a href=\"moments.csv\">moments.csv</a>"
       "; the figures' script: <a href=\"figures.gp\">figures.gp</a>.</p>\n";
  h += "</body></html>\n";
  write_text(out / "index.html", h);
}

std::string no_study(const Study& study) {
  return "hhinc-report: no study here: looked for inputdata/hhinc/ in " + study.looked_in.string() + " and in " +
         study.looked_in.parent_path().string() +
         ". A study directory holds inputdata/hhinc/ (age.txt, year.txt, cov.txt, lag.txt, nobs.txt), "
         "quilloutput/hhinc/ (hhinc's 77 result files) and run/; run hhinc-report in its run/ directory or give it "
         "the study directory\n";
}

}  // namespace

int make_report(const Study& study, std::string& log, std::string& warnings) {
  if (!fs::is_directory(study.root / "inputdata/hhinc")) {
    log += no_study(study);
    return report_status::missing_files;
  }
  for (const InputFile& f : input_files)
    if (!fs::is_regular_file(study.root / "inputdata/hhinc" / f.name)) {
      log += "hhinc-report: missing input file " + (study.root / "inputdata/hhinc" / f.name).string() + "\n";
      return report_status::missing_files;
    }
  const fs::path results = study.root / "quilloutput/hhinc";
  const std::optional<FitRecord> record =
      fs::is_directory(results) ? read_fit_record(results) : std::optional<FitRecord>();
  // A robust fit that did not converge writes fit.json and no result file: the report is
  // of the fit fit.json records, and any result files there are an earlier run's.
  const bool failed_robust = record && !record->converged;
  const bool have_results = fs::is_directory(results) && fs::exists(results / "rho.txt");
  if (!failed_robust && !have_results) {
    log += "hhinc-report: no results in " + results.string() + ": run hhinc first\n";
    return report_status::missing_files;
  }
  const auto warn = [&](const std::string& text) { warnings += "hhinc-report: warning: " + text + "\n"; };

  const Estimate e = re_estimate(study, record);
  if (failed_robust) {
    const fit::RobustResult& r = *e.robust_result;
    // fit.json must be the record of this fit of these input files.
    if (r.converged || static_cast<int>(r.code) != record->code || r.iterations != record->iterations ||
        !(r.ssr == record->ssr || (std::isnan(record->ssr) && !std::isfinite(r.ssr)))) {
      log += "hhinc-report: " + (results / "fit.json").string() + " records a robust fit (" + record->outcome +
             " after " + std::to_string(record->iterations) +
             " iterations) that is not the fit of these input files: it is stale or foreign. Run hhinc --solver "
             "robust again in " + study.run.string() + ".\n";
      return report_status::stale_results;
    }
    warn("fit.json records that hhinc --solver robust did not converge: " + record->outcome + " after " +
         std::to_string(record->iterations) + " iterations (limit " + std::to_string(record->max_iterations) +
         "): " + r.reason + ". This report is of the point where it stopped, not of an estimate; " +
         robust_advice(r, study));
    if (have_results)
      warn("the result files in " + results.string() + " are from an earlier run: the robust fit wrote none, and "
           "this report does not describe them");
  } else {
    // The study's result files must be exactly the files this estimate gives.
    const std::vector<std::string> differing = differing_results(results, e);
    if (!differing.empty()) {
      log += "hhinc-report: the results in " + results.string() +
             " are stale or foreign: they do not belong to the estimate of these input files (" +
             std::to_string(differing.size()) + " of 77 files differ, first " + differing.front() +
             "). Run hhinc again in " + study.run.string() + ".\n";
      return report_status::stale_results;
    }
  }
  // A study made by hhinc-moments names its panel: the errors clustered by household and
  // the household bootstrap come from it.
  std::optional<StudyPanel> panel;
  std::optional<BootstrapSummary> boot;
  std::vector<std::string> bootstrap_caveats;
  {
    std::string why_not;
    try {
      panel = load_study_panel(study.root, e.moments->data(), why_not, study.panel);
    } catch (const PanelRefused& refused) {
      log += "hhinc-report: " + refused.message + "\n";
      return report_status::panel_changed;
    }
    if (!why_not.empty()) {
      warn(why_not + "; no clustered standard errors");
      panel.reset();
    }
    if (panel) {
      std::string boot_why;
      const std::vector<double> estimate(e.fit.xfinal.begin(), e.fit.xfinal.end());
      boot = read_bootstrap(study.root, panel->manifest.sha256, boot_why, &estimate);
      if (!boot_why.empty()) {
        warn(boot_why + "; no bootstrap errors");
        bootstrap_caveats.push_back(boot_why + "; no bootstrap errors");
      }
      if (boot && boot->unconverged > 0) {
        warn(std::to_string(boot->unconverged) + " bootstrap replicates did not converge: listed on the page and "
             "left out of the spread");
        bootstrap_caveats.push_back(std::to_string(boot->unconverged) + " of " + std::to_string(boot->rows) +
                                    " replicates did not converge: listed below and left out of the spread");
      }
      if (boot)
        for (const std::string& w : boot->warnings) {
          warn("bootstrap: " + w);
          bootstrap_caveats.push_back(w);
        }
      if (boot && boot->withheld) boot.reset();
      if (boot)
        for (int i = 1; i <= param::npar; ++i)
          if (boot_split_degenerate(*boot, i)) {
            const auto j = static_cast<std::size_t>(i - 1);
            boot->sd[j] = boot->p025[j] = boot->p975[j] = nan;
          }
    }
  }
  const StandardErrors se = inference(e, panel ? &*panel : nullptr);
  const RobustCheck check = robust_check(e, se);
  const std::optional<int> age = first_age(study.root, warnings);

  Caveats caveats;
  caveats.nothing_to_fit = e.moments->weighted() == 0;
  caveats.not_converged = !e.converged;
  caveats.small_cells = resting_on_small_cells(se);
  if (e.converged && !caveats.nothing_to_fit) {
    const model::Layout batch(model::ModelSpec::batch(), core::Grid::batch());
    const std::vector<model::Finding> found = model::degenerate_findings(batch, e.fit.xfinal);
    // A shock whose level went to 0 has its split into level and factors unidentified
    // whatever its year variances do: its parameters stay unidentified.
    std::vector<int> split;
    for (const model::Finding& f : found)
      if (f.kind == model::FindingKind::level_to_zero) {
        const model::ShockIndex& ix = f.parameters[0] == batch.eta.level[1] ? batch.eta : batch.eps;
        for (std::size_t y = 1; y < ix.level.size(); ++y) split.push_back(ix.level[y]), split.push_back(ix.factor[y]);
      }
    for (const model::Finding& f : found) {
      caveats.findings.push_back(f.text);
      if (f.kind == model::FindingKind::at_boundary)
        for (int p : f.parameters)
          if (!se.identified[static_cast<std::size_t>(p)] && std::find(split.begin(), split.end(), p) == split.end())
            caveats.at_boundary.push_back(p + 1);
      warn(f.text);
    }
    caveats.at_boundary = identified_off_the_boundary(e, caveats.at_boundary);
  }
  // Unidentified: what the moments cannot tell apart, not what sits at its boundary.
  const auto boundary = [&](int i) {
    return std::find(caveats.at_boundary.begin(), caveats.at_boundary.end(), i) != caveats.at_boundary.end();
  };
  for (int i = 1; i <= param::npar; ++i) caveats.unidentified += !se.identified[static_cast<std::size_t>(i - 1)] && !boundary(i);
  caveats.bootstrap = bootstrap_caveats;
  if (caveats.nothing_to_fit) {
    warn("every observation count is 0: there is nothing to fit; the page says so and has no figures");
  } else {
    if (caveats.not_converged)
      warn("the solver stopped with " + e.stopped + ": the estimate is not a converged fit, and the page and estimates.csv mark its standard errors");
    if (caveats.unidentified > 0) {
      std::string which;
      for (int i = 1; i <= param::npar; ++i)
        if (!se.identified[static_cast<std::size_t>(i - 1)] && !boundary(i)) which += (which.empty() ? "" : " ") + xvec::name(i);
      warn(std::to_string(caveats.unidentified) + " of 53 parameters are not identified by these moments (" + which +
           "): they have no standard errors");
    }
    if (!caveats.small_cells.empty()) {
      std::string which;
      for (int i : caveats.small_cells) which += (which.empty() ? "" : " ") + xvec::name(i);
      warn(std::to_string(caveats.small_cells.size()) + " parameters rest mostly on small cells (" + which +
           "): more than half of their classical variance comes from moments of fewer than " +
           std::to_string(small_cell_pairs) + " pairs; their standard errors are not reliable (marked on the page)");
    }
    if (check.ran && !check.moved.empty()) {
      std::string which;
      for (int i : check.moved) which += (which.empty() ? "" : " ") + xvec::name(i);
      warn("the robust solve from this estimate lowers the sum of squares by " + sig(check.reduction(), 6) +
           " and moves " + which + " by more than one standard error: lmdif1 stopped short of the minimum (try hhinc "
           "--solver robust)");
    }
  }

  const fs::path out = study.root / "report";
  fs::create_directories(out);
  remove_figures(out);
  write_estimates(out, e, se, boot);
  if (caveats.nothing_to_fit) {
    std::error_code ec;
    fs::remove(out / "estimates.tex", ec);  // an earlier report's tables are not this study's
    fs::remove(out / "small-cells.csv", ec);
  } else {
    write_latex(out, e, se, boot);
    write_small_cells(out, se, caveats.small_cells);
  }
  const Summaries s = write_moments(out, e);
  std::vector<Figure> figs;
  if (!caveats.nothing_to_fit) {
    int rc = 0;
    std::optional<std::array<double, nlags + 1>> lag_variance;
    if (panel) lag_variance = clustered_lag_variances(e, *panel);
    caveats.clustered_band = lag_variance.has_value();
    figs = write_figures(out, e, s, se, age, lag_variance, rc, log);
    if (rc != 0) return rc;
  }
  write_page(out, study, e, s, se, boot, check, figs, caveats);
  log += "hhinc-report: report written to " + out.string() + "/index.html\n";
  return 0;
}

}  // namespace hhinc::report
