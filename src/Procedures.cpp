/*
 * Formats a column-major matrix row by row into one reused buffer and writes each line whole.
 */
#include "Procedures.hpp"

#include <cstddef>
#include <string>

#include "platform/Channels.hpp"
#include "platform/NumberFormat.hpp"

namespace hhinc {

void writematrix(OutputChannel& out, int rows, int columns, const double* matrix) {
  std::string line;
  if (columns > 0) line.reserve(static_cast<std::size_t>(columns) * 16 + 1);
  for (int i = 0; i < rows; ++i) {
    line.clear();
    // Element (i, j) sits at j * rows + i, so a row is gathered across columns.
    for (int j = 0; j < columns; ++j)
      format::append_fixed16_6(line, matrix[static_cast<std::size_t>(j) * static_cast<std::size_t>(rows) + i]);
    line.push_back('\n');
    out.write(line);
  }
  out.close();
}

}  // namespace hhinc
