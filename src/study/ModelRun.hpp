#pragma once
// The run of a study whose grid or model is not the batch run's: the grid from
// inputdata/hhinc/grid.json (the batch grid without it), the moments read onto it, the
// model fitted by the robust solve or lmdif1, and the results written shaped by the grid
// with fit.json beside them. The batch model on the batch grid never comes here: that is
// the batch run, byte for byte.
#include <filesystem>
#include <string>

#include "core/MomentDesign.hpp"
#include "fit/GeneralFit.hpp"
#include "model/DerivedMoments.hpp"
#include "model/ModelSpec.hpp"

namespace hhinc::study {

struct ModelRunOptions {
  std::string solver = "robust";  // or "lmdif1"
  int max_iterations = 1000;      // of the robust solve
  std::string version;            // of the program, for the record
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

// fit.json of such a run: solver, outcome, code, message, iterations, evaluations, sum
// of squares, gradient norm, the parameters with their names (null when not converged),
// the findings about the estimate, the grid and the model.
// "moments" names the set when it is not the level covariances.
std::string model_fit_record(const fit::FitSummary& fit, const model::Layout& layout, const std::string& version,
                             core::MomentKind kind = core::MomentKind::levels);

// moments.csv of a fit to a set other than the levels: year,age,lag,count,data,model,
// residual, one row per moment of the set in its order (a negative lag: a level with
// the growth that many years later).
std::string set_moments_csv(const model::DerivedMoments& set, std::span<const double> x, const core::DesignMoments& data);

}  // namespace hhinc::study
