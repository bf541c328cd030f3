// Makes the moments hhinc estimates from out of a household panel file (7912 on the batch
// grid, one per moment of the panel's own grid otherwise), and lays out a study directory
// for them. See --help.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <exception>
#include <new>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "moments/DerivedMomentBuilder.hpp"
#include "moments/Manifest.hpp"
#include "moments/PanelCache.hpp"
#include "moments/MomentBuilder.hpp"
#include "moments/Panel.hpp"
#include "moments/Preparation.hpp"
#include "platform/Command.hpp"
#include "study/GridFile.hpp"
#include "study/Study.hpp"

namespace {

using namespace hhinc::moments;

const char* const usage_text =
    "usage: hhinc-moments [--id NAME] [--year NAME] [--age NAME] [--value NAME] [--weight NAME]\n"
    "                     [--first-age A] [--center cell|none] [--divisor n-1|n] [--min-pairs K]\n"
    "                     [--sep comma|semicolon|tab] [--log] [--log-floor X]\n"
    "                     [--birth-year NAME | --age-from-first] [--age-round floor|nearest]\n"
    "                     [--missing CODE,...] [--wide LAYOUT] [--trim P] [--controls COL,...]\n"
    "                     [--factors COL,...] [--first-stage year|pooled] [--force] [--panel-cache]\n"
    "                     [--moments levels|growth|levels+growth]\n"
    "                     [--grid panel|batch] [--years A:B] [--ages A:B] [--max-lag L]\n"
    "                     PANEL STUDY_DIR   (options before or after, each at most once)\n"
    "       hhinc-moments --help | --version\n";

// The limits told here are coded a second time in make_moments, as with 0 <= P < 50 for --trim, so
// a changed limit has to be changed in both places.
const char* const help_text =
    "Reads a household panel (one row per household and year) and writes the moments of\n"
    "its values that hhinc estimates from (7912 on the batch grid):\n"
    "  STUDY_DIR/inputdata/hhinc/{age,year,cov,lag,nobs}.txt  the moments\n"
    "  STUDY_DIR/inputdata/hhinc/grid.json                    a grid of the panel's own\n"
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
    "Grid. The batch grid is 1987..2009, 36 age cells from --first-age, lags up to 25.\n"
    "  --grid batch   always the batch grid (rows outside it are dropped and counted)\n"
    "  --grid panel   the years and ages of the rows kept (--first-age, when given, is\n"
    "                 still the age of cell 1), the largest lag the years less one; the\n"
    "                 panel is read twice\n"
    "  --years A:B --ages A:B --max-lag L   set those parts of the grid, the rest from\n"
    "                 the panel (--ages A:B makes A the age of cell 1: no --first-age)\n"
    "  default        the batch grid, unless it leaves out half the rows read or more for\n"
    "                 their year or age (or all usable rows) and the grid of the panel\n"
    "                 gives moments with data: then the grid of the panel\n"
    "A grid other than the batch grid is printed (\"grid: years 1976..1982, ages 20..64\n"
    "(45 cells), lags 0..6\") and recorded in inputdata/hhinc/grid.json and panel.json; a\n"
    "grid with the batch grid's years, 36 cells and lags up to 25 writes no grid.json (any\n"
    "--first-age), so its files are the batch run's. hhinc --model FILE fits such a study.\n"
    "\n"
    "Moments. Age first_age + a - 1 is age cell a (1..36 on the batch grid); calendar year\n"
    "first_year - 1 + y is year index y (1..23 on the batch grid: first year 1987). For\n"
    "every a, y and lag l = 0..min(a, y, max lag + 1) - 1, the pairs are the\n"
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
    "in the fit; the summary counts the latter. All moments of the grid are\n"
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
    "status 7 unless --force; when the new moments differ from the old, what rests on the\n"
    "old ones is removed: the results in quilloutput/hhinc (fit.json too), report/ and\n"
    "bootstrap/.\n"
    "\n"
    "Rows dropped and counted, each under the first reason that applies: a missing value\n"
    "in the id, year, age or value (empty, NA, N/A, NaN, NULL, null, ., .a to .z, a\n"
    "Stata/SAS/SPSS system, extended or user-defined missing value, or a --missing code), a\n"
    "missing weight, a missing control or factor, a year outside the grid's, an age outside\n"
    "its cells, an infinite value (inf, -inf), and under --log a zero or a negative\n"
    "value. Rows of weight 0 are kept (they weigh no pair, but are the earlier row of\n"
    "pairs) and counted; weights all 0 are an error. The summary goes to standard error,\n"
    "with warnings when the values do not look like log income (use --log), when one\n"
    "value repeats far more often than any other or carries a value label (a missing-value\n"
    "code? use --missing), and when more than 2% of the pairs have an earlier age that is\n"
    "not a - l (use --birth-year or --age-from-first). When no row is usable, the years\n"
    "and ages in the file are shown against those the moments take.\n"
    "\n"
    "Column names are matched exactly, or else in any case when only one column fits.\n"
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
    "  --moments SET  levels (default: the 7912 level covariances), growth (the\n"
    "                 covariances of growth v(y) - v(y - 1)) or levels+growth (the level\n"
    "                 covariances and those of a level with the growth j years later,\n"
    "                 lag -j); recorded in inputdata/hhinc/grid.json (docs/moments.md)\n"
    "  --panel-cache  also keep the households as read in STUDY_DIR/panel.cache, for later\n"
    "                 tools to load instead of reading the panel again (about 17 bytes a\n"
    "                 household-year; used only for this panel and these reading options)\n"
    "  --log          the natural log of the value; zero and negative values are dropped\n"
    "                 and counted\n"
    "  --log-floor X  with --log: the log of max(value, X), X > 0 in the value's units;\n"
    "                 no value is dropped for its sign, the raised ones are counted\n"
    "  --birth-year NAME  age = year - the birth year in column NAME (no age column read)\n"
    "  --age-from-first   age = the household's first recorded age (the age of its\n"
    "                 earliest year with an age) + the years since; a row's own age may\n"
    "                 be missing. Either makes the age step by one a year.\n"
    "  --age-round R  ages with a fraction: floor (whole years, 60.9 is 60) or nearest\n"
    "                 (a half goes down: 60.5 is 60, 60.6 is 61); default: an error\n"
    "  --missing LIST numbers that mean missing (\"-999,-1\") in every used numeric column\n"
    "  --wide LAYOUT  a wide file, one row per household: LAYOUT is value=PATTERN,age=PATTERN\n"
    "                 [,weight=PATTERN], each PATTERN a column name with {year} for the\n"
    "                 calendar year (value=inc{year},age=age{year}: inc1990, age1990...).\n"
    "                 The years are those of the value's columns; a year none of whose\n"
    "                 columns is filled is no row. --id, --birth-year and controls\n"
    "                 without {year} name one column each. Same moments as the long file.\n"
    "  --help         this text\n"
    "  --version      the version (panel.json records it)\n"
    "\n"
    "A failure prints a line naming the file, line or observation, and column, with lines\n"
    "of detail after it for duplicates and unusable panels, and writes nothing.\n";

// Does not return. Callers rely on that: after a failed check they go straight on to use the
// value, as in dereferencing the moment kind once an empty one has been refused.
void usage_error(const std::string& why) { throw hhinc::cli::UsageError(why); }

// Puts the number in front of the word that fits it: 1 gives "1 row", while 0 and 2 give "0 rows"
// and "2 rows". The verb can be part of the words passed in, as in "used row has".
std::string plural(std::uint64_t n, const char* one, const char* many) {
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

// Messages go to standard error under the tool's name, one line each.
void say(const std::string& line) { std::fprintf(stderr, "hhinc-moments: %s\n", line.c_str()); }

// Ten significant digits without trailing zeros, so -999 prints as "-999" and can be pasted back
// after --missing. The longest such text is well below the 40 characters of the buffer.
std::string number_text(double v) {
  char t[40];
  std::snprintf(t, sizeof t, "%.10g", v);
  return t;
}

// One decimal place: 3 of 40 is "7.5%". A whole of 0 gives "0.0%" rather than a division by zero.
std::string percent(std::uint64_t part, std::uint64_t whole) {
  char t[40];
  std::snprintf(t, sizeof t, "%.1f%%", whole ? 100.0 * static_cast<double>(part) / static_cast<double>(whole) : 0.0);
  return t;
}

// The notes and warnings after the summary: rows kept with a remark, values that do not
// look like log income or hide a missing-value code, ages that do not step by one.
void report_notes(const PanelRead& read, const PanelOptions& o, const PanelMoments& set) {
  // Nothing below changes the study or the exit status: make_moments calls this last, after the
  // files are written and the summary line is out.
  const ReadCounts& c = read.counts;
  if (c.zero_weight)
    say("note: " + plural(c.zero_weight, "used row has", "used rows have") +
        " weight 0: they weigh no pair but still serve as the earlier row of pairs");
  if (c.floored) say("note: " + plural(c.floored, "value was", "values were") + " raised to the log floor " + number_text(o.log_floor));
  if (c.ages_rounded) say("note: " + plural(c.ages_rounded, "age with a fraction was", "ages with a fraction were") + " rounded (--age-round)");
  // The checks on the values work from this one profile. The rest of the function uses the read
  // counts and the pair counts of the moments.
  const ValueProfile p = profile_values(read, o);
  // With --log the values are logs already, so the question whether they look like levels does not
  // arise. With no used value the median would mean nothing.
  if (!o.log && p.used > 0) {
    // Either sign is enough: a median above 30, or more than 1% of the used values above 30. With
    // 250 used values, 3 above 30 pass (300 > 250) and 2 do not (200). The product keeps the test
    // in whole numbers.
    const bool levels = p.median > 30 || p.above_30 * 100 > p.used;
    // Worded once for both messages below, and left empty when there is no such value, which is
    // why each message tests the count before using it.
    const std::string nonpositive =
        p.nonpositive ? plural(p.nonpositive, "value is", "values are") + " zero or negative" : std::string();
    if (levels) {
      say("warning: the values do not look like log income: median " + number_text(p.median) + ", " +
          percent(p.above_30, p.used) + " above 30 (the log of 10^13); if they are income in levels, --log takes the natural log" +
          (p.nonpositive ? "; " + nonpositive + ": --log drops and counts them, or --log-floor X keeps them at X" : ""));
    } else if (p.nonpositive && p.median > 2) {
      // The milder case: few values lie above 30, but the median is above 2 while some values are
      // zero or negative. This gets a note and not a warning, since logs can look like this too.
      say("note: " + nonpositive + " (log income below 1): if the values are levels, --log takes the natural log");
    }
  }
  // A continuous value repeats seldom: one value far more frequent than any other is
  // likely a code (-999, 0 for "no answer").
  if (p.top_count >= 5 && p.top_count * 50 >= p.sample && p.top_count >= 5 * std::max<std::uint64_t>(p.second_count, 1)) {
    // Under --log the profiled value is a log, so it is turned back by exp into the units of the
    // file, the ones a user would look for there. Without --log it is shown as it stands.
    const double v = o.log ? std::exp(p.top_value) : p.top_value;
    // Reached when the value occurs at least 5 times, makes at least 2% of the sample and is at
    // least 5 times as frequent as the runner-up. In a sample of 1000, 20 occurrences against 4
    // just pass: 20 * 50 = 1000 and 5 * 4 = 20. The shares are of the sample, not of all used
    // rows.
    say("warning: the value " + number_text(v) + " makes " + percent(p.top_count, p.sample) + " of the used values (" +
        plural(p.top_count, "time", "times") + " in a sample of " + std::to_string(p.sample) + "; the next most frequent, " +
        std::to_string(p.second_count) + "): if it is a missing-value code, --missing " + number_text(v) + " drops it");
  }
  // A value carrying a label in the file is reported however seldom it occurs, one warning for
  // each, because the label itself suggests a code.
  for (const auto& l : p.labelled)
    say("warning: " + plural(l.count, "used row has", "used rows have") + " the value " + number_text(l.value) +
        ", labelled \"" + l.label + "\" in the file, as income: if it is a missing-value code, --missing " +
        number_text(l.value) + " drops it");
  // Both options make the age step by one a year by construction, so the comparison of ages below
  // is needed only when the ages come from the age column or pattern.
  if (o.birth_year.empty() && !o.age_from_first) {
    // Every pair read, also those of moments written with count 0 for having too few.
    std::uint64_t pairs = set.sums.pairs_below_min_pairs;
    // The counts of the moments leave out pairs whose moment was written as 0, so these are added
    // to the start value above. Without them the share of odd pairs would come out too high.
    for (const std::int64_t k : set.count) pairs += static_cast<std::uint64_t>(k);
    // More than 2% of the pairs: of 1000, 21 give the warning (1050 > 1000) and 20 do not. Testing
    // pairs first also keeps the share below from being taken of nothing.
    if (pairs > 0 && set.sums.earlier_cell_differs * 50 > pairs)
      say("warning: " + std::to_string(set.sums.earlier_cell_differs) + " of " + std::to_string(pairs) + " pairs (" +
          percent(set.sums.earlier_cell_differs, pairs) +
          ") have an earlier row whose age is not a - l: the ages do not step by one a year (ages at interviews, or the "
          "age at entry repeated); --birth-year NAME or --age-from-first gives ages that do");
  }
}

// "a,b,c" as names; none empty.
std::vector<std::string> name_list(const char* opt, const std::string& v) {
  // Holds at least one name on return, since even an empty argument yields one piece, which is
  // then refused.
  std::vector<std::string> out;
  std::size_t p = 0;
  for (;;) {
    // Searching from p finds the comma that ends the current piece, or npos for the last one. For
    // "a,b" the pieces start at 0 and 2.
    const std::size_t c = v.find(',', p);
    out.push_back(v.substr(p, c == std::string::npos ? std::string::npos : c - p));
    // Checked piece by piece, so "a,,b", a leading comma and a trailing comma are all refused. The
    // error text speaks of column names, though --missing and --wide split their lists here too.
    if (out.back().empty()) usage_error(std::string(opt) + " " + v + ": an empty column name (give NAME,NAME,...)");
    if (c == std::string::npos) return out;
    p = c + 1;
  }
}

// True only when the whole text is one finite number. strtod by itself would also take "inf",
// "nan" and a number with text after it. The argument x is written even when the answer is false,
// so callers must look at the result first.
bool parse_number(const std::string& v, double& x) {
  char* end = nullptr;
  x = std::strtod(v.c_str(), &end);
  return !v.empty() && *end == '\0' && std::isfinite(x);
}

// value=PATTERN,age=PATTERN[,weight=PATTERN]
WidePatterns wide_layout(const std::string& v) {
  WidePatterns w;
  // The layout is split at commas before the patterns are looked at, so a pattern cannot itself
  // contain a comma.
  for (const std::string& part : name_list("--wide", v)) {
    // The first '=' divides the key from the pattern; any later one stays in the pattern. Without
    // an '=' the whole piece becomes the key, and the test below refuses it even if it reads
    // "value".
    const std::size_t eq = part.find('=');
    const std::string key = part.substr(0, eq), pat = eq == std::string::npos ? "" : part.substr(eq + 1);
    // Points at the member the pattern will be stored in, so the checks that follow are written
    // once for all three keys. An unknown key gives a null pointer, refused before it is used.
    std::string* slot = key == "value" ? &w.value : key == "age" ? &w.age : key == "weight" ? &w.weight : nullptr;
    if (!slot || eq == std::string::npos)
      usage_error("--wide " + v + ": " + part + " is not value=, age= or weight= a pattern (value=inc{year},age=age{year})");
    // A filled slot means the key came before. This works because a pattern must hold {year} to be
    // stored, so no stored pattern is empty.
    if (!slot->empty()) usage_error("--wide " + v + ": " + key + " given twice");
    // The year has to appear exactly once. The second search may start one character on, since
    // "{year}" cannot overlap itself.
    const std::size_t at = pat.find("{year}");
    if (at == std::string::npos || pat.find("{year}", at + 1) != std::string::npos)
      usage_error("--wide " + v + ": the pattern " + pat + " must hold {year} once, where the column names have the year");
    *slot = pat;
  }
  // Only the value pattern is required here. A missing age pattern may be right when --birth-year
  // is given, which this function cannot see, so make_moments checks that.
  if (w.value.empty()) usage_error("--wide " + v + ": no value=PATTERN (value=inc{year},age=age{year})");
  return w;
}

// A study of another moment set than the levels: its files on the set's labels and
// grid.json naming it; the manifest records the set among the options.
int write_set_study(hhinc::core::MomentKind kind, const Panel& panel, const MomentOptions& mopt,
                    const std::string& study, const std::string& manifest, bool force) {
  // Optional because the design is built inside the try block but used after it.
  std::optional<hhinc::core::MomentDesign> design;
  try {
    // A grid on which this set of moments cannot be built makes the constructor throw. It is
    // reported as a usage error naming --moments, before anything is written.
    design.emplace(panel.grid(), kind);
  } catch (const std::invalid_argument& e) {
    usage_error(std::string("--moments ") + hhinc::core::kind_name(kind) + ": " + e.what());
  }
  const PanelMoments set = build_set_moments(panel, *design, mopt);
  // The manifest arrives as finished text, so it is parsed to add the one entry. The ordered form
  // keeps the keys in the order they were written; plain json would sort them.
  nlohmann::ordered_json m = nlohmann::ordered_json::parse(manifest);
  m["options"]["moments"] = hhinc::core::kind_name(kind);
  const SetFiles f = set_files(set);
  // grid.json is among the files for any grid here, the batch grid included, because it carries
  // the kind of the moments as well as the grid. The return value lists the old results that were
  // removed, and is empty when nothing was.
  const std::vector<std::string> removed = write_study_files(
      study,
      {{"age.txt", f.age}, {"year.txt", f.year}, {"cov.txt", f.cov}, {"lag.txt", f.lag}, {"nobs.txt", f.nobs},
       {hhinc::study::grid_file, hhinc::study::grid_json(design->grid(), kind)}},
      m.dump(2) + "\n", force);
  if (!removed.empty())
    say("the moments changed: removed " + plural(removed.size(), "result, report or bootstrap path", "result, report and bootstrap paths") +
        " that rested on the old ones");
  // This path prints its own short summary, since make_moments returns straight after it and does
  // not reach the longer one.
  say(plural(panel.households(), "household", "households") + "; " + std::to_string(set.weighted()) + " of " +
      std::to_string(design->size()) + " moments with data: " + design->describe() +
      (set.sums.below_min_pairs ? "; " + plural(static_cast<std::uint64_t>(set.sums.below_min_pairs), "moment", "moments") +
                                 " of too few pairs written with count 0"
                           : ""));
  return 0;
}

// "A:B" with whole numbers A <= B.
std::pair<int, int> range_option(const char* opt, const std::string& v) {
  // For "1976:1982" the colon is at 4: the first number must end exactly there and the second must
  // run to the end of the text.
  const std::size_t c = v.find(':');
  char* end = nullptr;
  long a = 0, b = 0;
  // Text is needed on both sides of the colon, so ":1982" and "1976:" are refused here. strtol
  // would read an empty side as 0.
  bool ok = c != std::string::npos && c > 0 && c + 1 < v.size();
  if (ok) {
    // A second colon or stray text before the first one stops strtol early, and the end pointer
    // then misses the colon.
    a = std::strtol(v.c_str(), &end, 10);
    ok = end == v.c_str() + c;
  }
  if (ok) {
    b = std::strtol(v.c_str() + c + 1, &end, 10);
    // With a >= 0, a <= b and b <= 9999 both numbers fit an int, so the casts below lose nothing.
    // A number too large for long comes back as its largest value and fails the same tests. Equal
    // ends are allowed and give a range of one.
    ok = *end == '\0' && a <= b && a >= 0 && b <= 9999;
  }
  if (!ok) usage_error(std::string("bad ") + opt + ": " + v + " (A:B, whole numbers A <= B)");
  return {static_cast<int>(a), static_cast<int>(b)};
}

// What the command line says of the grid.
struct GridChoice {
  std::string mode;  // "batch", "panel" or "" (the default)
  // Both ends are included. An empty optional means the option was not given, and that part is
  // then taken from the data.
  std::optional<std::pair<int, int>> years, ages;
  std::optional<int> max_lag;
  // Kept apart from PanelOptions because first_age has a value there either way. Only an age the
  // user gave may replace the youngest age in the data.
  bool first_age_given = false;
  // True when the command line sets any part of the grid, which by itself means a grid other than
  // the fixed batch one. Presence counts, not value, so --max-lag 0 makes this true.
  bool parts() const { return years || ages || max_lag; }
};

// The grid of the panel's own: its kept rows' years and ages, with the parts the command
// line sets. Throws PanelError when they make no grid.
hhinc::core::Grid panel_grid(const std::string& path, const PanelOptions& o, const GridChoice& g) {
  DataRange d;
  // The panel is scanned for its range only when some end has to come from it. With both --years
  // and --ages given no scan is made, and d stays unused.
  if (!g.years || !g.ages || (!g.first_age_given && !g.ages)) d = data_range(path, o);
  if (!d.any && (!g.years || !g.ages))
    throw PanelError(Status::empty, path + ": no usable rows to take the grid from (give --years A:B and --ages A:B)");
  // Each end of the years comes from --years or else from the kept rows. Everything is held as
  // long long until the limits have been checked.
  const long long y0 = g.years ? g.years->first : d.year_min, y1 = g.years ? g.years->second : d.year_max;
  // The first age comes from --ages, else from a --first-age the user gave, else from the youngest
  // age found. The last age below does not look at --first-age.
  const long long a0 = g.ages ? g.ages->first : g.first_age_given ? o.first_age : d.age_min;
  const long long a1 = g.ages ? g.ages->second : d.age_max;
  // The longest lag that can have a pair: the years 1976..1982 give 1982 - 1976 = 6.
  long long lag = g.max_lag ? *g.max_lag : y1 - y0;
  // A panel spanning the batch grid's years and cells has the batch grid: lags beyond its
  // years less one add no moment.
  const hhinc::core::Grid batch = hhinc::core::Grid::batch();
  // An example: a panel over 1987..2009 with 36 ages would get lag 22 from the line above, and so
  // a grid of another shape than the batch one. A --max-lag from the user is left alone.
  if (!g.max_lag && y0 == batch.first_year() && y1 == batch.last_year() && a1 - a0 + 1 == batch.ages())
    lag = batch.max_lag();
  const auto text = [](long long a, long long b) { return std::to_string(a) + ".." + std::to_string(b); };
  // The limits tested here and those the Grid constructor enforces fail with the same exception
  // type, so one handler can name the years and ages for both.
  try {
    // The years are bounded before the casts to int further down.
    if (y0 < 1000 || y1 > 9999 || y1 - y0 > 1000) throw std::invalid_argument("the years are not calendar years 1000..9999");
    // This happens when --first-age lies above the oldest age among the kept rows.
    if (a1 < a0) throw std::invalid_argument("no age at or above the first age " + std::to_string(a0));
    if (a0 < 0 || a1 > 1000) throw std::invalid_argument("the ages are outside 0..150");
    // A grid is given by first values and counts, not by ends: 1976..1982 passes 1976 and 7. The
    // lag is capped at 1000 before its cast.
    return hhinc::core::Grid(static_cast<int>(y0), static_cast<int>(y1 - y0 + 1), static_cast<int>(a0),
                             static_cast<int>(a1 - a0 + 1), static_cast<int>(std::min(lag, 1000LL)));
  } catch (const std::invalid_argument& e) {
    // If the user set part of the grid, the fault is put to the command line. Otherwise it is put
    // to the data, and the message adds the options that would give a grid.
    throw PanelError(g.parts() ? Status::usage : Status::empty,
                     path + ": years " + text(y0, y1) + ", ages " + text(a0, a1) + " make no grid: " + e.what() +
                         (g.parts() ? "" : " (give --years A:B, --ages A:B)"));
  }
}

// The grid holds a first age and a number of cells, so the last age is one less than their sum: 20
// with 45 cells ends at 64.
std::string grid_line(const hhinc::core::Grid& g) {
  return "grid: years " + std::to_string(g.first_year()) + ".." + std::to_string(g.last_year()) + ", ages " +
         std::to_string(g.first_age()) + ".." + std::to_string(g.first_age() + g.ages() - 1) + " (" +
         std::to_string(g.ages()) + " cells), lags 0.." + std::to_string(g.max_lag());
}

}  // namespace

// Runs in fixed stages: read the options, check them against each other, settle the grid, read the
// panel, prepare it, build and write the moments, then report. Later stages rely on the earlier
// checks. Failures leave as exceptions, and a normal return is 0.
int make_moments(const hhinc::cli::CommandLine& cl) {
  PanelOptions popt;
  MomentOptions mopt;
  PrepOptions prep;
  bool force = false, stage_given = false, panel_cache = false;
  hhinc::core::MomentKind kind = hhinc::core::MomentKind::levels;
  std::string panel_path, study;
  // The column names in popt have defaults, so a name there does not tell whether the user gave
  // it. These flags do, and the --wide check needs to know.
  bool given_value = false, given_age = false, given_weight = false;
  GridChoice gridc;
  // Each option is checked alone here. Rules that join two options wait until after the loop, so
  // the order on the command line does not matter.
  for (const auto& [arg, v] : cl.options()) {
    if (arg == "--force") {
      force = true;
    } else if (arg == "--moments") {
      const auto k = hhinc::core::kind_from_name(v);
      if (!k) usage_error("bad moment set: " + v + " (levels, growth or levels+growth)");
      kind = *k;
    } else if (arg == "--panel-cache") {
      panel_cache = true;
    } else if (arg == "--trim") {
      char* end = nullptr;
      const double t = std::strtod(v.c_str(), &end);
      // Written as a negated range so that "nan" is refused too: both comparisons are false for
      // it, while a test for t < 0 or t >= 50 would let it through.
      if (v.empty() || *end != '\0' || !(t >= 0 && t < 50)) usage_error("bad trim: " + v + " (a percent, 0 <= P < 50)");
      prep.trim = t;
    } else if (arg == "--first-stage") {
      if (v == "year") prep.first_stage = FirstStage::by_year;
      else if (v == "pooled") prep.first_stage = FirstStage::pooled;
      else usage_error("bad first stage: " + v + " (year or pooled)");
      // Remembers an explicit choice, so that the default for controls and factors does not
      // replace it later.
      stage_given = true;
    } else if (arg == "--id") {
      popt.id = v;
    } else if (arg == "--year") {
      popt.year = v;
    } else if (arg == "--age") {
      popt.age = v;
      given_age = true;
    } else if (arg == "--value") {
      popt.value = v;
      given_value = true;
    } else if (arg == "--weight") {
      popt.weight = v;
      given_weight = true;
    } else if (arg == "--first-age") {
      char* end = nullptr;
      const long a = std::strtol(v.c_str(), &end, 10);
      // A number too large for long comes back from strtol as the largest long and fails the upper
      // limit, so errno need not be looked at. The other whole-number options in this loop rely on
      // the same.
      if (v.empty() || *end != '\0' || a < 0 || a > 200)
        usage_error("bad first age: " + v + " (a whole number 0..200: the age of cell 1, the youngest age kept)");
      popt.first_age = static_cast<int>(a);
    } else if (arg == "--grid") {
      gridc.mode = v;
      // After this check the mode is "panel" or "batch". It stays empty only when --grid is
      // absent, and that is the case in which the tool may choose the grid itself.
      if (gridc.mode != "panel" && gridc.mode != "batch") usage_error("bad grid: " + gridc.mode + " (panel or batch)");
    } else if (arg == "--years") {
      gridc.years = range_option("--years", v);
    } else if (arg == "--ages") {
      gridc.ages = range_option("--ages", v);
    } else if (arg == "--max-lag") {
      char* end = nullptr;
      const long l = std::strtol(v.c_str(), &end, 10);
      if (v.empty() || *end != '\0' || l < 0 || l > 199) usage_error("bad largest lag: " + v + " (a whole number 0..199)");
      gridc.max_lag = static_cast<int>(l);
    } else if (arg == "--center") {
      if (v == "cell") mopt.center = Centering::cell;
      else if (v == "none") mopt.center = Centering::none;
      else usage_error("bad centering: " + v + " (cell or none)");
    } else if (arg == "--divisor") {
      if (v == "n-1") mopt.divisor = Divisor::pairs_minus_one;
      else if (v == "n") mopt.divisor = Divisor::pairs;
      else usage_error("bad divisor: " + v + " (n-1 or n)");
    } else if (arg == "--min-pairs") {
      char* end = nullptr;
      const long k = std::strtol(v.c_str(), &end, 10);
      if (v.empty() || *end != '\0' || k < 1 || k > 1000000)
        usage_error("bad minimum of pairs: " + v + " (a whole number 1..1000000)");
      mopt.min_pairs = static_cast<int>(k);
    } else if (arg == "--sep") {
      // The character itself is accepted as well as its name, so a literal tab passed by the shell
      // works like "tab".
      if (v == "comma" || v == ",") popt.sep = ',';
      else if (v == "semicolon" || v == ";") popt.sep = ';';
      else if (v == "tab" || v == "\t") popt.sep = '\t';
      else usage_error("bad separator: " + v + " (comma, semicolon or tab)");
    } else if (arg == "--log") {
      popt.log = true;
    } else if (arg == "--log-floor") {
      double x = 0;
      // The negated test is of one piece with parse_number: x is compared only when the text was a
      // number. Zero is refused because it has no logarithm.
      if (!parse_number(v, x) || !(x > 0))
        usage_error("bad log floor: " + v + " (a number above 0, in the value's units: values below it are raised to it)");
      popt.log_floor = x;
    } else if (arg == "--birth-year") {
      popt.birth_year = v;
    } else if (arg == "--age-from-first") {
      popt.age_from_first = true;
    } else if (arg == "--age-round") {
      if (v == "floor") popt.age_round = AgeRound::floor;
      else if (v == "nearest") popt.age_round = AgeRound::nearest;
      else usage_error("bad age rounding: " + v + " (floor: whole years; nearest: a half goes down)");
    } else if (arg == "--missing") {
      // Codes are split like column names, then each must be a finite number. They are kept as
      // numbers, so "-999" and "-999.0" mean the same code.
      for (const std::string& code : name_list("--missing", v)) {
        double x = 0;
        if (!parse_number(code, x)) usage_error("bad missing-value code: " + code + " (numbers separated by commas: -999,-1)");
        popt.missing_codes.push_back(x);
      }
    } else if (arg == "--wide") {
      popt.wide = wide_layout(v);
    } else if (arg == "--controls") {
      popt.controls = name_list("--controls", v);
    } else if (arg == "--factors") {
      popt.factors = name_list("--factors", v);
    }
  }
  if (cl.positional().size() > 2) usage_error("more than a panel and a study directory");
  // A single argument is taken as the panel, so the error below can say that only the study
  // directory is missing.
  if (!cl.positional().empty()) panel_path = cl.positional()[0];
  if (cl.positional().size() == 2) study = cl.positional()[1];
  if (study.empty()) usage_error(panel_path.empty() ? "no panel and no study directory" : "no study directory");
  // The loop stores only floors above 0, so a positive floor shows that the option was given.
  if (popt.log_floor > 0 && !popt.log) usage_error("--log-floor applies to --log: give both");
  if (!popt.birth_year.empty() && popt.age_from_first) usage_error("--birth-year and --age-from-first: choose one way to age");
  if (!popt.birth_year.empty() && popt.age_round != AgeRound::none)
    usage_error("--age-round rounds the age column, which --birth-year does not read");
  const bool wide = !popt.wide.empty();
  if (wide) {
    // These columns have defaults in popt that a wide file does not use. Naming one next to --wide
    // would have no effect, so it is refused.
    if (given_value || given_age || given_weight || cl.has("--year"))
      usage_error("--wide names the value, age and weight columns (and the years): no --value, --age, --weight or --year");
    if (popt.wide.age.empty() && popt.birth_year.empty())
      usage_error("--wide needs age=PATTERN, unless --birth-year gives the ages");
  }
  {
    // Lists the columns that will really be read, each with the option that named it, to find one
    // column serving two roles.
    std::vector<std::pair<std::string, std::string>> columns = {{"--id", popt.id}};
    if (!wide) columns.push_back({"--year", popt.year});
    // With a birth year no age column is read, so the unused default name must not clash with
    // another column.
    if (popt.birth_year.empty()) columns.push_back({"--age", wide ? popt.wide.age : popt.age});
    columns.push_back({"--value", wide ? popt.wide.value : popt.value});
    columns.push_back({"--weight", wide ? popt.wide.weight : popt.weight});
    columns.push_back({"--birth-year", popt.birth_year});
    for (const auto& c : popt.controls) columns.push_back({"--controls", c});
    for (const auto& c : popt.factors) columns.push_back({"--factors", c});
    // Each pair is compared once, by exact spelling. Empty names stand for columns not in use and
    // are passed over, or two unused ones would count as the same column. --controls x,x ends as
    // "--controls twice".
    for (std::size_t a = 0; a < columns.size(); ++a)
      for (std::size_t b = a + 1; b < columns.size(); ++b)
        if (!columns[a].second.empty() && columns[a].second == columns[b].second)
          usage_error("column " + columns[a].second + " named for two roles (" + columns[a].first +
                      (columns[a].first == columns[b].first ? " twice" : " and " + columns[b].first) + ")");
  }
  // Controls or factors need a regression to act in, so naming them turns on the one by year. An
  // explicit --first-stage, pooled or by year, is kept.
  if (!stage_given && (!popt.controls.empty() || !popt.factors.empty())) prep.first_stage = FirstStage::by_year;
  gridc.first_age_given = cl.has("--first-age");
  if (gridc.mode == "batch" && gridc.parts()) usage_error("--grid batch is the batch grid: no --years, --ages or --max-lag");
  // Both options would set the age of cell 1.
  if (gridc.ages && gridc.first_age_given) usage_error("--ages A:B makes A the age of cell 1: no --first-age with it");
  // Carried into the reading options because first_age there is what fixes cell 1. It must happen
  // before the grid is built and the panel read.
  if (gridc.ages) popt.first_age = gridc.ages->first;
  // The grid has to be known before the full read, while these ages are known only at its end.
  // With --ages A:B the ages need not come from the data, and the years still can.
  if (popt.age_from_first && !gridc.ages && (gridc.mode == "panel" || gridc.parts()))
    usage_error("--age-from-first finds the ages at the end of reading: a grid of the panel's own needs --ages A:B");

  // The default keeps the batch grid for every panel that has a row on it; the panel's
  // own grid serves the rest.
  bool own_grid = gridc.mode == "panel" || gridc.parts();
  // The grid must be in the options before read_panel, because it decides which rows are kept.
  if (own_grid) popt.set_grid(panel_grid(panel_path, popt, gridc));
  std::optional<PanelRead> first;
  // Keeps the failure of the batch reading while the panel's own grid is tried, so that the first
  // error can still be raised if that fails too.
  std::exception_ptr batch_failure;
  // The tool may change the grid only when no option speaks of it. Under --age-from-first it may
  // not, for the reason the check above gives.
  const bool may_switch = !own_grid && gridc.mode.empty() && !popt.age_from_first;
  try {
    first.emplace(read_panel(panel_path, popt));
  } catch (const PanelError& e) {
    // Only a panel with no usable row is worth a second try on another grid. A bad field or an
    // unreadable file would fail there as well, so other errors go out at once.
    if (!may_switch || e.status() != Status::empty) throw;
    batch_failure = std::current_exception();
  }
  // The batch grid stays unless it leaves out half the rows or more for their years and
  // ages (or every usable row), and the panel's own grid gives moments with data.
  const std::uint64_t outside = first ? first->counts.year_outside + first->counts.age_outside : 0;
  // The order of the tests matters: first is empty when batch_failure is set, and the || then
  // stops before it is used. With 1000 rows read, 500 outside lead to a second try and 499 do not.
  // The test for outside > 0 keeps a panel that loses none out of it.
  if (may_switch && (batch_failure || (outside > 0 && 2 * outside >= first->counts.rows_read))) {
    // A copy, so that popt still describes the batch reading if the second try comes to nothing.
    PanelOptions own = popt;
    std::optional<PanelRead> other;
    try {
      // Either this call or the reading after it may throw. The empty handler then leaves other
      // unset, which means keeping the batch result or its error.
      own.set_grid(panel_grid(panel_path, popt, gridc));
      // If the panel's own grid has the batch shape, there is nothing to gain from a second
      // reading, and other stays empty.
      if (!batch_shaped(own.grid())) other.emplace(read_panel(panel_path, own));
    } catch (const PanelError&) {
    }
    // The moments built here serve only as a test for data and are thrown away. They come from the
    // panel before trimming and regression; the final ones are built again after those steps.
    if (other && build_moments(other->panel, mopt).weighted() > 0) {
      // From here on popt must match the panel in use, since the manifest, the cache and the
      // report are made from it.
      popt = own;
      own_grid = true;
      // Lets go of the batch reading, if there was one, before the other is moved into its place.
      first.reset();
      first.emplace(std::move(*other));
    } else if (batch_failure) {
      // The user gets the error of the batch grid, not the one met while trying the other grid.
      std::rethrow_exception(batch_failure);
    }
  }
  // There is a reading at this point on every path: the batch one, the one for the panel's own
  // grid, or else an exception has already left the function.
  const PanelRead& read = *first;
  const hhinc::core::Grid grid = read.panel.grid();
  // The batch grid is not announced, so this line tells the user that the moments lie on another
  // one.
  if (own_grid) say(grid_line(grid));
  PanelOptions used = popt;
  // Records the separator found in the file instead of the request to find one, so the manifest
  // and the cache name what was really used.
  used.sep = read.file.sep;
  Manifest m;
  m.panel = used;
  m.moments = mopt;
  m.prep = prep;
  PrepSummary done;
  // An empty result means that no preparation was asked for and the panel as read is the one to
  // use, which is why both uses below choose between the two. The summary in done is filled for
  // the messages and the manifest.
  const std::optional<Panel> prepared = prepare_study(read, m, {}, &done);
  // The other sets take their own way out. The manifest gets an empty PanelMoments because the
  // set's moments are built only inside write_set_study.
  if (kind != hhinc::core::MomentKind::levels)
    return write_set_study(kind, prepared ? *prepared : read.panel, mopt, study,
                           manifest_text(read, used, mopt, PanelMoments{}, prep, done, study), force);
  const PanelMoments set = build_moments(prepared ? *prepared : read.panel, mopt);
  // The manifest is made from the same moments, options and preparation that go into the files, so
  // panel.json describes what lies beside it.
  const std::vector<std::string> removed =
      write_study(study, set, manifest_text(read, used, mopt, set, prep, done, study), force);
  // Stores the panel as read, not the trimmed or residual one, so later use has to prepare it
  // again. It comes after write_study, so an exception there leaves no new cache behind.
  if (panel_cache) write_panel_cache(hhinc::study::Study(study).panel_cache_file().string(), read, used);
  // One line for each regressor left out of the first stage. They are printed before the summary
  // and do not change the status.
  for (const std::string& line : describe(done.dropped, prep.first_stage))
    std::fprintf(stderr, "hhinc-moments: %s\n", line.c_str());
  if (!removed.empty())
    std::fprintf(stderr, "hhinc-moments: the moments changed: removed %s that rested on the old ones\n",
                 plural(removed.size(), "result, report or bootstrap path", "result, report and bootstrap paths").c_str());
  std::string prepared_text;
  // The preparation's part of the summary is gathered piece by piece, each starting with "; ", so
  // it can be added to the line whether it holds none, one or both.
  if (prep.trim > 0)
    prepared_text += "; " + plural(done.trimmed_low + done.trimmed_high, "row", "rows") + " trimmed (" +
                     std::to_string(done.trimmed_low) + " below, " + std::to_string(done.trimmed_high) + " above)";
  if (prep.first_stage != FirstStage::none)
    prepared_text += "; values replaced by first-stage residuals (" + std::to_string(done.regressions) +
                     (prep.first_stage == FirstStage::pooled ? " pooled regression" : " regressions by year") + ", " +
                     plural(done.first_stage_rows, "row", "rows") + ")";
  const ReadCounts& c = read.counts;
  // True when a moment divides by the form of n - 1, for which one pair gives no estimate. The
  // least number of pairs is then 2, even under --min-pairs 1.
  const bool minus_one = mopt.center == Centering::cell && mopt.divisor == Divisor::pairs_minus_one;
  // Gives the minimum that really applied: --min-pairs 1 with the default centering and divisor
  // prints 2, with --divisor n it prints 1.
  const std::string small =
      set.sums.below_min_pairs == 0
          ? ""
          : "; " + plural(static_cast<std::uint64_t>(set.sums.below_min_pairs), "moment", "moments") + " of fewer than " +
                std::to_string(std::max(mopt.min_pairs, minus_one ? 2 : 1)) + " pairs written with count 0";
  // The households are those of the panel as read, while the moments with data are counted after
  // the preparation. The casts make the arguments match %llu and %d, which a variadic call does
  // not do by itself.
  std::fprintf(stderr, "hhinc-moments: %s; %s read, %llu used, %s; %s whose earlier age is not a - l; %d of %d moments with data%s%s\n",
               plural(read.panel.households(), "household", "households").c_str(),
               plural(c.rows_read, "row", "rows").c_str(), static_cast<unsigned long long>(c.rows_used),
               drop_summary(c, popt).c_str(), plural(set.sums.earlier_cell_differs, "pair", "pairs").c_str(),
               static_cast<int>(set.weighted()),
               static_cast<int>(grid.moments()), small.c_str(), prepared_text.c_str());
  // Given popt and read as they stand after any change of grid, so the notes speak of the rows the
  // moments were made from.
  report_notes(read, popt, set);
  return 0;
}

namespace {

hhinc::cli::Tool tool_of() {
  // The help is put together from the usage lines, the long text and the table of exit statuses.
  // An entry with words adds this tool's own remark to its status.
  hhinc::cli::Tool t{"hhinc-moments", version(), usage_text, std::string(usage_text) + "\n" + help_text +
                          hhinc::cli::status_help({{0},
                                                   {2},
                                                   {7, "a study of another panel or other options"},
                                                   {10, "the study directory"},
                                                   {11, "a study's panel.json"},
                                                   {13},
                                                   {14, "an unclosed quote, text after a closing quote, a row "
                                                        "whose field count differs from the header's"},
                                                   {15},
                                                   {16, "a hint names --age-round, or the decimal mark"},
                                                   {17},
                                                   {18, "both lines named, for up to 10 of them"},
                                                   {19, "no data rows, or none left after dropping"},
                                                   {70}}),
                          {}};
  // An empty second part marks a switch; the words elsewhere say what kind of value the option
  // takes. The loop in make_moments finds options by these same names and has no branch for an
  // unknown one, so a name added here alone would be passed over in silence.
  t.options = {{"--force", {}},
               {"--trim", "a value"},
               {"--first-stage", "a value"},
               {"--id", "a column name"},
               {"--year", "a column name"},
               {"--age", "a column name"},
               {"--value", "a column name"},
               {"--weight", "a column name"},
               {"--first-age", "a value"},
               {"--center", "a value"},
               {"--divisor", "a value"},
               {"--min-pairs", "a value"},
               {"--sep", "a value"},
               {"--log", {}},
               {"--log-floor", "a value"},
               {"--birth-year", "a column name"},
               {"--age-from-first", {}},
               {"--age-round", "a value"},
               {"--missing", "a value"},
               {"--wide", "a value"},
               {"--controls", "a value"},
               {"--factors", "a value"},
               {"--moments", "a value"},
               {"--panel-cache", {}},
               {"--grid", "a value"},
               {"--years", "a value"},
               {"--ages", "a value"},
               {"--max-lag", "a value"}};
  return t;
}

}  // namespace

// make_moments returns 0 or throws, so every other status is settled in run_tool.
int main(int argc, char** argv) { return hhinc::cli::run_tool(tool_of(), argc, argv, make_moments); }
