#pragma once
// A household panel held in memory: one entry per household, sorted by id, each with a
// cell for every year of its grid (1987..2009 on the batch grid) and a value and weight
// for each year it has. Made once by read_panel and then only read, so one panel can
// serve many moment builds at once (bootstrap draws, influence terms).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <stdexcept>
#include <type_traits>
#include <string>
#include <string_view>
#include <algorithm>
#include <vector>
#if defined(__linux__)
#include <sys/mman.h>
#endif

#include "Parameters.hpp"
#include "core/Grid.hpp"
#include "moments/Covariates.hpp"
#include "platform/CommandError.hpp"

namespace hhinc::moments {

// The batch grid's years and cells (a panel's own are in Panel::grid()).
inline constexpr int nyears = param::nyears;  // year index y = 1..23, calendar year 1986 + y
inline constexpr int ncells = param::nages;   // age cells 1..36
inline constexpr int first_year = param::baseyear + 1, last_year = param::baseyear + nyears;

// The batch grid's years, cells and lags, with any first age: the moment files of such a
// grid are the batch run's, and a study records no grid.json for it.
inline bool batch_shaped(const core::Grid& g) {
  const core::Grid b = core::Grid::batch();
  return g.first_year() == b.first_year() && g.years() == b.years() && g.ages() == b.ages() && g.max_lag() == b.max_lag();
}

// The panel's failures, each with its status in the command layer's table.
enum class Status : int {
  ok = cli::exit_status::ok,
  usage = cli::exit_status::usage,                    // bad command line, a study of other moments
  changed = cli::exit_status::input_changed,          // the panel changed since the moments were made
  study_exists = cli::exit_status::other_work,        // STUDY_DIR holds another panel's study (or other options): --force
  write_failed = cli::exit_status::cannot_write,      // the study directory cannot be written
  missing_manifest = cli::exit_status::missing_file,  // no panel.json, or one that is not a manifest
  unreadable = cli::exit_status::panel_unreadable,    // the panel is missing, cannot be opened or read, or not of its format
  malformed = cli::exit_status::malformed_csv,        // unterminated quote, text after a closing quote, wrong field count
  missing_column = cli::exit_status::missing_column,  // a named column is not in the file, or appears twice
  not_a_number = cli::exit_status::not_a_number,      // text, an infinity, or a year or age that is not whole
  bad_weight = cli::exit_status::bad_weight,          // a negative or infinite weight
  duplicate = cli::exit_status::duplicate_household,  // one household twice in one year
  empty = cli::exit_status::no_rows,                  // no data rows, or none that can be used
  out_of_memory = cli::exit_status::out_of_memory,
};

// A failure with its status and one line of diagnostic (file, line or observation,
// column, what is wrong), without a program name.
class PanelError : public cli::CommandError {
public:
  PanelError(Status status, const std::string& message)
      : cli::CommandError(static_cast<int>(status), message), status_(status) {}
  Status status() const { return status_; }

private:
  Status status_;
};

enum class Format { csv, csv_gz, dta, sas7bdat, sav };
const char* format_name(Format f);

// How an age with a fraction becomes a whole age: refused, its whole years, or the nearest
// whole age with a half going down (60.5 is 60, 60.6 is 61).
enum class AgeRound { none, floor, nearest };

// A wide file: one row per household, a column per year for each of these, named by a
// pattern in which {year} stands for the calendar year's digits ("inc{year}").
struct WidePatterns {
  std::string value, age, weight;  // value empty: the file is long (a row per household and year)
  bool empty() const { return value.empty(); }
};

// Which columns to read and how ages map to cells.
struct PanelOptions {
  std::string id = "id", year = "year", age = "age", value = "value";
  std::string weight;  // empty: every row has weight 1
  int first_age = 25;  // age first_age is cell 1, first_age + ages - 1 is the last cell
  // The rest of the grid the panel is read for: years first_year .. first_year + years - 1
  // (rows of other years are dropped), `ages` age cells, moments up to lag max_lag.
  int grid_first_year = 1987, grid_years = 23, ages = 36, max_lag = 25;
  // Throws std::invalid_argument for a grid out of range. The batch grid's shape takes any
  // first age up to 200, as it always has: no grid file records it, so the grid carries
  // the nearest first age a grid holds.
  core::Grid grid() const {
    const bool batch_dims = grid_first_year == 1987 && grid_years == 23 && ages == 36 && max_lag == 25;
    return core::Grid(grid_first_year, grid_years, batch_dims ? std::min(first_age, 150) : first_age, ages, max_lag);
  }
  void set_grid(const core::Grid& g) {
    grid_first_year = g.first_year(), grid_years = g.years(), first_age = g.first_age(), ages = g.ages();
    max_lag = g.max_lag();
  }
  char sep = 0;        // CSV separator: ',', ';' or '\t'; 0 detects it from the header
  // The value's preparation: the natural log (zero and negative values dropped), or with a
  // floor > 0, the log of max(value, floor) (no value dropped for its sign).
  bool log = false;
  double log_floor = 0;
  // Ages: from a birth-year column (age = year - birth year; the age column is not read),
  // or the household's first recorded age plus the years since; how fractions round.
  std::string birth_year;
  bool age_from_first = false;
  AgeRound age_round = AgeRound::none;
  std::vector<double> missing_codes;  // numbers that mean missing, in every used numeric column
  WidePatterns wide;
  // Columns read beside the value into PanelRead::covariates: numeric controls and
  // categorical factors. A row missing one of them is dropped.
  std::vector<std::string> controls, factors;
};

namespace detail {
// A growable array of plain values. A large one is mapped pages of its own, grown and
// shrunk in place by the system: growing moves pages rather than copying them, and no
// freed copy stays behind in the heap (where a reading thread's arena would keep it).
template <class T>
class Buffer {
  static_assert(std::is_trivially_copyable_v<T>);

public:
  Buffer() = default;
  Buffer(const Buffer& o) { *this = o; }
  Buffer(Buffer&& o) noexcept { swap(o); }
  Buffer& operator=(const Buffer& o) {
    if (this != &o) {
      Buffer b;
      b.reserve(o.n_);
      if (o.n_) std::memcpy(b.p_, o.p_, o.n_ * sizeof(T));
      b.n_ = o.n_;
      swap(b);
    }
    return *this;
  }
  Buffer& operator=(Buffer&& o) noexcept {
    swap(o);
    return *this;
  }
  ~Buffer() { release(); }
  void swap(Buffer& o) noexcept {
    std::swap(p_, o.p_);
    std::swap(n_, o.n_);
    std::swap(cap_, o.cap_);
    std::swap(mapped_, o.mapped_);
  }
  T* data() { return p_; }
  const T* data() const { return p_; }
  std::size_t size() const { return n_; }
  bool empty() const { return n_ == 0; }
  T& operator[](std::size_t i) { return p_[i]; }
  const T& operator[](std::size_t i) const { return p_[i]; }
  // k more elements, each v.
  void append(std::size_t k, T v) {
    if (n_ + k > cap_) reserve(std::max(n_ + k, cap_ + cap_ / 2 + 1024));
    for (std::size_t i = 0; i < k; ++i) p_[n_ + i] = v;
    n_ += k;
  }
  void push_back(T v) { append(1, v); }
  // k more elements copied from src (not inside this buffer).
  void append(const T* src, std::size_t k) {
    if (k) std::memcpy(grow(k), src, k * sizeof(T));
  }
  // k more elements left for the caller to write: pages of a large buffer are touched
  // only as they are written.
  T* grow(std::size_t k) {
    if (n_ + k > cap_) reserve(std::max(n_ + k, cap_ + cap_ / 2 + 1024));
    n_ += k;
    return p_ + (n_ - k);
  }
  // Keeps the first k elements and gives back the rest of the storage.
  void truncate(std::size_t k) {
    if (k < n_) n_ = k;
    if (n_ < cap_) reserve_exact(n_);
  }

private:
  void reserve(std::size_t cap) {
    if (cap > cap_) reserve_exact(cap);
  }
  static constexpr std::size_t mapped_from = std::size_t{1} << 20;  // bytes
  static constexpr std::size_t page = 4096;
  static std::size_t pages(std::size_t bytes) { return (bytes + page - 1) / page * page; }
  void release() {
#if defined(__linux__)
    if (mapped_) {
      ::munmap(p_, pages(cap_ * sizeof(T)));
    } else {
      std::free(p_);
    }
#else
    std::free(p_);
#endif
    p_ = nullptr;
    cap_ = 0;
    mapped_ = false;
  }
  void reserve_exact(std::size_t cap) {
    if (cap == 0) {
      release();
      return;
    }
    if (cap > SIZE_MAX / sizeof(T) - page) throw std::bad_alloc();
    const std::size_t bytes = cap * sizeof(T);
#if defined(__linux__)
    if (bytes >= mapped_from || mapped_) {
      void* q = nullptr;
      if (mapped_) {
        q = ::mremap(p_, pages(cap_ * sizeof(T)), pages(bytes), MREMAP_MAYMOVE);
      } else {
        q = ::mmap(nullptr, pages(bytes), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (q != MAP_FAILED && n_) std::memcpy(q, p_, n_ * sizeof(T));
        if (q != MAP_FAILED) std::free(p_);
      }
      if (q == MAP_FAILED) throw std::bad_alloc();
      p_ = static_cast<T*>(q);
      cap_ = cap;
      mapped_ = true;
      return;
    }
#endif
    void* q = std::realloc(p_, bytes);
    if (!q) throw std::bad_alloc();
    p_ = static_cast<T*>(q);
    cap_ = cap;
  }
  T* p_ = nullptr;
  std::size_t n_ = 0, cap_ = 0;
  bool mapped_ = false;  // p_ from mmap (freed with munmap), else from malloc
};
}  // namespace detail

class Panel {
public:
  Panel() : Panel(core::Grid::batch()) {}
  explicit Panel(const core::Grid& g) : grid_(g) { index_grid(); }

  std::size_t households() const { return id_end_.size(); }
  bool weighted() const { return !weights_.empty(); }
  // Ids compare by numeric value when every id in the file is a number, else as text.
  bool numeric_ids() const { return numeric_ids_; }
  // The id as the file spells it (the first spelling, by text, when several equal numbers).
  std::string id(std::size_t h) const { return std::string(id_view(h)); }
  std::string_view id_view(std::size_t h) const {
    const std::size_t from = h ? id_end_[h - 1] : 0;
    return {id_text_.data() + from, id_end_[h] - from};
  }

  // The grid the panel was read for: its years are the slots, its cells the ages.
  const core::Grid& grid() const { return grid_; }
  int years() const { return years_; }
  // Moment position of (cell a, year index y, lag 0) on the grid; a in 1..ages, y in 1..years.
  std::int32_t moment_base(int a, int y) const { return base_[static_cast<std::size_t>(y * row_ + a)]; }

  // Age cell 1..ages of household h's row in year index y (1..years), 0 when it has none;
  // its value and weight (0 and 1 without a row).
  int cell(std::size_t h, int y) const { return cells_[slot(h, y)]; }
  double value(std::size_t h, int y) const {
    if (!packed_) return values_[slot(h, y)];
    return cell(h, y) ? values_[packed_at(h, y)] : 0.0;
  }
  double weight(std::size_t h, int y) const {
    if (weights_.empty()) return 1.0;
    if (!packed_) return weights_[slot(h, y)];
    return cell(h, y) ? weights_[packed_at(h, y)] : 1.0;
  }
  // Cells of household h's year slots in a row (0: no row).
  const std::uint8_t* cells(std::size_t h) const { return cells_.data() + slot(h, 1); }

  // Household h's rows with a slot for every year: cells, values (0 without a row),
  // weights (1 without a row; nullptr when unweighted). A panel read household after
  // household keeps only the values of the years each has; their slots are then laid
  // out in `room`, which the view points into.
  static constexpr int max_years = 200;  // the most a grid has
  struct Slots {
    double values[max_years], weights[max_years];
  };
  struct Rows {
    const std::uint8_t* cells;
    const double* values;
    const double* weights;
  };
  Rows rows(std::size_t h, Slots& room) const {
    const std::uint8_t* c = cells(h);
    if (!packed_) return {c, values_.data() + slot(h, 1), weights_.empty() ? nullptr : weights_.data() + slot(h, 1)};
    std::uint64_t k = start_[h];
    const bool weighted = !weights_.empty();
    for (int y = 0; y < years_; ++y) {
      if (c[y] != 0) {
        room.values[y] = values_[k];
        if (weighted) room.weights[y] = weights_[k];
        ++k;
      } else {
        room.values[y] = 0.0;
        if (weighted) room.weights[y] = 1.0;
      }
    }
    return {c, room.values, weighted ? room.weights : nullptr};
  }
  // Household h's rows fetched into the cache ahead of their use.
  void prefetch_rows(std::size_t h) const {
    __builtin_prefetch(cells(h));
    const std::size_t from = packed_ ? start_[h] : slot(h, 1);
    const std::size_t n = packed_ ? std::min<std::size_t>(years_, values_.size() - from) : years_;
    for (std::size_t y = 0; y < n; y += 8) {
      __builtin_prefetch(values_.data() + from + y);
      if (!weights_.empty()) __builtin_prefetch(weights_.data() + from + y);
    }
  }
  // Whether only the values of the years each household has are kept.
  bool packed() const { return packed_; }
  // Every year's slot kept, as a panel read in another order has them.
  void unpack() {
    unpack_where([](std::uint8_t c) { return c != 0; }, !weights_.empty());
  }

  // For the preparation that follows reading, on a copy: a row's value replaced (a
  // first-stage residual), a row dropped (trimmed). Both keep every year's slot.
  void set_value(std::size_t h, int y, double v) {
    unpack();
    values_[slot(h, y)] = v;
  }
  void drop_row(std::size_t h, int y) {
    unpack();
    cells_[slot(h, y)] = 0;
  }

private:
  friend class PanelAssembler;
  // Unpacks the values of the cells `valued` says have one (the reader marks some cells
  // that have none), with weight slots when `weighted` (a reader's packed weights may
  // still be none).
  template <class Valued>
  void unpack_where(Valued valued, bool weighted) {
    if (!packed_) return;
    const std::size_t n = households(), slots = n * static_cast<std::size_t>(years_);
    detail::Buffer<double> values, weights;
    values.append(slots, 0.0);
    if (weighted) weights.append(slots, 1.0);
    for (std::size_t h = 0; h < n; ++h) {
      std::uint64_t k = start_[h];
      for (std::size_t s = slot(h, 1), e = s + static_cast<std::size_t>(years_); s < e; ++s) {
        if (!valued(cells_[s])) continue;
        values[s] = values_[k];
        if (weighted) weights[s] = weights_[k];
        ++k;
      }
    }
    values_ = std::move(values);
    weights_ = std::move(weights);
    start_ = detail::Buffer<std::uint64_t>();
    packed_ = false;
  }
  // Where the packed value of household h's row in year index y is (the row present).
  std::size_t packed_at(std::size_t h, int y) const {
    const std::uint8_t* c = cells(h);
    std::size_t k = start_[h];
    for (int i = 0; i < y - 1; ++i) k += c[i] != 0;
    return k;
  }
  void index_grid() {
    if (grid_.years() > max_years) throw std::invalid_argument("a panel holds at most 200 years");
    years_ = grid_.years();
    row_ = grid_.ages() + 1;
    base_.assign(static_cast<std::size_t>((years_ + 1) * row_), 0);
    for (int y = 1; y <= years_; ++y)
      for (int a = 1; a <= grid_.ages(); ++a)
        base_[static_cast<std::size_t>(y * row_ + a)] = static_cast<std::int32_t>(grid_.index(a, y, 0));
  }
  std::size_t slot(std::size_t h, int y) const {
    return h * static_cast<std::size_t>(years_) + static_cast<std::size_t>(y - 1);
  }
  core::Grid grid_;
  int years_ = 0, row_ = 0;
  std::vector<std::int32_t> base_;  // moment_base by y * (ages + 1) + a
  bool numeric_ids_ = true;
  // The ids' texts end to end, and where each ends: a household's id costs its text and
  // 4 bytes, not a string of its own.
  detail::Buffer<char> id_text_;
  detail::Buffer<std::uint32_t> id_end_;
  detail::Buffer<std::uint8_t> cells_;  // households x years
  // households x years; packed: each household's values of the years with a nonzero
  // cell, in year order, from start_[h] on.
  detail::Buffer<double> values_;
  detail::Buffer<double> weights_;  // as values_, or empty
  detail::Buffer<std::uint64_t> start_;  // packed: by household
  bool packed_ = false;
};

// What reading saw. Rows read are the data rows (blank lines aside); each dropped row is
// counted under the first reason that applies, in this order.
// In a wide file a row is a household's year with any of its year's columns filled.
struct ReadCounts {
  std::uint64_t rows_read = 0, rows_used = 0;
  std::uint64_t missing = 0;       // an empty, NA, NaN, "." or Stata missing value in the id, year, age or value
  std::uint64_t missing_weight = 0;     // the weight missing
  std::uint64_t missing_covariate = 0;  // a control or factor missing
  std::uint64_t year_outside = 0;  // year outside the grid's years
  std::uint64_t age_outside = 0;   // age outside the grid's cells
  std::uint64_t infinite = 0;      // an infinite value or control
  std::uint64_t log_zero = 0, log_negative = 0;  // with --log and no floor
  std::uint64_t dropped() const {
    return missing + missing_weight + missing_covariate + year_outside + age_outside + infinite + log_zero + log_negative;
  }
  // Notes on rows kept or dropped above, not reasons of their own.
  std::uint64_t missing_declared = 0;  // rows counted missing because of a --missing code
  std::uint64_t zero_weight = 0;       // used rows of weight 0 (no pair weighted by them; still an earlier row)
  std::uint64_t floored = 0;           // used values raised to the log floor
  std::uint64_t ages_rounded = 0;      // used rows whose age had a fraction
  // The years and ages present in the file (rows with a missing one aside), for
  // diagnostics; ages as derived when derived.
  bool have_years = false, have_ages = false;
  long long year_min = 0, year_max = 0;
  double age_min = 0, age_max = 0;
};

// The file behind a panel, as later tools must find it again.
struct PanelFile {
  std::string path;  // as given
  Format format = Format::csv;
  std::uint64_t size = 0;  // bytes on disk (compressed, for .csv.gz)
  std::string sha256;      // of the bytes on disk, lower-case hex
  char sep = 0;            // the CSV separator used, 0 for other formats
  // The file's modification time (ns since the epoch) as the read began, 0 for bytes in
  // memory: a later tool that finds the file of this size and time unchanged since may
  // take a kept copy of the read instead of hashing the file again.
  std::int64_t modified_ns = 0;
};

// A value of a statistics file's value column that carries a label ("refused").
struct ValueLabel {
  double value;
  std::string label;
};

}  // namespace hhinc::moments
#include "moments/Covariates.hpp"  // NOLINT: needs the constants above
namespace hhinc::moments {

struct PanelRead {
  Panel panel;
  ReadCounts counts;
  PanelFile file;
  Covariates covariates;                  // empty without controls and factors
  std::vector<ValueLabel> value_labels;   // the value column's labels (.dta, .sav), by value
};

// What the used values look like, for the warnings of hhinc-moments: log income has a
// median of a few units and nothing near 30 (the log of 10^13).
struct ValueProfile {
  std::uint64_t used = 0;         // used values
  std::uint64_t above_30 = 0;     // of them above 30
  std::uint64_t nonpositive = 0;  // zero or negative
  double median = 0;              // of an even sample of the used values
  // The value repeated most often in the sample, and how often it and the runner-up occur.
  std::uint64_t sample = 0;
  double top_value = 0;
  std::uint64_t top_count = 0, second_count = 0;
  struct Labelled {
    double value;  // as in the file
    std::string label;
    std::uint64_t count;  // used rows carrying it
  };
  std::vector<Labelled> labelled;  // labelled values found among the used values
};
ValueProfile profile_values(const PanelRead& read, const PanelOptions& options);

// "N dropped (a missing value, b year outside 1987..2009 (the grid's years), c age outside A..B[, every
// other reason that dropped a row])".
std::string drop_summary(const ReadCounts& counts, const PanelOptions& options);

// Reads a panel file by column name: CSV (comma, semicolon or tab; quotes; CRLF; UTF-8
// BOM), gzip-compressed CSV (recognised by its first bytes), Stata .dta, SAS .sas7bdat
// or SPSS .sav/.zsav (by extension). One pass over the rows; memory grows with the
// households, not the file. Throws PanelError.
PanelRead read_panel(const std::string& path, const PanelOptions& options);

// The calendar years and whole ages of the rows read_panel would keep on a grid that took
// them all (a row's other reasons to be dropped still apply): what a grid of the panel's
// own spans. One pass over the file; with --age-from-first the ages are not known here.
struct DataRange {
  bool any = false;  // no row would be kept
  long long year_min = 0, year_max = 0, age_min = 0, age_max = 0;
};
DataRange data_range(const std::string& path, const PanelOptions& options);

// The same for CSV text already in memory (gzip-compressed or not); `name` stands for the
// file in diagnostics.
PanelRead read_panel_text(std::string_view bytes, const PanelOptions& options, const std::string& name);

}  // namespace hhinc::moments
