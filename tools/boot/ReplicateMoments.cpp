/*
 * Turns byte counts of how often each household was drawn into the moments of up to 16 replicates
 * at a time. The constructor groups households with identical cell bytes, copies their shifted
 * values into contiguous blocks and lists each group's pairs. sums() runs a plain or a weighted
 * kernel over each group, one column per total and one lane per replicate, then scatters the
 * columns onto the moments. moments() divides one replicate's sums out and adds the shifts back.
 * Both are const and work in local buffers, so threads can share one table with separate outputs.
 */
#include "boot/ReplicateMoments.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>

namespace hhinc::boot {

using moments::Centering;

namespace {

constexpr int L = lanes;

// The same loops compiled for three vector widths, chosen when the program runs. Every
// sum is one lane's own sequence of separate multiplies and adds (no fused multiply-add:
// -ffp-contract=off), so each width gives the same bits.
#if defined(__x86_64__) && !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
#define HHINC_VECTOR_CLONES __attribute__((target_clones("avx512f", "avx2", "default")))
#else
#define HHINC_VECTOR_CLONES
#endif

// Unweighted households of one pattern: acc holds, lanes wide, the multiplicity total,
// the T levels and the pairs' products. H households at a time: each accumulator is
// loaded once and takes their H terms in household order, the sums of one household at
// a time (a zero term adds exactly nothing: no sum is ever -0).
template <int H>
inline __attribute__((always_inline)) void plain_step(const double* x, int years, const std::uint8_t* later,
                                                       const std::uint8_t* earlier, int pairs, const std::uint8_t* mult,
                                                       double* acc) {
  // The counts are widened to double once, because this H x L block multiplies each column below.
  double m[H][L];
  for (int h = 0; h < H; ++h)
    for (int j = 0; j < L; ++j) m[h][j] = mult[h * L + j];
  double* a = acc;
  for (int j = 0; j < L; ++j) {
    double s = a[j];
    for (int h = 0; h < H; ++h) s += m[h][j];
    a[j] = s;
  }
  // The pointer walks the columns in the order sums() reads them: with 3 years and 2 pairs, column
  // 0 is the count, 1 to 3 the levels, 4 and 5 the products.
  a += L;
  for (int t = 0; t < years; ++t, a += L) {
    double v[H];
    for (int h = 0; h < H; ++h) v[h] = x[h * years + t];
    for (int j = 0; j < L; ++j) {
      double s = a[j];
      for (int h = 0; h < H; ++h) s += m[h][j] * v[h];
      a[j] = s;
    }
  }
  for (int p = 0; p < pairs; ++p, a += L) {
    double q[H];
    // later and earlier index the household's present rows, not calendar years; x holds no gaps
    // for missing years.
    for (int h = 0; h < H; ++h) q[h] = x[h * years + later[p]] * x[h * years + earlier[p]];
    for (int j = 0; j < L; ++j) {
      double s = a[j];
      for (int h = 0; h < H; ++h) s += m[h][j] * q[h];
      a[j] = s;
    }
  }
}

HHINC_VECTOR_CLONES
void accumulate_plain(const double* x, int years, const std::uint8_t* later, const std::uint8_t* earlier, int pairs,
                      const std::uint8_t* mult, std::size_t households, double* acc) {
  std::size_t i = 0;
  // The pointers advance in the loop header, so a block skipped for zero counts still moves them.
  // 10 households take two steps of four here and two single steps below.
  for (; i + 4 <= households; i += 4, x += 4 * years, mult += 4 * L) {
    unsigned any = 0;
    for (int j = 0; j < 4 * L; ++j) any |= mult[j];
    if (any != 0) plain_step<4>(x, years, later, earlier, pairs, mult, acc);
  }
  for (; i < households; ++i, x += years, mult += L) {
    unsigned any = 0;
    for (int j = 0; j < L; ++j) any |= mult[j];
    if (any != 0) plain_step<1>(x, years, later, earlier, pairs, mult, acc);
  }
}

// Weighted households of one pattern: per year the pairs of positive weight, w, w^2 and
// w x of the later row; per pair w z and w x z (w of the later row).
HHINC_VECTOR_CLONES
void accumulate_weighted(const double* x, const double* w, int years, const std::uint8_t* later,
                         const std::uint8_t* earlier, int pairs, const std::uint8_t* mult, std::size_t households,
                         double* acc) {
  // Columns follow the order of the loops: with 3 years and 2 pairs, 0 to 2 count, 3 to 5 hold w,
  // 6 to 8 w^2, 9 to 11 w x, 12 and 13 w z, 14 and 15 w x z. sums() depends on this order.
  for (std::size_t i = 0; i < households; ++i, x += years, w += years, mult += L) {
    double m[L];
    unsigned any = 0;
    for (int j = 0; j < L; ++j) {
      any |= mult[j];
      m[j] = mult[j];
    }
    if (any == 0) continue;
    double* a = acc;
    for (int t = 0; t < years; ++t, a += L) {
      // A row of weight zero adds nothing to the number of pairs, however often its household is
      // drawn.
      const double c = w[t] > 0 ? 1.0 : 0.0;
      for (int j = 0; j < L; ++j) a[j] += m[j] * c;
    }
    for (int t = 0; t < years; ++t, a += L) {
      const double v = w[t];
      for (int j = 0; j < L; ++j) a[j] += m[j] * v;
    }
    for (int t = 0; t < years; ++t, a += L) {
      const double v = w[t] * w[t];
      for (int j = 0; j < L; ++j) a[j] += m[j] * v;
    }
    for (int t = 0; t < years; ++t, a += L) {
      const double v = w[t] * x[t];
      for (int j = 0; j < L; ++j) a[j] += m[j] * v;
    }
    for (int p = 0; p < pairs; ++p, a += L) {
      // The weight comes from one row and the value from another, so this sum needs a column per
      // pair; w x above needs just one per year.
      const double v = w[later[p]] * x[earlier[p]];
      for (int j = 0; j < L; ++j) a[j] += m[j] * v;
    }
    for (int p = 0; p < pairs; ++p, a += L) {
      const double v = w[later[p]] * (x[later[p]] * x[earlier[p]]);
      for (int j = 0; j < L; ++j) a[j] += m[j] * v;
    }
  }
}

// Values (so their shifted forms) and weights stay far from overflow, so that a product of two of them
// with a zero multiplicity is exactly zero (never 0 times infinity).
constexpr double value_limit = ReplicateMoments::value_limit;

}  // namespace

// Both centerings can be finished from the sums after the pass: cell subtracts the product of the
// means in moments(), none subtracts nothing.
bool ReplicateMoments::applies(const moments::MomentOptions& options) {
  return options.center == Centering::cell || options.center == Centering::none;
}

// Two passes over the households: the first finds the groups and their sizes, the second copies
// values to offsets worked out in between. Both must visit households in panel order, so that
// places within a group follow it.
ReplicateMoments::ReplicateMoments(const moments::Panel& panel, const moments::MomentOptions& options)
    : options_(options), weighted_(panel.weighted()), moments_(panel.grid().moments()), design_(panel.grid()) {
  if (!applies(options)) throw std::invalid_argument("ReplicateMoments: options that change the values per replicate");
  const std::size_t n = panel.households();
  const int nyears = panel.years();
  const core::Grid& grid = panel.grid();
  // Each year's mean value, the shift that keeps the centered sums small.
  std::vector<double> shift(static_cast<std::size_t>(nyears + 1), 0.0);
  // Without centering the shift must stay 0, since the mean of x z changes when x or z is shifted;
  // a centered moment does not, apart from rounding. The means are of the whole panel and
  // unweighted, so one copy of the values serves every replicate.
  if (options.center == Centering::cell) {
    std::vector<double> total(shift.size(), 0.0);
    std::vector<std::uint64_t> rows(shift.size(), 0);
    moments::Panel::Slots room;
    for (std::size_t h = 0; h < n; ++h) {
      const auto [c, v, w] = panel.rows(h, room);
      for (int y = 1; y <= nyears; ++y)
        if (c[y - 1] != 0) {
          total[static_cast<std::size_t>(y)] += v[y - 1];
          ++rows[static_cast<std::size_t>(y)];
        }
    }
    // A year without rows gets shift 0 instead of 0 / 0.
    for (std::size_t y = 1; y < shift.size(); ++y) shift[y] = rows[y] ? total[y] / static_cast<double>(rows[y]) : 0.0;
  }
  shift_x_.resize(moments_);
  shift_z_.resize(moments_);
  // A moment of year 5 and lag 2 takes x's shift from year 5 and z's from year 3.
  for (std::size_t k = 0; k < moments_; ++k) {
    const moments::MomentLabel& l = grid.label(k);
    shift_x_[k] = shift[static_cast<std::size_t>(l.y)];
    shift_z_[k] = shift[static_cast<std::size_t>(l.y - l.lag)];
  }

  // Patterns in the order they first occur; households keep panel order within one.
  std::unordered_map<std::string_view, std::size_t> index;
  index.reserve(1024);
  std::vector<std::size_t> group_of(n);
  for (std::size_t h = 0; h < n; ++h) {
    // The view points into the panel's own bytes, which must stay in place while the index is in
    // use. Its explicit length keeps the zero bytes of missing years in the key.
    const std::string_view key(reinterpret_cast<const char*>(panel.cells(h)), static_cast<std::size_t>(nyears));
    // The size before the push is the index the new group will get, so the map and groups_ must
    // grow together.
    const auto [it, fresh] = index.try_emplace(key, groups_.size());
    if (fresh) {
      Group g;
      const std::uint8_t* c = panel.cells(h);
      // Maps a year to its row among those present: cells 7, 0, 9 give at[1] = 0, at[3] = 1 and 2
      // years per household.
      std::vector<int> at(static_cast<std::size_t>(nyears + 1), 0);
      for (int y = 1; y <= nyears; ++y)
        if (c[y - 1] != 0) at[static_cast<std::size_t>(y)] = g.years++;
      // The first household stands for its whole group: the pairs and their differs flags are
      // taken to follow from the cell bytes alone.
      moments::for_each_pair(panel, h, [&](int k, double, double, double, bool differs) {
        const moments::MomentLabel& l = grid.label(static_cast<std::size_t>(k));
        g.pairs.push_back({k, static_cast<std::uint8_t>(at[static_cast<std::size_t>(l.y)]),
                           static_cast<std::uint8_t>(at[static_cast<std::size_t>(l.y - l.lag)]), differs});
        g.differs += differs;
      });
      for (const Pair& pr : g.pairs) {
        g.later.push_back(pr.later);
        g.earlier.push_back(pr.earlier);
      }
      groups_.push_back(std::move(g));
    }
    ++groups_[it->second].count;
    group_of[h] = it->second;
  }
  std::size_t pos = 0, off = 0;
  // Running totals give each group its block: 3 households of 2 years, then 2 of 4 years, start at
  // positions 0 and 3 and at values 0 and 6, with 14 values in all.
  for (Group& g : groups_) {
    g.first = pos;
    g.values = off;
    pos += g.count;
    off += g.count * static_cast<std::size_t>(g.years);
    const std::size_t p = g.pairs.size(), t = static_cast<std::size_t>(g.years);
    // The widest group sizes the one buffer sums() reuses; the column formula here must agree with
    // the one there.
    max_columns_ = std::max(max_columns_, weighted_ ? 4 * t + 2 * p : 1 + t + p);
  }
  position_.resize(n);
  values_.resize(off);
  if (weighted_) weights_.resize(off);
  std::vector<std::size_t> filled(groups_.size(), 0);
  moments::Panel::Slots room;
  for (std::size_t h = 0; h < n; ++h) {
    Group& g = groups_[group_of[h]];
    const std::size_t i = filled[group_of[h]]++;
    // Positions fill 0 to n - 1 without gaps or repeats, and a household's counts must be written
    // at its position, not its panel index.
    position_[h] = g.first + i;
    std::size_t o = g.values + i * static_cast<std::size_t>(g.years);
    const auto [c, rv, rw] = panel.rows(h, room);
    for (int y = 1; y <= nyears; ++y) {
      if (c[y - 1] == 0) continue;
      const double raw = rv[y - 1], w = rw ? rw[y - 1] : 1.0;
      // The negated comparison also catches NaN. The test only clears the flag; construction goes
      // on.
      if (!(std::fabs(raw) <= value_limit) || !(std::fabs(w) <= value_limit)) usable_ = false;
      const double v = raw - shift[static_cast<std::size_t>(y)];
      values_[o] = v;
      if (weighted_) weights_[o] = w;
      ++o;
    }
  }
}

void ReplicateMoments::sums(std::span<const std::uint8_t> multiplicity, std::span<MomentSums> out) const {
  // All 16 lanes must be present even when fewer are asked for, because the kernels run the full
  // width and lanes past out.size() are ignored.
  if (multiplicity.size() != households() * L) throw std::invalid_argument("ReplicateMoments::sums: lanes per household");
  if (out.empty() || out.size() > static_cast<std::size_t>(L))
    throw std::invalid_argument("ReplicateMoments::sums: 1 to 16 replicates");
  for (MomentSums& s : out) {
    // Earlier contents of out are discarded, so callers may reuse the same objects.
    for (auto* v : {&s.pairs, &s.weight, &s.weight_sq, &s.wx, &s.wz, &s.wxz}) v->assign(moments_, 0.0);
    s.earlier_cell_differs = 0;
  }
  std::vector<double> acc(max_columns_ * L);
  const std::size_t used = out.size();
  for (const Group& g : groups_) {
    // A group without pairs feeds no moment.
    if (g.count == 0 || g.pairs.empty()) continue;
    const int t = g.years, p = static_cast<int>(g.pairs.size());
    const std::size_t columns = weighted_ ? 4 * static_cast<std::size_t>(t) + 2 * g.pairs.size() : 1 + t + g.pairs.size();
    // Only this group's columns are cleared; what a wider group left beyond them is not read.
    std::fill(acc.begin(), acc.begin() + static_cast<std::ptrdiff_t>(columns * L), 0.0);
    const std::uint8_t* m = multiplicity.data() + g.first * L;
    const double* x = values_.data() + g.values;
    if (weighted_)
      accumulate_weighted(x, weights_.data() + g.values, t, g.later.data(), g.earlier.data(), p, m, g.count, acc.data());
    else
      accumulate_plain(x, t, g.later.data(), g.earlier.data(), p, m, g.count, acc.data());
    const double* a = acc.data();
    for (std::size_t j = 0; j < used; ++j) {
      MomentSums& s = out[j];
      for (int q = 0; q < p; ++q) {
        const Pair& pr = g.pairs[static_cast<std::size_t>(q)];
        const auto k = static_cast<std::size_t>(pr.moment);
        const auto at = [&](std::size_t column) { return a[column * L + j]; };
        if (weighted_) {
          const std::size_t T = static_cast<std::size_t>(t), P = g.pairs.size();
          // Pairs with the same later row read the same year column. With 3 years and 2 pairs, the
          // second pair (q = 1) finds w z in column 13 and w x z in column 15.
          const double c = at(pr.later);
          s.pairs[k] += c;
          s.weight[k] += at(T + pr.later);
          s.weight_sq[k] += at(2 * T + pr.later);
          s.wx[k] += at(3 * T + pr.later);
          s.wz[k] += at(4 * T + static_cast<std::size_t>(q));
          s.wxz[k] += at(4 * T + P + static_cast<std::size_t>(q));
          if (pr.differs) s.earlier_cell_differs += static_cast<std::uint64_t>(c);
        } else {
          // With unit weights the number of pairs, sum w and sum w^2 are all the household count,
          // so one column serves the three.
          const double c = at(0);
          s.pairs[k] += c;
          s.weight[k] += c;
          s.weight_sq[k] += c;
          s.wx[k] += at(1 + pr.later);
          // With no weights w z is just the earlier row's level, so it needs no column per pair.
          s.wz[k] += at(1 + pr.earlier);
          s.wxz[k] += at(1 + static_cast<std::size_t>(t) + static_cast<std::size_t>(q));
          if (pr.differs) s.earlier_cell_differs += static_cast<std::uint64_t>(c);
        }
      }
    }
  }
}

moments::PanelMoments ReplicateMoments::moments(const MomentSums& s) const {
  moments::PanelMoments out(design_);
  moments::PairSums& sums = out.sums;
  const std::size_t nmoments = moments_;
  sums.sum_weight = s.weight;
  sums.sum_weight2 = s.weight_sq;
  sums.mean_x.assign(nmoments, 0.0);
  sums.mean_z.assign(nmoments, 0.0);
  sums.divisor.assign(nmoments, 0.0);
  sums.earlier_cell_differs = s.earlier_cell_differs;
  const bool centered = options_.center == Centering::cell;
  // An uncentered moment is divided by its weight whatever the divisor option says.
  const bool minus_one = centered && options_.divisor == moments::Divisor::pairs_minus_one;
  for (std::size_t k = 0; k < nmoments; ++k) {
    out.count[k] = static_cast<std::int64_t>(s.pairs[k]);
    const double w = s.weight[k];
    // A moment with no positive weight keeps zero means and divisor, and the division below is
    // avoided.
    if (!(w > 0)) continue;
    const double mx = s.wx[k] / w, mz = s.wz[k] / w;
    sums.mean_x[k] = shift_x_[k] + mx;
    sums.mean_z[k] = shift_z_[k] + mz;
    // As build_moments: the divisor, and too few pairs written with count 0.
    const double d = moments::moment_divisor(out.count[k], w, s.weight_sq[k], options_);
    if (d == 0) {
      out.drop_below_min_pairs(k);
      continue;
    }
    sums.divisor[k] = d;
    // Sum w (x - mean x)(z - mean z) = w (wxz / w - mx mz) in the shifted values.
    const double per_weight = centered ? s.wxz[k] / w - mx * mz : s.wxz[k] / w;
    // per_weight is already divided by w, so w / d swaps that divisor for d. Shifted x 1, 3 and z
    // 2, 4 with unit weights give 14 / 2 - 2 * 3 = 1; a d of 1 would make it 2.
    out.value[k] = minus_one ? per_weight * (w / d) : per_weight;
  }
  return out;
}

}  // namespace hhinc::boot
