// Free-form number reading: separators, repeats, nulls, slash, conversions and errors.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "TestSupport.hpp"
#include "platform/ListRead.hpp"
#include "platform/RunError.hpp"

using namespace hhinc;
using testsupport::TempDir;

namespace {

template <class T>
struct Read {
  std::vector<T> values;
  ListReadResult result;
};

// Reads `n` elements from `text`, every element starting at `fill`.
template <class T>
Read<T> read_all(const std::string& text, std::size_t n, T fill = T{}) {
  TempDir dir;
  testsupport::write_file(dir / "f.txt", text);
  InputChannel in(1, (dir / "f.txt").string());
  Read<T> r{std::vector<T>(n, fill), {}};
  r.result = read_list(in, std::span<T>(r.values));
  return r;
}

template <class T>
std::vector<T> read_text(const std::string& text, std::size_t n, T fill = T{}) {
  return read_all(text, n, fill).values;
}

template <class T>
RunError read_error(const std::string& text, std::size_t n) {
  try {
    read_text<T>(text, n);
  } catch (const RunError& e) {
    return e;
  }
  ADD_FAILURE() << "no error for: " << text.substr(0, 60);
  return RunError(0, "");
}

}  // namespace

TEST(ListRead, LayoutsGiveTheSameArray) {
  const std::vector<std::int32_t> want = {5, -3, 1987, 0, 42, 7};
  const std::vector<std::string> layouts = {
      "5\n-3\n1987\n0\n42\n7\n", "5 -3 1987 0 42 7", "5,-3 , 1987,\t0 ,42,7\n", "5\r\n-3\r\n1987\r\n0\r\n42\r\n7\r\n",
      "\n\n  5 \t -3\n\n1987,0\n42\n\n7", "+5,-3,+1987,0,42,7/",
  };
  for (const auto& text : layouts) EXPECT_EQ(read_text<std::int32_t>(text, 6, -1), want) << text;
}

TEST(ListRead, RepeatsNullsAndSlash) {
  struct Case {
    const char* text;
    std::vector<std::int32_t> want;
  };
  const std::vector<Case> cases = {
      {"3*1987 5 8", {1987, 1987, 1987, 5, 8}},
      {"1,,3,4,5", {1, -1, 3, 4, 5}},            // two commas: a null
      {",2,3,4,5", {-1, 2, 3, 4, 5}},            // a leading comma: a null
      {"1, ,3 , , 5", {1, -1, 3, -1, 5}},        // blanks between commas change nothing
      {"2* 3 4 5", {-1, -1, 3, 4, 5}},           // r* with nothing after: r nulls
      {"1 2/ 3 4 5", {1, 2, -1, -1, -1}},        // slash: the rest stays
      {"/1 2 3 4 5", {-1, -1, -1, -1, -1}},
      {"1 2 3 4 5 6 garbage 1.5 x", {1, 2, 3, 4, 5}},  // after the last element nothing is read
      {"10*9", {9, 9, 9, 9, 9}},                 // a repeat past the end fills what is left
      {"1,\n2,\n3,\n4,\n5,\n", {1, 2, 3, 4, 5}}, // a comma at a line end is no null
      {"2*-4 1 2 3", {-4, -4, 1, 2, 3}},
  };
  for (const auto& c : cases) EXPECT_EQ(read_text<std::int32_t>(c.text, 5, -1), c.want) << c.text;
}

TEST(ListRead, RealsRoundToTheNearestDouble) {
  struct Case {
    const char* text;
    double want;
  };
  const std::vector<Case> cases = {
      {"1.5D-3", 0.0015}, {"1.5e-3", 0.0015}, {"1.5d-3", 0.0015}, {"15E-4", 0.0015}, {"2", 2.0},
      {"-.5", -0.5},      {"+3.", 3.0},       {"1e+2", 100.0},    {"0.1", 0.1},    {"1.7976931348623157e308", 1.7976931348623157e308},
      {"4.9e-324", 4.9e-324}, {"1e-400", 0.0},  {"0.25727672980778293", 0.25727672980778293},
  };
  for (const auto& c : cases) EXPECT_EQ(read_text<double>(c.text, 1)[0], c.want) << c.text;
  EXPECT_TRUE(std::signbit(read_text<double>("-0.0", 1)[0]));
}

TEST(ListRead, LongNumbersAreExactAndStream) {
  // A halfway case decided only by a digit far beyond the first 800: 1 + 2^-53 + tiny.
  const std::string half = "1.00000000000000011102230246251565404236316680908203125";
  EXPECT_EQ(read_text<double>(half, 1)[0], 1.0);  // exact tie: to even
  EXPECT_EQ(read_text<double>(half + std::string(2000, '0') + "1", 1)[0], std::nextafter(1.0, 2.0));
  // Megabytes of leading zeros, digits and blanks in bounded memory.
  EXPECT_EQ(read_text<double>(std::string(3 << 20, '0') + "12.5", 1)[0], 12.5);
  EXPECT_EQ(read_text<std::int32_t>(std::string(3 << 20, ' ') + std::string(1 << 20, '0') + "77 ", 1)[0], 77);
  EXPECT_EQ(read_text<double>("1" + std::string(400, '0') + "e-400", 1)[0], 1.0);
}

TEST(ListRead, ConversionErrors) {
  const std::vector<std::string> integer_bad = {
      "1987.0", "1e3", "12a", "2147483648", "-2147483649", "0*5", "4294967297*1", "-3*1", "3*x", "--1",
      "+", "NaN", "1,2,3x", "\x01\x02", "2*3*4", "1.5*2",
  };
  for (const auto& t : integer_bad) {
    const RunError e = read_error<std::int32_t>(t + " 1 1 1", 3);
    EXPECT_EQ(e.status(), 64) << t;
    EXPECT_NE(std::string(e.what()).find("input conversion error, channel 1, file "), std::string::npos) << e.what();
  }
  EXPECT_EQ(read_text<std::int32_t>("2147483647 -2147483648", 2), (std::vector<std::int32_t>{2147483647, -2147483648}));

  const std::vector<std::string> real_bad = {"NaN", "Inf", "-Infinity", "1e400", "-2e308", "1.5e", "1.5e+", ".", "e5",
                                             "1.2.3", "0x10", "1.5q"};
  for (const auto& t : real_bad) EXPECT_EQ(read_error<double>(t, 1).status(), 64) << t;
}

TEST(ListRead, ConversionDiagnosticNamesTextAndLine) {
  const RunError e = read_error<std::int32_t>("1\n2\n\n1987.0\n5\n", 4);
  EXPECT_NE(std::string(e.what()).find("\"1987.0\" on line 4"), std::string::npos) << e.what();
  EXPECT_EQ(std::string(e.what()).rfind("hhinc: error 64: input conversion error, channel 1, file ", 0), 0u);
}

TEST(ListRead, EndOfFileBeforeTheLastElement) {
  struct Case {
    std::string text;
    const char* read;
  };
  const std::vector<Case> cases = {
      {"", "0"}, {"1 2", "2"}, {"1,2,", "2"}, {"1,,", "2"}, {"\n\n", "0"}, {"2*5", "2"}, {"\xEF\xBB\xBF", "0"},
  };
  for (const auto& c : cases) {
    const RunError e = read_error<std::int32_t>(c.text, 3);
    EXPECT_EQ(e.status(), 24) << c.text;
    const std::string what = e.what(), tail = std::string("; ") + c.read + " of 3 values read";
    EXPECT_EQ(what.rfind("hhinc: error 24: end of file during read, channel 1, file "), 0u) << what;
    ASSERT_GE(what.size(), tail.size());
    EXPECT_EQ(what.substr(what.size() - tail.size()), tail) << what;  // and no note of a created file
  }

  // A file the open had to create says so.
  TempDir dir;
  const auto path = dir / "missing.txt";
  try {
    InputChannel in(1, path.string());
    std::vector<double> v(3);
    read_list(in, std::span<double>(v));
    ADD_FAILURE() << "no error";
  } catch (const RunError& e) {
    EXPECT_EQ(std::string(e.what()), "hhinc: error 24: end of file during read, channel 1, file " + path.string() +
                                         "; 0 of 3 values read; the file did not exist and was created empty");
  }
  EXPECT_TRUE(std::filesystem::is_regular_file(path));
  EXPECT_EQ(std::filesystem::file_size(path), 0u);
}

TEST(ListRead, ByteOrderMarkOnlyAtTheStart) {
  const std::string bom = "\xEF\xBB\xBF";
  struct Case {
    std::string text;
    std::vector<std::int32_t> want;
  };
  const std::vector<Case> cases = {
      {bom + "1 2 3", {1, 2, 3}},
      {bom + "\r\n1\r\n2\r\n3\r\n", {1, 2, 3}},
      {bom + ",2,3", {-1, 2, 3}},  // a blank before the leading comma changes nothing
      {bom + "1 2 3 " + bom, {1, 2, 3}},  // after the last element it is only counted
  };
  for (const auto& c : cases) EXPECT_EQ(read_text<std::int32_t>(c.text, 3, -1), c.want) << c.text;
  EXPECT_EQ(read_text<double>(bom + "0.25", 1)[0], 0.25);

  // Anywhere else, or cut short, or twice, it is text that is not a number.
  const std::vector<std::string> misplaced = {"1 " + bom + "2 3", "1 2" + bom + " 3", bom + bom + "1 2 3",
                                             "\xEF\xBB" "1 2 3", "\xBB\xBF" "1 2 3", " " + bom + "1 2 3"};
  for (const auto& t : misplaced)
    EXPECT_EQ(read_error<std::int32_t>(t, 3).status(), 64) << t;
}

TEST(ListRead, ValuesAfterTheLastElementAreCountedNotRead) {
  struct Case {
    std::string text;
    std::uint64_t extra;
  };
  const std::vector<Case> cases = {
      {"1 2 3", 0},
      {"1 2 3\n\n  \r\n", 0},
      {"1,2,3,\n", 0},            // a comma after a value is no null
      {"1,2,3,,", 1},              // but a second one is
      {",,,,", 1},                 // three nulls fill the list, the fourth is extra
      {"1 2 3 4\n5 6\n", 3},
      {"1 2 3 4 / 5 6", 1},        // a slash ends the count
      {"1 2 3/ 4 5", 0},
      {"5*7", 2},                  // the rest of the repeat that filled the list
      {"2*7 4*8 2*", 5},
      {"1 2 3 2147483647*9", 2147483647},
      {"1 2 3 abc 1.5x 0*5 *4 2147483648*1 -2*3 \x01\xff,\x80", 8},  // any other text: one value
      {"1 2 3 " + std::string(3 << 20, '9') + "\n7", 2},             // streams past the buffer
  };
  for (const auto& c : cases) {
    const auto r = read_all<std::int32_t>(c.text, 3, -1);
    EXPECT_EQ(r.result.values_read, 3u) << c.text.substr(0, 40);
    EXPECT_EQ(r.result.extra_values, c.extra) << c.text.substr(0, 40);
  }
  EXPECT_EQ(read_all<std::int32_t>("1 2/ 3 4", 3).result.values_read, 2u);
  EXPECT_EQ(read_all<std::int32_t>("1 2/ 3 4", 3).result.extra_values, 0u);

  // A decimal comma splits each value in two: half the values read, the rest counted.
  std::string commas;
  for (int i = 0; i < 1000; ++i) commas += "0,3089" + std::to_string(i % 10) + "\n";
  const auto r = read_all<double>(commas, 1000);
  EXPECT_EQ(r.values[1], 30890.0);
  EXPECT_EQ(r.result.values_read, 1000u);
  EXPECT_EQ(r.result.extra_values, 1000u);
}

TEST(ListRead, PipeIsNotReadPastTheLastElement) {
  // The channel itself holds the pipe open for writing, so it never ends: counting the
  // rest would wait forever. The alarm turns such a hang into a failure.
  TempDir dir;
  const auto path = dir / "pipe";
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  InputChannel in(1, path.string());
  const int w = ::open(path.c_str(), O_WRONLY | O_NONBLOCK);
  ASSERT_GE(w, 0);
  const std::string text = "1 2 3 4 5\n";
  ASSERT_EQ(::write(w, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  std::vector<std::int32_t> v(3);
  ::alarm(10);
  const ListReadResult r = read_list(in, std::span<std::int32_t>(v));
  ::alarm(0);
  ::close(w);
  EXPECT_EQ(v, (std::vector<std::int32_t>{1, 2, 3}));
  EXPECT_EQ(r.values_read, 3u);
  EXPECT_EQ(r.extra_values, 0u);
}

TEST(ListRead, ExtraValuesWarning) {
  EXPECT_EQ(extra_values_warning("../inputdata/hhinc/cov.txt", {7912, 7912}),
            "hhinc: warning: file ../inputdata/hhinc/cov.txt holds 7912 more values than the 7912 read; they were "
            "ignored (a second column, a decimal comma or a thousands separator?)");
  EXPECT_EQ(extra_values_warning("a.txt", {7912, 1}),
            "hhinc: warning: file a.txt holds 1 more value than the 7912 read; it was ignored (a second column, a "
            "decimal comma or a thousands separator?)");
  EXPECT_EQ(extra_values_warning("a.txt", {7912, 0}), "");
}
