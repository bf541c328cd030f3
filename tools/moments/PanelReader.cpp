// Reading a panel file into a Panel: byte sources (file, memory, gzip), a CSV scanner,
// a ReadStat front end, the columns of a long or wide file, the conversion of one row's
// fields, and the assembly of rows into households.
#include <fast_float/fast_float.h>
#include <fcntl.h>
#if defined(__GLIBC__)
#include <malloc.h>
#endif
#include <readstat.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <exception>
#include <limits>
#include <map>
#include <memory>
#include <numeric>
#include <optional>
#include <thread>
#include <unordered_map>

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

// The unclosed quote apart from other malformed text: a block cut inside a quoted field
// ends with one, and the block reader then reads the file serially.
struct UnclosedQuote : PanelError {
  using PanelError::PanelError;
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

[[gnu::always_inline]] inline std::string_view trim(std::string_view s) {
  std::size_t b = 0, e = s.size();
  while (b < e && (s[b] == ' ' || s[b] == '\t')) ++b;
  while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t')) --e;
  return s.substr(b, e - b);
}

// Spellings of a missing value: empty, NA, N/A, NaN, NULL, and Stata's . and .a to .z.
[[gnu::always_inline]] inline bool missing_text(std::string_view s) {
  if (s.empty()) return true;
  if (s.size() > 4 || (s[0] != 'N' && s[0] != 'n' && s[0] != '.')) return false;  // numbers leave here
  if (s == "NA" || s == "NaN" || s == "nan" || s == "NAN" || s == "." || s == "N/A" || s == "n/a" ||
      s == "NULL" || s == "null" || s == "Null")
    return true;
  return s.size() == 2 && s[0] == '.' && s[1] >= 'a' && s[1] <= 'z';
}

// A decimal number filling the whole text (a leading + allowed).
inline bool parse_real(std::string_view s, double& v) {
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

// ---------------------------------------------------------------------------------------
// The fields a row is made of: the fixed roles, then the controls, then the factors.

enum Role { r_id, r_year, r_age, r_value, r_weight, r_birth, nfixed };

// A field that is missing; text fields already trimmed.
[[gnu::always_inline]] inline bool absent(const Field& f) {
  return f.kind == Field::missing || (f.kind == Field::text && missing_text(f.str)) ||
         (f.kind == Field::number && std::isnan(f.num));
}

bool iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

// The calendar year a column name gives by a pattern with {year}, or -1.
long long pattern_year(std::string_view name, std::string_view pattern, bool any_case) {
  const std::size_t at = pattern.find("{year}");
  const std::string_view pre = pattern.substr(0, at), post = pattern.substr(at + 6);
  if (name.size() <= pre.size() + post.size()) return -1;
  const std::string_view head = name.substr(0, pre.size()), tail = name.substr(name.size() - post.size());
  if (any_case ? !(iequal(head, pre) && iequal(tail, post)) : (head != pre || tail != post)) return -1;
  const std::string_view digits = name.substr(pre.size(), name.size() - pre.size() - post.size());
  if (digits.size() > 6 || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return -1;
  long long y = 0;
  std::from_chars(digits.data(), digits.data() + digits.size(), y);
  return y;
}

// One row after conversion. Views point into the reader's buffers and live for one call.
struct Row {
  enum Drop : std::uint8_t {
    keep, missing, missing_weight, missing_covariate, year_outside, age_outside, infinite, log_zero, log_negative
  };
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
  long long year = 0;  // calendar year, when year_ok
  long long age = 0;   // whole age, when age_ok (with --age-from-first: as recorded, if at all)
  bool year_ok = false, age_ok = false;
  int y = 0;     // year index 1..23, 0 when missing or outside
  int cell = 0;  // 1..36, 0 when missing or outside, or still to be found (--age-from-first)
  double value = 0, weight = 1;
  bool declared = false;  // a --missing code made the row missing
  bool rounded = false, floored = false;
  std::vector<double> controls;
  std::vector<std::string_view> factors;
  Drop drop = keep;
  void reset() {
    id = {};
    id_ok = id_text = id_numeric = false;
    id_num = 0;
    year = age = 0;
    year_ok = age_ok = false;
    y = cell = 0;
    value = 0;
    weight = 1;
    declared = rounded = floored = false;
    drop = keep;
  }
};

class Converter {
public:
  Converter(const PanelOptions& o, const std::string& file) : o_(o), file_(file) {
    nc_ = o.controls.size();
    nf_ = o.factors.size();
    names_.assign(nfixed + nc_ + nf_, std::string());
    const bool wide = !o.wide.empty();
    names_[r_id] = o.id;
    if (!wide) names_[r_year] = o.year;
    if (o.birth_year.empty()) names_[r_age] = wide ? o.wide.age : o.age;
    names_[r_value] = wide ? o.wide.value : o.value;
    names_[r_weight] = wide ? o.wide.weight : o.weight;
    names_[r_birth] = o.birth_year;
    for (std::size_t j = 0; j < nc_; ++j) names_[nfixed + j] = o.controls[j];
    for (std::size_t j = 0; j < nf_; ++j) names_[nfixed + nc_ + j] = o.factors[j];
    weighted_ = !names_[r_weight].empty();
    for (int k = 0; k < nfields(); ++k)
      if (!names_[static_cast<std::size_t>(k)].empty() || k == r_year) used_.push_back(k);
    facbuf_.resize(nf_);
    shown_ = &names_;
  }
  const PanelOptions& options() const { return o_; }
  int nfields() const { return static_cast<int>(names_.size()); }
  // The column (long file) or pattern (wide file) of field k; empty when not read.
  const std::string& name(int k) const { return names_[static_cast<std::size_t>(k)]; }
  const std::vector<int>& used() const { return used_; }
  bool weighted() const { return weighted_; }
  std::size_t ncontrols() const { return nc_; }
  std::size_t nfactors() const { return nf_; }
  int control_field(std::size_t j) const { return static_cast<int>(nfixed + j); }
  int factor_field(std::size_t j) const { return static_cast<int>(nfixed + nc_ + j); }
  // The column names shown in diagnostics for the row about to be converted.
  void show_names(const std::vector<std::string>* names) { shown_ = names ? names : &names_; }
  const ReadCounts& ranges() const { return ranges_; }
  // The years and ages another converter saw, as if this one had converted its rows.
  void take_ranges(const ReadCounts& r) {
    if (r.have_years) {
      note(ranges_.have_years, ranges_.year_min, ranges_.year_max, r.year_min);
      note(ranges_.have_years, ranges_.year_min, ranges_.year_max, r.year_max);
    }
    if (r.have_ages) {
      note(ranges_.have_ages, ranges_.age_min, ranges_.age_max, r.age_min);
      note(ranges_.have_ages, ranges_.age_min, ranges_.age_max, r.age_max);
    }
  }

  // Throws for a value that is not a number or a bad weight; everything else is a drop.
  // Trims the text fields in place.
  void convert(Field* f, Location at, Row& r) {
    r.reset();
    r.controls.resize(nc_);
    r.factors.resize(nf_);
    for (int k : used_)
      if (f[k].kind == Field::text) f[k].str = trim(f[k].str);
    bool miss = false, miss_weight = false, miss_cov = false, inf = false;
    // Id.
    if (!absent(f[r_id])) {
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
    } else {
      miss = true;
    }
    // Year and age.
    if (!absent(f[r_year])) {
      r.year = whole(f[r_year], r_year, at);
      if (declared(static_cast<double>(r.year))) miss = r.declared = true;
      else r.year_ok = true;
    } else {
      miss = true;
    }
    if (!o_.birth_year.empty()) {
      if (!absent(f[r_birth])) {
        const long long b = whole(f[r_birth], r_birth, at);
        if (declared(static_cast<double>(b))) miss = r.declared = true;
        else if (r.year_ok) r.age = r.year - b, r.age_ok = true;
      } else {
        miss = true;
      }
    } else if (!absent(f[r_age])) {
      r.age = age_of(f[r_age], at, r.rounded);
      if (!declared(static_cast<double>(r.age))) r.age_ok = true;
      else if (!o_.age_from_first) miss = r.declared = true;  // else the row's age is found from the first
    } else if (!o_.age_from_first) {
      miss = true;  // with --age-from-first a row's own age may be missing
    }
    // Value.
    if (!absent(f[r_value])) {
      r.value = real(f[r_value], r_value, at);
      if (std::isnan(r.value)) miss = true;
      else if (declared(r.value)) miss = r.declared = true;
      else if (std::isinf(r.value)) inf = true;
    } else {
      miss = true;
    }
    // Weight.
    if (weighted_) {
      if (!absent(f[r_weight])) {
        r.weight = real(f[r_weight], r_weight, at);
        if (std::isnan(r.weight)) {
          miss_weight = true;
        } else if (declared(r.weight)) {
          miss_weight = r.declared = true;
        } else if (!(r.weight >= 0) || std::isinf(r.weight)) {
          fail(Status::bad_weight, r_weight, at, show(f[r_weight]) + " is not a weight (negative or infinite)");
        }
      } else {
        miss_weight = true;
      }
    }
    // Controls and factors.
    for (std::size_t j = 0; j < nc_; ++j) {
      const Field& c = f[control_field(j)];
      if (absent(c)) {
        miss_cov = true;
        continue;
      }
      const double v = real(c, control_field(j), at);
      if (std::isnan(v)) miss_cov = true;
      else if (declared(v)) miss_cov = r.declared = true;
      else if (std::isinf(v)) inf = true;
      r.controls[j] = v;
    }
    for (std::size_t j = 0; j < nf_; ++j) {
      const Field& c = f[factor_field(j)];
      if (absent(c)) {
        miss_cov = true;
        continue;
      }
      if (c.kind == Field::number) {
        const auto res = std::to_chars(facbuf_[j].data(), facbuf_[j].data() + facbuf_[j].size(), c.num);
        r.factors[j] = std::string_view(facbuf_[j].data(), static_cast<std::size_t>(res.ptr - facbuf_[j].data()));
      } else {
        r.factors[j] = c.str;
      }
      double v = 0;
      if (!o_.missing_codes.empty() && parse_real(r.factors[j], v) && declared(v)) miss_cov = r.declared = true;
    }
    if (r.year_ok) {
      note(ranges_.have_years, ranges_.year_min, ranges_.year_max, r.year);
      if (r.year >= o_.grid_first_year && r.year < o_.grid_first_year + o_.grid_years)
        r.y = static_cast<int>(r.year - o_.grid_first_year + 1);
    }
    if (r.age_ok) {
      note(ranges_.have_ages, ranges_.age_min, ranges_.age_max, static_cast<double>(r.age));
      const long long c = r.age - o_.first_age + 1;
      if (!o_.age_from_first && c >= 1 && c <= o_.ages) r.cell = static_cast<int>(c);
    }
    if (miss) r.drop = Row::missing;
    else if (miss_weight) r.drop = Row::missing_weight;
    else if (miss_cov) r.drop = Row::missing_covariate;
    else if (r.y == 0) r.drop = Row::year_outside;
    else if (r.cell == 0 && !o_.age_from_first) r.drop = Row::age_outside;
    else if (inf) r.drop = Row::infinite;
    else if (o_.log) {
      if (o_.log_floor > 0) {
        if (r.value < o_.log_floor) r.value = o_.log_floor, r.floored = true;
      } else if (r.value == 0) {
        r.drop = Row::log_zero;
      } else if (r.value < 0) {
        r.drop = Row::log_negative;
      }
      if (r.drop == Row::keep) r.value = std::log(r.value);
    }
    if (r.drop != Row::missing && r.drop != Row::missing_weight && r.drop != Row::missing_covariate) r.declared = false;
  }

  [[noreturn]] void fail(Status s, int role, Location at, const std::string& what) const {
    throw PanelError(s, file_ + ": " + at.str() + ", column \"" + (*shown_)[static_cast<std::size_t>(role)] + "\": " + what);
  }

private:
  template <class T>
  static void note(bool& have, T& lo, T& hi, T v) {
    if (!have) lo = hi = v, have = true;
    lo = std::min(lo, v);
    hi = std::max(hi, v);
  }
  bool declared(double v) const {
    if (o_.missing_codes.empty()) return false;
    for (double c : o_.missing_codes)
      if (v == c) return true;
    return false;
  }
  static std::string show(const Field& f) {
    if (f.kind == Field::text) return quoted(f.str);
    char t[40];
    std::snprintf(t, sizeof t, "%.17g", f.num);
    return t;
  }
  // A hint for a number written with a decimal comma.
  static std::string comma_hint(const Field& f) {
    if (f.kind != Field::text || f.str.find(',') == std::string_view::npos) return "";
    std::string dot(f.str);
    std::replace(dot.begin(), dot.end(), ',', '.');
    double v = 0;
    if (!parse_real(dot, v)) return "";
    return " (a decimal comma? numbers must use a decimal point: export the file with '.' as the decimal mark; "
           "the fields may stay separated by ';', found from the header or given by --sep ';')";
  }
  // The conversions keep their failures out of line, so that the common path stays small.
  double real(const Field& f, int role, Location at) const {
    if (f.kind == Field::number) return f.num;
    double v = 0;
    if (!parse_real(f.str, v)) not_real(f, role, at);
    return v;
  }
  [[noreturn, gnu::noinline, gnu::cold]] void not_real(const Field& f, int role, Location at) const {
    fail(Status::not_a_number, role, at, show(f) + " is not a number" + comma_hint(f));
  }
  long long age_of(const Field& f, Location at, bool& rounded) const {
    if (o_.age_round == AgeRound::none) return whole(f, r_age, at);
    const double a = real(f, r_age, at);
    if (!std::isfinite(a) || std::fabs(a) > 1e15) fail(Status::not_a_number, r_age, at, show(f) + " is not a finite number");
    const double w = o_.age_round == AgeRound::floor ? std::floor(a) : std::ceil(a - 0.5);
    rounded = w != a;
    return static_cast<long long>(w);
  }
  long long whole(const Field& f, int role, Location at) const {
    if (f.kind == Field::text && f.str.size() <= 9 && !f.str.empty()) {
      // The common case, plain digits, without the general parsers.
      long long d = 0;
      bool digits = true;
      for (char c : f.str) {
        digits = digits && c >= '0' && c <= '9';
        d = d * 10 + (c - '0');
      }
      if (digits) return d;
    }
    return whole_slow(f, role, at);
  }
  [[gnu::noinline]] long long whole_slow(const Field& f, int role, Location at) const {
    const char* hint = role == r_age ? "; --age-round floor or --age-round nearest takes ages with a fraction" : "";
    if (f.kind == Field::number) {
      if (!std::isfinite(f.num) || f.num != std::floor(f.num) || std::fabs(f.num) > 1e15)
        fail(Status::not_a_number, role, at, show(f) + " is not a whole number" + (std::isfinite(f.num) ? hint : ""));
      return static_cast<long long>(f.num);
    }
    long long v = 0;
    switch (parse_whole(f.str, v)) {
      case Whole::ok: return v;
      case Whole::not_number: fail(Status::not_a_number, role, at, show(f) + " is not a number" + comma_hint(f));
      case Whole::not_whole: {
        double d = 0;
        const bool finite = parse_real(f.str, d) && std::isfinite(d);
        fail(Status::not_a_number, role, at, show(f) + " is not a whole number" + (finite ? hint : ""));
      }
    }
    return v;
  }

  const PanelOptions& o_;
  std::string file_;
  std::size_t nc_ = 0, nf_ = 0;
  std::vector<std::string> names_;
  const std::vector<std::string>* shown_;
  std::vector<int> used_;
  bool weighted_ = false;
  ReadCounts ranges_;
  char idbuf_[64];
  std::vector<std::array<char, 40>> facbuf_;
};

// Where the fields of one row come from: a column per field (-1: missing), and for a
// wide file the calendar year of the row and the columns that are the year's own.
struct Layout {
  std::vector<int> col;
  std::vector<std::string> names;  // the columns' names, for diagnostics
  long long year = 0;              // wide: the year of these columns
  std::vector<int> own;            // wide: fields whose column is the year's
};

// The layouts of a file from its column names: one for a long file, one per year of the
// value's pattern for a wide one. A name is matched exactly, or else in any case when
// that is unambiguous. Throws PanelError(missing_column), naming every column not found.
std::vector<Layout> resolve_columns(const std::vector<std::string>& header, const Converter& conv, bool wide,
                                    const std::string& where, const char* what) {
  const int n = conv.nfields();
  std::vector<int> col(static_cast<std::size_t>(n), -1);
  std::vector<std::string> lost;
  auto listing = [&]() {
    std::string have;
    for (std::size_t i = 0; i < header.size() && i < 12; ++i) have += (i ? ", " : "") + quoted(header[i]);
    if (header.size() > 12) have += ", ... (" + std::to_string(header.size()) + " in all)";
    return have;
  };
  auto fail = [&](const std::string& msg) { throw PanelError(Status::missing_column, where + msg); };
  auto is_pattern = [&](int k) { return wide && conv.name(k).find("{year}") != std::string::npos; };
  for (int k : conv.used()) {
    const std::string& want = conv.name(k);
    if (want.empty() || is_pattern(k)) continue;
    std::vector<std::size_t> exact, any_case;
    for (std::size_t i = 0; i < header.size(); ++i) {
      if (header[i] == want) exact.push_back(i);
      else if (iequal(header[i], want)) any_case.push_back(i);
    }
    if (exact.size() > 1) fail(std::string(what) + " \"" + want + "\" appears twice");
    if (exact.size() == 1) {
      col[static_cast<std::size_t>(k)] = static_cast<int>(exact[0]);
    } else if (any_case.size() == 1) {
      col[static_cast<std::size_t>(k)] = static_cast<int>(any_case[0]);
    } else if (any_case.size() > 1) {
      std::string both;
      for (std::size_t i : any_case) both += (both.empty() ? "" : " and ") + quoted(header[i]);
      fail("no " + std::string(what) + " \"" + want + "\", and " + both + " differ from it only in case: name one exactly");
    } else {
      lost.push_back(want);
    }
  }
  // Patterns: for each, the year of every column that fits.
  std::vector<std::vector<std::pair<long long, int>>> years(static_cast<std::size_t>(n));
  for (int k : conv.used()) {
    if (!is_pattern(k)) continue;
    auto& found = years[static_cast<std::size_t>(k)];
    for (const bool any_case : {false, true}) {
      for (std::size_t i = 0; i < header.size(); ++i) {
        const long long y = pattern_year(header[i], conv.name(k), any_case);
        if (y < 0) continue;
        for (const auto& [y2, c2] : found)
          if (y2 == y)
            fail(std::string(what) + "s " + quoted(header[static_cast<std::size_t>(c2)]) + " and " + quoted(header[i]) +
                 " both fit \"" + conv.name(k) + "\" for year " + std::to_string(y));
        found.push_back({y, static_cast<int>(i)});
      }
      if (!found.empty()) break;
    }
    if (found.empty()) lost.push_back(conv.name(k));
  }
  if (!lost.empty()) {
    std::string names;
    for (std::size_t i = 0; i < lost.size(); ++i)
      names += (i == 0 ? "" : i + 1 == lost.size() ? " and " : ", ") + ("\"" + lost[i] + "\"");
    fail("no " + std::string(what) + (lost.size() > 1 ? "s " : " ") + names + " (the file has " + listing() + ")");
  }
  auto layout_names = [&](Layout& l) {
    l.names.assign(static_cast<std::size_t>(n), std::string());
    for (int k = 0; k < n; ++k) {
      const int c = l.col[static_cast<std::size_t>(k)];
      l.names[static_cast<std::size_t>(k)] = c >= 0 ? header[static_cast<std::size_t>(c)] : conv.name(k);
    }
    if (wide) l.names[r_year] = "year " + std::to_string(l.year);
  };
  std::vector<Layout> out;
  if (!wide) {
    Layout l;
    l.col = col;
    layout_names(l);
    out.push_back(std::move(l));
    return out;
  }
  auto by_year = years[r_value];
  std::sort(by_year.begin(), by_year.end());
  for (const auto& [y, c] : by_year) {
    Layout l;
    l.col = col;
    l.year = y;
    for (int k : conv.used()) {
      if (!is_pattern(k)) continue;
      l.own.push_back(k);
      for (const auto& [y2, c2] : years[static_cast<std::size_t>(k)])
        if (y2 == y) l.col[static_cast<std::size_t>(k)] = c2;
    }
    layout_names(l);
    out.push_back(std::move(l));
  }
  return out;
}

// Converts the fields of one record through every layout and hands each row on.
// get(c) gives the field of column c.
template <class Get, class OnRow>
void emit_rows(const std::vector<Layout>& layouts, bool wide, Converter& conv, std::vector<Field>& f, Row& row,
               Location at, Get&& get, OnRow& on_row) {
  for (const Layout& l : layouts) {
    for (int k : conv.used()) {
      const int c = l.col[static_cast<std::size_t>(k)];
      if (c >= 0) f[static_cast<std::size_t>(k)] = get(c);
      else if (wide && k == r_year) f[static_cast<std::size_t>(k)] = {Field::number, {}, static_cast<double>(l.year)};
      else f[static_cast<std::size_t>(k)] = Field{};
    }
    if (wide) {
      // A year none of whose columns is filled is no row.
      if (std::all_of(l.own.begin(), l.own.end(), [&](int k) {
            Field& x = f[static_cast<std::size_t>(k)];
            if (x.kind == Field::text) x.str = trim(x.str);
            return absent(x);
          }))
        continue;
    }
    conv.show_names(&l.names);
    conv.convert(f.data(), at, row);
    on_row(row, at);
  }
}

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
  // The line number the next record starts on; set it to number a block's lines as the
  // file's.
  std::uint64_t next_line() const { return line_; }
  void set_next_line(std::uint64_t n) { line_ = n; }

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
            throw UnclosedQuote(Status::malformed, name_ + ": line " + std::to_string(rec_line_) + ": a quoted field is not closed");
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

// What a scan learns besides the rows: the value labels of the value and year columns.
struct ScanInfo {
  std::vector<ValueLabel> value_labels, year_labels;
};

// Runs on_row for every data row of a CSV source. Returns the separator used. A block of
// a file (its header line in front) numbers its data lines from first_line, and gives
// the line after its last in *end_line.
template <class OnRow>
char scan_csv(ByteSource& src, const PanelOptions& opt, const std::string& name, Converter& conv, OnRow&& on_row,
              std::uint64_t first_line = 0, std::uint64_t* end_line = nullptr) {
  CsvScanner sc(src, name);
  const char sep = sc.start(opt.sep);
  if (!sc.next()) throw PanelError(Status::empty, name + ": no header row (the file is empty)");
  const std::size_t width = sc.fields();
  std::vector<std::string> header(width);
  for (std::size_t i = 0; i < width; ++i) header[i] = std::string(trim(sc.field(i)));
  const bool wide = !opt.wide.empty();
  const std::vector<Layout> layouts =
      resolve_columns(header, conv, wide, name + ": line " + std::to_string(sc.line()) + ": ", "column");
  std::vector<Field> f(static_cast<std::size_t>(conv.nfields()));
  std::vector<std::pair<std::size_t, std::size_t>> direct;  // field, column
  if (!wide) {
    for (int k : conv.used())
      if (layouts.front().col[static_cast<std::size_t>(k)] >= 0)
        direct.push_back({static_cast<std::size_t>(k), static_cast<std::size_t>(layouts.front().col[static_cast<std::size_t>(k)])});
    conv.show_names(&layouts.front().names);
  }
  if (first_line) sc.set_next_line(first_line);
  Row row;
  while (sc.next()) {
    if (sc.fields() != width) {
      std::string hint;
      if (sep == ',' && sc.fields() > width)
        hint = " (numbers with a decimal comma split in two in a comma-separated file: export them with a decimal point, "
               "or the fields separated by ';' and --sep ';' with a decimal point)";
      throw PanelError(Status::malformed, name + ": line " + std::to_string(sc.line()) + ": " + std::to_string(sc.fields()) +
                                              " fields, the header has " + std::to_string(width) + hint);
    }
    const Location at{sc.line(), false};
    if (wide) {
      emit_rows(layouts, wide, conv, f, row, at,
                [&](int c) { return Field{Field::text, sc.field(static_cast<std::size_t>(c)), 0}; }, on_row);
      continue;
    }
    // A long file, the common case: each field from its column.
    for (const auto& [k, c] : direct) f[k] = {Field::text, sc.field(c), 0};
    conv.convert(f.data(), at, row);
    on_row(row, at);
  }
  if (end_line) *end_line = sc.next_line();
  return sep;
}

// ---------------------------------------------------------------------------------------
// Stata, SAS and SPSS files through ReadStat. Values arrive variable by variable within
// each observation; a row is complete when the next observation starts. Variables are
// kept when their name could be one asked for; which is which is settled at the first
// value, when every name is known.

template <class OnRow>
struct ReadStatScan {
  ReadStatScan(const std::string& n, Converter& c, OnRow& o, ScanInfo& i) : name(n), conv(c), on_row(o), info(i) {}
  const std::string& name;
  Converter& conv;
  OnRow& on_row;
  ScanInfo& info;
  std::vector<std::string> names;      // every variable, by index
  std::vector<std::string> label_set;  // its value labels' set, by index
  std::vector<Layout> layouts;
  bool wide = false, checked = false;
  long obs = -1;
  std::vector<std::size_t> kept;   // indices of the variables read
  std::vector<Field> vals;         // by variable index
  std::vector<std::string> texts;  // by variable index
  std::vector<Field> f;
  Row row;
  std::map<std::string, std::vector<ValueLabel>> labels;  // numeric labels by set
  std::exception_ptr error;

  bool wanted(const std::string& vname) const {
    for (int k : conv.used()) {
      const std::string& w = conv.name(k);
      if (w.empty()) continue;
      if (wide && w.find("{year}") != std::string::npos ? pattern_year(vname, w, true) >= 0 : iequal(vname, w)) return true;
    }
    return false;
  }
  void check_columns() {
    if (checked) return;
    checked = true;
    layouts = resolve_columns(names, conv, wide, name + ": ", "variable");
    f.assign(static_cast<std::size_t>(conv.nfields()), Field{});
  }
  void flush() {
    if (obs < 0) return;
    for (std::size_t c : kept)
      if (vals[c].kind == Field::text) vals[c].str = texts[c];
    const Location at{static_cast<std::uint64_t>(obs) + 1, true};
    emit_rows(layouts, wide, conv, f, row, at, [&](int c) { return vals[static_cast<std::size_t>(c)]; }, on_row);
    obs = -1;
  }
  // The labels of the set attached to the column of field k in the first layout.
  std::vector<ValueLabel> labels_of(int k) const {
    if (layouts.empty()) return {};
    const int c = layouts.front().col[static_cast<std::size_t>(k)];
    if (c < 0 || static_cast<std::size_t>(c) >= label_set.size()) return {};
    const auto it = labels.find(label_set[static_cast<std::size_t>(c)]);
    return it == labels.end() ? std::vector<ValueLabel>{} : it->second;
  }

  static int on_variable(int index, readstat_variable_t* v, const char* val_labels, void* ctx) {
    auto& s = *static_cast<ReadStatScan*>(ctx);
    const std::size_t i = static_cast<std::size_t>(index);
    if (i >= s.names.size()) {
      s.names.resize(i + 1);
      s.label_set.resize(i + 1);
      s.vals.resize(i + 1);
      s.texts.resize(i + 1);
    }
    const char* vn = readstat_variable_get_name(v);
    s.names[i] = vn ? vn : "";
    s.label_set[i] = val_labels ? val_labels : "";
    if (!s.wanted(s.names[i])) return READSTAT_HANDLER_SKIP_VARIABLE;
    s.kept.push_back(i);
    return READSTAT_HANDLER_OK;
  }

  static int on_value_label(const char* set, readstat_value_t value, const char* label, void* ctx) {
    auto& s = *static_cast<ReadStatScan*>(ctx);
    if (!set || readstat_value_type_class(value) != READSTAT_TYPE_CLASS_NUMERIC || readstat_value_is_system_missing(value) ||
        readstat_value_is_tagged_missing(value))
      return READSTAT_HANDLER_OK;
    auto& l = s.labels[set];
    if (l.size() < 10000) l.push_back({number(value), label ? label : ""});
    return READSTAT_HANDLER_OK;
  }

  static double number(readstat_value_t value) {
    switch (readstat_value_type(value)) {
      case READSTAT_TYPE_INT8: return readstat_int8_value(value);
      case READSTAT_TYPE_INT16: return readstat_int16_value(value);
      case READSTAT_TYPE_INT32: return readstat_int32_value(value);
      case READSTAT_TYPE_FLOAT: return readstat_float_value(value);
      default: return readstat_double_value(value);
    }
  }

  static int on_value(int obs_index, readstat_variable_t* v, readstat_value_t value, void* ctx) {
    auto& s = *static_cast<ReadStatScan*>(ctx);
    try {
      s.check_columns();
      if (obs_index != s.obs) {
        s.flush();
        s.obs = obs_index;
        for (std::size_t k : s.kept) s.vals[k] = Field{};
      }
      const int index = readstat_variable_get_index(v);
      if (index < 0 || static_cast<std::size_t>(index) >= s.vals.size()) return READSTAT_HANDLER_OK;
      const std::size_t i = static_cast<std::size_t>(index);
      Field& f = s.vals[i];
      // System, Stata extended (.a to .z) and SPSS user-defined missing values.
      if (readstat_value_is_missing(value, v)) {
        f = Field{};
      } else if (readstat_value_type_class(value) == READSTAT_TYPE_CLASS_STRING) {
        const char* str = readstat_string_value(value);
        s.texts[i] = str ? str : "";
        f = {Field::text, {}, 0};
      } else {
        f = {Field::number, {}, number(value)};
      }
      return READSTAT_HANDLER_OK;
    } catch (...) {
      s.error = std::current_exception();
      return READSTAT_HANDLER_ABORT;
    }
  }
};

template <class OnRow>
void scan_readstat(const std::string& path, Format format, Converter& conv, ScanInfo& info, OnRow&& on_row) {
  using Scan = ReadStatScan<std::remove_reference_t<OnRow>>;
  Scan scan(path, conv, on_row, info);
  scan.wide = !conv.options().wide.empty();
  std::unique_ptr<readstat_parser_t, void (*)(readstat_parser_t*)> parser(readstat_parser_init(), readstat_parser_free);
  if (!parser) throw std::bad_alloc();
  readstat_set_variable_handler(parser.get(), &Scan::on_variable);
  readstat_set_value_handler(parser.get(), &Scan::on_value);
  readstat_set_value_label_handler(parser.get(), &Scan::on_value_label);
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
  info.value_labels = scan.labels_of(r_value);
  info.year_labels = scan.labels_of(r_year);
}

// ---------------------------------------------------------------------------------------
// Assembly of rows into households.

// Households by id text: open addressing over household numbers, so that a new id
// costs no allocation beyond its text. A slot is 4 bytes: the household's number plus
// one in the low bits (as many as the table has slots, so that any number fits at most
// half full) and a piece of the id's hash above them, which answers most misses without
// looking at the id.
class IdIndex {
public:
  static constexpr std::uint32_t none = 0xffffffffu;
  // The most households an index holds (half of 2^31 slots).
  static constexpr std::size_t max_size = std::size_t{1} << 30;
  static std::uint64_t hash(std::string_view s) { return std::hash<std::string_view>{}(s); }
  // ids(k): the id of household k.
  template <class Ids>
  std::uint32_t find(std::string_view id, std::uint64_t h, const Ids& ids) const {
    if (slots_.empty()) return none;
    const std::uint32_t t = tag(h);
    for (std::size_t i = h & mask_;; i = (i + 1) & mask_) {
      const std::uint32_t s = slots_[i];
      if (s == 0) return none;
      if ((s >> bits_) == t) {
        const std::uint32_t k = (s & static_cast<std::uint32_t>(mask_)) - 1;
        if (ids(k) == id) return k;
      }
    }
  }
  // The slot a lookup of hash h starts at, and the household it holds when its hash may
  // be h (none else): hints for memory to fetch ahead, not answers.
  void prefetch(std::uint64_t h) const {
    if (!slots_.empty()) __builtin_prefetch(&slots_[h & mask_]);
  }
  std::uint32_t peek(std::uint64_t h) const {
    if (slots_.empty()) return none;
    const std::uint32_t s = slots_[h & mask_];
    return s != 0 && (s >> bits_) == tag(h) ? (s & static_cast<std::uint32_t>(mask_)) - 1 : none;
  }
  // ids(k) is the id of hash h; the ids already in are hashed again when the table grows.
  template <class Ids>
  void insert(std::uint64_t h, std::uint32_t k, const Ids& ids) {
    if (size_ >= max_size) throw std::bad_alloc();
    if (2 * (size_ + 1) > slots_.size()) {
      detail::Buffer<std::uint32_t> old;
      old.append(slots_.empty() ? 1024 : 2 * slots_.size(), 0);
      old.swap(slots_);
      mask_ = slots_.size() - 1;
      bits_ = static_cast<unsigned>(std::countr_zero(slots_.size()));
      const std::uint32_t old_mask = static_cast<std::uint32_t>(old.size()) - 1;
      for (std::size_t i = 0; i < old.size(); ++i)
        if (const std::uint32_t s = old[i]; s != 0) {
          const std::uint32_t j = (s & old_mask) - 1;
          place(hash(ids(j)), j);
        }
    }
    place(h, k);
    ++size_;
  }

private:
  // Bits 42 and up: the assemblers' shards are chosen by bits 40 and 41.
  std::uint32_t tag(std::uint64_t h) const {
    return static_cast<std::uint32_t>(h >> 42) & static_cast<std::uint32_t>((std::uint64_t{1} << (32 - bits_)) - 1);
  }
  void place(std::uint64_t h, std::uint32_t k) {
    std::size_t i = h & mask_;
    while (slots_[i] != 0) i = (i + 1) & mask_;
    slots_[i] = (tag(h) << bits_) | (k + 1);
  }
  detail::Buffer<std::uint32_t> slots_;
  std::size_t mask_ = 0, size_ = 0;
  unsigned bits_ = 0;
};


// Two rows of one household in one year. For `same_number`, the two ids differ as text
// but are the same number; the lines are found by reading the file again.
struct DuplicateRow {
  std::string id;
  bool same_number;
  long double number;
  int y;
  std::uint64_t at = 0;  // the second row's number in the file (from 0), for the order of several assemblers
};

// Household-years that appear more than once: the first few, and how many rows repeat one.
struct Duplicates {
  static constexpr std::size_t shown = 10;
  std::vector<DuplicateRow> first;
  std::uint64_t total = 0;
};
struct NoUsableRows {};
struct AllWeightsZero {};

constexpr std::uint8_t seen_dropped = 255;  // a slot whose row was dropped: still taken
constexpr std::uint8_t age_pending = 254;   // a kept row whose cell is found at the end (--age-from-first)

}  // namespace

class PanelAssembler {
public:
  PanelAssembler(const Converter& conv, const PanelOptions& o)
      : weighted_(conv.weighted()), nc_(conv.ncontrols()), nf_(conv.nfactors()), from_first_(o.age_from_first),
        first_age_(o.first_age), first_year_(o.grid_first_year), nyears_(static_cast<std::size_t>(o.grid_years)),
        ncells_(o.ages), p_(o.grid()) {
    codes_.resize(nf_);
    levels_.resize(nf_);
    start_packed();
  }

  // Memory a row to come will touch, fetched ahead (hv: its id's hash): the index slot
  // now, and a few rows later its household's id and year slot. Rows of a file written
  // wave after wave jump between households, and the misses would come one by one.
  void prefetch_index(std::uint64_t hv) const { index_.prefetch(hv); }
  void prefetch_household(std::uint64_t hv, int y) const {
    const std::uint32_t k = index_.peek(hv);
    if (k == IdIndex::none || k >= p_.households() || y < 1) return;
    __builtin_prefetch(&p_.id_end_[k]);
    if (k) __builtin_prefetch(&p_.id_end_[k - 1]);
    const std::size_t s = std::size_t{k} * nyears_ + static_cast<std::size_t>(y - 1);
    __builtin_prefetch(p_.cells_.data() + s, 1);
    if (p_.packed_) return;
    __builtin_prefetch(p_.values_.data() + s, 1);
    if (weighted_) __builtin_prefetch(p_.weights_.data() + s, 1);
  }
  // The id's text, once its end is at hand (fetched by prefetch_household).
  void prefetch_id(std::uint64_t hv) const {
    const std::uint32_t k = index_.peek(hv);
    if (k == IdIndex::none || k >= p_.households()) return;
    __builtin_prefetch(p_.id_text_.data() + (k ? p_.id_end_[k - 1] : 0));
  }

  // hv: the hash of the row's id (IdIndex::hash), when known; at: the row's number in
  // the file, when this assembler takes only some of the rows.
  void add(const Row& r, const std::uint64_t* hv = nullptr, std::uint64_t at = UINT64_MAX) {
    if (at == UINT64_MAX) at = counts_.rows_read;
    ++counts_.rows_read;
    switch (r.drop) {
      case Row::keep: ++counts_.rows_used; break;
      case Row::missing: ++counts_.missing; break;
      case Row::missing_weight: ++counts_.missing_weight; break;
      case Row::missing_covariate: ++counts_.missing_covariate; break;
      case Row::year_outside: ++counts_.year_outside; break;
      case Row::age_outside: ++counts_.age_outside; break;
      case Row::infinite: ++counts_.infinite; break;
      case Row::log_zero: ++counts_.log_zero; break;
      case Row::log_negative: ++counts_.log_negative; break;
    }
    if (r.declared) ++counts_.missing_declared;
    if (r.drop == Row::keep) {
      counts_.zero_weight += weighted_ && r.weight == 0;
      counts_.floored += r.floored;
      counts_.ages_rounded += r.rounded;
    }
    if (!r.id_ok) return;
    const bool recorded = from_first_ && r.year_ok && r.age_ok;
    if (r.y == 0 && !recorded) return;
    const std::size_t h = household(r, hv);
    if (recorded && (!has_first_[h] || r.year < first_[h].year)) {
      has_first_[h] = true;
      first_[h] = {r.year, r.age};
    }
    if (r.y == 0) return;
    const std::size_t s = h * nyears_ + static_cast<std::size_t>(r.y - 1);
    if (p_.cells_[s] != 0) {
      if (dups_.first.size() < Duplicates::shown) dups_.first.push_back({std::string(r.id), false, 0, r.y, at});
      ++dups_.total;
      return;
    }
    if (r.drop != Row::keep) {
      p_.cells_[s] = seen_dropped;
      return;
    }
    p_.cells_[s] = from_first_ ? age_pending : static_cast<std::uint8_t>(r.cell);
    if (p_.packed_) {
      open_values_[static_cast<std::size_t>(r.y - 1)] = r.value;
      if (weighted_) open_weights_[static_cast<std::size_t>(r.y - 1)] = r.weight;
    } else {
      p_.values_[s] = r.value;
      if (weighted_) p_.weights_[s] = r.weight;
    }
    for (std::size_t j = 0; j < nc_; ++j) controls_[s * nc_ + j] = r.controls[j];
    for (std::size_t j = 0; j < nf_; ++j) factors_[s * nf_ + j] = code(j, r.factors[j]);
  }

  const ReadCounts& counts() const { return counts_; }
  const Duplicates& duplicates() const { return dups_; }

  // A panel from its parts as Panel holds them (for the panel cache's loader).
  static Panel make(const core::Grid& grid, bool numeric, detail::Buffer<char>&& id_text,
                    detail::Buffer<std::uint32_t>&& id_end, detail::Buffer<std::uint8_t>&& cells,
                    detail::Buffer<double>&& values, detail::Buffer<double>&& weights) {
    Panel p(grid);
    p.numeric_ids_ = numeric;
    p.id_text_ = std::move(id_text);
    p.id_end_ = std::move(id_end);
    p.cells_ = std::move(cells);
    p.values_ = std::move(values);
    p.weights_ = std::move(weights);
    return p;
  }

  // Takes the households and counts of another assembler that read other rows of the
  // same file (other ids), as if this one had read them; finish may follow, add not.
  void absorb(PanelAssembler&& o) {
    ReadCounts& c = counts_;
    const ReadCounts& d = o.counts_;
    c.rows_read += d.rows_read, c.rows_used += d.rows_used, c.missing += d.missing;
    c.missing_weight += d.missing_weight, c.missing_covariate += d.missing_covariate;
    c.year_outside += d.year_outside, c.age_outside += d.age_outside, c.infinite += d.infinite;
    c.log_zero += d.log_zero, c.log_negative += d.log_negative, c.missing_declared += d.missing_declared;
    c.zero_weight += d.zero_weight, c.floored += d.floored, c.ages_rounded += d.ages_rounded;
    // The first duplicates of the file are among the first of each part.
    dups_.first.insert(dups_.first.end(), o.dups_.first.begin(), o.dups_.first.end());
    std::stable_sort(dups_.first.begin(), dups_.first.end(),
                     [](const DuplicateRow& a, const DuplicateRow& b) { return a.at < b.at; });
    if (dups_.first.size() > Duplicates::shown) dups_.first.resize(Duplicates::shown);
    dups_.total += o.dups_.total;
    const std::size_t n = o.p_.households();
    if (p_.households() + n >= IdIndex::max_size) throw std::bad_alloc();
    close_household();
    o.close_household();
    if (p_.packed_ != o.p_.packed_) {
      unpack();
      o.unpack();
    }
    if (p_.packed_) {
      const std::uint64_t at = p_.values_.size();
      for (std::size_t h = 0; h < n; ++h) o.p_.start_[h] += at;
      move_onto(p_.start_, o.p_.start_);
    }
    // No id is looked up once the parts are joined: the index goes.
    index_ = IdIndex();
    if (!nums_.empty() || !o.nums_.empty()) {
      settle_numbers();
      o.settle_numbers();
      nums_.insert(nums_.end(), o.nums_.begin(), o.nums_.end());
      std::vector<long double>().swap(o.nums_);
    }
    const std::uint64_t base = p_.id_text_.size();
    if (base + o.p_.id_text_.size() > UINT32_MAX) throw std::bad_alloc();
    std::uint32_t* ends = p_.id_end_.grow(n);
    for (std::size_t h = 0; h < n; ++h) ends[h] = static_cast<std::uint32_t>(base + o.p_.id_end_[h]);
    o.p_.id_end_ = detail::Buffer<std::uint32_t>();
    move_onto(p_.id_text_, o.p_.id_text_);
    move_onto(p_.cells_, o.p_.cells_);
    move_onto(p_.values_, o.p_.values_);
    if (weighted_) move_onto(p_.weights_, o.p_.weights_);
    if (nc_) move_onto(controls_, o.controls_);
    if (nf_) {
      const std::size_t from = factors_.size();
      move_onto(factors_, o.factors_);
      for (std::size_t i = from; i < factors_.size(); ++i) {
        std::int32_t& f = factors_[i];
        if (f >= 0) f = code((i - from) % nf_, o.levels_[(i - from) % nf_][static_cast<std::size_t>(f)]);
      }
    }
    if (from_first_) {
      first_.insert(first_.end(), o.first_.begin(), o.first_.end());
      has_first_.insert(has_first_.end(), o.has_first_.begin(), o.has_first_.end());
    }
    o = PanelAssembler(weighted_, nc_, nf_, from_first_, first_age_);
  }

  // Households in id order, rows of ids that are the same number merged; households
  // without a usable row left out. Throws Duplicates, NoUsableRows or AllWeightsZero.
  Panel finish(const std::string& name, Covariates& cov) {
    if (counts_.rows_read == 0) throw PanelError(Status::empty, name + ": no data rows");
    close_household();
    const std::size_t n = p_.households();
    index_ = IdIndex();  // no more rows: the memory goes to the sort
    std::vector<std::uint32_t> order(n);
    std::iota(order.begin(), order.end(), 0u);
    const auto ids = [&](std::uint32_t k) { return p_.id_view(k); };
    bool numeric = true;
    if (nums_.empty() && plain_integers()) {
      // Distinct texts of digits without a leading zero are distinct numbers, in the order
      // of their length, then their text: no number needed.
      std::sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) {
        const std::string_view x = ids(a), y = ids(b);
        return x.size() != y.size() ? x.size() < y.size() : x < y;
      });
    } else {
      settle_numbers();
      for (std::size_t h = 0; h < n && numeric; ++h) numeric = !std::isnan(nums_[h]);
      if (numeric) {
        std::sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) {
          if (nums_[a] != nums_[b]) return nums_[a] < nums_[b];
          return ids(a) < ids(b);
        });
        for (std::size_t i = 0; i < n;) {
          std::size_t j = i + 1;
          for (; j < n && nums_[order[j]] == nums_[order[i]]; ++j) merge(order[i], order[j]);
          i = j;
        }
      } else {
        std::sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) { return ids(a) < ids(b); });
      }
      std::vector<long double>().swap(nums_);
    }
    if (dups_.total > 0) throw dups_;
    if (from_first_) settle_ages();
    if (counts_.rows_used == 0) throw NoUsableRows{};
    if (weighted_ && counts_.zero_weight == counts_.rows_used) throw AllWeightsZero{};
    // Kept households first, in order; then the rest, so that `order` is a permutation.
    std::vector<std::uint32_t> perm;
    perm.reserve(n);
    std::vector<bool> kept(n, false);
    for (std::uint32_t h : order) {
      bool any = false;
      for (std::size_t y = 0; y < nyears_; ++y) {
        std::uint8_t& c = p_.cells_[h * nyears_ + static_cast<std::size_t>(y)];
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
    std::vector<std::uint32_t>().swap(order);
    std::vector<bool>().swap(kept);
    permute(p_.cells_.data(), nyears_, perm);
    p_.cells_.truncate(nkept * nyears_);
    if (p_.packed_) {
      // The values stay where they are (households without a row have none).
      permute(p_.start_.data(), 1, perm);
      p_.start_.truncate(nkept);
    } else {
      permute(p_.values_.data(), nyears_, perm);
      p_.values_.truncate(nkept * nyears_);
      if (weighted_) {
        permute(p_.weights_.data(), nyears_, perm);
        p_.weights_.truncate(nkept * nyears_);
      }
    }
    {
      // The kept ids in their new order, in an arena of their own.
      detail::Buffer<char> text;
      detail::Buffer<std::uint32_t> ends;
      for (std::size_t i = 0; i < nkept; ++i) {
        const std::string_view id = ids(perm[i]);
        text.append(id.data(), id.size());
        ends.push_back(static_cast<std::uint32_t>(text.size()));
      }
      p_.id_text_ = std::move(text);
      p_.id_end_ = std::move(ends);
    }
    p_.numeric_ids_ = numeric;
    if (nc_ + nf_ > 0) finish_covariates(perm, nkept, cov);
    return std::move(p_);
  }

private:
  struct First {
    long long year = 0, age = 0;
  };

  PanelAssembler(bool weighted, std::size_t nc, std::size_t nf, bool from_first, int first_age)
      : weighted_(weighted), nc_(nc), nf_(nf), from_first_(from_first), first_age_(first_age) {
    codes_.resize(nf_);
    levels_.resize(nf_);
  }

  // A file written household after household gives each household's rows one after the
  // other: the panel then keeps only the values of the years a household has, packed as
  // each household's rows end (its values wait in open_values_ until then). Cells found
  // at the end (--age-from-first) and covariates keep every slot.
  void start_packed() {
    p_.packed_ = !from_first_ && nc_ == 0 && nf_ == 0;
    open_values_.assign(nyears_, 0.0);
    open_weights_.assign(weighted_ ? nyears_ : 0, 1.0);
  }
  static bool valued(std::uint8_t c) { return c != 0 && c != seen_dropped; }
  // The open household's values packed: no more rows of it are expected.
  void close_household() {
    if (!p_.packed_ || !have_open_) return;
    const std::uint8_t* c = p_.cells_.data() + (p_.households() - 1) * nyears_;
    for (std::size_t y = 0; y < nyears_; ++y) {
      if (!valued(c[y])) continue;
      p_.values_.push_back(open_values_[y]);
      if (weighted_) p_.weights_.push_back(open_weights_[y]);
    }
    have_open_ = false;
  }
  // A household's rows came back after another's: every slot is kept from here on.
  void unpack() {
    close_household();
    p_.unpack_where(valued, weighted_);
  }
  // Appends `from` to `to` and empties it, a piece at a time from its end, each piece's
  // storage given back before the next is copied: the two never both hold all of it.
  template <class T>
  static void move_onto(detail::Buffer<T>& to, detail::Buffer<T>& from) {
    constexpr std::size_t piece = (std::size_t{4} << 20) / sizeof(T);
    const std::size_t n = from.size();
    T* dst = to.grow(n);
    for (std::size_t left = n; left > 0;) {
      const std::size_t k = std::min(piece, left);
      left -= k;
      std::memcpy(dst + left, from.data() + left, k * sizeof(T));
      from.truncate(left);
    }
    from = detail::Buffer<T>();
  }

  // Whether every id is a run of digits without a leading zero (or "0"), short enough
  // for 64 bits.
  bool plain_integers() const {
    for (std::size_t h = 0; h < p_.households(); ++h) {
      const std::string_view id = p_.id_view(h);
      if (id.empty() || id.size() > 19 || (id[0] == '0' && id.size() > 1)) return false;
      for (char c : id)
        if (c < '0' || c > '9') return false;
    }
    return true;
  }

  // nums_ for every household: the number of each id given as text (NaN for one that is
  // not a number) after those given as numbers.
  void settle_numbers() {
    nums_.reserve(p_.households());
    for (std::size_t h = nums_.size(); h < p_.households(); ++h) {
      long double v = 0;
      nums_.push_back(id_number(p_.id_view(h), v) ? v : std::numeric_limits<long double>::quiet_NaN());
    }
  }

  static bool same_text(std::string_view a, const std::string& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
      if (a[i] != b[i]) return false;
    return true;
  }

  std::size_t household(const Row& r, const std::uint64_t* known) {
    if (have_last_ && same_text(r.id, last_id_)) return last_;
    const std::uint64_t hv = known ? *known : IdIndex::hash(r.id);
    const auto ids = [&](std::uint32_t k) { return p_.id_view(k); };
    std::uint32_t h = index_.find(r.id, hv, ids);
    if (h != IdIndex::none && p_.packed_ && (!have_open_ || h + 1 != p_.households())) unpack();
    if (h == IdIndex::none) {
      close_household();
      h = static_cast<std::uint32_t>(p_.households());
      if (p_.id_text_.size() + r.id.size() > UINT32_MAX) throw std::bad_alloc();
      // Ids given as numbers (a statistics file's) keep them; text is parsed at the end.
      if (!r.id_text) {
        settle_numbers();
        nums_.push_back(r.id_numeric ? r.id_num : std::numeric_limits<long double>::quiet_NaN());
      }
      p_.id_text_.append(r.id.data(), r.id.size());
      p_.id_end_.push_back(static_cast<std::uint32_t>(p_.id_text_.size()));
      index_.insert(hv, h, ids);
      if (!nums_.empty() && nums_.size() < p_.households()) settle_numbers();
      p_.cells_.append(nyears_, 0);
      if (p_.packed_) {
        p_.start_.push_back(p_.values_.size());
        have_open_ = true;
      } else {
        p_.values_.append(nyears_, 0.0);
        if (weighted_) p_.weights_.append(nyears_, 1.0);
      }
      if (nc_) controls_.append(nyears_ * nc_, 0.0);
      if (nf_) factors_.append(nyears_ * nf_, -1);
      if (from_first_) {
        first_.push_back({});
        has_first_.push_back(false);
      }
    }
    last_id_.assign(r.id);
    last_ = h;
    have_last_ = true;
    return h;
  }

  // A factor's level as a code in order of first appearance.
  std::int32_t code(std::size_t j, std::string_view level) {
    auto& m = codes_[j];
    const auto it = m.find(std::string(level));
    if (it != m.end()) return it->second;
    const auto c = static_cast<std::int32_t>(levels_[j].size());
    levels_[j].emplace_back(level);
    m.emplace(std::string(level), c);
    return c;
  }

  // Cells of the kept rows from each household's first recorded age.
  void settle_ages() {
    counts_.have_ages = false;
    for (std::size_t h = 0; h < p_.households(); ++h)
      for (int y = 1; y <= static_cast<int>(nyears_); ++y) {
        std::uint8_t& c = p_.cells_[h * nyears_ + static_cast<std::size_t>(y - 1)];
        if (c != age_pending) continue;
        if (!has_first_[h]) {
          c = seen_dropped;
          --counts_.rows_used, ++counts_.missing;
          continue;
        }
        const long long age = first_[h].age + (first_year_ - 1 + y - first_[h].year);
        const double a = static_cast<double>(age);
        if (!counts_.have_ages) counts_.age_min = counts_.age_max = a, counts_.have_ages = true;
        counts_.age_min = std::min(counts_.age_min, a);
        counts_.age_max = std::max(counts_.age_max, a);
        const long long cell = age - first_age_ + 1;
        if (cell >= 1 && cell <= ncells_) {
          c = static_cast<std::uint8_t>(cell);
        } else {
          c = seen_dropped;
          --counts_.rows_used, ++counts_.age_outside;
        }
      }
  }

  void finish_covariates(const std::vector<std::uint32_t>& perm, std::size_t nkept, Covariates& cov) {
    cov.control_names.clear();
    cov.factor_names.clear();
    cov.years = static_cast<int>(nyears_);
    if (nc_) {
      permute(controls_.data(), nyears_ * nc_, perm);
      controls_.truncate(nkept * nyears_ * nc_);
      cov.controls.assign(controls_.data(), controls_.data() + controls_.size());
    }
    if (nf_) {
      permute(factors_.data(), nyears_ * nf_, perm);
      factors_.truncate(nkept * nyears_ * nf_);
      cov.factors.assign(factors_.data(), factors_.data() + factors_.size());
      cov.factor_levels.assign(nf_, {});
      for (std::size_t j = 0; j < nf_; ++j) {
        // Codes renumbered so that levels are sorted.
        std::vector<std::int32_t> by_text(levels_[j].size());
        std::iota(by_text.begin(), by_text.end(), 0);
        std::sort(by_text.begin(), by_text.end(), [&](std::int32_t a, std::int32_t b) {
          return levels_[j][static_cast<std::size_t>(a)] < levels_[j][static_cast<std::size_t>(b)];
        });
        std::vector<std::int32_t> renum(levels_[j].size());
        for (std::size_t i = 0; i < by_text.size(); ++i) {
          renum[static_cast<std::size_t>(by_text[i])] = static_cast<std::int32_t>(i);
          cov.factor_levels[j].push_back(levels_[j][static_cast<std::size_t>(by_text[i])]);
        }
        for (std::size_t s = j; s < cov.factors.size(); s += nf_)
          if (cov.factors[s] >= 0) cov.factors[s] = renum[static_cast<std::size_t>(cov.factors[s])];
      }
    }
    // Slots without a row hold no covariates.
    for (std::size_t s = 0; s < nkept * nyears_; ++s) {
      if (p_.cells_[s] != 0) continue;
      for (std::size_t j = 0; j < nc_; ++j) cov.controls[s * nc_ + j] = 0;
      for (std::size_t j = 0; j < nf_; ++j) cov.factors[s * nf_ + j] = -1;
    }
  }

  // Moves the rows of household `from` into `into` (same number, other spelling).
  void merge(std::uint32_t into, std::uint32_t from) {
    unpack();
    for (int y = 0; y < static_cast<int>(nyears_); ++y) {
      const std::size_t a = into * nyears_ + static_cast<std::size_t>(y);
      const std::size_t b = from * nyears_ + static_cast<std::size_t>(y);
      if (p_.cells_[b] == 0) continue;
      if (p_.cells_[a] != 0) {
        if (dups_.first.size() < Duplicates::shown) dups_.first.push_back({p_.id(into), true, nums_[into], y + 1});
        ++dups_.total;
        continue;
      }
      p_.cells_[a] = p_.cells_[b];
      p_.values_[a] = p_.values_[b];
      if (weighted_) p_.weights_[a] = p_.weights_[b];
      for (std::size_t j = 0; j < nc_; ++j) controls_[a * nc_ + j] = controls_[b * nc_ + j];
      for (std::size_t j = 0; j < nf_; ++j) factors_[a * nf_ + j] = factors_[b * nf_ + j];
      p_.cells_[b] = 0;
    }
    if (from_first_ && has_first_[from] && (!has_first_[into] || first_[from].year < first_[into].year)) {
      has_first_[into] = true;
      first_[into] = first_[from];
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
  std::size_t nc_, nf_;
  bool from_first_;
  int first_age_, first_year_;
  std::size_t nyears_;  // the grid's years: slots per household
  int ncells_;
  Panel p_;
  ReadCounts counts_;
  Duplicates dups_;
  std::vector<long double> nums_;  // the ids' numbers, when some were given as numbers (else found at the end)
  IdIndex index_;
  std::string last_id_;
  std::size_t last_ = 0;
  bool have_last_ = false;
  // The open household is the last one made: its values by year slot until it closes.
  std::vector<double> open_values_, open_weights_;
  bool have_open_ = false;
  detail::Buffer<double> controls_;
  detail::Buffer<std::int32_t> factors_;
  std::vector<std::unordered_map<std::string, std::int32_t>> codes_;
  std::vector<std::vector<std::string>> levels_;
  std::vector<First> first_;
  std::vector<bool> has_first_;
};

}  // namespace hhinc::moments

#include "moments/BlockReader.hpp"
#include "moments/BlockRead.hpp"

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
          ScanInfo& info, OnRow&& on_row) {
  if (in.format != Format::csv) {
    scan_readstat(in.name, in.format, conv, info, on_row);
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

// The diagnostic for household-years that appear twice, with the first two places
// (lines or observations) of each, found by reading the panel again.
std::string duplicates_message(const Input& in, const PanelOptions& opt, const Duplicates& d) {
  Converter conv(opt, in.name);
  std::vector<std::vector<Location>> hits(d.first.size());
  std::size_t complete = 0;
  struct Found {};
  ScanInfo info;
  try {
    scan(in, opt, conv, nullptr, nullptr, nullptr, info, [&](Row r, Location at) {
      if (!r.id_ok || r.y == 0) return;
      r.settle_id();
      for (std::size_t i = 0; i < d.first.size(); ++i) {
        const DuplicateRow& x = d.first[i];
        if (r.y != x.y || hits[i].size() == 2) continue;
        if (x.same_number ? !(r.id_numeric && r.id_num == x.number) : r.id != x.id) continue;
        hits[i].push_back(at);
        if (hits[i].size() == 2 && ++complete == d.first.size()) throw Found{};
      }
    });
  } catch (const Found&) {
  } catch (const PanelError&) {
  }
  std::string out;
  for (std::size_t i = 0; i < d.first.size(); ++i) {
    const DuplicateRow& x = d.first[i];
    std::string where;
    if (hits[i].size() == 2)
      where = (hits[i][0].observation ? "observations " : "lines ") + std::to_string(hits[i][0].n) + " and " +
              std::to_string(hits[i][1].n) + ": ";
    out += (i == 0 ? in.name + ": " : "\n  ") + where + "household " + (x.same_number ? "number " : "") + quoted(x.id) +
           " twice in year " + std::to_string(opt.grid_first_year - 1 + x.y);
  }
  if (d.total > 1)
    out += "\n  " + std::to_string(d.total) + " rows repeat a household's year" +
           (d.total > d.first.size() ? " (the first " + std::to_string(d.first.size()) + " shown)" : "");
  return out;
}

std::string range_text(long long lo, long long hi) {
  return lo == hi ? std::to_string(lo) : std::to_string(lo) + ".." + std::to_string(hi);
}

// Why no row could be used: the reasons, and the years and ages found against those taken.
std::string no_usable_message(const std::string& name, const PanelOptions& o, const ReadCounts& c, const ScanInfo& info) {
  std::string out = name + ": no usable rows (every row was dropped): " + std::to_string(c.rows_read) + " read, " +
                    drop_summary(c, o);
  if (c.year_outside > 0 || (!c.have_years && o.wide.empty())) {
    if (!c.have_years) {
      out += "\n  no row has a year";
    } else {
      out += "\n  years in the file: " + range_text(c.year_min, c.year_max) + "; the moments take " +
             std::to_string(o.grid_first_year) + ".." + std::to_string(o.grid_first_year + o.grid_years - 1);
      if (!info.year_labels.empty()) {
        const ValueLabel& l = info.year_labels.front();
        char t[40];
        std::snprintf(t, sizeof t, "%.17g", l.value);
        out += std::string("; the year column holds labelled codes (") + t + " is " + quoted(l.label) +
               "): it must hold the calendar years themselves";
      } else if (c.year_min >= 0 && c.year_max <= 99) {
        out += "; two-digit years? the year column must hold the calendar year (1990, not 90)";
      }
    }
  }
  if (c.age_outside > 0 && c.have_ages) {
    const long long lo = static_cast<long long>(c.age_min), hi = static_cast<long long>(c.age_max);
    out += "\n  ages in the file: " + range_text(lo, hi) + "; the " + std::to_string(o.ages) + " age cells take " + std::to_string(o.first_age) +
           ".." + std::to_string(o.first_age + o.ages - 1) + " (--first-age " + std::to_string(o.first_age) +
           " is the age of cell 1)";
    if (hi < o.first_age || lo > o.first_age + o.ages - 1)
      out += "; --first-age " + std::to_string(std::max(0LL, std::min(lo, 200LL))) + " would take ages from " +
             std::to_string(std::max(0LL, std::min(lo, 200LL)));
  }
  return out;
}

// The counts with the years and ages the converter saw (ages derived at the end, with
// --age-from-first, are the assembler's).
ReadCounts merged_ranges(ReadCounts c, const Converter& conv) {
  const ReadCounts& r = conv.ranges();
  c.have_years = r.have_years;
  c.year_min = r.year_min;
  c.year_max = r.year_max;
  if (!conv.options().age_from_first) {
    c.have_ages = r.have_ages;
    c.age_min = r.age_min;
    c.age_max = r.age_max;
  }
  return c;
}

// A plain CSV panel read in blocks on several threads (BlockReader.hpp): false when that
// does not apply or was abandoned, with the assembler and converter as new.
bool read_in_blocks(const Input& in, const PanelOptions& opt, const block_csv::Tuning& tuning, Converter& conv,
                    PanelAssembler& assembler, PanelFile& file) {
  if (in.format != Format::csv) return false;
  const int threads = tuning.threads > 0
                          ? tuning.threads
                          : std::min(block_csv::default_threads, static_cast<int>(std::thread::hardware_concurrency()));
  if (threads < 2) return false;
  std::size_t block = tuning.block_bytes;
  std::unique_ptr<FileSource> src;
  std::optional<Sha256> sha;
  if (in.in_memory) {
    if (block == 0 || gzip_magic(reinterpret_cast<const unsigned char*>(in.memory.data()), in.memory.size())) return false;
  } else {
    struct stat st {};
    if (::stat(in.name.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    if (block == 0 && static_cast<std::size_t>(st.st_size) < block_csv::from_bytes) return false;
    if (block == 0) block = block_csv::default_block;
    sha.emplace();
    src = std::make_unique<FileSource>(in.name, &*sha);
    unsigned char magic[2];
    if (gzip_magic(magic, src->peek(magic, 2))) return false;
  }
  MemorySource memory(in.memory);
  ByteSource& bytes = src ? static_cast<ByteSource&>(*src) : memory;
  char sep = 0;
  Converter blocks_conv(opt, in.name);
  // Rows joined into households by several assemblers, each taking the rows of some ids
  // (a file written wave after wave makes every row a jump to another household, and one
  // thread waits on memory most of the time); their parts are put together at the end.
  const std::size_t shards = static_cast<std::size_t>(std::clamp(threads / 2, 1, block_csv::max_shards));
  std::vector<PanelAssembler> parts;
  parts.reserve(shards - 1);
  for (std::size_t s = 1; s < shards; ++s) parts.emplace_back(conv, opt);
  const auto part = [&](std::size_t s) -> PanelAssembler& { return s == 0 ? assembler : parts[s - 1]; };
  const auto outcome = block_csv::scan(
      bytes, opt, in.name, block, threads, shards, blocks_conv, &sep,
      [&](std::size_t s, std::uint64_t h) { part(s).prefetch_index(h); },
      [&](std::size_t s, std::uint64_t h, int y) { part(s).prefetch_household(h, y); },
      [&](std::size_t s, std::uint64_t h) { part(s).prefetch_id(h); },
      [&](std::size_t s, const Row& r, std::uint64_t h, std::uint64_t at) { part(s).add(r, &h, at); });
  if (outcome == block_csv::Outcome::abandoned) {
    assembler = PanelAssembler(conv, opt);
    return false;
  }
  for (PanelAssembler& p : parts) assembler.absorb(std::move(p));
  conv.take_ranges(blocks_conv.ranges());
  file.sep = sep;
  file.format = Format::csv;
  if (src) {
    file.size = src->bytes_read();
    file.sha256 = sha->hex();
  }
  return true;
}

PanelRead read_any(const Input& in, const PanelOptions& opt, const block_csv::Tuning& tuning = {},
                   bool* in_blocks = nullptr) {
  try {
    (void)opt.grid();
  } catch (const std::invalid_argument& e) {
    throw PanelError(Status::usage, in.name + ": the grid cannot be read for: " + e.what());
  }
  PanelRead out;
  out.panel = Panel(opt.grid());
  out.file.path = in.name;
  out.file.format = in.format;
  if (!in.in_memory) {
    // Taken before the first byte, so that a change while reading shows as another time.
    struct stat st {};
    if (::stat(in.name.c_str(), &st) == 0)
      out.file.modified_ns = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  }
  Converter conv(opt, in.name);
  PanelAssembler assembler(conv, opt);
  ScanInfo info;
  try {
    // Statistics files are hashed first, which also gives the plain diagnostic for a
    // file that cannot be opened; CSV is hashed as it streams by.
    if (!in.in_memory && in.format != Format::csv) {
      out.file.sha256 = sha256_of_file(in.name);
      struct stat st {};
      if (::stat(in.name.c_str(), &st) == 0) out.file.size = static_cast<std::uint64_t>(st.st_size);
    }
    std::optional<Sha256> sha;
    const bool blocks = read_in_blocks(in, opt, tuning, conv, assembler, out.file);
    if (in_blocks) *in_blocks = blocks;
    if (!blocks) {
      if (!in.in_memory && in.format == Format::csv) sha.emplace();
      out.file.sep = scan(in, opt, conv, sha ? &*sha : nullptr, &out.file.format, &out.file.size, info,
                          [&](const Row& r, Location) { assembler.add(r); });
    }
#if defined(__GLIBC__)
    // The blocks' memory, freed in the arenas of the reading threads, goes back before
    // the households are sorted, rather than staying beside the whole panel.
    if (blocks) malloc_trim(0);
#endif
    out.panel = assembler.finish(in.name, out.covariates);
    out.counts = assembler.counts();
    if (sha) {
      out.file.sha256 = sha->hex();
    } else if (in.in_memory) {
      Sha256 m;
      m.update(in.memory.data(), in.memory.size());
      out.file.sha256 = m.hex();
      out.file.size = in.memory.size();
    }
  } catch (const Duplicates& d) {
    throw PanelError(Status::duplicate, duplicates_message(in, opt, d));
  } catch (const NoUsableRows&) {
    throw PanelError(Status::empty, no_usable_message(in.name, opt, merged_ranges(assembler.counts(), conv), info));
  } catch (const AllWeightsZero&) {
    throw PanelError(Status::bad_weight, in.name + ": every used row has weight 0 (column \"" + conv.name(r_weight) +
                                             "\"): the weighted moments are undefined");
  }
  out.counts = merged_ranges(out.counts, conv);
  out.covariates.years = opt.grid_years;
  out.covariates.control_names = opt.controls;
  out.covariates.factor_names = opt.factors;
  out.value_labels = info.value_labels;
  std::sort(out.value_labels.begin(), out.value_labels.end(),
            [](const ValueLabel& a, const ValueLabel& b) { return a.value < b.value; });
#if defined(__GLIBC__)
  // The readers' and assemblers' memory, freed in the arenas of threads now gone, goes
  // back to the system rather than staying beside the panel for the rest of the run.
  malloc_trim(0);
#endif
  return out;
}

}  // namespace

std::string drop_summary(const ReadCounts& c, const PanelOptions& o) {
  auto n = [](std::uint64_t k) { return std::to_string(k); };
  std::string s = n(c.rows_read - c.rows_used) + " dropped (" + n(c.missing) + " missing value";
  if (c.missing_declared) s += " (" + n(c.missing_declared) + " by --missing)";
  s += ", " + n(c.year_outside) + " year outside " + std::to_string(o.grid_first_year) + ".." +
       std::to_string(o.grid_first_year + o.grid_years - 1) + ", " + n(c.age_outside) + " age outside " +
       std::to_string(o.first_age) + ".." + std::to_string(o.first_age + o.ages - 1);
  if (c.missing_weight) s += ", " + n(c.missing_weight) + " missing weight";
  if (c.missing_covariate) s += ", " + n(c.missing_covariate) + " missing control or factor";
  if (c.infinite) s += ", " + n(c.infinite) + " infinite value";
  if (c.log_zero) s += ", " + n(c.log_zero) + " zero value under --log";
  if (c.log_negative) s += ", " + n(c.log_negative) + " negative value under --log";
  return s + ")";
}

ValueProfile profile_values(const PanelRead& read, const PanelOptions& o) {
  ValueProfile p;
  const Panel& panel = read.panel;
  Panel::Slots room;
  for (std::size_t h = 0; h < panel.households(); ++h) {
    const auto [c, v, w] = panel.rows(h, room);
    for (int y = 0; y < panel.years(); ++y) {
      if (c[y] == 0) continue;
      ++p.used;
      p.above_30 += v[y] > 30;
      p.nonpositive += v[y] <= 0;
    }
  }
  if (p.used == 0) return p;
  // An even sample of at most 2^16 values, for the median and the most repeated value.
  const std::uint64_t stride = (p.used + 65535) / 65536;
  std::vector<double> sample;
  sample.reserve(static_cast<std::size_t>(p.used / stride + 1));
  std::uint64_t i = 0;
  for (std::size_t h = 0; h < panel.households(); ++h) {
    const auto [c, v, w] = panel.rows(h, room);
    for (int y = 0; y < panel.years(); ++y)
      if (c[y] != 0 && i++ % stride == 0) sample.push_back(v[y]);
  }
  std::sort(sample.begin(), sample.end());
  p.sample = sample.size();
  p.median = sample[sample.size() / 2];
  for (std::size_t a = 0; a < sample.size();) {
    std::size_t b = a;
    while (b < sample.size() && sample[b] == sample[a]) ++b;
    const std::uint64_t run = b - a;
    if (run > p.top_count) p.second_count = p.top_count, p.top_count = run, p.top_value = sample[a];
    else if (run > p.second_count) p.second_count = run;
    a = b;
  }
  // Labelled values, as the panel holds them (after --log).
  std::vector<std::pair<double, std::size_t>> targets;
  for (std::size_t k = 0; k < read.value_labels.size(); ++k) {
    double v = read.value_labels[k].value;
    if (o.log) {
      if (o.log_floor > 0) v = std::max(v, o.log_floor);
      if (!(v > 0)) continue;
      v = std::log(v);
    }
    targets.push_back({v, k});
  }
  if (!targets.empty()) {
    std::sort(targets.begin(), targets.end());
    std::vector<std::uint64_t> count(targets.size(), 0);
    for (std::size_t h = 0; h < panel.households(); ++h) {
      const auto [c, values, w] = panel.rows(h, room);
      for (int y = 0; y < panel.years(); ++y) {
        if (c[y] == 0) continue;
        const double v = values[y];
        const auto it = std::lower_bound(targets.begin(), targets.end(), std::make_pair(v, std::size_t{0}));
        if (it != targets.end() && it->first == v) ++count[static_cast<std::size_t>(it - targets.begin())];
      }
    }
    for (std::size_t t = 0; t < targets.size(); ++t)
      if (count[t] > 0) {
        const ValueLabel& l = read.value_labels[targets[t].second];
        p.labelled.push_back({l.value, l.label, count[t]});
      }
  }
  return p;
}

DataRange data_range(const std::string& path, const PanelOptions& options) {
  // Read on a grid that takes every year and age, so that a row is kept or dropped for its
  // own reasons only.
  PanelOptions all = options;
  all.grid_first_year = -1000000000, all.grid_years = 2000000000;
  all.first_age = -1000000000, all.ages = 2000000000;
  const Input in{path, format_of(path), {}, false};
  Converter conv(all, path);
  ScanInfo info;
  DataRange d;
  scan(in, all, conv, nullptr, nullptr, nullptr, info, [&](const Row& r, Location) {
    if (r.drop != Row::keep || !r.id_ok || !r.year_ok || !r.age_ok) return;
    if (!d.any) d.year_min = d.year_max = r.year, d.age_min = d.age_max = r.age, d.any = true;
    d.year_min = std::min(d.year_min, r.year), d.year_max = std::max(d.year_max, r.year);
    d.age_min = std::min(d.age_min, r.age), d.age_max = std::max(d.age_max, r.age);
  });
  return d;
}

PanelRead read_panel(const std::string& path, const PanelOptions& options) {
  return read_any(Input{path, format_of(path), {}, false}, options);
}

PanelRead read_panel_text(std::string_view bytes, const PanelOptions& options, const std::string& name) {
  return read_any(Input{name, Format::csv, bytes, true}, options);
}

Panel panel_from_parts(const core::Grid& grid, bool numeric, detail::Buffer<char>&& id_text,
                       detail::Buffer<std::uint32_t>&& id_end, detail::Buffer<std::uint8_t>&& cells,
                       detail::Buffer<double>&& values, detail::Buffer<double>&& weights) {
  return PanelAssembler::make(grid, numeric, std::move(id_text), std::move(id_end), std::move(cells), std::move(values),
                              std::move(weights));
}

PanelRead read_panel_in_blocks(const std::string& path, std::string_view bytes, const PanelOptions& options,
                               std::size_t block_bytes, int threads, bool* in_blocks) {
  const bool in_memory = bytes.data() != nullptr;
  return read_any(Input{path, in_memory ? Format::csv : format_of(path), bytes, in_memory}, options,
                  {block_bytes, threads}, in_blocks);
}

}  // namespace hhinc::moments
