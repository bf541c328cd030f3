/*
 * Turns the summaries of an estimate into four gnuplot data files, one script and the pictures
 * drawn from it. write_figures writes each data file, notes whether it holds a finite value, and
 * pairs it with a Figure whose plot text reads that file by column number; draw_figures then joins
 * the plot texts into figures.gp and runs gnuplot. The column order in write_figures and the
 * "using" numbers in the figure functions must therefore change together. first_age supplies the
 * optional age axis, and its result is passed in by the caller.
 */
#include "report/Figures.hpp"

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>
#include <sstream>

#include "ParameterVector.hpp"
#include "report/Identification.hpp"
#include "platform/NumberFormat.hpp"
#include "platform/Gnuplot.hpp"
#include "platform/TextFile.hpp"
#include "study/Study.hpp"

namespace hhinc::report {

namespace fs = std::filesystem;

namespace {
constexpr double nan = std::numeric_limits<double>::quiet_NaN();
using param::nages;
using param::nlags;
using param::nyears;
}  // namespace

// The first age of the study's panel, from STUDY/panel.json when it has one. A manifest
// that cannot be read as one leaves the axis in age cells and says why.
std::optional<int> first_age(const fs::path& root, std::string& warnings) {
  const fs::path manifest = study::Study(root).manifest_file();
  std::error_code ec;
  if (!fs::exists(manifest, ec)) return std::nullopt;
  // Returns nullopt itself, so a bad manifest is reported and given up in one statement; the text
  // is appended, which keeps earlier warnings.
  const auto warn = [&](const std::string& why) {
    warnings += "hhinc-report: warning: " + manifest.string() + ": " + why + "; the age axis shows age cells\n";
    return std::nullopt;
  };
  if (!fs::is_regular_file(manifest, ec)) return warn("not a file");
  const std::optional<std::string> text = read_whole_file(manifest);
  if (!text) return warn("cannot be read");
  nlohmann::json doc;
  try {
    doc = nlohmann::json::parse(*text);
  } catch (const nlohmann::json::parse_error& err) {
    return warn("not valid JSON (at byte " + std::to_string(err.byte) + ")");
  }
  // hhinc-moments writes the first age as options.first_age.
  if (!doc.is_object()) return warn("not a JSON object");
  const auto options = doc.find("options");
  // A manifest without options, or below without first_age, is not an error: the age is just
  // unknown and no warning is given.
  if (options == doc.end()) return std::nullopt;
  if (!options->is_object()) return warn("\"options\" is not a JSON object");
  const auto it = options->find("first_age");
  if (it == options->end()) return std::nullopt;
  // The JSON library holds 25.0 as a float, so it is refused although its value is whole.
  if (!it->is_number() || it->is_number_float())
    return warn("\"options.first_age\" is not a whole number of years");
  // hhinc-moments takes first ages 0 to 200.
  const bool in_range = it->is_number_unsigned() ? it->get<std::uint64_t>() <= 200
                                                 : it->get<std::int64_t>() >= 0 && it->get<std::int64_t>() <= 200;
  // The range was tested in 64 bits, before the narrowing to int below: 4294967321 is refused
  // here, where a 32-bit int would have wrapped it to 25. A negative number is held as signed,
  // which is why the test has two branches.
  if (!in_range) return warn("\"options.first_age\" is not an age from 0 to 200");
  return it->get<int>();
}

// gnuplot in the report directory; its messages go to figures.log, kept only on failure.
int run_gnuplot(const fs::path& dir, std::string& log) {
  // An empty answer means success; otherwise it is the reason, which goes to the log.
  const std::string why = platform::run_gnuplot(dir, "figures.gp", "figures.log");
  if (why.empty()) return 0;
  log += "hhinc-report: " + why + "\n";
  return cli::exit_status::plot_failure;
}

// Returns an exit status: 0 when gnuplot succeeds or no figure has anything to draw, else the plot
// failure status. The script is written in either case, but gnuplot is started only for at least
// one drawn figure.
int draw_figures(const fs::path& out, const std::vector<Figure>& figs, std::string& log) {
  // Titles above the plot area and the legend to its right, so that neither covers data.
  std::string gp = "set grid\nset style data linespoints\nset key outside right top vertical\n";
  // Adds one pass over the figures for a terminal, so the script holds each drawn figure twice, as
  // SVG and as PDF. Titles and labels go into double-quoted gnuplot strings as they stand and must
  // not contain quotes, and each plot text must end in a newline to keep the next command apart.
  const auto draw = [&](const std::string& terminal, const std::string& ext) {
    gp += terminal + "\n";
    for (const Figure& f : figs) {
      if (!f.drawn) continue;
      gp += "set output \"" + f.name + ext + "\"\nset title \"" + f.title + "\"\nset xlabel \"" + f.xlabel +
            "\"\nset ylabel \"" + f.ylabel + "\"\n" + f.plot;
    }
    // A bare "set output" closes the last picture, so it is complete before the next terminal is
    // set.
    gp += "set output\n";
  };
  draw("set terminal svg size 800,440 dynamic font \"sans,12\" background \"#ffffff\"", ".svg");
  draw("set terminal pdfcairo size 6.5in,3.5in font \"sans,9\" linewidth 1.5", ".pdf");
  write_text_file(out / "figures.gp", gp);
  return std::any_of(figs.begin(), figs.end(), [](const Figure& f) { return f.drawn; }) ? run_gnuplot(out, log) : 0;
}

// Without this, a figure that is skipped for want of finite values could leave its picture from an
// earlier run in the directory. Removal is best effort: a file that is not there is no error, and
// other failures are dropped with ec.
void remove_figures(const fs::path& out) {
  std::error_code ec;
  for (const char* f : figure_names)
    for (const char* ext : {".svg", ".pdf"}) fs::remove(out / (std::string(f) + ext), ec);
  for (const char* f : data_names) fs::remove(out / f, ec);
  fs::remove(out / "figures.gp", ec);
  fs::remove(out / "figures.log", ec);
}

// A data row: the key and its values; `any` records whether a value is finite.
std::string data_row(const std::string& key, std::initializer_list<double> values, bool& any) {
  std::string line = key;
  for (double v : values) {
    line += ' ';
    line += format::full_precision(v);
    // The flag is only ever raised here, so the caller must reset it before each file. The key
    // does not count: a file of years with nothing but NaN beside them leaves it false and its
    // figure undrawn.
    any = any || std::isfinite(v);
  }
  return line + "\n";
}

Figure year_figure(bool any) {
  return {"fig-variance-by-year", "Variance of log income by calendar year", "calendar year",
                  "variance (count-weighted over age cells)",
                  "plot \"by-year.dat\" using 1:2 title \"data\" pt 7 lc rgb \"#000000\" lw 2, \\\n"
                  "     \"\" using 1:3 title \"model\" lc rgb \"#c0392b\" lw 2, \\\n"
                  "     \"\" using 1:4 title \"fixed effect\" dt 2 lc rgb \"#2471a3\", \\\n"
                  "     \"\" using 1:5 title \"persistent\" dt 2 lc rgb \"#229954\", \\\n"
                  "     \"\" using 1:6 title \"transitory\" dt 2 lc rgb \"#b7950b\"\n",
                  any};
}

// Column 2 of by-age.dat is NaN throughout without a first age, so the axis must then use the cell
// number in column 1.
Figure age_figure(bool in_years, bool any) {
  const std::string age_column = in_years ? "2" : "1";
  return {"fig-variance-by-age", "Variance of log income by age", in_years ? "age (years)" : "age cell",
                  "variance (count-weighted over years)",
                  "plot \"by-age.dat\" using " + age_column + ":3 title \"data\" pt 7 lc rgb \"#000000\" lw 2, \\\n" +
                      "     \"\" using " + age_column + ":4 title \"model\" lc rgb \"#c0392b\" lw 2\n",
                  any};
}

// The band comes first in the plot command because gnuplot paints in order: the data and model
// lines then lie on top of the fill.
Figure lag_figure(bool clustered, bool any) {
  return {"fig-autocovariance-by-lag", "Autocovariance of log income by lag", "lag (years)",
                  "autocovariance (count-weighted)",
                  "plot \"by-lag.dat\" using 1:4:5 with filledcurves fc rgb \"#f5b7b1\" fs solid 0.5 title \"model, 95% band " +
                      std::string(clustered ? "(clustered by household)" : "(independent moments)") + "\", \\\n"
                  "     \"\" using 1:2 title \"data\" pt 7 lc rgb \"#000000\" lw 2, \\\n"
                  "     \"\" using 1:3 title \"model\" lc rgb \"#c0392b\" lw 2\n",
                  any};
}

Figure shocks_figure(bool any) {
  return {"fig-shock-variances", "Year profiles of the variance components", "calendar year", "variance",
                  "plot \"shocks.dat\" using 1:2 title \"fixed effect (vfe)\" lc rgb \"#2471a3\" lw 2, \\\n"
                  "     \"\" using 1:3 title \"persistent shock (veta)\" lc rgb \"#229954\" lw 2, \\\n"
                  "     \"\" using 1:4 title \"transitory shock (vepsyear)\" lc rgb \"#b7950b\" lw 2\n",
                  any};
}

// The figures' data files and script, fixed names inside the report directory, drawn by
// gnuplot as SVG and PDF. Unidentified values and years without moments are written NaN,
// which gnuplot draws as gaps.
std::vector<Figure> write_figures(const fs::path& out, const Estimate& e, const Summaries& s,
                                  const StandardErrors& se, std::optional<int> first_age,
                                  const std::optional<std::array<double, nlags + 1>>& lag_variance, int& status,
                                  std::string& log) {
  const Components& c = e.components;
  const IdentifiedProfiles id = identified_profiles(se);
  // Blanks a value that is not identified, so that the plot shows a gap instead of an arbitrary
  // number.
  const auto when = [](bool ok, double v) { return ok ? v : nan; };
  std::vector<Figure> figs;

  bool any = false;
  std::string dat = "# year data model fixed_effect persistent transitory: count-weighted means of the year's\n"
                    "# variances over age cells; NaN where the year has none or the value is not identified\n";
  for (int y = 1; y <= nyears; ++y) {
    const auto at = static_cast<std::size_t>(y);
    const Mean& v = s.by_year[at];
    // Only the three components are masked by identification; the data and model variances are
    // written as they are.
    dat += data_row(std::to_string(y + param::baseyear),
               {v.of(v.data), v.of(v.model), when(id.vfe[at], v.of(v.fe)), when(id.persistent[at], v.of(v.pers)),
                when(id.transitory[at], v.of(v.trans))},
               any);
  }
  write_text_file(out / "by-year.dat", dat);
  figs.push_back(year_figure(any));

  any = false;
  dat = "# age_cell age data model: count-weighted means of the variances over years; age in years\n"
        "# from the study's panel.json (NaN without one)\n";
  for (int a = 1; a <= nages; ++a) {
    const Mean& v = s.by_age[static_cast<std::size_t>(a)];
    // Cell 1 is the first age itself: with a first age of 25, cell 3 is written as 27.
    const std::string years = first_age ? std::to_string(*first_age + a - 1) : "NaN";
    dat += data_row(std::to_string(a) + " " + years, {v.of(v.data), v.of(v.model)}, any);
  }
  write_text_file(out / "by-age.dat", dat);
  figs.push_back(age_figure(first_age.has_value(), any));

  any = false;
  dat = "# lag data model band_low band_high: count-weighted means of the autocovariances; the\n" +
        std::string(lag_variance
                        ? "# band is the model mean plus or minus 1.96 times the sd of the data mean, clustered by\n"
                          "# household (from the panel: the households' influence on the moments)\n"
                        : "# band is the model mean plus or minus 1.96 sqrt(s2 / sum of counts), which assumes\n"
                          "# independent moments\n");
  for (int l = 1; l <= nlags; ++l) {
    const Mean& v = s.by_lag[static_cast<std::size_t>(l)];
    // Such a lag gets no row at all, which also keeps a zero weight out of the division below.
    if (v.weight <= 0) continue;
    // Under the classical assumption a moment's data value has variance s2 / nobs, so the
    // count-weighted mean has variance s2 / (sum of counts). A panel's moments share
    // households: then the mean's variance is the households' clustered one.
    const double variance = lag_variance ? (*lag_variance)[static_cast<std::size_t>(l)] : se.s2 / v.weight;
    // With s2 = 4 and counts summing to 400 the variance is 0.01, the sd 0.1 and the half-width
    // 0.196. A variance that is NaN blanks the band columns only, and the data and model points
    // remain.
    const double band = 1.96 * std::sqrt(variance);
    dat += data_row(std::to_string(l), {v.of(v.data), v.of(v.model), v.of(v.model) - band, v.of(v.model) + band}, any);
  }
  write_text_file(out / "by-lag.dat", dat);
  figs.push_back(lag_figure(lag_variance.has_value(), any));

  any = false;
  dat = "# year vfe veta vepsyear: the variances of the fixed effect and the two shocks; NaN where\n"
        "# not identified\n";
  for (int y = 1; y <= nyears; ++y) {
    const auto at = static_cast<std::size_t>(y);
    // Each profile has its own identification flag, so one year can show some variances and leave
    // others as gaps.
    dat += data_row(std::to_string(y + param::baseyear),
               {when(id.vfe[at], c.vfe(y)), when(id.veta[at], c.veta(y)), when(id.veps[at], c.vepsyear(y))}, any);
  }
  write_text_file(out / "shocks.dat", dat);
  figs.push_back(shocks_figure(any));

  // All four data files must be written by now, since gnuplot reads them during this call. The
  // figures are returned even if drawing fails, so the caller has to look at status as well.
  status = draw_figures(out, figs, log);
  return figs;
}

}  // namespace hhinc::report
