#pragma once
// A failure that ends the run: the diagnostic text and the process exit status.
#include <stdexcept>
#include <string>
#include <string_view>

#include "platform/CommandError.hpp"

namespace hhinc {

// Exit statuses of the diagnostics. Each cause has a number of its own.
namespace status {
inline constexpr int permission_denied = 9;
inline constexpr int end_of_file = 24;
inline constexpr int file_not_found = 29;
inline constexpr int open_failure = 30;
inline constexpr int read_failure = 31;
inline constexpr int write_failure = 32;
inline constexpr int close_failure = 33;
inline constexpr int conversion_error = 64;
inline constexpr int invalid_moment = 65;
inline constexpr int out_of_memory = 70;
}  // namespace status

// Its text is the whole diagnostic, "hhinc: error N: ..." (the tool's name included).
class RunError : public cli::CommandError {
public:
  RunError(int status, const std::string& text, int channel = 0, std::string file = {})
      : cli::CommandError(status, text), channel_(channel), file_(std::move(file)) {}
  // The channel and file of a failure on a channel; 0 and empty otherwise.
  int channel() const { return channel_; }
  const std::string& file() const { return file_; }

private:
  int channel_;
  std::string file_;
};

// "hhinc: error N: cause, channel C, file F" followed by "; detail" when given.
[[noreturn]] void fail_on_channel(int status, std::string_view cause, int channel,
                                  std::string_view file, std::string_view detail = {});
// "hhinc: error N: text"
[[noreturn]] void fail(int status, std::string_view text);

// The cause for an errno from open(); status and text.
struct OpenCause {
  int status;
  const char* text;
};
OpenCause open_cause(int err);

}  // namespace hhinc
