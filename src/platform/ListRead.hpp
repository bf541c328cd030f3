#pragma once
// Free-form ("list-directed") reading of numbers from an input channel.
//
// Values are separated by commas, blanks (space, tab, carriage return) and line ends in
// any mix. Two commas with nothing between them, or a comma before the first value, give a
// null value, which leaves its element unchanged. "r*v" stands for r copies of v, "r*" for
// r null values. A slash ends the list and leaves the elements not yet read unchanged.
// A UTF-8 byte-order mark at the very start of the file reads as a blank.
//
// What follows the value that fills the last element is only counted, never converted or
// rejected: the same separators, nulls and slash, "r*..." counting r and any other text
// one value. Only a regular file is counted, to its end (so one list per channel); a pipe
// or device is left where the last element was filled. A read failure there only stops
// the count.
//
// Whole numbers: optional sign and decimal digits, within the 32-bit signed range.
// Reals: optional sign, digits with an optional point, an optional exponent after
// E, e, D or d; rounded to the nearest double. Text of any length is read with bounded
// memory. NaN, infinities and magnitudes beyond the double range are conversion errors.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "platform/Channels.hpp"

namespace hhinc {

struct ListReadResult {
  std::size_t values_read = 0;     // elements given a value or a null: all of them unless a slash came first
  std::uint64_t extra_values = 0;  // values the file holds after the last element (saturates)
};

// Fill dest[0..] in order. Ends the run with "end of file during read" when the file ends
// before every element has been given a value (or a null) and no slash ended the list;
// the diagnostic says how many were read and whether the open created the file. Ends it
// with "input conversion error" for text that is not a valid value.
ListReadResult read_list(InputChannel& in, std::span<std::int32_t> dest);
ListReadResult read_list(InputChannel& in, std::span<double> dest);

// The one-line warning for a file that holds more values than were read, without a line
// end; empty when it holds no more.
std::string extra_values_warning(std::string_view file, const ListReadResult& read);

}  // namespace hhinc
