/*
 * Builds the text of failures that end a run and throws it as a RunError, while open_cause only
 * translates an errno and leaves the throwing to its caller.
 */
#include "platform/RunError.hpp"

#include <cerrno>

namespace hhinc {

void fail_on_channel(int status, std::string_view cause, int channel, std::string_view file,
                     std::string_view detail) {
  std::string text = "hhinc: error " + std::to_string(status) + ": ";
  text += cause;
  text += ", channel " + std::to_string(channel) + ", file ";
  text += file;
  if (!detail.empty()) {
    text += "; ";
    text += detail;
  }
  // The channel and file also travel as fields, so a handler need not parse them from the text.
  throw RunError(status, text, channel, std::string(file));
}

void fail(int status, std::string_view text) {
  throw RunError(status, "hhinc: error " + std::to_string(status) + ": " + std::string(text));
}

OpenCause open_cause(int err) {
  switch (err) {
    case ENOENT:
    case ENOTDIR:
      return {status::file_not_found, "file not found"};
    case EACCES:
    case EPERM:
    case EROFS:
      return {status::permission_denied, "permission to access file denied"};
    default:
      return {status::open_failure, "open failure"};
  }
}

}  // namespace hhinc
