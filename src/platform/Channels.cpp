/*
 * Reads and writes files through POSIX descriptors, each channel with its own 64 KiB buffer, and
 * turns failed calls into a RunError through fail_on_channel. Input flows from read_into to the
 * buffer and out byte by byte through get(), which refills when the buffer is used up. Output
 * gathers in the buffer until it is full or the channel is closed, so close() must be called for
 * the last part to reach the file.
 */
#include "platform/Channels.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

#include "platform/RunError.hpp"

namespace hhinc {

namespace {

[[noreturn]] void fail_open(int err, int channel, const std::string& path) {
  const OpenCause cause = open_cause(err);
  fail_on_channel(cause.status, cause.text, channel, path, std::strerror(err));
}

// A signal can interrupt an open before it finishes, so EINTR means try again. O_CLOEXEC keeps the
// descriptor from programs this process starts.
int open_retrying(const char* path, int flags, mode_t mode = 0) {
  int fd;
  do {
    fd = ::open(path, flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

bool refused(int err) { return err == EACCES || err == EPERM || err == EROFS; }

}  // namespace

InputChannel::InputChannel(int channel, std::string path)
    : channel_(channel), path_(std::move(path)), buf_(std::make_unique_for_overwrite<char[]>(buffer_size)) {
  fd_ = open_retrying(path_.c_str(), O_RDWR);
  if (fd_ < 0 && errno == ENOENT) {
    fd_ = open_retrying(path_.c_str(), O_RDWR | O_CREAT, 0666);
    created_ = fd_ >= 0;
  }
  // Two cases arrive here: an existing file that may not be written, which opens read-only, and a
  // missing one whose creation was refused, where this open fails with ENOENT.
  if (fd_ < 0 && refused(errno)) {
    const int first = errno;
    fd_ = open_retrying(path_.c_str(), O_RDONLY);
    // A file that could not be created reports why the creation failed.
    if (fd_ < 0) fail_open(errno == ENOENT ? first : errno, channel_, path_);
  }
  if (fd_ < 0) fail_open(errno, channel_, path_);
  struct stat st;
  regular_ = ::fstat(fd_, &st) == 0 && S_ISREG(st.st_mode);
}

InputChannel::~InputChannel() {
  if (fd_ >= 0) ::close(fd_);
}

void InputChannel::close() {
  if (fd_ >= 0) {
    ::close(fd_);  // nothing was written, so a failed close loses nothing
    fd_ = -1;
  }
}

// May return fewer bytes than asked for; 0 means end of file, and a closed channel reads as ended.
// Setting started_ here is what turns later byte-order mark checks into no-ops.
std::size_t InputChannel::read_into(char* to, std::size_t room) {
  started_ = true;
  if (fd_ < 0) return 0;
  ssize_t n;
  do {
    n = ::read(fd_, to, room);
  } while (n < 0 && errno == EINTR);
  if (n < 0) fail_on_channel(status::read_failure, "read failure", channel_, path_, std::strerror(errno));
  return static_cast<std::size_t>(n);
}

// Overwrites the buffer from its start, so it may be called only when pos_ has reached len_, as
// get() does.
bool InputChannel::refill() {
  const std::size_t n = read_into(buf_.get(), buffer_size);
  pos_ = 0;
  len_ = n;
  return n > 0;
}

bool InputChannel::skip_byte_order_mark() {
  if (started_) return false;
  static constexpr char mark[] = {'\xEF', '\xBB', '\xBF'};
  // A read may return less than asked for: gather the first three bytes or the whole file.
  while (len_ < sizeof mark) {
    const std::size_t n = read_into(buf_.get() + len_, buffer_size - len_);
    if (n == 0) break;
    len_ += n;
  }
  // Without a mark pos_ stays 0, so the gathered bytes are still delivered: a file holding just
  // "ab" returns false here and get() then gives 'a'.
  if (len_ < sizeof mark || std::memcmp(buf_.get(), mark, sizeof mark) != 0) return false;
  pos_ = sizeof mark;
  return true;
}

OutputChannel::OutputChannel(int channel, std::string path)
    : channel_(channel), path_(std::move(path)), buf_(std::make_unique_for_overwrite<char[]>(buffer_size)) {
  fd_ = open_retrying(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
  if (fd_ < 0) fail_open(errno, channel_, path_);
}

// Releases the descriptor only; text still in the buffer is dropped.
OutputChannel::~OutputChannel() {
  if (fd_ >= 0) ::close(fd_);
}

void OutputChannel::write(std::string_view text) {
  while (!text.empty()) {
    // Flushing waits until more text needs the room. Writing 70000 bytes into an empty buffer
    // copies 65536, flushes them and keeps 4464.
    if (len_ == buffer_size) flush();
    const std::size_t n = std::min(text.size(), buffer_size - len_);
    std::memcpy(buf_.get() + len_, text.data(), n);
    len_ += n;
    text.remove_prefix(n);
  }
}

void OutputChannel::flush() {
  std::size_t done = 0;
  while (done < len_) {
    const ssize_t n = ::write(fd_, buf_.get() + done, len_ - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // A write that takes nothing sets no errno, so it is reported as a full device.
      const int err = n < 0 ? errno : ENOSPC;
      fail_on_channel(status::write_failure, "write failure", channel_, path_, std::strerror(err));
    }
    done += static_cast<std::size_t>(n);
  }
  len_ = 0;
}

void OutputChannel::close() {
  if (fd_ < 0) return;
  flush();
  const int fd = fd_;
  // Cleared before the close, so that when a failure throws, the destructor does not close the
  // same descriptor number again.
  fd_ = -1;
  if (::close(fd) != 0 && errno != EINTR)
    fail_on_channel(status::close_failure, "close failure", channel_, path_, std::strerror(errno));
}


void check_output_directory(int channel, const std::string& dir, const std::vector<std::string>& names) {
  if (names.empty()) return;
  const std::string first = dir + (dir.empty() || dir.back() == '/' ? "" : "/") + names.front();
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) fail_open(errno, channel, first);
  if (!S_ISDIR(st.st_mode)) fail_open(ENOTDIR, channel, first);
  for (const std::string& name : names) {
    const std::string path = dir + (dir.back() == '/' ? "" : "/") + name;
    // lstat does not follow links, so even a dangling link counts as a file already there.
    if (::lstat(path.c_str(), &st) == 0) continue;
    // Opening will create this file: the directory must take it.
    if (::faccessat(AT_FDCWD, dir.c_str(), W_OK | X_OK, AT_EACCESS) != 0) fail_open(errno, channel, path);
    // One missing name settles it, since permission to add a file is the same for the rest.
    return;
  }
}

}  // namespace hhinc
