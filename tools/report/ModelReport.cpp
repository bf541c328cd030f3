/*
 * Repeats a recorded model fit from the study's input moments, refuses to report when the repeat
 * is not the recorded fit, and then writes the tables, figures and HTML page of the estimate.
 * make_model_report leads: it reads the record, checks grid and model against the study, refits,
 * and passes the estimate on to the error, identification, table, figure and page steps in that
 * order. A study whose moments are not the levels branches off to make_set_report, which runs the
 * same sequence in one function. Later steps read what earlier ones computed, above all the
 * residual-to-grid map and the list of free parameters that names the Jacobian's columns. The
 * report directory is first touched after the checks have passed, so a refused report leaves an
 * earlier one as it was.
 */
#include "report/ModelReport.hpp"

#include <algorithm>
#include <functional>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <vector>

#include "boot/PlanRecord.hpp"
#include "core/Grid.hpp"
#include "core/MomentSet.hpp"
#include "fit/GeneralFit.hpp"
#include "model/GeneralModel.hpp"
#include "model/Layout.hpp"
#include "model/ModelSpec.hpp"
#include "moments/Influence.hpp"
#include "moments/StudyPanel.hpp"
#include "moments/Weighting.hpp"
#include "platform/FpMode.hpp"
#include "platform/NumberFormat.hpp"
#include "platform/RunError.hpp"
#include "platform/TextFile.hpp"
#include "report/Check.hpp"
#include "report/Figures.hpp"
#include "report/Identification.hpp"
#include "report/Inference.hpp"
#include "report/Page.hpp"
#include "report/Tables.hpp"
#include "report/PanelErrors.hpp"
#include "study/FitRecord.hpp"
#include "study/GridFile.hpp"
#include "study/ModelResults.hpp"
#include "study/ModelRun.hpp"
#include "model/DerivedMoments.hpp"

#ifndef HHINC_VERSION
// A build that does not define the version still compiles, and the page then shows "unknown".
#define HHINC_VERSION "unknown"
#endif

namespace hhinc::report {

namespace fs = std::filesystem;

namespace {

// Marks a value that is not given. NaN compares unequal even to itself, so code that must
// recognise it uses std::isnan or a negated comparison.
constexpr double nan = std::numeric_limits<double>::quiet_NaN();
using format::full_precision;
using format::significant;

// hhinc's iteration limit of the robust solve when --max-iterations is not given.
inline constexpr int default_model_iterations = 1000;

// What hhinc --model recorded in fit.json.
struct ModelRecord {
  // model_text is held as print_model writes a model, so that a model file read later can be
  // compared with it as text. model_file is empty for the built-in model, which the page then
  // names as such.
  std::string solver, outcome, version, model_text, model_file;
  std::string weighting = "counts";  // of the fit; records without one are of the batch run's
  bool converged = false;
  // The defaults serve the record that make_model_report makes up for a batch study: code -1, no
  // iterations, not converged, and a limit of 1000.
  int code = -1, iterations = 0, max_iterations = default_model_iterations;
  double ssr = nan;
  std::optional<core::Grid> grid;
  std::vector<double> parameters;  // empty when the fit did not converge
};

// Builds the error without throwing it, so that a caller writes "throw not_a_record(...)" and the
// compiler sees that the path ends there. The exit status is the one for stale results, since
// running the fit again is what replaces the record.
RunError not_a_record(const fs::path& file, const std::string& why) {
  return RunError(cli::exit_status::stale_results, "hhinc-report: " + file.string() + " is not the record of hhinc --model (" +
                                                    why + "); run hhinc --model again to write the results and it");
}

ModelRecord read_model_record(const fs::path& file) {
  // Everything the later steps rely on is checked while reading: a known solver, a model, a grid
  // and a known weighting. Whatever is wrong ends in not_a_record with its own reason, so no
  // half-filled record gets out of this function.
  const std::optional<std::string> text = read_whole_file(file);
  if (!text) throw not_a_record(file, "it cannot be read");
  study::FitRecord f;
  try {
    f = study::read_fit_record(*text, file.string());
  } catch (const study::FitRecordError& e) {
    throw not_a_record(file, e.reason());
  }
  ModelRecord r;
  r.solver = f.solver;
  // re_estimate_model tests for "lmdif1" and sends anything else to the robust solve. An unknown
  // name must therefore stop here, or it would be refitted by a solver it does not name.
  if (r.solver != "robust" && r.solver != "lmdif1") throw not_a_record(file, "solver " + r.solver);
  if (f.model.empty()) throw not_a_record(file, "no model");
  if (f.grid.empty()) throw not_a_record(file, "no \"grid\"");
  r.version = f.version;
  r.outcome = f.message;
  r.model_text = f.model;
  r.model_file = f.model_file;
  // Callers dereference the result of parse_weighting for this name without testing it again, so
  // an unknown name has to be refused here.
  if (!moments::parse_weighting(f.weighting)) throw not_a_record(file, "an unknown weighting");
  r.weighting = f.weighting;
  r.converged = f.converged;
  r.code = f.code;
  // A negative count is taken as not recorded and becomes 0 iterations; a negative limit in the
  // same way becomes the default limit below.
  r.iterations = f.iterations < 0 ? 0 : static_cast<int>(f.iterations);
  r.max_iterations = f.max_iterations < 0 ? default_model_iterations : static_cast<int>(f.max_iterations);
  // With the mapping above, a limit of -1 has become 1000 and passes, 0 is refused, and 1 is the
  // smallest limit accepted as recorded.
  if (r.max_iterations < 1) throw not_a_record(file, "max_iterations below 1");
  r.ssr = f.sum_of_squares;
  try {
    // The record carries its grid as JSON text of its own, so it is parsed a second time here. The
    // handlers below turn a malformed text and a range that Grid rejects into the same kind of
    // error.
    const nlohmann::json g = nlohmann::json::parse(f.grid);
    const auto at = [&](const char* key) {
      // On a JSON value that is not an object, find returns end(), so an array or a number is
      // reported as a grid without its first key.
      const auto it = g.find(key);
      // The number must be written as an integer: 22 passes and 22.0 is refused, because the
      // library stores the latter as a floating-point value.
      if (it == g.end() || !it->is_number_integer()) throw not_a_record(file, std::string("grid without ") + key);
      return it->get<int>();
    };
    r.grid.emplace(at("first_year"), at("years"), at("first_age"), at("ages"), at("max_lag"));
  } catch (const std::invalid_argument& e) {
    throw not_a_record(file, std::string("its grid: ") + e.what());
  } catch (const nlohmann::json::exception&) {
    throw not_a_record(file, "its grid is not a JSON object");
  }
  r.parameters = f.parameters;
  return r;
}

// The estimate of a model's study, by the same fit as hhinc --model.
struct ModelEstimate {
  // Held by pointer so that their addresses stay put when the estimate is moved, as into the
  // optional of make_model_report. problem is built from *layout and *data and is declared after
  // them: members are destroyed in reverse order, so it goes first.
  std::unique_ptr<model::Layout> layout;
  std::unique_ptr<core::MomentSet> data;
  std::unique_ptr<fit::GeneralProblem> problem;
  fit::FitSummary fit;
  // Which members matter depends on the weighting: the list used and the triangular factor lower
  // under optimal weighting, one weight per grid moment otherwise.
  moments::MomentWeights weights;
  std::vector<double> residuals;       // in the problem's order
  std::vector<std::uint32_t> position;  // residual row -> grid position (whitened rows: their moment)
  // Filled at fit.x whether or not the solve converged, so after a failed solve the tables and
  // figures describe the point where it stopped.
  std::vector<double> model;           // model value of every moment, grid order
  model::GeneralProfiles profiles;
  // A moment without observations has no data value to compare with. It is left out of the
  // Jacobian's rows and of the summaries, but still gets its row in moments.csv.
  bool used(std::size_t pos) const { return data->count[pos] > 0; }
  // Asked wherever a residual is turned back into a moment: under optimal weighting a residual row
  // mixes moments through lower, under the other weightings it is one moment times its weight.
  bool optimal() const { return weights.weighting == moments::Weighting::optimal; }
};

// The fit under the weighting w (made from the panel when it needs one; throws
// WeightingRefused when it cannot be made).
ModelEstimate re_estimate_model(const fs::path& inputdir, const model::ModelSpec& model_spec, const core::Grid& grid,
                                const ModelRecord& record, moments::Weighting w, const moments::StudyPanel* panel) {
  // Set before any of the fit's arithmetic: same_fit compares with the record to the last bit, and
  // how the processor treats tiny values can change last bits.
  fpmode::set_flush_to_zero();
  ModelEstimate e;
  e.layout = std::make_unique<model::Layout>(model_spec, grid);
  e.data = std::make_unique<core::MomentSet>(study::read_moments(inputdir, grid));
  // Weights come before the problem because they decide its form. The call throws WeightingRefused
  // when they cannot be made, and the caller may then try again without a panel.
  e.weights = moments::make_weights(w, *e.data, panel);
  if (e.optimal())
    e.problem = std::make_unique<fit::GeneralProblem>(*e.layout, e.data->value, e.weights.used, e.weights.lower);
  else
    e.problem = std::make_unique<fit::GeneralProblem>(*e.layout, e.data->value, e.weights.weight);
  // Both solvers begin at the layout's starting values. A repeat from another start could end at
  // the same minimum with other last digits or another iteration count, which same_fit would
  // reject.
  if (record.solver == "lmdif1") {
    e.fit = fit::general_lmdif1(*e.problem, e.layout->start());
  } else {
    // Example: a converged record without a limit that took 1500 iterations has max_iterations
    // 1000, and max(1000, 1500) lets the repeat finish. A fit that did not converge keeps its
    // recorded limit unchanged, since the repeat has to stop at the same iteration to match.
    fit::GeneralFitOptions options;
    // A record without its limit may come from a run with a higher one: a converged fit is
    // the same fit under any limit it did not reach.
    options.max_iterations = record.converged ? std::max(record.max_iterations, record.iterations) : record.max_iterations;
    e.fit = fit::general_fit(*e.problem, e.layout->start(), options);
  }
  // The vector is sized before the call because residuals() writes into the space it is given.
  e.residuals.resize(e.problem->residual_count());
  e.problem->residuals(e.fit.x, e.residuals);
  // Under optimal weighting residual row r stands at moment weights.used[r]; otherwise the
  // problem's rows follow the evaluation order. Code that indexes counts, weights or labels from a
  // residual row has to go through this map.
  e.position = e.optimal() ? e.weights.used : model::evaluation_order(grid);
  e.model.resize(grid.moments());
  model::model_moments(*e.layout, e.fit.x, e.model, &e.profiles);
  return e;
}

// The fit again is the fit fit.json records, to the bit.
bool same_fit(const fit::FitSummary& f, const ModelRecord& r) {
  // Convergence, stop code and iteration count must agree as well as the values, since a solve
  // that took another path is not the recorded run even if it ends close by. No tolerance is
  // applied to the numbers.
  if (f.converged != r.converged || f.code != r.code || f.iterations != r.iterations) return false;
  // JSON has no literal for NaN or infinity, so a sum of squares that is not finite is matched by
  // a recorded NaN. NaN == NaN is false, which is why this case has its own test.
  if (!(f.ssr == r.ssr || (std::isnan(r.ssr) && !std::isfinite(f.ssr)))) return false;
  // A record of a fit that did not converge holds no parameters, so comparing them there would
  // reject a matching run.
  if (r.converged && r.parameters != f.x) return false;
  return true;
}

// The result files that differ from those the estimate gives.
std::vector<std::string> differing_model_results(const fs::path& results, const ModelEstimate& e) {
  // The estimate's own result files are written to a scratch directory by the routine shared with
  // the study code, then compared as whole texts. A difference in one printed digit is enough to
  // list a file.
  ScratchDir scratch;
  std::vector<std::string> differing;
  study::write_model_results(scratch.path(), *e.layout, e.fit.x, *e.data);
  for (const std::string& f : study::model_result_names(e.layout->grid())) {
    const fs::path p = results / f;
    std::error_code ec;
    // The test for a regular file comes first and has a purpose: two files that cannot be read
    // would both give an empty optional, and two empty optionals compare equal. The error_code
    // form makes a missing file count as differing instead of throwing.
    if (!fs::is_regular_file(p, ec) || read_whole_file(p) != read_whole_file(scratch.path() / f)) differing.push_back(f);
  }
  return differing;
}

// The Jacobian of the residuals of the moments with a count at x, over the free
// parameters (column c is parameter free[c]), and those residuals.
struct UsedJacobian {
  // jac and f have one row per moment with a count, in the same order as rows. The columns follow
  // the list of free parameters, so column c belongs to parameter free[c] and not to parameter c.
  Eigen::MatrixXd jac;
  Eigen::VectorXd f;
  std::vector<std::uint32_t> rows;  // grid position of each row
};

// x need not be the estimate: model_findings calls this at a point moved off the boundary. The
// estimate's stored residuals and model values are not touched by that.
UsedJacobian used_jacobian(const ModelEstimate& e, std::span<const double> x, const std::vector<int>& free) {
  const fit::GeneralProblem& p = *e.problem;
  const std::size_t m = p.residual_count(), n = p.parameters();
  // The problem writes its Jacobian column by column: residual r of parameter q is at r + m*q.
  // With m = 100, residual 2 of parameter 3 is element 302.
  std::vector<double> jac(m * n), f(m);
  p.jacobian(x, jac);
  p.residuals(x, f);
  // Rows are chosen by the count of their moment. rows holds residual row numbers for now, because
  // the copying below still needs them to index jac and f.
  UsedJacobian u;
  for (std::size_t r = 0; r < m; ++r)
    if (e.used(e.position[r])) u.rows.push_back(static_cast<std::uint32_t>(r));
  u.jac.resize(static_cast<Eigen::Index>(u.rows.size()), static_cast<Eigen::Index>(free.size()));
  u.f.resize(static_cast<Eigen::Index>(u.rows.size()));
  for (std::size_t i = 0; i < u.rows.size(); ++i) {
    const std::size_t r = u.rows[i];
    u.f(static_cast<Eigen::Index>(i)) = f[r];
    for (std::size_t c = 0; c < free.size(); ++c)
      u.jac(static_cast<Eigen::Index>(i), static_cast<Eigen::Index>(c)) = jac[r + m * static_cast<std::size_t>(free[c])];
  }
  // From here on rows holds grid positions, which is what the cluster code and the lag bands index
  // by. The translation has to follow the copying loop, which reads the same entries as residual
  // rows.
  for (std::uint32_t& r : u.rows) r = e.position[r];
  return u;
}

// The households' clustered meat of linear maps of the study's moments: a(i, :) is the
// map's row for grid moment pos[i], summed household by household over the panel.
struct ClusterSource {
  // Empty when the study has no usable panel. meat dereferences it without a test, so callers
  // first ask whether it holds a value; panel_row must be filled by then too.
  std::optional<moments::StudyPanel> panel;
  std::vector<int> panel_row;  // grid position -> the panel's moment, -1 for none
  // Re-indexes the map from grid moments to the panel's own moments and leaves the sum over
  // households to cluster_meat. A moment the panel does not have (-1) adds nothing.
  Eigen::MatrixXd meat(const std::vector<std::uint32_t>& pos, const Eigen::MatrixXd& a) const {
    // Starts at zero because rows are added, not assigned: panel moments that no entry of pos
    // refers to must contribute nothing.
    Eigen::MatrixXd by_moment = Eigen::MatrixXd::Zero(static_cast<Eigen::Index>(panel->set.value.size()), a.cols());
    for (std::size_t i = 0; i < pos.size(); ++i)
      if (const int r = panel_row[pos[i]]; r >= 0) by_moment.row(r) += a.row(static_cast<Eigen::Index>(i));
    return moments::cluster_meat(panel->panel(), panel->manifest.moments, panel->set, by_moment);
  }
  // For standard_errors: columns over the Jacobian's rows (the weighted residuals of the
  // moments at rows). A residual is its weight times (data - model), a whitened one
  // L^-1 (data - model): a household moves it by that map of its influence.
  ClusterMeat residual_meat(const ModelEstimate& e, const std::vector<std::uint32_t>& rows) const {
    // The function returned holds this object and the estimate by reference and its own copy of
    // rows, so it must not outlive the first two. model_errors hands it straight to
    // standard_errors, which calls it before returning.
    return [this, &e, rows](const Eigen::MatrixXd& columns) {
      if (e.optimal()) {
        // With residual L^-1 u for a household's influence u, A'(L^-1 u) equals (L^-T A)'u, so the
        // columns are solved against the transpose of L. In one dimension with L = 2, a residual
        // is half the moment's deviation and the column is halved.
        const Eigen::MatrixXd a =
            e.weights.lower.triangularView<Eigen::Lower>().transpose().solve(columns);
        return meat(rows, a);
      }
      // Here a residual is weight times deviation, so the weight moves from the residual to the
      // column: row i is multiplied by the weight of its moment. Weights are stored by grid
      // position, hence rows[i].
      Eigen::MatrixXd a = columns;
      for (std::size_t i = 0; i < rows.size(); ++i) a.row(static_cast<Eigen::Index>(i)) *= static_cast<double>(e.weights.weight[rows[i]]);
      return meat(rows, a);
    };
  }
};

std::string join_names(const model::Layout& L, const std::vector<int>& which, const char* sep) {
  // The separator goes in front of each name but the first, so an empty list gives an empty string
  // and no separator trails.
  std::string s;
  for (int i : which) s += (s.empty() ? "" : sep) + L.parameters()[static_cast<std::size_t>(i)].name;
  return s;
}

// The errors of the fit under its weighting, and the fit test: what the inference step
// hands on, by parameter (NaN where not given).
struct ModelErrors {
  // Column c of the Jacobian, and entry c of the vectors in se, belong to parameter free[c]. The
  // vectors classical, robust, clustered and identified are indexed by parameter instead; mixing
  // the two goes wrong as soon as one parameter is fixed.
  std::vector<int> free;  // the free parameters, the Jacobian's columns
  UsedJacobian u;
  StandardErrors se;
  // Empty without a panel, without a converged fit, or when the computation threw; the page then
  // says that there is no test of the fit.
  std::optional<moments::WeightedInference> weighted;
  std::vector<double> classical, robust, clustered;
  std::vector<bool> identified;  // fixed parameters are not estimated: not flagged
};

using Warn = std::function<void(const std::string&)>;

// Computes the errors over the free parameters and spreads them over the full parameter list.
// standard_errors gives every kind it can, and the loop at the end keeps those that hold under the
// weighting w.
ModelErrors model_errors(const ModelEstimate& e, const ClusterSource& cluster, moments::Weighting w, const Warn& warn) {
  const model::Layout& L = *e.layout;
  const std::size_t n = L.size();
  // Inference over the free parameters: the errors of the weighting, and the fit test.
  ModelErrors r;
  std::vector<int>& free = r.free;
  for (std::size_t i = 0; i < L.size(); ++i)
    if (!L.parameters()[i].fixed) free.push_back(static_cast<int>(i));
  // Kept in the result and not only used here: write_model_figures needs its rows to find the
  // moments behind the lag bands.
  r.u = used_jacobian(e, e.fit.x, free);
  const UsedJacobian& u = r.u;
  // Without a panel no cluster meat is passed, and standard_errors then leaves its clustered
  // errors NaN, so the copying below needs no case of its own.
  r.se =
      cluster.panel ? standard_errors(u.jac, u.f, cluster.residual_meat(e, u.rows)) : standard_errors(u.jac, u.f);
  const StandardErrors& se = r.se;
  std::optional<moments::WeightedInference>& weighted = r.weighted;
  // The test concerns a minimum of the objective and needs the households' influences, so it is
  // tried for a converged fit with a panel and at least one used moment. A failure costs the
  // report this test and nothing else.
  if (cluster.panel && e.fit.converged && e.data->weighted() > 0) {
    try {
      weighted = moments::weighted_inference(e.weights, *cluster.panel, L, e.fit.x, *e.data);
    } catch (const std::exception& err) {
      warn(std::string("no test of the model's fit: ") + err.what());
    }
  }
  // NaN is the starting value, so whatever the loop below passes over (fixed, not identified, or
  // not valid under this weighting) reads as not given.
  r.classical.assign(n, nan), r.robust.assign(n, nan), r.clustered.assign(n, nan);
  r.identified.assign(n, true);
  std::vector<double>&classical = r.classical, &robust = r.robust, &clustered = r.clustered;
  std::vector<bool>& identified = r.identified;  // fixed parameters are not estimated: not flagged
  for (std::size_t c = 0; c < free.size(); ++c) {
    const auto i = static_cast<std::size_t>(free[c]);
    // Goes from column c to parameter i. After this loop the flag is false just for free
    // parameters that the Jacobian cannot separate.
    identified[i] = se.identified[c];
    if (!se.identified[c]) continue;
    // s2 (J'J)^-1 assumes moment variances inversely proportional to the counts (the
    // counts weighting's premise); under optimal weighting (J'J)^-1 itself is the
    // classical form; under identity or diagonal weights none holds.
    if (w == moments::Weighting::counts) classical[i] = se.classical[c];
    // se.classical is sqrt(s2 * v) with v the diagonal of (J'J)^-1, so squaring and dividing by s2
    // recovers v. With a classical error of 0.6 and s2 = 4: 0.36 / 4 = 0.09, and the error is 0.3.
    if (w == moments::Weighting::optimal) classical[i] = std::sqrt(se.classical[c] * se.classical[c] / se.s2);
    // Left NaN under optimal weighting, where the page shows "not valid here" for an identified
    // parameter.
    if (!e.optimal()) robust[i] = se.robust[c];
    clustered[i] = se.clustered[c];
  }
  return r;
}

// What the identification step hands on: the findings, and the parameters (positions in
// the layout) at the boundary and not identified.
struct ModelFindings {
  // at_boundary and unidentified share no parameter: one that the Jacobian cannot separate is in
  // the first if it separates once moved off its bound, and in the second otherwise.
  std::vector<std::string> texts;
  std::vector<int> at_boundary, unidentified;
  bool is_boundary(std::size_t i) const {
    return std::find(at_boundary.begin(), at_boundary.end(), static_cast<int>(i)) != at_boundary.end();
  }
};

// Sorts the parameters without standard errors into two groups that the report words differently:
// at a bound, or not determined by the moments. It needs the flags of model_errors and so runs
// after it.
ModelFindings model_findings(const ModelEstimate& e, const ModelErrors& errors, bool nothing_to_fit, const Warn& warn) {
  const model::Layout& L = *e.layout;
  const std::size_t n = L.size();
  const std::vector<int>& free = errors.free;
  const std::vector<bool>& identified = errors.identified;
  // Identification: findings, and which unidentified parameters sit at their boundary.
  ModelFindings r;
  std::vector<std::string>& findings = r.texts;
  std::vector<int>& at_boundary = r.at_boundary;
  // Where a solve merely stopped, a value at its bound says nothing about the estimate. The
  // findings then stay empty and unseparated parameters all count as unidentified.
  if (e.fit.converged && !nothing_to_fit) {
    // The flags passed are by parameter, with fixed ones set to true. A fixed parameter can
    // therefore not come back in at_boundary.
    const BoundaryFindings found = boundary_findings(L, e.fit.x, identified);
    findings = found.texts;
    for (const std::string& t : findings) warn(t);
    if (!found.at_boundary.empty()) {
      // Moved off the boundary to their starts, the Jacobian separates them: at the
      // boundary, not unidentified.
      std::vector<double> off = e.fit.x;
      // The parameters in the list are moved together and the others stay at the estimate, so the
      // second Jacobian differs from the first just by leaving the bounds.
      for (int p : found.at_boundary) off[static_cast<std::size_t>(p)] = L.parameters()[static_cast<std::size_t>(p)].start;
      const UsedJacobian moved = used_jacobian(e, off, free);
      // No cluster meat is given: what is wanted from this call is its identified flags, not its
      // errors.
      const StandardErrors there = standard_errors(moved.jac, moved.f);
      for (int p : found.at_boundary) {
        // Turns a parameter number back into its column. A parameter that is not free gives
        // free.size(), which the next test rejects before it could be used as an index.
        const auto c = static_cast<std::size_t>(std::find(free.begin(), free.end(), p) - free.begin());
        if (c < free.size() && there.identified[c]) at_boundary.push_back(p);
      }
    }
  }
  const auto is_boundary = [&](std::size_t i) { return r.is_boundary(i); };
  std::vector<int>& unidentified = r.unidentified;
  // Taken after at_boundary is complete, because a parameter not yet listed there would be counted
  // as unidentified.
  for (std::size_t i = 0; i < n; ++i)
    if (!identified[i] && !is_boundary(i)) unidentified.push_back(static_cast<int>(i));
  if (nothing_to_fit)
    warn("every observation count is 0: there is nothing to fit; the page says so and has no figures");
  else if (!unidentified.empty())
    warn(std::to_string(unidentified.size()) + " of " + std::to_string(free.size()) +
         " free parameters are not identified by these moments (" + join_names(L, unidentified, " ") +
         "): they have no standard errors");
  return r;
}

// Everything the tables, figures and page are made from.
struct ModelReportParts {
  // Holds references to the locals of make_model_report and owns nothing but w and nothing_to_fit,
  // so it is valid only while that function runs. It lets the table, figure and page steps share
  // one argument.
  const Study& study;
  const ModelRecord& record;
  const ModelEstimate& e;
  const std::string& weighting;
  moments::Weighting w;
  const ClusterSource& cluster;
  const ModelErrors& errors;
  const ModelFindings& found;
  bool nothing_to_fit;
};

// Count-weighted means over the moments with a count, by year, age cell and lag.
struct MomentSummaries {
  // by_year and by_age are indexed from 1, as the grid labels its years and age cells, and their
  // entry 0 stays empty. by_lag is indexed by the lag itself, with the variances at 0.
  std::vector<Mean> by_year, by_age, by_lag;
};

// estimates.csv, moments.csv and estimates.tex.
MomentSummaries write_model_tables(const fs::path& out, const ModelReportParts& p) {
  // Writes three files and, in the same pass over the moments, collects the means that the figures
  // draw. Moments without a count go into moments.csv but not into the means.
  const ModelEstimate& e = p.e;
  const model::Layout& L = *e.layout;
  const core::Grid& grid = L.grid();
  const std::vector<int>& free = p.errors.free;
  const std::vector<double>& classical = p.errors.classical;
  const std::vector<double>& robust = p.errors.robust;
  const std::vector<double>& clustered = p.errors.clustered;
  const std::vector<bool>& identified = p.errors.identified;
  const std::size_t n = L.size();
  const ClusterSource& cluster = p.cluster;
  const auto is_boundary = [&](std::size_t i) { return p.found.is_boundary(i); };
  // A parameter that enters only squared fits equally well with either sign, so its size is shown:
  // -0.3 and 0.3 both print as 0.3.
  const auto shown = [&](std::size_t i) { return L.parameters()[i].sign_free ? std::fabs(e.fit.x[i]) : e.fit.x[i]; };
  // Tables.
  {
    // The error_code form of remove does not throw when the file is absent.
    std::error_code ec;
    fs::remove(out / "small-cells.csv", ec);  // the batch report's; not made here
  }
  // The columns must stay in step with the row built below. make_set_report writes the same
  // header, so a reader of estimates.csv finds one layout for both kinds of report.
  std::string csv = "parameter,estimate,se_classical,se_robust,se_clustered,identified,at_boundary,fixed,sign_free,"
                    "converged\n";
  for (std::size_t i = 0; i < n; ++i) {
    // This p is a parameter and hides the report parts p of the enclosing function until the loop
    // ends.
    const model::Parameter& p = L.parameters()[i];
    csv += p.name + "," + full_precision(shown(i)) + "," + full_precision(classical[i]) + "," +
           full_precision(robust[i]) + "," + full_precision(clustered[i]) + "," + (identified[i] ? "1" : "0") + "," +
           (is_boundary(i) ? "1" : "0") + "," + (p.fixed ? "1" : "0") + "," + (p.sign_free ? "1" : "0") + "," +
           (e.fit.converged ? "1" : "0") + "\n";
  }
  write_text_file(out / "estimates.csv", csv);

  // moments.csv, and the count-weighted summaries by year, age cell and lag.
  const int years = grid.years(), ages = grid.ages(), lags = grid.max_lag();
  MomentSummaries s;
  // One element more than the number of years or age cells, because their labels start at 1: 22
  // years take 23 elements. The lags run from 0 to max_lag, so there the extra element is in use.
  s.by_year.resize(static_cast<std::size_t>(years + 1)), s.by_age.resize(static_cast<std::size_t>(ages + 1)),
      s.by_lag.resize(static_cast<std::size_t>(lags + 1));
  std::vector<Mean>&by_year = s.by_year, &by_age = s.by_age, &by_lag = s.by_lag;
  std::vector<double> residual_at(grid.moments(), nan);
  // Brings the residuals from the problem's order into grid order. A moment without a residual
  // row, as an unused one under optimal weighting, keeps its NaN.
  for (std::size_t r = 0; r < e.position.size() && r < e.residuals.size(); ++r) residual_at[e.position[r]] = e.residuals[r];
  std::string mcsv = "moment,age_cell,year,lag,nobs,data,model,weighted_residual\n";
  for (std::size_t k = 0; k < grid.moments(); ++k) {
    // Labels count years from 1, so the calendar year is first_year + y - 1: with a first year of
    // 1990, y = 3 is 1992. The moment number in the file is likewise one above the index k.
    const core::MomentLabel& lb = grid.label(k);
    const double data = e.data->value[k], mo = e.model[k];
    mcsv += std::to_string(k + 1) + "," + std::to_string(lb.cell) + "," + std::to_string(grid.first_year() + lb.y - 1) +
            "," + std::to_string(lb.lag) + "," + std::to_string(e.data->count[k]) + "," + full_precision(data) + "," +
            full_precision(mo) + "," + full_precision(residual_at[k]) + "\n";
    // Skipped after the row was written: the file lists the whole grid, while the means rest on
    // observed moments.
    if (!e.used(k)) continue;
    const auto w = static_cast<double>(e.data->count[k]);
    // A moment of any lag enters the mean of its lag, but just the variances (lag 0) enter the
    // profiles by year and age, which the next test picks out.
    by_lag[static_cast<std::size_t>(lb.lag)].add(w, data, mo);
    if (lb.lag == 0) {
      Mean& yr = by_year[static_cast<std::size_t>(lb.y)];
      yr.add(w, data, mo);
      // The three components are summed with the same weight as the data, so that the year figure
      // can set them beside the data on one footing. vfe is stored from 0, hence y - 1, while
      // vz_at and vu_at take the labels counted from 1.
      yr.fe += w * e.profiles.vfe[static_cast<std::size_t>(lb.y - 1)];
      yr.pers += w * e.profiles.vz_at(lb.cell, lb.y);
      yr.trans += w * e.profiles.vu_at(lb.cell, lb.y);
      by_age[static_cast<std::size_t>(lb.cell)].add(w, data, mo);
    }
  }
  write_text_file(out / "moments.csv", mcsv);

  // The main parameters as a booktabs table: every free one but the shocks' year factors.
  {
    // Collects the year factors of both shocks so that they can be left out of the table. A
    // negative entry means that the year has no parameter of its own; index 0 is passed over
    // because years count from 1.
    std::vector<int> factors;
    for (const model::ShockIndex* ix : {&L.eta, &L.eps})
      for (std::size_t y = 1; y < ix->factor.size(); ++y)
        if (ix->factor[y] >= 0) factors.push_back(ix->factor[y]);
    // Decides the number of columns, the header and the cells of each row together. LaTeX rejects
    // a row with more cells than the tabular declares, so the three have to agree.
    const bool with_clustered = cluster.panel.has_value();
    std::string t = "% hhinc-report: the main parameters of the model fitted.\n% Needs \\usepackage{booktabs}.\n"
                    "\\begin{tabular}{l" + std::string(with_clustered ? 4 : 3, 'r') +
                    "}\n\\toprule\nParameter & Estimate & Classical s.e. & Robust s.e." +
                    (with_clustered ? " & Clustered s.e." : "") + " \\\\\n\\midrule\n";
    const auto tex = [](double v) { return tex_number(v, 4); };
    for (int i : free) {
      if (std::find(factors.begin(), factors.end(), i) != factors.end()) continue;
      const auto j = static_cast<std::size_t>(i);
      std::string name = L.parameters()[j].name;
      // An underscore must be escaped in LaTeX text. Stepping by 2 passes over the two characters
      // just inserted: in "a_b" the underscore at 1 becomes "\_" and the search goes on at 3. A
      // smaller step would find the same underscore again without end.
      for (std::size_t at = 0; (at = name.find('_', at)) != std::string::npos; at += 2) name.replace(at, 1, "\\_");
      t += "\\texttt{" + name + "} & " + tex(shown(j)) + " & " + tex(classical[j]) + " & " + tex(robust[j]) +
           (with_clustered ? " & " + tex(clustered[j]) : "") + " \\\\\n";
    }
    // The closing line is a LaTeX comment, so the number of moments and how the solve ended travel
    // with the table without being printed.
    t += "\\bottomrule\n\\end{tabular}\n% " + std::to_string(e.data->weighted()) + " moments; " + p.record.solver + ": " +
         e.fit.outcome + ".\n";
    write_text_file(out / "estimates.tex", t);
  }
  return s;
}

// The four figures on the study's grid; status: 0 or gnuplot's failure.
std::vector<Figure> write_model_figures(const fs::path& out, const ModelReportParts& p, const MomentSummaries& s,
                                        bool& clustered_band, int& status, std::string& log) {
  // Writes the four data files first and runs gnuplot at the end. clustered_band tells the page
  // which kind of band was drawn, and status carries gnuplot's failure to the caller.
  const ModelEstimate& e = p.e;
  const model::Layout& L = *e.layout;
  const core::Grid& grid = L.grid();
  const UsedJacobian& u = p.errors.u;
  const StandardErrors& se = p.errors.se;
  const bool nothing_to_fit = p.nothing_to_fit;
  const ClusterSource& cluster = p.cluster;
  // Figures for the study's grid.
  std::vector<Figure> figs;
  clustered_band = false;
  const int years = grid.years(), ages = grid.ages(), lags = grid.max_lag();
  const std::vector<Mean>&by_year = s.by_year, &by_age = s.by_age, &by_lag = s.by_lag;
  if (!nothing_to_fit) {
    std::vector<double> lag_variance(static_cast<std::size_t>(lags + 1), nan);
    // Without a lag of at least 1 the map below would have no columns and there would be no
    // autocovariance to put a band around.
    if (cluster.panel && lags >= 1) {
      // The denominators of the weighted means, summed first because each weight below divides by
      // the full total of its lag.
      std::vector<double> total(static_cast<std::size_t>(lags + 1), 0.0);
      for (std::uint32_t pos : u.rows) total[static_cast<std::size_t>(grid.label(pos).lag)] += static_cast<double>(e.data->count[pos]);
      // The lag's count-weighted mean of the data, sum_k n_k m_k / N: its map of the moments.
      Eigen::MatrixXd mean_map = Eigen::MatrixXd::Zero(static_cast<Eigen::Index>(u.rows.size()), lags);
      // Column l - 1 holds the weights of lag l, and rows of lag 0 stay zero. Two moments at lag 2
      // with counts 30 and 10 get 0.75 and 0.25 in column 1, so every lag with moments has weights
      // that sum to 1.
      for (std::size_t i = 0; i < u.rows.size(); ++i) {
        const std::uint32_t pos = u.rows[i];
        const int l = grid.label(pos).lag;
        if (l >= 1)
          mean_map(static_cast<Eigen::Index>(i), l - 1) =
              static_cast<double>(e.data->count[pos]) / total[static_cast<std::size_t>(l)];
      }
      // With the weights as the linear map, diagonal element l - 1 is the household-clustered
      // variance of the mean at lag l.
      const Eigen::MatrixXd meat = cluster.meat(u.rows, mean_map);
      // A lag without observations keeps NaN here; the loop that writes by-lag.dat skips it.
      for (int l = 1; l <= lags; ++l)
        if (total[static_cast<std::size_t>(l)] > 0) lag_variance[static_cast<std::size_t>(l)] = meat(l - 1, l - 1);
      clustered_band = true;
    }
    // data_row can set this flag but is given no way to say that a new file has begun, so it is
    // put back to false before each file. Otherwise an empty figure would inherit the flag of the
    // one before.
    bool any = false;
    std::string dat = "# year data model fixed_effect persistent transitory: count-weighted means of the year's\n"
                      "# variances over age cells; NaN where the year has none\n";
    for (int y = 1; y <= years; ++y) {
      const Mean& v = by_year[static_cast<std::size_t>(y)];
      dat += data_row(std::to_string(grid.first_year() + y - 1),
                      {v.of(v.data), v.of(v.model), v.of(v.fe), v.of(v.pers), v.of(v.trans)}, any);
    }
    write_text_file(out / data_names[0], dat);
    // The figures are appended in the order of data_names, and write_model_page relies on it: it
    // links figure f to data_names[f].
    figs.push_back(year_figure(any));
    any = false;
    dat = "# age_cell age data model: count-weighted means of the variances over years\n";
    for (int a = 1; a <= ages; ++a) {
      const Mean& v = by_age[static_cast<std::size_t>(a)];
      // Two keys per row, the age cell and the age it stands for: with a first age of 20, cell 3
      // is age 22. The true given to age_figure below selects the age column for the axis.
      dat += data_row(std::to_string(a) + " " + std::to_string(grid.first_age() + a - 1), {v.of(v.data), v.of(v.model)}, any);
    }
    write_text_file(out / data_names[1], dat);
    figs.push_back(age_figure(true, any));
    any = false;
    dat = std::string("# lag data model band_low band_high: count-weighted means of the autocovariances; the band\n") +
          (clustered_band ? "# is clustered by household\n" : "# assumes independent moments: s2 / sum of counts\n");
    // Starts at 1: lag 0 holds the variances, which the figures by year and by age show.
    for (int l = 1; l <= lags; ++l) {
      const Mean& v = by_lag[static_cast<std::size_t>(l)];
      if (v.weight <= 0) continue;
      // Either the clustered variance of the lag's mean, or s2 over the sum of its counts. With s2
      // = 2 and 800 observations that is 0.0025, a standard error of 0.05 and a half width of
      // 0.098.
      const double variance = clustered_band ? lag_variance[static_cast<std::size_t>(l)] : se.s2 / v.weight;
      // 1.96 is the normal law's two-sided 95% point. A variance that is NaN makes both edges NaN,
      // and the mean itself is still drawn.
      const double band = 1.96 * std::sqrt(variance);
      // The band is laid around the model's mean, not the data's, so a data point outside it is
      // one that the model misses by more than sampling would suggest.
      dat += data_row(std::to_string(l), {v.of(v.data), v.of(v.model), v.of(v.model) - band, v.of(v.model) + band}, any);
    }
    write_text_file(out / data_names[2], dat);
    figs.push_back(lag_figure(clustered_band, any));
    any = false;
    dat = "# year vfe veta vepsyear: the variances of the fixed effect and the two shocks\n";
    for (int y = 1; y <= years; ++y) {
      // The profiles are stored from 0 while the years here count from 1.
      const auto at = static_cast<std::size_t>(y - 1);
      dat += data_row(std::to_string(grid.first_year() + y - 1),
                      {e.profiles.vfe[at], e.profiles.veta[at], e.profiles.vepsyear[at]}, any);
    }
    write_text_file(out / data_names[3], dat);
    figs.push_back(shocks_figure(any));
    // Comes last because gnuplot reads the data files, which have to be complete on disk by then.
    status = draw_figures(out, figs, log);
  }
  return figs;
}

// The page's rows of the test of fit (closing the fit table) and the note on its form.
std::string fit_test_html(const std::optional<moments::WeightedInference>& inf, bool nothing_to_fit, bool converged) {
  // Both report pages call this with their fit table still open, and it is this function that
  // closes it. A caller that adds rows of its own must do so before the call.
  std::string h;
  if (inf && inf->test)
    h += "<tr><td>test of the model's fit: statistic (degrees of freedom)</td><td id=\"fit-test\">" +
         significant(inf->test->statistic, 6) + " (" + std::to_string(inf->test->df) +
         ")</td></tr>\n<tr><td>its p-value</td><td id=\"fit-test-p\">" + significant(inf->test->p_value, 4) +
         "</td></tr>\n";
  // Independent of the chi-square rows above: the page may show both forms, one or neither,
  // depending on what the inference could compute.
  if (inf && inf->weighted_sum)
    h += "<tr><td>weighted sum of squares r&prime;Wr against its law: statistic (its mean)</td><td id=\"fit-sum\">" +
         significant(inf->weighted_sum->statistic, 6) + " (" + significant(inf->weighted_sum->mean, 6) +
         ")</td></tr>\n<tr><td>its p-value</td><td id=\"fit-sum-p\">" + significant(inf->weighted_sum->p_value, 4) +
         "</td></tr>\n";
  h += "</table>\n";
  // Without a test the page says what is missing rather than staying silent. When there was
  // nothing to fit it stays silent, since a warning above has already said so.
  if (inf) {
    h += "<p class=\"note\" id=\"fit-test-form\">Test of fit: " + html_escape(inf->form) + ".</p>\n";
    if (!inf->reported.empty())
      h += "<p class=\"note\" id=\"fit-test-reported\">The test to read: " +
           std::string(inf->reported == "weighted-sum" ? "the weighted sum of squares" : "the chi-square form") + ": " +
           html_escape(inf->reported_why) + ".</p>\n";
  } else if (!nothing_to_fit)
    h += "<p class=\"note\" id=\"fit-test-form\">No test of the model's fit: it needs the moments' covariance "
         "from the study's panel" + std::string(converged ? "" : " and a converged fit") + ".</p>\n";
  return h;
}

void write_model_page(const fs::path& out, const ModelReportParts& p, const std::vector<Figure>& figs,
                      bool clustered_band) {
  // Builds the page as one string and writes it at the end. The warnings come before the numbers
  // they qualify, and estimates and figures are left out when there was nothing to fit.
  const ModelEstimate& e = p.e;
  const model::Layout& L = *e.layout;
  const core::Grid& grid = L.grid();
  const std::vector<int>& free = p.errors.free;
  const StandardErrors& se = p.errors.se;
  const std::optional<moments::WeightedInference>& weighted = p.errors.weighted;
  const std::vector<double>& classical = p.errors.classical;
  const std::vector<double>& robust = p.errors.robust;
  const std::vector<double>& clustered = p.errors.clustered;
  const std::vector<bool>& identified = p.errors.identified;
  const std::vector<std::string>& findings = p.found.texts;
  const std::vector<int>& at_boundary = p.found.at_boundary;
  const std::vector<int>& unidentified = p.found.unidentified;
  const std::size_t n = L.size();
  const bool nothing_to_fit = p.nothing_to_fit;
  const ClusterSource& cluster = p.cluster;
  const auto is_boundary = [&](std::size_t i) { return p.found.is_boundary(i); };
  const auto shown = [&](std::size_t i) { return L.parameters()[i].sign_free ? std::fabs(e.fit.x[i]) : e.fit.x[i]; };
  // The page: what the reader must know first, then the fit, the estimates and the figures.
  const Study& study = p.study;
  const ModelRecord& record = p.record;
  const std::string& weighting = p.weighting;
  const moments::Weighting w = p.w;
  std::string h = page_head();
  h += "<h1>Household income dynamics: estimation report</h1>\n";
  // Paths and the record's strings go through html_escape, so that a character such as & or < in a
  // name shows as itself instead of being read as markup.
  h += "<p class=\"note\">Study: " + html_escape(study.root.string()) + " &middot; hhinc-report <span id=\"version\">" +
       html_escape(HHINC_VERSION) + "</span> &middot; fitted by hhinc " + html_escape(record.version) + "</p>\n";
  // Nothing to fit is tested before convergence: with no moments, how the solver ended says
  // nothing worth a second warning.
  if (nothing_to_fit)
    h += "<p class=\"warning\" id=\"nothing-to-fit\"><b>There is nothing to fit.</b> Every observation count is 0: "
         "the values are the model's starting values, not estimates.</p>\n";
  else if (!e.fit.converged)
    h += "<p class=\"warning\" id=\"not-converged\"><b>This is not a converged fit.</b> The " + html_escape(record.solver) +
         " solve stopped with " + html_escape(e.fit.outcome) + ": the values are where it stopped and the standard "
         "errors describe the objective there, not the sampling errors of an estimate.</p>\n";
  if (!findings.empty() && !nothing_to_fit) {
    h += "<div class=\"warning\" id=\"findings\"><b>The estimate is not an ordinary interior point:</b><ul>\n";
    for (const std::string& f : findings) h += "<li>" + html_escape(f) + "</li>\n";
    h += "</ul>A variance at its boundary 0 is an estimate at its bound, one-sided: the table shows such a parameter "
         "as at the boundary, without standard errors.</div>\n";
  }
  if (!unidentified.empty() && !nothing_to_fit)
    h += "<p class=\"warning\" id=\"unidentified\"><b>" + std::to_string(unidentified.size()) + " of " +
         std::to_string(free.size()) + " free parameters are not identified by these moments</b> (greyed in the "
         "table): " + html_escape(join_names(L, unidentified, ", ")) + ".</p>\n";
  // This table is left open until fit_test_html closes it, so the rows in between must not end it.
  h += "<h2>Fit</h2>\n<table>\n";
  h += "<tr><td>model</td><td id=\"model-file\">" +
       html_escape(record.model_file.empty() ? std::string("(built in)") : record.model_file) + "</td></tr>\n";
  h += "<tr><td>grid</td><td id=\"grid\">" + html_escape(grid.describe()) + "</td></tr>\n";
  h += "<tr><td>solver</td><td id=\"solver\">" + html_escape(e.fit.solver) + "</td></tr>\n";
  h += "<tr><td>weighting</td><td id=\"weighting\">" + html_escape(weighting) + "</td></tr>\n";
  h += "<tr><td>how it stopped</td><td>" + html_escape(e.fit.outcome) + " (code " + std::to_string(e.fit.code) + ")" +
       (e.fit.converged ? "" : " (not converged)") + "</td></tr>\n";
  h += "<tr><td>iterations, evaluations</td><td>" + std::to_string(e.fit.iterations) + ", " +
       std::to_string(e.fit.evaluations) + "</td></tr>\n";
  h += "<tr><td>moments in the grid</td><td>" + std::to_string(grid.moments()) + "</td></tr>\n";
  h += "<tr><td>moments used, m</td><td id=\"moments-used\">" + std::to_string(e.data->weighted()) + "</td></tr>\n";
  h += "<tr><td>parameters: free (fixed)</td><td id=\"free\">" + std::to_string(free.size()) + " (" +
       std::to_string(n - free.size()) + ")</td></tr>\n";
  // Counts the parameters at a boundary among the identified ones. With 50 free, 3 unidentified
  // and 2 at the boundary it shows 47, and the next row says that 2 of them have no standard
  // errors.
  h += "<tr><td>free parameters identified</td><td id=\"identified\">" +
       std::to_string(free.size() - unidentified.size()) + "</td></tr>\n";
  if (!at_boundary.empty())
    h += "<tr><td>of them at the boundary (no standard errors)</td><td id=\"at-boundary\">" +
         std::to_string(at_boundary.size()) + "</td></tr>\n";
  // The rank counts directions and can differ from the number of identified parameters. Two
  // parameters whose columns are proportional add 1 to the rank, yet neither of them is
  // identified.
  h += "<tr><td>directions identified (the rank of J), n</td><td id=\"rank\">" + std::to_string(se.rank) + "</td></tr>\n";
  h += "<tr><td>sum of squared weighted residuals (SSR)</td><td>" + significant(se.ssr, 10) + "</td></tr>\n";
  // The n of this row is the rank, not the number of free parameters. With no more moments than
  // the rank, standard_errors sets s2 to NaN.
  h += "<tr><td>s&sup2; = SSR / (m &minus; n)</td><td id=\"s2\">" + significant(se.s2, 10) + "</td></tr>\n";
  h += fit_test_html(weighted, nothing_to_fit, e.fit.converged);
  if (!nothing_to_fit) {
    h += "<h2>Estimates</h2>\n<p class=\"note\">J is the model's exact Jacobian of the weighted residuals of the "
         "moments with a count, over the free parameters. Classical standard errors are s&sup2;(J&prime;J)<sup>&minus;1"
         "</sup>, robust ones the sandwich with each residual's own square (both treat the moments as independent)" +
         std::string(cluster.panel ? "; clustered ones treat each household of the panel as one draw: the errors to "
                                     "report for a panel"
                                   : "") +
         ". Parameters that enter only squared are shown as sizes.</p>\n<p class=\"note\" id=\"classical-note\">" +
         std::string(w == moments::Weighting::optimal
                         ? "Under optimal weighting the classical errors (D&prime;&Omega;<sup>&minus;1</sup>D)"
                           "<sup>&minus;1</sup> hold, and the clustered sandwich is the same."
                     : w == moments::Weighting::counts
                         ? "Classical errors assume each moment's sampling variance inversely proportional to its "
                           "count, and independent moments."
                         : "Classical errors hold only under optimal weighting: under " + weighting +
                               " weights they are not given; the clustered sandwich (D&prime;WD)<sup>&minus;1</sup> "
                               "D&prime;W&Omega;WD (D&prime;WD)<sup>&minus;1</sup> with this weighting's own W is the "
                               "one to use.") +
         "</p>\n";
    // The clustered column exists just when there is a panel; the rows below make the same test,
    // so headings and cells stay aligned.
    h += "<table id=\"estimates\"><tr><th>parameter</th><th>estimate</th><th>classical s.e.</th><th>robust s.e.</th>" +
         std::string(cluster.panel ? "<th>clustered s.e.</th>" : "") + "</tr>\n";
    for (std::size_t i = 0; i < n; ++i) {
      const model::Parameter& p = L.parameters()[i];
      const bool bound = is_boundary(i), id = identified[i];
      // The order of the tests matters. A fixed parameter is flagged identified and has NaN
      // errors, so without the first test it would read "not valid here"; that text is meant for
      // an identified parameter whose error this weighting does not support.
      const auto cell = [&](double v) {
        if (p.fixed) return std::string("<td>fixed</td>");
        if (id && std::isnan(v)) return std::string("<td>not valid here</td>");
        return "<td>" + (id ? significant(v, 3) : std::string(bound ? "at the boundary" : "not identified")) + "</td>";
      };
      h += std::string(id ? "<tr>" : (bound ? "<tr class=\"boundary\">" : "<tr class=\"unidentified\">")) + "<td>" +
           html_escape(p.name) + "</td><td>" + significant(shown(i), 6) + "</td>" + cell(classical[i]) + cell(robust[i]) +
           (cluster.panel ? cell(clustered[i]) : std::string()) + "</tr>\n";
    }
    h += "</table>\n<h2>Figures</h2>\n";
    h += std::string("<p class=\"note\" id=\"lag-band\">The 95% band of the autocovariance by lag is ") +
         (clustered_band ? "clustered by household." : "s&sup2; / (sum of the counts): it assumes independent moments.") +
         "</p>\n";
    // The index is shared with data_names, which holds because write_model_figures returns its
    // figures in that order.
    for (std::size_t f = 0; f < figs.size(); ++f) {
      // A figure whose data file had no finite value was not given to gnuplot as one to draw, so a
      // sentence takes the place of an image that would be missing.
      if (!figs[f].drawn) {
        h += "<p class=\"note\">" + figs[f].title + ": nothing to draw.</p>\n";
        continue;
      }
      h += "<img src=\"" + figs[f].name + ".svg\" alt=\"" + figs[f].title + "\">\n<p class=\"note\"><a href=\"" +
           figs[f].name + ".pdf\">PDF</a> &middot; data: <a href=\"" + data_names[f] + "\">" + data_names[f] + "</a></p>\n";
    }
  }
  // Outside the test for something to fit, since the tables are written in that case too.
  h += "<p class=\"note\">Tables: <a href=\"estimates.csv\">estimates.csv</a>, <a href=\"estimates.tex\">estimates.tex"
       "</a> (LaTeX, booktabs), <a href=\"moments.csv\">moments.csv</a>.</p>\n</body></html>\n";
  write_text_file(out / "index.html", h);
}

// The study's panel into `panel` (any_set: of any moment set); without one the report goes
// on without clustered errors. Returns 0, or input_changed for a panel that changed.
int load_report_panel(const Study& study, bool any_set, std::optional<moments::StudyPanel>& panel, std::string& log,
                      const Warn& warn) {
  // Tells two kinds of trouble apart. A panel that changed since its record contradicts the
  // moments and ends the report; any other panel error leaves the optional empty and costs the
  // clustered errors.
  try {
    panel = moments::load_study_panel(study.root.string(), study.panel, any_set);
  } catch (const moments::StudyPanelError& err) {
    if (err.kind() == moments::StudyPanelError::Kind::changed) {
      log += "hhinc-report: " + std::string(err.what()) + "\n";
      return cli::exit_status::input_changed;
    }
    warn(std::string(err.what()) + "; no clustered standard errors");
  }
  return 0;
}

// The bootstrap's sd of each parameter (sizes of the sign-free ones) over its converged
// replicates, when bootstrap/ holds replicates of this panel, these moments, this model
// and weighting, around this estimate; else empty with why_not set (empty when there is
// no bootstrap at all).
std::vector<double> set_bootstrap_sd(const Study& study, const moments::StudyPanel& panel, const model::Layout& L,
                                     const std::string& weighting, std::span<const double> x, std::string& why_not) {
  // Checks the stored bootstrap step by step and gives up at the first mismatch with a reason. The
  // caller turns a reason into a warning, so a bootstrap that does not fit never stops the report.
  const fs::path dir = study.root / "bootstrap";
  std::error_code ec;
  // No replicates is the normal case of a study without a bootstrap, so why_not stays empty and no
  // warning follows.
  if (!fs::is_regular_file(dir / "replicates.csv", ec)) return {};
  const std::optional<std::string> plan_text = read_whole_file(dir / "plan.json");
  const std::optional<std::string> rows = read_whole_file(dir / "replicates.csv");
  const std::optional<std::string> manifest = read_whole_file(study.root / "panel.json");
  // Parsing with exceptions switched off gives a discarded value for bad text, and an unreadable
  // file is passed as empty text with the same outcome. The is_object test below catches both for
  // the plan.
  const nlohmann::ordered_json plan = nlohmann::ordered_json::parse(plan_text.value_or(""), nullptr, false);
  const nlohmann::ordered_json now = nlohmann::ordered_json::parse(manifest.value_or(""), nullptr, false);
  if (!rows || !plan.is_object() || !plan.contains("panel_sha256") || !plan.contains("moments") ||
      !plan.contains("model") || !plan.contains("weighting") || !plan.contains("full_sample")) {
    why_not = "bootstrap/plan.json is not the plan of a bootstrap of this study";
    return {};
  }
  // The replicates describe this estimate's spread only if they resample the same panel and refit
  // the same moments and model under the same weighting. The model is compared as print_model
  // writes it.
  if (plan.at("panel_sha256") != panel.manifest.sha256 || plan.at("moments") != boot::moment_record(now) ||
      plan.at("model") != model::print_model(L.model_spec()) || plan.at("weighting") != weighting) {
    why_not = "bootstrap/ holds replicates of another panel, moment set, model or weighting: run hhinc-boot again";
    return {};
  }
  const std::size_t n = L.size();
  std::istringstream in(*rows);
  // The header is built from the layout and must match exactly. This fixes the column order, so
  // that cell i + 4 of a row can be read as parameter i after the four leading columns.
  std::string line, header = "replicate,seed,info,evaluations";
  for (const model::Parameter& p : L.parameters()) header += "," + p.name;
  if (!std::getline(in, line) || line != header) {
    why_not = "bootstrap/replicates.csv: its header is not this model's";
    return {};
  }
  // The two solvers report success differently: 0 for the robust one, 1 to 3 for lmdif1, following
  // MINPACK. A replicate with another code is left out of the sd.
  const bool robust = plan.value("solver", std::string()) == "robust";
  std::vector<std::vector<double>> values(n);
  while (std::getline(in, line)) {
    std::vector<double> cells;
    std::istringstream row(line);
    for (std::string c; std::getline(row, c, ',');) cells.push_back(std::strtod(c.c_str(), nullptr));
    if (cells.size() != n + 4) {
      why_not = "bootstrap/replicates.csv: a row without a value for each parameter";
      return {};
    }
    const int info = static_cast<int>(cells[2]);
    if (robust ? info != 0 : (info < 1 || info > 3)) continue;
    // Sizes are taken before averaging. Replicates -0.3 and 0.3 of a sign-free parameter are the
    // same fit and give an sd of 0; with their signs kept it would be about 0.42.
    for (std::size_t i = 0; i < n; ++i)
      values[i].push_back(L.parameters()[i].sign_free ? std::fabs(cells[i + 4]) : cells[i + 4]);
  }
  // The sd divides by the number of replicates less one, so a single converged replicate cannot
  // give one.
  if (values.empty() || values[0].size() < 2) {
    why_not = "bootstrap/replicates.csv holds fewer than 2 converged replicates";
    return {};
  }
  std::vector<double> sd(n, nan);
  const auto& full = plan.at("full_sample");
  for (std::size_t i = 0; i < n; ++i) {
    // A fixed parameter does not vary between replicates. Its sd stays NaN, and it takes no part
    // in the comparison with the full-sample estimate.
    if (L.parameters()[i].fixed) continue;
    const std::vector<double>& v = values[i];
    double mean = 0, ss = 0;
    for (double a : v) mean += a;
    mean /= static_cast<double>(v.size());
    for (double a : v) ss += (a - mean) * (a - mean);
    // The sample sd: for replicates 1, 2 and 3 the squares sum to 2, and sqrt(2 / 2) is 1.
    sd[i] = std::sqrt(ss / static_cast<double>(v.size() - 1));
    // The replicates are around the bootstrap's full-sample fit: it must be this estimate.
    // Recorded as text, to the last digit.
    double there = nan;
    if (full.contains("estimate") && full.at("estimate").contains(L.parameters()[i].name)) {
      // This v is the recorded estimate and hides the replicates' vector v inside the block. A
      // text is converted and a number taken as it is; anything else becomes NaN and fails the
      // test below.
      const auto& v = full.at("estimate").at(L.parameters()[i].name);
      there = v.is_string() ? std::strtod(v.get<std::string>().c_str(), nullptr) : v.is_number() ? v.get<double>() : nan;
    }
    const double here = L.parameters()[i].sign_free ? std::fabs(x[i]) : x[i];
    const double there_shown = L.parameters()[i].sign_free ? std::fabs(there) : there;
    // The allowed distance scales with the parameter's own sd, so it needs no units. Written as a
    // negated <= so that a NaN, from an absent estimate for instance, is refused; an sd of 0
    // demands exact equality.
    if (!(std::fabs(there_shown - here) <= fit_tolerance_sd * sd[i])) {
      why_not = "bootstrap/ is around another full-sample estimate than this fit's: run hhinc-boot again";
      // One parameter that disagrees discards the whole result, since the replicates then surround
      // another fit.
      return {};
    }
  }
  return sd;
}

// The report of a fit to a moment set other than the levels: the re-estimate on the set,
// its clustered errors and test of fit from the panel's own set, the set's moments.csv,
// the fit by lag and the model's variance profiles at the estimate.
int make_set_report(const Study& study, const ModelRecord& record, const model::ModelSpec& model_spec,
                    const core::MomentDesign& design, std::string& log, const Warn& warn) {
  // Runs in one function what the level report splits into steps: load the panel, make the
  // weights, refit, compare with the record, compute the errors, write the files. Nothing is
  // written to the report directory before the comparison has passed.
  const fs::path inputdir = study.root / "inputdata/hhinc", results = study.root / "quilloutput/hhinc";
  // As in re_estimate_model, the arithmetic mode has to be in force before the fit that is
  // compared to the last bit.
  fpmode::set_flush_to_zero();
  std::optional<moments::StudyPanel> panel;
  if (const int status = load_report_panel(study, true, panel, log, warn); status != 0) return status;
  const std::string weighting = study.weights.empty() ? record.weighting : study.weights;
  const moments::Weighting w = *moments::parse_weighting(weighting);
  const bool refit = weighting != record.weighting;
  const core::MomentSet data = study::read_moments(inputdir, design);
  const model::Layout layout(model_spec, design.grid());
  std::optional<model::DerivedMoments> set;
  try {
    // The set of moments is derived from the level model, and its constructor rejects a model and
    // design that do not go together. That is reported as a fault of the record, because the model
    // came from it.
    set.emplace(model_spec, design);
  } catch (const std::invalid_argument& e) {
    throw not_a_record(results / "fit.json", design.describe() + ": " + e.what());
  }
  std::optional<moments::PanelSetMoments> pm;
  moments::MomentWeights mw;
  // Two levels of try: the inner handler may retry without the panel, and what it throws again, or
  // what the retry throws, reaches the outer one and ends the report with the weighting status.
  try {
    try {
      if (panel) pm.emplace(*panel, design.kind());
      mw = moments::make_weights(w, data, pm ? &*pm : nullptr);
    } catch (const moments::WeightingRefused& err) {
      // The study's moments are not its panel's: a weighting that needs no panel goes on without it.
      if (moments::needs_panel(w) || !panel) throw;
      warn(std::string(err.what()) + "; no clustered standard errors");
      // From here an empty pm stands for "no clustered errors and no test of fit", although panel
      // itself stays loaded for the bootstrap check.
      pm.reset();
      // The cast gives the null pointer a type, so that it selects make_weights for a set's
      // moments; a bare nullptr would not say which kind of panel is meant.
      mw = moments::make_weights(w, data, static_cast<const moments::PanelSetMoments*>(nullptr));
    }
  } catch (const moments::WeightingRefused& err) {
    log += "hhinc-report: " + std::string(err.what()) + "\n";
    return cli::exit_status::weighting;
  }
  const bool optimal = w == moments::Weighting::optimal;
  // The same two forms as in re_estimate_model: whitened rows over the used moments, or one weight
  // per moment of the set.
  const fit::GeneralProblem problem = optimal ? fit::GeneralProblem(layout, *set, data.value, mw.used, mw.lower)
                                              : fit::GeneralProblem(layout, *set, data.value, mw.weight);
  fit::FitSummary f;
  if (record.solver == "lmdif1") {
    f = fit::general_lmdif1(problem, layout.start());
  } else {
    fit::GeneralFitOptions options;
    // The limit follows the rule of re_estimate_model: room for a converged fit to finish, and the
    // recorded limit for one that did not.
    options.max_iterations = record.converged ? std::max(record.max_iterations, record.iterations) : record.max_iterations;
    f = fit::general_fit(problem, layout.start(), options);
  }
  // Made once and used twice: it is compared with the study's moments.csv below and later written
  // to the report unchanged.
  const std::string moments_csv = study::set_moments_csv(*set, f.x, data);
  // Under another weighting than the record's there is no recorded fit to compare with, so the
  // checks in the next branch are passed over and the reader is told what the report describes.
  if (refit) {
    warn("this report is of the fit under the " + weighting + " weighting that hhinc-report made; the results in " +
         results.string() + " are of the " + record.weighting + " weighting and are not described here");
  } else if (!same_fit(f, record) ||
             ((f.converged || record.solver == "lmdif1") && read_whole_file(results / "moments.csv") != moments_csv)) {
    log += "hhinc-report: the results in " + results.string() + " are stale or foreign: they are not the fit of these "
           "input files and this model. Run hhinc --model again in " + study.run.string() + ".\n";
    return cli::exit_status::stale_results;
  }
  if (!f.converged)
    warn("the " + f.solver + " solve did not converge: " + f.outcome + ": this report is of the point where it stopped");
  const bool nothing_to_fit = mw.used.empty();

  // Errors: classical and robust from the weighted residuals' Jacobian, clustered and the
  // test of fit from the households' influences on the panel's set.
  std::vector<int> free;
  for (std::size_t i = 0; i < layout.size(); ++i)
    if (!layout.parameters()[i].fixed) free.push_back(static_cast<int>(i));
  const std::size_t m = problem.residual_count(), n = layout.size();
  // The same column-by-column storage as in used_jacobian: element r + m*q is residual r of
  // parameter q.
  std::vector<double> jac(m * n), res(m);
  problem.jacobian(f.x, jac);
  problem.residuals(f.x, res);
  Eigen::MatrixXd j(static_cast<Eigen::Index>(m), static_cast<Eigen::Index>(free.size()));
  for (std::size_t r = 0; r < m; ++r)
    for (std::size_t c = 0; c < free.size(); ++c)
      j(static_cast<Eigen::Index>(r), static_cast<Eigen::Index>(c)) = jac[r + m * static_cast<std::size_t>(free[c])];
  // No cluster meat is passed. The clustered errors of a set come from weighted_inference below,
  // so without it they stay NaN.
  const StandardErrors se = standard_errors(j, Eigen::Map<const Eigen::VectorXd>(res.data(), static_cast<Eigen::Index>(m)));
  std::optional<moments::WeightedInference> inf;
  if (pm && f.converged && !nothing_to_fit) {
    try {
      inf = moments::weighted_inference(mw, *pm, layout, *set, f.x, data.value);
    } catch (const std::exception& err) {
      warn(std::string("no test of the model's fit: ") + err.what());
    }
  }
  // Indexed by parameter, with NaN for not given; the loop below moves the results over from the
  // Jacobian's columns.
  std::vector<double> classical(n, nan), robust(n, nan), clustered(n, nan);
  std::vector<bool> identified(n, true);
  for (std::size_t c = 0; c < free.size(); ++c) {
    const auto i = static_cast<std::size_t>(free[c]);
    identified[i] = se.identified[c];
    if (!se.identified[c]) continue;
    if (w == moments::Weighting::counts) classical[i] = se.classical[c];
    // Takes s2 out again, as model_errors does under optimal weighting.
    if (optimal) classical[i] = std::sqrt(se.classical[c] * se.classical[c] / se.s2);
    if (!optimal) robust[i] = se.robust[c];
    // inf->clustered is indexed by the free parameters' columns, so c is used here and not i.
    if (inf) clustered[i] = inf->clustered(static_cast<Eigen::Index>(c));
  }
  const auto shown = [&](std::size_t i) { return layout.parameters()[i].sign_free ? std::fabs(f.x[i]) : f.x[i]; };
  std::vector<double> boot_sd;
  // The replicates are checked against this estimate, so there has to be a converged one, and a
  // panel to compare their plan with.
  if (panel && f.converged) {
    std::string why_not;
    boot_sd = set_bootstrap_sd(study, *panel, layout, weighting, f.x, why_not);
    if (!why_not.empty()) warn(why_not + "; no bootstrap standard errors");
  }

  const fs::path out = study.root / "report";
  fs::create_directories(out);
  // Clears the figures of an earlier report before any are drawn: this report makes two of the
  // four, and the others would otherwise remain beside the new page.
  remove_figures(out);
  for (const char* stale : {"small-cells.csv", "estimates.tex"}) {
    std::error_code ec;
    fs::remove(out / stale, ec);  // the level reports'; not made here
  }
  std::string csv = "parameter,estimate,se_classical,se_robust,se_clustered,identified,at_boundary,fixed,sign_free,"
                    "converged\n";
  for (std::size_t i = 0; i < n; ++i) {
    const model::Parameter& p = layout.parameters()[i];
    // The at_boundary column is written as 0 in each row, since no boundary step runs for a set;
    // it is kept so that the file has the columns of the level report.
    csv += p.name + "," + full_precision(shown(i)) + "," + full_precision(classical[i]) + "," +
           full_precision(robust[i]) + "," + full_precision(clustered[i]) + "," + (identified[i] ? "1" : "0") +
           ",0," + (p.fixed ? "1" : "0") + "," + (p.sign_free ? "1" : "0") + "," + (f.converged ? "1" : "0") + "\n";
  }
  write_text_file(out / "estimates.csv", csv);
  write_text_file(out / "moments.csv", moments_csv);

  // Figures: the set's moments by lag (count-weighted means, data and model), and the
  // variance profiles of the level model at the estimate.
  std::vector<Figure> figs;
  int status = 0;
  if (!nothing_to_fit) {
    // The model's values of the whole set at the estimate, by the set's own index k, as the data
    // and counts are.
    std::vector<double> mu(set->size());
    set->values(f.x, mu);
    // A map rather than a vector because lags of a set can be negative. It also returns them in
    // ascending order, so the file runs from the lowest lag to the highest.
    std::map<int, Mean> by_lag;
    for (std::uint32_t k : mw.used)
      by_lag[design.label(k).lag].add(static_cast<double>(data.count[k]), data.value[k], mu[k]);
    bool any = false;
    std::string dat = "# lag data model band_low band_high: count-weighted means of the set's moments by lag (a negative\n"
                      "# lag: a level with the growth that many years later); the band assumes independent moments\n";
    for (const auto& [l, v] : by_lag) {
      if (v.weight <= 0) continue;
      // The same half width as the independent band in write_model_figures; lag_figure below gets
      // false, so its title does not call the band clustered.
      const double band = 1.96 * std::sqrt(se.s2 / v.weight);
      dat += data_row(std::to_string(l), {v.of(v.data), v.of(v.model), v.of(v.model) - band, v.of(v.model) + band}, any);
    }
    write_text_file(out / data_names[2], dat);
    figs.push_back(lag_figure(false, any));
    // The shocks' profiles belong to the level model beneath the set. It is evaluated at the same
    // x, and the level moments that come with them are not used further.
    const model::Layout& level = set->level_layout();
    std::vector<double> levels(level.grid().moments());
    model::GeneralProfiles profiles;
    model::model_moments(level, f.x, levels, &profiles);
    any = false;
    dat = "# year vfe veta vepsyear: the variances of the fixed effect and the two shocks\n";
    for (int y = 1; y <= level.grid().years(); ++y) {
      const auto at = static_cast<std::size_t>(y - 1);
      dat += data_row(std::to_string(level.grid().first_year() + y - 1),
                      {profiles.vfe[at], profiles.veta[at], profiles.vepsyear[at]}, any);
    }
    write_text_file(out / data_names[3], dat);
    figs.push_back(shocks_figure(any));
    status = draw_figures(out, figs, log);
    // Leaves before the page is written, so index.html does not refer to images that gnuplot
    // failed to draw.
    if (status != 0) return status;
  }

  std::string h = page_head();
  h += "<h1>Household income dynamics: estimation report</h1>\n";
  h += "<p class=\"note\">Study: " + html_escape(study.root.string()) + " &middot; hhinc-report <span id=\"version\">" +
       html_escape(HHINC_VERSION) + "</span> &middot; fitted by hhinc " + html_escape(record.version) + "</p>\n";
  if (nothing_to_fit)
    h += "<p class=\"warning\" id=\"nothing-to-fit\"><b>There is nothing to fit.</b> Every observation count is 0.</p>\n";
  else if (!f.converged)
    h += "<p class=\"warning\" id=\"not-converged\"><b>This is not a converged fit.</b> The " + html_escape(record.solver) +
         " solve stopped with " + html_escape(f.outcome) + ".</p>\n";
  h += "<h2>Fit</h2>\n<table>\n";
  h += "<tr><td>model</td><td id=\"model-file\">" +
       html_escape(record.model_file.empty() ? std::string("(built in)") : record.model_file) + "</td></tr>\n";
  h += "<tr><td>moments</td><td id=\"moment-set\">" + html_escape(design.describe()) + "</td></tr>\n";
  h += "<tr><td>solver</td><td id=\"solver\">" + html_escape(f.solver) + "</td></tr>\n";
  h += "<tr><td>weighting</td><td id=\"weighting\">" + html_escape(weighting) + "</td></tr>\n";
  h += "<tr><td>how it stopped</td><td>" + html_escape(f.outcome) + " (code " + std::to_string(f.code) + ")</td></tr>\n";
  h += "<tr><td>moments in the set</td><td>" + std::to_string(design.size()) + "</td></tr>\n";
  h += "<tr><td>moments used, m</td><td id=\"moments-used\">" + std::to_string(mw.used.size()) + "</td></tr>\n";
  h += "<tr><td>parameters: free (fixed)</td><td id=\"free\">" + std::to_string(free.size()) + " (" +
       std::to_string(n - free.size()) + ")</td></tr>\n";
  h += "<tr><td>directions identified (the rank of J), n</td><td id=\"rank\">" + std::to_string(se.rank) + "</td></tr>\n";
  h += "<tr><td>sum of squared weighted residuals (SSR)</td><td>" + significant(se.ssr, 10) + "</td></tr>\n";
  // Closes the fit table opened above, so rows for it have to be added before this call.
  h += fit_test_html(inf, nothing_to_fit, f.converged);
  if (!nothing_to_fit) {
    h += "<h2>Estimates</h2>\n<p class=\"note\">Clustered errors: the sandwich (D&prime;WD)<sup>&minus;1</sup> "
         "D&prime;W&Omega;WD (D&prime;WD)<sup>&minus;1</sup> with the " + html_escape(weighting) +
         " weighting's W, D the set's exact Jacobian and &Omega; from each household's influence on the set. "
         "Classical errors are given under counts and optimal weights only.</p>\n";
    if (!boot_sd.empty())
      h += "<p class=\"note\" id=\"bootstrap-note\">Bootstrap s.e.: the sd of the estimates over the converged "
           "replicates in bootstrap/, each refitting the set rebuilt from a redraw of the households.</p>\n";
    h += "<table id=\"estimates\"><tr><th>parameter</th><th>estimate</th><th>classical s.e.</th><th>robust s.e.</th>"
         "<th>clustered s.e.</th>" + std::string(boot_sd.empty() ? "" : "<th>bootstrap s.e.</th>") + "</tr>\n";
    for (std::size_t i = 0; i < n; ++i) {
      const model::Parameter& p = layout.parameters()[i];
      // Fixed is tested first because a fixed parameter is flagged identified. A NaN that remains
      // for an identified parameter is an error this weighting or the absence of a panel does not
      // allow.
      const auto cell = [&](double v) {
        if (p.fixed) return std::string("<td>fixed</td>");
        if (!identified[i]) return std::string("<td>not identified</td>");
        return std::isnan(v) ? std::string("<td>not given</td>") : "<td>" + significant(v, 3) + "</td>";
      };
      h += std::string(identified[i] ? "<tr>" : "<tr class=\"unidentified\">") + "<td>" + html_escape(p.name) +
           "</td><td>" + significant(shown(i), 6) + "</td>" + cell(classical[i]) + cell(robust[i]) + cell(clustered[i]) +
           (boot_sd.empty() ? std::string() : cell(boot_sd[i])) + "</tr>\n";
    }
    h += "</table>\n<h2>Figures</h2>\n";
    // figs holds the lag and shock figures alone, so its index does not match data_names as it
    // does in write_model_page, and no link to a data file is made from it.
    for (const Figure& fig : figs) {
      if (!fig.drawn) {
        h += "<p class=\"note\">" + fig.title + ": nothing to draw.</p>\n";
        continue;
      }
      h += "<img src=\"" + fig.name + ".svg\" alt=\"" + fig.title + "\">\n";
    }
  }
  h += "<p class=\"note\">Tables: <a href=\"estimates.csv\">estimates.csv</a>, <a href=\"moments.csv\">moments.csv</a> "
       "(year,age,lag,count,data,model,residual).</p>\n</body></html>\n";
  write_text_file(out / "index.html", h);
  log += "hhinc-report: report written to " + out.string() + "/index.html\n";
  return 0;
}

}  // namespace

bool records_a_model(const fs::path& results) {
  // Answers false for a record that is missing, unreadable or not a JSON object. make_model_report
  // then treats the study as one of the batch run.
  std::error_code ec;
  const fs::path file = results / study::fit_record_name;
  if (!fs::is_regular_file(file, ec)) return false;
  const std::optional<std::string> text = read_whole_file(file);
  if (!text) return false;
  // Exceptions are switched off, so bad text gives a discarded value, which is_object rejects
  // before contains is asked.
  const nlohmann::json doc = nlohmann::json::parse(*text, nullptr, false);
  return doc.is_object() && doc.contains("model");
}

int make_model_report(const Study& study, std::string& log, std::string& warnings) {
  // Brings the steps together and returns 0 or an exit status. Messages for a refusal go to log
  // and those that let the report continue go to warnings; a record that cannot be used is thrown
  // as an error instead.
  const fs::path inputdir = study.moments_dir(), results = study.results_dir(), fit_file = study.fit_file();
  const auto warn = [&](const std::string& text) { warnings += "hhinc-report: warning: " + text + "\n"; };
  // A batch study asked for another weighting has no record of a model: the batch model
  // on the batch grid, fitted here.
  const bool synthetic = !records_a_model(results);
  // For a batch study the record keeps its defaults of counts weighting and not converged. Asking
  // for another weighting makes refit true below, which passes over the comparison that such a
  // made-up record could not meet.
  ModelRecord record;
  if (synthetic) {
    record.solver = "robust";
    record.model_text = model::print_model(model::ModelSpec::batch());
    record.grid = core::Grid::batch();
    record.version = "(the batch run)";
  } else {
    record = read_model_record(fit_file);
  }

  // Check: the grid and the model are those of the fit.
  const core::Grid grid = study.grid();
  // Dereferencing is sound because both branches above set the grid. A changed grid is caught
  // before fitting, where the message can name both grids instead of calling the fit stale.
  if (!(grid == *record.grid)) {
    log += "hhinc-report: " + study.grid_file().string() + ": the grid changed since the fit (now " +
           grid.describe() + ", fit.json records " + record.grid->describe() + "); run hhinc --model again\n";
    return cli::exit_status::input_changed;
  }
  model::ModelSpec model_spec;
  try {
    // The model fitted is the one in the record, not the one in the file; the file is read below
    // just to see whether it has changed.
    model_spec = model::parse_model(record.model_text, fit_file.string());
  } catch (const model::ModelError& e) {
    throw not_a_record(fit_file, std::string("its model: ") + e.what());
  }
  if (!record.model_file.empty()) {
    const fs::path file = study.model_file(record.model_file);
    // An empty path means that the file was not found. The recorded text is enough to repeat the
    // fit, so this is a warning and not a refusal.
    if (file.empty()) {
      warn("the model file " + record.model_file + " that hhinc --model fitted is not found: the report is of the "
           "model fit.json records");
    } else {
      std::string now;
      // A file that no longer parses yields its error text in parentheses, which cannot equal the
      // recorded model, so it is reported as a change. Comparing after print_model keeps
      // differences that it does not print from counting.
      try {
        now = model::print_model(model::read_model(file.string()));
      } catch (const model::ModelError& e) {
        now = std::string("(") + e.what() + ")";
      }
      if (now != record.model_text) {
        log += "hhinc-report: " + file.string() + ": the model changed since the fit (fit.json in " + results.string() +
               " records another); run hhinc --model " + record.model_file + " again\n";
        return cli::exit_status::input_changed;
      }
    }
  }

  if (const core::MomentDesign design = study::read_design(inputdir); design.kind() != core::MomentKind::levels)
    return make_set_report(study, record, model_spec, design, log, warn);

  // The panel, for the weightings made from it and the errors clustered by household.
  ClusterSource cluster;
  // Loaded before the weights because some weightings are made from the panel.
  if (const int status = load_report_panel(study, false, cluster.panel, log, warn); status != 0) return status;
  // The weighting: --weights, else the fit's own.
  const std::string weighting = study.weights.empty() ? record.weighting : study.weights;
  const moments::Weighting w = *moments::parse_weighting(weighting);
  const bool refit = weighting != record.weighting;

  // Re-estimate, and the results must be this estimate's.
  std::optional<ModelEstimate> fitted;
  // The nested handlers work as in make_set_report: one retry without the panel if the weighting
  // allows it, otherwise the weighting status.
  try {
    try {
      fitted.emplace(re_estimate_model(inputdir, model_spec, grid, record, w, cluster.panel ? &*cluster.panel : nullptr));
    } catch (const moments::WeightingRefused& err) {
      // The study's moments are not its panel's: a weighting that needs no panel goes on without it.
      if (moments::needs_panel(w) || !cluster.panel) throw;
      warn(std::string(err.what()) + "; no clustered standard errors");
      // Emptied before the retry, so that the later steps, which all ask cluster.panel, agree that
      // there are no clustered errors.
      cluster.panel.reset();
      fitted.emplace(re_estimate_model(inputdir, model_spec, grid, record, w, nullptr));
    }
  } catch (const moments::WeightingRefused& err) {
    log += "hhinc-report: " + std::string(err.what()) + "\n";
    return cli::exit_status::weighting;
  }
  const ModelEstimate& e = *fitted;
  // Needs the estimate's moments and therefore follows the fit. It has to come before
  // model_errors, whose cluster meat looks up panel_row for each row.
  if (cluster.panel) cluster.panel_row = moments::panel_rows(*cluster.panel, *e.data);
  if (refit) {
    warn("this report is of the fit under the " + weighting + " weighting that hhinc-report made; the results in " +
         results.string() + " are of " + (synthetic ? std::string("the batch run") : "the " + record.weighting +
         " weighting") + " and are not described here");
  } else if (!same_fit(e.fit, record)) {
    log += "hhinc-report: " + fit_file.string() + " records a fit (" + record.outcome + " after " +
           std::to_string(record.iterations) + " iterations) that is not the fit of these input files and this "
           "model: it is stale or foreign. Run hhinc --model again in " + study.run.string() + ".\n";
    return cli::exit_status::stale_results;
  } else if (e.fit.converged || record.solver == "lmdif1") {
    // Reached when the fit itself matched. The files are compared too because they could come from
    // another run than fit.json; for a robust solve that did not converge, the match of the fit is
    // the whole check.
    const std::vector<std::string> differing = differing_model_results(results, e);
    if (!differing.empty()) {
      log += "hhinc-report: the results in " + results.string() +
             " are stale or foreign: they do not belong to the estimate of these input files (" +
             std::to_string(differing.size()) + " files differ, first " + differing.front() +
             "). Run hhinc --model again in " + study.run.string() + ".\n";
      return cli::exit_status::stale_results;
    }
  }
  if (!e.fit.converged)
    warn("the " + e.fit.solver + " solve did not converge: " + e.fit.outcome + " after " +
         std::to_string(e.fit.iterations) + " iterations (limit " + std::to_string(record.max_iterations) +
         "). This report is of the point where it stopped, not of an estimate; try hhinc --solver robust "
         "--max-iterations " + std::to_string(4 * record.max_iterations) + " or a restricted model");

  const bool nothing_to_fit = e.data->weighted() == 0;
  // The order is fixed: the findings need the identification flags made here, and the parts below
  // refer to both results.
  const ModelErrors errors = model_errors(e, cluster, w, warn);
  const ModelFindings found = model_findings(e, errors, nothing_to_fit, warn);
  const ModelReportParts parts{study, record, e, weighting, w, cluster, errors, found, nothing_to_fit};
  const fs::path out = study.report_dir();
  // Reached after the last check that can refuse the study, so from here on an earlier report is
  // replaced.
  fs::create_directories(out);
  remove_figures(out);
  // Runs before the figures because its pass over the moments yields the means they draw.
  const MomentSummaries summaries = write_model_tables(out, parts);
  std::vector<Figure> figs;
  bool clustered_band = false;
  int status = 0;
  if (!nothing_to_fit) figs = write_model_figures(out, parts, summaries, clustered_band, status, log);
  // A failure of gnuplot ends the report before the page is written; the tables and data files
  // stay in the directory.
  if (status != 0) return status;
  write_model_page(out, parts, figs, clustered_band);
  log += "hhinc-report: report written to " + out.string() + "/index.html\n";
  return 0;
}

}  // namespace hhinc::report
