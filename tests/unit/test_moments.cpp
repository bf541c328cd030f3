// hhinc-moments and its library: moments worked out by hand, the same files from every
// spelling and format of one panel, the order of households, bootstrap multiplicities,
// the manifest, and the error table.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <readstat.h>
#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <tuple>

#include "TestSupport.hpp"
#include "moments/Influence.hpp"
#include "moments/Manifest.hpp"
#include "moments/MomentBuilder.hpp"
#include "moments/Panel.hpp"
#include "moments/Sha256.hpp"

namespace fs = std::filesystem;
using namespace testsupport;
using namespace hhinc::moments;

namespace {

// Four households with data; the year index is calendar year - 1986, the age cell age - 24.
// Household 4 ages 3 years in 2: its lag-2 pair has an earlier row in cell 16, not 17.
// Households 5, 6 and 7 have only rows that are dropped: 1986 and 2010 (years outside),
// age 70 (outside the cells), NA (missing), and for 7 a missing weight when weighted.
const char* const hand_panel =
    "id,year,age,value,w\n"
    "1,1990,30,1.0,1\n"
    "1,1991,31,2.0,2\n"
    "1,1993,33,0.5,1\n"
    "2,1990,30,3.0,3\n"
    "2,1991,31,5.0,1\n"
    "3,1991,31,4.0,1\n"
    "3,1993,33,1.5,2\n"
    "4,1990,40,2.0,1\n"
    "4,1992,43,3.0,1\n"
    "5,1986,30,1.0,1\n"
    "5,1990,70,1.0,1\n"
    "6,1990,30,NA,1\n"
    "7,2010,30,1.0,.\n";

using Key = std::tuple<int, int, int>;  // age cell, year index, lag
struct Expected {
  double value;
  std::int64_t count;
};

// Worked out by hand from hand_panel; the pairs of each moment are in the comments.
// Centered moments divided by W = sum w (--divisor n), every pair kept (--min-pairs 1).
std::map<Key, Expected> hand_moments_n(bool center, bool weighted) {
  std::map<Key, Expected> m;
  if (center && !weighted) {
    m[{6, 4, 0}] = {1.0, 2};            // 1, 3: mean 2, ((-1)^2 + 1^2) / 2
    m[{7, 5, 0}] = {14.0 / 9.0, 3};     // 2, 5, 4: mean 11/3, (25 + 16 + 1) / 9 / 3
    m[{7, 5, 1}] = {1.5, 2};            // (2, 1), (5, 3): means 3.5, 2; (1.5 + 1.5) / 2
    m[{9, 7, 0}] = {0.25, 2};           // 0.5, 1.5
    m[{9, 7, 2}] = {0.5, 2};            // (0.5, 2), (1.5, 4): means 1, 3; (0.5 + 0.5) / 2
    m[{9, 7, 3}] = {0.0, 1};            // (0.5, 1) alone
    m[{16, 4, 0}] = {0.0, 1};
    m[{19, 6, 0}] = {0.0, 1};
    m[{19, 6, 2}] = {0.0, 1};           // (3, 2), earlier cell 16
  } else if (!center && !weighted) {
    m[{6, 4, 0}] = {5.0, 2};            // (1 + 9) / 2
    m[{7, 5, 0}] = {15.0, 3};           // (4 + 25 + 16) / 3
    m[{7, 5, 1}] = {8.5, 2};            // (2 + 15) / 2
    m[{9, 7, 0}] = {1.25, 2};           // (0.25 + 2.25) / 2
    m[{9, 7, 2}] = {3.5, 2};            // (1 + 6) / 2
    m[{9, 7, 3}] = {0.5, 1};
    m[{16, 4, 0}] = {4.0, 1};
    m[{19, 6, 0}] = {9.0, 1};
    m[{19, 6, 2}] = {6.0, 1};
  } else if (center && weighted) {
    m[{6, 4, 0}] = {0.75, 2};           // w 1, 3: mean 2.5; (2.25 + 3 * 0.25) / 4
    m[{7, 5, 0}] = {1.6875, 3};         // w 2, 1, 1: mean 3.25; (2 * 1.5625 + 3.0625 + 0.5625) / 4
    m[{7, 5, 1}] = {4.0 / 3.0, 2};      // w 2, 1: means 3, 5/3; (2 * (-1)(-2/3) + 2 * 4/3) / 3
    m[{9, 7, 0}] = {2.0 / 9.0, 2};      // w 1, 2: mean 7/6; ((2/3)^2 + 2 (1/3)^2) / 3
    m[{9, 7, 2}] = {4.0 / 9.0, 2};      // means 7/6, 10/3; ((-2/3)(-4/3) + 2 (1/3)(2/3)) / 3
    m[{9, 7, 3}] = {0.0, 1};
    m[{16, 4, 0}] = {0.0, 1};
    m[{19, 6, 0}] = {0.0, 1};
    m[{19, 6, 2}] = {0.0, 1};
  } else {
    m[{6, 4, 0}] = {7.0, 2};            // (1 + 3 * 9) / 4
    m[{7, 5, 0}] = {12.25, 3};          // (2 * 4 + 25 + 16) / 4
    m[{7, 5, 1}] = {19.0 / 3.0, 2};     // (2 * 2 + 15) / 3
    m[{9, 7, 0}] = {19.0 / 12.0, 2};    // (0.25 + 2 * 2.25) / 3
    m[{9, 7, 2}] = {13.0 / 3.0, 2};     // (1 + 2 * 6) / 3
    m[{9, 7, 3}] = {0.5, 1};
    m[{16, 4, 0}] = {4.0, 1};
    m[{19, 6, 0}] = {9.0, 1};
    m[{19, 6, 2}] = {6.0, 1};
  }
  return m;
}

// The moments with the options as given: centered ones divided by W - Q / W
// (Q = sum w^2) unless divisor_n, and a moment of fewer than min_pairs pairs written 0
// with count 0.
std::map<Key, Expected> hand_moments(bool center, bool weighted, bool divisor_n = false, int min_pairs = 2) {
  std::map<Key, Expected> m = hand_moments_n(center, weighted);
  if (center && !divisor_n) {
    // A moment of two pairs is (x1 - x2)(z1 - z2) / 2 whatever their weights.
    m[{6, 4, 0}].value = 2.0;                            // 1, 3
    m[{7, 5, 1}].value = 3.0;                            // (2, 1), (5, 3)
    m[{9, 7, 0}].value = 0.5;                            // 0.5, 1.5
    m[{9, 7, 2}].value = 1.0;                            // (0.5, 2), (1.5, 4)
    m[{7, 5, 0}].value = weighted ? 2.7 : 7.0 / 3.0;  // w 2, 1, 1: 6.75 / (4 - 6 / 4); 14/3 / 2
    min_pairs = std::max(min_pairs, 2);               // one pair: no estimate
  }
  for (auto& [key, e] : m)
    if (e.count < min_pairs) e = {0.0, 0};
  return m;
}

PanelOptions weighted_options() {
  PanelOptions o;
  o.weight = "w";
  return o;
}

// The five moment files of a study, joined.
std::string moment_files(const fs::path& study) {
  std::string all;
  for (const char* n : {"age.txt", "year.txt", "cov.txt", "lag.txt", "nobs.txt"})
    all += read_file(study / "inputdata/hhinc" / n) + "|";
  return all;
}

Result run_moments(const std::vector<std::string>& args, const fs::path& cwd) {
  return run_program(HHINC_MOMENTS_BIN, args, cwd);
}

}  // namespace

TEST(Moments, HandComputedPanel) {
  struct Case {
    const char* name;
    bool center, divisor_n;
    int min_pairs;
    int below;  // moments with pairs written with count 0
  } cases[] = {
      {"cell, n - 1 (the default)", true, false, 2, 4},
      {"cell, n - 1, min pairs 1: a single pair still has no estimate", true, false, 1, 4},
      {"cell, n - 1, min pairs 3", true, false, 3, 8},
      {"cell, n, min pairs 1 (the old definition)", true, true, 1, 0},
      {"cell, n, min pairs 2", true, true, 2, 4},
      {"none, min pairs 2", false, false, 2, 4},
      {"none, min pairs 1", false, false, 1, 0},
  };
  for (const Case& c : cases)
    for (const bool weighted : {false, true}) {
      const bool center = c.center;
      SCOPED_TRACE(std::string(c.name) + (weighted ? ", weighted" : ""));
      const PanelRead r = read_panel_text(hand_panel, weighted ? weighted_options() : PanelOptions{}, "hand.csv");
      EXPECT_EQ(r.panel.households(), 4u);
      EXPECT_EQ(r.counts.rows_read, 13u);
      EXPECT_EQ(r.counts.rows_used, 9u);
      // Reasons in order: a missing weight comes before the year 2010 of the same row.
      EXPECT_EQ(r.counts.missing, 1u);
      EXPECT_EQ(r.counts.missing_weight, weighted ? 1u : 0u);
      EXPECT_EQ(r.counts.year_outside, weighted ? 1u : 2u);
      EXPECT_EQ(r.counts.age_outside, 1u);

      MomentOptions mo;
      mo.center = center ? Centering::cell : Centering::none;
      mo.divisor = c.divisor_n ? Divisor::pairs : Divisor::pairs_minus_one;
      mo.min_pairs = c.min_pairs;
      const PanelMoments s = build_moments(r.panel, mo);
      const auto want = hand_moments(center, weighted, c.divisor_n, c.min_pairs);
      EXPECT_EQ(s.weighted(), static_cast<std::size_t>(9 - c.below));
      EXPECT_EQ(s.sums.below_min_pairs, c.below);
      EXPECT_EQ(s.sums.earlier_cell_differs, 1u);
      for (int k = 0; k < nmoments; ++k) {
        const MomentLabel l = moment_label(k);
        const auto it = want.find({l.cell, l.y, l.lag});
        const Expected e = it == want.end() ? Expected{0.0, 0} : it->second;
        EXPECT_NEAR(s.value[static_cast<std::size_t>(k)], e.value, 1e-14) << l.cell << " " << l.y << " " << l.lag;
        EXPECT_EQ(s.count[static_cast<std::size_t>(k)], e.count) << l.cell << " " << l.y << " " << l.lag;
      }
    }
}

TEST(Moments, OrderAndTextOfTheFiles) {
  TempDir dir;
  write_file(dir / "p.csv", hand_panel);
  const Result r = run_moments({"p.csv", "s"}, dir.path());
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err,
            "hhinc-moments: 4 households; 13 rows read, 9 used, 4 dropped (1 missing value, 2 year outside 1987..2009, "
            "1 age outside 25..60); 1 pair whose earlier age is not a - l; 5 of 7912 moments with data; 4 moments "
            "of fewer than 2 pairs written with count 0\n"
            "hhinc-moments: warning: 1 of 15 pairs (6.7%) have an earlier row whose age is not a - l: the ages do not "
            "step by one a year (ages at interviews, or the age at entry repeated); --birth-year NAME or "
            "--age-from-first gives ages that do\n");
  // The order of hhinc-sim: year slowest, then age cell, then lag.
  const auto age = read_lines(dir / "s/inputdata/hhinc/age.txt"), year = read_lines(dir / "s/inputdata/hhinc/year.txt"),
             lag = read_lines(dir / "s/inputdata/hhinc/lag.txt"), cov = read_lines(dir / "s/inputdata/hhinc/cov.txt"),
             nobs = read_lines(dir / "s/inputdata/hhinc/nobs.txt");
  ASSERT_EQ(cov.size(), 7912u);
  std::vector<std::tuple<int, int, int>> labels;
  for (std::size_t k = 0; k < 7912; ++k) labels.emplace_back(std::stoi(year[k]), std::stoi(age[k]), std::stoi(lag[k]));
  EXPECT_TRUE(std::is_sorted(labels.begin(), labels.end()));
  EXPECT_EQ(std::set(labels.begin(), labels.end()).size(), 7912u);
  EXPECT_EQ(labels.front(), std::make_tuple(1987, 1, 0));
  EXPECT_EQ(labels.back(), std::make_tuple(2009, 36, 22));
  const std::size_t k = static_cast<std::size_t>(moment_index(7, 5, 0));
  EXPECT_EQ(labels[k], std::make_tuple(1991, 7, 0));
  EXPECT_EQ(cov[k], "2.3333333333333335");  // 7/3 with 17 significant digits
  EXPECT_EQ(nobs[k], "3");
  // Label files of a complete set are those of hhinc-sim.
  simulate(dir / "sim");
  for (const char* n : {"age.txt", "year.txt", "lag.txt"})
    EXPECT_EQ(read_file(dir / "s/inputdata/hhinc" / n), read_file(dir / "sim/inputdata/hhinc" / n)) << n;
  EXPECT_TRUE(fs::is_directory(dir / "s/quilloutput/hhinc"));
  EXPECT_TRUE(fs::is_directory(dir / "s/run"));
}

namespace {

// hand_panel rewritten: every row through f(fields) -> line, the header through h.
std::string rewrite(const std::function<std::string(const std::vector<std::string>&)>& f) {
  std::string out;
  std::size_t start = 0;
  const std::string text = hand_panel;
  while (start < text.size()) {
    const std::size_t end = text.find('\n', start);
    std::vector<std::string> fields;
    std::string line = text.substr(start, end - start);
    for (std::size_t p = 0;;) {
      const std::size_t c = line.find(',', p);
      fields.push_back(line.substr(p, c == std::string::npos ? std::string::npos : c - p));
      if (c == std::string::npos) break;
      p = c + 1;
    }
    out += f(fields);
    start = end + 1;
  }
  return out;
}

std::string join_fields(const std::vector<std::string>& f, const std::string& sep, const std::string& eol) {
  std::string s;
  for (std::size_t i = 0; i < f.size(); ++i) s += (i ? sep : "") + f[i];
  return s + eol;
}

void write_gzip(const fs::path& p, const std::string& text) {
  gzFile z = gzopen(p.c_str(), "wb");
  ASSERT_TRUE(z);
  ASSERT_EQ(gzwrite(z, text.data(), static_cast<unsigned>(text.size())), static_cast<int>(text.size()));
  ASSERT_EQ(gzclose(z), Z_OK);
}

ssize_t to_file(const void* data, size_t len, void* ctx) {
  return static_cast<ssize_t>(std::fwrite(data, 1, len, static_cast<std::FILE*>(ctx)));
}

// hand_panel as a Stata file: id a string, year int, age byte... value double with
// system missing for NA, weight float; rows in reverse order.
void write_dta(const fs::path& p) {
  std::vector<std::vector<std::string>> rows;
  rewrite([&](const std::vector<std::string>& f) {
    rows.push_back(f);
    return std::string();
  });
  rows.erase(rows.begin());
  std::reverse(rows.begin(), rows.end());
  std::FILE* f = std::fopen(p.c_str(), "wb");
  ASSERT_TRUE(f);
  readstat_writer_t* w = readstat_writer_init();
  readstat_set_data_writer(w, to_file);
  readstat_variable_t* vid = readstat_add_variable(w, "id", READSTAT_TYPE_DOUBLE, 0);
  readstat_variable_t* vyear = readstat_add_variable(w, "year", READSTAT_TYPE_INT16, 0);
  readstat_variable_t* vage = readstat_add_variable(w, "age", READSTAT_TYPE_INT8, 0);
  readstat_variable_t* vvalue = readstat_add_variable(w, "value", READSTAT_TYPE_DOUBLE, 0);
  readstat_variable_t* vw = readstat_add_variable(w, "w", READSTAT_TYPE_FLOAT, 0);
  ASSERT_EQ(readstat_begin_writing_dta(w, f, static_cast<long>(rows.size())), READSTAT_OK);
  for (const auto& r : rows) {
    ASSERT_EQ(readstat_begin_row(w), READSTAT_OK);
    readstat_insert_double_value(w, vid, std::stod(r[0]));
    readstat_insert_int16_value(w, vyear, static_cast<std::int16_t>(std::stoi(r[1])));
    readstat_insert_int8_value(w, vage, static_cast<std::int8_t>(std::stoi(r[2])));
    if (r[3] == "NA") readstat_insert_missing_value(w, vvalue);
    else readstat_insert_double_value(w, vvalue, std::stod(r[3]));
    if (r[4] == ".") readstat_insert_missing_value(w, vw);
    else readstat_insert_float_value(w, vw, std::stof(r[4]));
    ASSERT_EQ(readstat_end_row(w), READSTAT_OK);
  }
  ASSERT_EQ(readstat_end_writing(w), READSTAT_OK);
  readstat_writer_free(w);
  std::fclose(f);
}

}  // namespace

TEST(Moments, SameFilesFromEveryFormat) {
  TempDir dir;
  const std::string plain = hand_panel;
  std::vector<std::pair<std::string, std::string>> variants = {
      {"crlf-bom.csv", "\xEF\xBB\xBF" + rewrite([](const auto& f) { return join_fields(f, ",", "\r\n"); })},
      {"quoted.csv", rewrite([](const auto& f) {
         std::vector<std::string> q;
         for (const auto& x : f) q.push_back("\"" + x + "\"");
         return join_fields(q, ",", "\n");
       })},
      {"semicolons.csv", rewrite([](const auto& f) { return join_fields(f, " ; ", "\n"); })},
      {"tabs.csv", rewrite([](const auto& f) { return join_fields(f, "\t", "\n"); })},
      // Other columns, in another order.
      {"columns.csv", rewrite([](const auto& f) {
         return join_fields({"x", f[4], f[3], f[2], "\"a,\"\"b\"\"\"", f[1], f[0]}, ",", "\n");
       })},
      // The same numbers spelled otherwise: 01 is household 1, 1990.0 the year 1990.
      {"spelled.csv", rewrite([](const auto& f) {
         if (f[0] == "id") return join_fields(f, ",", "\n");
         return join_fields({"0" + f[0], f[1] + ".0", "+" + f[2], f[3], f[4]}, ",", "\n");
       })},
  };
  // Rows reversed and interleaved: the header, then odd rows backwards, then even rows.
  {
    std::vector<std::string> lines;
    rewrite([&](const auto& f) {
      lines.push_back(join_fields(f, ",", "\n"));
      return std::string();
    });
    std::string shuffled = lines[0];
    for (std::size_t i = lines.size() - 1; i >= 1; --i)
      if (i % 2) shuffled += lines[i];
    for (std::size_t i = 2; i < lines.size(); i += 2) shuffled += lines[i];
    variants.push_back({"shuffled.csv", shuffled});
  }
  write_file(dir / "plain.csv", plain);
  for (const auto& [name, text] : variants) write_file(dir / name, text);
  write_gzip(dir / "plain.csv.gz", plain);
  write_dta(dir / "plain.dta");
  std::vector<std::string> names = {"plain.csv.gz", "plain.dta"};
  for (const auto& v : variants) names.push_back(v.first);

  for (const char* center : {"cell", "none"}) {
    SCOPED_TRACE(center);
    const std::string ref_dir = std::string("ref-") + center;
    const Result ref = run_moments({"--weight", "w", "--center", center, "plain.csv", ref_dir}, dir.path());
    ASSERT_EQ(ref.status, 0) << ref.err;
    const std::string want = moment_files(dir / ref_dir);
    for (const std::string& n : names) {
      SCOPED_TRACE(n);
      fs::remove_all(dir / "s");
      const Result r = run_moments({"--weight", "w", "--center", center, n, "s"}, dir.path());
      ASSERT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(r.err, ref.err);
      EXPECT_EQ(moment_files(dir / "s"), want);
    }
  }
}

TEST(Moments, HouseholdOrderAndIdentity) {
  struct Case {
    const char* ids;  // one row each, year 1990
    bool numeric;
    std::vector<std::string> order;
  } cases[] = {
      {"10 9 2 -1 1.5", true, {"-1", "1.5", "2", "9", "10"}},
      {"10 9 2 a", false, {"10", "2", "9", "a"}},
      // Beyond double precision: still distinct numbers.
      {"9007199254740993 9007199254740992", true, {"9007199254740992", "9007199254740993"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ids);
    std::string text = "id,year,age,value\n";
    std::istringstream ids(c.ids);
    for (std::string id; ids >> id;) text += id + ",1990,30,1\n";
    const PanelRead r = read_panel_text(text, {}, "ids.csv");
    EXPECT_EQ(r.panel.numeric_ids(), c.numeric);
    std::vector<std::string> got;
    for (std::size_t h = 0; h < r.panel.households(); ++h) got.push_back(r.panel.id(h));
    EXPECT_EQ(got, c.order);
  }
  // Numeric ids spelled differently are one household; its first spelling by text stays.
  const PanelRead r = read_panel_text("id,year,age,value\n7.0,1990,30,1\n07,1991,31,2\n", {}, "ids.csv");
  ASSERT_EQ(r.panel.households(), 1u);
  EXPECT_EQ(r.panel.id(0), "07");
  EXPECT_EQ(r.panel.cell(0, 4), 6);
  EXPECT_EQ(r.panel.value(0, 5), 2.0);
}

TEST(Moments, MultiplicityActsAsCopiesOfHouseholds) {
  const PanelRead r = read_panel_text(hand_panel, weighted_options(), "hand.csv");
  // Household 1 twice, household 2 left out: the panel with a copy of 1 in place of 2.
  std::string copy = "id,year,age,value,w\n";
  copy += rewrite([](const auto& f) {
    if (f[0] == "1") return join_fields(f, ",", "\n") + join_fields({"1b", f[1], f[2], f[3], f[4]}, ",", "\n");
    if (f[0] == "2" || f[0] == "id") return std::string();
    return join_fields(f, ",", "\n");
  });
  PanelOptions o = weighted_options();
  const PanelRead c = read_panel_text(copy, o, "copy.csv");
  for (const Centering center : {Centering::cell, Centering::none}) {
    MomentOptions mo;
    mo.center = center;
    const std::vector<int> mult = {2, 0, 1, 1};
    const PanelMoments a = build_moments(r.panel, mo, mult), b = build_moments(c.panel, mo);
    EXPECT_EQ(a.count, b.count);
    for (int k = 0; k < nmoments; ++k)
      EXPECT_NEAR(a.value[static_cast<std::size_t>(k)], b.value[static_cast<std::size_t>(k)], 1e-14) << k;
  }
  const std::vector<int> short_list = {1, 1}, negative = {1, -1, 1, 1};
  EXPECT_THROW(build_moments(r.panel, {}, short_list), std::invalid_argument);
  EXPECT_THROW(build_moments(r.panel, {}, negative), std::invalid_argument);
}

TEST(Moments, ManifestRecordsPanelAndOptions) {
  Sha256 abc;
  abc.update("abc", 3);
  EXPECT_EQ(abc.hex(), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");

  TempDir dir;
  std::string text = rewrite([](const auto& f) {
    if (f[0] == "id") return std::string("hh;yr;ag;v;wt\n");
    return join_fields({f[0], f[1], std::to_string(std::stoi(f[2]) + 5), f[3], f[4]}, ";", "\n");
  });
  write_file(dir / "p.txt", text);
  const Result r = run_moments({"--id", "hh", "--year", "yr", "--age", "ag", "--value", "v", "--weight", "wt",
                                "--first-age", "30", "--center", "none", "--sep", "semicolon", "p.txt", "s"},
                               dir.path());
  ASSERT_EQ(r.status, 0) << r.err;
  const Manifest m = read_manifest((dir / "s").string());
  EXPECT_EQ(m.path, (dir / "p.txt").string());
  EXPECT_EQ(m.size, text.size());
  EXPECT_EQ(m.sha256, sha256_of_file((dir / "p.txt").string()));
  EXPECT_EQ(m.format, Format::csv);
  EXPECT_EQ(m.panel.id, "hh");
  EXPECT_EQ(m.panel.year, "yr");
  EXPECT_EQ(m.panel.age, "ag");
  EXPECT_EQ(m.panel.value, "v");
  EXPECT_EQ(m.panel.weight, "wt");
  EXPECT_EQ(m.panel.first_age, 30);
  EXPECT_EQ(m.panel.sep, ';');
  EXPECT_EQ(m.moments.center, Centering::none);
  // The options reproduce the moments: ages shifted by 5 with first age 30 are the hand panel.
  const PanelMoments s = build_moments(read_panel(m.path, m.panel).panel, m.moments);
  const auto want = hand_moments(false, true);
  EXPECT_EQ(m.moments.divisor, Divisor::pairs_minus_one);
  EXPECT_EQ(m.moments.min_pairs, 2);
  for (const auto& [key, e] : want)
    EXPECT_NEAR(s.value[static_cast<std::size_t>(moment_index(std::get<0>(key), std::get<1>(key), std::get<2>(key)))],
                e.value, 1e-14);
  EXPECT_NO_THROW(verify_panel(m));
  write_file(dir / "p.txt", text + "9;1990;35;1;1\n");
  EXPECT_THROW(verify_panel(m), PanelError);
  // A detected separator is recorded as found.
  write_file(dir / "q.csv", hand_panel);
  ASSERT_EQ(run_moments({"q.csv", "t"}, dir.path()).status, 0);
  EXPECT_EQ(read_manifest((dir / "t").string()).panel.sep, ',');
  EXPECT_EQ(read_manifest((dir / "t").string()).panel.weight, "");
  // The divisor and the minimum as given; a manifest from before they were options was
  // made with the divisor n and no minimum.
  ASSERT_EQ(run_moments({"--divisor", "n", "--min-pairs", "3", "q.csv", "u"}, dir.path()).status, 0);
  EXPECT_EQ(read_manifest((dir / "u").string()).moments.divisor, Divisor::pairs);
  EXPECT_EQ(read_manifest((dir / "u").string()).moments.min_pairs, 3);
  auto old = nlohmann::json::parse(read_file(dir / "u/panel.json"));
  old["options"].erase("divisor");
  old["options"].erase("min_pairs");
  write_file(dir / "u/panel.json", old.dump(2));
  EXPECT_EQ(read_manifest((dir / "u").string()).moments.divisor, Divisor::pairs);
  EXPECT_EQ(read_manifest((dir / "u").string()).moments.min_pairs, 1);
}

TEST(Moments, ErrorTable) {
  const std::string head = "id,year,age,value\n";
  struct Case {
    const char* name;
    std::string file;  // written as `panel` unless empty
    const char* panel;
    std::vector<std::string> extra;
    int status;
    std::string message;  // part of the first line on stderr
    int lines = 1;        // of stderr
  } cases[] = {
      {"no file", "", "absent.csv", {}, 13, "absent.csv: cannot open: No such file or directory"},
      {"directory", "", "adir", {}, 13, "adir: cannot open: Is a directory"},
      {"corrupt gzip", std::string("\x1f\x8b\x08\x00garbage-garbage-garbage", 27), "p.csv.gz", {}, 13, "corrupt gzip data"},
      {"not a Stata file", "id,year,age,value\n", "p.dta", {}, 13, "p.dta: cannot read as a dta file"},
      {"unclosed quote", head + "1,1990,30,1\n2,1990,30,\"1\n", "p.csv", {}, 14, "p.csv: line 3: a quoted field is not closed"},
      {"text after quote", head + "1,1990,\"30\"x,1\n", "p.csv", {}, 14, "p.csv: line 2: text after a closing quote"},
      {"ragged row", head + "1,1990,30,1\n1,1991,31\n", "p.csv", {}, 14, "p.csv: line 3: 3 fields, the header has 4"},
      {"missing column", head + "1,1990,30,1\n", "p.csv", {"--weight", "w"}, 15, "p.csv: line 1: no column \"w\""},
      {"column twice", "id,year,age,value,age\n1,1990,30,1,30\n", "p.csv", {}, 15, "column \"age\" appears twice"},
      {"not a number", head + "1,1990,30,1\n1,1991,31,abc\n", "p.csv", {}, 16,
       "p.csv: line 3, column \"value\": \"abc\" is not a number"},
      {"year not whole", head + "1,1990.5,30,1\n", "p.csv", {}, 16, "line 2, column \"year\": \"1990.5\" is not a whole number"},
      {"infinite value, dropped", head + "1,1990,30,inf\n2,1990,30,-Infinity\n", "p.csv", {}, 19, "2 infinite value"},
      {"negative weight", "id,year,age,value,w\n1,1990,30,1,-2\n", "p.csv", {"--weight", "w"}, 17,
       "line 2, column \"w\": \"-2\" is not a weight"},
      {"infinite weight", "id,year,age,value,w\n1,1990,30,1,inf\n", "p.csv", {"--weight", "w"}, 17, "column \"w\""},
      {"household twice", head + "1,1990,30,1\n2,1990,30,1\n1,1990,31,2\n", "p.csv", {}, 18,
       "p.csv: lines 2 and 4: household \"1\" twice in year 1990"},
      {"twice, one dropped", head + "1,1990,30,NA\n1,1990,30,2\n", "p.csv", {}, 18, "lines 2 and 3"},
      {"same number twice", head + "1,1990,30,1\n01,1990,30,2\n", "p.csv", {}, 18,
       "p.csv: lines 2 and 3: household number \"01\" twice in year 1990"},
      {"empty file", "", "p.csv", {}, 19, "p.csv: no header row"},
      {"header only", head, "p.csv", {}, 19, "p.csv: no data rows"},
      {"all dropped", head + "1,1980,30,1\n2,1990,99,1\n", "p.csv", {}, 19, "p.csv: no usable rows", 3},
      {"bad option", head + "1,1990,30,1\n", "p.csv", {"--center", "mean"}, 2, "bad centering: mean"},
      {"bad divisor", head + "1,1990,30,1\n", "p.csv", {"--divisor", "n-2"}, 2, "bad divisor: n-2"},
      {"bad minimum of pairs", head + "1,1990,30,1\n", "p.csv", {"--min-pairs", "0"}, 2, "bad minimum of pairs: 0"},
      {"study is a file", head + "1,1990,30,1\n", "p.csv", {"--study-is-a-file"}, 10, "cannot create"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    fs::create_directory(dir / "adir");
    if (!c.file.empty() || std::string(c.name) == "empty file") write_file(dir / c.panel, c.file);
    std::vector<std::string> args;
    std::string study = "s";
    for (const auto& a : c.extra) {
      if (a == "--study-is-a-file") {
        write_file(dir / "f", "");
        study = "f/s";
      } else {
        args.push_back(a);
      }
    }
    args.push_back(c.panel);
    args.push_back(study);
    const Result r = run_moments(args, dir.path());
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    EXPECT_EQ(r.err.rfind("hhinc-moments: ", 0), 0u) << r.err;
    if (c.status != 2) {
      EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), c.lines) << r.err;
    }
    EXPECT_FALSE(fs::exists(dir / "s")) << "nothing may be written";
  }
}

namespace {

// hand_panel on a grid of its own: 1990..1993, ages 29..43 (15 cells), lags up to 2.
PanelOptions small_grid_options(bool weighted) {
  PanelOptions o = weighted ? weighted_options() : PanelOptions{};
  o.set_grid(hhinc::core::Grid(1990, 4, 29, 15, 2));
  return o;
}

}  // namespace

// On any grid a moment is the batch grid's moment of the same calendar year, age and
// lag: the slots follow the grid's years, the cells its first age, and no lag passes its
// largest. The households' influence (clustered meat) is the batch grid's through the
// same relabelling.
TEST(Moments, AnyGridRelabelsTheBatchGridsMoments) {
  for (const bool weighted : {false, true}) {
    SCOPED_TRACE(weighted ? "weighted" : "unweighted");
    PanelOptions batch_options = weighted ? weighted_options() : PanelOptions{};
    batch_options.first_age = 29;  // hand_panel's ages 30..43 and 70 alike
    const PanelRead batch = read_panel_text(hand_panel, batch_options, "hand.csv");
    const PanelRead small = read_panel_text(hand_panel, small_grid_options(weighted), "hand.csv");
    const hhinc::core::Grid& g = small.panel.grid();
    ASSERT_EQ(g, hhinc::core::Grid(1990, 4, 29, 15, 2));
    EXPECT_EQ(small.panel.years(), 4);
    // Rows of 1986 and 2010 fall outside both grids, age 70 outside both.
    EXPECT_EQ(small.counts.rows_used, batch.counts.rows_used);
    EXPECT_EQ(small.counts.year_outside, batch.counts.year_outside);
    EXPECT_EQ(small.counts.age_outside, batch.counts.age_outside);
    MomentOptions mo;
    mo.min_pairs = 1;
    const PanelMoments a = build_moments(batch.panel, mo), b = build_moments(small.panel, mo);
    ASSERT_EQ(b.value.size(), g.moments());
    // Moment k of the small grid against the batch grid's position of the same moment.
    std::vector<long> at(g.moments());
    std::int64_t pairs_small = 0, pairs_batch_within = 0;
    for (std::size_t k = 0; k < g.moments(); ++k) {
      const MomentLabel& l = g.label(k);
      at[k] = moment_index(l.cell, l.y + 1990 - 1987, l.lag);
      ASSERT_GE(at[k], 0);
      const auto j = static_cast<std::size_t>(at[k]);
      EXPECT_EQ(b.value[k], a.value[j]) << l.cell << " " << l.y << " " << l.lag;
      EXPECT_EQ(b.count[k], a.count[j]) << l.cell << " " << l.y << " " << l.lag;
      pairs_small += b.count[k];
    }
    for (std::size_t j = 0; j < a.count.size(); ++j)
      if (moment_label(static_cast<int>(j)).lag <= 2) pairs_batch_within += a.count[j];
    // Every pair of lag 0..2 is on the small grid; household 1's lag-3 pair is not.
    EXPECT_EQ(pairs_small, pairs_batch_within);
    EXPECT_GT(pairs_small, 0);
    EXPECT_EQ(b.sums.earlier_cell_differs, a.sums.earlier_cell_differs);

    Eigen::MatrixXd rows_small(static_cast<Eigen::Index>(g.moments()), 2);
    Eigen::MatrixXd rows_batch = Eigen::MatrixXd::Zero(nmoments, 2);
    for (std::size_t k = 0; k < g.moments(); ++k) {
      rows_small(static_cast<Eigen::Index>(k), 0) = 1.0 + static_cast<double>(k % 7);
      rows_small(static_cast<Eigen::Index>(k), 1) = g.label(k).lag - 1.0;
      rows_batch.row(at[k]) = rows_small.row(static_cast<Eigen::Index>(k));
    }
    const Eigen::MatrixXd meat_small = cluster_meat(small.panel, mo, b, rows_small);
    const Eigen::MatrixXd meat_batch = cluster_meat(batch.panel, mo, a, rows_batch);
    EXPECT_GT(meat_small.norm(), 0);
    EXPECT_LE((meat_small - meat_batch).norm(), 1e-12 * meat_batch.norm());
    EXPECT_THROW(cluster_meat(small.panel, mo, b, rows_batch), std::invalid_argument);
  }
}

// hhinc-moments and the grid: the default keeps the batch grid for a panel on it, takes
// the panel's own for one that lies off it, the grid options set parts of it, a rerun
// with another grid is another study, and a panel spanning exactly the batch grid has it.
TEST(Moments, GridFromThePanelOrTheCommandLine) {
  TempDir dir;
  // Ages step by one; years 1976..1979, ages 19..25.
  std::string off = "id,year,age,value\n";
  for (int h = 1; h <= 6; ++h)
    for (int y = 1976; y <= 1979; ++y) off += std::to_string(h) + "," + std::to_string(y) + "," +
                                            std::to_string(19 + h % 4 + (y - 1976)) + "," +
                                            std::to_string(1.0 + 0.37 * h * (y - 1974) + 0.11 * ((h * y) % 5)) + "\n";
  write_file(dir / "off.csv", off);
  {
    const Result r = run_moments({"off.csv", "s"}, dir.path());
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err.rfind("hhinc-moments: grid: years 1976..1979, ages 19..25 (7 cells), lags 0..3\n", 0), 0u) << r.err;
    const hhinc::core::Grid g(1976, 4, 19, 7, 3);
    EXPECT_EQ(nlohmann::json::parse(read_file(dir / "s/inputdata/hhinc/grid.json")),
              nlohmann::json({{"first_year", 1976}, {"years", 4}, {"first_age", 19}, {"ages", 7}, {"max_lag", 3}}));
    const auto year = read_lines(dir / "s/inputdata/hhinc/year.txt"), age = read_lines(dir / "s/inputdata/hhinc/age.txt");
    ASSERT_EQ(year.size(), g.moments());
    EXPECT_EQ(year.front(), "1976");
    EXPECT_EQ(year.back(), "1979");
    EXPECT_EQ(age.back(), "7");
    EXPECT_NE(r.err.find("of " + std::to_string(g.moments()) + " moments with data"), std::string::npos) << r.err;
    EXPECT_EQ(nlohmann::json::parse(read_file(dir / "s/panel.json"))["options"]["grid"]["max_lag"], 3);
    // Another grid on the same study is other options.
    const Result again = run_moments({"off.csv", "s", "--max-lag", "1"}, dir.path());
    EXPECT_EQ(again.status, 7) << again.err;
    EXPECT_NE(again.err.find("other options (grid)"), std::string::npos) << again.err;
    // The batch grid asked for: nothing is usable.
    EXPECT_EQ(run_moments({"off.csv", "b", "--grid", "batch"}, dir.path()).status, 19);
  }
  {
    // Parts of the grid from the command line: a row outside them is dropped and counted.
    const Result r = run_moments({"off.csv", "p", "--years", "1977:1979", "--ages", "21:30", "--max-lag", "1"}, dir.path());
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("grid: years 1977..1979, ages 21..30 (10 cells), lags 0..1"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("6 year outside 1977..1979, 1 age outside 21..30"), std::string::npos) << r.err;
    EXPECT_EQ(read_lines(dir / "p/inputdata/hhinc/lag.txt").size(), hhinc::core::Grid(1977, 3, 21, 10, 1).moments());
  }
  for (const auto& [args, message] : std::vector<std::pair<std::vector<std::string>, std::string>>{
           {{"--grid", "batch", "--years", "1976:1979"}, "--grid batch is the batch grid"},
           {{"--ages", "20:30", "--first-age", "20"}, "no --first-age with it"},
           {{"--years", "1979:1976"}, "bad --years: 1979:1976"},
           {{"--max-lag", "-1"}, "bad largest lag"},
           {{"--grid", "wide"}, "bad grid: wide"},
           {{"--years", "1976:1976"}, "make no grid"},
       }) {
    std::vector<std::string> a = args;
    a.insert(a.end(), {"off.csv", "e"});
    const Result r = run_moments(a, dir.path());
    EXPECT_EQ(r.status, 2) << message << ": " << r.err;
    EXPECT_NE(r.err.find(message), std::string::npos) << r.err;
    EXPECT_FALSE(fs::exists(dir / "e"));
  }
  {
    // Exactly the batch grid's years and cells: the batch grid's files, no grid.json.
    std::string on = "id,year,age,value\n1,1987,25,1.5\n1,1988,26,2.5\n2,1987,30,0.5\n2,1988,31,1.0\n"
                     "3,2008,59,3.0\n3,2009,60,2.0\n4,2008,59,1.0\n4,2009,60,4.0\n";
    write_file(dir / "on.csv", on);
    const Result own = run_moments({"on.csv", "own", "--grid", "panel"}, dir.path());
    const Result plain = run_moments({"on.csv", "plain"}, dir.path());
    ASSERT_EQ(own.status, 0) << own.err;
    ASSERT_EQ(plain.status, 0) << plain.err;
    EXPECT_FALSE(fs::exists(dir / "own/inputdata/hhinc/grid.json"));
    EXPECT_EQ(moment_files(dir / "own"), moment_files(dir / "plain"));
    EXPECT_EQ(read_lines(dir / "own/inputdata/hhinc/cov.txt").size(), 7912u);
  }
}
