#pragma once
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "Components.hpp"
#include "Profiles.hpp"

namespace hhinc {

// What the result files are written from: the components of the estimate, the model
// profiles at the estimate and the data profiles of the moments.
struct ResultSource {
  const Components& components;
  const ModelProfiles& model;
  const LagCube& data;
};

// One result file: a scalar line, or a rows x columns matrix (a vector has one column)
// read column-major from `values`.
struct ResultFile {
  std::string name;
  bool scalar;
  int rows, columns;
  std::function<const double*(const ResultSource&)> values;
};

// The 77 result files in the order they are written.
const std::vector<ResultFile>& result_files();

// Writes every result file under `outputdir` on output channel 3, each replaced whole;
// a failure ends the run and leaves the files written before it whole.
void outputresults(const std::filesystem::path& outputdir, const ResultSource& results);

}  // namespace hhinc
