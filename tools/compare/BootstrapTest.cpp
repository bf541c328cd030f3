/*
 * Redraws the households, rebuilds the moments, their covariance and the weights from each draw,
 * refits the tested models to recentred moments, and places each full-sample statistic among the
 * redrawn ones. Threads take replicate numbers from a shared counter and write to separate slots
 * of one vector, so the p-values do not depend on the number of jobs. A replicate that cannot give
 * a statistic leaves NaN, which the final count sets aside. The columns and pairs must already
 * hold their own tests, because those without one are passed over.
 */
#include "compare/BootstrapTest.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <exception>
#include <limits>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "boot/Bootstrap.hpp"
#include "compare/Compare.hpp"
#include "fit/GeneralFit.hpp"
#include "model/GeneralModel.hpp"
#include "moments/MomentBuilder.hpp"

namespace hhinc::compare {

namespace {
constexpr double nan = std::numeric_limits<double>::quiet_NaN();
}

inference::ChiSquareTest fit_statistic(const model::Layout& L, std::span<const double> x, std::span<const double> values,
                                       std::span<const double> model_values, const std::vector<std::uint32_t>& used,
                                       const BlockCovariance& cov) {
  const std::size_t m = used.size(), np = L.size(), nm = values.size();
  // A fixed parameter cannot move to absorb a residual, so it gets no column in the Jacobian and
  // costs no degree of freedom.
  std::vector<int> free;
  for (std::size_t i = 0; i < np; ++i)
    if (!L.parameters()[i].fixed) free.push_back(static_cast<int>(i));
  std::vector<double> jac(nm * np);
  model::model_jacobian(L, x, jac);
  Eigen::MatrixXd d(static_cast<Eigen::Index>(m), static_cast<Eigen::Index>(free.size()));
  Eigen::VectorXd r(static_cast<Eigen::Index>(m));
  for (std::size_t row = 0; row < m; ++row) {
    const std::size_t k = used[row];
    r(static_cast<Eigen::Index>(row)) = values[k] - model_values[k];
    // jac is stored by parameter, nm moments at a time: with 10 grid moments, moment 3 of
    // parameter 2 (both from 0) is at 3 + 10 * 2 = 23.
    for (std::size_t j = 0; j < free.size(); ++j)
      d(static_cast<Eigen::Index>(row), static_cast<Eigen::Index>(j)) = jac[k + nm * static_cast<std::size_t>(free[j])];
  }
  // The covariance must be factored before it can whiten; the callers check this first.
  const Eigen::MatrixXd g = cov.whiten(d);
  const Eigen::VectorXd a = cov.whiten(r);
  const Eigen::VectorXd ga = g.transpose() * a;
  const Eigen::LDLT<Eigen::MatrixXd> gg(g.transpose() * g);
  inference::ChiSquareTest t;
  // Takes off the part of the whitened residuals that a small move of the free parameters could
  // explain. That is why x may come from a fit under another weighting. With 12 moments and 4 free
  // parameters the df is 8.
  t.statistic = a.squaredNorm() - ga.dot(gg.solve(ga));
  t.df = static_cast<int>(m) - static_cast<int>(free.size());
  t.p_value = inference::chi_square_upper(t.statistic, t.df);
  return t;
}

std::string bootstrap_refusal(const BlockCovariance& cov) {
  for (std::size_t b = 0; b < cov.blocks(); ++b) {
    const double q = static_cast<double>(cov.block_moments(b)), n = static_cast<double>(cov.block_households(b));
    // With 60 moments and 100 households, 60 is over 0.55 * 100 = 55, so the block is refused, and
    // the message asks for ceil(60 / 0.55) = 110 households. The first such block ends the search.
    if (q >= replicate_share_limit * n) {
      const auto need = static_cast<long long>(std::ceil(q / replicate_share_limit));
      return "no bootstrap p-values: a block of " + std::to_string(cov.block_moments(b)) +
             " moments that share households has " + std::to_string(cov.block_households(b)) +
             " households, and a replicate draws only about 63% of them at least once, too few for its own "
             "covariance of those moments to have a usable inverse; the bootstrap needs about " + std::to_string(need) +
             " households in such a block (more households, or fewer moments through a smaller largest lag)";
    }
  }
  return "";
}

namespace {

// One replicate's statistics: by column, and by pair (NaN where it failed).
struct Draw {
  std::vector<double> column, pair;
};

struct Fitted {
  bool ok = false;
  double statistic = nan;
};

// Model `col` refitted from its full-sample estimate to `values` under `weight`, and its
// statistic in the replicate's covariance.
Fitted refit(const Column& col, const std::vector<double>& values, const std::vector<float>& weight,
             const std::vector<std::uint32_t>& used, const BlockCovariance& cov) {
  Fitted out;
  fit::FitSummary f;
  // An invalid_argument costs this one replicate; another kind of exception passes through to the
  // worker and ends the whole run.
  try {
    const fit::GeneralProblem p(*col.layout, values, weight);
    f = fit::general_fit(p, col.fit.x);
  } catch (const std::invalid_argument&) {
    return out;
  }
  if (!f.converged) return out;
  std::vector<double> mv(values.size(), 0.0);
  model::model_moments(*col.layout, f.x, mv);
  const inference::ChiSquareTest t = fit_statistic(*col.layout, f.x, values, mv, used, cov);
  if (!std::isfinite(t.statistic)) return out;
  out.ok = true;
  out.statistic = t.statistic;
  return out;
}

}  // namespace

void bootstrap_tests(Comparison& c, const moments::StudyPanel& sp, const std::vector<int>& rows,
                     const BlockCovariance& cov, const BootstrapRequest& rq) {
  const std::vector<std::uint32_t>& used = c.weights->used;
  // rows and used run in parallel: rows[i] is the panel's row for grid moment used[i], and the
  // replicate below indexes both by i.
  if (rows.size() != used.size()) throw std::invalid_argument("bootstrap tests: one panel moment per used moment");
  if (rq.replicates < 1) return;
  const std::size_t ncol = c.columns.size();
  std::vector<std::size_t> tested_pairs;
  for (std::size_t q = 0; q < c.pairs.size(); ++q)
    if (c.pairs[q].test) tested_pairs.push_back(q);
  const moments::Panel& panel = sp.panel();
  const std::size_t n = panel.households();
  std::vector<Draw> draws(static_cast<std::size_t>(rq.replicates));

  const auto replicate = [&](int r) {
    Draw out;
    // Both lists start as NaN, so an early return below marks the replicate as failed for every
    // column and pair.
    out.column.assign(ncol, nan);
    out.pair.assign(c.pairs.size(), nan);
    const std::vector<int> times = boot::draw_households(n, rq.seed, r);
    const moments::PanelMoments set = moments::build_moments(panel, sp.manifest.moments, times);
    // The replicate's moments on the grid; a moment with no pairs in the draw leaves the
    // replicate without a statistic.
    std::vector<double> star = c.data;
    std::vector<std::int64_t> count = c.count;
    for (std::size_t i = 0; i < used.size(); ++i) {
      const auto row = static_cast<std::size_t>(rows[i]);
      if (!(set.count[row] > 0)) return out;
      star[used[i]] = set.value[row];
      count[used[i]] = set.count[row];
    }
    BlockCovariance rc = cov.resampled(sp, set, times);
    if (!rc.factor()) return out;
    // The weighting made again from the replicate, as the full sample's was from it.
    std::vector<float> weight = c.weights->weight;
    if (c.weighting == Weighting::counts) {
      for (std::uint32_t k : used) weight[k] = std::sqrt(static_cast<float>(count[k]));
    } else if (c.weighting == Weighting::diagonal) {
      for (std::size_t i = 0; i < used.size(); ++i) {
        // variance takes the position among the used moments, not the grid position. A zero or NaN
        // variance is caught after the division, before the weight is stored.
        const double v = rc.variance(i);
        const auto f = static_cast<float>(1 / std::sqrt(v));
        if (!(v > 0) || !std::isfinite(f)) return out;
        weight[used[i]] = f;
      }
    }
    // The uncentred bootstrap of an overidentification statistic has the wrong null: in
    // the resampled population the moments are the sample's, which no model fits exactly.
    // Taking off the full sample's residuals, m* - (m_hat - mu(theta_hat)), makes the model
    // hold there at theta_hat, so T* is drawn under the null T is tested against.
    const auto recentred = [&](const Column& col) {
      std::vector<double> v = star;
      // With a redrawn moment of 1.30, a sample value of 1.20 and a fitted value of 1.15, the
      // residual 0.05 comes off and the model is refitted to 1.25.
      for (std::uint32_t k : used) v[k] = star[k] - (c.data[k] - col.model_values[k]);
      return v;
    };
    std::vector<std::vector<double>> values(ncol);
    for (std::size_t j = 0; j < ncol; ++j) {
      const Column& col = c.columns[j];
      if (!col.test) continue;
      values[j] = recentred(col);
      const Fitted f = refit(col, values[j], weight, used, rc);
      if (f.ok) out.column[j] = f.statistic;
    }
    // A nested pair's null is the restricted model: both fitted to the moments recentred
    // on the restricted one's residuals.
    for (std::size_t q : tested_pairs) {
      const Pair& p = c.pairs[q];
      // A finite statistic also proves that values[p.restricted] was filled: the loop above leaves
      // it empty for a column without a test.
      if (!std::isfinite(out.column[p.restricted])) continue;
      const Fitted w = refit(c.columns[p.wider], values[p.restricted], weight, used, rc);
      if (w.ok) out.pair[q] = out.column[p.restricted] - w.statistic;
    }
    return out;
  };

  // Replicates shared out one at a time; each one's result depends on its number alone.
  std::atomic<int> next{1};
  std::exception_ptr failure;
  std::mutex m;
  const auto work = [&] {
    // Replicates are numbered from 1 and stored from 0. On a failure the counter jumps past the
    // last number, so the other threads finish the replicate in hand and stop.
    for (int r; (r = next++) <= rq.replicates;) {
      try {
        draws[static_cast<std::size_t>(r - 1)] = replicate(r);
      } catch (...) {
        // An exception leaving a thread would end the program, so the first one is kept here and
        // rethrown once the team has joined.
        std::lock_guard lock(m);
        if (!failure) failure = std::current_exception();
        next = rq.replicates + 1;
      }
    }
  };
  const int jobs = std::max(1, std::min(rq.jobs, rq.replicates));
  std::vector<std::thread> team;
  // The calling thread works too, so jobs - 1 threads are started.
  for (int t = 1; t < jobs; ++t) team.emplace_back(work);
  work();
  for (auto& t : team) t.join();
  if (failure) std::rethrow_exception(failure);

  const auto p_of = [&](double statistic, auto&& pick) {
    BootstrapP b;
    int above = 0;
    for (const Draw& d : draws) {
      const double t = pick(d);
      if (!std::isfinite(t)) {
        ++b.failed;
        continue;
      }
      ++b.replicates;
      if (t >= statistic) ++above;
    }
    // The sample's own statistic counts as one of the draws, so the p-value cannot be 0: with 99
    // replicates and 4 at or above, it is 5 / 100 = 0.05. If all the replicates failed it is 1.
    b.p_value = (1.0 + above) / (1.0 + b.replicates);
    return b;
  };
  for (std::size_t j = 0; j < ncol; ++j)
    if (c.columns[j].test) c.columns[j].boot = p_of(c.columns[j].test->statistic, [j](const Draw& d) { return d.column[j]; });
  for (std::size_t q : tested_pairs)
    c.pairs[q].boot = p_of(c.pairs[q].test->statistic, [q](const Draw& d) { return d.pair[q]; });
}

}  // namespace hhinc::compare
