#pragma once
// Household panels drawn from the estimator's own model, so that the population moments
// of the panel are exactly the model moments of the vector used.
#include <cstdint>
#include <functional>
#include <string>
#include <span>
#include <vector>

namespace hhinc::model {
class Layout;
}

namespace hhinc::sim {

enum class PanelFormat { csv, csv_gz, dta };

struct PanelSimOptions {
  std::int64_t households = 0;
  std::uint64_t seed = 1;
  double attrition = 0;    // probability that a household leaves after each year
  int biennial_after = 0;  // calendar year after which odd years are not surveyed; 0: none
  PanelFormat format = PanelFormat::csv;
  int first_age = 25;      // age of cell 1
};

struct PanelRow {
  std::int64_t id;
  int year, age;  // calendar year, age in years
  double value;
};

// Every row of the panel, households in id order (ids 1..N), years ascending.
// Household i belongs to cohort c = (i - 1) mod 58, whose age cell 1 falls in year
// index c - 34 (-34..23), so that every age cell of every year is populated alike. Its income in year index t at age cell a is
//   alpha * |b0 p(t)| + z(a, t) + u(a, t),
// alpha standard normal; z = rho z(previous) + eta, z = eta at age cell 1; u = eps +
// theta1 eps(previous) + theta2 eps(two before), with no shocks before age cell 1; the
// shock sds of year t are |x(9) phi(t)| and |x(31) pi(t)|, year 1's for t < 1.
void simulate_panel(const std::vector<double>& x, const PanelSimOptions& options,
                    const std::function<void(const PanelRow&)>& row);

// The same for any model on any grid (the layout's): household i belongs to cohort
// (i - 1) mod (ages + years - 1), whose age cell 1 falls in year index
// (i - 1) mod (ages + years - 1) - (ages - 2). Its income at age cell a (t = a - 1) and
// year index y is alpha f(y) + beta t + z(a, y) + u(a, y) with alpha standard normal,
// (alpha, beta) with var beta = vph and cov = covph under random growth, z starting at
// z0 + eta (var z0 = vz0) and the transitory shock's variance sdeps(y)^2 + vepsage(a);
// years before the grid take its first year's sds. `options.first_age` is ignored: the
// grid's first age is cell 1's. For the batch model on the batch grid the rows are
// simulate_panel's, bit for bit.
void simulate_model_panel(const model::Layout& layout, std::span<const double> x, const PanelSimOptions& options,
                          const std::function<void(const PanelRow&)>& row);

// Writes STUDY_DIR/panel.csv, panel.csv.gz or panel.dta (columns id, year, age, value)
// and returns its path. Throws std::runtime_error naming the file when it cannot be written.
std::string write_panel(const std::string& study_dir, const std::vector<double>& x, const PanelSimOptions& options);
// The same for any model on any grid, drawn by simulate_model_panel.
std::string write_model_panel(const std::string& study_dir, const model::Layout& layout, std::span<const double> x,
                              const PanelSimOptions& options);

}  // namespace hhinc::sim
