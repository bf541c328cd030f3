// The panel reader's preparation and diagnostics: logs, consistent ages, wide files,
// controls and factors, missing spellings and codes, statistics files' missing values and
// labels, column names, duplicates, and the careless commands of a new user.
#include <gtest/gtest.h>
#include <readstat.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "TestSupport.hpp"
#include "moments/MomentBuilder.hpp"
#include "moments/Panel.hpp"

namespace fs = std::filesystem;
using namespace testsupport;
using namespace hhinc::moments;

namespace {

// The program runs with cwd as its working directory, so the panel and study names in args can be
// plain relative names inside a test's temporary directory.
Result run_moments(const std::vector<std::string>& args, const fs::path& cwd) {
  return run_program(HHINC_MOMENTS_BIN, args, cwd);
}

// The five files are joined with a bar after each, so two studies compare equal only if the files
// agree one by one; text that moved from the end of one file to the start of the next would still
// show.
std::string moment_files(const fs::path& study) {
  std::string all;
  for (const char* n : {"age.txt", "year.txt", "cov.txt", "lag.txt", "nobs.txt"})
    all += read_file(study / "inputdata/hhinc" / n) + "|";
  return all;
}

// The moments lie in one flat array, and moment_index turns cell, year and lag into a position in
// it. Cell and year are the numbers that ci and yi give, so age 30 in 1990 is (6, 4). Lag 0 is the
// variance.
double moment(const PanelMoments& s, int cell, int y, int lag) {
  return s.value[static_cast<std::size_t>(moment_index(cell, y, lag))];
}
// The counts share the layout of the values, so the same three numbers find the pairs behind a
// moment.
std::int64_t count(const PanelMoments& s, int cell, int y, int lag) {
  return s.count[static_cast<std::size_t>(moment_index(cell, y, lag))];
}

// Year index of a calendar year, age cell of an age (first age 25).
constexpr int yi(int year) { return year - 1986; }
// Both numbers start at 1: age 25 is cell 1, and 1987, the first year the moments take, is year 1.
// A test that sets another first age can't use this.
constexpr int ci(int age) { return age - 24; }

}  // namespace

// The moments with the divisor n and every pair kept, as the hand computations below
// have them.
PanelMoments moments_over_n(const Panel& p) {
  // With a minimum of 1 a moment that rests on a single household is kept, which the 1991 checks
  // in LogHandComputed need. Dividing by the number of pairs gives the plain fractions worked out
  // by hand there.
  MomentOptions m;
  m.divisor = Divisor::pairs;
  m.min_pairs = 1;
  return build_moments(p, m);
}

// Five households in 1990 and 1991 (cells 6 and 7): values 100, 10, 1000 in 1990; in
// 1991 a zero, a negative value and 10.
TEST(PanelReader, LogHandComputed) {
  const char* text =
      "id,year,age,value\n"
      "1,1990,30,100\n1,1991,31,0\n"
      "2,1990,30,10\n2,1991,31,-5\n"
      "3,1990,30,1000\n3,1991,31,10\n";
  const double l10 = std::log(10.0);
  // The same text is read twice with this one options object: first without a floor, where the two
  // values that have no logarithm are dropped, then with one, where they stay in.
  PanelOptions o;
  o.log = true;
  {
    // Of the six rows, the 0 and the -5 of 1991 go, each to its own counter, which leaves three
    // rows in 1990 and one in 1991.
    const PanelRead r = read_panel_text(text, o, "log.csv");
    EXPECT_EQ(r.counts.rows_used, 4u);
    EXPECT_EQ(r.counts.log_zero, 1u);
    EXPECT_EQ(r.counts.log_negative, 1u);
    EXPECT_EQ(r.counts.dropped(), 2u);
    EXPECT_EQ(r.panel.value(0, yi(1990)), std::log(100.0));
    const PanelMoments s = moments_over_n(r.panel);
    // ln 100, ln 10, ln 1000 = (2, 1, 3) ln 10: mean 2 ln 10, variance (0 + 1 + 1) / 3 (ln 10)^2.
    EXPECT_NEAR(moment(s, ci(30), yi(1990), 0), 2.0 / 3.0 * l10 * l10, 1e-13);
    EXPECT_EQ(count(s, ci(30), yi(1990), 0), 3);
    // 1991: household 3 alone, with its 1990 row.
    EXPECT_EQ(count(s, ci(31), yi(1991), 0), 1);
    // A lag 1 pair needs the household in both years. Households 1 and 2 lost their 1991 row, so
    // only household 3 still makes one.
    EXPECT_EQ(count(s, ci(31), yi(1991), 1), 1);
  }
  // A floor of 1 keeps the zero and the negative value at ln 1 = 0.
  o.log_floor = 1;
  const PanelRead r = read_panel_text(text, o, "log.csv");
  EXPECT_EQ(r.counts.rows_used, 6u);
  EXPECT_EQ(r.counts.dropped(), 0u);
  // Only the two values below the floor count as floored; 10, 100 and 1000 pass through and keep
  // their own logarithms.
  EXPECT_EQ(r.counts.floored, 2u);
  const PanelMoments s = moments_over_n(r.panel);
  // 1991: 0, 0, ln 10: mean ln 10 / 3, variance (1 + 1 + 4) / 9 / 3 (ln 10)^2.
  EXPECT_NEAR(moment(s, ci(31), yi(1991), 0), 2.0 / 9.0 * l10 * l10, 1e-13);
  // Lag 1, pairs (0, 2), (0, 1), (1, 3) in ln 10: means 1/3, 2; (-1/3)(0) + (-1/3)(-1) + (2/3)(1), over 3.
  EXPECT_NEAR(moment(s, ci(31), yi(1991), 1), 1.0 / 3.0 * l10 * l10, 1e-13);
}

namespace {

// Three households born in 1960, 1955 and 1962, seen 1990..1995. ages(h, year, true age)
// gives the recorded age; the clean panel records the true age, year - birth year.
using AgeRule = std::function<int(int, int, int)>;
std::string stepping_panel(const AgeRule& ages, bool birth_column) {
  // These years of birth make the true ages in 1990 equal to 30, 35 and 28, the numbers that the
  // ages-at-entry rule repeats.
  const int births[] = {1960, 1955, 1962};
  std::string t = birth_column ? "id,year,age,value,born\n" : "id,year,age,value\n";
  for (int h = 0; h < 3; ++h)
    for (int year = 1990; year <= 1995; ++year) {
      const int age = ages(h, year, year - births[h]);
      // The value depends on the household and the year but not on the recorded age, so panels
      // made with different age rules differ in their age column alone and must give the same
      // moments once the ages are put right.
      const double v = 0.1 * h + 0.37 * (year - 1990) - 0.05 * ((year * 7 + h * 3) % 5);
      char line[128];
      std::snprintf(line, sizeof line, "%d,%d,%d,%.2f", h + 1, year, age, v);
      t += line;
      if (birth_column) t += "," + std::to_string(births[h]);
      t += "\n";
    }
  return t;
}

}  // namespace

TEST(PanelReader, AgesStepByOneWithEitherOption) {
  // Ages at interviews: one less in some years, so they step by 0 or 2; the first year
  // is recorded right. Ages at entry: the first age repeated every year.
  // The first year is recorded right (else --age-from-first would differ from the birth year).
  const int late[6] = {0, 0, 1, 0, 0, 1};
  const AgeRule interview = [&](int, int year, int true_age) { return true_age - late[year - 1990]; };
  const int entry_age[] = {30, 35, 28};
  const AgeRule at_entry = [&](int h, int, int) { return entry_age[h]; };
  const AgeRule clean = [](int, int, int true_age) { return true_age; };
  // The clean panel, read with default options, is the yardstick for both repairs. The assertion
  // after it makes sure that the yardstick itself has no pair whose earlier row sits in an
  // unexpected cell.
  const PanelMoments want = build_moments(read_panel_text(stepping_panel(clean, false), {}, "clean.csv").panel);
  ASSERT_EQ(want.sums.earlier_cell_differs, 0u);
  for (const auto& [what, ages] : std::vector<std::pair<const char*, AgeRule>>{
           {"interview ages", interview}, {"ages at entry", at_entry}}) {
    SCOPED_TRACE(what);
    const std::string text = stepping_panel(ages, true);
    // Read without a repair, the faulty ages must really give differing cells; otherwise the
    // comparisons below would pass without showing that the options do anything.
    EXPECT_GT(build_moments(read_panel_text(text, {}, "p.csv").panel).sums.earlier_cell_differs, 0u);
    PanelOptions born;
    born.birth_year = "born";
    PanelOptions first;
    first.age_from_first = true;
    // Both repairs run on the same text. The born column is there in both cases, and with
    // age_from_first it is just a column that no option names.
    for (const PanelOptions& o : {born, first}) {
      const PanelMoments s = build_moments(read_panel_text(text, o, "p.csv").panel);
      EXPECT_EQ(s.sums.earlier_cell_differs, 0u);
      EXPECT_EQ(s.count, want.count);
      // Exact equality is asked for on purpose: the repaired ages are whole numbers equal to the
      // true ones, so the same arithmetic runs on the same values.
      EXPECT_EQ(s.value, want.value);
    }
  }
  // The first recorded age is the earliest year's, whatever the order of the rows; a row
  // without an age (missing or a missing-value code) still has one.
  const PanelRead r =
      read_panel_text("id,year,age,value\n1,1993,41,1\n1,1991,NA,2\n1,1990,37,3\n1,1994,-9,4\n", [] {
        PanelOptions o;
        o.age_from_first = true;
        o.missing_codes = {-9};
        return o;
      }(), "first.csv");
  EXPECT_EQ(r.counts.rows_used, 4u);
  // Ages count on from 37 in 1990: 37 + 4 = 41 in 1994, where the recorded -9 is a missing code.
  // The 41 recorded in 1993 is replaced by 40, although it stands in the first row of the text.
  EXPECT_EQ(r.panel.cell(0, yi(1994)), ci(41));
  EXPECT_EQ(r.panel.cell(0, yi(1990)), ci(37));
  EXPECT_EQ(r.panel.cell(0, yi(1991)), ci(38));
  EXPECT_EQ(r.panel.cell(0, yi(1993)), ci(40));
  EXPECT_EQ(r.counts.age_min, 37);
  EXPECT_EQ(r.counts.age_max, 41);
}

TEST(PanelReader, AgeRounding) {
  const char* text = "id,year,age,value\n1,1990,30.5,1\n2,1990,30.6,2\n3,1990,31,3\n4,1990,30.99,4\n";
  struct Case {
    AgeRound round;
    // Under nearest, 30.5 goes to 30, so a rule that rounds halves up, as std::round does for
    // positive numbers, would fail on household 0. The values 30.6 and 30.99 separate the two
    // rules: floor gives 30, nearest 31.
    int cells[4];
  } cases[] = {{AgeRound::floor, {ci(30), ci(30), ci(31), ci(30)}}, {AgeRound::nearest, {ci(30), ci(31), ci(31), ci(31)}}};
  for (const Case& c : cases) {
    PanelOptions o;
    o.age_round = c.round;
    const PanelRead r = read_panel_text(text, o, "a.csv");
    ASSERT_EQ(r.panel.households(), 4u);
    for (std::size_t h = 0; h < 4; ++h) EXPECT_EQ(r.panel.cell(h, yi(1990)), c.cells[h]) << h;
    // The age 31 is whole already and isn't counted, so three of the four rows count under either
    // rule, including those whose fraction was just cut off.
    EXPECT_EQ(r.counts.ages_rounded, 3u);
  }
  // FAIL isn't an exception: it records the failure and returns from the test, so the handler
  // below sees only what the reader throws. The message must name the option that would accept
  // such ages.
  try {
    read_panel_text(text, {}, "a.csv");
    FAIL() << "an age with a fraction is an error by default";
  } catch (const PanelError& e) {
    EXPECT_EQ(e.status(), Status::not_a_number);
    EXPECT_NE(std::string(e.what()).find("--age-round"), std::string::npos) << e.what();
  }
}

namespace {

// A long panel of 40 households, 1985..1996 (1985 and 1986 outside the moments' years),
// with gaps, a missing value and weights; and the same panel wide, its columns in mixed
// order, with years a household lacks left empty.
struct LongAndWide {
  std::string long_text, wide_text;
};
// Both texts are written from the same strings in cells, not from numbers formatted twice, so a
// difference in the results can only come from how the reader takes the two shapes.
LongAndWide long_and_wide() {
  LongAndWide out;
  out.long_text = "hh,year,age,inc,w,educ,kids\n";
  std::map<int, std::map<int, std::vector<std::string>>> cells;  // household, year -> age, inc, w, kids
  std::map<int, std::string> educ;
  unsigned state = 12345;
  // A small generator with a fixed start makes the panel the same on every run and platform.
  // Unsigned overflow wraps by definition, and the shift leaves out the low bits, which repeat
  // after very few steps in this kind of generator. Adding or reordering a draw changes everything
  // drawn after it.
  auto next = [&] {
    state = state * 1103515245u + 12345u;
    return (state >> 8) & 0xffff;
  };
  for (int h = 1; h <= 40; ++h) {
    // Years of birth run from 1930 to 1969, so ages run from 16 in 1985 to 66 in 1996. Some rows
    // therefore lie outside the age cells as well as outside the years, and both shapes must leave
    // out the same ones.
    const int born = 1930 + static_cast<int>(next() % 40);
    educ[h] = std::to_string(8 + next() % 10);
    for (int year = 1985; year <= 1996; ++year) {
      if (next() % 4 == 0) continue;  // not seen this year
      char inc[32], w[32];
      std::snprintf(inc, sizeof inc, "%.4f", 9.0 + static_cast<double>(next() % 20000) / 10000.0);
      std::snprintf(w, sizeof w, "%.1f", 0.5 + static_cast<double>(next() % 30) / 10.0);
      std::string value = inc;
      // About one value in 25 is missing while its age and weight stay, so the row is still there
      // to be read and counted as missing, unlike a year in which the household wasn't seen.
      if (next() % 25 == 0) value = "NA";
      const std::string kids = std::to_string(next() % 4);
      cells[h][year] = {std::to_string(year - born), value, w, kids};
      out.long_text += std::to_string(h) + "," + std::to_string(year) + "," + cells[h][year][0] + "," + value + "," + w +
                       "," + educ[h] + "," + kids + "\n";
    }
  }
  std::vector<std::string> header = {"hh", "educ"};
  // Years run backwards and the value stands between weight and age, so a reader that relied on
  // column position instead of the name would mix them up. The loop that fills the rows must keep
  // this same order.
  for (int year = 1996; year >= 1985; --year)
    for (const char* p : {"W", "Inc", "Age", "kids"}) header.push_back(p + std::to_string(year));
  for (std::size_t i = 0; i < header.size(); ++i) out.wide_text += (i ? "," : "") + header[i];
  out.wide_text += "\n";
  for (const auto& [h, years] : cells) {
    std::string line = std::to_string(h) + "," + educ[h];
    for (int year = 1996; year >= 1985; --year) {
      const auto it = years.find(year);
      if (it == years.end()) {
        // Each of the four columns of a year is written as a comma and then its field, so four
        // commas leave four empty fields and the later years stay under their own headings.
        line += ",,,,";
      } else {
        const auto& c = it->second;
        // The parts are stored as age, value, weight, kids but the header wants weight, value,
        // age, kids, hence the indexes 2, 1, 0, 3. NA becomes an empty field here, so the
        // comparison also covers two spellings of missing.
        line += "," + c[2] + "," + (c[1] == "NA" ? "" : c[1]) + "," + c[0] + "," + c[3];
      }
    }
    out.wide_text += line + "\n";
  }
  return out;
}

}  // namespace

namespace {

// ReadStat hands its output to this callback in pieces, with ctx being the file given when writing
// began. The return value is the number of bytes written, by which the library can tell a short
// write.
ssize_t to_file(const void* data, size_t len, void* ctx) {
  return static_cast<ssize_t>(std::fwrite(data, 1, len, static_cast<std::FILE*>(ctx)));
}

// Empty fields are kept, also at the end: "1,," gives three parts. Wide rows need this, since a
// household not seen in 1985 ends in commas. Quotes have no meaning here.
std::vector<std::string> split(const std::string& line) {
  std::vector<std::string> out;
  std::size_t p = 0;
  for (;;) {
    const std::size_t c = line.find(',', p);
    out.push_back(line.substr(p, c == std::string::npos ? std::string::npos : c - p));
    if (c == std::string::npos) return out;
    p = c + 1;
  }
}

// CSV text of numbers as a Stata file: every column a double, empty or NA missing.
void write_dta_of(const fs::path& p, const std::string& csv) {
  // Every line, the last one included, must end with a newline, because the next row is taken to
  // start one past it. The first row holds the names.
  std::vector<std::vector<std::string>> rows;
  for (std::size_t a = 0; a < csv.size();) {
    const std::size_t e = csv.find('\n', a);
    rows.push_back(split(csv.substr(a, e - a)));
    a = e + 1;
  }
  std::FILE* f = std::fopen(p.c_str(), "wb");
  // A fatal assertion returns from this helper only, which is why it must return void; the test
  // that called it goes on.
  ASSERT_TRUE(f);
  readstat_writer_t* w = readstat_writer_init();
  readstat_set_data_writer(w, to_file);
  std::vector<readstat_variable_t*> vars;
  // The variables are added in header order, so vars[c] belongs to field c of each row.
  for (const auto& name : rows[0]) vars.push_back(readstat_add_variable(w, name.c_str(), READSTAT_TYPE_DOUBLE, 0));
  // The row count is fixed before the first row is written and leaves out the header, hence the
  // minus one.
  ASSERT_EQ(readstat_begin_writing_dta(w, f, static_cast<long>(rows.size() - 1)), READSTAT_OK);
  for (std::size_t r = 1; r < rows.size(); ++r) {
    ASSERT_EQ(readstat_begin_row(w), READSTAT_OK);
    for (std::size_t c = 0; c < vars.size(); ++c) {
      const std::string& x = rows[r][c];
      // The test for missing must come first, since std::stod throws on an empty string and on NA.
      if (x.empty() || x == "NA") readstat_insert_missing_value(w, vars[c]);
      else readstat_insert_double_value(w, vars[c], std::stod(x));
    }
    ASSERT_EQ(readstat_end_row(w), READSTAT_OK);
  }
  // Ending the file can still send bytes through to_file, so the stream is closed only after this
  // and after the writer is freed.
  ASSERT_EQ(readstat_end_writing(w), READSTAT_OK);
  readstat_writer_free(w);
  std::fclose(f);
}

}  // namespace

// One panel goes through the program in three forms, and the moment files must agree byte for
// byte, not just within a tolerance. It runs once for each of two centerings.
TEST(PanelReader, WideGivesTheLongFilesBytes) {
  TempDir dir;
  const LongAndWide p = long_and_wide();
  write_file(dir / "long.csv", p.long_text);
  write_file(dir / "wide.csv", p.wide_text);
  write_dta_of(dir / "wide.dta", p.wide_text);
  for (const char* center : {"cell", "none"}) {
    SCOPED_TRACE(center);
    const std::string sl = std::string("long-") + center, sw = std::string("wide-") + center;
    const Result l = run_moments({"--id", "hh", "--value", "inc", "--weight", "w", "--center", center, "long.csv", sl},
                                 dir.path());
    ASSERT_EQ(l.status, 0) << l.err;
    // Patterns in lower case match the capitalised columns (no exact match).
    const Result w = run_moments(
        {"--id", "hh", "--wide", "value=inc{year},age=age{year},weight=w{year}", "--center", center, "wide.csv", sw},
        dir.path());
    ASSERT_EQ(w.status, 0) << w.err;
    EXPECT_EQ(moment_files(dir / sw), moment_files(dir / sl));
    // The same wide panel as a Stata file.
    const Result d = run_moments(
        {"--id", "hh", "--wide", "value=inc{year},age=age{year},weight=w{year}", "--center", center, "wide.dta", sw + ".dta"},
        dir.path());
    ASSERT_EQ(d.status, 0) << d.err;
    EXPECT_EQ(moment_files(dir / (sw + ".dta")), moment_files(dir / sl));
    // Empty studies would agree as well. A line with exactly 3 in the counts shows that real pairs
    // went into the files just compared.
    EXPECT_NE(read_file(dir / sl / "inputdata/hhinc/nobs.txt").find("\n3\n"), std::string::npos) << "pairs were counted";
  }
  // The covariates too: a control given once for every year, another by year, a factor.
  PanelOptions lo;
  lo.id = "hh";
  lo.value = "inc";
  lo.weight = "w";
  lo.controls = {"educ"};
  lo.factors = {"kids"};
  PanelOptions wo;
  wo.id = "hh";
  // The patterns stand in the order value, age, weight. The long options leave the year and age
  // columns at their defaults, which match the names in the long text.
  wo.wide = {"inc{year}", "age{year}", "w{year}"};
  wo.controls = {"educ"};
  // A name without {year} is one column whose value holds for all of a household's years, like
  // educ; with {year} it is a column for each year, like kids.
  wo.factors = {"kids{year}"};
  const PanelRead a = read_panel_text(p.long_text, lo, "long.csv"), b = read_panel_text(p.wide_text, wo, "wide.csv");
  // The wide text has a place for each of the 12 years of a household, the long text only rows for
  // years seen. Equal counts mean that a year whose fields are all empty isn't counted as a row
  // read.
  EXPECT_EQ(a.counts.rows_read, b.counts.rows_read);
  EXPECT_EQ(a.counts.rows_used, b.counts.rows_used);
  EXPECT_EQ(a.counts.missing, b.counts.missing);
  // Without this check, a panel that happened to have no missing values would let the line above
  // pass on two zeros.
  EXPECT_GT(a.counts.missing, 0u);
  EXPECT_EQ(a.covariates.controls, b.covariates.controls);
  EXPECT_EQ(a.covariates.factors, b.covariates.factors);
  EXPECT_EQ(a.covariates.factor_levels, b.covariates.factor_levels);
}

TEST(PanelReader, CovariatesBesideTheValue) {
  const char* text =
      "id,year,age,value,educ,region\n"
      "b,1990,30,1,12,north\n"
      "b,1991,31,2,12.5,south\n"
      "a,1990,40,3,16,south\n"
      "a,1992,42,4,,east\n"     // a missing control: dropped
      "c,1991,33,5,9,NA\n";     // a missing factor: dropped
  PanelOptions o;
  o.controls = {"educ"};
  o.factors = {"region"};
  const PanelRead r = read_panel_text(text, o, "cov.csv");
  // The two rows are otherwise complete, with a value, a year and an age in range, so the missing
  // covariate alone drops them.
  EXPECT_EQ(r.counts.missing_covariate, 2u);
  EXPECT_EQ(r.counts.rows_used, 3u);
  const Covariates& c = r.covariates;
  ASSERT_EQ(r.panel.households(), 2u);  // c has no usable row
  EXPECT_EQ(c.control_names, std::vector<std::string>{"educ"});
  EXPECT_EQ(c.factor_names, std::vector<std::string>{"region"});
  ASSERT_EQ(c.factor_levels.size(), 1u);
  // A factor is stored as an index into these sorted levels, so here north is 0 and south is 1. A
  // level taken from dropped rows would shift the indexes: east would become 0.
  EXPECT_EQ(c.factor_levels[0], (std::vector<std::string>{"north", "south"}));  // sorted; east only on a dropped row
  // There is one slot for each household and year, used or not, times the number of controls,
  // which is 1 here. The factors are laid out in the same way.
  ASSERT_EQ(c.controls.size(), 2u * nyears);
  ASSERT_EQ(c.factors.size(), 2u * nyears);
  // Household 0 is "a", 1 is "b".
  EXPECT_EQ(c.control(0, yi(1990), 0), 16);
  EXPECT_EQ(c.factor(0, yi(1990), 0), 1);
  EXPECT_EQ(c.factor(0, yi(1992), 0), -1);  // dropped row
  // A control in an unused slot is 0, which could just as well be a real value, so it can't tell
  // whether the row exists. The factor index can, since -1 isn't a level.
  EXPECT_EQ(c.control(0, yi(1992), 0), 0);
  EXPECT_EQ(c.control(1, yi(1991), 0), 12.5);
  EXPECT_EQ(c.factor(1, yi(1990), 0), 0);
  EXPECT_EQ(c.factor(1, yi(1991), 0), 1);
  EXPECT_EQ(c.factor(1, yi(1995), 0), -1);
}

TEST(PanelReader, MissingSpellingsCodesAndWeights) {
  struct Case {
    const char* what;
    std::string rows;  // after "id,year,age,value,w" and a good row 0,1990,30,1,1
    std::vector<double> codes;
    // The declared count overlaps the others: a code in the value or age also counts as missing,
    // and a code in the weight also counts as a missing weight. Infinite values aren't missing,
    // and rows of weight 0 remain used.
    std::uint64_t missing, declared, missing_weight, infinite, zero_weight;
  } cases[] = {
      {"spellings of missing", "1,1990,30,N/A,1\n2,1990,30,NULL,1\n3,1990,30,null,1\n4,1990,30,n/a,1\n5,1990,30, NA ,1\n",
       {}, 5, 0, 0, 0, 0},
      {"codes in the value and the age", "1,1990,30,-999,1\n2,1990,-1,1,1\n3,1990,30,-998,1\n", {-999, -1}, 2, 2, 0, 0, 0},
      {"a code as weight", "1,1990,30,1,-999\n", {-999}, 0, 1, 1, 0, 0},
      {"infinities", "1,1990,30,inf,1\n2,1990,30,-inf,1\n3,1990,30,-Infinity,1\n", {}, 0, 0, 0, 3, 0},
      {"weights missing and zero", "1,1990,30,1,\n2,1990,30,1,NA\n3,1990,30,1,0\n4,1990,30,1,0.0\n", {}, 0, 0, 2, 0, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    PanelOptions o;
    o.weight = "w";
    o.missing_codes = c.codes;
    // The good row in front has weight 1, so a case whose own rows are all dropped or have weight
    // 0 still leaves a panel that can be read. Without it those cases would end in an error
    // instead of counts.
    const PanelRead r = read_panel_text("id,year,age,value,w\n0,1990,30,1,1\n" + c.rows, o, "m.csv");
    EXPECT_EQ(r.counts.missing, c.missing);
    EXPECT_EQ(r.counts.missing_declared, c.declared);
    EXPECT_EQ(r.counts.missing_weight, c.missing_weight);
    EXPECT_EQ(r.counts.infinite, c.infinite);
    EXPECT_EQ(r.counts.zero_weight, c.zero_weight);
    // No row may be lost or counted twice. In the case with codes, 4 rows are read, 2 used and 2
    // dropped, which holds only if dropped() doesn't add the overlapping declared count.
    EXPECT_EQ(r.counts.rows_used + r.counts.dropped(), r.counts.rows_read);
  }
  PanelOptions o;
  o.weight = "w";
  try {
    // The row with a missing weight is dropped before the question is asked, so the two rows that
    // remain decide, and both have weight 0.
    read_panel_text("id,year,age,value,w\n1,1990,30,1,0\n2,1991,30,1,0\n3,1991,30,1,\n", o, "z.csv");
    FAIL() << "weights all 0";
  } catch (const PanelError& e) {
    EXPECT_EQ(e.status(), Status::bad_weight);
    EXPECT_NE(std::string(e.what()).find("every used row has weight 0"), std::string::npos) << e.what();
  }
}

TEST(PanelReader, ValueProfileSpotsLevelsAndCodes) {
  // Two panels of 200 rows: incomes from 30000 to 169300, far above any log income, and log
  // incomes in which every tenth household has -999 instead.
  std::string levels = "id,year,age,value\n", codes = levels;
  for (int h = 0; h < 200; ++h) {
    levels += std::to_string(h) + ",1990,30," + std::to_string(30000 + 700 * h) + "\n";
    // Log income with a code in one row of ten.
    codes += std::to_string(h) + ",1990,30," + (h % 10 == 0 ? std::string("-999") : std::to_string(10 + 0.001 * h)) + "\n";
  }
  const PanelRead l = read_panel_text(levels, {}, "l.csv");
  const ValueProfile pl = profile_values(l, {});
  EXPECT_EQ(pl.used, 200u);
  EXPECT_EQ(pl.above_30, 200u);
  EXPECT_GT(pl.median, 30);
  // The incomes differ in every row, so even the most frequent value occurs once and nothing looks
  // like a code.
  EXPECT_EQ(pl.top_count, 1u);
  const ValueProfile pc = profile_values(read_panel_text(codes, {}, "c.csv"), {});
  EXPECT_EQ(pc.above_30, 0u);
  // In sorted order the 20 codes come first, so the two middle values are those of households 88
  // and 89, about 10.0885. The tolerance covers this shift from the 10.1 that the other 180 rows
  // have.
  EXPECT_NEAR(pc.median, 10.1, 0.02);
  EXPECT_EQ(pc.top_value, -999);
  EXPECT_EQ(pc.top_count, 20u);
  // The remaining values occur once each, against 20 times for -999; that gap is what sets a code
  // apart from an ordinary repeated income.
  EXPECT_EQ(pc.second_count, 1u);
  EXPECT_EQ(pc.nonpositive, 20u);
}

namespace {

// A statistics file of rows (id, year, age, value); value_kind per row: 0 a number,
// 1 system missing, 2 the tagged missing .a (Stata) ; a label set on the value and on the
// year when asked; for SPSS, -9 is declared a user-missing value of the value.
struct StatRow {
  int id, year, age;
  double value;
  // Being last with a default, it can be left out of a braced row, so {4, 1990, 30, 99} is an
  // ordinary number. For the other kinds, the value given isn't written.
  int kind = 0;
};
void write_stat(const fs::path& p, bool sav, const std::vector<StatRow>& rows, bool label_value, bool label_year,
                const char* value_name = "value") {
  std::FILE* f = std::fopen(p.c_str(), "wb");
  ASSERT_TRUE(f);
  readstat_writer_t* w = readstat_writer_init();
  readstat_set_data_writer(w, to_file);
  // A null pointer means that no labels were asked for; the set is attached further down only if
  // it was made, once its variable exists.
  readstat_label_set_t* vl = nullptr;
  readstat_label_set_t* yl = nullptr;
  if (label_value) {
    vl = readstat_add_label_set(w, READSTAT_TYPE_DOUBLE, "refusals");
    readstat_label_double_value(vl, 99, "refused");
  }
  if (label_year) {
    yl = readstat_add_label_set(w, READSTAT_TYPE_INT32, "years");
    // The label reads like a year but the stored number is 4. A reader that takes the number finds
    // a year out of range, which is the case the labelled year codes test.
    readstat_label_int32_value(yl, 4, "1990");
  }
  readstat_variable_t* vid = readstat_add_variable(w, "id", READSTAT_TYPE_INT32, 0);
  readstat_variable_t* vyear = readstat_add_variable(w, "year", READSTAT_TYPE_INT32, 0);
  readstat_variable_t* vage = readstat_add_variable(w, "age", READSTAT_TYPE_INT32, 0);
  readstat_variable_t* vvalue = readstat_add_variable(w, value_name, READSTAT_TYPE_DOUBLE, 0);
  if (vl) readstat_variable_set_label_set(vvalue, vl);
  if (yl) readstat_variable_set_label_set(vyear, yl);
  // The declaration is part of the variable's description, so it has to be made before writing
  // begins. The rows themselves hold -9 as a plain number.
  if (sav) readstat_variable_add_missing_double_value(vvalue, -9);
  ASSERT_EQ(sav ? readstat_begin_writing_sav(w, f, static_cast<long>(rows.size()))
                : readstat_begin_writing_dta(w, f, static_cast<long>(rows.size())),
            READSTAT_OK);
  for (const StatRow& r : rows) {
    ASSERT_EQ(readstat_begin_row(w), READSTAT_OK);
    readstat_insert_int32_value(w, vid, r.id);
    readstat_insert_int32_value(w, vyear, r.year);
    readstat_insert_int32_value(w, vage, r.age);
    if (r.kind == 1) readstat_insert_missing_value(w, vvalue);
    else if (r.kind == 2) readstat_insert_tagged_missing_value(w, vvalue, 'a');
    else readstat_insert_double_value(w, vvalue, r.value);
    ASSERT_EQ(readstat_end_row(w), READSTAT_OK);
  }
  ASSERT_EQ(readstat_end_writing(w), READSTAT_OK);
  readstat_writer_free(w);
  std::fclose(f);
}

}  // namespace

TEST(PanelReader, StatisticsFilesMissingValuesAndLabels) {
  TempDir dir;
  const std::vector<StatRow> rows = {{1, 1990, 30, 10.5}, {2, 1990, 30, 0, 2}, {3, 1990, 30, 0, 1},
                                     {4, 1990, 30, 99},   {5, 1990, 30, 99},   {6, 1990, 30, 11}};
  write_stat(dir / "p.dta", false, rows, true, false);
  const PanelRead d = read_panel((dir / "p.dta").string(), {});
  EXPECT_EQ(d.counts.missing, 2u);  // system missing and the extended missing .a
  ASSERT_EQ(d.value_labels.size(), 1u);
  const ValueProfile pd = profile_values(d, {});
  ASSERT_EQ(pd.labelled.size(), 1u);
  EXPECT_EQ(pd.labelled[0].value, 99);
  EXPECT_EQ(pd.labelled[0].label, "refused");
  EXPECT_EQ(pd.labelled[0].count, 2u);
  // SPSS: -9 declared missing in the file.
  std::vector<StatRow> sav_rows = rows;
  // Replacing the whole row also sets its kind back to 0. The -9 is then written as a number and
  // can count as missing only through the declaration in the file.
  sav_rows[1] = {2, 1990, 30, -9};
  write_stat(dir / "p.sav", true, sav_rows, true, false);
  const PanelRead s = read_panel((dir / "p.sav").string(), {});
  // These are the declared -9 of household 2 and the system missing value of household 3; the two
  // 99s have only a label and stay in use.
  EXPECT_EQ(s.counts.missing, 2u);
  EXPECT_EQ(profile_values(s, {}).labelled.size(), 1u);
  // hhinc-moments names the code.
  const Result r = run_moments({"p.dta", "s"}, dir.path());
  // A labelled value that looks like a code is reported but doesn't stop the run: the status is 0,
  // and the message gives the count, the label and the option that would drop it.
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("2 used rows have the value 99, labelled \"refused\""), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("--missing 99"), std::string::npos) << r.err;
  // A missing variable is named with those that exist.
  write_stat(dir / "q.dta", false, rows, false, false, "income");
  const Result q = run_moments({"q.dta", "t"}, dir.path());
  EXPECT_EQ(q.status, 15) << q.err;
  EXPECT_NE(q.err.find("no variable \"value\" (the file has \"id\", \"year\", \"age\", \"income\")"), std::string::npos)
      << q.err;
  // Labelled year codes: 4 labelled "1990".
  write_stat(dir / "y.dta", false, {{1, 4, 30, 1}, {2, 4, 30, 2}}, false, true);
  // Both rows are in year 4, outside the years taken, so no usable row remains. The message must
  // then explain the cause by quoting the label beside the number.
  const Result y = run_moments({"y.dta", "u"}, dir.path());
  EXPECT_EQ(y.status, 19) << y.err;
  EXPECT_NE(y.err.find("years in the file: 4; the moments take 1987..2009; the year column holds labelled codes (4 is "
                       "\"1990\")"),
            std::string::npos)
      << y.err;
  EXPECT_FALSE(fs::exists(dir / "u"));
}

TEST(PanelReader, ColumnNamesInAnyCase) {
  struct Case {
    const char* header;
    bool ok;
    const char* message;
  } cases[] = {
      {"ID,Year,AGE,Value", true, ""},
      {"id,year,age,value,Value", true, ""},  // the exact name wins
      {"id,year,age,Value,VALUE", false, "no column \"value\", and \"Value\" and \"VALUE\" differ from it only in case"},
      {"id,yr,age,val", false, "no columns \"year\" and \"value\" (the file has \"id\", \"yr\", \"age\", \"val\")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.header);
    std::string text = std::string(c.header) + "\n1,1990,30,1.5";
    // A header with four commas has a fifth column, which gets 2.5. Reading 1.5 back therefore
    // proves that the exact name was chosen and not the last match.
    if (std::count(c.header, c.header + std::strlen(c.header), ',') == 4) text += ",2.5";
    text += "\n";
    try {
      const PanelRead r = read_panel_text(text, {}, "h.csv");
      // This line is reached only if the read succeeded, so it fails the cases that should have
      // been refused; the handler makes the opposite check.
      EXPECT_TRUE(c.ok);
      EXPECT_EQ(r.panel.value(0, yi(1990)), 1.5);
    } catch (const PanelError& e) {
      EXPECT_FALSE(c.ok) << e.what();
      EXPECT_EQ(e.status(), Status::missing_column);
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
    }
  }
}

TEST(PanelReader, DuplicatesNamedUpToTen) {
  std::string text = "id,year,age,value\n";
  for (int h = 1; h <= 12; ++h) text += std::to_string(h) + ",1990,30,1\n" + std::to_string(h) + ",1990,31,2\n";
  try {
    read_panel_text(text, {}, "d.csv");
    FAIL();
  } catch (const PanelError& e) {
    const std::string m = e.what();
    EXPECT_EQ(e.status(), Status::duplicate);
    // rfind with position 0 can match only at the start, so this asks that the message begin with
    // the file name and the first pair.
    EXPECT_EQ(m.rfind("d.csv: lines 2 and 3: household \"1\" twice in year 1990\n", 0), 0u) << m;
    EXPECT_NE(m.find("\n  lines 20 and 21: household \"10\" twice in year 1990\n"), std::string::npos) << m;
    EXPECT_EQ(m.find("household \"11\""), std::string::npos) << m;
    // The total covers all 12 repeats although only ten are listed, so a long list is cut without
    // hiding its size.
    EXPECT_NE(m.find("12 rows repeat a household's year (the first 10 shown)"), std::string::npos) << m;
  }
}

// A new user's careless commands: each row the files, the arguments, the status, what
// stderr says (and must not say), and whether the study is written.
TEST(PanelReader, CarelessCommands) {
  const std::string head = "id,year,age,value\n";
  // Four panels of 100 households over three years, 300 rows each: incomes in levels, log incomes
  // with a code, ages stuck at 40, and one with nothing to remark on.
  std::string levels = head, coded = head, stepping = head, ok = head;
  for (int h = 0; h < 100; ++h) {
    const std::string id = std::to_string(h);
    for (int t = 0; t < 3; ++t) {
      const std::string year = std::to_string(1990 + t);
      levels += id + "," + year + "," + std::to_string(30 + t) + "," + std::to_string(20000 + 997 * h + 13 * t) + "\n";
      // Households 0, 8, and so on to 96 carry the code in all three years: 13 households times 3
      // rows are the 39 that the case with the declared code expects.
      coded += id + "," + year + "," + std::to_string(30 + t) + "," +
               (h % 8 == 0 ? std::string("-999") : std::to_string(10 + 0.0013 * h + 0.01 * t)) + "\n";
      // With three years a household has six pairs: three at lag 0, two at lag 1 and one at lag 2.
      // A constant age is wrong for the last three, which gives 300 of 600 pairs over 100
      // households.
      stepping += id + "," + year + ",40," + std::to_string(9 + 0.01 * h + 0.1 * t) + "\n";
      ok += id + "," + year + "," + std::to_string(30 + t) + "," + std::to_string(9 + 0.01 * h + 0.1 * t) + "\n";
    }
  }
  struct Row {
    const char* what;
    std::string file;  // written as p.csv
    std::vector<std::string> args;
    // In the table, 2 goes with a bad command line, 14 with a wrong number of fields, 15 with
    // missing columns, 16 with an unreadable number, 17 with weights that are all 0 and 19 with no
    // usable row.
    int status;
    std::vector<std::string> says;
    std::vector<std::string> not_says = {};
  };
  // Command line errors come before the file is judged: the repeated --value names columns a and
  // b, which the panel lacks, and still ends with 2, not 15. The texts are fragments to be found
  // in stderr, so wording around them may change but these parts may not.
  const std::vector<Row> rows = {
      {"options after the panel and study", ok, {"p.csv", "s", "--first-age", "25"}, 0, {"100 households"}},
      {"an option repeated", ok, {"--log", "p.csv", "s", "--log"}, 2, {"--log given twice", "usage: hhinc-moments"}},
      {"a column option repeated", ok, {"--value", "a", "--value", "b", "p.csv", "s"}, 2, {"--value given twice"}},
      {"--first-age 200", ok, {"--first-age", "200", "p.csv", "s"}, 19,
       {"no usable rows", "300 age outside 200..235", "ages in the file: 30..32; the 36 age cells take 200..235",
        "--first-age 30 would take ages from 30"}},
      {"--first-age out of range", ok, {"--first-age", "250", "p.csv", "s"}, 2, {"bad first age: 250 (a whole number 0..200"}},
      {"two-digit years", head + "1,90,30,1\n2,91,31,1\n", {"p.csv", "s"}, 19,
       {"2 year outside 1987..2009", "years in the file: 90..91", "two-digit years?"}},
      {"income in levels", levels, {"p.csv", "s"}, 0, {"do not look like log income", "--log takes the natural log"}},
      {"income in levels, logged", levels, {"--log", "p.csv", "s"}, 0, {"300 used"}, {"warning"}},
      {"levels with zeros", levels + "500,1990,30,0\n501,1990,30,-3\n", {"p.csv", "s"}, 0,
       {"do not look like log income", "2 values are zero or negative: --log drops and counts them"}},
      {"levels with zeros, logged", levels + "500,1990,30,0\n501,1990,30,-3\n", {"--log", "p.csv", "s"}, 0,
       {"1 zero value under --log, 1 negative value under --log"}},
      {"a repeated code", coded, {"p.csv", "s"}, 0, {"the value -999 makes", "--missing -999 drops it"}},
      {"the code declared", coded, {"--missing", "-999", "p.csv", "s"}, 0, {"(39 by --missing)"}, {"warning"}},
      {"a bad code", ok, {"--missing", "-999,x", "p.csv", "s"}, 2, {"bad missing-value code: x"}},
      {"an age with a fraction", head + "1,1990,60.5,1\n", {"p.csv", "s"}, 16,
       {"\"60.5\" is not a whole number", "--age-round floor or --age-round nearest"}},
      {"the age rounded", head + "1,1990,30.5,1\n", {"--age-round", "nearest", "p.csv", "s"}, 0,
       {"1 age with a fraction was rounded"}},
      {"a bad rounding", ok, {"--age-round", "up", "p.csv", "s"}, 2, {"bad age rounding: up (floor"}},
      {"a decimal comma, semicolons", "id;year;age;value\n1;1990;30;1,5\n", {"p.csv", "s"}, 16,
       {"\"1,5\" is not a number (a decimal comma?", "--sep ';'"}},
      {"a decimal comma, commas", head + "1,1990,30,1,5\n", {"p.csv", "s"}, 14, {"5 fields, the header has 4", "--sep ';'"}},
      {"weights all zero", "id,year,age,value,w\n1,1990,30,1,0\n", {"--weight", "w", "p.csv", "s"}, 17,
       {"every used row has weight 0"}},
      {"some weights zero or missing", "id,year,age,value,w\n1,1990,30,1,0\n2,1990,30,1,2\n3,1990,30,1,\n",
       {"--weight", "w", "p.csv", "s"}, 0, {"1 missing weight", "1 used row has weight 0"}},
      {"infinite values", head + "1,1990,30,inf\n2,1990,30,1\n", {"p.csv", "s"}, 0, {"1 infinite value"}},
      {"columns missing, all named", ok, {"--weight", "w", "--value", "inc", "p.csv", "s"}, 15,
       {"no columns \"inc\" and \"w\""}},
      {"a log floor without --log", ok, {"--log-floor", "1", "p.csv", "s"}, 2, {"--log-floor applies to --log"}},
      {"a bad log floor", ok, {"--log", "--log-floor", "0", "p.csv", "s"}, 2, {"bad log floor: 0 (a number above 0"}},
      {"two ways to age", ok, {"--birth-year", "b", "--age-from-first", "p.csv", "s"}, 2, {"choose one way to age"}},
      {"ages that do not step", stepping, {"p.csv", "s"}, 0,
       {"300 of 600 pairs (50.0%) have an earlier row whose age is not a - l", "--age-from-first"}},
      {"ages from the first", stepping, {"--age-from-first", "p.csv", "s"}, 0, {"0 pairs whose earlier age"}, {"warning"}},
      {"a wide pattern without {year}", ok, {"--wide", "value=inc", "p.csv", "s"}, 2, {"must hold {year} once"}},
      {"wide with a value column", ok, {"--wide", "value=inc{year},age=age{year}", "--value", "v", "p.csv", "s"}, 2,
       {"--wide names the value"}},
      {"wide with no matching columns", ok, {"--wide", "value=inc{year},age=age{year}", "p.csv", "s"}, 15,
       {"no columns \"age{year}\" and \"inc{year}\""}},
      {"a column for two roles", ok, {"--controls", "age", "p.csv", "s"}, 2, {"column age named for two roles (--age and --controls)"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    // Each row gets a directory of its own. In a shared one, the study written by an earlier
    // success would still be there and break the check that a failure leaves none.
    TempDir dir;
    write_file(dir / "p.csv", row.file);
    const Result r = run_moments(row.args, dir.path());
    EXPECT_EQ(r.status, row.status) << r.err;
    // Notes and warnings of successful runs go to stderr too, so rows with status 0 are searched
    // in the same way as failures.
    for (const auto& s : row.says) EXPECT_NE(r.err.find(s), std::string::npos) << s << "\n" << r.err;
    for (const auto& s : row.not_says) EXPECT_EQ(r.err.find(s), std::string::npos) << s << "\n" << r.err;
    // The comparison works in both directions: a success must have written the study, and a
    // failure must not have.
    EXPECT_EQ(fs::exists(dir / "s/panel.json"), row.status == 0);
    EXPECT_EQ(fs::exists(dir / "s"), row.status == 0) << "a failure writes nothing";
  }
}
