// The panel reader cut into blocks on several threads against the serial reader: the
// same panel, covariates, counts and digest, or the same diagnostic (line and all),
// wherever the cuts fall.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <numeric>
#include <random>
#include <algorithm>
#include <sstream>

#include "TestSupport.hpp"
#include "moments/BlockRead.hpp"
#include "moments/Manifest.hpp"
#include "moments/MomentBuilder.hpp"
#include "moments/PanelCache.hpp"
#include "moments/Panel.hpp"
#include "moments/Preparation.hpp"
#include "moments/Sha256.hpp"

using namespace hhinc::moments;

namespace {

void expect_same(const PanelRead& a, const PanelRead& b, const std::string& what) {
  ASSERT_EQ(a.panel.households(), b.panel.households()) << what;
  EXPECT_EQ(a.panel.numeric_ids(), b.panel.numeric_ids()) << what;
  ASSERT_EQ(a.panel.weighted(), b.panel.weighted()) << what;
  Panel::Slots ra, rb;
  for (std::size_t h = 0; h < a.panel.households(); ++h) {
    ASSERT_EQ(a.panel.id(h), b.panel.id(h)) << what;
    const Panel::Rows x = a.panel.rows(h, ra), z = b.panel.rows(h, rb);
    ASSERT_EQ(std::memcmp(x.cells, z.cells, nyears), 0) << what << " household " << h;
    ASSERT_EQ(std::memcmp(x.values, z.values, nyears * sizeof(double)), 0) << what;
    if (a.panel.weighted()) {
      ASSERT_EQ(std::memcmp(x.weights, z.weights, nyears * sizeof(double)), 0) << what;
    }
  }
  EXPECT_EQ(a.covariates.controls, b.covariates.controls) << what;
  EXPECT_EQ(a.covariates.factors, b.covariates.factors) << what;
  EXPECT_EQ(a.covariates.factor_levels, b.covariates.factor_levels) << what;
  const ReadCounts &x = a.counts, &y = b.counts;
  const std::uint64_t xs[] = {x.rows_read, x.rows_used, x.missing, x.missing_weight, x.missing_covariate, x.year_outside,
                              x.age_outside, x.infinite, x.log_zero, x.log_negative, x.missing_declared, x.zero_weight,
                              x.floored, x.ages_rounded};
  const std::uint64_t ys[] = {y.rows_read, y.rows_used, y.missing, y.missing_weight, y.missing_covariate, y.year_outside,
                              y.age_outside, y.infinite, y.log_zero, y.log_negative, y.missing_declared, y.zero_weight,
                              y.floored, y.ages_rounded};
  for (std::size_t i = 0; i < std::size(xs); ++i) EXPECT_EQ(xs[i], ys[i]) << what << ", count " << i;
  EXPECT_EQ(x.have_years, y.have_years) << what;
  EXPECT_EQ(x.year_min, y.year_min) << what;
  EXPECT_EQ(x.year_max, y.year_max) << what;
  EXPECT_EQ(x.age_min, y.age_min) << what;
  EXPECT_EQ(x.age_max, y.age_max) << what;
  EXPECT_EQ(a.file.sep, b.file.sep) << what;
  EXPECT_EQ(a.file.sha256, b.file.sha256) << what;
  EXPECT_EQ(a.file.size, b.file.size) << what;
}

// A panel written wave after wave (rows of a household far apart), with what files
// have: a BOM, CRLF, quoted ids with the separator and doubled quotes inside, blank
// lines, dropped rows of every kind, a control and a factor, and no line end after the
// last row.
std::string awkward_panel(const std::string& eol, char sep, bool bom) {
  std::ostringstream s;
  if (bom) s << "\xEF\xBB\xBF";
  s << "id" << sep << "year" << sep << "age" << sep << "value" << sep << "w" << sep << "x" << sep << "edu" << eol;
  std::mt19937 gen(3);
  std::uniform_real_distribution<double> u(-1, 1);
  for (int year = 1985; year <= 2010; ++year) {
    for (int id = 1; id <= 40; ++id) {
      if ((id + year) % 7 == 0) continue;  // gaps
      const std::string name =
          id % 5 == 0 ? "\"h" + std::to_string(id) + std::string(1, sep) + "x\"\"q\"" : std::to_string(id);
      s << name << sep << year << sep << 20 + id + (year - 1986) << sep;
      if (id == 13 && year == 1995) s << "NA";
      else if (id == 14 && year == 1996) s << "-99";
      else s << u(gen);
      s << sep << (id % 3 == 0 ? "\" 2.5 \"" : (id == 8 && year == 2000) ? "" : "1") << sep;
      s << ((id == 9 && year == 1990) ? "." : std::to_string(id % 4)) << sep;
      s << ((id == 11 && year == 1999) ? "" : id % 6 == 0 ? "\"upper, sec\"" : "level" + std::to_string(id % 3)) << eol;
      if (id == 20) s << eol;  // a blank line
    }
  }
  std::string text = s.str();
  text.resize(text.size() - eol.size());
  return text;
}

TEST(BlockReader, SamePanelWhereverTheCutsFall) {
  struct Case {
    std::string eol;
    char sep;
    bool bom, weighted, covariates;
  };
  for (const Case& c : {Case{"\n", ',', false, false, true}, Case{"\r\n", ',', true, true, true},
                        Case{"\r\n", ';', false, true, false}, Case{"\n", '\t', true, false, true}}) {
    const std::string text = awkward_panel(c.eol, c.sep, c.bom);
    PanelOptions o;
    if (c.weighted) o.weight = "w";
    if (c.covariates) o.controls = {"x"}, o.factors = {"edu"};
    o.missing_codes = {-99};
    const PanelRead serial = read_panel_text(text, o, "awkward.csv");
    ASSERT_GT(serial.panel.households(), 30u);
    ASSERT_GT(serial.counts.dropped(), 10u);
    // Blocks from a byte (every cut lands somewhere awkward: inside a quoted id's
    // neighbourhood, right after the header, between CR and LF's line) to more than the file.
    for (std::size_t block : {std::size_t{1}, std::size_t{7}, std::size_t{64}, std::size_t{333}, std::size_t{4096},
                              text.size() + 10})
      for (int threads : {2, 5, 8}) {  // 1, 2 and 4 assemblers
        bool in_blocks = false;
        const PanelRead par = read_panel_in_blocks("awkward.csv", text, o, block, threads, &in_blocks);
        const std::string what = "block " + std::to_string(block) + ", " + std::to_string(threads) + " threads";
        EXPECT_TRUE(in_blocks) << what;
        expect_same(serial, par, what);
        EXPECT_EQ(drop_summary(par.counts, o), drop_summary(serial.counts, o));
      }
  }
}

// A file on disk: hashed once as its blocks are read, the same digest and size.
TEST(BlockReader, FileHashedWhileRead) {
  const testsupport::TempDir dir;
  const std::string path = (dir / "panel.csv").string();
  const std::string text = awkward_panel("\n", ',', false);
  testsupport::write_file(path, text);
  bool in_blocks = false;
  const PanelRead par = read_panel_in_blocks(path, {}, {}, 100, 3, &in_blocks);
  EXPECT_TRUE(in_blocks);
  const PanelRead serial = read_panel(path, {});
  expect_same(serial, par, "file");
  EXPECT_EQ(par.file.sha256, sha256_of_file(path));
  EXPECT_EQ(par.file.size, text.size());
}

// Thousands of households, rows wave after wave and ids shuffled, so that the id index
// grows several times on each assembler: every household comes out in id order with its
// own rows, by number for numeric ids (plain integers, or with a leading zero among them)
// and by text otherwise, from the serial read and from blocks alike.
TEST(BlockReader, HouseholdsInIdOrderWhateverTheRowOrder) {
  constexpr int n = 3000;
  std::vector<int> ids(n);
  std::iota(ids.begin(), ids.end(), 1);
  std::shuffle(ids.begin(), ids.end(), std::mt19937(5));
  struct Case {
    const char* what;
    std::function<std::string(int)> spell;
    bool numeric;
  };
  const Case cases[] = {
      {"plain integers", [](int i) { return std::to_string(i * 7); }, true},
      {"a leading zero", [](int i) { return i == 42 ? std::string("00294") : std::to_string(i * 7); }, true},
      {"signed and fractional", [](int i) { return i % 2 ? std::to_string(i * 7 - 9000) : std::to_string(i * 7) + ".5"; },
       true},
      {"text", [](int i) { return "h" + std::to_string(i * 7); }, false},
  };
  for (const Case& c : cases) {
    std::string text = "id,year,age,value\n";
    for (int year = 1987; year <= 2009; ++year)
      for (int i : ids)
        if ((i + year) % 3 != 0)
          text += c.spell(i) + "," + std::to_string(year) + ",40," + std::to_string(i * 100 + year - 1986) + "\n";
    // The expected order: by number, or by text.
    std::vector<int> order(ids.begin(), ids.end());
    std::sort(order.begin(), order.end(), [&](int a, int b) {
      if (!c.numeric) return c.spell(a) < c.spell(b);
      return std::stod(c.spell(a)) < std::stod(c.spell(b));
    });
    const PanelRead serial = read_panel_text(text, {}, "many.csv");
    for (const auto& [block, threads] : {std::pair<std::size_t, int>{0, 0}, {4096, 8}, {100000, 3}}) {
      bool in_blocks = false;
      const PanelRead r = block ? read_panel_in_blocks("many.csv", text, {}, block, threads, &in_blocks) : serial;
      EXPECT_EQ(in_blocks, block > 0);
      const std::string what = std::string(c.what) + ", block " + std::to_string(block);
      ASSERT_EQ(r.panel.households(), static_cast<std::size_t>(n)) << what;
      EXPECT_EQ(r.panel.numeric_ids(), c.numeric) << what;
      for (std::size_t h = 0; h < r.panel.households(); ++h) {
        const int i = order[h];
        ASSERT_EQ(r.panel.id(h), c.spell(i)) << what << ", household " << h;
        for (int y = 1; y <= nyears; ++y) {
          ASSERT_EQ(r.panel.cell(h, y), (i + 1986 + y) % 3 != 0 ? 16 : 0) << what << ", id " << c.spell(i);
          if (r.panel.cell(h, y)) {
            ASSERT_EQ(r.panel.value(h, y), i * 100 + y) << what;
          }
        }
      }
      if (block) expect_same(serial, r, what);
    }
  }
}

// A file written household after household keeps only the values of the years each
// household has; any other order keeps every year's slot. Either way the panel, its
// moments, its cache and its preparation are those of the same rows in another order.
TEST(BlockReader, HouseholdOrderKeepsOnlyTheYearsPresent) {
  struct Line {
    std::string id;
    int year;
    std::string value;
  };
  // Households with gaps, a row with a missing value and one of a year off the grid.
  std::vector<Line> lines;
  std::mt19937 rng(11);
  for (int i = 1; i <= 400; ++i)
    for (int year = 1985; year <= 2009; ++year)
      if (rng() % 3 != 0)
        lines.push_back({std::to_string(i), year, rng() % 50 == 0 ? "NA" : std::to_string(i * 0.01 + year * 1e-4)});
  const auto text_of = [](const std::vector<Line>& ls) {
    std::string t = "id,year,age,value,w\n";
    for (const Line& l : ls)
      t += l.id + "," + std::to_string(l.year) + "," + std::to_string(l.year - 1950) + "," + l.value + "," +
           std::to_string(1 + (std::stoi(l.id) * 7 + l.year) % 5) + "\n";
    return t;
  };
  std::vector<Line> wave = lines;
  std::stable_sort(wave.begin(), wave.end(), [](const Line& a, const Line& b) { return a.year < b.year; });
  std::vector<Line> reversed = lines;  // each household's years last to first
  std::stable_sort(reversed.begin(), reversed.end(),
                   [](const Line& a, const Line& b) { return std::stoi(a.id) < std::stoi(b.id); });
  for (std::size_t a = 0, b = 0; a < reversed.size(); a = b) {
    for (b = a; b < reversed.size() && reversed[b].id == reversed[a].id; ++b) {}
    std::reverse(reversed.begin() + static_cast<long>(a), reversed.begin() + static_cast<long>(b));
  }
  // Rows of years off the grid are dropped before their household is looked up.
  std::vector<Line> back = lines;  // household 5's first row on the grid after all the others
  const auto five = std::find_if(back.begin(), back.end(), [](const Line& l) { return l.id == "5" && l.year >= 1987; });
  std::rotate(five, five + 1, back.end());
  std::vector<Line> respelled = lines;  // household 9's later rows on the grid spelled as another number
  bool first9 = true;
  for (Line& l : respelled)
    if (l.id == "9" && l.year >= 1987) l.id = first9 ? (first9 = false, "9") : "9.0";
  std::vector<Line> respelled_wave = respelled;
  std::stable_sort(respelled_wave.begin(), respelled_wave.end(), [](const Line& a, const Line& b) { return a.year < b.year; });

  // Households whose first rows were all dropped, one back before any row was kept.
  std::vector<Line> dropped_first = {{"0", 1990, "NA"}, {"1000", 1990, "NA"}, {"0", 1991, "1.5"}};
  dropped_first.insert(dropped_first.end(), lines.begin(), lines.end());
  std::vector<Line> dropped_first_wave = dropped_first;
  std::stable_sort(dropped_first_wave.begin(), dropped_first_wave.end(), [](const Line& a, const Line& b) { return a.year < b.year; });

  PanelOptions o;
  o.weight = "w";
  const PanelRead want = read_panel_text(text_of(wave), o, "wave.csv");
  ASSERT_FALSE(want.panel.packed());
  struct Case {
    const char* what;
    std::vector<Line> rows;
    bool packed;
    const PanelRead* same_as;
  };
  const PanelRead want_respelled = read_panel_text(text_of(respelled_wave), o, "wave.csv");
  const PanelRead want_dropped_first = read_panel_text(text_of(dropped_first_wave), o, "wave.csv");
  const Case cases[] = {
      {"household after household", lines, true, &want},
      {"each household's years backwards", reversed, true, &want},
      {"a household back after the others", back, false, &want},
      {"one household under two spellings", respelled, false, &want_respelled},
      {"a household back before any row was kept", dropped_first, false, &want_dropped_first},
  };
  const auto same_moments = [](const Panel& a, const Panel& b, const std::string& what) {
    const PanelMoments x = build_moments(a), z = build_moments(b);
    EXPECT_EQ(x.value, z.value) << what;
    EXPECT_EQ(x.count, z.count) << what;
  };
  for (const Case& c : cases) {
    const std::string text = text_of(c.rows);
    bool in_blocks = false;
    const PanelRead serial = read_panel_text(text, o, "rows.csv");
    const PanelRead blocks = read_panel_in_blocks("rows.csv", text, o, 2048, 4, &in_blocks);
    EXPECT_TRUE(in_blocks) << c.what;
    EXPECT_EQ(serial.panel.packed(), c.packed) << c.what;
    for (const PanelRead* r : {&serial, &blocks}) {
      const std::string what = std::string(c.what) + (r == &serial ? ", serial" : ", in blocks");
      PanelRead w = *c.same_as;
      w.file = r->file;  // another file, the same rows
      expect_same(*r, w, what);
      for (std::size_t h = 0; h < r->panel.households(); ++h)
        for (int y = 1; y <= nyears; ++y) {
          ASSERT_EQ(r->panel.value(h, y), w.panel.value(h, y)) << what << ", household " << h << ", year " << y;
          ASSERT_EQ(r->panel.weight(h, y), w.panel.weight(h, y)) << what << ", household " << h << ", year " << y;
        }
      same_moments(r->panel, w.panel, what);
    }
    // The cache holds every year's slot, packed or not.
    const testsupport::TempDir dir;
    PanelRead unpacked = serial;
    unpacked.panel.unpack();
    EXPECT_FALSE(unpacked.panel.packed());
    write_panel_cache((dir / "a").string(), serial, o);
    write_panel_cache((dir / "b").string(), unpacked, o);
    EXPECT_EQ(testsupport::read_file(dir / "a"), testsupport::read_file(dir / "b")) << c.what;
    // Trimming drops rows of a copy: packed or not, the same rows go.
    PrepOptions trim;
    trim.trim = 10;
    PrepSummary sa, sb;
    const Panel ta = prepare_panel(serial.panel, serial.covariates, trim, {}, &sa);
    const Panel tb = prepare_panel(unpacked.panel, unpacked.covariates, trim, {}, &sb);
    EXPECT_GT(sa.trimmed_low + sa.trimmed_high, 0u) << c.what;
    EXPECT_EQ(sa.trimmed_low, sb.trimmed_low) << c.what;
    EXPECT_EQ(sa.trimmed_high, sb.trimmed_high) << c.what;
    same_moments(ta, tb, std::string(c.what) + ", trimmed");
  }
}

std::pair<int, std::string> failure(const std::function<PanelRead()>& read) {
  try {
    read();
  } catch (const PanelError& e) {
    return {static_cast<int>(e.status()), e.what()};
  }
  return {0, ""};
}

// A quoted field across line ends may be cut: that read is abandoned and the serial read
// gives the panel.
TEST(BlockReader, QuotedLineEndsFallBackToTheSerialRead) {
  std::string text = "id,year,age,value\n";
  for (int i = 1; i <= 200; ++i) text += "\"house\n" + std::to_string(i) + "\",1990,30," + std::to_string(i % 7) + "\n";
  const PanelRead serial = read_panel_text(text, {}, "multi.csv");
  int abandoned = 0;
  for (std::size_t block : {std::size_t{5}, std::size_t{50}, std::size_t{1000}}) {
    bool in_blocks = true;
    expect_same(serial, read_panel_in_blocks("multi.csv", text, {}, block, 3, &in_blocks), "multi-line ids");
    abandoned += !in_blocks;
  }
  EXPECT_GT(abandoned, 0);
  // A header the cut cannot copy (a quote in it, or a blank first line) is read serially.
  for (const std::string& t : {std::string("\"id\",year,age,value\n1,1990,30,1\n2,1990,30,2\n"),
                               std::string("\nid,year,age,value\n1,1990,30,1\n2,1990,30,2\n")}) {
    bool in_blocks = true;
    expect_same(read_panel_text(t, {}, "h.csv"), read_panel_in_blocks("h.csv", t, {}, 4, 2, &in_blocks), t);
    EXPECT_FALSE(in_blocks);
  }
}

// A bad row in a later block gives the serial reader's diagnostic, line and all, also
// with a second bad row further on (the first line wins) and with quoted line ends
// earlier in the file (the lines they hold are counted).
TEST(BlockReader, ErrorsInLaterBlocksAsTheSerialRead) {
  struct Case {
    std::string bad;
    Status status;
  };
  const Case cases[] = {
      {"7,1991,31,abc\n", Status::not_a_number},       {"7,1991,31\n", Status::malformed},
      {"7,1990,32,1\n", Status::duplicate},            {"7,1991,3.5,1\n", Status::not_a_number},
      {"7,1991,31,1,2\n", Status::malformed},          {"7,1991,31,\"1\"x\n", Status::malformed},
      {"7,1991,31,\"1\n", Status::malformed},  // a quote open to the end
  };
  for (const Case& c : cases)
    for (const bool weighted : {false, true}) {
      std::string t = weighted ? "id,year,age,value,w\n" : "id,year,age,value\n";
      const std::string w = weighted ? ",1" : "";
      const std::string quoted_lines = "\"a\nb\"";  // an id over two lines, before the cuts
      t += quoted_lines + ",1990,40,1" + w + "\n";
      for (int i = 1; i <= 300; ++i)
        t += std::to_string(i % 50) + "," + std::to_string(1987 + i / 50) + ",40,0.5" + w + "\n";
      const std::size_t mid = t.find('\n', t.size() * 2 / 3) + 1;
      std::string bad = c.bad;
      if (weighted) bad.insert(bad.size() - 1, ",1");
      t.insert(mid, bad);
      if (c.bad.find('"') == std::string::npos && c.status != Status::duplicate)
        t += "8,1995,31,zzz" + w + "\n";  // a second failure further on
      PanelOptions opts;
      opts.weight = weighted ? "w" : "";
      const auto serial = failure([&] { return read_panel_text(t, opts, "bad.csv"); });
      ASSERT_EQ(serial.first, static_cast<int>(c.status)) << serial.second;
      for (std::size_t block : {std::size_t{20}, std::size_t{100}, std::size_t{700}}) {
        bool in_blocks = false;
        const auto par = failure([&] {
          return read_panel_in_blocks("bad.csv", t, opts, block, 4, &in_blocks);
        });
        EXPECT_EQ(par, serial) << c.bad << " block " << block;
      }
    }
  // Households twice in a year all over the file, more than the message shows, and ids
  // that are one number spelt two ways: the first ten in file order, with their lines,
  // whichever assembler met them.
  {
    std::string t = "id,year,age,value\n";
    for (int i = 0; i < 400; ++i) t += std::to_string(i % 60) + "," + std::to_string(1987 + i % 5) + ",40,1\n";
    t += "007,1990,41,1\n7.0,1990,41,1\n";
    const auto serial = failure([&] { return read_panel_text(t, {}, "dup.csv"); });
    ASSERT_EQ(serial.first, static_cast<int>(Status::duplicate));
    ASSERT_NE(serial.second.find("(the first 10 shown)"), std::string::npos) << serial.second;
    for (int threads : {5, 8}) {
      bool in_blocks = false;
      EXPECT_EQ(failure([&] { return read_panel_in_blocks("dup.csv", t, {}, 60, threads, &in_blocks); }), serial);
    }
  }
  // Every row dropped: the message states the years and ages all blocks saw.
  std::string t = "id,year,age,value\n";
  for (int i = 0; i < 200; ++i) t += std::to_string(i) + "," + std::to_string(1950 + i % 30) + "," + std::to_string(20 + i % 50) + ",1\n";
  const auto serial = failure([&] { return read_panel_text(t, {}, "old.csv"); });
  ASSERT_EQ(serial.first, static_cast<int>(Status::empty));
  ASSERT_NE(serial.second.find("1950..1979"), std::string::npos) << serial.second;
  bool in_blocks = false;
  EXPECT_EQ(failure([&] { return read_panel_in_blocks("old.csv", t, {}, 50, 3, &in_blocks); }), serial);
}

// A study's panel found and read in one pass: the recorded file, read as read_panel
// reads it; a file of the recorded size but other bytes is a changed panel, also when
// it cannot be read; the recorded panel failing to read gives its own diagnostic.
TEST(StudyPanel, FoundAndReadInOnePass) {
  const testsupport::TempDir dir;
  const std::string text = awkward_panel("\n", ',', false);
  const std::string path = (dir / "panel.csv").string();
  testsupport::write_file(path, text);
  const PanelRead direct = read_panel(path, {});
  Manifest m;
  m.path = path;
  m.relative_path = "panel.csv";
  m.size = direct.file.size;
  m.sha256 = direct.file.sha256;

  PanelRead read;
  PanelLookup found = read_study_panel(m, dir.path().string(), "", &read);
  EXPECT_EQ(found.path, path);
  expect_same(direct, read, "found");

  // Same size, one digit other; and same size, not a panel at all.
  std::string other = text;
  other[other.find("1987,")] = '2';
  std::string junk(text.size(), 'x');
  for (const std::string& changed : {other, junk}) {
    testsupport::write_file(dir / "changed.csv", changed);
    PanelRead untouched;
    found = read_study_panel(m, dir.path().string(), (dir / "changed.csv").string(), &untouched);
    EXPECT_TRUE(found.path.empty());
    EXPECT_TRUE(found.changed);
    EXPECT_NE(found.message.find("changed.csv: the panel changed since the moments were made"), std::string::npos)
        << found.message;
    EXPECT_EQ(untouched.panel.households(), 0u);
  }
  // The recorded path holds a changed file, the study's relative path the panel.
  const testsupport::TempDir study;
  testsupport::write_file(study / "panel.csv", text);
  m.path = (dir / "changed.csv").string();
  found = read_study_panel(m, study.path().string(), "", &read);
  EXPECT_EQ(found.path, (study / "panel.csv").string());
  EXPECT_FALSE(found.changed);

  m.panel.value = "income";
  try {
    read_study_panel(m, dir.path().string(), path, &read);
    ADD_FAILURE() << "a panel without the recorded column was read";
  } catch (const PanelError& e) {
    EXPECT_EQ(e.status(), Status::missing_column) << e.what();
  }
}

// The household table kept beside the moments: loading it gives the read of the CSV,
// and only for the same panel and reading options; a file cut anywhere or from
// elsewhere gives nothing.
TEST(PanelCache, LoadsTheReadOfTheSamePanelOnly) {
  const testsupport::TempDir dir;
  PanelOptions o;
  o.weight = "w";
  o.controls = {"x"};
  o.factors = {"edu"};
  o.missing_codes = {-99};
  const std::string path = (dir / "panel.csv").string();
  testsupport::write_file(path, awkward_panel("\r\n", ';', true));
  const PanelRead read = read_panel(path, o);
  const std::string cache = (dir / panel_cache_name).string();
  write_panel_cache(cache, read, o);
  const std::optional<PanelRead> loaded = load_panel_cache(cache, o, read.file.size, read.file.sha256);
  ASSERT_TRUE(loaded.has_value());
  expect_same(read, *loaded, "cache");
  EXPECT_EQ(loaded->file.path, read.file.path);
  EXPECT_EQ(loaded->covariates.control_names, read.covariates.control_names);
  EXPECT_EQ(loaded->covariates.factor_names, read.covariates.factor_names);

  EXPECT_FALSE(load_panel_cache(cache, o, read.file.size + 1, read.file.sha256));
  EXPECT_FALSE(load_panel_cache(cache, o, read.file.size, std::string(64, '0')));
  for (const auto& change : std::vector<std::function<void(PanelOptions&)>>{
           [](PanelOptions& x) { x.first_age = 26; }, [](PanelOptions& x) { x.weight.clear(); },
           [](PanelOptions& x) { x.missing_codes.clear(); }, [](PanelOptions& x) { x.factors.clear(); },
           [](PanelOptions& x) { x.log = true; }, [](PanelOptions& x) { x.grid_years = 20; },
           [](PanelOptions& x) { x.max_lag = 10; }}) {
    PanelOptions other = o;
    change(other);
    EXPECT_FALSE(load_panel_cache(cache, other, read.file.size, read.file.sha256));
  }
  EXPECT_FALSE(load_panel_cache((dir / "none").string(), o, read.file.size, read.file.sha256));
  const std::string bytes = testsupport::read_file(cache);
  for (std::size_t cut : {std::size_t{0}, std::size_t{10}, bytes.size() / 3, bytes.size() - 1}) {
    testsupport::write_file(dir / "cut.cache", bytes.substr(0, cut));
    EXPECT_FALSE(load_panel_cache((dir / "cut.cache").string(), o, read.file.size, read.file.sha256)) << cut;
  }
  testsupport::write_file(dir / "long.cache", bytes + "x");
  EXPECT_FALSE(load_panel_cache((dir / "long.cache").string(), o, read.file.size, read.file.sha256));
}

// A panel read for a grid of fewer years than the batch one keeps that many slots a
// household, and comes back on its grid.
TEST(PanelCache, KeepsThePanelsGrid) {
  const testsupport::TempDir dir;
  PanelOptions o;
  o.grid_first_year = 1988;
  o.grid_years = 6;
  o.ages = 20;
  o.max_lag = 5;
  const std::string path = (dir / "panel.csv").string();
  testsupport::write_file(path, awkward_panel("\n", ',', false));
  const PanelRead read = read_panel(path, o);
  ASSERT_GT(read.panel.households(), 0u);
  const std::string cache = (dir / panel_cache_name).string();
  write_panel_cache(cache, read, o);
  const std::optional<PanelRead> loaded = load_panel_cache(cache, o, read.file.size, read.file.sha256);
  ASSERT_TRUE(loaded.has_value());
  EXPECT_EQ(loaded->panel.years(), 6);
  EXPECT_EQ(loaded->panel.grid().ages(), 20);
  EXPECT_EQ(loaded->covariates.years, 6);
  ASSERT_EQ(loaded->panel.households(), read.panel.households());
  for (std::size_t h = 0; h < read.panel.households(); ++h)
    for (int y = 1; y <= 6; ++y) {
      ASSERT_EQ(loaded->panel.cell(h, y), read.panel.cell(h, y)) << h << " " << y;
      ASSERT_EQ(loaded->panel.value(h, y), read.panel.value(h, y)) << h << " " << y;
    }
}

// A study's kept read is taken only while the panel is where the study looks for it with
// the size and modification time it had when read; another time, another panel in
// panel.json or no cache, and the panel is read again.
TEST(PanelCache, TakenForTheStudyOnlyWhileThePanelIsUnchanged) {
  namespace fs = std::filesystem;
  const testsupport::TempDir dir;
  const std::string text = awkward_panel("\n", ',', false);
  const std::string path = (dir / "panel.csv").string();
  testsupport::write_file(path, text);
  const PanelRead read = read_panel(path, {});
  Manifest m;
  m.path = path;
  m.relative_path = "panel.csv";
  m.size = read.file.size;
  m.sha256 = read.file.sha256;
  m.panel.sep = read.file.sep;
  const std::string study = dir.path().string();
  EXPECT_FALSE(load_study_cache(m, study)) << "no cache yet";
  write_panel_cache((dir / panel_cache_name).string(), read, m.panel);

  std::optional<PanelRead> kept = load_study_cache(m, study);
  ASSERT_TRUE(kept.has_value());
  expect_same(read, *kept, "kept");
  EXPECT_EQ(kept->file.path, path);
  EXPECT_TRUE(load_study_cache(m, study, path)) << "given where it is";

  const auto when = fs::last_write_time(path);
  // A copy elsewhere, with a time of its own: not known to be the panel without hashing.
  testsupport::write_file(dir / "copy.csv", text);
  fs::last_write_time(dir / "copy.csv", when + std::chrono::seconds(5));
  EXPECT_FALSE(load_study_cache(m, study, (dir / "copy.csv").string()));
  // One digit other, the size kept: written again, so another time.
  std::string other = text;
  other[other.find("1987,")] = '2';
  testsupport::write_file(path, other);
  fs::last_write_time(path, when + std::chrono::seconds(7));
  EXPECT_FALSE(load_study_cache(m, study));
  // The panel back, only touched: read again too.
  testsupport::write_file(path, text);
  fs::last_write_time(path, when - std::chrono::seconds(3));
  EXPECT_FALSE(load_study_cache(m, study));
  fs::last_write_time(path, when);
  EXPECT_TRUE(load_study_cache(m, study));
  // The moments remade from another panel: the cache of the old one is stale.
  Manifest remade = m;
  remade.sha256 = std::string(64, 'a');
  EXPECT_FALSE(load_study_cache(remade, study));
  remade = m;
  remade.panel.weight = "w";
  EXPECT_FALSE(load_study_cache(remade, study));
  // The panel moved away from the recorded path: found at the study's relative path only
  // when it kept its time.
  const testsupport::TempDir moved;
  fs::create_directory(moved / "study");
  fs::rename(dir / panel_cache_name, moved / "study" / panel_cache_name);
  fs::rename(path, moved / "study" / "panel.csv");
  fs::remove(dir / "copy.csv");
  kept = load_study_cache(m, (moved / "study").string());
  ASSERT_TRUE(kept.has_value());
  EXPECT_EQ(kept->file.path, (moved / "study" / "panel.csv").string());
}

// hhinc-moments --panel-cache: the cache beside the moments loads, under the options
// and digest panel.json records, as the read of the panel.
TEST(PanelCache, WrittenBesideTheMoments) {
  const testsupport::TempDir dir;
  testsupport::write_file(dir / "panel.csv", awkward_panel("\n", ',', false));
  const auto r = testsupport::run_program(HHINC_MOMENTS_BIN,
                                          {"--weight", "w", "--missing", "-99", "--log", "--log-floor", "0.5", "--controls", "x",
                                           "--factors", "edu", "--panel-cache", "panel.csv", "study"},
                                          dir.path());
  ASSERT_EQ(r.status, 0) << r.err;
  const Manifest m = read_manifest((dir / "study").string());
  const auto loaded = load_panel_cache((dir / "study" / panel_cache_name).string(), m.panel, m.size, m.sha256);
  ASSERT_TRUE(loaded.has_value());
  expect_same(read_panel((dir / "panel.csv").string(), m.panel), *loaded, "hhinc-moments' cache");
}

}  // namespace
