#include "moments/Influence.hpp"

#include "moments/DerivedMomentBuilder.hpp"

#include <omp.h>

#include <algorithm>
#include <cstdint>
#include <stdexcept>
#include <vector>

namespace hhinc::moments {

namespace {

using RowMatrix = Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;

// The households in an order that keeps together those of one entry cohort (cell minus
// year of the first row) and one span of years: they have the same pairs of cells, so a
// run of them shares a few hundred moments at most, whatever the grid. Stable: ties keep
// the panel's order. Households without rows come first (they have no influence).
std::vector<std::uint32_t> cohort_order(const Panel& panel) {
  const std::size_t n = panel.households();
  const int years = panel.years(), ages = panel.grid().ages();
  const auto span = static_cast<std::size_t>(years + 1);
  std::size_t buckets = static_cast<std::size_t>(ages + years + 1) * span * span;
  const bool by_span = buckets <= (std::size_t{1} << 22);
  if (!by_span) buckets = static_cast<std::size_t>(ages + years + 1);
  std::vector<std::uint32_t> key(n);
  for (std::size_t h = 0; h < n; ++h) {
    const std::uint8_t* cells = panel.cells(h);
    int first = 0, last = 0;
    for (int y = 1; y <= years; ++y)
      if (cells[y - 1] != 0) {
        if (first == 0) first = y;
        last = y;
      }
    if (first == 0) continue;
    const auto cohort = static_cast<std::size_t>(cells[first - 1] - first + years);
    key[h] = static_cast<std::uint32_t>(by_span ? (cohort * span + static_cast<std::size_t>(first)) * span +
                                                      static_cast<std::size_t>(last)
                                                : cohort);
  }
  std::vector<std::size_t> start(buckets + 1, 0);
  for (std::size_t h = 0; h < n; ++h) ++start[key[h] + 1];
  for (std::size_t b = 0; b < buckets; ++b) start[b + 1] += start[b];
  std::vector<std::uint32_t> order(n);
  for (std::size_t h = 0; h < n; ++h) order[start[key[h]]++] = static_cast<std::uint32_t>(h);
  return order;
}

// sum_h g_h g_h' with g_h = rows' phi_h over the panel's households; influences(h, f)
// gives f(k, phi_h[k]) for household h's moments, k below rows.rows().
//
// Households are taken in cohort order, 256 at a time: their influences, on the moments
// any of them touch, form a dense (households x moments) block Phi, and their scores
// G = Phi A_used (A's rows of those moments) are one matrix product, or, for an A mostly
// of zeros (a column per lag), a sum over A's entries of Phi's columns. G'G goes into
// the block's meat as one symmetric rank update (the lower half; the upper is mirrored
// at the end). A run whose block would be mostly zeros (households of scattered cells)
// sums its scores pair by pair instead.
template <class Influences>
Eigen::MatrixXd household_meat(const Panel& panel, const Eigen::MatrixXd& rows, Influences&& influences) {
  const std::size_t n = panel.households();
  const Eigen::Index r = rows.cols();
  if (r == 0) return Eigen::MatrixXd(0, 0);  // no direction asked for: nothing to sum
  const RowMatrix a = rows;
  // A's entries row by row, when they are few.
  struct Entry {
    Eigen::Index column;
    double value;
  };
  std::vector<Entry> entries;
  std::vector<std::size_t> entries_end;
  const bool sparse_rows = 4 * static_cast<std::size_t>((a.array() != 0).count()) <= static_cast<std::size_t>(a.size());
  if (sparse_rows) {
    entries_end.resize(static_cast<std::size_t>(a.rows()));
    for (Eigen::Index k = 0; k < a.rows(); ++k) {
      for (Eigen::Index j = 0; j < r; ++j)
        if (a(k, j) != 0) entries.push_back({j, a(k, j)});
      entries_end[static_cast<std::size_t>(k)] = entries.size();
    }
  }
  const std::vector<std::uint32_t> order = cohort_order(panel);
  // In cohort order the households' rows are far apart in memory: fetch them ahead.
  constexpr std::size_t ahead = 8;
  const auto fetch = [&panel](std::size_t h) { panel.prefetch_rows(h); };
  const std::size_t blocks = (n + cluster_block - 1) / cluster_block;
  std::vector<Eigen::MatrixXd> partial(blocks);
#pragma omp parallel
  {
    constexpr std::size_t batch = 256;
    struct Pair {
      std::uint32_t column;
      double phi;
    };
    std::vector<Pair> pairs;
    std::vector<std::size_t> ends(batch);
    std::vector<std::int32_t> column(static_cast<std::size_t>(a.rows()), -1);
    std::vector<Eigen::Index> used;
    std::vector<double> phi_store, rows_store, scores_store;
#pragma omp for schedule(dynamic, 1)
    for (std::size_t b = 0; b < blocks; ++b) {
      Eigen::MatrixXd meat = Eigen::MatrixXd::Zero(r, r);
      const std::size_t end = std::min(n, (b + 1) * cluster_block);
      for (std::size_t first = b * cluster_block; first < end; first += batch) {
        const std::size_t nh = std::min(batch, end - first);
        pairs.clear();
        for (std::size_t i = 0; i < nh; ++i) {
          if (first + i + ahead < n) fetch(order[first + i + ahead]);
          influences(static_cast<std::size_t>(order[first + i]), [&](auto k, double phi) {
            std::int32_t& c = column[static_cast<std::size_t>(k)];
            if (c < 0) {
              c = static_cast<std::int32_t>(used.size());
              used.push_back(static_cast<Eigen::Index>(k));
            }
            pairs.push_back({static_cast<std::uint32_t>(c), phi});
          });
          ends[i] = pairs.size();
        }
        const auto m = static_cast<Eigen::Index>(used.size());
        if (m == 0) continue;
        const auto rows_here = static_cast<Eigen::Index>(nh);
        scores_store.assign(nh * static_cast<std::size_t>(r), 0.0);
        Eigen::Map<RowMatrix> scores(scores_store.data(), rows_here, r);
        if (sparse_rows) {
          for (std::size_t i = 0, p = 0; i < nh; ++i)
            for (; p < ends[i]; ++p) {
              const auto k = static_cast<std::size_t>(used[pairs[p].column]);
              for (std::size_t e = k == 0 ? 0 : entries_end[k - 1]; e < entries_end[k]; ++e)
                scores(static_cast<Eigen::Index>(i), entries[e].column) += pairs[p].phi * entries[e].value;
            }
        } else if (nh * used.size() <= 8 * pairs.size()) {
          phi_store.assign(nh * used.size(), 0.0);
          rows_store.resize(used.size() * static_cast<std::size_t>(r));
          Eigen::Map<RowMatrix> phi(phi_store.data(), rows_here, m);
          Eigen::Map<RowMatrix> a_used(rows_store.data(), m, r);
          for (std::size_t i = 0, p = 0; i < nh; ++i)
            for (; p < ends[i]; ++p) phi(static_cast<Eigen::Index>(i), pairs[p].column) += pairs[p].phi;
          for (Eigen::Index j = 0; j < m; ++j) a_used.row(j) = a.row(used[static_cast<std::size_t>(j)]);
          scores.noalias() = phi * a_used;
        } else {
          for (std::size_t i = 0, p = 0; i < nh; ++i)
            for (; p < ends[i]; ++p)
              scores.row(static_cast<Eigen::Index>(i)).noalias() += pairs[p].phi * a.row(used[pairs[p].column]);
        }
        meat.selfadjointView<Eigen::Lower>().rankUpdate(scores.transpose());
        for (const Eigen::Index k : used) column[static_cast<std::size_t>(k)] = -1;
        used.clear();
      }
      partial[b] = std::move(meat);
    }
  }
  Eigen::MatrixXd meat = Eigen::MatrixXd::Zero(r, r);
  for (const Eigen::MatrixXd& p : partial) meat += p;
  meat.triangularView<Eigen::StrictlyUpper>() = meat.transpose();
  return meat;
}

// pair_influence's terms for each moment in one place: a pair's influence is
// w (c1 p - c2 + c3 w) with p its product about the means, so that it costs no division
// (the same value to rounding).
struct InfluenceTerms {
  double mean_x = 0, mean_z = 0, c1 = 0, c2 = 0, c3 = 0;
  bool counted = false;
  double of(double x, double z, double w) const { return w * (c1 * ((x - mean_x) * (z - mean_z)) - c2 + c3 * w); }
};
std::vector<InfluenceTerms> influence_terms(const MomentOptions& options, const PanelMoments& set) {
  const PairSums& s = set.sums;
  const bool centered = options.center == Centering::cell;
  const bool minus_one = centered && options.divisor == Divisor::pairs_minus_one;
  std::vector<InfluenceTerms> terms(set.count.size());
  for (std::size_t k = 0; k < terms.size(); ++k) {
    if (set.count[k] == 0) continue;
    InfluenceTerms& t = terms[k];
    t.counted = true;
    if (centered) t.mean_x = s.mean_x[k], t.mean_z = s.mean_z[k];
    const double W = s.sum_weight[k], m = set.value[k];
    if (minus_one) {
      // w / D (p - m (1 - 2 w / W + Q / W^2))
      const double D = s.divisor[k];
      t.c1 = 1 / D;
      t.c2 = m * (1 + s.sum_weight2[k] / (W * W)) / D;
      t.c3 = 2 * m / (D * W);
    } else {
      t.c1 = 1 / W;  // w / W (p - m)
      t.c2 = m / W;
    }
  }
  return terms;
}

// Every total the influences read, one per moment.
bool complete(const PanelMoments& set, std::size_t m) {
  const PairSums& s = set.sums;
  for (std::size_t n : {set.value.size(), s.sum_weight.size(), s.mean_x.size(), s.mean_z.size(), s.sum_weight2.size(),
                        s.divisor.size(), set.count.size()})
    if (n != m) return false;
  return true;
}

}  // namespace

Eigen::MatrixXd cluster_meat(const Panel& panel, const MomentOptions& options, const PanelMoments& set,
                             const Eigen::MatrixXd& rows) {
  const auto nm = static_cast<Eigen::Index>(panel.grid().moments());
  if (rows.rows() != nm) throw std::invalid_argument("cluster_meat: one row per moment");
  if (!complete(set, static_cast<std::size_t>(nm)))
    throw std::invalid_argument("cluster_meat: an incomplete moment set");
  const std::vector<InfluenceTerms> terms = influence_terms(options, set);
  return household_meat(panel, rows, [&](std::size_t h, auto&& f) {
    for_each_pair(panel, h, [&](int k, double x, double z, double w, bool) {
      const InfluenceTerms& t = terms[static_cast<std::size_t>(k)];
      if (!(w > 0) || !t.counted) return;
      f(k, t.of(x, z, w));
    });
  });
}

Eigen::MatrixXd set_cluster_meat(const Panel& panel, const core::MomentDesign& design, const MomentOptions& options,
                                 const PanelMoments& set, const Eigen::MatrixXd& rows) {
  const auto m = static_cast<Eigen::Index>(design.size());
  if (rows.rows() != m) throw std::invalid_argument("set_cluster_meat: one row per moment of the set");
  if (!complete(set, design.size()))
    throw std::invalid_argument("set_cluster_meat: an incomplete moment set");
  check_panel_grid(panel, design.grid());
  // The level set's meat is cluster_meat's to the bit: the same terms, pairs and order.
  const std::vector<InfluenceTerms> terms = influence_terms(options, set);
  return household_meat(panel, rows, [&](std::size_t h, auto&& f) {
    for_each_set_pair(panel, design, h, [&](std::size_t k, double x, double z, double w) {
      const InfluenceTerms& t = terms[k];
      if (!(w > 0) || !t.counted) return;
      f(k, t.of(x, z, w));
    });
  });
}

}  // namespace hhinc::moments
