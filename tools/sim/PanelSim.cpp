/*
 * Simulates household income panels from a model's parameter vector and writes them as CSV, gzip
 * CSV or Stata files. One simulator draws household by household and hands each surveyed row to a
 * callback; the batch version only builds its layout and calls it. The file writers pass such a
 * callback down, so CSV rows stream to disk while Stata rows are collected first. All randomness
 * comes from one generator seeded once per panel, so the order and number of draws are part of the
 * result: adding or moving one changes the values that follow.
 */
#include "sim/PanelSim.hpp"

#include <readstat.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <random>
#include <stdexcept>

#include "ParameterVector.hpp"
#include "model/Layout.hpp"

namespace hhinc::sim {

namespace {

// Uniform (0, 1) and standard normal draws from a generator whose sequence the C++
// standard fixes; the normals come in Box-Muller pairs.
class Draws {
public:
  explicit Draws(std::uint64_t seed) : gen_(seed) {}
  // The top 53 bits fill a double's precision, and the added half keeps the result above 0 (the
  // smallest is 2 to the power -54), so the logarithm in normal() stays finite.
  double uniform() { return (static_cast<double>(gen_() >> 11) + 0.5) * 0x1.0p-53; }
  double normal() {
    if (have_spare_) {
      have_spare_ = false;
      return spare_;
    }
    // Separate declarators are evaluated in order, so the radius always takes the first uniform
    // and the angle the second.
    const double r = std::sqrt(-2.0 * std::log(uniform())), angle = 2.0 * M_PI * uniform();
    spare_ = r * std::sin(angle);
    have_spare_ = true;
    return r * std::cos(angle);
  }

private:
  std::mt19937_64 gen_;
  double spare_ = 0;
  bool have_spare_ = false;
};

// The reason is read from errno, so call this right after the failing step, before another call
// can change it.
[[noreturn]] void write_failed(const std::string& path) {
  throw std::runtime_error("cannot write " + path + ": " + std::strerror(errno));
}

// Rows as CSV text, to a plain or a gzip file.
class CsvOut {
public:
  CsvOut(const std::string& path, bool gz) : path_(path), gz_(gz) {
    if (gz_) {
      z_ = gzopen(path.c_str(), "wb6");
      if (!z_ || gzbuffer(z_, 1 << 20) != 0) write_failed(path);
    } else {
      f_ = std::fopen(path.c_str(), "w");
      if (!f_) write_failed(path);
    }
    // A flush follows the row that reaches chunk, so the buffer needs room for one row beyond it:
    // at most 20 + 11 + 11 + 24 characters and 4 separators, 70 in all.
    buf_.reserve(chunk + 128);
    buf_ = "id,year,age,value\n";
  }
  // Closes what an exception left open and ignores errors, since a destructor should not throw;
  // close() is what reports them.
  ~CsvOut() {
    if (f_) std::fclose(f_);
    if (z_) gzclose(z_);
  }
  void row(const PanelRow& r) {
    put(r.id, ',');
    put(r.year, ',');
    put(r.age, ',');
    put(r.value, '\n');  // shortest text that reads back exactly
    if (buf_.size() >= chunk) flush();
  }
  void close() {
    flush();
    if (f_) {
      // The member is cleared first because a failed fclose still ends the stream, and the
      // destructor must not close it again.
      std::FILE* f = f_;
      f_ = nullptr;
      if (std::fclose(f) != 0) write_failed(path_);
    }
    if (z_) {
      gzFile z = z_;
      z_ = nullptr;
      if (gzclose(z) != Z_OK) write_failed(path_);
    }
  }

private:
  static constexpr std::size_t chunk = 1 << 20;
  template <class T>
  void put(T v, char after) {
    char t[40];
    // to_chars ignores the locale, so the decimal mark is a point, and writes no terminating zero,
    // so r.ptr marks the end.
    const auto r = std::to_chars(t, t + sizeof t, v);
    buf_.append(t, r.ec == std::errc() ? r.ptr : t);
    buf_ += after;
  }
  void flush() {
    if (buf_.empty()) return;
    const bool ok = gz_ ? gzwrite(z_, buf_.data(), static_cast<unsigned>(buf_.size())) == static_cast<int>(buf_.size())
                        : std::fwrite(buf_.data(), 1, buf_.size(), f_) == buf_.size();
    if (!ok) write_failed(path_);
    buf_.clear();
  }
  std::string path_;
  bool gz_;
  std::FILE* f_ = nullptr;
  gzFile z_ = nullptr;
  std::string buf_;
};

// ReadStat's output callback: a short count returned here is how a failed write reaches rc in
// write_dta.
ssize_t to_file(const void* data, size_t len, void* ctx) {
  return static_cast<ssize_t>(std::fwrite(data, 1, len, static_cast<std::FILE*>(ctx)));
}

// A Stata file through ReadStat's writer: id long, year and age int, value double.
void write_dta(const std::string& path, const std::vector<PanelRow>& rows) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) write_failed(path);
  readstat_writer_t* w = readstat_writer_init();
  readstat_set_data_writer(w, to_file);
  readstat_variable_t* vid = readstat_add_variable(w, "id", READSTAT_TYPE_INT32, 0);
  readstat_variable_t* vyear = readstat_add_variable(w, "year", READSTAT_TYPE_INT16, 0);
  readstat_variable_t* vage = readstat_add_variable(w, "age", READSTAT_TYPE_INT16, 0);
  readstat_variable_t* vvalue = readstat_add_variable(w, "value", READSTAT_TYPE_DOUBLE, 0);
  readstat_error_t rc = readstat_begin_writing_dta(w, f, static_cast<long>(rows.size()));
  // The first error stops the loop and stays in rc, so the writer is freed and the file closed
  // before anything is thrown.
  for (std::size_t i = 0; rc == READSTAT_OK && i < rows.size(); ++i) {
    const PanelRow& r = rows[i];
    rc = readstat_begin_row(w);
    if (rc == READSTAT_OK) rc = readstat_insert_int32_value(w, vid, static_cast<std::int32_t>(r.id));
    if (rc == READSTAT_OK) rc = readstat_insert_int16_value(w, vyear, static_cast<std::int16_t>(r.year));
    if (rc == READSTAT_OK) rc = readstat_insert_int16_value(w, vage, static_cast<std::int16_t>(r.age));
    if (rc == READSTAT_OK) rc = readstat_insert_double_value(w, vvalue, r.value);
    if (rc == READSTAT_OK) rc = readstat_end_row(w);
  }
  if (rc == READSTAT_OK) rc = readstat_end_writing(w);
  readstat_writer_free(w);
  const bool closed = std::fclose(f) == 0;
  if (rc != READSTAT_OK) throw std::runtime_error("cannot write " + path + ": " + readstat_error_message(rc));
  if (!closed) write_failed(path);
}

}  // namespace

void simulate_model_panel(const model::Layout& L, std::span<const double> x, const PanelSimOptions& o,
                          const std::function<void(const PanelRow&)>& emit) {
  const core::Grid& g = L.grid();
  const int A = g.ages(), Y = g.years();
  if (x.size() != L.size()) throw std::invalid_argument("simulate: parameter vector of the wrong length");
  // A negative index marks a parameter the model lacks; it reads as 0, which drops its term.
  auto at = [&](int i) { return i >= 0 ? x[static_cast<std::size_t>(i)] : 0.0; };
  auto sd_of = [&](const model::ShockIndex& ix, int y) {
    const int f = ix.factor[static_cast<std::size_t>(y)];
    const double level = x[static_cast<std::size_t>(ix.level[static_cast<std::size_t>(y)])];
    return std::fabs(f >= 0 ? level * x[static_cast<std::size_t>(f)] : level);
  };
  const double rho = at(L.rho);
  const double th1 = at(L.theta[1]), th2 = at(L.theta[2]);
  std::vector<double> sdfe(static_cast<std::size_t>(Y + 1)), sdeta(sdfe.size()), sdeps(sdfe.size());
  for (int y = 1; y <= Y; ++y) {
    // The model's fixed-effect covariance is the product of the two years' sds taken
    // positive, so the fixed effect scales with |b0 p(y)|.
    double p;
    if (L.model_spec().fe_degree == 4)
      p = xvec::year_profile(at(L.b[1]), at(L.b[2]), at(L.b[3]), at(L.b[4]), y);
    else {
      p = 1.0;
      double tp = 1.0;
      // tp runs through the powers of y - 1: for y = 3 and degree 2 it is 2, then 4, so p = 1 + 2
      // b1 + 4 b2. Degree 0 leaves p at 1.
      for (int d = 1; d <= L.model_spec().fe_degree; ++d) tp *= y - 1, p += at(L.b[d]) * tp;
    }
    sdfe[static_cast<std::size_t>(y)] = std::fabs(at(L.b[0]) * p);
    sdeta[static_cast<std::size_t>(y)] = sd_of(L.eta, y);
    sdeps[static_cast<std::size_t>(y)] = sd_of(L.eps, y);
  }
  // The individual slope, drawn as covph alpha + sqrt(vph - covph^2) v, so that
  // var beta = vph and cov(alpha, beta) = covph (vph must reach covph^2).
  const bool rg = L.vph >= 0;
  const double vph = at(L.vph), covph = at(L.covph);
  // Written as a negated comparison so that a NaN is refused too. With vph 0.0004 and covph 0.01
  // the slope's own part has variance 0.0003.
  if (rg && !(vph >= covph * covph))
    throw std::invalid_argument("simulate: vph must be at least covph^2 for the slope to have a variance");
  const double slope_sd = rg ? std::sqrt(vph - covph * covph) : 0.0;
  const double sdz0 = L.vz0 >= 0 ? std::sqrt(std::max(0.0, at(L.vz0))) : 0.0;
  const bool age_terms = L.epsage[1] >= 0 || L.epsage[2] >= 0;
  const int cohorts = A + Y - 1;
  const int baseyear = g.first_year() - 1;
  Draws d(o.seed);
  for (std::int64_t id = 1; id <= o.households; ++id) {
    // Each age cell and year pair belongs to exactly one cohort. With 36 ages and 23 years there
    // are 58: id 1 starts at -34 and is seen only in year 1 at its last age, id 58 starts at 23
    // and is seen only at age cell 1, and id 59 repeats id 1's cohort.
    const int start = static_cast<int>((id - 1) % cohorts) - (A - 2);  // year index of age cell 1
    const int last = std::min(start + A - 1, Y);
    const double alpha = d.normal();
    // The slope and z0 take a draw only when the model has them, so a model without them keeps its
    // sequence.
    const double beta = rg ? covph * alpha + slope_sd * d.normal() : 0.0;
    const double z0 = L.vz0 >= 0 ? sdz0 * d.normal() : 0.0;
    double z = 0, e1 = 0, e2 = 0;  // no shocks before age cell 1
    for (int t = start; t <= last; ++t) {
      const int yy = std::max(t, 1);  // years before the sample take year 1's sds
      const int a = t - start + 1;
      double se = sdeps[static_cast<std::size_t>(yy)];
      if (age_terms) {
        const double ta = a - 1;
        se = std::sqrt(std::max(0.0, se * se + at(L.epsage[1]) * ta + at(L.epsage[2]) * (ta * ta)));
      }
      const double eta = sdeta[static_cast<std::size_t>(yy)] * d.normal(), eps = se * d.normal();
      z = t == start ? (L.vz0 >= 0 ? z0 + eta : eta) : rho * z + eta;
      const double u = (eps + th1 * e1) + th2 * e2;
      // The lags shift after u has used them, and e2 takes the old e1 before it is overwritten.
      e2 = e1;
      e1 = eps;
      // Years before the sample only build up z and the lagged shocks; skipping here also means
      // that no household can leave before year 1.
      if (t < 1) continue;
      const int year = baseyear + t;
      double fe = alpha * sdfe[static_cast<std::size_t>(t)];
      if (rg) fe = fe + beta * (a - 1);
      // With a cutoff of 1997, 1997 and 1998 are surveyed and 1999 is not; the shocks of a skipped
      // year have still moved the process on.
      if (!(o.biennial_after > 0 && year > o.biennial_after && year % 2 != 0))
        emit({id, year, g.first_age() + (t - start), (fe + z) + u});
      // Tested after the row, so the household's first sample year is never lost to attrition.
      // Without attrition no uniform is drawn, which leaves the sequence untouched.
      if (o.attrition > 0 && d.uniform() < o.attrition) break;
    }
  }
}

void simulate_panel(const std::vector<double>& x, const PanelSimOptions& o, const std::function<void(const PanelRow&)>& emit) {
  // The option first_age takes effect here, through the grid, because simulate_model_panel reads
  // the age from the grid alone.
  const model::Layout batch(model::ModelSpec::batch(),
                            core::Grid(param::baseyear + 1, param::nyears, o.first_age, param::nages, param::nlags));
  simulate_model_panel(batch, x, o, emit);
}

namespace {

// The panel file of rows drawn by `draw`, in the options' format.
std::string write_rows(const std::string& study_dir, const PanelSimOptions& o,
                       const std::function<void(const std::function<void(const PanelRow&)>&)>& draw) {
  std::error_code ec;
  std::filesystem::create_directories(study_dir, ec);
  if (ec) {
    // Carries the error code over to errno, where write_failed looks for the reason.
    errno = ec.value();
    write_failed(study_dir);
  }
  const char* ext = o.format == PanelFormat::csv ? "csv" : o.format == PanelFormat::csv_gz ? "csv.gz" : "dta";
  const std::string path = study_dir + "/panel." + ext;
  if (o.format == PanelFormat::dta) {
    // Checked before drawing, because write_dta narrows ids to 32 bits.
    if (o.households > INT32_MAX) throw std::runtime_error("a Stata panel holds at most 2147483647 households");
    std::vector<PanelRow> rows;
    draw([&](const PanelRow& r) { rows.push_back(r); });
    write_dta(path, rows);
  } else {
    CsvOut out(path, o.format == PanelFormat::csv_gz);
    draw([&](const PanelRow& r) { out.row(r); });
    // Closing explicitly lets a failure of the last flush reach the caller.
    out.close();
  }
  return path;
}

}  // namespace

std::string write_panel(const std::string& study_dir, const std::vector<double>& x, const PanelSimOptions& o) {
  return write_rows(study_dir, o, [&](const std::function<void(const PanelRow&)>& row) { simulate_panel(x, o, row); });
}

std::string write_model_panel(const std::string& study_dir, const model::Layout& layout, std::span<const double> x,
                              const PanelSimOptions& o) {
  return write_rows(study_dir, o,
                    [&](const std::function<void(const PanelRow&)>& row) { simulate_model_panel(layout, x, o, row); });
}

}  // namespace hhinc::sim
