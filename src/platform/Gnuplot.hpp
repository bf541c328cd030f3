#pragma once
// gnuplot run on a script of fixed name in a directory of a tool's own output: spawned
// without a shell, in that directory, so it reads and writes only the names there.
#include <filesystem>
#include <string>

namespace hhinc::platform {

// Runs `gnuplot SCRIPT` in dir with its messages in dir/MESSAGES (removed when it
// succeeds). Returns "" on success, else the failure as a line without the tool's name:
// "cannot run gnuplot (...)" or "gnuplot failed on PATH[: its last message] (its messages
// are in PATH)".
std::string run_gnuplot(const std::filesystem::path& dir, const std::string& script, const std::string& messages);

}  // namespace hhinc::platform
