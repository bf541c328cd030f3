#pragma once
// How the moments are weighted in a fit, and what a panel-based weighting is made of: the
// batch run's root of each count, equal weights, each moment's inverse sampling sd
// (diagonal), or the inverse of the moments' covariance Omega (optimal), both from the
// households' influences on the moments. And what a fit under any of them supports: the
// test of the model's fit and the standard errors clustered by household.
#include <Eigen/Dense>

#include <cstdint>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "core/MomentDesign.hpp"
#include "core/MomentSet.hpp"
#include "inference/MinimumDistance.hpp"
#include "inference/WeightedSum.hpp"
#include "model/DerivedMoments.hpp"
#include "model/Layout.hpp"
#include "moments/MomentBuilder.hpp"
#include "moments/StudyPanel.hpp"

namespace hhinc::moments {

enum class Weighting { counts, identity, diagonal, optimal };

std::optional<Weighting> parse_weighting(std::string_view name);
const char* weighting_name(Weighting w);
// "counts, identity, diagonal, optimal", for messages.
std::string weighting_names();
// diagonal and optimal are made from the study's panel.
bool needs_panel(Weighting w);

// A weighting the study cannot support; the message says why and names one that works.
class WeightingRefused : public std::runtime_error {
public:
  using std::runtime_error::runtime_error;
};

// The panel's own moments of one kind, what a weighting and its inference read: the level
// moments hhinc-moments built (panel.set), or the set of another kind on the panel's grid
// built from its households. Holds the panel by address: it must outlive this.
class PanelSetMoments {
public:
  // Throws WeightingRefused when the panel's grid has no moment of the kind.
  PanelSetMoments(const StudyPanel& panel, core::MomentKind kind);
  const StudyPanel& study_panel() const { return *panel_; }
  const Panel& panel() const { return panel_->panel(); }
  const core::MomentDesign& design() const { return design_; }
  const PanelMoments& set() const { return levels() ? panel_->set : own_; }
  bool levels() const { return design_.kind() == core::MomentKind::levels; }
  std::size_t size() const { return design_.size(); }

private:
  const StudyPanel* panel_;
  core::MomentDesign design_;  // on the panel's grid
  PanelMoments own_;           // the set's moments, other kinds than levels
};

// The panel's moment (its position in the panel's set) of each moment of the study's set,
// -1 for none, matched by calendar year, age and lag. Throws WeightingRefused when a moment
// the study uses (count above 0) is not the panel's: another value or count, or not one
// of the panel's moments (the study's files were edited or come from elsewhere).
std::vector<int> panel_rows(const PanelSetMoments& panel, const core::MomentSet& data);
std::vector<int> panel_rows(const StudyPanel& panel, const core::MomentSet& data);

// Omega over the moments rows[i] (positions in the panel's set, each at most once),
// households one at a time: only the entries a household enters are touched.
inference::MomentCovariance moment_covariance(const PanelSetMoments& panel, std::span<const int> rows);
// The households' influences on the level moments rows[i], household by household.
inference::HouseholdInfluences household_influences(const StudyPanel& panel, std::span<const int> rows);
inference::MomentCovariance moment_covariance(const StudyPanel& panel, std::span<const int> rows);
// The sampling sd of each of those moments, sqrt of Omega's diagonal, without forming Omega.
Eigen::VectorXd sampling_sd(const PanelSetMoments& panel, std::span<const int> rows);
Eigen::VectorXd sampling_sd(const StudyPanel& panel, std::span<const int> rows);

// A weighting made for a study's moments.
struct MomentWeights {
  Weighting weighting = Weighting::counts;
  std::vector<float> weight;         // one per moment of the set (0 where unused); empty under optimal
  std::vector<std::uint32_t> used;   // positions in the set of the moments with a count above 0
  std::vector<int> rows;             // their positions in the panel's moments (with a panel)
  Eigen::MatrixXd lower;             // optimal: Omega's Cholesky factor over `used`
  std::size_t households = 0;        // that enter Omega (with a panel)
};

// The weighting w of the study's moments (any set); panel may be null for counts and
// identity, and is the panel's moments of the study's kind. Throws WeightingRefused: no
// panel for diagonal or optimal, a panel whose moments are not the study's (any weighting
// given a panel: pass none to fit counts or identity without it), a moment without
// sampling variance (diagonal), an Omega that cannot be factored (optimal).
MomentWeights make_weights(Weighting w, const core::MomentSet& data, const PanelSetMoments* panel);
// The same with the panel's moments of the study's kind made from the study's panel.
MomentWeights make_weights(Weighting w, const core::MomentSet& data, const StudyPanel* panel);

// What a converged fit at x under these weights supports, given the study's panel.
struct WeightedInference {
  std::optional<inference::ChiSquareTest> test;
  // The same statistic with Omega as estimated (under optimal weighting: the minimised
  // criterion); test corrects it for Omega's estimation from the same households.
  std::optional<inference::ChiSquareTest> criterion;
  std::string form;  // which statistic, and why that one; or why there is no test
  // The weighted sum of squared residuals r'Wr against its law under the model, which
  // needs no inverse of Omega (counts, identity and diagonal weights).
  std::optional<inference::WeightedSumTest> weighted_sum;
  // Which of the two to read ("chi-square" or "weighted-sum"), and why.
  std::string reported, reported_why;
  Eigen::MatrixXd jacobian;  // the used moments' derivatives in the free parameters, at x
  std::vector<int> free;                  // the free parameters, in layout order
  Eigen::VectorXd clustered;              // sandwich standard errors, by free parameter
  std::optional<Eigen::VectorXd> classical;  // (D' Omega^-1 D)^-1: under optimal weighting only
};
// On any set: set gives the model's values and exact Jacobian of the study's moments
// (value, one per moment of its design), layout the parameters. lower: Omega's factor when
// weights.lower was moved into the fit (optimal weighting).
WeightedInference weighted_inference(const MomentWeights& weights, const PanelSetMoments& panel, const model::Layout& layout,
                                     const model::DerivedMoments& set, std::span<const double> x,
                                     std::span<const double> value, const Eigen::MatrixXd* lower = nullptr);
// The level moments on the layout's grid.
WeightedInference weighted_inference(const MomentWeights& weights, const StudyPanel& panel, const model::Layout& layout,
                                     std::span<const double> x, const core::MomentSet& data,
                                     const Eigen::MatrixXd* lower = nullptr);

// The weighted-sum test of a restricted model against a wider one fitted under the same
// fixed or diagonal weights: the difference of their r'Wr against its law.
inference::WeightedSumTest nested_weighted_sum(const WeightedInference& restricted, const WeightedInference& wider,
                                               const MomentWeights& weights, const StudyPanel& panel);

// The same as a JSON object's text for fit.json: fit_test (statistic, df, p_value, form,
// the weighted-sum test and which to read) or its absence with the reason, and
// standard_errors by parameter name.
std::string inference_json(const WeightedInference& inf, const model::Layout& layout, const MomentWeights& weights);
// fit.json's members when there is no panel to test with: the reason.
std::string no_inference_json(const std::string& why);

}  // namespace hhinc::moments
