// Writes a study directory of simulated moments from the estimator's own model, so that
// `cd STUDY_DIR/run && hhinc` runs at once. See --help.
#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <tuple>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "MakeGuess.hpp"
#include "ObjFunction.hpp"
#include "Profiles.hpp"
#include "platform/Command.hpp"
#include "platform/FpMode.hpp"
#include "SimTruth.hpp"
#include "sim/PanelSim.hpp"
#include "model/GeneralModel.hpp"
#include "model/Layout.hpp"
#include "study/GridFile.hpp"
#include "study/Study.hpp"

namespace {

using namespace hhinc;
using param::nages;
using param::nyears;

// main also puts this synopsis in front of help_text, so --help shows both. Its three forms match
// the ways simulate can end: moments of the batch model, moments of a model file or another grid,
// and a panel.
const char* const usage_text =
    "usage: hhinc-sim [--params FILE | --start] [--seed N] [--noise S] [--shuffle]\n"
    "                 [--layout lines|oneline|commas] [--force] STUDY_DIR\n"
    "       hhinc-sim --model FILE [--years A:B] [--ages A:B] [--max-lag L] [--seed N]\n"
    "                 [--noise S] [--shuffle] [--layout L] [--force] STUDY_DIR\n"
    "       hhinc-sim --panel N [--params FILE | --start] [--seed N] [--attrition P]\n"
    "                 [--model FILE] [--years A:B] [--ages A:B] [--max-lag L]\n"
    "                 [--biennial-after YEAR] [--format csv|csv.gz|dta] [--force] STUDY_DIR\n";

// The counts in this text follow from the batch grid: 36 ages times 23 years give the 828
// variances, summing min(a, y) over those cells gives 7912 moments, and 36 + 23 - 1 gives the 58
// cohorts. The 53 parameters are 8 + 1 + 21 + 1 + 22 in the order listed under --params. Change
// the grid or the parameter order and these figures must change too.
const char* const help_text =
    "Simulates the 7912 moments of log household income that hhinc estimates from, using\n"
    "hhinc's own model, and lays out a study directory:\n"
    "  STUDY_DIR/inputdata/hhinc/{age,year,cov,lag,nobs}.txt  the moments\n"
    "  STUDY_DIR/quilloutput/hhinc/                           empty, for the results\n"
    "  STUDY_DIR/run/                                         where to run hhinc\n"
    "  STUDY_DIR/truth.txt                                    the 53 parameters used\n"
    "\n"
    "The moment set is complete: every age cell a = 1..36, year index y = 1..23 (calendar\n"
    "year y + 1986) and lag l = 0..min(a - 1, y - 1), 828 variances and 7084\n"
    "autocovariances. Observation counts look like a household panel: a few hundred per\n"
    "cell, fewer at long lags, never below 20. Each value is the model moment plus Gaussian\n"
    "noise of standard deviation S / sqrt(count), written with 17 significant digits, so\n"
    "with --noise 0 the residuals at the true vector are exactly 0.\n"
    "\n"
    "Options:\n"
    "  --params FILE  the true vector: 53 numbers separated by blanks, commas or line ends,\n"
    "                 in the estimator's order (rho, theta1, theta2, b0..b4, sd of the\n"
    "                 persistent shock in year 1, its factors for years 2..22, sd of the\n"
    "                 transitory shock in year 1, its factors for years 2..23)\n"
    "  --start        the estimator's own starting vector as the true vector\n"
    "                 (default: the built-in vector, rho 0.97, theta1 0.25, theta2 0.1,\n"
    "                 b0 0.45 with a small year trend, persistent sd 0.13 with factors\n"
    "                 0.9..1.3, transitory sd 0.2 with factors 0.8..1.4)\n"
    "  --seed N       seed of the random draws (default 1); same seed, same files\n"
    "  --noise S      noise scale (default 0.5); 0 for exact model moments\n"
    "  --shuffle      write the moments in a random order\n"
    "  --layout L     lines: one value a line (default); oneline: all values on one line;\n"
    "                 commas: values separated by commas and blanks, a few to a line\n"
    "  --force        write over a study's moment files (or, with --panel, a panel file)\n"
    "                 already in STUDY_DIR; without it they are kept and nothing is written\n"
    "  --model FILE   moments of the model FILE describes (see hhinc --print-model and\n"
    "                 docs/model.md) at its start values, the model file's [parameters.NAME]\n"
    "                 start = ... (truth.txt: one \"name value\" a line)\n"
    "  --years A:B --ages A:B --max-lag L   a grid of the study's own: calendar years A..B,\n"
    "                 one-year age cells from age A to B, lags up to L (default the batch\n"
    "                 grid: 1987:2009, 25:60, 25), recorded in inputdata/hhinc/grid.json;\n"
    "                 the counts follow the same rule by age cell, year and lag\n"
    "  --help         this text; --version the version\n"
    "Options go before or after STUDY_DIR; each at most once.\n"
    "\n"
    "With --panel N, writes a household panel instead of moments: STUDY_DIR/panel.csv\n"
    "(or panel.csv.gz, panel.dta), columns id, year, age, value, one row per household and\n"
    "year, and STUDY_DIR/truth.txt; `hhinc-moments STUDY_DIR/panel.csv STUDY_DIR` then makes\n"
    "the moments. The N households (ids 1..N) are spread evenly over 58 cohorts, so every\n"
    "age cell (ages 25..60) of every year 1987..2009 is populated. Each income is drawn\n"
    "from the model itself: a fixed effect alpha |b0 p(y)| with alpha standard normal; a\n"
    "persistent part z = rho z(year before) + eta, starting at age cell 1 with no history;\n"
    "a transitory part eps + theta1 eps(year before) + theta2 eps(two before), with no shocks\n"
    "before age cell 1; shock sds of year y are |sd1 factor(y)|, year 1's before 1987. So\n"
    "the panel's population moments are exactly the model moments of the true vector.\n"
    "With --model FILE and/or --years A:B --ages A:B (the largest lag does not shape a\n"
    "panel), the panel is drawn from that model on that grid at the model file's starts\n"
    "(the batch model's without a file), its households spread over the ages + years - 1\n"
    "cohorts of the grid; truth.txt names each parameter. hhinc-moments --years A:B\n"
    "--ages A:B (or its default, the grid of the panel) then makes its moments.\n"
    "  --panel N           the number of households\n"
    "  --attrition P       each household leaves after each year with probability P (0)\n"
    "  --biennial-after Y  no rows in the odd years after calendar year Y\n"
    "  --format F          csv (default), csv.gz or dta (Stata, through ReadStat)\n"
    "\n"
    "--force writes over a study's moment files or a panel file (else status 7).\n";

// Being noreturn, this can stand as the last word of a check: the code after each call relies on
// the value having passed.
[[noreturn]] void usage_error(const std::string& why) { throw cli::UsageError(why); }

// A file that cannot be written, with the system's reason.
[[noreturn]] void io_error(const std::string& what) {
  // The reason comes from errno, so this must be called straight after the call that failed,
  // before another library call can change it.
  throw cli::CommandError(cli::exit_status::cannot_write, what + ": " + std::strerror(errno));
}

bool exists(const std::string& path) {
  std::error_code ec;
  // A path that may not be looked into (EACCES) counts as existing, so the caller refuses to write
  // instead of assuming the place is free. Other lookup errors count as absent, and the later
  // write then reports them.
  return std::filesystem::exists(path, ec) || ec.value() == EACCES;
}

// Nothing is written over a panel or a study without --force.
[[noreturn]] void refuse(const std::string& what) {
  throw cli::CommandError(cli::exit_status::other_work, what + ": nothing written; give --force to write over it, or another STUDY_DIR");
}

// STUDY/truth.txt: the parameters drawn from, one a line, to 17 significant digits.
void write_truth(const std::string& study, const std::vector<double>& truth, const std::vector<std::string>& names = {}) {
  // The directory must exist already, since nothing here creates it; simulate calls this after the
  // data files are written. When names is not empty it must be as long as truth, because both are
  // read with the same index. Seventeen significant digits let each double be read back exactly.
  const std::string path = study + "/" + study::truth_name;
  std::FILE* f = std::fopen(path.c_str(), "w");
  if (!f) io_error("cannot write " + path);
  // The batch model's 53 values one a line; another model's as "name value".
  for (std::size_t i = 0; i < truth.size(); ++i)
    if (names.empty()) std::fprintf(f, "%.17g\n", truth[i]);
    else std::fprintf(f, "%s %.17g\n", names[i].c_str(), truth[i]);
  // Buffered text may reach the disk only at the close, so a full disk can show up here and not at
  // the prints.
  if (std::fclose(f) != 0) io_error("cannot write " + path);
}

// Uniform (0, 1) and standard normal draws from a generator whose sequence the C++
// standard fixes, so that a seed gives the same files everywhere.
class Draws {
public:
  // The engine's outputs are fixed by the standard, but those of std::normal_distribution and
  // std::shuffle are not, which is why the conversions below are written out by hand.
  explicit Draws(std::uint64_t seed) : gen_(seed) {}
  // The top 53 bits of an output, as many as a double holds, are moved up by half a step and
  // scaled by 2^-53. The smallest result is therefore 2^-54 and not 0, which normal() needs for
  // its logarithm.
  double uniform() { return (static_cast<double>(gen_() >> 11) + 0.5) * 0x1.0p-53; }
  // Box-Muller transform, keeping the cosine half alone and dropping its sine partner. Each call
  // thus uses up exactly two generator outputs and the class holds no state besides the generator.
  // As u1 is at least 2^-54, a draw stays within about 8.65 of zero.
  double normal() {
    const double u1 = uniform(), u2 = uniform();
    return std::sqrt(-2.0 * std::log(u1)) * std::cos(2.0 * M_PI * u2);
  }
  // n must be above 0, since a remainder by zero is undefined; the shuffle passes i + 1, which is
  // at least 2.
  std::uint64_t below(std::uint64_t n) { return gen_() % n; }

private:
  std::mt19937_64 gen_;
};

std::vector<double> read_params(const std::string& file) {
  std::ifstream in(file);
  if (!in) usage_error("cannot read the parameter file " + file);
  std::stringstream text;
  text << in.rdbuf();
  std::string s = text.str();
  std::replace(s.begin(), s.end(), ',', ' ');
  std::istringstream words(s);
  std::vector<double> x;
  for (std::string w; words >> w;) {
    char* end = nullptr;
    errno = 0;
    const double v = std::strtod(w.c_str(), &end);
    // The whole word must be used up, so "0.5x" is refused. strtod also accepts "inf" and "nan",
    // which the finite test turns away. No test for an empty word is needed, as the stream does
    // not deliver one.
    if (*end != '\0' || errno == ERANGE || !std::isfinite(v)) usage_error("not a number in " + file + ": " + w);
    x.push_back(v);
  }
  // The vector is read by position, so one number too many or too few would shift the meaning of
  // the rest; the count must match exactly.
  if (x.size() != static_cast<std::size_t>(param::npar))
    usage_error(file + " holds " + std::to_string(x.size()) + " numbers, not 53");
  return x;
}

void make_dirs(const std::string& path) {
  std::error_code ec;
  std::filesystem::create_directories(path, ec);
  if (ec) {
    // The error_code form of create_directories reports through ec and not errno, so the code is
    // copied over for io_error to print. A directory that already exists is no error.
    errno = ec.value();
    io_error("cannot create " + path);
  }
}

// One moment: age cell a and year index y, both counted from 1, the lag l in years, and the number
// of observations. Keeping them in one record lets the shuffle move a moment as a whole.
struct Moment {
  int a, y, l, nobs;
  // Holds 0 from the time the counts are drawn until the model moment and its noise are filled in.
  double value;
};

// How values are separated within a moment file; the numbers themselves are the same in each case.
// This is a different type from model::Layout, which simulate also uses.
enum class Layout { lines, oneline, commas };

// Writes one field of every moment to its own file, with text_of turning a moment into its text.
// simulate calls it five times on the same vector, so the k-th values of the five files belong to
// one moment; ms must not be reordered between those calls.
template <class F>
void write_column(const std::string& path, const std::vector<Moment>& ms, Layout layout, F text_of) {
  std::FILE* f = std::fopen(path.c_str(), "w");
  if (!f) io_error("cannot write " + path);
  for (std::size_t i = 0; i < ms.size(); ++i) {
    const std::string t = text_of(ms[i]);
    // The last value is followed by a line end and no separator, so a reader does not find an
    // empty value at the end.
    const bool last = i + 1 == ms.size();
    switch (layout) {
      case Layout::lines:
        std::fprintf(f, "%s\n", t.c_str());
        break;
      case Layout::oneline:
        std::fprintf(f, "%s%s", t.c_str(), last ? "\n" : " ");
        break;
      case Layout::commas:
        // Seven values go on a line, and the separator alternates between "," after even positions
        // and " , " after odd ones. The first line reads v0,v1 , v2,v3 , v4,v5 , v6, and the list
        // goes on below.
        std::fprintf(f, "%s%s", t.c_str(), last ? "\n" : (i % 7 == 6 ? ",\n" : (i % 2 ? " , " : ",")));
        break;
    }
  }
  if (std::fclose(f) != 0) io_error("cannot write " + path);
}

// "A:B" as two whole numbers A <= B.
std::pair<int, int> range_option(const std::string& opt, const std::string& v) {
  // The text is split at the first colon. A second one stays in the right half, where the check
  // for unread characters refuses it.
  const std::size_t colon = v.find(':');
  char* end = nullptr;
  if (colon == std::string::npos) usage_error(opt + " needs FIRST:LAST, not " + v);
  const std::string a = v.substr(0, colon), b = v.substr(colon + 1);
  const long x = std::strtol(a.c_str(), &end, 10);
  // strtol reads an empty text as 0 with nothing left over, so ":60" has to be caught by the
  // separate test for an empty half.
  if (a.empty() || *end != '\0') usage_error(opt + " needs FIRST:LAST, not " + v);
  const long y = std::strtol(b.c_str(), &end, 10);
  // With x no greater than y, testing the low end of x and the high end of y bounds both. That
  // keeps the casts to int exact and the later last - first + 1 from overflowing. A number too
  // large for long is clamped by strtol and fails the same test, so errno need not be read.
  if (b.empty() || *end != '\0' || y < x || x < -100000 || y > 100000) usage_error(opt + " needs FIRST:LAST with FIRST <= LAST, not " + v);
  return {static_cast<int>(x), static_cast<int>(y)};
}

}  // namespace

// Reads all options first, then checks how they combine, so their order on the command line does
// not matter. After that it takes one of three ways: a panel from a general model, a panel from
// the batch vector, or the moment files. Refusals to overwrite come before anything is written.
int simulate(const cli::CommandLine& cl) {
  fpmode::set_flush_to_zero();
  std::vector<double> truth = sim::builtin_truth();
  std::uint64_t seed = 1;
  double noise = 0.5;
  bool shuffle = false, have_params = false, have_start = false;
  Layout layout = Layout::lines;
  std::string study;
  sim::PanelSimOptions panel;
  // Set by --noise, --shuffle and --layout, which shape moment files alone, so that either panel
  // branch can reject them even when given at their default values.
  bool moment_options = false;

  bool force = false;
  std::string model_file;
  core::Grid grid = core::Grid::batch();
  // The bounds start from the batch grid, so a lone --years 1990:2000 keeps ages 25 to 60 and the
  // largest lag of 25.
  int first_year = grid.first_year(), last_year = grid.last_year(), first_age = grid.first_age(),
      last_age = grid.first_age() + grid.ages() - 1, max_lag = grid.max_lag();
  // Records that a grid option was given, not that the grid differs. With --panel, even --years
  // 1987:2009 therefore takes the general branch, whose truth.txt carries names.
  bool grid_options = false;
  for (const auto& [arg, v] : cl.options()) {
    if (arg == "--force") {
      force = true;
    } else if (arg == "--model") {
      model_file = v;
    } else if (arg == "--years") {
      std::tie(first_year, last_year) = range_option("--years", v);
      grid_options = true;
    } else if (arg == "--ages") {
      std::tie(first_age, last_age) = range_option("--ages", v);
      grid_options = true;
    } else if (arg == "--max-lag") {
      char* end = nullptr;
      const long l = std::strtol(v.c_str(), &end, 10);
      if (v.empty() || *end != '\0' || l < 0 || l > 199) usage_error("bad largest lag: " + v + " (0 to 199)");
      max_lag = static_cast<int>(l);
      grid_options = true;
    } else if (arg == "--params") {
      truth = read_params(v);
      have_params = true;
    } else if (arg == "--start") {
      const auto s = starting_vector(makeguess());
      truth.assign(s.begin(), s.end());
      have_start = true;
    } else if (arg == "--seed") {
      char* end = nullptr;
      errno = 0;
      const unsigned long long n = std::strtoull(v.c_str(), &end, 10);
      // strtoull accepts a minus sign and wraps round, so "-1" would become 18446744073709551615;
      // hence the test of the first character. An overflow returns the largest value and shows
      // only in errno, which is why errno is cleared before the call.
      if (v.empty() || *end != '\0' || errno == ERANGE || v[0] == '-') usage_error("bad seed: " + v);
      seed = n;
    } else if (arg == "--noise") {
      moment_options = true;
      char* end = nullptr;
      noise = std::strtod(v.c_str(), &end);
      if (v.empty() || *end != '\0' || !std::isfinite(noise) || noise < 0) usage_error("bad noise: " + v);
    } else if (arg == "--panel") {
      char* end = nullptr;
      errno = 0;
      const long long n = std::strtoll(v.c_str(), &end, 10);
      // Refusing counts below 1 lets the code further down take households > 0 as the sign of a
      // panel run.
      if (v.empty() || *end != '\0' || errno == ERANGE || n < 1) usage_error("bad panel size: " + v);
      panel.households = n;
    } else if (arg == "--attrition") {
      char* end = nullptr;
      panel.attrition = std::strtod(v.c_str(), &end);
      // Written as a negated range so that "nan", for which both comparisons are false, is refused
      // as well. A probability of exactly 1 is refused too.
      if (v.empty() || *end != '\0' || !(panel.attrition >= 0 && panel.attrition < 1)) usage_error("bad attrition: " + v);
    } else if (arg == "--biennial-after") {
      char* end = nullptr;
      const long y = std::strtol(v.c_str(), &end, 10);
      if (v.empty() || *end != '\0' || y < 1 || y > 9999) usage_error("bad year: " + v);
      // Year 0 is not accepted, which leaves 0 free to mean that the option was not given.
      panel.biennial_after = static_cast<int>(y);
    } else if (arg == "--format") {
      if (v == "csv") panel.format = sim::PanelFormat::csv;
      else if (v == "csv.gz") panel.format = sim::PanelFormat::csv_gz;
      else if (v == "dta") panel.format = sim::PanelFormat::dta;
      else usage_error("bad format: " + v);
    } else if (arg == "--shuffle") {
      shuffle = true;
      moment_options = true;
    } else if (arg == "--layout") {
      moment_options = true;
      if (v == "lines") layout = Layout::lines;
      else if (v == "oneline") layout = Layout::oneline;
      else if (v == "commas") layout = Layout::commas;
      else usage_error("bad layout: " + v);
    }
  }
  if (cl.positional().size() > 1) usage_error("more than one study directory");
  if (!cl.positional().empty()) study = cl.positional()[0];
  if (have_params && have_start) usage_error("--params and --start exclude each other");
  if (study.empty()) usage_error("no study directory");
  if (!model_file.empty() && (have_params || have_start))
    usage_error("--model takes its true values from the model file's starts: no --params or --start");
  if (grid_options) {
    try {
      // Grid takes a first value and a count, so both ends are included: 1987:2009 gives 23 years
      // and 25:60 gives 36 ages.
      grid = core::Grid(first_year, last_year - first_year + 1, first_age, last_age - first_age + 1, max_lag);
    } catch (const std::invalid_argument& e) {
      usage_error(std::string("bad grid: ") + e.what());
    }
  }
  // A panel of any model on any grid: the model file's starts (the batch model's on the
  // batch grid without a file) are the truth.
  if (panel.households > 0 && (grid_options || !model_file.empty())) {
    if (moment_options) usage_error("--noise, --shuffle and --layout do not apply to --panel");
    if (have_params || have_start) usage_error("a panel on a grid of its own takes the model's starts: no --params or --start");
    std::optional<model::Layout> general;
    try {
      general.emplace(model_file.empty() ? model::ModelSpec::batch() : model::read_model(model_file), grid);
    } catch (const model::ModelError& e) {
      usage_error(e.what());
    } catch (const std::invalid_argument& e) {
      usage_error(e.what());
    }
    const std::vector<double> x = general->start();
    std::vector<std::string> names;
    // write_truth pairs names and values by index, so the names are collected in the order of the
    // model's parameters, the order of x.
    for (const auto& p : general->parameters()) names.push_back(p.name);
    panel.seed = seed;
    const char* const ext = panel.format == sim::PanelFormat::csv ? "csv" : panel.format == sim::PanelFormat::csv_gz ? "csv.gz" : "dta";
    const std::string target = study + "/panel." + ext;
    // Only the file of the chosen format is looked for; a panel.dta already there does not stop a
    // csv run.
    if (!force && exists(target)) refuse(target + " already exists (a panel of yours?)");
    try {
      sim::write_model_panel(study, *general, x, panel);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "hhinc-sim: %s\n", e.what());
      return 1;
    }
    // Written after the panel, so a panel that fails leaves the earlier truth.txt as it was.
    write_truth(study, x, names);
    return 0;
  }
  // Reached only without a model file or grid options, so truth is the 53-value vector: the
  // built-in one, or that of --params or --start.
  if (panel.households > 0) {
    if (moment_options) usage_error("--noise, --shuffle and --layout do not apply to --panel");
    panel.seed = seed;
    const char* const ext = panel.format == sim::PanelFormat::csv ? "csv" : panel.format == sim::PanelFormat::csv_gz ? "csv.gz" : "dta";
    const std::string target = study + "/panel." + ext;
    if (!force && exists(target)) refuse(target + " already exists (a panel of yours?)");
    try {
      sim::write_panel(study, truth, panel);
    } catch (const std::exception& e) {
      throw cli::CommandError(cli::exit_status::cannot_write, e.what());
    }
    write_truth(study, truth);
    return 0;
  }
  // Past this point the run makes moments. These options are recognised by values that differ from
  // the defaults, so --attrition 0 or --format csv passes here without a panel.
  if (panel.attrition != 0 || panel.biennial_after != 0 || panel.format != sim::PanelFormat::csv)
    usage_error("--attrition, --biennial-after and --format need --panel");

  // One of the five files is enough to refuse. The test comes before any drawing, so a refused run
  // leaves the study untouched.
  if (!force)
    for (const char* f : {"age", "year", "cov", "lag", "nobs"})
      if (const std::string file = study + "/" + study::moments_name + "/" + f + ".txt"; exists(file))
        refuse(study + " already holds a study's moments (" + file + ")");

  // The model: the batch one, or the file's at its starts.
  std::optional<model::Layout> general;
  std::vector<std::string> names;
  if (!model_file.empty() || !grid.is_batch()) {
    try {
      general.emplace(model_file.empty() ? model::ModelSpec::batch() : model::read_model(model_file), grid);
    } catch (const model::ModelError& e) {
      usage_error(e.what());
    }
    if (model_file.empty()) {
      // Without a model file the truth is still the 53-value vector, so it can be used only if the
      // batch model on this grid has that many parameters.
      if (truth.size() != general->size()) usage_error("the batch model's 53 parameters do not fit this grid: give --model");
    } else {
      truth = general->start();
    }
    for (const auto& p : general->parameters()) names.push_back(p.name);
  }

  // The complete moment set, with counts: a few hundred per cell, thinning with the lag.
  Draws draws(seed);
  std::vector<Moment> ms;
  for (int y = 1; y <= grid.years(); ++y)
    for (int a = 1; a <= grid.ages(); ++a) {
      // Cell size before the lag is considered: a bell over age cells that peaks at a = 14, on a
      // floor of 200, growing by 4 a year. For a = 14 and y = 10 it is 200 + 250 + 40 = 490; at a
      // = 26 the bell has fallen to 250 / e, about 92.
      const double cell = 200.0 + 250.0 * std::exp(-std::pow((a - 14) / 12.0, 2)) + 4.0 * y;
      for (int l = 0; l < grid.lags(a, y); ++l) {
        // Each further lag keeps 93 percent of the count, and the draw spreads it by up to 15
        // percent either way. A cell of 490 at lag 10 gives about 237, so counts between 202 and
        // 273.
        const double n = cell * std::pow(0.93, l) * (0.85 + 0.3 * draws.uniform());
        // The floor of 20 also keeps the count positive for the division by its square root below.
        ms.push_back({a, y, l, std::max(20, static_cast<int>(std::lround(n))), 0.0});
      }
    }

  // Model moments: the batch run's own for the batch model on the batch grid.
  std::vector<double> values(ms.size());
  // model_moments fills the vector by position, so the year, age, lag nesting of the loop above
  // must agree with the order it uses. The other branch looks up each moment by its own a, y and
  // l.
  if (general) {
    model::model_moments(*general, truth, values);
  } else {
    const auto model = std::make_unique<ModelProfiles>();
    model_profiles(truth.data(), *model);
    for (std::size_t k = 0; k < ms.size(); ++k) values[k] = model->moments(ms[k].a, ms[k].y, ms[k].l);
  }
  for (std::size_t k = 0; k < ms.size(); ++k) {
    Moment& mo = ms[k];
    // Drawn even when noise is 0, so that the shuffle starts from the same generator state and a
    // seed gives the same order at any noise scale.
    const double e = draws.normal();
    // The standard error shrinks with the count: noise 0.5 with 400 observations gives 0.5 / 20 =
    // 0.025. With noise 0 the model value is copied unchanged.
    mo.value = noise == 0 ? values[k] : values[k] + e * noise / std::sqrt(static_cast<double>(mo.nobs));
  }
  // Fisher-Yates from the end: position i swaps with one of 0..i, itself included. It runs after
  // the noise is added, because values are matched to moments by position until then.
  if (shuffle)
    for (std::size_t i = ms.size() - 1; i > 0; --i) std::swap(ms[i], ms[draws.below(i + 1)]);

  const std::string input = study + "/" + study::moments_name;
  // Directories are made only once all checks and computations are done. Creating them also
  // creates STUDY_DIR itself, which write_truth needs.
  make_dirs(input);
  make_dirs(study + "/" + study::results_name);
  make_dirs(study + "/" + study::run_name);
  auto num = [](long long v) { return std::to_string(v); };
  write_column(input + "/age.txt", ms, layout, [&](const Moment& m) { return num(m.a); });
  // The year goes out as a calendar year, so y = 1 becomes 1987 on the batch grid, while age.txt
  // keeps the cell number.
  write_column(input + "/year.txt", ms, layout, [&](const Moment& m) { return num(m.y + grid.first_year() - 1); });
  write_column(input + "/cov.txt", ms, layout, [](const Moment& m) {
    // Room enough: a sign, 17 digits, a point and an exponent such as e-308 come to 24 characters
    // plus the terminator.
    char t[40];
    std::snprintf(t, sizeof t, "%.17g", m.value);
    return std::string(t);
  });
  write_column(input + "/lag.txt", ms, layout, [&](const Moment& m) { return num(m.l); });
  write_column(input + "/nobs.txt", ms, layout, [&](const Moment& m) { return num(m.nobs); });
  const std::string grid_path = input + "/" + study::grid_file;
  // Only a grid other than the batch one is recorded. On the batch grid a grid file left by an
  // earlier run is removed, since it would describe the wrong grid for the new moments; its
  // absence (ENOENT) is the normal case.
  if (!grid.is_batch()) {
    std::FILE* f = std::fopen(grid_path.c_str(), "w");
    const std::string text = study::grid_json(grid);
    // The tests run left to right, so a failed open is caught before the null pointer could reach
    // fputs.
    if (!f || std::fputs(text.c_str(), f) < 0 || std::fclose(f) != 0) io_error("cannot write " + grid_path);
  } else if (std::remove(grid_path.c_str()) != 0 && errno != ENOENT) {
    io_error("cannot remove " + grid_path);
  }

  // names is empty only for the batch model on the batch grid, which then gets bare values;
  // otherwise each line carries the parameter's name.
  write_truth(study, truth, names);
  return 0;
}

int main(int argc, char** argv) {
  // The list at the end names the options: those with {} are bare flags, the others carry the
  // wording for their value. A new option also needs a branch in simulate's loop, which passes
  // over a name it does not know without a message.
  const cli::Tool tool{"hhinc-sim", HHINC_VERSION, usage_text, std::string(usage_text) + "\n" + help_text +
                           cli::status_help({{0},
                                             {2, "the parameter file"},
                                             {7, "STUDY_DIR already holds moment files (or the panel file)"},
                                             {10},
                                             {70}}),
                       {{"--force", {}},
                        {"--model", "a model file"},
                        {"--years", "a value"},
                        {"--ages", "a value"},
                        {"--max-lag", "a value"},
                        {"--params", "a value"},
                        {"--start", {}},
                        {"--seed", "a value"},
                        {"--noise", "a value"},
                        {"--panel", "a value"},
                        {"--attrition", "a value"},
                        {"--biennial-after", "a value"},
                        {"--format", "a value"},
                        {"--shuffle", {}},
                        {"--layout", "a value"}}};
  return cli::run_tool(tool, argc, argv, simulate);
}
