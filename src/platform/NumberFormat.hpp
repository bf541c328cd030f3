#pragma once
// Fixed-width rendering of numbers for the result files and the solver's report line.
#include <string>

namespace hhinc::format {

// A field of 16 characters with 6 digits after the point, right-justified; sixteen
// asterisks when the rounded text does not fit. A negative value that rounds to zero keeps
// its sign. NaN and infinities are written "NaN", "Infinity", "-Infinity", right-justified.
void append_fixed16_6(std::string& out, double v);
std::string fixed16_6(double v);

// The 24-character scalar line form (without the line feed): 15 significant digits in
// fixed notation in the first 19 columns when the magnitude rounded to 15 digits lies in
// [0.1, 1e15), else 16 significant digits in scientific notation with a three-digit
// exponent over all 24 columns. Zero of either sign is "  0.000000000000000E+000".
std::string scalar24(double v);

// An integer right-justified in a field of the given width.
std::string integer(long long v, int width);

}  // namespace hhinc::format

namespace hhinc::format {

// Every bit of a double in the shortest "%.17g" text; NaN as "NaN" (the result files'
// spelling), infinities as "inf" and "-inf".
std::string full_precision(double v);

// digits significant digits ("%.*g"); "n/a" for NaN and "inf"/"-inf" for infinities.
std::string significant(double v, int digits);

}  // namespace hhinc::format
