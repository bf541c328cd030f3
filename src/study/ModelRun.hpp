#pragma once
// The run of a study whose grid or model is not the batch run's: the grid from
// inputdata/hhinc/grid.json (the batch grid without it), the moments read onto it, the
// model fitted by the robust solve or lmdif1, and the results written shaped by the grid
// with fit.json beside them. The batch model on the batch grid never comes here: that is
// the batch run, byte for byte.
#include <Eigen/Dense>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "core/MomentDesign.hpp"
#include "fit/GeneralFit.hpp"
#include "core/MomentSet.hpp"
#include "model/DerivedMoments.hpp"
#include "model/ModelSpec.hpp"
#include "study/FitRecord.hpp"

namespace hhinc::study {

// How the moments are weighted in the fit.
struct StudyWeighting {
  std::string name = "counts";
  std::vector<float> weight;        // one per moment of the grid; empty: Omega's factor below
  std::vector<std::uint32_t> used;  // the grid positions of Omega's rows
  Eigen::MatrixXd lower;            // Omega's Cholesky factor over them (optimal weighting)
  // After a converged fit at x: members for fit.json (the fit test, the standard errors)
  // as a JSON object's text; empty for none. lower: the fit's own copy of the factor
  // above (moved into it), empty without one.
  std::function<std::string(std::span<const double> x, const Eigen::MatrixXd& lower)> inference;
};

struct ModelRunOptions {
  std::string solver = "robust";  // or "lmdif1"
  int max_iterations = 1000;      // of the robust solve
  std::string version;            // of the program, for the record
  // Makes the weighting from the moments read and the layout; empty: the counts' roots.
  // May throw to refuse it (nothing is written then).
  std::function<StudyWeighting(const core::MomentSet&, const model::Layout&)> weighting;
  // The same for a moment set other than the levels, with the model's values of the set.
  std::function<StudyWeighting(const core::MomentSet&, const model::DerivedMoments&, const model::Layout&)>
      set_weighting;
};

// True when the batch run serves this study and model: no grid file (or the batch grid)
// and the batch model without rules.
bool is_batch_run(const std::filesystem::path& inputdir, const model::ModelSpec& model_spec);

// Prints the solve's line on standard output, warnings on standard error, writes the
// results and fit.json. Returns 0, or 3 when the fit did not converge (fit.json records
// it, no result file is written; lmdif1 writes them from where it stopped, as the batch
// run does). Failures to read or write end in RunError; a model that does not fit the
// grid in model::ModelError.
int run_model_study(const std::filesystem::path& inputdir, const std::filesystem::path& outputdir,
                    const model::ModelSpec& model_spec, const ModelRunOptions& options);

// What the record says of an estimate x of the layout's model beyond its numbers (see
// model/Degeneracy.hpp), its parameters by name.
std::vector<RecordFinding> record_findings(const model::Layout& layout, std::span<const double> x);

// fit.json of such a run: solver, outcome, code, message, iterations, evaluations, sum
// of squares, gradient norm, the parameters with their names (null when not converged),
// the findings about the estimate, the grid and the model.
// "moments" names the set when it is not the level covariances; with the weighting's name
// and the members inference adds (a JSON object's text, or empty).
std::string model_fit_record(const fit::FitSummary& fit, const model::Layout& layout, const std::string& version,
                             core::MomentKind kind = core::MomentKind::levels, const std::string& weighting = "counts",
                             const std::string& inference = "");

// moments.csv of a fit to a set other than the levels: year,age,lag,count,data,model,
// residual, one row per moment of the set in its order (a negative lag: a level with
// the growth that many years later).
std::string set_moments_csv(const model::DerivedMoments& set, std::span<const double> x, const core::MomentSet& data);

}  // namespace hhinc::study
