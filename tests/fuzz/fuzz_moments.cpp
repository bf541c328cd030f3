// Fuzz target for the free-form reader and the moment checks. The first byte picks what
// the rest is read as: a few whole numbers, a few reals, or four label files' worth of
// whole numbers that then go through the label checks and one objective evaluation.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "MakeGuess.hpp"
#include "Moments.hpp"
#include "ObjFunction.hpp"
#include "platform/Channels.hpp"
#include "platform/ListRead.hpp"
#include "platform/RunError.hpp"

using namespace hhinc;

namespace {

// The bytes as a file the channel can open by name.
class MemoryFile {
public:
  MemoryFile(const std::uint8_t* data, std::size_t size) : fd_(::memfd_create("fuzz", 0)) {
    for (std::size_t done = 0; fd_ >= 0 && done < size;) {
      const ssize_t n = ::write(fd_, data + done, size - done);
      if (n <= 0) std::abort();
      done += static_cast<std::size_t>(n);
    }
  }
  ~MemoryFile() {
    if (fd_ >= 0) ::close(fd_);
  }
  std::string path() const { return "/proc/self/fd/" + std::to_string(fd_); }

private:
  int fd_;
};

void labels_and_objective(InputChannel& in) {
  std::vector<std::int32_t> v(4 * static_cast<std::size_t>(param::nmoments), 0);
  try {
    read_list(in, std::span<std::int32_t>(v));
  } catch (const RunError&) {
    // What was read before the failure stays; the rest is 0.
  }
  auto g = std::make_unique<MomentData>();
  for (int k = 1; k <= param::nmoments; ++k) {
    const std::size_t i = static_cast<std::size_t>(k - 1);
    g->age(k) = v[i];
    g->year(k) = v[i + param::nmoments];
    g->lag(k) = v[i + 2 * param::nmoments];
    g->nobs(k) = v[i + 3 * param::nmoments];
    g->cov(k) = 0.001 * (k % 100);
  }
  rebase_years(*g);
  const Moments moments(std::move(g));  // throws for labels the objective may not see
  const auto x = starting_vector(makeguess());
  std::vector<double> f(static_cast<std::size_t>(param::nmoments));
  ObjFunction(moments).evaluate(x.data(), f.data());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const unsigned mode = data[0] % 3, count = 1 + (data[0] / 3) % 16;
  MemoryFile file(data + 1, size - 1);
  try {
    InputChannel in(1, file.path());
    if (mode == 0) {
      std::vector<std::int32_t> v(count, 7);
      read_list(in, std::span<std::int32_t>(v));
    } else if (mode == 1) {
      std::vector<double> v(count, 7.0);
      read_list(in, std::span<double>(v));
    } else {
      labels_and_objective(in);
    }
  } catch (const RunError& e) {
    if (e.status() != status::end_of_file && e.status() != status::conversion_error &&
        e.status() != status::invalid_moment)
      std::abort();  // nothing else can go wrong reading a file that opened
  }
  return 0;
}
