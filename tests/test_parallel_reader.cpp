// The panel reader cut into blocks on several threads against the serial reader: the
// same panel, counts and digest, or the same diagnostic, wherever the cuts fall.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <sstream>

#include "TestSupport.hpp"
#include "moments/Panel.hpp"
#include "moments/ParallelRead.hpp"

using namespace hhinc::moments;

namespace {

void expect_same(const PanelRead& a, const PanelRead& b, const std::string& what) {
  ASSERT_EQ(a.panel.households(), b.panel.households()) << what;
  EXPECT_EQ(a.panel.numeric_ids(), b.panel.numeric_ids()) << what;
  EXPECT_EQ(a.panel.weighted(), b.panel.weighted()) << what;
  for (std::size_t h = 0; h < a.panel.households(); ++h) {
    ASSERT_EQ(a.panel.id(h), b.panel.id(h)) << what;
    ASSERT_EQ(std::memcmp(a.panel.cells(h), b.panel.cells(h), nyears), 0) << what << " household " << h;
    ASSERT_EQ(std::memcmp(a.panel.values(h), b.panel.values(h), nyears * sizeof(double)), 0) << what;
    if (a.panel.weighted()) ASSERT_EQ(std::memcmp(a.panel.weights(h), b.panel.weights(h), nyears * sizeof(double)), 0);
  }
  EXPECT_EQ(a.counts.rows_read, b.counts.rows_read) << what;
  EXPECT_EQ(a.counts.rows_used, b.counts.rows_used) << what;
  EXPECT_EQ(a.counts.missing, b.counts.missing) << what;
  EXPECT_EQ(a.counts.year_outside, b.counts.year_outside) << what;
  EXPECT_EQ(a.counts.age_outside, b.counts.age_outside) << what;
  EXPECT_EQ(a.file.sep, b.file.sep) << what;
  EXPECT_EQ(a.file.sha256, b.file.sha256) << what;
  EXPECT_EQ(a.file.size, b.file.size) << what;
}

// A panel written wave after wave (rows of a household far apart), with what files
// have: a BOM, CRLF, quoted ids with the separator and doubled quotes inside, blank
// lines, dropped rows, and no line end after the last row.
std::string awkward_panel(const std::string& eol, char sep, bool bom) {
  std::ostringstream s;
  if (bom) s << "\xEF\xBB\xBF";
  s << "id" << sep << "year" << sep << "age" << sep << "value" << sep << "w" << eol;
  std::mt19937 gen(3);
  std::uniform_real_distribution<double> u(-1, 1);
  for (int year = 1986; year <= 2010; ++year) {
    for (int id = 1; id <= 40; ++id) {
      if ((id + year) % 7 == 0) continue;  // gaps
      const std::string name = id % 5 == 0 ? "\"h" + std::to_string(id) + std::string(1, sep) + "x\"\"q\"" : std::to_string(id);
      s << name << sep << year << sep << 20 + id + (year - 1986) << sep;
      if (id == 13 && year == 1995) s << "NA";
      else s << u(gen);
      s << sep << (id % 3 == 0 ? "\" 2.5 \"" : "1") << eol;
      if (id == 20) s << eol;  // a blank line
    }
  }
  std::string text = s.str();
  text.resize(text.size() - eol.size());
  return text;
}

TEST(ParallelReader, SamePanelWhereverTheCutsFall) {
  struct Case {
    std::string eol;
    char sep;
    bool bom, weighted;
  };
  for (const Case& c : {Case{"\n", ',', false, false}, Case{"\r\n", ',', true, true}, Case{"\r\n", ';', false, true},
                        Case{"\n", '\t', true, false}}) {
    const std::string text = awkward_panel(c.eol, c.sep, c.bom);
    PanelOptions o;
    if (c.weighted) o.weight = "w";
    const PanelRead serial = read_panel_text(text, o, "awkward.csv");
    ASSERT_GT(serial.panel.households(), 30u);
    // Blocks from a few bytes (every cut lands somewhere awkward: inside a CRLF pair's
    // neighbourhood, right after the header, mid-quote) to more than the file.
    for (std::size_t block : {std::size_t{1}, std::size_t{7}, std::size_t{64}, std::size_t{333}, std::size_t{4096},
                              text.size() + 10})
      for (int threads : {2, 5}) {
        bool in_blocks = false;
        const PanelRead par = read_panel_text_in_blocks(text, o, "awkward.csv", block, threads, &in_blocks);
        const std::string what = "block " + std::to_string(block) + ", " + std::to_string(threads) + " threads";
        EXPECT_TRUE(in_blocks) << what;
        expect_same(serial, par, what);
      }
  }
}

// A quoted field that spans lines may be cut: that read is abandoned, and the serial
// read gives the panel. A bad row gives the serial reader's diagnostic, line and all.
TEST(ParallelReader, FallsBackToTheSerialReadOnQuotedLineEndsAndErrors) {
  std::string text = "id,year,age,value\n";
  for (int i = 1; i <= 200; ++i) text += "\"house\n" + std::to_string(i) + "\",1990,30," + std::to_string(i % 7) + "\n";
  const PanelRead serial = read_panel_text(text, {}, "multi.csv");
  int abandoned = 0;
  for (std::size_t block : {std::size_t{5}, std::size_t{50}, std::size_t{1000}}) {
    bool in_blocks = true;
    expect_same(serial, read_panel_text_in_blocks(text, {}, "multi.csv", block, 3, &in_blocks), "multi-line ids");
    abandoned += !in_blocks;
  }
  EXPECT_GT(abandoned, 0);

  // Mid-file: a value that is not a number, a row short of a field, a household twice
  // in a year.
  for (const std::string& bad : {std::string("7,1991,31,abc\n"), std::string("7,1991,31\n"), std::string("7,1990,32,1\n")}) {
    std::string t = "id,year,age,value\n";
    for (int i = 1; i <= 300; ++i) t += std::to_string(i % 50) + "," + std::to_string(1987 + i / 50) + ",40,0.5\n";
    const std::size_t mid = t.find('\n', t.size() / 2) + 1;
    t.insert(mid, bad);
    std::string serial_error, block_error;
    int serial_status = 0, block_status = 0;
    try {
      read_panel_text(t, {}, "bad.csv");
    } catch (const PanelError& e) {
      serial_error = e.what();
      serial_status = static_cast<int>(e.status());
    }
    try {
      bool in_blocks = false;
      read_panel_text_in_blocks(t, {}, "bad.csv", 100, 4, &in_blocks);
    } catch (const PanelError& e) {
      block_error = e.what();
      block_status = static_cast<int>(e.status());
    }
    EXPECT_FALSE(serial_error.empty()) << bad;
    EXPECT_EQ(block_error, serial_error);
    EXPECT_EQ(block_status, serial_status);
  }
}

}  // namespace
