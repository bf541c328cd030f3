/*
 * Renders numbers as text whose layout does not depend on the caller. The fixed-width forms format
 * with snprintf and pass through one right-justifying helper, while the two free-width forms
 * return the snprintf text directly. Non-finite values are handled before any digits are produced,
 * except that full_precision leaves infinities to printf.
 */
#include "platform/NumberFormat.hpp"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace hhinc::format {

namespace {

void append_right(std::string& out, const char* text, int width) {
  const int len = static_cast<int>(std::strlen(text));
  // Text that is too long is replaced by asterisks rather than cut, so a field never shows a wrong
  // number.
  if (len > width) {
    out.append(static_cast<std::size_t>(width), '*');
    return;
  }
  out.append(static_cast<std::size_t>(width - len), ' ');
  out.append(text, static_cast<std::size_t>(len));
}

const char* non_finite(double v) {
  if (std::isnan(v)) return "NaN";
  return v < 0 ? "-Infinity" : "Infinity";
}

}  // namespace

void append_fixed16_6(std::string& out, double v) {
  if (!std::isfinite(v)) return append_right(out, non_finite(v), 16);
  // Magnitudes of 1e10 and more never fit; this also bounds the text.
  if (std::fabs(v) >= 1e10) return out.append(16, '*'), void();
  char text[40];
  std::snprintf(text, sizeof text, "%.6f", v);
  append_right(out, text, 16);
}

std::string fixed16_6(double v) {
  std::string s;
  append_fixed16_6(s, v);
  return s;
}

std::string scalar24(double v) {
  std::string out;
  if (!std::isfinite(v)) {
    append_right(out, non_finite(v), 24);
    return out;
  }
  if (v == 0) return "  0.000000000000000E+000";
  // The decimal exponent of the magnitude once rounded to 15 significant digits.
  char probe[40];
  // The exponent is read after rounding: 999999999999999.9 becomes 1.00000000000000e+15 here, so e
  // is 15 and the scientific form is used.
  std::snprintf(probe, sizeof probe, "%.14e", std::fabs(v));
  const int e = std::atoi(std::strchr(probe, 'e') + 1);
  char text[64];
  if (e >= -1 && e < 15) {
    // For 12.5, e is 1, which leaves 13 decimals: 12.5000000000000. With e = 14 no decimals
    // remain, and the # flag keeps the point.
    const int int_digits = e >= 0 ? e + 1 : 0;
    std::snprintf(text, sizeof text, "%#.*f", 15 - int_digits, v);
    append_right(out, text, 19);
    out.append(5, ' ');
    return out;
  }
  char sci[48];
  std::snprintf(sci, sizeof sci, "%.15E", v);
  char* mark = std::strchr(sci, 'E');
  // printf writes at least two exponent digits, so the exponent is rebuilt with three: E+20
  // becomes E+020.
  const int exp = std::atoi(mark + 1);
  *mark = '\0';
  std::snprintf(text, sizeof text, "%sE%c%03d", sci, exp < 0 ? '-' : '+', std::abs(exp));
  append_right(out, text, 24);
  return out;
}

std::string integer(long long v, int width) {
  char text[32];
  std::snprintf(text, sizeof text, "%lld", v);
  std::string out;
  append_right(out, text, width);
  return out;
}

}  // namespace hhinc::format

namespace hhinc::format {

std::string full_precision(double v) {
  if (std::isnan(v)) return "NaN";
  char t[40];
  std::snprintf(t, sizeof t, "%.17g", v);
  return t;
}

std::string significant(double v, int digits) {
  if (!std::isfinite(v)) return std::isnan(v) ? "n/a" : (v > 0 ? "inf" : "-inf");
  char t[64];
  std::snprintf(t, sizeof t, "%.*g", digits, v);
  return t;
}

}  // namespace hhinc::format
