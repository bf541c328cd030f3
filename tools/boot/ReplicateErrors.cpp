#include "boot/ReplicateErrors.hpp"

#include <Eigen/Dense>
#include <algorithm>
#include <cmath>
#include <limits>
#include <atomic>
#include <exception>
#include <mutex>
#include <optional>
#include <thread>

#include "boot/ReplicateTable.hpp"
#include "platform/FpMode.hpp"

#include "core/MomentSet.hpp"
#include "model/GeneralModel.hpp"
#include "moments/Influence.hpp"
#include "moments/Manifest.hpp"

namespace hhinc::boot {

namespace {

const model::Layout& plan_layout(const Plan& plan) {
  static const model::Layout batch(model::ModelSpec::batch(), core::Grid::batch());
  return plan.model ? plan.model->layout : batch;
}

std::vector<double> errors_of_draw(const StudyPanel& study, const Plan& plan, std::span<const int> times,
                                   std::span<const double> x) {
  // The panel the moments are made from: prepared on the draw where the study prepares.
  const std::optional<moments::Panel> prepared = moments::prepare_study(study.read, study.manifest, times);
  const moments::Panel& panel = prepared ? *prepared : study.read.panel;
  const moments::PanelMoments set = moments::build_moments(panel, study.manifest.moments, times);
  return clustered_errors(plan_layout(plan), panel, study.manifest.moments, set, times, x);
}

}  // namespace

std::vector<double> clustered_errors(const model::Layout& layout, const moments::Panel& panel,
                                     const moments::MomentOptions& options, const moments::PanelMoments& set,
                                     std::span<const int> times, std::span<const double> x) {
  const std::size_t m = layout.grid().moments(), n = layout.size();
  if (set.value.size() != m || x.size() != n || (!times.empty() && times.size() != panel.households()))
    throw std::invalid_argument("clustered_errors: moments, parameters or draw of another shape");
  const std::vector<float> w = set.count_weights();
  std::vector<double> dmu(m * n);
  model::model_jacobian(layout, x, dmu);
  const double nan = std::numeric_limits<double>::quiet_NaN();
  std::vector<double> se(n, 0.0);
  // Free parameters the moments do not move (a year factor tied to the one before) have
  // no error: NaN, and the rest are estimated without them.
  std::vector<Eigen::Index> free;
  for (std::size_t i = 0; i < n; ++i) {
    if (layout.parameters()[i].fixed) continue;
    double norm = 0;
    for (std::size_t k = 0; k < m; ++k) norm += dmu[i * m + k] * dmu[i * m + k];
    if (norm > 0 && std::isfinite(norm)) free.push_back(static_cast<Eigen::Index>(i));
    else se[i] = nan;
  }
  const auto p = static_cast<Eigen::Index>(free.size());
  if (p == 0) return se;
  // The weighted residuals' Jacobian j = -w dmu, and a = w j maps an error in the moments
  // to the gradient: the estimate moves by (j'j)^-1 a' dm.
  // a row by row: each pair of a household reads one row.
  Eigen::MatrixXd j(static_cast<Eigen::Index>(m), p);
  Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor> a(static_cast<Eigen::Index>(m), p);
  for (Eigen::Index c = 0; c < p; ++c)
    for (std::size_t k = 0; k < m; ++k) {
      const double wk = w[k];
      const auto r = static_cast<Eigen::Index>(k);
      j(r, c) = -wk * dmu[static_cast<std::size_t>(free[static_cast<std::size_t>(c)]) * m + k];
      a(r, c) = wk * j(r, c);
    }
  // The parameters' scales differ by many decades (a quartic's coefficients): the
  // bread is inverted on unit columns and scaled back.
  Eigen::VectorXd scale(p);
  for (Eigen::Index c = 0; c < p; ++c) {
    const double norm = j.col(c).norm();
    if (!(norm > 0) || !std::isfinite(norm)) return std::vector<double>(n, nan);
    scale(c) = 1 / norm;
  }
  const Eigen::MatrixXd js = j * scale.asDiagonal();
  // Coefficient products: Eigen's blocked ones would start threads of their own under
  // each replicate's thread.
  const Eigen::MatrixXd jj = js.transpose().lazyProduct(js);
  const Eigen::LDLT<Eigen::MatrixXd> ldlt(jj);
  if (ldlt.info() != Eigen::Success || !ldlt.isPositive() || !(ldlt.rcond() > 1e-13)) return std::vector<double>(n, nan);
  const Eigen::MatrixXd bread =
      scale.asDiagonal() * ldlt.solve(Eigen::MatrixXd::Identity(p, p)) * scale.asDiagonal();
  // The households' gradients a block at a time, each row scaled by the root of its
  // multiplicity, and the block's G'G added: one product per block, not per household.
  Eigen::MatrixXd meat = Eigen::MatrixXd::Zero(p, p);
  constexpr std::size_t block = 1024;
  Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor> g(static_cast<Eigen::Index>(block), p);
  for (std::size_t first = 0; first < panel.households(); first += block) {
    const std::size_t last = std::min(panel.households(), first + block);
    g.setZero();
    for (std::size_t h = first; h < last; ++h) {
      const int t = times.empty() ? 1 : times[h];
      if (t == 0) continue;
      auto row = g.row(static_cast<Eigen::Index>(h - first));
      moments::for_each_influence(panel, options, set, h, [&](int k, double phi) { row += phi * a.row(k); });
      if (t != 1) row *= std::sqrt(static_cast<double>(t));
    }
    meat.noalias() += g.transpose().lazyProduct(g);
  }
  const Eigen::MatrixXd v = bread * meat * bread;
  for (Eigen::Index c = 0; c < p; ++c) {
    const double d = v(c, c);
    se[static_cast<std::size_t>(free[static_cast<std::size_t>(c)])] = d >= 0 ? std::sqrt(d) : nan;
  }
  return se;
}

std::vector<double> study_errors(const StudyPanel& study, const Plan& plan, std::span<const double> x) {
  return errors_of_draw(study, plan, {}, x);
}

std::vector<double> replicate_errors(const StudyPanel& study, const Plan& plan, int replicate, std::span<const double> x) {
  const std::vector<int> times = draw_households(study.read.panel.households(), plan.seed, replicate);
  return errors_of_draw(study, plan, times, x);
}

StudentizedErrors studentized_errors(const StudyPanel& study, const Plan& plan, std::span<const double> full_x,
                                     const std::filesystem::path& replicates_csv, int jobs) {
  const ReplicateTable t = read_replicate_table(replicates_csv, solver_name(plan.solver));
  StudentizedErrors out;
  out.full = study_errors(study, plan, full_x);
  std::vector<const ReplicateTable::Row*> todo;
  for (const auto& r : t.rows)
    if (r.converged) todo.push_back(&r);
  std::vector<std::vector<double>> se(todo.size());
  std::atomic<std::size_t> next{0};
  std::exception_ptr failure;
  std::mutex m;
  auto worker = [&] {
    fpmode::ensure_flush_to_zero();
    for (std::size_t i; (i = next.fetch_add(1)) < todo.size();) {
      try {
        se[i] = replicate_errors(study, plan, todo[i]->replicate, todo[i]->x);
      } catch (...) {
        std::lock_guard lock(m);
        if (!failure) failure = std::current_exception();
        next.store(todo.size());
      }
    }
  };
  std::vector<std::thread> team;
  for (int k = 0; k < std::max(1, std::min<int>(jobs, static_cast<int>(todo.size()))); ++k) team.emplace_back(worker);
  for (auto& th : team) th.join();
  if (failure) std::rethrow_exception(failure);
  for (std::size_t i = 0; i < todo.size(); ++i) out.by_replicate[todo[i]->replicate] = std::move(se[i]);
  return out;
}

}  // namespace hhinc::boot
