/*
 * Carries a study from its input files to its results and fit record. run_model_study reads the
 * design and moments, builds the layout, settles the weighting, solves, and then writes. The kind
 * of moment set splits the path: levels are fitted through the layout alone and give the full set
 * of result files, while another set also needs DerivedMoments and gives moments.csv. The
 * remaining functions decide whether the batch run applies and build the text that goes into the
 * files.
 */
#include "study/ModelRun.hpp"

#include <cstdio>
#include <optional>

#include "Parameters.hpp"
#include "model/Degeneracy.hpp"
#include "platform/Channels.hpp"
#include "platform/RunError.hpp"
#include "study/FitRecord.hpp"
#include "study/GridFile.hpp"
#include "study/Study.hpp"
#include "study/ModelResults.hpp"

namespace hhinc::study {

namespace fs = std::filesystem;

// A grid.json that spells out the batch grid still counts as batch, but a moment set other than
// the levels does not, even with the batch grid and model.
bool is_batch_run(const fs::path& inputdir, const model::ModelSpec& model_spec) {
  const auto grid = read_grid(inputdir);
  return (!grid || grid->is_batch()) && read_moment_kind(inputdir) == core::MomentKind::levels &&
         model_spec.same_terms_as_batch() && model_spec.rules.empty();
}

namespace {
std::string g17(double v) {
  char b[40];
  std::snprintf(b, sizeof b, "%.17g", v);
  return b;
}
}  // namespace

// The data must be in the set's own order, since position k picks the label, count, data and model
// value together. With a first year of 1970, a label's y of 3 prints 1972.
std::string set_moments_csv(const model::DerivedMoments& set, std::span<const double> x, const core::MomentSet& data) {
  std::vector<double> mu(set.size());
  set.values(x, mu);
  const core::Grid& g = set.design().grid();
  std::string mo = "year,age,lag,count,data,model,residual\n";
  for (std::size_t k = 0; k < set.size(); ++k) {
    const core::MomentLabel& lb = set.design().label(k);
    mo += std::to_string(g.first_year() + lb.y - 1) + "," + std::to_string(g.first_age() + lb.cell - 1) + "," +
          std::to_string(lb.lag) + "," + std::to_string(data.count[k]) + "," + g17(data.value[k]) + "," + g17(mu[k]) +
          "," + g17(data.value[k] - mu[k]) + "\n";
  }
  return mo;
}

// Findings point at parameters by position in the layout; names replace the positions so that the
// record can be read without it.
std::vector<RecordFinding> record_findings(const model::Layout& L, std::span<const double> x) {
  std::vector<RecordFinding> out;
  for (const model::Finding& d : model::degenerate_findings(L, x)) {
    RecordFinding e{model::finding_name(d.kind), d.text, {}};
    for (int i : d.parameters) e.parameters.push_back(L.parameters()[static_cast<std::size_t>(i)].name);
    out.push_back(std::move(e));
  }
  return out;
}

std::string model_fit_record(const fit::FitSummary& f, const model::Layout& L, const std::string& version,
                             core::MomentKind kind, const std::string& weighting, const std::string& inference) {
  RecordExtras extras;
  extras.version = version;
  // Findings describe an estimate, so a point where an unconverged solve merely stopped gets none.
  if (f.converged) extras.findings = record_findings(L, f.x);
  extras.weighting = weighting;
  extras.inference = inference;
  extras.grid = grid_json(L.grid());
  if (kind != core::MomentKind::levels) extras.moments = core::kind_name(kind);
  extras.model = model::print_model(L.model_spec());
  extras.model_file = L.model_spec().source;
  std::vector<std::string> names;
  for (const model::Parameter& p : L.parameters()) names.push_back(p.name);
  return write_fit_record(fit_record(f, std::move(names), std::move(extras)));
}

int run_model_study(const fs::path& inputdir, const fs::path& outputdir, const model::ModelSpec& model_spec,
                    const ModelRunOptions& o) {
  const core::MomentDesign design = read_design(inputdir);
  const core::Grid& grid = design.grid();
  const bool levels = design.kind() == core::MomentKind::levels;
  std::vector<std::string> warnings;
  const core::MomentSet data = read_moments(inputdir, design, &warnings);
  for (const auto& w : warnings) std::fprintf(stderr, "%s\n", w.c_str());
  const model::Layout layout(model_spec, grid);
  std::optional<model::DerivedMoments> set;
  if (!levels) {
    // Turns the refusal into the error used for a model that does not fit the study, with the
    // design named in front of the message.
    try {
      set.emplace(model_spec, design);
    } catch (const std::invalid_argument& e) {
      throw model::ModelError(design.describe() + ": " + e.what());
    }
  }
  // Before the solve, not after it.
  std::vector<std::string> names = levels ? model_result_names(grid) : std::vector<std::string>{"moments.csv"};
  names.push_back(fit_record_name);
  check_output_directory(param::output_channel, outputdir.string(), names);
  // Only a warning: the run goes on to the solve.
  if (data.weighted() == 0) std::fprintf(stderr, "hhinc: warning: every observation count is 0: there is nothing to fit\n");
  StudyWeighting weighting;
  // Each kind of set has its own hook, and set is filled only when the kind is not levels, so it
  // may be dereferenced only on that branch.
  if (levels && o.weighting) weighting = o.weighting(data, layout);
  if (!levels && o.set_weighting) weighting = o.set_weighting(data, *set, layout);
  // No hook, or one that returned neither weights nor a factor, means weighting by the counts.
  if (weighting.weight.empty() && weighting.lower.size() == 0)
    weighting.weight = data.count_weights();
  // An empty weight: Omega's factor over the used moments (optimal weighting).
  const bool whitened = weighting.weight.empty();
  // The factor is moved into the problem, so weighting.lower must not be read after this; the
  // inference below takes it back from problem.whitening().
  const fit::GeneralProblem problem =
      levels ? (whitened ? fit::GeneralProblem(layout, data.value, weighting.used, std::move(weighting.lower))
                         : fit::GeneralProblem(layout, data.value, weighting.weight))
      : whitened ? fit::GeneralProblem(layout, *set, data.value, weighting.used, std::move(weighting.lower))
                 : fit::GeneralProblem(layout, *set, data.value, weighting.weight);
  fit::FitSummary f;
  // Any solver name other than lmdif1 runs the robust solve.
  if (o.solver == "lmdif1") {
    // A model the solve cannot take (bounds) is the user's choice to change, not a fault.
    try {
      f = fit::general_lmdif1(problem, layout.start());
    } catch (const std::invalid_argument& e) {
      throw model::ModelError(e.what());
    }
    char line[64];
    std::snprintf(line, sizeof line, " info is %12d\n", f.code);
    std::fputs(line, stdout);
  } else {
    fit::GeneralFitOptions go;
    go.max_iterations = o.max_iterations;
    f = fit::general_fit(problem, layout.start(), go);
    std::fputs(fit::robust_line(f).c_str(), stdout);
  }
  // Puts the solve's line out before the inference and the writing, so it is already visible if
  // one of them fails.
  std::fflush(stdout);
  // Built before any result file is written, so an inference that throws leaves no new results
  // behind. It runs only for a converged fit.
  const std::string record =
      model_fit_record(f, layout, o.version, design.kind(), weighting.name,
                       f.converged && weighting.inference ? weighting.inference(f.x, problem.whitening()) : std::string());
  // lmdif1's last point is written even without convergence; the robust solve's is not.
  const bool estimate = f.converged || o.solver == "lmdif1";
  if (estimate && levels) write_model_results(outputdir, layout, f.x, data);
  if (estimate && !levels) {
    OutputChannel out(param::output_channel, (outputdir / "moments.csv").string());
    out.write(set_moments_csv(*set, f.x, data));
    out.close();
  }
  {
    // Written whatever the outcome, so an unconverged robust solve still leaves its record.
    OutputChannel out(param::output_channel, (outputdir / fit_record_name).string());
    out.write(record);
    out.close();
  }
  if (f.converged)
    for (const model::Finding& d : model::degenerate_findings(layout, f.x))
      std::fprintf(stderr, "hhinc: warning: %s\n", d.text.c_str());
  if (!f.converged) {
    std::fprintf(stderr, "hhinc: the %s solve did not converge (%s)%s\n", o.solver.c_str(), f.outcome.c_str(),
                 estimate ? ": the files are written from where it stopped" : ": no result files written");
    // An unconverged lmdif1 run has written its files and returns 0; an unconverged robust run
    // returns 3.
    return estimate ? 0 : 3;
  }
  return 0;
}

}  // namespace hhinc::study
