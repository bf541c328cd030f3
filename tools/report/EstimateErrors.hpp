#pragma once
// The standard errors of the study's estimate: classical, robust, and clustered by
// household when the study has its panel; the lag figure's clustered band.
#include <array>
#include <vector>

#include "Parameters.hpp"
#include "report/Estimate.hpp"
#include "report/Inference.hpp"
#include "report/PanelErrors.hpp"

namespace hhinc::report {

// A moment from fewer pairs than this is a small cell: with n pairs the sampling sd of a
// variance is about sqrt(2 / n) of it (above 45% under 10), and its households' influence,
// on which the clustered errors rest, is estimated from as few. A parameter whose
// classical variance comes mostly (more than small_cell_share) from such moments is marked.
inline constexpr int small_cell_pairs = 10;
inline constexpr double small_cell_share = 0.5;

// Standard errors from the Jacobian of the weighted residuals of the moments with a count
// at the estimate, by central differences. The objective's profiles are left at the
// estimate. With the study's panel, the errors clustered by household too.
StandardErrors inference(const Estimate& e, const StudyPanel* panel);

// The sampling variance of the count-weighted mean of the data autocovariances at each lag
// (1..25; index 0 unused), clustered by household: the mean is sum_k n_k m_k / N over the
// lag's moments with a count, and a household moves it by sum_k n_k phi_hk / N. NaN at a
// lag without moments.
std::array<double, param::nlags + 1> clustered_lag_variances(const Estimate& e, const StudyPanel& panel);

// The identified parameters (1-based) whose classical variance comes mostly from small cells.
std::vector<int> resting_on_small_cells(const StandardErrors& se);

}  // namespace hhinc::report
