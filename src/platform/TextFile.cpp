/*
 * Moves whole files in binary mode, so line ends pass unchanged.
 */
#include "platform/TextFile.hpp"

#include <fstream>
#include <sstream>

#include "platform/RunError.hpp"

namespace hhinc {

std::optional<std::string> read_whole_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream s;
  // An empty file sets failbit on s, not on in, so it yields an empty string.
  s << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return s.str();
}

void write_text_file(const std::filesystem::path& p, const std::string& text) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << text;
  // Closing flushes the buffer, so the check below also sees late write errors.
  out.close();
  if (!out) fail(status::write_failure, "write failure, file " + p.string());
}

}  // namespace hhinc
