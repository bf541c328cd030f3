// Makes the 7912 moments hhinc estimates from out of a household panel file, and lays
// out a study directory for them. See --help.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <optional>
#include <vector>
#include <string>

#include "moments/Manifest.hpp"
#include "moments/MomentBuilder.hpp"
#include "moments/Panel.hpp"
#include "moments/Preparation.hpp"

namespace {

using namespace hhinc::moments;

const char* const usage_text =
    "usage: hhinc-moments [--id NAME] [--year NAME] [--age NAME] [--value NAME] [--weight NAME]\n"
    "                     [--first-age A] [--center cell|none] [--divisor n-1|n] [--min-pairs K]\n"
    "                     [--sep comma|semicolon|tab] [--trim P] [--controls COL,...]\n"
    "                     [--factors COL,...] [--first-stage year|pooled] [--force]\n"
    "                     PANEL STUDY_DIR\n"
    "       hhinc-moments --help | --version\n";

const char* const help_text =
    "Reads a household panel (one row per household and year) and writes the 7912 moments\n"
    "of its values that hhinc estimates from:\n"
    "  STUDY_DIR/inputdata/hhinc/{age,year,cov,lag,nobs}.txt  the moments\n"
    "  STUDY_DIR/quilloutput/hhinc/                           for the results\n"
    "  STUDY_DIR/run/                                         where to run hhinc\n"
    "  STUDY_DIR/panel.json                                   the panel's path (absolute\n"
    "                                                         and from STUDY_DIR), size,\n"
    "                                                         SHA-256, every option, the\n"
    "                                                         preparation and the version\n"
    "\n"
    "PANEL is CSV with a header row (separator comma, semicolon or tab, found from the\n"
    "header unless --sep says; quoted fields; CRLF; UTF-8 byte order mark), optionally\n"
    "gzip-compressed, or a Stata .dta, SAS .sas7bdat or SPSS .sav file. Columns are found\n"
    "by name; other columns are ignored.\n"
    "\n"
    "Moments. Age first_age + a - 1 is age cell a (1..36); calendar year 1986 + y is year\n"
    "index y (1..23). For every a, y and lag l = 0..min(a, y) - 1, the pairs are the\n"
    "households with a row in year y in cell a and a row in year y - l (found by year\n"
    "alone: the later row fixes the cell). With x the value in year y, z the value in year\n"
    "y - l and w the weight of the year-y row (1 without --weight), W = sum w and\n"
    "Q = sum w^2 over the pairs of the moment, the moment is\n"
    "  --center cell (default): sum w (x - mx)(z - mz) / D, with the weighted means mx, mz\n"
    "                           over the pairs of that moment (lag 0: the variance) and\n"
    "      --divisor n-1 (default): D = W - Q / W, which is n - 1 for n pairs of weight 1\n"
    "                           (unbiased for independent pairs; with weights, the form\n"
    "                           for weights that measure precision: any scale of the\n"
    "                           weights gives the same moment)\n"
    "      --divisor n:         D = W, the weighted mean of the products\n"
    "  --center none:           sum w x z / W, for values that are already residuals\n"
    "and its count is the number of pairs (a pair of weight 0 does not count). A moment\n"
    "without pairs, or with fewer than --min-pairs K (default 2; with --divisor n-1 a\n"
    "single pair has no estimate whatever K is), is 0 with count 0 and carries no weight\n"
    "in the fit; the summary counts the latter. All 7912 moments are\n"
    "written, year slowest, then age cell, then lag fastest (the order of hhinc-sim), with\n"
    "17 significant digits. Sums run over households in id order (numeric ids by value\n"
    "when every id is a number, otherwise as text), so the files do not depend on the\n"
    "order of the rows or on the file format.\n"
    "\n"
    "Preparation, in this order, before the moments (the bootstrap redoes it in every\n"
    "replicate, with each household weighted by the times it was drawn):\n"
    "  --trim P       within each year, drops the rows below the P-th and above the\n"
    "                 (100 - P)-th percentile of the value (0 <= P < 50), counted. With\n"
    "                 --weight the percentiles are weighted: the lower cutoff is the\n"
    "                 smallest value whose cumulative weight reaches P% of the year's\n"
    "                 weight, the upper the largest whose weight at and above it does; a\n"
    "                 tie is never split, and no tail loses P% or more of the weight.\n"
    "  --controls COL,... (numeric) --factors COL,... (categorical)\n"
    "                 the value is replaced by its residual from least squares (weighted\n"
    "                 by --weight when given) run on the rows left after trimming:\n"
    "      --first-stage year (the default with controls or factors): one regression per\n"
    "                 year on an intercept (the year effect), a dummy for every age cell\n"
    "                 present but the first, a dummy for every level of each factor\n"
    "                 present but the first, and the controls;\n"
    "      --first-stage pooled: one regression over all years on an intercept, year\n"
    "                 dummies, age-cell dummies, factor dummies and the controls.\n"
    "                 Either form without controls or factors removes the year and age\n"
    "                 effects alone. A regressor that is constant, or a combination of\n"
    "                 those before it (in the order above), is left out, and a line on\n"
    "                 standard error names it and the years. The clustered standard\n"
    "                 errors of hhinc-report take the residuals as data: they leave out\n"
    "                 the first stage's own sampling error (see the README).\n"
    "With --log, logs are taken first, as the rows are read.\n"
    "\n"
    "An existing study: the files are written aside and renamed into place only when all\n"
    "are written. A STUDY_DIR whose moments come from another panel, or from this one\n"
    "with other options (or that holds moments without a panel.json), is refused with\n"
    "status 11 unless --force; when the new moments differ from the old, what rests on the\n"
    "old ones is removed: the results in quilloutput/hhinc (fit.json too), report/ and\n"
    "bootstrap/.\n"
    "\n"
    "Rows dropped and counted: a year outside 1987..2009, an age outside the 36 cells, a\n"
    "missing value in a used column (empty, NA, NaN, ., .a to .z, or a Stata/SAS/SPSS\n"
    "missing value). A summary line goes to standard error.\n"
    "\n"
    "Options:\n"
    "  --id NAME --year NAME --age NAME --value NAME\n"
    "                 the columns (defaults id, year, age, value); the id may be a number or text\n"
    "  --weight NAME  a column of non-negative weights (default: none, every weight 1)\n"
    "  --first-age A  the age of cell 1 (default 25)\n"
    "  --center C     cell or none, as above\n"
    "  --divisor D    n-1 or n: what a centered moment divides by, as above (default n-1)\n"
    "  --min-pairs K  the fewest pairs a moment is written with (default 2)\n"
    "  --sep S        comma, semicolon or tab (default: found from the header)\n"
    "  --trim P, --controls, --factors, --first-stage   the preparation, as above\n"
    "  --force        replace a study of another panel or other options\n"
    "  --help         this text\n"
    "  --version      the version (panel.json records it)\n"
    "\n"
    "Exit status (a failure prints one line naming the file, line or observation, and column,\n"
    "and writes nothing):\n"
    "   0  done\n"
    "   2  bad arguments\n"
    "   3  the panel is missing, cannot be opened or read, or is not a file of its kind\n"
    "   4  malformed CSV: an unclosed quote, text after a closing quote, a row whose field\n"
    "      count differs from the header's\n"
    "   5  a named column is missing, or appears twice\n"
    "   6  a used column holds a value that is not a number, an infinite value, or a year\n"
    "      or age that is not a whole number\n"
    "   7  a negative or infinite weight\n"
    "   8  the same household twice in one year (both lines named)\n"
    "   9  an empty panel: no data rows, or none left after dropping\n"
    "  10  the study directory cannot be written\n"
    "  11  STUDY_DIR is a study of another panel or other options (see --force)\n"
    "  70  out of memory\n";

[[noreturn]] void usage_error(const std::string& why) {
  std::fprintf(stderr, "hhinc-moments: %s\n%s", why.c_str(), usage_text);
  std::exit(static_cast<int>(Status::usage));
}

std::vector<std::string> column_list(const std::string& opt, const std::string& v) {
  std::vector<std::string> out;
  std::size_t p = 0;
  for (;;) {
    const std::size_t c = v.find(',', p);
    const std::string name = v.substr(p, c == std::string::npos ? std::string::npos : c - p);
    if (name.empty()) usage_error(opt + " needs column names separated by commas: " + v);
    out.push_back(name);
    if (c == std::string::npos) return out;
    p = c + 1;
  }
}

std::string plural(std::uint64_t n, const char* one, const char* many) {
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

}  // namespace

int main(int argc, char** argv) {
  PanelOptions popt;
  MomentOptions mopt;
  PrepOptions prep;
  bool force = false, stage_given = false;
  std::string panel_path, study;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    auto value = [&](const char* opt) -> std::string {
      if (i + 1 >= argc) usage_error(std::string(opt) + " needs a value");
      return argv[++i];
    };
    auto name = [&](const char* opt) {
      std::string v = value(opt);
      if (v.empty()) usage_error(std::string(opt) + " needs a column name");
      return v;
    };
    if (arg == "--help" || arg == "-h") {
      std::fputs(usage_text, stdout);
      std::fputs("\n", stdout);
      std::fputs(help_text, stdout);
      return 0;
    } else if (arg == "--version") {
      std::printf("hhinc-moments %s\n", version());
      return 0;
    } else if (arg == "--force") {
      force = true;
    } else if (arg == "--trim") {
      const std::string v = value("--trim");
      char* end = nullptr;
      const double t = std::strtod(v.c_str(), &end);
      if (v.empty() || *end != '\0' || !(t >= 0 && t < 50)) usage_error("bad trim: " + v + " (a percent, 0 <= P < 50)");
      prep.trim = t;
    } else if (arg == "--controls") {
      popt.controls = column_list("--controls", value("--controls"));
    } else if (arg == "--factors") {
      popt.factors = column_list("--factors", value("--factors"));
    } else if (arg == "--first-stage") {
      const std::string v = value("--first-stage");
      if (v == "year") prep.first_stage = FirstStage::by_year;
      else if (v == "pooled") prep.first_stage = FirstStage::pooled;
      else usage_error("bad first stage: " + v + " (year or pooled)");
      stage_given = true;
    } else if (arg == "--id") {
      popt.id = name("--id");
    } else if (arg == "--year") {
      popt.year = name("--year");
    } else if (arg == "--age") {
      popt.age = name("--age");
    } else if (arg == "--value") {
      popt.value = name("--value");
    } else if (arg == "--weight") {
      popt.weight = name("--weight");
    } else if (arg == "--first-age") {
      const std::string v = value("--first-age");
      char* end = nullptr;
      const long a = std::strtol(v.c_str(), &end, 10);
      if (v.empty() || *end != '\0' || a < 0 || a > 200) usage_error("bad first age: " + v + " (a whole number 0..200)");
      popt.first_age = static_cast<int>(a);
    } else if (arg == "--center") {
      const std::string v = value("--center");
      if (v == "cell") mopt.center = Centering::cell;
      else if (v == "none") mopt.center = Centering::none;
      else usage_error("bad centering: " + v + " (cell or none)");
    } else if (arg == "--divisor") {
      const std::string v = value("--divisor");
      if (v == "n-1") mopt.divisor = Divisor::pairs_minus_one;
      else if (v == "n") mopt.divisor = Divisor::pairs;
      else usage_error("bad divisor: " + v + " (n-1 or n)");
    } else if (arg == "--min-pairs") {
      const std::string v = value("--min-pairs");
      char* end = nullptr;
      const long k = std::strtol(v.c_str(), &end, 10);
      if (v.empty() || *end != '\0' || k < 1 || k > 1000000)
        usage_error("bad minimum of pairs: " + v + " (a whole number 1..1000000)");
      mopt.min_pairs = static_cast<int>(k);
    } else if (arg == "--sep") {
      const std::string v = value("--sep");
      if (v == "comma" || v == ",") popt.sep = ',';
      else if (v == "semicolon" || v == ";") popt.sep = ';';
      else if (v == "tab" || v == "\t") popt.sep = '\t';
      else usage_error("bad separator: " + v + " (comma, semicolon or tab)");
    } else if (arg.size() > 1 && arg[0] == '-') {
      usage_error("unknown option " + arg);
    } else if (panel_path.empty()) {
      panel_path = arg;
    } else if (study.empty()) {
      study = arg;
    } else {
      usage_error("more than a panel and a study directory");
    }
  }
  if (study.empty()) usage_error(panel_path.empty() ? "no panel and no study directory" : "no study directory");
  std::vector<std::string> columns = {popt.id, popt.year, popt.age, popt.value, popt.weight};
  columns.insert(columns.end(), popt.controls.begin(), popt.controls.end());
  columns.insert(columns.end(), popt.factors.begin(), popt.factors.end());
  for (std::size_t a = 0; a < columns.size(); ++a)
    for (std::size_t b = a + 1; b < columns.size(); ++b)
      if (!columns[a].empty() && columns[a] == columns[b]) usage_error("column " + columns[a] + " named for two roles");
  if (!stage_given && (!popt.controls.empty() || !popt.factors.empty())) prep.first_stage = FirstStage::by_year;

  try {
    const PanelRead read = read_panel(panel_path, popt);
    PanelOptions used = popt;
    used.sep = read.file.sep;
    Manifest m;
    m.panel = used;
    m.moments = mopt;
    m.prep = prep;
    PrepSummary done;
    const std::optional<Panel> prepared = prepare_study(read, m, {}, &done);
    const MomentSet set = build_moments(prepared ? *prepared : read.panel, mopt);
    const std::vector<std::string> removed = write_study(study, set, manifest_text(read, used, mopt, set, prep, done, study), force);
    for (const std::string& line : describe(done.dropped, prep.first_stage))
      std::fprintf(stderr, "hhinc-moments: %s\n", line.c_str());
    if (!removed.empty())
      std::fprintf(stderr, "hhinc-moments: the moments changed: removed %s that rested on the old ones\n",
                   plural(removed.size(), "result, report or bootstrap path", "result, report and bootstrap paths").c_str());
    std::string prepared_text;
    if (prep.trim > 0)
      prepared_text += "; " + plural(done.trimmed_low + done.trimmed_high, "row", "rows") + " trimmed (" +
                       std::to_string(done.trimmed_low) + " below, " + std::to_string(done.trimmed_high) + " above)";
    if (prep.first_stage != FirstStage::none)
      prepared_text += "; values replaced by first-stage residuals (" + std::to_string(done.regressions) +
                       (prep.first_stage == FirstStage::pooled ? " pooled regression" : " regressions by year") + ", " +
                       plural(done.first_stage_rows, "row", "rows") + ")";
    const ReadCounts& c = read.counts;
    const bool minus_one = mopt.center == Centering::cell && mopt.divisor == Divisor::pairs_minus_one;
    const std::string small =
        set.below_min_pairs == 0
            ? ""
            : "; " + plural(static_cast<std::uint64_t>(set.below_min_pairs), "moment", "moments") + " of fewer than " +
                  std::to_string(std::max(mopt.min_pairs, minus_one ? 2 : 1)) + " pairs written with count 0";
    std::fprintf(stderr,
                 "hhinc-moments: %s; %s read, %llu used, %llu dropped (%llu missing value, %llu year outside "
                 "%d..%d, %llu age outside %d..%d); %s whose earlier age is not a - l; %d of %d moments with data%s%s\n",
                 plural(read.panel.households(), "household", "households").c_str(),
                 plural(c.rows_read, "row", "rows").c_str(), static_cast<unsigned long long>(c.rows_used),
                 static_cast<unsigned long long>(c.rows_read - c.rows_used), static_cast<unsigned long long>(c.missing),
                 static_cast<unsigned long long>(c.year_outside), first_year, last_year,
                 static_cast<unsigned long long>(c.age_outside), popt.first_age, popt.first_age + ncells - 1,
                 plural(set.earlier_cell_differs, "pair", "pairs").c_str(), set.with_data(), nmoments,
                 small.c_str(), prepared_text.c_str());
    return 0;
  } catch (const PanelError& e) {
    std::fprintf(stderr, "hhinc-moments: %s\n", e.what());
    return static_cast<int>(e.status());
  } catch (const std::bad_alloc&) {
    std::fprintf(stderr, "hhinc-moments: out of memory\n");
    return static_cast<int>(Status::out_of_memory);
  }
}
