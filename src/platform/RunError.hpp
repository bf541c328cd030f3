#pragma once
// A failure that ends the run: the diagnostic text and the process exit status.
#include <stdexcept>
#include <string>
#include <string_view>

#include "platform/CommandError.hpp"

namespace hhinc {

// The diagnostics' statuses are those of the command layer's table.
namespace status = cli::exit_status;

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
