// Rendering of the fixed 16-column field, the 24-column scalar line and integer fields.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "platform/NumberFormat.hpp"

using namespace hhinc::format;

TEST(NumberFormat, FixedField) {
  struct Case {
    double v;
    const char* want;
  };
  const double inf = std::numeric_limits<double>::infinity();
  const Case cases[] = {
      {0.0, "        0.000000"},         {0.0000004, "        0.000000"},   {0.00000051, "        0.000001"},
      {1.5, "        1.500000"},         {-0.25, "       -0.250000"},      {100, "      100.000000"},
      {999999999.999999, "999999999.999999"}, {1000000000, "****************"}, {-99999999.999999, "-99999999.999999"},
      {-100000000, "****************"},  {1e300, "****************"},      {-0.0000004, "       -0.000000"},
      {-0.0, "       -0.000000"},        {std::nan(""), "             NaN"}, {inf, "        Infinity"},
      {-inf, "       -Infinity"},        {0.12345651, "        0.123457"}, {2.5e-7, "        0.000000"},
  };
  for (const auto& c : cases) EXPECT_EQ(fixed16_6(c.v), c.want) << c.v;
}

// The choice rests on the magnitude after rounding to 15 significant digits: from 0.1 up to, but
// not including, 1e15 the line is fixed with five trailing blanks, otherwise scientific with 16
// digits. Zero falls on the scientific side and, unlike in fixed16_6, loses its minus sign.
TEST(NumberFormat, ScalarLineSwitchesBetweenFixedAndScientific) {
  struct Case {
    double v;
    const char* want;
  };
  const Case cases[] = {
      {0.95, "  0.950000000000000     "},
      {-0.5, " -0.500000000000000     "},
      {12.5, "   12.5000000000000     "},
      {0.01, "  1.000000000000000E-002"},
      {0.1, "  0.100000000000000     "},
      {0.09999999999999999, "  0.100000000000000     "},  // rounds up to 0.1 at 15 digits
      {0.0999999999999, "  9.999999999990000E-002"},
      {999999999999999.0, "   999999999999999.     "},
      {1e15, "  1.000000000000000E+015"},
      {999999999999999.9, "  9.999999999999999E+014"},  // 15 digits give 1e15: scientific
      {-123456.789, "  -123456.789000000     "},
      {0.949999988079071, "  0.949999988079071     "},
      {-0.01, " -1.000000000000000E-002"},
      {1e-300, "  1.000000000000000E-300"},
      {-1.7976931348623157e308, " -1.797693134862316E+308"},
      {4.9406564584124654e-324, "  4.940656458412465E-324"},
      {0.0, "  0.000000000000000E+000"},
      {-0.0, "  0.000000000000000E+000"},
      {std::nan(""), "                     NaN"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(scalar24(c.v), c.want) << c.v;
    EXPECT_EQ(scalar24(c.v).size(), 24u);
  }
}

// A number wider than its field becomes asterisks to the field's width: 123 in 2 columns gives
// two.
TEST(NumberFormat, IntegerField) {
  EXPECT_EQ(integer(1, 12), "           1");
  EXPECT_EQ(integer(-7, 12), "          -7");
  EXPECT_EQ(integer(123, 2), "**");
}
