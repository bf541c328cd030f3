/*
 * Runs gnuplot as a child process and reports the outcome as a string. File actions set up the
 * child's directory and output, the parent waits for it to end, and the message log supplies the
 * reason for a failure.
 */
#include "platform/Gnuplot.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <sstream>
#include <vector>

#include "platform/TextFile.hpp"

extern char** environ;

namespace hhinc::platform {

namespace fs = std::filesystem;

std::string run_gnuplot(const fs::path& dir, const std::string& script, const std::string& messages) {
  std::string arg0 = "gnuplot", arg1 = script;
  std::vector<char*> argv = {arg0.data(), arg1.data(), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // File actions run in the order added: the directory changes first, so the relative messages
  // name opens inside dir.
  posix_spawn_file_actions_addchdir_np(&actions, dir.c_str());
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, messages.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, "gnuplot", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  const fs::path log = dir / messages;
  std::error_code ec;
  if (rc != 0) {
    fs::remove(log, ec);
    return "cannot run gnuplot (install Debian's gnuplot-nox)";
  }
  int st = 0;
  if (::waitpid(pid, &st, 0) != pid || !WIFEXITED(st) || WEXITSTATUS(st) != 0) {
    std::string last;
    // Keeps the last line that holds more than blanks and carets, since a line like "   ^" only
    // marks a position.
    std::istringstream lines(read_whole_file(log).value_or(""));
    for (std::string line; std::getline(lines, line);)
      if (line.find_first_not_of(" \t^") != std::string::npos) last = line;
    return "gnuplot failed on " + (dir / script).string() + (last.empty() ? "" : ": " + last) + " (its messages are in " +
           log.string() + ")";
  }
  fs::remove(log, ec);
  return "";
}

}  // namespace hhinc::platform
