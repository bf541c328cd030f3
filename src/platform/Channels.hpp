#pragma once
// Numbered file channels: sequential text input and output on named files.
// Every failure ends the run with a RunError naming the cause, channel and file.
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace hhinc {

// Sequential byte input. Opening uses the file if it exists and creates it empty
// otherwise; read-write access first, read-only when that is refused. The buffer lives on
// the heap, so that a channel may be built on a small stack.
class InputChannel {
public:
  InputChannel(int channel, std::string path);
  ~InputChannel();
  InputChannel(const InputChannel&) = delete;
  InputChannel& operator=(const InputChannel&) = delete;

  // Next byte (0..255), or -1 at end of file.
  int get() {
    if (pos_ == len_ && !refill()) return -1;
    return static_cast<unsigned char>(buf_[pos_++]);
  }
  // Before the first byte is taken: passes over a UTF-8 byte-order mark (EF BB BF) at the
  // start of the file and says whether there was one. Later calls do nothing.
  bool skip_byte_order_mark();

  int channel() const { return channel_; }
  const std::string& path() const { return path_; }
  // The open found no file and made an empty one.
  bool created() const { return created_; }
  // A regular file, so its end comes (a pipe or device may never end).
  bool regular_file() const { return regular_; }
  void close();

  static constexpr std::size_t buffer_size = std::size_t{1} << 16;

private:
  bool refill();
  std::size_t read_into(char* to, std::size_t room);
  int channel_;
  std::string path_;
  int fd_ = -1;
  bool created_ = false, regular_ = false, started_ = false;
  std::size_t pos_ = 0, len_ = 0;
  std::unique_ptr<char[]> buf_;
};

// Sequential text output, opened in replace mode. Writes are buffered (on the heap); every
// write and the close are checked.
class OutputChannel {
public:
  OutputChannel(int channel, std::string path);
  ~OutputChannel();
  OutputChannel(const OutputChannel&) = delete;
  OutputChannel& operator=(const OutputChannel&) = delete;

  void write(std::string_view text);
  void close();
  int channel() const { return channel_; }
  const std::string& path() const { return path_; }

private:
  void flush();
  static constexpr std::size_t buffer_size = std::size_t{1} << 16;
  int channel_;
  std::string path_;
  int fd_ = -1;
  std::size_t len_ = 0;
  std::unique_ptr<char[]> buf_;
};


// Ends the run with the diagnostic that opening the first of `names` under `dir` for
// output would give, when the directory is missing, not a directory, or cannot take a
// new file that one of `names` needs. Files already there are not touched: a file in a
// name's place is found when it is opened.
void check_output_directory(int channel, const std::string& dir, const std::vector<std::string>& names);

}  // namespace hhinc
