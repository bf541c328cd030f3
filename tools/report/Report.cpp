/*
 * Makes the report of one study from start to finish and returns an exit status, collecting its
 * messages in log and warnings instead of printing them. It first settles which report applies,
 * then estimates again from the input files and refuses results that do not belong to that
 * estimate. The estimate then feeds the panel errors, the bootstrap, the robust check and the
 * caveats, and these feed the tables, figures and page. Refusals over inputs or results come
 * before the output directory is touched; after that, only a failure in the figures returns early
 * with a status.
 */
#include "report/Report.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <vector>

#include "GetData.hpp"
#include "ParameterVector.hpp"
#include "model/Degeneracy.hpp"
#include "model/Layout.hpp"
#include "platform/NumberFormat.hpp"
#include "platform/RunError.hpp"
#include "report/Check.hpp"
#include "report/Estimate.hpp"
#include "report/EstimateErrors.hpp"
#include "report/Figures.hpp"
#include "report/Identification.hpp"
#include "report/ModelReport.hpp"
#include "report/Page.hpp"
#include "report/PanelErrors.hpp"
#include "report/Tables.hpp"

namespace hhinc::report {

namespace fs = std::filesystem;

namespace {

using param::nlags;
// Put in place of bootstrap numbers that must not be shown for a parameter.
constexpr double nan = std::numeric_limits<double>::quiet_NaN();

std::string no_study(const Study& study) {
  return "hhinc-report: no study here: looked for inputdata/hhinc/ in " + study.looked_in.string() + " and in " +
         study.looked_in.parent_path().string() +
         ". A study directory holds inputdata/hhinc/ (age.txt, year.txt, cov.txt, lag.txt, nobs.txt), "
         "quilloutput/hhinc/ (hhinc's 77 result files) and run/; run hhinc-report in its run/ directory or give it "
         "the study directory\n";
}

}  // namespace

Study find_study(const fs::path& dir) {
  Study s;
  // Assigns only the base part of the Study; the members the report adds keep their defaults until
  // the caller sets them.
  static_cast<study::Study&>(s) = study::Study::find(dir);
  return s;
}

// A nonzero return has its reason in log, while warnings holds what the reader should know
// although the report goes on. The order matters: nothing from the panel or bootstrap is read
// until the results are known to match the inputs.
int make_report(const Study& study, std::string& log, std::string& warnings) {
  if (!study.has_moments()) {
    log += no_study(study);
    return cli::exit_status::missing_file;
  }
  for (const InputFile& f : input_files)
    if (!fs::is_regular_file(study.moments_dir() / f.name)) {
      log += "hhinc-report: missing input file " + (study.moments_dir() / f.name).string() + "\n";
      return cli::exit_status::missing_file;
    }
  const fs::path results = study.results_dir();
  // hhinc --model records the model and the grid it fitted: the report of that model.
  if (records_a_model(results)) return make_model_report(study, log, warnings);
  // The batch report is of the counts weighting; another is fitted by the general fit.
  if (!study.weights.empty() && study.weights != "counts") return make_model_report(study, log, warnings);
  // Without a results directory there is no record to read, and the empty value leads to the
  // message about missing results below.
  const std::optional<FitRecord> record =
      fs::is_directory(results) ? read_fit_record(study) : std::optional<FitRecord>();
  // A robust fit that did not converge writes fit.json and no result file: the report is
  // of the fit fit.json records, and any result files there are an earlier run's.
  const bool failed_robust = record && !record->converged;
  // One file stands for the whole set here; whether the set is complete and current is settled
  // later by comparing it with the new estimate.
  const bool have_results = fs::is_directory(results) && fs::exists(results / "rho.txt");
  if (!failed_robust && !have_results) {
    log += "hhinc-report: no results in " + results.string() + ": run hhinc first\n";
    return cli::exit_status::missing_file;
  }
  const auto warn = [&](const std::string& text) { warnings += "hhinc-report: warning: " + text + "\n"; };

  // Everything after this describes e, the estimate made now; the stored files serve only to
  // confirm it.
  const Estimate e = re_estimate(study, record);
  if (failed_robust) {
    // The sums of squares are compared exactly, since the same fit of the same inputs should
    // repeat itself. NaN never equals NaN, so a recorded NaN is accepted against any sum that is
    // not finite.
    const fit::FitSummary& r = e.fit;
    // fit.json must be the record of this fit of these input files.
    if (r.converged || r.code != record->code || r.iterations != record->iterations ||
        !(r.ssr == record->ssr || (std::isnan(record->ssr) && !std::isfinite(r.ssr)))) {
      log += "hhinc-report: " + study.fit_file().string() + " records a robust fit (" + record->outcome +
             " after " + std::to_string(record->iterations) +
             " iterations) that is not the fit of these input files: it is stale or foreign. Run hhinc --solver "
             "robust again in " + study.run.string() + ".\n";
      return cli::exit_status::stale_results;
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
    // One differing file is enough to refuse, because the report must not describe numbers other
    // than those in the results directory.
    if (!differing.empty()) {
      log += "hhinc-report: the results in " + results.string() +
             " are stale or foreign: they do not belong to the estimate of these input files (" +
             std::to_string(differing.size()) + " of 77 files differ, first " + differing.front() +
             "). Run hhinc again in " + study.run.string() + ".\n";
      return cli::exit_status::stale_results;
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
      // An empty panel with an empty why_not means the study names none, and the report goes on
      // without a warning.
      panel = load_study_panel(study.root, e.moments->data(), why_not, study.panel);
    } catch (const PanelRefused& refused) {
      log += "hhinc-report: " + refused.message + "\n";
      return cli::exit_status::input_changed;
    }
    if (!why_not.empty()) {
      warn(why_not + "; no clustered standard errors");
      panel.reset();
    }
    // The bootstrap is read only with a panel in hand, because it is recognised by the SHA-256 in
    // the panel's manifest. Without a panel, replicates that exist are not used either.
    if (panel) {
      std::string boot_why;
      const std::vector<double>& estimate = e.fit.x;
      boot = read_bootstrap(study.root, panel->manifest.sha256, boot_why, &estimate);
      if (!boot_why.empty()) {
        warn(boot_why + "; no bootstrap errors");
        bootstrap_caveats.push_back(boot_why + "; no bootstrap errors");
      }
      // These notes go both to the warnings and to the page, and are taken while boot still
      // exists; a withheld summary is dropped only after them, so its reason still reaches the
      // reader.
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
      // From here on an empty boot means no bootstrap columns, whether there was none, it was
      // refused or too few replicates converged.
      if (boot && boot->withheld) boot.reset();
      if (boot)
        for (int i = 1; i <= param::npar; ++i)
          if (boot_split_degenerate(*boot, i)) {
            // Only the level and factors of a degenerate split lose their spread; the year
            // variances stay in boot, and so do the other parameters.
            const auto j = static_cast<std::size_t>(i - 1);
            boot->sd[j] = boot->p025[j] = boot->p975[j] = nan;
          }
    }
  }
  // A null panel tells inference that there is nothing to cluster by.
  const StandardErrors se = inference(e, panel ? &*panel : nullptr);
  const RobustCheck check = robust_check(e, se);
  const std::optional<int> age = first_age(study.root, warnings);

  Caveats caveats;
  caveats.nothing_to_fit = e.moments->weighted() == 0;
  caveats.not_converged = !e.fit.converged;
  caveats.small_cells = resting_on_small_cells(se);
  // Where the solver merely stopped, or nothing was fitted, a value at a boundary says nothing
  // about the estimate, so no findings are sought.
  if (e.fit.converged && !caveats.nothing_to_fit) {
    const model::Layout batch(model::ModelSpec::batch(), core::Grid::batch());
    const BoundaryFindings found = boundary_findings(batch, e.fit.x, se.identified);
    for (const std::string& text : found.texts) {
      caveats.findings.push_back(text);
      warn(text);
    }
    // The findings count parameters from 0 and Caveats from 1, so p = 0 becomes x(1).
    for (int p : found.at_boundary) caveats.at_boundary.push_back(p + 1);
    // Must precede the count of unidentified parameters, which leaves out whatever remains in this
    // list.
    caveats.at_boundary = identified_off_the_boundary(e, caveats.at_boundary);
  }
  // Unidentified: what the moments cannot tell apart, not what sits at its boundary.
  const auto boundary = [&](int i) {
    return std::find(caveats.at_boundary.begin(), caveats.at_boundary.end(), i) != caveats.at_boundary.end();
  };
  // Each test adds 0 or 1: with five parameters lacking identification and two of them at a
  // boundary, the count is 3.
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
    // A robust solve that did not run, or moved nothing by more than a standard error, is no cause
    // for a warning.
    if (check.ran && !check.moved.empty()) {
      std::string which;
      for (int i : check.moved) which += (which.empty() ? "" : " ") + xvec::name(i);
      warn("the robust solve from this estimate lowers the sum of squares by " + format::significant(check.reduction(), 6) +
           " and moves " + which + " by more than one standard error: lmdif1 stopped short of the minimum (try hhinc "
           "--solver robust)");
    }
  }

  const fs::path out = study.report_dir();
  fs::create_directories(out);
  // Comes before any drawing, because a study with nothing to fit draws no figures that could
  // replace those of an earlier report.
  remove_figures(out);
  write_estimates(out, e, se, boot);
  if (caveats.nothing_to_fit) {
    // The error code is ignored on purpose: usually these files do not exist, and that is no
    // failure.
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
    // Stays empty without a panel, and clustered_band is set from it so that the page describes
    // the band the lag figure really has.
    std::optional<std::array<double, nlags + 1>> lag_variance;
    if (panel) lag_variance = clustered_lag_variances(e, *panel);
    caveats.clustered_band = lag_variance.has_value();
    figs = write_figures(out, e, s, se, age, lag_variance, rc, log);
    // Returns before the page is written, so no new page refers to figures that failed; the tables
    // are already on disk by then.
    if (rc != 0) return rc;
  }
  // Goes last because it needs the finished caveats, the moment summaries and the list of figures
  // actually made.
  write_page(out, study, e, s, se, boot, check, figs, caveats);
  log += "hhinc-report: report written to " + out.string() + "/index.html\n";
  return 0;
}

}  // namespace hhinc::report
