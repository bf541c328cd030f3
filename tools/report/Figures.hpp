#pragma once
// The report's figures: data files, a gnuplot script and the SVG and PDF gnuplot draws.
#include <array>
#include <filesystem>
#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

#include "Parameters.hpp"
#include "report/Estimate.hpp"
#include "report/Inference.hpp"
#include "report/Tables.hpp"

namespace hhinc::report {

// The first age of the study's panel, from STUDY/panel.json when it has one. A manifest
// that cannot be read as one leaves the axis in age cells and says why.
std::optional<int> first_age(const std::filesystem::path& root, std::string& warnings);

// One figure: a data file written beside it and the gnuplot commands that draw it.
struct Figure {
  std::string name, title, xlabel, ylabel, plot;
  bool drawn = false;  // false when its data file has no value to draw
};

// The files a report may hold besides the tables and the page; removed before each report
// so that none is left from an earlier one.
inline constexpr const char* figure_names[] = {"fig-variance-by-year", "fig-variance-by-age",
                                               "fig-autocovariance-by-lag", "fig-shock-variances"};
inline constexpr const char* data_names[] = {"by-year.dat", "by-age.dat", "by-lag.dat", "shocks.dat"};

void remove_figures(const std::filesystem::path& out);

// The four figures of figure_names, drawn from their data files (data_names): drawn
// says whether the file has a value to draw.
Figure year_figure(bool drawn);
Figure age_figure(bool in_years, bool drawn);  // in_years: the age column, else age cells
Figure lag_figure(bool clustered, bool drawn);  // clustered: the band's title says so
Figure shocks_figure(bool drawn);

// A data row: the key and its values; `any` records whether a value is finite.
std::string data_row(const std::string& key, std::initializer_list<double> values, bool& any);

// figures.gp for the figures with data, and gnuplot run on it: 0, or the plot-failure
// status with what went wrong on log.
int draw_figures(const std::filesystem::path& out, const std::vector<Figure>& figs, std::string& log);

// The figures' data files and script, fixed names inside the report directory, drawn by
// gnuplot as SVG and PDF. Unidentified values and years without moments are written NaN,
// which gnuplot draws as gaps.
// status: 0, or gnuplot's failure (the message on log).
std::vector<Figure> write_figures(const std::filesystem::path& out, const Estimate& e, const Summaries& s,
                                  const StandardErrors& se, std::optional<int> first_age,
                                  const std::optional<std::array<double, param::nlags + 1>>& lag_variance,
                                  int& status, std::string& log);

}  // namespace hhinc::report
