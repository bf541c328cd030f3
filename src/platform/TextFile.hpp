#pragma once
// Whole files as text, read and written in one place.
#include <filesystem>
#include <optional>
#include <string>

namespace hhinc {

// The bytes of a file; nullopt when it cannot be opened or read to its end.
std::optional<std::string> read_whole_file(const std::filesystem::path& p);

// Replaces the file with text; RunError with the write-failure status when it cannot.
void write_text_file(const std::filesystem::path& p, const std::string& text);

}  // namespace hhinc
