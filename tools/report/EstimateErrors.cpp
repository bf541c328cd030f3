#include "report/EstimateErrors.hpp"

#include <limits>

#include "ParameterVector.hpp"

namespace hhinc::report {

namespace fs = std::filesystem;

namespace {
constexpr double nan = std::numeric_limits<double>::quiet_NaN();
using param::nlags;
}  // namespace

// Standard errors from the Jacobian of the weighted residuals of the moments with a count
// at the estimate, by central differences. The objective's profiles are left at the
// estimate. With the study's panel, the errors clustered by household too.
StandardErrors inference(const Estimate& e, const StudyPanel* panel) {
  const std::vector<double>& estimate = e.fit.x;
  const int m = e.moments->count(), n = param::npar;
  const std::vector<double> step = model_steps(estimate);
  ObjFunction& objective = *e.objective;
  const ResidualFunction residuals = [&](const std::vector<double>& x, double* out) { objective.evaluate(x.data(), out); };
  const Eigen::MatrixXd jac = central_jacobian(residuals, estimate, m, step);
  std::vector<double> scratch(static_cast<std::size_t>(m));
  objective.evaluate(estimate.data(), scratch.data());  // the profiles back at the estimate

  // Only the moments with a count are observations.
  const int used = e.moments->weighted();
  Eigen::MatrixXd jac_used(used, n);
  Eigen::VectorXd f_used(used);
  std::vector<int> rows;  // the study moment (0-based) of each row
  rows.reserve(static_cast<std::size_t>(used));
  for (int k = 1, row = 0; k <= m; ++k)
    if (e.used(k)) {
      jac_used.row(row) = jac.row(k - 1);
      f_used(row) = e.residuals[static_cast<std::size_t>(k - 1)];
      rows.push_back(k - 1);
      ++row;
    }
  std::vector<bool> small(static_cast<std::size_t>(used));
  for (int row = 0; row < used; ++row)
    small[static_cast<std::size_t>(row)] = e.moments->data().nobs(rows[static_cast<std::size_t>(row)] + 1) < small_cell_pairs;
  if (panel == nullptr) return standard_errors(jac_used, f_used, {}, small);
  return standard_errors(jac_used, f_used, household_cluster_meat(*panel, *e.moments, rows), small);
}

// The sampling variance of the count-weighted mean of the data autocovariances at each lag
// (1..25; index 0 unused), clustered by household: the mean is sum_k n_k m_k / N over the
// lag's moments with a count, and a household moves it by sum_k n_k phi_hk / N. NaN at a
// lag without moments.
std::array<double, nlags + 1> clustered_lag_variances(const Estimate& e, const StudyPanel& panel) {
  std::array<double, nlags + 1> out;
  out.fill(nan);
  const MomentData& d = e.moments->data();
  std::array<double, nlags + 1> total{};
  std::vector<int> rows;
  for (int k = 1; k <= e.moments->count(); ++k)
    if (e.used(k)) {
      rows.push_back(k - 1);
      total[static_cast<std::size_t>(d.lag(k))] += d.nobs(k);
    }
  // One column per lag; the meat multiplies each row by the moment's weight first.
  Eigen::MatrixXd columns = Eigen::MatrixXd::Zero(static_cast<Eigen::Index>(rows.size()), nlags);
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const int k = rows[i] + 1, l = d.lag(k);
    const double w = e.moments->weight(k);
    if (l >= 1 && w > 0) columns(static_cast<Eigen::Index>(i), l - 1) = d.nobs(k) / (total[static_cast<std::size_t>(l)] * w);
  }
  const Eigen::MatrixXd meat = household_cluster_meat(panel, *e.moments, rows)(columns);
  for (int l = 1; l <= nlags; ++l)
    if (total[static_cast<std::size_t>(l)] > 0) out[static_cast<std::size_t>(l)] = meat(l - 1, l - 1);
  return out;
}

// The identified parameters whose classical variance comes mostly from small cells.
std::vector<int> resting_on_small_cells(const StandardErrors& se) {
  std::vector<int> which;
  for (int i = 1; i <= param::npar; ++i) {
    const auto j = static_cast<std::size_t>(i - 1);
    if (se.identified[j] && se.marked_share[j] > small_cell_share) which.push_back(i);
  }
  return which;
}

}  // namespace hhinc::report
