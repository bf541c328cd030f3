// One run of the estimator: load the moments, fit the model, write the results.
// Without arguments it reads ../inputdata/hhinc/ and writes ../quilloutput/hhinc/; given a
// study directory, the same under that directory. See --help.
#include <cminpack.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <new>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "Components.hpp"
#include "Estimation.hpp"
#include "GetData.hpp"
#include "MakeGuess.hpp"
#include "ObjFunction.hpp"
#include "OutputResults.hpp"
#include "ParameterVector.hpp"
#include "fit/RobustFit.hpp"
#include "model/Layout.hpp"
#include "model/ModelSpec.hpp"
#include "moments/Weighting.hpp"
#include "study/GridFile.hpp"
#include "study/Study.hpp"
#include "study/ModelRun.hpp"
#include "platform/Channels.hpp"
#include "platform/Command.hpp"
#include "platform/FpMode.hpp"
#include "platform/RunError.hpp"

#ifndef HHINC_VERSION
#define HHINC_VERSION "unknown"
#endif

namespace {

namespace fs = std::filesystem;
using namespace hhinc;

const char* const usage =
    "usage: hhinc [STUDY_DIR]\n       hhinc --solver NAME [--max-iterations N] [--model FILE] [--weights W] [STUDY_DIR]\n"
    "       hhinc --print-model | --help | --version\n";

const char* const help =
    "Fits the household income model to the 7912 moments of a study and writes the 77\n"
    "result files.\n"
    "\n"
    "Without arguments hhinc runs in a study's run/ directory: it reads\n"
    "../inputdata/hhinc/{age,year,cov,lag,nobs}.txt and writes ../quilloutput/hhinc/.\n"
    "With STUDY_DIR it runs that study as if from STUDY_DIR/run: it reads\n"
    "STUDY_DIR/inputdata/hhinc/ and writes STUDY_DIR/quilloutput/hhinc/, which must exist.\n"
    "\n"
    "--solver NAME chooses the solve, from the estimator's starting vector:\n"
    "  lmdif1  (default) MINPACK's lmdif1, tolerance 1e-6, the project's own. Standard\n"
    "          output gets one line, \" info is \" and its termination code in 12 columns\n"
    "          (1, 2 or 3: converged; 4, 5, 6, 7: not a converged fit, said again on\n"
    "          standard error; the files are written from where it stopped).\n"
    "  cminpack  the same lmdif1 from the cminpack library: the same objective calls and\n"
    "          the same results to the last bit, for anyone who wants to check.\n"
    "  robust  a trust-region solve (dogleg) on the exact Jacobian, over the logarithms of\n"
    "          the parameters that enter only squared, which it reports positive.\n"
    "          Standard output gets one line,\n"
    "            robust: OUTCOME (code C), N iterations, sum of squares S\n"
    "          with OUTCOME converged (C 0), iteration limit (1), numerical failure (2)\n"
    "          or stalled (3) and S to 17 significant digits. Only a converged fit is\n"
    "          an estimate: then the 77 files are written from it; otherwise none is\n"
    "          written (any already there are left as they were), the outcome is said\n"
    "          on standard error and the exit status is 3. Either way the result\n"
    "          directory gets fit.json: the solver, the outcome in words and as a\n"
    "          code, the solver's message,\n"
    "          iterations and the limit, evaluations, sum of squares, gradient norm,\n"
    "          relative gradient, the 53 parameters to 17 significant digits (null when\n"
    "          not converged), each run, the version of hhinc and, for a fit that did\n"
    "          not converge, the reason: the gradient and the parameters still moving\n"
    "          most over the last iterations (also said on standard error).\n"
    "          A run counts as converged only when a tolerance was met AND the relative\n"
    "          gradient there, max_j |J_j'f| / (|f| max_i |J_i|) with J the Jacobian of the\n"
    "          weighted residuals f in the solve's coordinates (logarithms of the\n"
    "          squared-only parameters, b1..b4 in units of 22^-k), is at most 1e-4: the\n"
    "          residuals have no first-order hold on any parameter, whatever the units\n"
    "          of the data (0 for residuals within 1e-10 of the data: an exact fit).\n"
    "          Otherwise the outcome is stalled (3): a solve that stopped\n"
    "          where the sum of squares barely moves but is no minimum (values far from\n"
    "          the scale of log income, such as income in levels, do this).\n"
    "--max-iterations N  the robust solve's iteration limit (default 1000, the same as\n"
    "          hhinc-boot's and hhinc-montecarlo's); only with --solver robust.\n"
    "--model FILE  fits the model FILE describes (a TOML file; --print-model writes the\n"
    "          batch model's, to start from; docs/model.md lists every setting). A study\n"
    "          may record its own grid in inputdata/hhinc/grid.json (years, age cells,\n"
    "          largest lag); without one it has the batch grid. The batch model on the\n"
    "          batch grid is the run above, byte for byte. Any other model or grid is\n"
    "          fitted by the robust solve (or lmdif1, without bounds) and writes the same\n"
    "          files shaped by its grid (one COVy/dataCOVy pair per lag), estimates.csv,\n"
    "          profiles.csv and moments.csv, and fit.json with the model and the grid; a\n"
    "          model file that cannot be used is refused (status 2) with its line.\n"
    "--weights W  how the moments are weighted: counts (default: the root of each count,\n"
    "          the batch run's), identity, diagonal (each moment's inverse sampling sd) or\n"
    "          optimal (the inverse of the moments' covariance); diagonal and optimal are\n"
    "          made from the study's panel (panel.json). Any weighting but counts is fitted\n"
    "          as --model is, for the batch model too. With a panel, fit.json records the\n"
    "          weighting, the test of the model's fit and the standard errors clustered by\n"
    "          household (docs/inference.md). A weighting the study cannot support is\n"
    "          refused (status 4) with the reason and one that works.\n"
    "A robust fit's fit.json and standard error name what makes an estimate something\n"
    "other than an interior point: |rho| > 1, a shock level gone to 0 behind growing\n"
    "factors, a variance at its boundary 0 or a parameter at a bound of the model file.\n"
    "Options may come before or after STUDY_DIR; each may be given once.\n"
    "A run with lmdif1 or cminpack removes a fit.json left in the result directory, so\n"
    "that one there always describes the files beside it.\n"
    "\n"
    "Diagnostics and warnings go to standard error.\n";



constexpr const char* fit_record = study::fit_record_name;

struct Directories {
  fs::path input = param::inputdir, output = param::outputdir;
  bool given = false;  // STUDY_DIR was on the command line
};

struct RunOptions {
  int max_iterations = fit::default_max_iterations;  // the robust solve's
};

void start_parallel_runtime() {
  // Brings up the team the residual loop will use, each thread in the run's
  // floating-point mode (every region sets it again on its own threads).
  const int team = residual_team(param::nmoments);
#pragma omp parallel num_threads(team) if (team > 1)
  fpmode::ensure_flush_to_zero();
}

void warn(const std::string& text) { std::fprintf(stderr, "hhinc: warning: %s\n", text.c_str()); }

void warn_about(const Moments& moments) {
  if (moments.weighted() == 0) {
    warn("every observation count is 0: no moment carries weight and there is nothing to fit");
  }
  if (const int n = moments.before_sample(); n > 0)
    warn(std::to_string(n) + (n == 1 ? " moment has" : " moments have") +
         " a lag that reaches before age cell 1 or before 1987; kept, with model value 0");
}

void write_stdout(const std::string& line) {
  // Flushed at once, so that a full disk shows up here as a write failure and the line comes out
  // before later messages on standard error.
  if (std::fputs(line.c_str(), stdout) < 0 || std::fflush(stdout) != 0)
    fail(status::write_failure, "write failure on standard output");
}

// What a solve leaves for the run: its summary, whether the files are written (from the
// summary's x, the objective's profiles already at it), and the record beside them.
struct Solved {
  fit::FitSummary fit;
  // True for a MINPACK solve even when it did not converge, as its files are written from where it
  // stopped; the robust solve sets it only for a converged fit.
  bool estimate = true;
  std::string record;  // fit.json's text; empty: none
  std::string why;     // for a fit that is no estimate: the reason and what to try
};

using Start = std::array<double, param::npar>;

// Both lmdif1 implementations come through here. estimation ends with an evaluation at its final
// x, so the objective's profiles are ready for the result files and nothing need be evaluated
// again. The record stays empty, so run writes no fit.json.
Solved solve_minpack(ObjFunction& objective, const Start& start, Lmdif1 impl) {
  SolverSettings settings;
  settings.lmdif = impl;
  Solved s{estimation(objective, start, settings).summary, true, {}, {}};
  write_stdout(info_line(s.fit.code));
  // Only a warning: with code 5, say, run still writes the files and returns 0.
  if (!s.fit.converged)
    warn("the solver stopped with code " + std::to_string(s.fit.code) + " (" + info_meaning(s.fit.code) +
         "): the estimate is not a converged fit");
  return s;
}

Solved solve_lmdif1(const Moments&, ObjFunction& objective, const Start& start, const RunOptions&) {
  return solve_minpack(objective, start, solver::lmdif1);
}

Solved solve_cminpack(const Moments&, ObjFunction& objective, const Start& start, const RunOptions&) {
  return solve_minpack(objective, start, ::lmdif1);
}

// What to try after a robust fit that did not converge.
std::string robust_hint(const fit::FitSummary& r) {
  // Four times the limit that was used: after the default 1000 the hint names 4000.
  if (r.code == static_cast<int>(fit::Outcome::iteration_limit))
    return "try a higher limit, --max-iterations " + std::to_string(4 * r.max_iterations);
  if (r.code == static_cast<int>(fit::Outcome::stalled))
    return "check that the moments are of log income: the model's variances are of order 0.01 to 1";
  return "check the moment files for values that are not finite or far out of scale";
}

// Solves on the moments, without the objective, then builds the fit.json text whatever the
// outcome. The estimate flag starts false and takes the value of converged, so a failed solve
// leaves a record and a reason but no result files.
Solved solve_robust(const Moments& moments, ObjFunction& objective, const Start& start, const RunOptions& options) {
  fit::RobustOptions ro;
  ro.max_iterations = options.max_iterations;
  Solved s{fit::robust_fit(moments, start, ro), false, {}, {}};
  const fit::FitSummary& r = s.fit;
  write_stdout(fit::robust_line(r));
  study::RecordExtras extras;
  extras.version = HHINC_VERSION;
  if (r.converged) {
    // Findings such as a parameter at a bound describe an estimate, so they are looked for only
    // after convergence. They are printed before the move below takes extras away.
    extras.findings = study::record_findings(model::Layout(model::ModelSpec::batch(), core::Grid::batch()), r.x);
    for (const study::RecordFinding& f : extras.findings) warn(f.text);
  }
  const auto& names = xvec::names();
  s.record = study::write_fit_record(study::fit_record(r, {names.begin(), names.end()}, std::move(extras)));
  s.estimate = r.converged;
  if (!r.converged) s.why = r.reason + "; " + robust_hint(r);
  if (r.converged) {
    // The profiles the files are written from.
    std::vector<double> f(static_cast<std::size_t>(moments.count()));
    // robust_fit was not given this objective, so its profiles are brought to r.x here; the
    // residuals in f are not used.
    objective.evaluate(r.x.data(), f.data());
  }
  return s;
}

// The solvers --solver names; the first is the default.
struct Solver {
  const char* name;
  // One signature for all solvers lets run call whichever was chosen; the MINPACK ones leave the
  // moments and options unused.
  Solved (*solve)(const Moments&, ObjFunction&, const Start&, const RunOptions&);
};
// solver_of takes the first row when --solver is absent, so the order matters. A new row also
// reaches the option's description and the unknown-solver message, through solver_names.
constexpr Solver solvers[] = {{"lmdif1", solve_lmdif1}, {"cminpack", solve_cminpack}, {"robust", solve_robust}};

std::string solver_names() {
  std::string names;
  for (const Solver& s : solvers) names += (names.empty() ? "" : ", ") + std::string(s.name);
  return names;
}

void remove_record(const fs::path& dir) {
  const fs::path p = dir / fit_record;
  // A missing record is no error. Any other failure is reported as a write failure, because the
  // old fit.json would go on describing files it does not belong to.
  if (::remove(p.c_str()) != 0 && errno != ENOENT)
    fail_on_channel(status::write_failure, "cannot remove the stale " + std::string(fit_record), param::output_channel,
                    p.string());
}

void write_record(const fs::path& dir, const std::string& text) {
  OutputChannel out(param::output_channel, (dir / fit_record).string());
  out.write(text);
  out.close();
}

// The exit status of a run that ends without a RunError.
int run(const Directories& dirs, const Solver& solver, const RunOptions& options) {
  std::vector<std::string> load_warnings;
  const auto moments = getdata(dirs.input, &load_warnings);
  for (const std::string& w : load_warnings) std::fprintf(stderr, "%s\n", w.c_str());
  warn_about(*moments);
  std::vector<std::string> names;
  for (const ResultFile& f : result_files()) names.push_back(f.name);
  // Before minutes of solving, not after.
  check_output_directory(param::output_channel, dirs.output.string(), names);

  const StartingValues guess = makeguess();
  ObjFunction objective(*moments);
  const Solved solved = solver.solve(*moments, objective, starting_vector(guess), options);
  // A record from an earlier run must not stay beside files it does not describe.
  remove_record(dirs.output);
  // The components come from x alone, the model profiles from the objective's last evaluation.
  // They agree because a solver that sets estimate has just evaluated at that x; another
  // evaluation in between would change the files.
  if (solved.estimate) {
    const Components components = unpack_estimate(solved.fit.x.data());
    outputresults(dirs.output, {components, objective.profiles(), moments->data_profiles()});
  }
  if (!solved.record.empty()) write_record(dirs.output, solved.record);
  if (!solved.estimate) {
    std::fflush(stdout);
    std::fprintf(stderr, "hhinc: the %s solve did not converge: no result files written (see %s)\n", solver.name,
                 (dirs.output / fit_record).c_str());
    if (!solved.why.empty()) std::fprintf(stderr, "hhinc: %s\n", solved.why.c_str());
    return cli::exit_status::not_converged;
  }
  return 0;
}

// Where a directory that was not found was looked for, and how hhinc finds a study.
std::string not_found_hint(const RunError& e, const Directories& dirs) {
  const fs::path& dir = e.channel() == param::input_channel ? dirs.input : dirs.output;
  // The error_code overloads do not throw when a lookup fails, so working out the hint does not
  // replace the error being explained.
  std::error_code ec;
  // lexically_normal folds the dots as text, so the directory need not exist: run in /s/run,
  // ../inputdata/hhinc/ is shown as /s/inputdata/hhinc/.
  const fs::path where = fs::absolute(dir, ec).lexically_normal();
  // Run in the study directory itself rather than its run/: say so.
  if (!dirs.given && fs::is_directory(study::moments_name, ec))
    return " (looked in " + where.string() + "; this directory is a study directory: run hhinc STUDY_DIR, here " +
           "hhinc ., or hhinc in its run/ directory)";
  return " (looked in " + where.string() +
         "; hhinc runs in a study's run/ directory, or takes the study directory as its argument)";
}

// The study's panel with its own moments of the study's kind, kept together: the
// weighting's inference reads them after the fit.
struct LoadedPanel {
  // Order matters: moments is made from panel and, declared after it, is destroyed before it.
  moments::StudyPanel panel;
  std::optional<moments::PanelSetMoments> moments;
};

// The weighting w of the study at root, from its panel when it has one, for the level
// moments (levels) or any other set (set). Without a usable panel, counts and identity
// still fit (fit.json says why there is no test); diagonal and optimal are refused.
study::StudyWeighting panel_weighting(const fs::path& root, moments::Weighting w, core::MomentKind kind,
                                      const std::function<moments::MomentWeights(const LoadedPanel*)>& make,
                                      const std::function<moments::WeightedInference(const moments::MomentWeights&,
                                                                                     const LoadedPanel&,
                                                                                     std::span<const double>,
                                                                                     const Eigen::MatrixXd*)>& infer,
                                      const model::Layout& layout) {
  const std::string option = std::string("--weights ") + moments::weighting_name(w);
  // Shared, because the inference closure returned in sw still reads the panel after this function
  // has ended. Null below means no usable panel, with the reason in no_panel.
  std::shared_ptr<LoadedPanel> panel;
  std::string no_panel;
  try {
    if (auto loaded = moments::load_study_panel(root.string(), "", kind != core::MomentKind::levels)) {
      panel = std::make_shared<LoadedPanel>(LoadedPanel{std::move(*loaded), std::nullopt});
      panel->moments.emplace(panel->panel, kind);
    } else {
      // No refusal yet, even for a weighting that needs the panel: make is called with null below,
      // and a refusal it throws is passed on.
      no_panel = "the study has no panel.json (its moments were not made by hhinc-moments from a panel)";
    }
  } catch (const moments::StudyPanelError& e) {
    // A panel that exists but cannot be used stops a weighting that needs one; for the others the
    // reason is kept for the warning and fit.json.
    if (moments::needs_panel(w)) throw moments::WeightingRefused(option + ": " + e.what() + ": use counts or identity");
    no_panel = e.what();
  } catch (const moments::WeightingRefused& e) {
    if (moments::needs_panel(w)) throw moments::WeightingRefused(option + ": " + e.what() + ": use counts or identity");
    no_panel = e.what();
    // The throw may have come from the emplace, with panel already set; a panel without its
    // moments must not reach make or infer.
    panel.reset();
  }
  std::shared_ptr<moments::MomentWeights> mw;
  try {
    mw = std::make_shared<moments::MomentWeights>(make(panel.get()));
  } catch (const moments::WeightingRefused& e) {
    // A second try makes sense only when a panel was passed and the weighting can do without it.
    // Such a weighting then gets its weights from make(nullptr), and the refusal becomes the
    // reason for having no test.
    if (moments::needs_panel(w) || !panel) throw;
    no_panel = e.what();
    panel.reset();
    mw = std::make_shared<moments::MomentWeights>(make(nullptr));
  }
  study::StudyWeighting sw;
  sw.name = moments::weighting_name(w);
  sw.weight = mw->weight;
  sw.used = mw->used;
  // weight and used are copied because the inference needs mw later. The factor is moved, so mw no
  // longer has it and the inference gets it back as its lower argument.
  sw.lower = std::move(mw->lower);
  if (!panel) {
    warn("no test of fit and no clustered errors: " + no_panel);
    // Captures the reason by value, since it runs after this function has returned. The fit itself
    // goes ahead; only its test and errors give way to the reason.
    sw.inference = [no_panel](std::span<const double>, const Eigen::MatrixXd&) {
      return moments::no_inference_json(no_panel);
    };
    return sw;
  }
  // panel, mw and infer are held by value, layout by reference, and infer in turn refers to the
  // caller's data and, for derived moments, set. Those objects must outlive sw, whose inference
  // runs only once there is an x to judge.
  sw.inference = [panel, mw, infer, &layout](std::span<const double> x, const Eigen::MatrixXd& lower) {
    try {
      const moments::WeightedInference inf = infer(*mw, *panel, x, lower.size() ? &lower : nullptr);
      // The 9 is the length of "caution: " with its blank: a form ending in "caution: few
      // households" would give the warning "few households". inf itself goes on to the JSON
      // unchanged.
      if (const auto at = inf.form.find("caution: "); at != std::string::npos)
        warn("the test of fit: " + inf.form.substr(at + 9));
      return moments::inference_json(inf, layout, *mw);
    } catch (const std::invalid_argument& e) {
      // A test that cannot be made does not undo the fit: the reason takes the test's place in the
      // record.
      warn(std::string("no test of fit and no clustered errors: ") + e.what());
      return moments::no_inference_json(e.what());
    }
  };
  return sw;
}

// Ties panel_weighting to the level moments, whose weights and inference read the panel itself.
// The first lambda may capture everything by reference because it is called before panel_weighting
// returns; the second outlives this call, so it refers only to data and layout, which belong to
// the caller.
study::StudyWeighting level_weighting(const fs::path& root, moments::Weighting w, const core::MomentSet& data,
                                      const model::Layout& layout) {
  return panel_weighting(
      root, w, core::MomentKind::levels,
      [&](const LoadedPanel* p) { return moments::make_weights(w, data, p ? &p->panel : nullptr); },
      [&data, &layout](const moments::MomentWeights& mw, const LoadedPanel& p, std::span<const double> x,
                       const Eigen::MatrixXd* lower) {
        return moments::weighted_inference(mw, p.panel, layout, x, data, lower);
      },
      layout);
}

// The counterpart for derived moments: the kind comes from the data's design, and both steps read
// the moments made from the panel in that kind instead of the panel. The inference also needs set,
// which must live as long as the returned weighting.
study::StudyWeighting set_weighting(const fs::path& root, moments::Weighting w, const core::MomentSet& data,
                                    const model::DerivedMoments& set, const model::Layout& layout) {
  return panel_weighting(
      root, w, data.design.kind(),
      [&](const LoadedPanel* p) { return moments::make_weights(w, data, p ? &*p->moments : nullptr); },
      [&data, &set, &layout](const moments::MomentWeights& mw, const LoadedPanel& p, std::span<const double> x,
                             const Eigen::MatrixXd* lower) {
        return moments::weighted_inference(mw, *p.moments, layout, set, x, data.value, lower);
      },
      layout);
}

// The options beside --help and --version, and the usage status the run's own refusals use.
cli::Tool tool_of() {
  cli::Tool t{"hhinc", HHINC_VERSION, usage, std::string(usage) + "\n" + help +
                  cli::status_help({{0, "a complete run"},
                                    {2},
                                    {3, "--solver robust (fit.json written, no result files)"},
                                    {4},
                                    {9},
                                    {24},
                                    {29},
                                    {30},
                                    {31},
                                    {32},
                                    {33},
                                    {64},
                                    {65},
                                    {70}}),
              {}};
  // An entry pairs an option with a description of its value; --print-model has none. The solver
  // names come from the table solver_of searches, so the two agree.
  t.options = {{"--solver", "a name (known: " + solver_names() + ")"},
               {"--model", "a model file"},
               {"--print-model", {}},
               {"--max-iterations", "a whole number from 1 to 10000000"},
               {"--weights", "a weighting (known: " + moments::weighting_names() + ")"}};
  return t;
}

// Returns a reference into the constant table, valid for the whole run. Names must match exactly,
// capitals included: Robust is unknown.
const Solver& solver_of(const cli::CommandLine& cl) {
  if (!cl.has("--solver")) return solvers[0];
  for (const Solver& s : solvers)
    if (cl.value("--solver") == s.name) return s;
  throw cli::UsageError("unknown solver " + cl.value("--solver") + " (known: " + solver_names() + ")");
}

int max_iterations_of(const cli::CommandLine& cl) {
  if (!cl.has("--max-iterations")) return fit::default_max_iterations;
  const std::string& value = cl.value("--max-iterations");
  char* end = nullptr;
  // strtol sets errno when the number is out of long's range but does not clear it otherwise, so a
  // value left from earlier would refuse a good number.
  errno = 0;
  // A leading minus skips strtol and leaves end null, which the test below refuses. "500" is read
  // to its end and passes; "12x" stops at the x and an empty value gives 0, so both are refused.
  // The upper bound also keeps the cast to int exact.
  const long n = value[0] != '-' ? std::strtol(value.c_str(), &end, 10) : 0;
  if (end == nullptr || *end != '\0' || errno != 0 || n < 1 || n > 10000000)
    throw cli::UsageError("--max-iterations needs a whole number from 1 to 10000000, not \"" + value + "\"");
  return static_cast<int>(n);
}

// Checks how the options combine before touching any file, then takes one of three ways: print the
// model, hand over to run_model_study, or do the batch run. The usage errors up to --print-model
// are thrown outside the try block, so its handlers do not see them.
int run_command(const cli::CommandLine& cl) {
  const Solver& solver = solver_of(cl);
  RunOptions options;
  options.max_iterations = max_iterations_of(cl);
  if (cl.positional().size() > 1) throw cli::UsageError("more than one argument");
  const bool has_study = cl.positional().size() == 1;
  std::optional<moments::Weighting> weights;
  if (cl.has("--weights")) {
    weights = moments::parse_weighting(cl.value("--weights"));
    if (!weights)
      throw cli::UsageError("unknown weighting " + cl.value("--weights") + " (known: " + moments::weighting_names() + ")");
  }
  if (weights && *weights != moments::Weighting::counts && std::strcmp(solver.name, "cminpack") == 0)
    throw cli::UsageError("--solver cminpack fits with the batch run's weights only: use lmdif1 or robust with --weights");
  if (cl.has("--print-model") &&
      (has_study || cl.has("--model") || cl.has("--solver") || cl.has("--max-iterations") || cl.has("--weights")))
    throw cli::UsageError("--print-model takes no other argument");
  if (cl.has("--model") && std::strcmp(solver.name, "cminpack") == 0)
    throw cli::UsageError("--solver cminpack fits the batch model only: use lmdif1 or robust with --model");
  // Without --solver the solver is lmdif1, so a limit given alone is refused as well.
  if (cl.has("--max-iterations") && std::strcmp(solver.name, "robust") != 0)
    throw cli::UsageError("--max-iterations is the robust solve's limit: give it with --solver robust (lmdif1 stops "
                          "after its 10800 evaluations)");
  if (cl.has("--print-model")) {
    std::fputs(model::print_model(model::ModelSpec::batch()).c_str(), stdout);
    return std::fflush(stdout) == 0 ? 0 : status::write_failure;
  }
  model::ModelSpec model_spec = model::ModelSpec::batch();
  Directories dirs;
  try {
    if (cl.has("--model")) model_spec = model::read_model(cl.value("--model"));
    if (has_study) {
      const std::string& a = cl.positional()[0];
      std::error_code ec;
      // Covers a missing path as well as a plain file, since the error_code form answers false
      // instead of throwing.
      if (!fs::is_directory(a, ec))
        throw cli::UsageError(a + " is not a study directory (it does not exist or is not a directory)");
      const study::Study given(a);
      dirs.input = given.moments_dir() / "";
      dirs.output = given.results_dir() / "";
      dirs.given = true;
    }
    // Started only once the arguments are accepted, and ahead of both ways of fitting.
    start_parallel_runtime();
    // Naming counts does not by itself leave the batch path: --weights counts on the batch model
    // and grid is the same run as no option.
    const bool weighted = weights && *weights != moments::Weighting::counts;
    if (weighted || !study::is_batch_run(dirs.input, model_spec)) {
      // Only a study's own grid can bring cminpack here: --model and every weighting but counts
      // were refused above.
      if (std::strcmp(solver.name, "cminpack") == 0)
        throw cli::CommandError(cli::exit_status::usage,
                                "--solver cminpack fits the batch model on the batch grid only; this study has a grid "
                                "of its own (" + std::string(study::grid_file) + "): use lmdif1 or robust");
      study::ModelRunOptions mo;
      mo.solver = solver.name;
      mo.max_iterations = options.max_iterations;
      mo.version = HHINC_VERSION;
      // Tests the option and not weighted: on another model or grid, --weights counts also sets
      // the hooks, so that fit too can get its test from the panel.
      if (weights) {
        // Two levels up from the moments is the study's root: ../inputdata/hhinc/ gives .., and
        // S/inputdata/hhinc/ gives S/.
        const fs::path root = (dirs.input / ".." / "..").lexically_normal();
        const moments::Weighting w = *weights;
        mo.weighting = [root, w](const core::MomentSet& data, const model::Layout& layout) {
          return level_weighting(root.empty() ? fs::path(".") : root, w, data, layout);
        };
        mo.set_weighting = [root, w](const core::MomentSet& data, const model::DerivedMoments& set,
                                     const model::Layout& layout) {
          return set_weighting(root.empty() ? fs::path(".") : root, w, data, set, layout);
        };
      }
      return study::run_model_study(dirs.input, dirs.output, model_spec, mo);
    }
    return run(dirs, solver, options);
  } catch (const moments::WeightingRefused& e) {
    std::fflush(stdout);
    throw cli::CommandError(cli::exit_status::weighting, e.what());
  } catch (const model::ModelError& e) {
    throw cli::CommandError(cli::exit_status::usage, e.what());
  } catch (const RunError& e) {
    // The hint fits only a file that was not found on a numbered channel. A throw without an
    // operand passes any other error on unchanged.
    if (e.status() != status::file_not_found || e.channel() == 0) throw;
    // Only the text grows: status, channel and file are carried over from the first error.
    throw RunError(e.status(), e.what() + not_found_hint(e, dirs), e.channel(), e.file());
  }
}

}  // namespace

int main(int argc, char** argv) {
  // Set before any arithmetic, and for the main thread alone: the mode belongs to a thread, so
  // start_parallel_runtime sets it on the others.
  fpmode::set_flush_to_zero();
  return cli::run_tool(tool_of(), argc, argv, run_command);
}
