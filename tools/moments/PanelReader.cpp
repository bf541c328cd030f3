// Reading a panel file into a Panel: byte sources (file, memory, gzip), a CSV scanner,
// a ReadStat front end, the conversion of one row's fields, and the assembly of rows
// into households.
#include <fast_float/fast_float.h>
#include <fcntl.h>
#include <readstat.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <exception>
#include <memory>
#include <numeric>
#include <optional>
#include <thread>

#include "moments/Panel.hpp"
#include "moments/Sha256.hpp"

namespace hhinc::moments {

const char* format_name(Format f) {
  switch (f) {
    case Format::csv: return "csv";
    case Format::csv_gz: return "csv.gz";
    case Format::dta: return "dta";
    case Format::sas7bdat: return "sas7bdat";
    case Format::sav: return "sav";
  }
  return "csv";
}

namespace {

// ---------------------------------------------------------------------------------------
// Byte sources.

class ByteSource {
public:
  virtual ~ByteSource() = default;
  // Up to n bytes; 0 only at the end.
  virtual std::size_t read(char* buf, std::size_t n) = 0;
};

class FileSource : public ByteSource {
public:
  FileSource(const std::string& path, Sha256* sha) : path_(path), sha_(sha) {
    fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd_ < 0) throw PanelError(Status::unreadable, path + ": cannot open: " + std::strerror(errno));
    struct stat st {};
    if (::fstat(fd_, &st) != 0 || S_ISDIR(st.st_mode)) {
      ::close(fd_);
      throw PanelError(Status::unreadable, path + ": cannot open: " + std::strerror(S_ISDIR(st.st_mode) ? EISDIR : errno));
    }
  }
  ~FileSource() override { ::close(fd_); }
  std::size_t read(char* buf, std::size_t n) override {
    for (;;) {
      const ssize_t got = ::read(fd_, buf, n);
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) throw PanelError(Status::unreadable, path_ + ": cannot read: " + std::strerror(errno));
      size_ += static_cast<std::uint64_t>(got);
      if (sha_) sha_->update(buf, static_cast<std::size_t>(got));
      return static_cast<std::size_t>(got);
    }
  }
  // The first bytes, without consuming them (0 when the file is not seekable).
  std::size_t peek(unsigned char* buf, std::size_t n) const {
    const ssize_t got = ::pread(fd_, buf, n, 0);
    return got > 0 ? static_cast<std::size_t>(got) : 0;
  }
  std::uint64_t bytes_read() const { return size_; }

private:
  std::string path_;
  Sha256* sha_;
  int fd_ = -1;
  std::uint64_t size_ = 0;
};

class MemorySource : public ByteSource {
public:
  explicit MemorySource(std::string_view bytes) : bytes_(bytes) {}
  std::size_t read(char* buf, std::size_t n) override {
    const std::size_t k = std::min(n, bytes_.size() - pos_);
    if (k > 0) std::memcpy(buf, bytes_.data() + pos_, k);
    pos_ += k;
    return k;
  }

private:
  std::string_view bytes_;
  std::size_t pos_ = 0;
};

bool gzip_magic(const unsigned char* b, std::size_t n) { return n >= 2 && b[0] == 0x1f && b[1] == 0x8b; }

// Inflates gzip members one after another (as `gzip -c a b > c` makes them).
class GzipSource : public ByteSource {
public:
  GzipSource(ByteSource& raw, const std::string& name) : raw_(raw), name_(name), in_(1 << 18) {
    std::memset(&zs_, 0, sizeof zs_);
    if (inflateInit2(&zs_, 15 + 16) != Z_OK) throw std::bad_alloc();
  }
  ~GzipSource() override { inflateEnd(&zs_); }
  std::size_t read(char* buf, std::size_t n) override {
    n = std::min<std::size_t>(n, 1u << 30);
    zs_.next_out = reinterpret_cast<Bytef*>(buf);
    zs_.avail_out = static_cast<uInt>(n);
    while (zs_.avail_out == n) {
      if (zs_.avail_in == 0 && !raw_eof_) {
        const std::size_t got = raw_.read(reinterpret_cast<char*>(in_.data()), in_.size());
        if (got == 0) raw_eof_ = true;
        zs_.next_in = in_.data();
        zs_.avail_in = static_cast<uInt>(got);
      }
      if (zs_.avail_in == 0 && raw_eof_) {
        if (between_members_) return 0;
        throw PanelError(Status::unreadable, name_ + ": cannot read: the gzip data end early");
      }
      if (between_members_) {
        inflateReset(&zs_);
        between_members_ = false;
      }
      const int rc = inflate(&zs_, Z_NO_FLUSH);
      if (rc == Z_STREAM_END) {
        between_members_ = true;
      } else if (rc != Z_OK && rc != Z_BUF_ERROR) {
        throw PanelError(Status::unreadable, name_ + ": cannot read: corrupt gzip data" +
                                                 (zs_.msg ? std::string(" (") + zs_.msg + ")" : std::string()));
      }
    }
    return n - zs_.avail_out;
  }

private:
  ByteSource& raw_;
  std::string name_;
  std::vector<unsigned char> in_;
  z_stream zs_;
  bool raw_eof_ = false, between_members_ = false;
};

// ---------------------------------------------------------------------------------------
// Fields of one row, as the formats deliver them, and their conversion.

enum Role { r_id, r_year, r_age, r_value, r_weight, nroles };

struct Field {
  enum Kind : std::uint8_t { text, number, missing } kind = missing;
  std::string_view str;
  double num = 0;
};

// Where a row is: a CSV line or a statistics file's observation.
struct Location {
  std::uint64_t n = 0;
  bool observation = false;
  std::string str() const { return (observation ? "observation " : "line ") + std::to_string(n); }
};

std::string quoted(std::string_view s) {
  std::string out = "\"";
  for (std::size_t i = 0; i < s.size() && i < 40; ++i) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x20 || c == 0x7f) {
      char t[8];
      std::snprintf(t, sizeof t, "\\x%02x", c);
      out += t;
    } else {
      out += static_cast<char>(c);
    }
  }
  if (s.size() > 40) out += "...";
  return out + "\"";
}

bool blank(char c, char sep) { return c == ' ' || (c == '\t' && sep != '\t'); }

inline std::string_view trim(std::string_view s) {
  std::size_t b = 0, e = s.size();
  while (b < e && (s[b] == ' ' || s[b] == '\t')) ++b;
  while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t')) --e;
  return s.substr(b, e - b);
}

// Spellings of a missing value: empty, NA, NaN, and Stata's . and .a to .z.
bool missing_text(std::string_view s) {
  if (s.size() > 3) return false;
  if (s.empty() || s == "NA" || s == "NaN" || s == "nan" || s == "NAN" || s == ".") return true;
  return s.size() == 2 && s[0] == '.' && s[1] >= 'a' && s[1] <= 'z';
}

// A decimal number filling the whole text (a leading + allowed).
bool parse_real(std::string_view s, double& v) {
  const char* b = s.data();
  const char* e = b + s.size();
  if (b != e && *b == '+') ++b;
  if (b == e || *b == '+') return false;
  const auto r = fast_float::from_chars(b, e, v);
  return r.ec == std::errc() && r.ptr == e;
}

// A whole number filling the text: digits, or a real that is whole ("1987.0").
enum class Whole { ok, not_number, not_whole };
Whole parse_whole(std::string_view s, long long& v) {
  const char* b = s.data();
  const char* e = b + s.size();
  if (b != e && *b == '+') ++b;
  const auto r = std::from_chars(b, e, v);
  if (r.ec == std::errc() && r.ptr == e) return Whole::ok;
  double d = 0;
  if (!parse_real(s, d)) return Whole::not_number;
  if (!std::isfinite(d) || d != std::floor(d) || std::fabs(d) > 1e15) return Whole::not_whole;
  v = static_cast<long long>(d);
  return Whole::ok;
}

// The value of an id that is a number: integers exactly (through 64 bits), other
// numbers as doubles; both exact in long double.
bool id_number(std::string_view s, long double& v) {
  const char* b = s.data();
  const char* e = b + s.size();
  const char* d = (b != e && (*b == '+' || *b == '-')) ? b + 1 : b;
  if (d != e && std::all_of(d, e, [](char c) { return c >= '0' && c <= '9'; })) {
    unsigned long long u = 0;
    const auto r = std::from_chars(d, e, u);
    if (r.ec != std::errc()) return false;  // too long for 64 bits: an id of text
    v = static_cast<long double>(u);
    if (*b == '-') v = -v;
    return true;
  }
  double x = 0;
  if (!parse_real(s, x) || !std::isfinite(x)) return false;
  v = x;
  return true;
}

// One row after conversion. Views point into the reader's buffers and live for one call.
struct Row {
  enum Drop : std::uint8_t { keep, missing, year_outside, age_outside };
  std::string_view id;
  bool id_ok = false;    // an id is there
  bool id_text = false;  // given as text: id_numeric and id_num still to be found
  bool id_numeric = false;
  long double id_num = 0;
  // Fills id_numeric and id_num for an id given as text.
  void settle_id() {
    if (!id_text) return;
    id_numeric = id_number(id, id_num);
    id_text = false;
  }
  int y = 0;     // year index 1..23, 0 when missing or outside
  int cell = 0;  // 1..36, 0 when missing or outside
  double value = 0, weight = 1;
  Drop drop = keep;
};

struct Columns {
  std::string name[nroles];
  bool weighted = false;
};

class Converter {
public:
  Converter(const PanelOptions& o, const std::string& file) : file_(file), first_age_(o.first_age) {
    cols_.name[r_id] = o.id;
    cols_.name[r_year] = o.year;
    cols_.name[r_age] = o.age;
    cols_.name[r_value] = o.value;
    cols_.name[r_weight] = o.weight;
    cols_.weighted = !o.weight.empty();
  }
  const Columns& columns() const { return cols_; }
  int roles() const { return cols_.weighted ? nroles : r_weight; }

  // Throws for a value that is not a number or a bad weight; everything else is a drop.
  // Trims the text fields in place.
  void convert(Field (&f)[nroles], Location at, Row& r) {
    r = Row{};
    bool miss[nroles] = {};
    for (int k = 0; k < roles(); ++k) {
      if (f[k].kind == Field::text) f[k].str = trim(f[k].str);
      miss[k] = f[k].kind == Field::missing || (f[k].kind == Field::text && missing_text(f[k].str)) ||
                (f[k].kind == Field::number && std::isnan(f[k].num));
    }
    // Id.
    if (!miss[r_id]) {
      r.id_ok = true;
      if (f[r_id].kind == Field::number) {
        const auto res = std::to_chars(idbuf_, idbuf_ + sizeof idbuf_, f[r_id].num);
        r.id = std::string_view(idbuf_, static_cast<std::size_t>(res.ptr - idbuf_));
        r.id_numeric = std::isfinite(f[r_id].num);
        r.id_num = f[r_id].num;
      } else {
        r.id = f[r_id].str;  // whether it is a number is settled when a household is new
        r.id_text = true;
      }
    }
    long long year = 0, age = 0;
    if (!miss[r_year]) year = whole(f[r_year], r_year, at);
    if (!miss[r_age]) age = whole(f[r_age], r_age, at);
    if (!miss[r_value]) {
      r.value = real(f[r_value], r_value, at);
      if (!std::isfinite(r.value)) fail(Status::not_a_number, r_value, at, show(f[r_value]) + " is not a finite number");
    }
    if (cols_.weighted && !miss[r_weight]) {
      r.weight = real(f[r_weight], r_weight, at);
      if (!(r.weight >= 0) || std::isinf(r.weight))
        fail(Status::bad_weight, r_weight, at, show(f[r_weight]) + " is not a weight (negative or infinite)");
    }
    if (!miss[r_year] && year >= first_year && year <= last_year) r.y = static_cast<int>(year - param::baseyear);
    const long long c = age - first_age_ + 1;
    if (!miss[r_age] && c >= 1 && c <= ncells) r.cell = static_cast<int>(c);
    if (std::any_of(miss, miss + roles(), [](bool m) { return m; })) r.drop = Row::missing;
    else if (r.y == 0) r.drop = Row::year_outside;
    else if (r.cell == 0) r.drop = Row::age_outside;
  }

  [[noreturn]] void fail(Status s, int role, Location at, const std::string& what) const {
    throw PanelError(s, file_ + ": " + at.str() + ", column \"" + cols_.name[role] + "\": " + what);
  }

private:
  static std::string show(const Field& f) {
    if (f.kind == Field::text) return quoted(f.str);
    char t[40];
    std::snprintf(t, sizeof t, "%.17g", f.num);
    return t;
  }
  double real(const Field& f, int role, Location at) const {
    if (f.kind == Field::number) return f.num;
    double v = 0;
    if (!parse_real(f.str, v)) fail(Status::not_a_number, role, at, show(f) + " is not a number");
    return v;
  }
  long long whole(const Field& f, int role, Location at) const {
    if (f.kind == Field::number) {
      if (!std::isfinite(f.num) || f.num != std::floor(f.num) || std::fabs(f.num) > 1e15)
        fail(Status::not_a_number, role, at, show(f) + " is not a whole number");
      return static_cast<long long>(f.num);
    }
    long long v = 0;
    if (f.str.size() <= 9 && !f.str.empty()) {
      // The common case, plain digits, without the general parsers.
      long long d = 0;
      bool digits = true;
      for (char c : f.str) {
        digits = digits && c >= '0' && c <= '9';
        d = d * 10 + (c - '0');
      }
      if (digits) return d;
    }
    switch (parse_whole(f.str, v)) {
      case Whole::ok: return v;
      case Whole::not_number: fail(Status::not_a_number, role, at, show(f) + " is not a number");
      case Whole::not_whole: fail(Status::not_a_number, role, at, show(f) + " is not a whole number");
    }
    return v;
  }

  std::string file_;
  int first_age_;
  Columns cols_;
  char idbuf_[64];
};

// ---------------------------------------------------------------------------------------
// CSV scanning. Records are parsed in a buffer that holds at least one whole record;
// quoted fields may span lines and double their quotes.

class CsvScanner {
public:
  CsvScanner(ByteSource& src, const std::string& name) : src_(src), name_(name), buf_(1 << 20) {}

  // Skips a UTF-8 byte order mark and fixes the separator: the one given, or the one of
  // ',', ';' and tab found most often outside quotes on the header line.
  char start(char sep) {
    fill();
    if (end_ - pos_ >= 3 && std::memcmp(buf_.data() + pos_, "\xEF\xBB\xBF", 3) == 0) pos_ += 3;
    if (sep == 0) {
      for (;;) {
        std::size_t counts[3] = {0, 0, 0};
        bool quote = false, whole_line = false;
        for (std::size_t i = pos_; i < end_; ++i) {
          const char c = buf_[i];
          if (c == '"') quote = !quote;
          else if (!quote && (c == '\n' || c == '\r')) {
            whole_line = true;
            break;
          } else if (!quote) counts[0] += c == ',', counts[1] += c == ';', counts[2] += c == '\t';
        }
        if (whole_line || eof_) {
          sep = ',';
          if (counts[1] > counts[0] && counts[1] >= counts[2]) sep = ';';
          else if (counts[2] > counts[0] && counts[2] > counts[1]) sep = '\t';
          break;
        }
        fill();
      }
    }
    sep_ = sep;
    for (bool& x : stop_) x = false;
    stop_[static_cast<unsigned char>(sep)] = stop_[static_cast<unsigned char>('\n')] = stop_[static_cast<unsigned char>('\r')] = true;
    return sep;
  }

  // The next record that is not blank; false at the end.
  bool next() {
    for (;;) {
      if (pos_ >= end_ && eof_) return false;
      std::size_t p = pos_;
      if (parse(p)) {
        pos_ = p;
        line_ += lines_;
        if (nf_ == 1 && !fields_[0].quoted && trim(field(0)).empty()) continue;  // a blank line
        return true;
      }
      fill();
    }
  }

  std::size_t fields() const { return nf_; }
  std::string_view field(std::size_t i) const {
    const Span& s = fields_[i];
    return s.scratch ? std::string_view(scratch_).substr(s.off, s.len) : std::string_view(buf_.data() + s.off, s.len);
  }
  std::uint64_t line() const { return rec_line_; }

private:
  struct Span {
    std::size_t off, len;
    bool scratch, quoted;
  };

  // Keeps the unparsed rest and appends what the source gives; grows the buffer when a
  // record fills it.
  void fill() {
    if (eof_) return;
    if (pos_ > 0) {
      std::memmove(buf_.data(), buf_.data() + pos_, end_ - pos_);
      end_ -= pos_;
      pos_ = 0;
    }
    if (end_ == buf_.size()) buf_.resize(buf_.size() * 2);
    const std::size_t got = src_.read(buf_.data() + end_, buf_.size() - end_);
    if (got == 0) eof_ = true;
    end_ += got;
  }

  void add_field(std::size_t off, std::size_t len, bool scratch, bool quoted) {
    if (nf_ == fields_.size()) fields_.push_back({});
    fields_[nf_++] = {off, len, scratch, quoted};
  }

  [[noreturn]] void malformed(const std::string& what) const {
    throw PanelError(Status::malformed, name_ + ": line " + std::to_string(rec_line_) + ": " + what);
  }

  // One record from p; false when it runs past the buffer before the end of input.
  bool parse(std::size_t& p) {
    nf_ = 0;
    lines_ = 1;
    scratch_.clear();
    rec_line_ = line_;
    const char* b = buf_.data();
    const char sep = sep_;
    std::size_t q = p;
    for (;;) {
      std::size_t s = q;
      while (s < end_ && blank(b[s], sep)) ++s;
      if (s < end_ && b[s] == '"') {
        // Quoted: to the closing quote, "" standing for one quote.
        std::size_t i = s + 1;
        const std::size_t open = i;
        bool doubled = false;
        std::size_t close = 0;
        for (;;) {
          const void* hit = std::memchr(b + i, '"', end_ - i);
          if (!hit) {
            if (!eof_) return false;
            malformed("a quoted field is not closed");
          }
          const std::size_t at = static_cast<std::size_t>(static_cast<const char*>(hit) - b);
          if (at + 1 == end_ && !eof_) return false;
          if (at + 1 < end_ && b[at + 1] == '"') {
            doubled = true;
            i = at + 2;
            continue;
          }
          close = at;
          break;
        }
        lines_ += static_cast<std::uint64_t>(std::count(b + open, b + close, '\n'));
        if (doubled) {
          const std::size_t off = scratch_.size();
          for (std::size_t k = open; k < close; ++k) {
            scratch_ += b[k];
            if (b[k] == '"') ++k;
          }
          add_field(off, scratch_.size() - off, true, true);
        } else {
          add_field(open, close - open, false, true);
        }
        q = close + 1;
        while (q < end_ && blank(b[q], sep)) ++q;
        if (q < end_ && b[q] != sep && b[q] != '\n' && b[q] != '\r') malformed("text after a closing quote");
      } else {
        q = s;
        while (q < end_ && !stop_[static_cast<unsigned char>(b[q])]) ++q;
        add_field(s, q - s, false, false);
      }
      if (q >= end_) {
        if (!eof_) return false;
        p = q;
        return true;
      }
      if (b[q] == sep) {
        ++q;
        p = q;
        continue;
      }
      if (b[q] == '\r') {
        if (q + 1 == end_ && !eof_) return false;
        q += (q + 1 < end_ && b[q + 1] == '\n') ? 2 : 1;
      } else {
        ++q;
      }
      p = q;
      return true;
    }
  }

  ByteSource& src_;
  std::string name_;
  std::vector<char> buf_;
  std::size_t pos_ = 0, end_ = 0;
  bool eof_ = false;
  char sep_ = ',';
  bool stop_[256] = {};  // the separator and line ends
  std::vector<Span> fields_;
  std::size_t nf_ = 0;
  std::string scratch_;
  std::uint64_t line_ = 1, rec_line_ = 1, lines_ = 1;
};

// Runs on_row for every data row of a CSV source. Returns the separator used.
template <class OnRow>
char scan_csv(ByteSource& src, const PanelOptions& opt, const std::string& name, Converter& conv, OnRow&& on_row) {
  CsvScanner sc(src, name);
  const char sep = sc.start(opt.sep);
  if (!sc.next()) throw PanelError(Status::empty, name + ": no header row (the file is empty)");
  const std::size_t width = sc.fields();
  int col[nroles] = {-1, -1, -1, -1, -1};
  for (int k = 0; k < conv.roles(); ++k) {
    const std::string& want = conv.columns().name[k];
    for (std::size_t i = 0; i < width; ++i) {
      if (trim(sc.field(i)) != want) continue;
      if (col[k] >= 0)
        throw PanelError(Status::missing_column, name + ": line " + std::to_string(sc.line()) + ": column \"" + want + "\" appears twice");
      col[k] = static_cast<int>(i);
    }
    if (col[k] < 0) {
      std::string have;
      for (std::size_t i = 0; i < width && i < 12; ++i) have += (i ? ", " : "") + quoted(trim(sc.field(i)));
      throw PanelError(Status::missing_column,
                       name + ": line " + std::to_string(sc.line()) + ": no column \"" + want + "\" (the header has " + have + ")");
    }
  }
  Field f[nroles];
  Row row;
  while (sc.next()) {
    if (sc.fields() != width)
      throw PanelError(Status::malformed, name + ": line " + std::to_string(sc.line()) + ": " + std::to_string(sc.fields()) +
                                              " fields, the header has " + std::to_string(width));
    for (int k = 0; k < conv.roles(); ++k) f[k] = {Field::text, sc.field(static_cast<std::size_t>(col[k])), 0};
    const Location at{sc.line(), false};
    conv.convert(f, at, row);
    on_row(row, at);
  }
  return sep;
}

// ---------------------------------------------------------------------------------------
// Stata, SAS and SPSS files through ReadStat. Values arrive variable by variable within
// each observation; a row is complete when the next observation starts.

template <class OnRow>
struct ReadStatScan {
  ReadStatScan(const std::string& n, Converter& c, OnRow& o) : name(n), conv(c), on_row(o) {}
  const std::string& name;
  Converter& conv;
  OnRow& on_row;
  std::vector<int> role_of;  // by variable index, -1 unused
  int col[nroles] = {-1, -1, -1, -1, -1};
  bool checked = false;
  long obs = -1;
  Field f[nroles];
  std::string text[nroles];
  std::exception_ptr error;

  void check_columns() {
    if (checked) return;
    checked = true;
    for (int k = 0; k < conv.roles(); ++k)
      if (col[k] < 0) throw PanelError(Status::missing_column, name + ": no variable \"" + conv.columns().name[k] + "\"");
  }
  void flush() {
    if (obs < 0) return;
    for (int k = 0; k < conv.roles(); ++k)
      if (f[k].kind == Field::text) f[k].str = text[k];
    const Location at{static_cast<std::uint64_t>(obs) + 1, true};
    Row row;
    conv.convert(f, at, row);
    on_row(row, at);
    obs = -1;
  }

  static int on_variable(int index, readstat_variable_t* v, const char*, void* ctx) {
    auto& s = *static_cast<ReadStatScan*>(ctx);
    const std::string vname = readstat_variable_get_name(v);
    int role = -1;
    for (int k = 0; k < s.conv.roles(); ++k) {
      if (vname != s.conv.columns().name[k]) continue;
      if (s.col[k] >= 0) {
        s.error = std::make_exception_ptr(
            PanelError(Status::missing_column, s.name + ": variable \"" + vname + "\" appears twice"));
        return READSTAT_HANDLER_ABORT;
      }
      s.col[k] = index;
      role = k;
    }
    if (static_cast<std::size_t>(index) >= s.role_of.size()) s.role_of.resize(static_cast<std::size_t>(index) + 1, -1);
    s.role_of[static_cast<std::size_t>(index)] = role;
    return role < 0 ? READSTAT_HANDLER_SKIP_VARIABLE : READSTAT_HANDLER_OK;
  }

  static int on_value(int obs_index, readstat_variable_t* v, readstat_value_t value, void* ctx) {
    auto& s = *static_cast<ReadStatScan*>(ctx);
    try {
      s.check_columns();
      if (obs_index != s.obs) {
        s.flush();
        s.obs = obs_index;
        for (auto& x : s.f) x = Field{};
      }
      const int index = readstat_variable_get_index(v);
      const int role = index >= 0 && static_cast<std::size_t>(index) < s.role_of.size() ? s.role_of[static_cast<std::size_t>(index)] : -1;
      if (role < 0) return READSTAT_HANDLER_OK;
      Field& f = s.f[role];
      if (readstat_value_is_missing(value, v)) {
        f = Field{};
      } else if (readstat_value_type_class(value) == READSTAT_TYPE_CLASS_STRING) {
        const char* str = readstat_string_value(value);
        s.text[role] = str ? str : "";
        f = {Field::text, {}, 0};
      } else {
        double d = 0;
        switch (readstat_value_type(value)) {
          case READSTAT_TYPE_INT8: d = readstat_int8_value(value); break;
          case READSTAT_TYPE_INT16: d = readstat_int16_value(value); break;
          case READSTAT_TYPE_INT32: d = readstat_int32_value(value); break;
          case READSTAT_TYPE_FLOAT: d = readstat_float_value(value); break;
          default: d = readstat_double_value(value); break;
        }
        f = {Field::number, {}, d};
      }
      return READSTAT_HANDLER_OK;
    } catch (...) {
      s.error = std::current_exception();
      return READSTAT_HANDLER_ABORT;
    }
  }
};

template <class OnRow>
void scan_readstat(const std::string& path, Format format, Converter& conv, OnRow&& on_row) {
  using Scan = ReadStatScan<std::remove_reference_t<OnRow>>;
  Scan scan(path, conv, on_row);
  std::unique_ptr<readstat_parser_t, void (*)(readstat_parser_t*)> parser(readstat_parser_init(), readstat_parser_free);
  if (!parser) throw std::bad_alloc();
  readstat_set_variable_handler(parser.get(), &Scan::on_variable);
  readstat_set_value_handler(parser.get(), &Scan::on_value);
  readstat_error_t rc = READSTAT_OK;
  switch (format) {
    case Format::dta: rc = readstat_parse_dta(parser.get(), path.c_str(), &scan); break;
    case Format::sas7bdat: rc = readstat_parse_sas7bdat(parser.get(), path.c_str(), &scan); break;
    default: rc = readstat_parse_sav(parser.get(), path.c_str(), &scan); break;
  }
  if (scan.error) std::rethrow_exception(scan.error);
  if (rc != READSTAT_OK)
    throw PanelError(Status::unreadable, path + ": cannot read as a " + format_name(format) + " file: " + readstat_error_message(rc));
  scan.check_columns();
  scan.flush();
}

// ---------------------------------------------------------------------------------------
// Assembly of rows into households.

// Households by id text: open addressing over household numbers, so that a new id
// costs no allocation beyond its text.
class IdIndex {
public:
  static constexpr std::uint32_t none = 0xffffffffu;
  static std::uint64_t hash(std::string_view s) { return std::hash<std::string_view>{}(s); }
  std::uint32_t find(std::string_view id, std::uint64_t h, const std::vector<std::string>& ids) const {
    if (slots_.empty()) return none;
    for (std::size_t i = h & mask_;; i = (i + 1) & mask_) {
      const Slot& s = slots_[i];
      if (s.k == none) return none;
      if (s.h == h && ids[s.k] == id) return s.k;
    }
  }
  void insert(std::uint64_t h, std::uint32_t k) {
    if (2 * (size_ + 1) > slots_.size()) {
      std::vector<Slot> old(slots_.empty() ? 1024 : 2 * slots_.size());
      old.swap(slots_);
      mask_ = slots_.size() - 1;
      for (const Slot& s : old)
        if (s.k != none) place(s);
    }
    place({h, k});
    ++size_;
  }

private:
  struct Slot {
    std::uint64_t h = 0;
    std::uint32_t k = none;
  };
  void place(const Slot& s) {
    std::size_t i = s.h & mask_;
    while (slots_[i].k != none) i = (i + 1) & mask_;
    slots_[i] = s;
  }
  std::vector<Slot> slots_;
  std::size_t mask_ = 0, size_ = 0;
};

// Two rows of one household in one year. For `same_number`, the two ids differ as text
// but are the same number; the lines are found by reading the file again.
struct DuplicateRow {
  std::string id;
  bool same_number;
  long double number;
  int y;
};

constexpr std::uint8_t seen_dropped = 255;  // a slot whose row was dropped: still taken

}  // namespace

class PanelAssembler {
public:
  explicit PanelAssembler(bool weighted) : weighted_(weighted) {}

  void add(const Row& r) {
    ++counts_.rows_read;
    switch (r.drop) {
      case Row::keep: ++counts_.rows_used; break;
      case Row::missing: ++counts_.missing; break;
      case Row::year_outside: ++counts_.year_outside; break;
      case Row::age_outside: ++counts_.age_outside; break;
    }
    if (!r.id_ok || r.y == 0) return;
    const std::size_t h = household(r);
    const std::size_t s = h * nyears + static_cast<std::size_t>(r.y - 1);
    if (p_.cells_[s] != 0) throw DuplicateRow{std::string(r.id), false, 0, r.y};
    if (r.drop != Row::keep) {
      p_.cells_[s] = seen_dropped;
      return;
    }
    p_.cells_[s] = static_cast<std::uint8_t>(r.cell);
    p_.values_[s] = r.value;
    if (weighted_) p_.weights_[s] = r.weight;
  }

  const ReadCounts& counts() const { return counts_; }

  // Households in id order, rows of ids that are the same number merged; households
  // without a usable row left out.
  Panel finish(const std::string& name) {
    if (counts_.rows_read == 0) throw PanelError(Status::empty, name + ": no data rows");
    if (counts_.rows_used == 0) throw PanelError(Status::empty, name + ": no usable rows (every row was dropped)");
    const std::size_t n = p_.ids_.size();
    std::vector<std::uint32_t> order(n);
    std::iota(order.begin(), order.end(), 0u);
    const bool numeric = all_numeric_;
    if (numeric) {
      std::sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) {
        if (nums_[a] != nums_[b]) return nums_[a] < nums_[b];
        return p_.ids_[a] < p_.ids_[b];
      });
      for (std::size_t i = 0; i < n;) {
        std::size_t j = i + 1;
        for (; j < n && nums_[order[j]] == nums_[order[i]]; ++j) merge(order[i], order[j]);
        i = j;
      }
    } else {
      std::sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) { return p_.ids_[a] < p_.ids_[b]; });
    }
    // Kept households first, in order; then the rest, so that `order` is a permutation.
    std::vector<std::uint32_t> perm;
    perm.reserve(n);
    std::vector<bool> kept(n, false);
    for (std::uint32_t h : order) {
      bool any = false;
      for (int y = 0; y < nyears; ++y) {
        std::uint8_t& c = p_.cells_[h * nyears + static_cast<std::size_t>(y)];
        if (c == seen_dropped) c = 0;
        any = any || c != 0;
      }
      if (any) {
        kept[h] = true;
        perm.push_back(h);
      }
    }
    const std::size_t nkept = perm.size();
    for (std::uint32_t h = 0; h < n; ++h)
      if (!kept[h]) perm.push_back(h);
    permute(p_.cells_.data(), nyears, perm);
    p_.cells_.truncate(nkept * nyears);
    permute(p_.values_.data(), nyears, perm);
    p_.values_.truncate(nkept * nyears);
    if (weighted_) {
      permute(p_.weights_.data(), nyears, perm);
      p_.weights_.truncate(nkept * nyears);
    }
    permute(p_.ids_.data(), 1, perm);
    p_.ids_.resize(nkept);
    p_.ids_.shrink_to_fit();
    p_.numeric_ids_ = numeric;
    return std::move(p_);
  }

private:
  static bool same_text(std::string_view a, const std::string& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
      if (a[i] != b[i]) return false;
    return true;
  }

  std::size_t household(const Row& r) {
    if (have_last_ && same_text(r.id, last_id_)) return last_;
    const std::uint64_t hv = IdIndex::hash(r.id);
    std::uint32_t h = index_.find(r.id, hv, p_.ids_);
    if (h == IdIndex::none) {
      if (p_.ids_.size() >= IdIndex::none - 1) throw std::bad_alloc();
      h = static_cast<std::uint32_t>(p_.ids_.size());
      p_.ids_.emplace_back(r.id);
      index_.insert(hv, h);
      Row id = r;
      id.settle_id();
      nums_.push_back(id.id_numeric ? id.id_num : 0);
      all_numeric_ = all_numeric_ && id.id_numeric;
      p_.cells_.append(nyears, 0);
      p_.values_.append(nyears, 0.0);
      if (weighted_) p_.weights_.append(nyears, 1.0);
    }
    last_id_.assign(r.id);
    last_ = h;
    have_last_ = true;
    return h;
  }

  // Moves the rows of household `from` into `into` (same number, other spelling).
  void merge(std::uint32_t into, std::uint32_t from) {
    for (int y = 0; y < nyears; ++y) {
      const std::size_t a = into * std::size_t{nyears} + static_cast<std::size_t>(y);
      const std::size_t b = from * std::size_t{nyears} + static_cast<std::size_t>(y);
      if (p_.cells_[b] == 0) continue;
      if (p_.cells_[a] != 0) throw DuplicateRow{p_.ids_[into], true, nums_[into], y + 1};
      p_.cells_[a] = p_.cells_[b];
      p_.values_[a] = p_.values_[b];
      if (weighted_) p_.weights_[a] = p_.weights_[b];
      p_.cells_[b] = 0;
    }
  }

  // In place: block i of the result is block perm[i] of v (n blocks).
  template <class T>
  static void permute(T* v, std::size_t block, const std::vector<std::uint32_t>& perm) {
    const std::size_t n = perm.size();
    std::vector<bool> done(n, false);
    std::vector<T> tmp(block);
    for (std::size_t i = 0; i < n; ++i) {
      if (done[i] || perm[i] == i) {
        done[i] = true;
        continue;
      }
      std::move(v + i * block, v + (i + 1) * block, tmp.begin());
      std::size_t j = i;
      for (;;) {
        done[j] = true;
        const std::size_t k = perm[j];
        if (k == i) {
          std::move(tmp.begin(), tmp.end(), v + j * block);
          break;
        }
        std::move(v + k * block, v + (k + 1) * block, v + j * block);
        j = k;
      }
    }
  }

  bool weighted_;
  Panel p_;
  ReadCounts counts_;
  std::vector<long double> nums_;
  bool all_numeric_ = true;
  IdIndex index_;
  std::string last_id_;
  std::size_t last_ = 0;
  bool have_last_ = false;
};

}  // namespace hhinc::moments

#include "moments/ParallelCsv.hpp"
#include "moments/ParallelRead.hpp"

namespace hhinc::moments {
namespace {

Format format_of(const std::string& path) {
  auto ends = [&](const char* ext) {
    const std::size_t n = std::strlen(ext);
    if (path.size() < n) return false;
    for (std::size_t i = 0; i < n; ++i)
      if (std::tolower(static_cast<unsigned char>(path[path.size() - n + i])) != ext[i]) return false;
    return true;
  };
  if (ends(".dta")) return Format::dta;
  if (ends(".sas7bdat")) return Format::sas7bdat;
  if (ends(".sav") || ends(".zsav")) return Format::sav;
  return Format::csv;
}

// Runs one scan of the panel (CSV from a file or memory, or a ReadStat file).
struct Input {
  const std::string& name;
  Format format;
  std::string_view memory;  // for read_panel_text
  bool in_memory;
};

template <class OnRow>
char scan(const Input& in, const PanelOptions& opt, Converter& conv, Sha256* sha, Format* found, std::uint64_t* size,
          OnRow&& on_row) {
  if (in.format != Format::csv) {
    scan_readstat(in.name, in.format, conv, on_row);
    return 0;
  }
  std::unique_ptr<ByteSource> raw;
  bool gz = false;
  if (in.in_memory) {
    raw = std::make_unique<MemorySource>(in.memory);
    gz = gzip_magic(reinterpret_cast<const unsigned char*>(in.memory.data()), in.memory.size());
  } else {
    auto file = std::make_unique<FileSource>(in.name, sha);
    unsigned char magic[2];
    gz = gzip_magic(magic, file->peek(magic, 2));
    raw = std::move(file);
  }
  if (found) *found = gz ? Format::csv_gz : Format::csv;
  char sep;
  if (gz) {
    GzipSource unz(*raw, in.name);
    sep = scan_csv(unz, opt, in.name, conv, on_row);
  } else {
    sep = scan_csv(*raw, opt, in.name, conv, on_row);
  }
  if (size && !in.in_memory) *size = static_cast<FileSource&>(*raw).bytes_read();
  if (gz && !in.in_memory) {
    // Whatever follows the last member is read too, so that size and digest cover the file.
    char rest[1 << 16];
    while (raw->read(rest, sizeof rest) > 0) {
    }
    if (size) *size = static_cast<FileSource&>(*raw).bytes_read();
  }
  return sep;
}

// The first two places (lines or observations) of a household in a year, found by
// reading the panel again.
std::string places_of(const Input& in, const PanelOptions& opt, const DuplicateRow& d) {
  Converter conv(opt, in.name);
  std::vector<Location> hits;
  struct Found {};
  try {
    scan(in, opt, conv, nullptr, nullptr, nullptr, [&](Row r, Location at) {
      if (!r.id_ok || r.y != d.y) return;
      r.settle_id();
      if (d.same_number ? !(r.id_numeric && r.id_num == d.number) : r.id != d.id) return;
      hits.push_back(at);
      if (hits.size() == 2) throw Found{};
    });
  } catch (const Found&) {
  }
  if (hits.size() < 2) return "";
  const char* what = hits[0].observation ? "observations " : "lines ";
  return what + std::to_string(hits[0].n) + " and " + std::to_string(hits[1].n);
}

// A plain CSV panel read in blocks on several threads (see ParallelCsv.hpp); false when
// it does not apply or was abandoned, with the assembler as new.
bool read_in_blocks(const Input& in, const PanelOptions& opt, const parallel_csv::Tuning& tuning,
                    PanelAssembler& assembler, PanelFile& file) {
  if (in.format != Format::csv) return false;
  int threads = tuning.threads > 0 ? tuning.threads
                                   : std::min(parallel_csv::default_threads, static_cast<int>(std::thread::hardware_concurrency()));
  std::size_t block = tuning.block_bytes;
  std::unique_ptr<FileSource> src;
  std::optional<Sha256> sha;
  if (in.in_memory) {
    if (block == 0 || gzip_magic(reinterpret_cast<const unsigned char*>(in.memory.data()), in.memory.size())) return false;
  } else {
    struct stat st {};
    if (::stat(in.name.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    if (block == 0 && static_cast<std::size_t>(st.st_size) < parallel_csv::from_bytes) return false;
    if (block == 0) block = parallel_csv::default_block;
    sha.emplace();
    src = std::make_unique<FileSource>(in.name, &*sha);
    unsigned char magic[2];
    if (gzip_magic(magic, src->peek(magic, 2))) return false;
  }
  if (threads < 2) return false;
  MemorySource memory(in.memory);
  ByteSource& bytes = src ? static_cast<ByteSource&>(*src) : memory;
  const char sep = parallel_csv::scan([&](char* buf, std::size_t n) { return bytes.read(buf, n); }, opt, in.name, block,
                                      threads, [&](const Row& r) { assembler.add(r); });
  if (sep == 0) {
    assembler = PanelAssembler(!opt.weight.empty());
    return false;
  }
  file.sep = sep;
  file.format = Format::csv;
  if (src) {
    file.size = src->bytes_read();
    file.sha256 = sha->hex();
  }
  return true;
}

PanelRead read_any(const Input& in, const PanelOptions& opt, const parallel_csv::Tuning& tuning = {},
                   bool* in_blocks = nullptr) {
  PanelRead out;
  out.file.path = in.name;
  out.file.format = in.format;
  Converter conv(opt, in.name);
  PanelAssembler assembler(!opt.weight.empty());
  try {
    // Statistics files are hashed first, which also gives the plain diagnostic for a
    // file that cannot be opened; CSV is hashed as it streams by.
    if (!in.in_memory && in.format != Format::csv) {
      out.file.sha256 = sha256_of_file(in.name);
      struct stat st {};
      if (::stat(in.name.c_str(), &st) == 0) out.file.size = static_cast<std::uint64_t>(st.st_size);
    }
    std::optional<Sha256> sha;
    if (!in.in_memory && in.format == Format::csv) sha.emplace();
    const bool blocks = read_in_blocks(in, opt, tuning, assembler, out.file);
    if (in_blocks) *in_blocks = blocks;
    if (!blocks)
      out.file.sep = scan(in, opt, conv, sha ? &*sha : nullptr, &out.file.format, &out.file.size,
                          [&](const Row& r, Location) { assembler.add(r); });
    out.counts = assembler.counts();
    out.panel = assembler.finish(in.name);
    if (sha && !blocks) {
      out.file.sha256 = sha->hex();
    } else if (in.in_memory) {
      Sha256 m;
      m.update(in.memory.data(), in.memory.size());
      out.file.sha256 = m.hex();
      out.file.size = in.memory.size();
    }
  } catch (const DuplicateRow& d) {
    const std::string where = places_of(in, opt, d);
    const std::string id = (d.same_number ? "number " : "") + quoted(d.id);
    throw PanelError(Status::duplicate, in.name + ": " + (where.empty() ? std::string() : where + ": ") + "household " + id +
                                            " twice in year " + std::to_string(param::baseyear + d.y));
  }
  return out;
}

}  // namespace

PanelRead read_panel(const std::string& path, const PanelOptions& options) {
  return read_any(Input{path, format_of(path), {}, false}, options);
}

PanelRead read_panel_text(std::string_view bytes, const PanelOptions& options, const std::string& name) {
  return read_any(Input{name, Format::csv, bytes, true}, options);
}

PanelRead read_panel_text_in_blocks(std::string_view bytes, const PanelOptions& options, const std::string& name,
                                    std::size_t block_bytes, int threads, bool* in_blocks) {
  return read_any(Input{name, Format::csv, bytes, true}, options, {block_bytes, threads}, in_blocks);
}

}  // namespace hhinc::moments
