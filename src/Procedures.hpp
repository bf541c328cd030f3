#pragma once
#include "platform/Channels.hpp"

namespace hhinc {

// Writes the rows x columns matrix (stored column-major) to the open output channel, one
// line of 16-character fields (6 decimals) per row, then closes the channel, also when
// there is no row to write.
void writematrix(OutputChannel& out, int rows, int columns, const double* matrix);

}  // namespace hhinc
