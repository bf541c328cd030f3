/*
 * Stores a finished panel read as one flat binary file and rebuilds it later without parsing the
 * source. The writer puts out a signature, the source's size and digest and a key of the reading
 * options, then the panel, covariates and value labels; the loader reads the same sequence, so the
 * two must change together. Out and In each remember a failure, which lets long runs of calls be
 * checked once. The loader tests every length and code before it is used and answers nullopt for
 * whatever it refuses. The study loader adds a comparison of modification times.
 */
#include "moments/PanelCache.hpp"

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <sys/stat.h>
#include <memory>
#include <type_traits>

namespace hhinc::moments {

// In PanelReader.cpp, where Panel's parts can be set.
Panel panel_from_parts(const core::Grid& grid, bool numeric, detail::Buffer<char>&& id_text,
                       detail::Buffer<std::uint32_t>&& id_end, detail::Buffer<std::uint8_t>&& cells,
                       detail::Buffer<double>&& values, detail::Buffer<double>&& weights);

namespace {

// Changes with the layout below; the byte order check keeps files of another machine out.
constexpr char magic[] = "hhinc panel cache 2\n";
// Written in the machine's own order: a little-endian file read on a big-endian machine gives
// 0x0807060504030201 and is refused.
constexpr std::uint64_t byte_order = 0x0102030405060708ull;

// Every reading option, as text: two reads with the same key give the same panel.
// A new PanelOptions field goes here too.
std::string options_key(const PanelOptions& o) {
  std::string k;
  // The length in front keeps neighbouring texts apart whatever characters they hold: "a;b"
  // becomes "3:a;b;" and an empty name "0:;".
  const auto text = [&](const std::string& s) { k += std::to_string(s.size()) + ":" + s + ";"; };
  const auto number = [&](double v) {
    char t[40];
    // Hexadecimal floating point is exact, so doubles that differ in their last bit still give
    // different keys.
    std::snprintf(t, sizeof t, "%a;", v);
    k += t;
  };
  for (const std::string* s : {&o.id, &o.year, &o.age, &o.value, &o.weight, &o.birth_year, &o.wide.value, &o.wide.age,
                               &o.wide.weight})
    text(*s);
  k += std::to_string(o.grid_first_year) + ";" + std::to_string(o.grid_years) + ";" + std::to_string(o.ages) + ";" +
       std::to_string(o.max_lag) + ";";
  k += std::to_string(o.first_age) + ";" + std::to_string(static_cast<int>(o.sep)) + ";" + (o.log ? "log;" : "level;");
  number(o.log_floor);
  k += std::string(o.age_from_first ? "first;" : "own;") + std::to_string(static_cast<int>(o.age_round)) + ";";
  // The count in front of each list shows where it ends: one control "a" and no factor gives
  // "1;1:a;0;", the reverse "0;1;1:a;".
  k += std::to_string(o.missing_codes.size()) + ";";
  for (double c : o.missing_codes) number(c);
  k += std::to_string(o.controls.size()) + ";";
  for (const std::string& c : o.controls) text(c);
  k += std::to_string(o.factors.size()) + ";";
  for (const std::string& f : o.factors) text(f);
  return k;
}

struct Closer {
  void operator()(std::FILE* f) const { std::fclose(f); }
};

// A failed write clears ok_ for good, and later calls cannot set it again; the caller must ask
// ok() before keeping the file.
class Out {
public:
  explicit Out(std::FILE* f) : f_(f) {}
  void bytes(const void* p, std::size_t n) {
    // The test of n matters for empty vectors, whose data() may be null.
    if (n && std::fwrite(p, 1, n, f_) != n) ok_ = false;
  }
  template <class T>
  void pod(const T& v) {
    static_assert(std::is_trivially_copyable_v<T>);
    bytes(&v, sizeof v);
  }
  void text(std::string_view s) {
    pod(static_cast<std::uint64_t>(s.size()));
    bytes(s.data(), s.size());
  }
  template <class T>
  void array(const std::vector<T>& v) {
    pod(static_cast<std::uint64_t>(v.size()));
    bytes(v.data(), v.size() * sizeof(T));
  }
  bool ok() const { return ok_; }

private:
  std::FILE* f_;
  bool ok_ = true;
};

// Reads what Out wrote; any shortfall or absurd length makes it fail for good.
class In {
public:
  In(std::FILE* f, std::uint64_t size) : f_(f), left_(size) {}
  bool bytes(void* p, std::size_t n) {
    // The budget is compared before reading, so no call goes past the size given at construction,
    // and after one failure nothing more is read.
    if (!ok_ || n > left_ || (n && std::fread(p, 1, n, f_) != n)) return ok_ = false;
    left_ -= n;
    return true;
  }
  template <class T>
  bool pod(T& v) {
    return bytes(&v, sizeof v);
  }
  bool length(std::uint64_t& n, std::size_t each) {
    // Here each is the fewest bytes one element takes. Dividing avoids an overflowing product:
    // with 100 bytes left after the count and each 8, n may be at most 12. Callers can then resize
    // to n without a corrupt count asking for memory out of proportion to the file.
    return pod(n) && each > 0 && n <= left_ / each ? true : (ok_ = false);
  }
  bool text(std::string& s) {
    std::uint64_t n = 0;
    if (!length(n, 1)) return false;
    s.resize(n);
    return bytes(s.data(), n);
  }
  template <class T>
  bool array(std::vector<T>& v) {
    std::uint64_t n = 0;
    if (!length(n, sizeof(T))) return false;
    v.resize(n);
    return bytes(v.data(), n * sizeof(T));
  }
  template <class T>
  bool buffer(detail::Buffer<T>& b, std::uint64_t n) {
    // No count is stored before these arrays; n comes from the caller and is bounded here before
    // memory is taken.
    if (!ok_ || n > left_ / sizeof(T)) return ok_ = false;
    b.append(n, T{});
    return bytes(b.data(), n * sizeof(T));
  }
  bool ok() const { return ok_; }
  bool at_end() const { return ok_ && left_ == 0; }

private:
  std::FILE* f_;
  std::uint64_t left_;
  bool ok_ = true;
};

}  // namespace

void write_panel_cache(const std::string& path, const PanelRead& read, const PanelOptions& options) {
  const std::string tmp = path + ".tmp";
  std::unique_ptr<std::FILE, Closer> f(std::fopen(tmp.c_str(), "wb"));
  const auto fail = [&] {
    // errno is saved first because remove may change it; when it is 0, the message falls back to
    // EIO.
    const int e = errno;
    std::remove(tmp.c_str());
    throw PanelError(Status::write_failed, "cannot write " + path + ": " + std::strerror(e ? e : EIO));
  };
  if (!f) fail();
  Out out(f.get());
  // The terminating zero is left out, so 20 bytes are written; the loader's array has the same
  // size.
  out.bytes(magic, sizeof magic - 1);
  out.pod(byte_order);
  // Size, digest and key precede the panel, so the loader can turn down a cache of another read
  // before loading any of it.
  out.pod(read.file.size);
  out.text(read.file.sha256);
  out.text(options_key(options));
  out.text(read.file.path);
  out.pod(static_cast<int>(read.file.format));
  out.pod(read.file.sep);
  out.pod(read.file.modified_ns);
  out.pod(read.counts);
  const Panel& p = read.panel;
  const std::uint64_t n = p.households(), slots = n * static_cast<std::uint64_t>(p.years());
  out.pod(n);
  out.pod(static_cast<std::uint8_t>(p.numeric_ids()));
  out.pod(static_cast<std::uint8_t>(p.weighted()));
  for (std::size_t h = 0; h < n; ++h) out.text(p.id_view(h));
  if (n) {
    // Every year's slot, packed or not: a cache is the same bytes whatever order the
    // file had.
    const std::size_t years = static_cast<std::size_t>(p.years());
    Panel::Slots room;
    out.bytes(p.cells(0), slots);
    // All values go before all weights, since the loader fills each buffer with a single read.
    for (std::size_t h = 0; h < n; ++h) out.bytes(p.rows(h, room).values, years * sizeof(double));
    if (p.weighted())
      for (std::size_t h = 0; h < n; ++h) out.bytes(p.rows(h, room).weights, years * sizeof(double));
  }
  const Covariates& c = read.covariates;
  out.pod(static_cast<std::uint64_t>(c.factor_levels.size()));
  for (const auto& levels : c.factor_levels) {
    out.pod(static_cast<std::uint64_t>(levels.size()));
    for (const std::string& l : levels) out.text(l);
  }
  out.array(c.controls);
  out.array(c.factors);
  out.pod(static_cast<std::uint64_t>(read.value_labels.size()));
  for (const ValueLabel& l : read.value_labels) {
    out.pod(l.value);
    out.text(l.label);
  }
  // Buffered bytes may fail only when flushed, so ok() alone does not prove that they were
  // written.
  if (!out.ok() || std::fflush(f.get()) != 0) fail();
  // release() gives up ownership first; otherwise Closer would close the same stream again.
  if (std::fclose(f.release()) != 0) fail();
  if (std::rename(tmp.c_str(), path.c_str()) != 0) fail();
}

std::optional<PanelRead> load_panel_cache(const std::string& path, const PanelOptions& options, std::uint64_t size,
                                          const std::string& sha256) {
  std::unique_ptr<std::FILE, Closer> f(std::fopen(path.c_str(), "rb"));
  if (!f || std::fseek(f.get(), 0, SEEK_END) != 0) return std::nullopt;
  // The file's length becomes In's budget, against which every stored length is measured.
  const long end = std::ftell(f.get());
  if (end < 0 || std::fseek(f.get(), 0, SEEK_SET) != 0) return std::nullopt;
  In in(f.get(), static_cast<std::uint64_t>(end));
  char m[sizeof magic - 1];
  std::uint64_t order = 0, file_size = 0;
  std::string sha, key;
  if (!in.bytes(m, sizeof m) || std::memcmp(m, magic, sizeof m) != 0 || !in.pod(order) || order != byte_order ||
      !in.pod(file_size) || !in.text(sha) || !in.text(key))
    return std::nullopt;
  if (file_size != size || sha != sha256 || key != options_key(options)) return std::nullopt;
  PanelRead r;
  std::uint64_t n = 0;
  std::uint8_t numeric = 0, weighted = 0;
  int format = 0;
  // Kept as raw bytes until the two flags are known to be 0 or 1: a bool holding another value
  // must not be read.
  unsigned char counts[sizeof(ReadCounts)];
  // Results are ignored from here to the weighted flag because In stays failed; ok() is asked
  // before any of these fields is used.
  in.text(r.file.path);
  in.pod(format);
  in.pod(r.file.sep);
  in.pod(r.file.modified_ns);
  in.bytes(counts, sizeof counts);
  in.pod(n);
  in.pod(numeric);
  in.pod(weighted);
  core::Grid grid = core::Grid::batch();
  try {
    grid = options.grid();
  } catch (const std::invalid_argument&) {
    return std::nullopt;
  }
  const std::uint64_t years = static_cast<std::uint64_t>(grid.years());
  // Each slot has at least its one-byte cell in the file, which bounds n and keeps n * years from
  // overflowing: with 23 years, a 2300-byte file allows at most 100 households.
  if (!in.ok() || n > static_cast<std::uint64_t>(end) / years || numeric > 1 || weighted > 1 ||
      format < static_cast<int>(Format::csv) || format > static_cast<int>(Format::sav) ||
      counts[offsetof(ReadCounts, have_years)] > 1 || counts[offsetof(ReadCounts, have_ages)] > 1)
    return std::nullopt;
  r.file.format = static_cast<Format>(format);
  std::memcpy(&r.counts, counts, sizeof counts);
  // The ids into one arena, each as the reader keeps them.
  detail::Buffer<char> id_text;
  // Where each id stops in id_text: ids "12" and "345" give 2 and 5. The ends are 32-bit, hence
  // the limit on the arena's size below.
  detail::Buffer<std::uint32_t> id_end;
  for (std::uint64_t h = 0; h < n && in.ok(); ++h) {
    std::uint64_t len = 0;
    if (!in.length(len, 1) || id_text.size() + len > UINT32_MAX) return std::nullopt;
    if (!in.bytes(id_text.grow(len), len)) return std::nullopt;
    id_end.push_back(static_cast<std::uint32_t>(id_text.size()));
  }
  detail::Buffer<std::uint8_t> cells;
  detail::Buffer<double> values, weights;
  in.buffer(cells, n * years);
  in.buffer(values, n * years);
  if (weighted) in.buffer(weights, n * years);
  std::uint64_t nf = 0;
  // A factor takes at least the eight bytes of its level count, and a level at least those of its
  // text length, so both resizes stay within the file's size.
  if (!in.length(nf, sizeof(std::uint64_t))) return std::nullopt;
  r.covariates.factor_levels.resize(nf);
  for (auto& levels : r.covariates.factor_levels) {
    std::uint64_t k = 0;
    if (!in.length(k, sizeof(std::uint64_t))) return std::nullopt;
    levels.resize(k);
    for (std::string& l : levels) in.text(l);
  }
  in.array(r.covariates.controls);
  in.array(r.covariates.factors);
  std::uint64_t nl = 0;
  if (!in.length(nl, sizeof(double) + sizeof(std::uint64_t))) return std::nullopt;
  r.value_labels.resize(nl);
  for (ValueLabel& l : r.value_labels) in.pod(l.value), in.text(l.label);
  // Catches both bytes left over and any earlier failure whose result was ignored.
  if (!in.at_end()) return std::nullopt;
  // Not a panel this reader made with these options: refused rather than trusted.
  for (std::size_t i = 0; i < cells.size(); ++i)
    if (cells[i] > grid.ages()) return std::nullopt;
  // Covariates have one entry per slot and column: 10 households, 23 years and 2 controls need 460
  // values.
  const std::size_t slots = static_cast<std::size_t>(n * years), nc = options.controls.size();
  if (r.covariates.controls.size() != slots * nc || r.covariates.factors.size() != slots * nf ||
      nf != options.factors.size())
    return std::nullopt;
  // Factors lie side by side within a slot, so with nf = 2 entry 5 belongs to factor 1. With nf =
  // 0 the size check above leaves the array empty and the remainder is never taken. Code -1 stands
  // for no level.
  for (std::size_t i = 0; i < r.covariates.factors.size(); ++i) {
    const std::int32_t code = r.covariates.factors[i];
    if (code < -1 || code >= static_cast<std::int64_t>(r.covariates.factor_levels[i % nf].size())) return std::nullopt;
  }
  r.file.size = file_size;
  r.file.sha256 = sha;
  // Names come from the caller's options, which the matching key has shown to be those of the
  // stored read.
  r.covariates.control_names = options.controls;
  r.covariates.factor_names = options.factors;
  r.covariates.years = grid.years();
  r.panel = panel_from_parts(grid, numeric, std::move(id_text), std::move(id_end), std::move(cells), std::move(values),
                             std::move(weights));
  return r;
}

std::optional<PanelRead> load_study_cache(const Manifest& m, const std::string& study_dir, const std::string& given) {
  std::optional<PanelRead> r =
      load_panel_cache(study::Study(study_dir).panel_cache_file().string(), m.panel, m.size, m.sha256);
  // A time of 0 cannot vouch for an unchanged file, so such a cache is not used here.
  if (!r || r->file.modified_ns == 0 || r->file.format != m.format) return std::nullopt;
  for (const std::string& c : panel_candidates(m, study_dir, given)) {
    struct stat st {};
    // A place that is missing, not a regular file or of another size is passed over, and the next
    // one is tried.
    if (::stat(c.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_size) != m.size) continue;
    // Nanoseconds, computed as the reader does so that equality is exact: 2 s and 5 ns give
    // 2000000005.
    const std::int64_t modified = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    if (modified == r->file.modified_ns) {
      // The stored path may name where the panel was when cached; the place just matched replaces
      // it.
      r->file.path = c;
      return r;
    }
  }
  return std::nullopt;
}

}  // namespace hhinc::moments
