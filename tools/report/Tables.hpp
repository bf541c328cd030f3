#pragma once
// The report's tables: estimates.csv, small-cells.csv, estimates.tex and moments.csv,
// with the count-weighted summaries of the moments that the figures and the page show.
#include <array>
#include <filesystem>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "Parameters.hpp"
#include "report/Estimate.hpp"
#include "report/Inference.hpp"
#include "report/PanelErrors.hpp"

namespace hhinc::report {

// The value shown for x(i): the model cannot see the sign of a parameter it uses only
// squared, so the table shows its size.
double shown(const Estimate& e, int i);

// The bootstrap's columns of parameter j, NaN without a bootstrap.
struct BootColumns {
  double sd = std::numeric_limits<double>::quiet_NaN(), p025 = sd, p975 = sd;
};
BootColumns boot_columns(const std::optional<BootstrapSummary>& boot, std::size_t j);

// x(i) is a shock's level or one of its factors, and their split is degenerate in the
// bootstrap: its spread is not reported.
bool boot_split_degenerate(const BootstrapSummary& b, int i);

void write_estimates(const std::filesystem::path& out, const Estimate& e, const StandardErrors& se,
                     const std::optional<BootstrapSummary>& boot);
// small-cells.csv: of each parameter's classical variance, the share from small cells, and
// whether the page marks it.
void write_small_cells(const std::filesystem::path& out, const StandardErrors& se, const std::vector<int>& marked);
// A number for LaTeX: digits significant, a power of ten in math, "--" when not finite.
std::string tex_number(double v, int digits);

// The headline parameters with every error the study has, as a booktabs table for a paper.
void write_latex(const std::filesystem::path& out, const Estimate& e, const StandardErrors& se,
                 const std::optional<BootstrapSummary>& boot);

// Count-weighted means of data and model moments, by a key of the moment.
struct Mean {
  double weight = 0, data = 0, model = 0, fe = 0, pers = 0, trans = 0;
  void add(double w, double d, double mo) {
    weight += w;
    data += w * d;
    model += w * mo;
  }
  double of(double s) const { return weight > 0 ? s / weight : std::numeric_limits<double>::quiet_NaN(); }
};

// Count-weighted means over the moments with a count, by year, age cell and lag, and the
// squared errors by lag, as the figures and the page show them.
struct Summaries {
  std::array<Mean, param::nyears + 1> by_year{};
  std::array<Mean, param::nages + 1> by_age{};
  std::array<Mean, param::nlags + 1> by_lag{};
  std::array<double, param::nlags + 1> sq_by_lag{}, count_by_lag{};
  std::array<bool, param::nyears + 1> year_has_moments{};  // any moment with a count ends in the year
};

// moments.csv, moment by moment, and the summaries of the same pass.
Summaries write_moments(const std::filesystem::path& out, const Estimate& e);

}  // namespace hhinc::report
