#pragma once
// Several models fitted to one study's moments, side by side: each model's fit by the
// robust solve under one weighting, its parameters with errors clustered by household,
// its test of fit, and tests between the pairs where one model nests another; written as
// an HTML page, a LaTeX table, CSV files and a figure of the autocovariance by lag.
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "compare/BootstrapTest.hpp"
#include "compare/Nesting.hpp"
#include "core/MomentSet.hpp"
#include "fit/GeneralFit.hpp"
#include "inference/MinimumDistance.hpp"
#include "inference/WeightedSum.hpp"
#include "platform/CommandError.hpp"
#include "model/Layout.hpp"
#include "moments/Weighting.hpp"

namespace hhinc::compare {

// A failure with its exit status; the message is the whole line without the program's name.
class CompareError : public cli::CommandError {
public:
  using cli::CommandError::CommandError;
};

using moments::Weighting;

struct CompareOptions {
  Weighting weighting = Weighting::counts;
  int jobs = 1;  // fits at once; the results do not depend on it
  std::filesystem::path out;  // empty: STUDY_DIR/compare
  int bootstrap_test = 0;     // replicates of the household bootstrap of the tests; 0: none
  std::uint64_t seed = 1;
  std::string version;
};

struct Column {
  std::string name, file;
  std::unique_ptr<model::Layout> layout;
  fit::FitSummary fit;
  std::vector<double> model_values;  // every moment of the grid, at the estimate
  std::vector<double> se;            // clustered, by parameter; NaN where there is none
  std::string se_note;               // why there are none, or what limits them
  std::optional<inference::ChiSquareTest> test;
  std::optional<BootstrapP> boot;    // the test's bootstrap p-value, when asked
  // The weighted sum of squares r'Wr against its law under the model (no inverse of
  // Omega; not under optimal weighting), with the used moments' Jacobian it rests on.
  std::optional<inference::WeightedSumTest> sum_test;
  Eigen::MatrixXd jacobian;
  std::size_t free = 0;
};

struct Pair {
  std::size_t restricted, wider;
  Nesting nesting;
  std::optional<inference::ChiSquareTest> test;
  std::optional<BootstrapP> boot;
  std::optional<inference::WeightedSumTest> sum_test;  // the difference of the two r'Wr
  std::string note;
};

struct Comparison {
  std::filesystem::path study;
  Weighting weighting = Weighting::counts;
  std::size_t moments = 0;  // with a count above 0: the ones fitted
  std::size_t households = 0;
  std::string inference_note;  // why there are no clustered errors or tests, when so
  int bootstrap = 0;           // replicates asked for the tests (0: the chi-square form only)
  std::uint64_t seed = 1;
  bool poor_inverse = false;   // some block has many moments per household: the weighted sums are read
  std::string bootstrap_note;  // why the bootstrap asked for gave no p-values
  bool sum_reported = false;   // the weighted sums are the tests to read (many moments per household)
  std::vector<Column> columns;
  std::vector<Pair> pairs;     // every ordered pair found nested
  std::vector<double> data;    // the study's moments
  std::vector<std::int64_t> count;
  core::Grid grid = core::Grid::batch();
  std::shared_ptr<const moments::MomentWeights> weights;  // the fits' weighting
};

// Reads each model file and joins it with the study's grid first, so that a bad file is
// refused before any fit (CompareError with bad_model, naming file and line).
Comparison compare_models(const std::filesystem::path& study, const std::vector<std::string>& model_files,
                          const CompareOptions& options);

// The files in the output directory, each written aside and renamed into place. Returns
// cli::exit_status::ok or plot_failure (log says why).
int write_comparison(const Comparison& c, const CompareOptions& options, std::string& log);

// Text of the outputs, for the writers and the tests.
std::string latex_table(const Comparison& c);
std::string html_page(const Comparison& c, bool figure);
std::string models_csv(const Comparison& c);
std::string estimates_csv(const Comparison& c);
std::string nested_csv(const Comparison& c);
std::string lag_csv(const Comparison& c);

}  // namespace hhinc::compare
