#pragma once
// The result files of an estimate of any model on any grid: the batch run's files, each
// shaped by the grid (years, age cells, one COVy/dataCOVy pair per lag up to the largest),
// with the wider model's terms carrying their values, and three tidy CSV files:
//   estimates.csv  parameter,value,fixed,lower,upper
//   profiles.csv   year,age,vfe,veta,vepsyear,vepsage,vz,vu,vy (one row per cell)
//   moments.csv    year,age,lag,count,data,model,residual (one row per moment)
// Failures end the run with the batch run's write diagnostics (channel 3).
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "core/MomentSet.hpp"
#include "model/Layout.hpp"

namespace hhinc::study {

// Every file name written, in the order written.
std::vector<std::string> model_result_names(const core::Grid& grid);

void write_model_results(const std::filesystem::path& dir, const model::Layout& layout, std::span<const double> x,
                         const core::MomentSet& data);

}  // namespace hhinc::study
