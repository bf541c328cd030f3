#pragma once
// The report of a study fitted with hhinc --model: any model on any grid, read from the
// model and the grid that fit.json records. The same steps as the batch report: the check
// (a changed model, grid or panel is refused, stale results too), the re-estimate by the
// general fit, errors from the model's exact Jacobian, identification, tables, figures for
// the study's grid and the page.
#include <filesystem>
#include <string>

#include "report/Report.hpp"

namespace hhinc::report {

// True when results/fit.json is the record of a fit of a model (it holds "model").
bool records_a_model(const std::filesystem::path& results);

// As make_report, for such a study.
int make_model_report(const Study& study, std::string& log, std::string& warnings);

}  // namespace hhinc::report
