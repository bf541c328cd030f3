#pragma once
// Free-form ("list-directed") reading of numbers from an input channel.
//
// Values are separated by commas, blanks (space, tab, carriage return) and line ends in
// any mix. Two commas with nothing between them, or a comma before the first value, give a
// null value, which leaves its element unchanged. "r*v" stands for r copies of v, "r*" for
// r null values. A slash ends the list and leaves the elements not yet read unchanged.
// Reading stops at the value that fills the last element; what follows is never looked at.
//
// Whole numbers: optional sign and decimal digits, within the 32-bit signed range.
// Reals: optional sign, digits with an optional point, an optional exponent after
// E, e, D or d; rounded to the nearest double. Text of any length is read with bounded
// memory. NaN, infinities and magnitudes beyond the double range are conversion errors.
#include <cstdint>
#include <span>

#include "platform/Channels.hpp"

namespace hhinc {

// Fill dest[0..] in order. Ends the run with "end of file during read" when the file ends
// before every element has been given a value (or a null) and no slash ended the list,
// and with "input conversion error" for text that is not a valid value.
void read_list(InputChannel& in, std::span<std::int32_t> dest);
void read_list(InputChannel& in, std::span<double> dest);

}  // namespace hhinc
