/*
 * Prepares a copy of a panel by dropping rows in the tails of each year and then replacing the
 * remaining values by weighted least-squares residuals. prepare_panel checks the shapes, trims
 * year by year, and then runs one Regression over the whole panel or one per year that still has
 * rows. A Regression first lays out its columns from the categories that carry weight, then
 * reduces its rows to a small triangular factor, picks independent columns from that, solves, and
 * writes residuals. Trimming and regression work on the same copy, so each regression sees what
 * trimming left, and both add their counts to one PrepSummary.
 */
#include "moments/Preparation.hpp"

#include <Eigen/Dense>
#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <utility>

namespace hhinc::moments {

const char* first_stage_name(FirstStage f) {
  switch (f) {
    case FirstStage::by_year: return "year";
    case FirstStage::pooled: return "pooled";
    default: return "none";
  }
}

namespace {

// The row's weight times the household's draw count, so weight 2.5 drawn twice counts as 5. An
// empty mult means every household counts once.
double fit_weight(const Panel& p, std::span<const int> mult, std::size_t h, int y) {
  return p.weight(h, y) * (mult.empty() ? 1.0 : static_cast<double>(mult[h]));
}

// Drops the rows of year y outside its weighted P-th and (100 - P)-th percentiles.
void trim_year(Panel& p, std::span<const int> mult, int y, double percent, PrepSummary& s) {
  struct Entry {
    double v, w;
    std::size_t h;
  };
  // Only rows with positive weight set the cutoffs. If there are none, the year is left untouched.
  std::vector<Entry> e;
  for (std::size_t h = 0; h < p.households(); ++h) {
    if (p.cell(h, y) == 0) continue;
    const double w = fit_weight(p, mult, h, y);
    if (w > 0) e.push_back({p.value(h, y), w, h});
  }
  if (e.empty()) return;
  // Ties are ordered by household index, which makes the order, and so the rounding of the running
  // sums, reproducible.
  std::sort(e.begin(), e.end(), [](const Entry& a, const Entry& b) { return a.v < b.v || (a.v == b.v && a.h < b.h); });
  double total = 0;
  for (const Entry& x : e) total += x.w;
  // With ten rows of weight 1 and percent 25, the target is 250. The third row from either end is
  // the first to reach it (100 x 3 = 300), so lo is the third value, hi is the eighth, and two
  // rows go on each side.
  const double target = percent * total;  // compared with 100 x cumulative weight
  double lo = e.front().v, hi = e.back().v, cum = 0;
  for (const Entry& x : e) {
    cum += x.w;
    if (100 * cum >= target) {
      lo = x.v;
      break;
    }
  }
  cum = 0;
  for (auto it = e.rbegin(); it != e.rend(); ++it) {
    cum += it->w;
    if (100 * cum >= target) {
      hi = it->v;
      break;
    }
  }
  // This pass goes over every present row, including those of zero weight that had no say in the
  // cutoffs. The comparisons are strict, so values equal to a cutoff stay.
  for (std::size_t h = 0; h < p.households(); ++h) {
    if (p.cell(h, y) == 0) continue;
    const double v = p.value(h, y);
    if (v < lo) {
      p.drop_row(h, y);
      ++s.trimmed_low;
    } else if (v > hi) {
      p.drop_row(h, y);
      ++s.trimmed_high;
    }
  }
}

// The columns of one regression: which regressor each year, age cell, factor level and
// control is, -1 for a reference category or one without weighted rows.
struct Design {
  // Also the next free column while the design is being laid out; names grows in step with it.
  int columns = 1;  // the intercept is column 0
  std::vector<int> year_col;  // by year index 1..years
  std::vector<int> cell_col;  // by age cell 1..ages
  std::vector<std::vector<int>> level_col;
  // Controls take the last columns, in their own order, so column j at or past control0 is control
  // j - control0.
  int control0 = 0;
  std::vector<std::string> names = {"intercept"};
};

// One weighted least-squares fit, over one year or all of them. design() appends to a layout that
// holds only the intercept, so an object serves for a single run.
class Regression {
public:
  Regression(const Panel& panel, const Covariates& cov, std::span<const int> mult, FirstStage form, int year)
      : p_(panel), cov_(cov), mult_(mult), pooled_(form == FirstStage::pooled), year_(year) {}

  // Fits and replaces the values of the group's rows in `out` by their residuals.
  void run(Panel& out, PrepSummary& s) {
    design();
    s.regressors = std::max(s.regressors, d_.columns);
    const int p = d_.columns;
    // The weighted rows [sqrt(w) x, sqrt(w) value], reduced block by block to the
    // triangular factor of their QR: memory grows with the columns, not the rows.
    constexpr int block = 512;
    // The top p + 1 rows hold the factor so far, and the rows below collect up to 512 new ones.
    // The extra last column carries the value being explained.
    Eigen::MatrixXd a(p + 1 + block, p + 1);
    a.setZero();
    int filled = 0;
    // Refactoring the old triangle stacked on the new rows keeps all cross products of the
    // columns, so nothing the fit needs is lost. Only the filled rows take part, since those below
    // may be left from an earlier block.
    const auto flush = [&] {
      if (filled == 0) return;
      Eigen::HouseholderQR<Eigen::MatrixXd> qr(a.topRows(p + 1 + filled));
      a.topRows(p + 1) = qr.matrixQR().topRows(p + 1).triangularView<Eigen::Upper>();
      filled = 0;
    };
    Eigen::VectorXd x(p);
    // Ranges of the controls over weighted rows, used later to tell a constant control from a
    // collinear one.
    std::vector<double> lo(cov_.ncontrols(), INFINITY), hi(cov_.ncontrols(), -INFINITY);
    std::uint64_t rows = 0;
    each_row([&](std::size_t h, int y) {
      const double w = fit_weight(p_, mult_, h, y);
      if (!(w > 0)) return;
      ++rows;
      fill(h, y, x);
      for (std::size_t j = 0; j < cov_.ncontrols(); ++j) {
        lo[j] = std::min(lo[j], cov_.control(h, y, j));
        hi[j] = std::max(hi[j], cov_.control(h, y, j));
      }
      // Scaling by the square root makes each squared error count w times in the sum that is
      // minimised.
      const double r = std::sqrt(w);
      a.row(p + 1 + filled).head(p) = r * x.transpose();
      a(p + 1 + filled, p) = r * p_.value(h, y);
      if (++filled == block) flush();
    });
    flush();
    s.first_stage_rows += rows;
    ++s.regressions;

    // Columns kept in order: each must add a direction to those before it.
    const Eigen::MatrixXd rx = a.topLeftCorner(p, p);
    // Columns of the triangle have the same lengths and angles as the full weighted columns, so
    // independence can be tested on these p rows alone.
    std::vector<int> kept;
    std::vector<Eigen::VectorXd> basis;
    for (int j = 0; j < p; ++j) {
      Eigen::VectorXd v = rx.col(j);
      const double n0 = v.norm();
      // The second pass removes what rounding leaves after the first. The tolerance below is
      // relative to the column's own length, so a control's units do not matter.
      for (int pass = 0; pass < 2 && n0 > 0; ++pass)
        for (const auto& q : basis) v -= q.dot(v) * q;
      if (n0 > 0 && v.norm() > 1e-9 * n0) {
        basis.push_back(v / v.norm());
        kept.push_back(j);
        continue;
      }
      // A zero column has no nonzero entry in any weighted row. A control equal to 5 throughout is
      // not zero but is parallel to the intercept; lo == hi reports it as constant rather than as
      // a combination.
      bool constant = n0 == 0;
      if (j >= d_.control0) {
        const auto c = static_cast<std::size_t>(j - d_.control0);
        constant = constant || lo[c] == hi[c];
      }
      drop(s, d_.names[static_cast<std::size_t>(j)], constant);
    }
    // Coefficients of dropped columns stay 0, so the full-width product with x below ignores them.
    // With no weighted rows every column is dropped and values stay as they were.
    Eigen::VectorXd b = Eigen::VectorXd::Zero(p);
    if (!kept.empty()) {
      Eigen::MatrixXd rk(p, static_cast<Eigen::Index>(kept.size()));
      for (std::size_t i = 0; i < kept.size(); ++i) rk.col(static_cast<Eigen::Index>(i)) = rx.col(kept[i]);
      const Eigen::VectorXd bk = rk.householderQr().solve(Eigen::VectorXd(a.col(p).head(p)));
      for (std::size_t i = 0; i < kept.size(); ++i) b(kept[i]) = bk(static_cast<Eigen::Index>(i));
    }
    // out may be the very panel p_ refers to, as in prepare_panel: the coefficients are final by
    // now, and each value is read before it is overwritten. Zero-weight rows get residuals too,
    // though they did not shape the fit.
    each_row([&](std::size_t h, int y) {
      fill(h, y, x);
      out.set_value(h, y, p_.value(h, y) - x.dot(b));
    });
  }

private:
  // Visits the present rows of the group. Households drawn zero times are skipped entirely, so
  // they are neither checked nor given residuals.
  template <class F>
  void each_row(F&& f) const {
    for (std::size_t h = 0; h < p_.households(); ++h) {
      if (!mult_.empty() && mult_[h] == 0) continue;
      for (int y = pooled_ ? 1 : year_; y <= (pooled_ ? p_.years() : year_); ++y)
        if (p_.cell(h, y) != 0) f(h, y);
    }
  }

  // Throws before a bad control can spread through the fit, or a factor code outside its levels
  // can be used as an index. Year index 1 is the grid's first year, hence the - 1 + y in the
  // messages.
  void check(std::size_t h, int y) const {
    for (std::size_t j = 0; j < cov_.ncontrols(); ++j)
      if (!std::isfinite(cov_.control(h, y, j)))
        throw PanelError(Status::not_a_number, "household \"" + p_.id(h) + "\", year " + std::to_string(p_.grid().first_year() - 1 + y) +
                                                   ": control \"" + cov_.control_names[j] + "\" is not a finite number");
    for (std::size_t j = 0; j < cov_.nfactors(); ++j) {
      const std::int32_t c = cov_.factor(h, y, j);
      if (c < 0 || static_cast<std::size_t>(c) >= cov_.factor_levels[j].size())
        throw PanelError(Status::not_a_number, "household \"" + p_.id(h) + "\", year " + std::to_string(p_.grid().first_year() - 1 + y) +
                                                   ": factor \"" + cov_.factor_names[j] + "\" has no level");
    }
  }

  void design() {
    std::vector<char> year_seen(static_cast<std::size_t>(p_.years() + 1), 0);
    std::vector<char> cell_seen(static_cast<std::size_t>(p_.grid().ages() + 1), 0);
    std::vector<std::vector<char>> level_seen(cov_.nfactors());
    for (std::size_t j = 0; j < cov_.nfactors(); ++j) level_seen[j].assign(cov_.factor_levels[j].size(), 0);
    // The check comes before the weight test because zero-weight rows also pass through fill()
    // when residuals are taken.
    each_row([&](std::size_t h, int y) {
      check(h, y);
      if (!(fit_weight(p_, mult_, h, y) > 0)) return;
      year_seen[static_cast<std::size_t>(y)] = 1;
      cell_seen[static_cast<std::size_t>(p_.cell(h, y))] = 1;
      for (std::size_t j = 0; j < cov_.nfactors(); ++j) level_seen[j][static_cast<std::size_t>(cov_.factor(h, y, j))] = 1;
    });
    // Each set of dummies leaves out its first category present: the intercept carries it.
    d_.year_col.assign(static_cast<std::size_t>(p_.years() + 1), -1);
    d_.cell_col.assign(static_cast<std::size_t>(p_.grid().ages() + 1), -1);
    // A one-year fit has no year columns, as its intercept already is that year's effect.
    if (pooled_) {
      bool first = true;
      for (int y = 1; y <= p_.years(); ++y)
        if (year_seen[static_cast<std::size_t>(y)] && !std::exchange(first, false)) {
          d_.year_col[static_cast<std::size_t>(y)] = d_.columns++;
          d_.names.push_back("year " + std::to_string(p_.grid().first_year() - 1 + y));
        }
    }
    // The exchange runs only for categories that were seen, so the first of them gets no column.
    // In a one-year fit with cells 2, 3 and 5 present, 2 is the reference, 3 gets column 1 and 5
    // gets column 2.
    bool first = true;
    for (int a = 1; a <= p_.grid().ages(); ++a)
      if (cell_seen[static_cast<std::size_t>(a)] && !std::exchange(first, false)) {
        d_.cell_col[static_cast<std::size_t>(a)] = d_.columns++;
        d_.names.push_back("age cell " + std::to_string(a));
      }
    d_.level_col.resize(cov_.nfactors());
    for (std::size_t j = 0; j < cov_.nfactors(); ++j) {
      d_.level_col[j].assign(cov_.factor_levels[j].size(), -1);
      first = true;
      for (std::size_t l = 0; l < level_seen[j].size(); ++l)
        if (level_seen[j][l] && !std::exchange(first, false)) {
          d_.level_col[j][l] = d_.columns++;
          d_.names.push_back(cov_.factor_names[j] + "=" + cov_.factor_levels[j][l]);
        }
    }
    d_.control0 = d_.columns;
    for (const std::string& c : cov_.control_names) {
      d_.names.push_back(c);
      ++d_.columns;
    }
  }

  // Builds the row of regressors for one observation. A category with index -1 adds nothing, so a
  // zero-weight row whose category has no weighted rows is treated like the reference.
  void fill(std::size_t h, int y, Eigen::VectorXd& x) const {
    x.setZero();
    x(0) = 1;
    const int yc = d_.year_col[static_cast<std::size_t>(y)], cc = d_.cell_col[static_cast<std::size_t>(p_.cell(h, y))];
    if (yc >= 0) x(yc) = 1;
    if (cc >= 0) x(cc) = 1;
    for (std::size_t j = 0; j < cov_.nfactors(); ++j) {
      const int c = d_.level_col[j][static_cast<std::size_t>(cov_.factor(h, y, j))];
      if (c >= 0) x(c) = 1;
    }
    for (std::size_t j = 0; j < cov_.ncontrols(); ++j) x(d_.control0 + static_cast<int>(j)) = cov_.control(h, y, j);
  }

  // Merges repeats across yearly fits into one entry with a growing list of years. The reason is
  // part of the match, so a control constant in one year and collinear in another gets two
  // entries. A pooled fit leaves the years empty.
  void drop(PrepSummary& s, const std::string& name, bool constant) const {
    for (DroppedRegressor& r : s.dropped)
      if (r.name == name && r.constant == constant) {
        if (!pooled_) r.years.push_back(p_.grid().first_year() - 1 + year_);
        return;
      }
    DroppedRegressor r{name, constant, {}};
    if (!pooled_) r.years.push_back(p_.grid().first_year() - 1 + year_);
    s.dropped.push_back(r);
  }

  const Panel& p_;
  const Covariates& cov_;
  std::span<const int> mult_;
  bool pooled_;
  int year_;
  Design d_;
};

}  // namespace

Panel prepare_panel(const Panel& panel, const Covariates& cov, const PrepOptions& options,
                    std::span<const int> mult, PrepSummary* summary) {
  const std::size_t n = panel.households();
  if (!mult.empty() && mult.size() != n) throw std::invalid_argument("prepare_panel: one multiplicity per household");
  if (std::any_of(mult.begin(), mult.end(), [](int m) { return m < 0; }))
    throw std::invalid_argument("prepare_panel: negative multiplicity");
  // Written as a negated range so that NaN is rejected too. Below 50, the two tails together
  // cannot take all the weight.
  if (!(options.trim >= 0 && options.trim < 50)) throw std::invalid_argument("prepare_panel: trim outside [0, 50)");
  const std::size_t slots = n * static_cast<std::size_t>(panel.years());
  // The year count is compared only when there are covariates, so an empty Covariates fits any
  // panel.
  if ((cov.ncontrols() + cov.nfactors() > 0 && cov.years != panel.years()) || cov.controls.size() != slots * cov.ncontrols() || cov.factors.size() != slots * cov.nfactors() ||
      cov.factor_levels.size() != cov.nfactors())
    throw std::invalid_argument("prepare_panel: covariates of another panel");
  PrepSummary local;
  PrepSummary& s = summary ? *summary : local;
  s = PrepSummary{};

  Panel out = panel;
  out.unpack();  // rows are replaced and dropped in place
  // Trimming first, on the values as read: the regression then sees no outliers.
  if (options.trim > 0)
    for (int y = 1; y <= panel.years(); ++y) trim_year(out, mult, y, options.trim, s);
  if (options.first_stage == FirstStage::pooled) {
    Regression(out, cov, mult, options.first_stage, 0).run(out, s);
  } else if (options.first_stage == FirstStage::by_year) {
    for (int y = 1; y <= panel.years(); ++y) {
      bool any = false;
      // Looks for a present row of a household that was drawn, after trimming; a year without one
      // is skipped and not counted as a regression.
      for (std::size_t h = 0; h < n && !any; ++h) any = out.cell(h, y) != 0 && (mult.empty() || mult[h] > 0);
      if (any) Regression(out, cov, mult, options.first_stage, y).run(out, s);
    }
  }
  return out;
}

// Gives lines such as "x is constant in 1990, 1992: left out of the first stage"; the years appear
// only for yearly fits.
std::vector<std::string> describe(const std::vector<DroppedRegressor>& dropped, FirstStage form) {
  std::vector<std::string> lines;
  for (const DroppedRegressor& r : dropped) {
    std::string l = r.name + (r.constant ? " is constant" : " is a combination of the regressors before it");
    if (form == FirstStage::by_year) {
      l += " in ";
      for (std::size_t i = 0; i < r.years.size(); ++i) l += (i ? ", " : "") + std::to_string(r.years[i]);
    }
    lines.push_back(l + ": left out of the first stage");
  }
  return lines;
}

}  // namespace hhinc::moments
