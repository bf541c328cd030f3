// Free-form number reading: separators, repeats, nulls, slash, conversions and errors.
#include <gtest/gtest.h>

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

// Reads `n` elements from `text`, every element starting at `fill`.
template <class T>
std::vector<T> read_text(const std::string& text, std::size_t n, T fill = T{}) {
  TempDir dir;
  testsupport::write_file(dir / "f.txt", text);
  InputChannel in(1, (dir / "f.txt").string());
  std::vector<T> v(n, fill);
  read_list(in, std::span<T>(v));
  return v;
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
  for (const std::string t : {"", "1 2", "1,2,", "\n\n", "2*5"}) {
    const RunError e = read_error<std::int32_t>(t, 3);
    EXPECT_EQ(e.status(), 24) << t;
    EXPECT_NE(std::string(e.what()).find("end of file during read, channel 1"), std::string::npos);
  }
}
