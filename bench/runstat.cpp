// Runs a command once and prints its wall time, CPU time (user + system) and peak
// resident memory, to the microsecond and the kilobyte, which /usr/bin/time's
// hundredths of a second are too coarse for on runs of a tenth of a second.
//   runstat [-C DIR] [-o FILE] COMMAND [ARG]...
// Output, one line appended to FILE (standard error without -o):
//   wall_seconds cpu_seconds peak_rss_kb exit_status
// The command's own output passes through; its standard output goes to /dev/null.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

namespace {

double seconds(const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) * 1e-6; }

double now() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

}  // namespace

int main(int argc, char** argv) {
  const char* dir = nullptr;
  const char* out = nullptr;
  int first = 1;
  while (first + 1 < argc && (std::strcmp(argv[first], "-C") == 0 || std::strcmp(argv[first], "-o") == 0)) {
    (argv[first][1] == 'C' ? dir : out) = argv[first + 1];
    first += 2;
  }
  if (first >= argc) {
    std::fputs("usage: runstat [-C DIR] [-o FILE] COMMAND [ARG]...\n", stderr);
    return 2;
  }

  const double start = now();
  const pid_t pid = fork();
  if (pid < 0) {
    std::perror("runstat: fork");
    return 1;
  }
  if (pid == 0) {
    if (dir && chdir(dir) != 0) {
      std::fprintf(stderr, "runstat: %s: %s\n", dir, std::strerror(errno));
      _exit(127);
    }
    const int null = open("/dev/null", O_WRONLY);
    if (null >= 0) dup2(null, STDOUT_FILENO);
    execvp(argv[first], argv + first);
    std::fprintf(stderr, "runstat: %s: %s\n", argv[first], std::strerror(errno));
    _exit(127);
  }
  int status = 0;
  rusage usage{};
  while (wait4(pid, &status, 0, &usage) < 0) {
    if (errno != EINTR) {
      std::perror("runstat: wait4");
      return 1;
    }
  }
  const double wall = now() - start;
  const int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);

  FILE* f = out ? std::fopen(out, "a") : stderr;
  if (!f) {
    std::fprintf(stderr, "runstat: %s: %s\n", out, std::strerror(errno));
    return 1;
  }
  std::fprintf(f, "%.6f %.6f %ld %d\n", wall, seconds(usage.ru_utime) + seconds(usage.ru_stime), usage.ru_maxrss,
               code);
  if (out) std::fclose(f);
  return code == 0 ? 0 : 1;
}
