#include "platform/ListRead.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <string>

#include "platform/RunError.hpp"

namespace hhinc {

namespace {

constexpr bool is_separator(int c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == ',' || c == '/';
}
constexpr bool is_digit(int c) { return c >= '0' && c <= '9'; }

// Scans one number, a character at a time, keeping bounded state: the 32-bit integer
// value (saturated) and, for reals, the first significant digits plus a sticky digit,
// which is enough to round correctly to a double.
class NumberScan {
public:
  void feed(int c) {
    if (bad_) return;
    switch (part_) {
      case Part::start:
        if (c == '+' || c == '-') {
          negative_ = c == '-';
          signed_ = true;
          part_ = Part::mantissa;
          return;
        }
        part_ = Part::mantissa;
        [[fallthrough]];
      case Part::mantissa:
        if (is_digit(c)) return mantissa_digit(c);
        if (c == '.' && !point_) {
          point_ = true;
          return;
        }
        if ((c == 'e' || c == 'E' || c == 'd' || c == 'D') && digits_ > 0) {
          part_ = Part::exponent_sign;
          return;
        }
        bad_ = true;
        return;
      case Part::exponent_sign:
        part_ = Part::exponent;
        if (c == '+' || c == '-') {
          exp_negative_ = c == '-';
          return;
        }
        [[fallthrough]];
      case Part::exponent:
        if (!is_digit(c)) {
          bad_ = true;
          return;
        }
        exp_digits_ = true;
        if (exp_ < exp_cap) exp_ = exp_ * 10 + (c - '0');
        return;
    }
  }

  bool empty() const { return part_ == Part::start; }
  // Nothing but decimal digits: the form of a repeat count.
  bool plain_digits() const { return !bad_ && !signed_ && !point_ && part_ == Part::mantissa && digits_ > 0; }
  std::int64_t magnitude() const { return magnitude_; }

  bool integer(std::int32_t& out) const {
    if (bad_ || point_ || part_ != Part::mantissa || digits_ == 0) return false;
    const std::int64_t v = negative_ ? -magnitude_ : magnitude_;
    if (v < std::numeric_limits<std::int32_t>::min() || v > std::numeric_limits<std::int32_t>::max()) return false;
    out = static_cast<std::int32_t>(v);
    return true;
  }

  bool real(double& out) const {
    if (bad_ || digits_ == 0) return false;
    if (part_ == Part::exponent_sign || (part_ == Part::exponent && !exp_digits_)) return false;
    if (nsig_ == 0) {
      out = negative_ ? -0.0 : 0.0;
      return true;
    }
    // value = significant digits x 10^(scale + exponent), with one sticky digit for
    // whatever was dropped beyond the kept digits.
    std::array<char, max_sig + 32> text;
    std::size_t n = 0;
    if (negative_) text[n++] = '-';
    for (int i = 0; i < nsig_; ++i) text[n++] = sig_[static_cast<std::size_t>(i)];
    std::int64_t e = scale_ + (exp_negative_ ? -exp_ : exp_);
    if (sticky_) {
      text[n++] = '1';
      --e;
    }
    // Far outside the double range either way; keeps the text short.
    e = std::clamp<std::int64_t>(e, -100000, 100000);
    n += static_cast<std::size_t>(std::snprintf(text.data() + n, text.size() - n, "e%lld", static_cast<long long>(e)));
    text[n] = '\0';
    errno = 0;
    const double v = std::strtod(text.data(), nullptr);
    if (std::isinf(v)) return false;
    out = v;
    return true;
  }

private:
  static constexpr int max_sig = 800;  // beyond every digit that can decide a rounding
  static constexpr std::int64_t exp_cap = 1000000000;
  enum class Part { start, mantissa, exponent_sign, exponent };

  void mantissa_digit(int c) {
    ++digits_;
    if (magnitude_ <= std::int64_t{1} << 32) magnitude_ = magnitude_ * 10 + (c - '0');
    if (nsig_ == 0 && c == '0') {
      if (point_) --scale_;
      return;
    }
    if (nsig_ < max_sig) {
      sig_[static_cast<std::size_t>(nsig_++)] = static_cast<char>(c);
      if (point_) --scale_;
    } else {
      if (!point_) ++scale_;
      if (c != '0') sticky_ = true;
    }
  }

  Part part_ = Part::start;
  bool bad_ = false, negative_ = false, signed_ = false, point_ = false;
  bool exp_negative_ = false, exp_digits_ = false, sticky_ = false;
  std::int64_t digits_ = 0, magnitude_ = 0, exp_ = 0, scale_ = 0;
  int nsig_ = 0;
  std::array<char, max_sig> sig_;
};

template <class T>
bool convert(const NumberScan& s, T& out) {
  if constexpr (std::is_same_v<T, double>)
    return s.real(out);
  else
    return s.integer(out);
}

// Counts the values after the last element, from c on, without judging them: `after`
// tells whether a comma at c ends a value or gives a null. Stops at a slash, at the end
// of the file or at a read failure, which cannot concern the values read.
std::uint64_t count_rest(InputChannel& in, int c, bool after_value) {
  constexpr std::uint64_t most = std::numeric_limits<std::uint64_t>::max();
  std::uint64_t n = 0;
  const auto add = [&n](std::uint64_t k) { n = k > most - n ? most : n + k; };
  try {
    while (c != -1 && c != '/') {
      if (c == ',') {
        if (!after_value) add(1);  // null value
        after_value = false;
        c = in.get();
        continue;
      }
      if (is_separator(c)) {
        c = in.get();
        continue;
      }
      // "r*..." with r a valid repeat count stands for r values; any other text for one.
      std::int64_t repeat = 0;
      bool digits = true, star = false;
      for (; c != -1 && !is_separator(c); c = in.get()) {
        if (star || !digits) continue;
        if (c == '*') star = true;
        else if (is_digit(c) && repeat <= std::numeric_limits<std::int32_t>::max()) repeat = repeat * 10 + (c - '0');
        else if (!is_digit(c)) digits = false;
      }
      const bool counted = star && digits && repeat >= 1 && repeat <= std::numeric_limits<std::int32_t>::max();
      add(counted ? static_cast<std::uint64_t>(repeat) : 1);
      after_value = true;
    }
  } catch (const RunError&) {
  }
  return n;
}

template <class T>
ListReadResult read_values(InputChannel& in, std::span<T> dest) {
  const std::size_t count = dest.size();
  std::size_t taken = 0;
  std::uint64_t left_over = 0;  // of a repeat that filled the last element
  long line = 1;
  enum class After { start, value, comma } after = After::start;
  in.skip_byte_order_mark();
  int c = in.get();

  while (taken < count) {
    if (c == -1) {
      std::string detail = std::to_string(taken) + " of " + std::to_string(count) + " values read";
      if (in.created()) detail += "; the file did not exist and was created empty";
      fail_on_channel(status::end_of_file, "end of file during read", in.channel(), in.path(), detail);
    }
    if (c == '/') return {taken, 0};
    if (c == ',') {
      if (after != After::value) ++taken;  // null value
      after = After::comma;
      c = in.get();
      continue;
    }
    if (is_separator(c)) {
      if (c == '\n') ++line;
      c = in.get();
      continue;
    }

    // A value: everything up to the next separator or the end of the file.
    const long token_line = line;
    std::string shown;  // the first characters, for the diagnostic
    bool star = false, bad = false;
    std::int64_t repeat = 1;
    NumberScan scan;
    for (; c != -1 && !is_separator(c); c = in.get()) {
      if (shown.size() < 40) shown.push_back(static_cast<char>(c));
      else if (shown.size() == 40) shown += "...";
      if (c == '*' && !star) {
        star = true;
        if (!scan.plain_digits() || scan.magnitude() < 1 || scan.magnitude() > std::numeric_limits<std::int32_t>::max())
          bad = true;
        repeat = scan.magnitude();
        scan = NumberScan{};
        continue;
      }
      scan.feed(c);
    }
    T v{};
    const bool nulls = star && scan.empty();
    if (bad || (!nulls && !convert(scan, v))) {
      std::string printable;
      for (char ch : shown) printable.push_back(ch >= 0x20 && ch < 0x7f ? ch : '?');
      fail_on_channel(status::conversion_error, "input conversion error", in.channel(), in.path(),
                      "value \"" + printable + "\" on line " + std::to_string(token_line));
    }
    const std::size_t n = std::min<std::size_t>(static_cast<std::size_t>(repeat), count - taken);
    if (!nulls)
      for (std::size_t i = 0; i < n; ++i) dest[taken + i] = v;
    taken += n;
    left_over = static_cast<std::uint64_t>(repeat) - n;
    after = After::value;
  }
  if (!in.regular_file()) return {taken, left_over};
  const std::uint64_t rest = count_rest(in, c, after == After::value);
  const std::uint64_t most = std::numeric_limits<std::uint64_t>::max();
  return {taken, rest > most - left_over ? most : left_over + rest};
}

}  // namespace

ListReadResult read_list(InputChannel& in, std::span<std::int32_t> dest) { return read_values(in, dest); }
ListReadResult read_list(InputChannel& in, std::span<double> dest) { return read_values(in, dest); }

std::string extra_values_warning(std::string_view file, const ListReadResult& read) {
  if (read.extra_values == 0) return {};
  const bool one = read.extra_values == 1;
  std::string text = "hhinc: warning: file ";
  text += file;
  text += " holds " + std::to_string(read.extra_values) + (one ? " more value than the " : " more values than the ") +
          std::to_string(read.values_read) + " read; " + (one ? "it was" : "they were") +
          " ignored (a second column, a decimal comma or a thousands separator?)";
  return text;
}

}  // namespace hhinc
