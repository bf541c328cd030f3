/*
 * Fits several models to one study's moments, adds household-clustered errors and tests where the
 * study's panel allows them, tests nested pairs, and writes the result as LaTeX, CSV, a figure and
 * a web page. compare_models fills a Comparison in stages, each resting on the one before:
 * moments, layouts, panel, weights, covariance, fits, pairs, bootstrap. Fits run on threads that
 * share the inputs read-only and write to separate columns. Trouble with the panel mostly ends in
 * a note, not an error, and the writers leave blank what has no value. write_comparison formats
 * from the finished Comparison and refits nothing.
 */
#include "compare/Compare.hpp"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <limits>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include "boot/Bootstrap.hpp"
#include "compare/Covariance.hpp"
#include "model/GeneralModel.hpp"
#include "platform/Gnuplot.hpp"
#include "study/GridFile.hpp"
#include "study/Study.hpp"

namespace hhinc::compare {

namespace fs = std::filesystem;

namespace {

constexpr double nan = std::numeric_limits<double>::quiet_NaN();
// Columns of the weighted Jacobian, scaled to unit length, whose pivot in the pivoted QR
// falls below this share of the largest are directions the moments do not separate.
constexpr double rank_threshold = 1e-5;
// Above this share of moments to households in a block of the covariance, the tests'
// chi-square form is said to be poor: measured on simulated batch panels, the true
// model's statistic over its df was 1.15 at a share of 0.8 (20,000 households) and 1.006 at
// 0.2 (80,000).
constexpr double poor_share = 0.25;
// Above this share the weighted sums of squares are the tests to read: the chi-square
// form's size drifts above 5% there (7% at 1 moment for 67 households, 41% at 1 for 4).
constexpr double sum_share = 1.0 / 20;

// "models/ar1.json" becomes "ar1"; a path whose stem is empty is shown as given.
std::string stem_name(const std::string& file) {
  const std::string s = fs::path(file).stem().string();
  return s.empty() ? file : s;
}

// Parameters shown in the tables: all but the sds and factors of single years.
bool main_parameter(const model::Layout& l, std::size_t i) {
  const int ii = static_cast<int>(i);
  const auto in = [ii](const std::vector<int>& v) { return std::find(v.begin(), v.end(), ii) != v.end(); };
  if (in(l.eta.factor) || in(l.eps.factor)) return false;
  // A level parameter is left out only under the year profile, where there is one for each year;
  // under other profiles the levels are shown. The same rule holds for the eps shock below.
  if (in(l.eta.level)) return l.model_spec().eta.profile != model::ShockProfile::year;
  if (in(l.eps.level)) return l.model_spec().eps.profile != model::ShockProfile::year;
  return true;
}

// What infer learns about one column. The fields fill independently: sum_test and jacobian can be
// present when test is not, since they need no factored covariance, and a note means that se
// stayed NaN.
struct Inference {
  std::vector<double> se;
  std::string note;
  std::optional<inference::ChiSquareTest> test;
  std::optional<inference::WeightedSumTest> sum_test;
  Eigen::MatrixXd jacobian;
};

// r'Wr over the used moments, w each one's residual weight (W = w^2).
double weighted_sum(const Column& c, const std::vector<double>& data, const std::vector<std::uint32_t>& used,
                    const std::vector<double>& w) {
  double s = 0;
  for (std::size_t i = 0; i < used.size(); ++i) {
    const double r = data[used[i]] - c.model_values[used[i]];
    s += w[i] * w[i] * r * r;
  }
  return s;
}

// The clustered errors and the test of fit of one converged column. w: each used
// moment's residual weight (empty under optimal weighting, whose residuals are whitened).
Inference infer(const Column& c, const core::MomentSet& data, const std::vector<std::uint32_t>& used,
                const std::vector<double>& w, const BlockCovariance* cov,
                const inference::HouseholdInfluences* influences) {
  Inference out;
  const model::Layout& L = *c.layout;
  const std::size_t m = used.size(), np = L.size();
  // Starts as NaN over all the parameters, fixed ones included, so whatever is not computed below
  // prints as blank. The free parameters are written back through their positions in free.
  out.se.assign(np, nan);
  std::vector<int> free;
  for (std::size_t i = 0; i < np; ++i)
    if (!L.parameters()[i].fixed) free.push_back(static_cast<int>(i));
  const std::size_t nm = data.value.size();
  std::vector<double> jac(nm * np);
  model::model_jacobian(L, c.fit.x, jac);
  Eigen::MatrixXd d(static_cast<Eigen::Index>(m), static_cast<Eigen::Index>(free.size()));
  Eigen::VectorXd r(static_cast<Eigen::Index>(m));
  for (std::size_t row = 0; row < m; ++row) {
    const std::size_t k = used[row];
    r(static_cast<Eigen::Index>(row)) = data.value[k] - c.model_values[k];
    for (std::size_t j = 0; j < free.size(); ++j)
      d(static_cast<Eigen::Index>(row), static_cast<Eigen::Index>(j)) = jac[k + nm * static_cast<std::size_t>(free[j])];
  }
  // Without a covariance there is nothing to cluster by; the caller supplies the comparison-wide
  // reason as the column's note.
  if (cov == nullptr) return out;
  // An empty w stands for optimal weighting. Under the other weightings w has one entry per used
  // moment, in the order of used.
  const bool optimal = w.empty();
  if (!optimal && influences != nullptr) {
    // This comes before the factor is looked at because the weighted sum needs no inverse: a
    // column can get this test when the covariance is singular. The unweighted Jacobian is kept
    // because the nested pairs need both models' Jacobians later.
    const Eigen::VectorXd w2 = Eigen::Map<const Eigen::VectorXd>(w.data(), static_cast<Eigen::Index>(m)).array().square();
    out.sum_test = inference::weighted_sum_test(weighted_sum(c, data.value, used, w),
                                                inference::weighted_sum_law(inference::residual_form(w2, d), *influences, 1));
    out.jacobian = d;
  }
  // Optimal weighting whitens with the factor, so it stops here without one. The other weightings
  // go on: they lose the chi-square test but can still get sandwich errors, which use the
  // covariance itself and not its inverse.
  if (optimal && !cov->factored()) {
    out.note = "no standard errors: " + cov->why();
    return out;
  }
  if (cov->factored()) out.test = fit_statistic(L, c.fit.x, data.value, c.model_values, used, *cov);
  // The rank of the weighted Jacobian (whitened under optimal weighting).
  Eigen::MatrixXd wd = optimal ? cov->whiten(d) : Eigen::MatrixXd(Eigen::Map<const Eigen::VectorXd>(w.data(), static_cast<Eigen::Index>(m)).asDiagonal() * d);
  // Columns are brought to unit length before the rank is judged; otherwise a parameter measured
  // in large units would have a small derivative and look like a lost direction.
  Eigen::VectorXd scale = wd.colwise().norm().transpose();
  // A column of zeros keeps the scale 1, which avoids dividing by zero. It stays zero, so the rank
  // falls short and the check below reports it.
  for (Eigen::Index j = 0; j < scale.size(); ++j)
    if (!(scale(j) > 0)) scale(j) = 1;
  Eigen::ColPivHouseholderQR<Eigen::MatrixXd> qr(wd * scale.cwiseInverse().asDiagonal());
  qr.setThreshold(rank_threshold);
  // One direction that the moments do not separate makes the matrix to invert singular, and every
  // error would suffer, not just those of the parameters involved. So all of them are withheld:
  // rank 4 with 5 free parameters gives a note and no errors.
  if (qr.rank() < static_cast<Eigen::Index>(free.size())) {
    out.note = "the moments separate only " + std::to_string(qr.rank()) + " of the " + std::to_string(free.size()) +
               " free parameters: no standard errors";
    return out;
  }
  Eigen::MatrixXd v;
  if (optimal) {
    // W = Omega^-1, so the sandwich is (D' Omega^-1 D)^-1; wd is whitened by the scaled
    // blocks, whose scales S give D' Omega^-1 D = wd' S wd.
    const Eigen::Map<const Eigen::VectorXd> scale(cov->scale().data(), static_cast<Eigen::Index>(m));
    // scale here is the covariance's, one value per used moment, and hides the column lengths of
    // the same name above. Leaving it out would give errors based on the inflated covariance that
    // the tests use.
    v = (wd.transpose() * scale.asDiagonal() * wd).inverse();
  } else {
    Eigen::VectorXd w2(static_cast<Eigen::Index>(m));
    // W is the square of the residual weights: a residual weight of 3 enters the criterion as 9. a
    // = W D then gives the middle of the sandwich, and the covariance is used without being
    // inverted.
    for (std::size_t row = 0; row < m; ++row) w2(static_cast<Eigen::Index>(row)) = w[row] * w[row];
    const Eigen::MatrixXd a = w2.asDiagonal() * d;
    v = inference::sandwich(d, w2, cov->quadratic(a));
  }
  for (std::size_t j = 0; j < free.size(); ++j) {
    const double s = v(static_cast<Eigen::Index>(j), static_cast<Eigen::Index>(j));
    // Rounding can leave a variance slightly below zero; that gives NaN and a blank cell, not the
    // root of a negative number.
    out.se[static_cast<std::size_t>(free[j])] = s >= 0 ? std::sqrt(s) : nan;
  }
  return out;
}

}  // namespace

// The order of the stages matters. Every model file is read before the first fit, so a bad one
// ends the run early; the panel comes before the weights, which may be made from it; the
// covariance comes before the fits, whose threads use it; and the bootstrap comes last, since it
// compares with the finished tests.
Comparison compare_models(const fs::path& study, const std::vector<std::string>& files, const CompareOptions& o) {
  // The fits run side by side on --jobs threads: the linear algebra inside each stays on
  // its thread (Eigen's own threads on top of them oversubscribe a shared machine).
  Eigen::setNbThreads(1);
  if (o.bootstrap_test > 0 && o.weighting == Weighting::optimal)
    throw CompareError(cli::exit_status::usage,
                       "--bootstrap-test refits every replicate under the replicate's own weighting, and optimal "
                       "weighting would need a dense factor of all the moments' covariance per replicate: use "
                       "diagonal, identity or counts with it");
  Comparison c;
  c.study = study;
  c.weighting = o.weighting;
  const study::Study dir(study);
  const fs::path input = dir.moments_dir();
  c.grid = dir.grid();
  std::vector<std::string> warnings;
  const core::MomentSet data = study::read_moments(input, c.grid, &warnings);
  for (const auto& w : warnings) std::fprintf(stderr, "%s\n", w.c_str());
  c.data = data.value;
  c.count = data.count;

  // Every model read and laid out on the grid before any fit.
  std::map<std::string, int> names;
  for (const std::string& f : files) {
    Column col;
    col.file = f;
    try {
      const model::ModelSpec ms = model::read_model(f);
      col.layout = std::make_unique<model::Layout>(ms, c.grid);
    } catch (const model::ModelError& e) {
      throw CompareError(cli::exit_status::usage, e.what());
    }
    col.name = stem_name(f);
    // Two files with the same stem stay apart in the tables: a/m.json and b/m.json become "m" and
    // "m-2".
    if (names[col.name]++ > 0) col.name += "-" + std::to_string(names[col.name]);
    col.free = col.layout->free_count();
    c.columns.push_back(std::move(col));
  }

  // The study's panel: clustered errors, the tests and the panel's weightings.
  std::optional<moments::StudyPanel> panel;
  // A study without a usable panel is still compared, only without errors and tests, so most panel
  // trouble becomes a note. A panel whose input has changed is different: it ends the run with its
  // own exit status.
  try {
    panel = moments::load_study_panel(study.string());
    if (!panel)
      c.inference_note = "the study has no panel.json (a study hhinc-moments made from a panel has one): no "
                         "clustered errors or tests";
  } catch (const moments::StudyPanelError& e) {
    if (e.kind() == moments::StudyPanelError::Kind::changed) throw CompareError(cli::exit_status::input_changed, e.what());
    c.inference_note = std::string(e.what()) + ": no clustered errors or tests";
  }
  std::vector<int> rows;
  if (panel) {
    try {
      const std::vector<int> all = moments::panel_rows(*panel, data);
      // Keeps the panel row of each moment with a count, in grid order, so that rows[i] and
      // used[i] speak of the same moment. The covariance, the influences and the bootstrap all
      // rely on that pairing.
      for (std::size_t k = 0; k < data.count.size(); ++k)
        if (data.count[k] > 0) rows.push_back(all[k]);
    } catch (const moments::WeightingRefused& e) {
      // The study's moments are not its panel's: the panel says nothing about them.
      c.inference_note = std::string(e.what()) + ": no clustered errors or tests";
      // Dropping the panel here, before the weights are made, means that make_weights gets a null
      // pointer for it and no later stage uses a panel that does not match the moments.
      panel.reset();
    }
  }
  try {
    // A refused weighting ends the run, unlike a panel without tests: without weights there is no
    // criterion to fit by.
    c.weights = std::make_shared<const moments::MomentWeights>(moments::make_weights(o.weighting, data, panel ? &*panel : nullptr));
  } catch (const moments::WeightingRefused& e) {
    throw CompareError(cli::exit_status::weighting, e.what());
  }
  const moments::MomentWeights& weights = *c.weights;
  const std::vector<std::uint32_t>& used = weights.used;
  c.moments = used.size();
  std::unique_ptr<BlockCovariance> cov;
  if (panel && !used.empty()) {
    cov = std::make_unique<BlockCovariance>(*panel, rows, o.jobs);
    c.households = cov->households();
    // A covariance that cannot be factored is kept all the same: the sandwich errors and the
    // weighted sums below still use it. Later code therefore asks factored() as well as whether
    // cov is set.
    if (!cov->factor())
      c.inference_note = "no test of fit: " + cov->why();
    else if (cov->worst_share() > poor_share) {
      // A worst share of 0.30 passes the limit of 0.25 and reads as "up to 30 moments per 100
      // households". The tests are still computed; the flag changes only how the outputs describe
      // them.
      c.poor_inverse = true;
      c.inference_note = "the moments' covariance rests on few households for its moments (up to " +
                         std::to_string(static_cast<int>(std::lround(100 * cov->worst_share()))) +
                         " moments per 100 households in a block of moments that share households): the chi-square "
                         "tests may reject more often than their nominal level; more households or fewer moments "
                         "(a smaller largest lag) help";
      c.inference_note += o.bootstrap_test > 0 ? "; read the household bootstrap's p-values, where given"
                                               : ", or ask for the household bootstrap of the tests (--bootstrap-test 99)";
    }
  }
  if (cov && o.weighting != Weighting::optimal) {
    // Looks for the most crowded block, since one is enough to distort the chi-square form. 10
    // moments on 150 households is about 0.067, over the limit of 0.05, so the weighted sum
    // becomes the reported form. The floor of 1 keeps a block without households from dividing by
    // zero.
    double share = 0;
    for (std::size_t b = 0; b < cov->blocks(); ++b)
      share = std::max(share, static_cast<double>(cov->block_moments(b)) / static_cast<double>(std::max<std::size_t>(1, cov->block_households(b))));
    c.sum_reported = share > sum_share;
  }
  std::vector<double> used_weight;
  // Picks the grid's weights at the used moments, in their order. Under optimal weighting the list
  // stays empty, which infer reads as the sign of that weighting.
  if (o.weighting != Weighting::optimal)
    for (std::uint32_t k : used) used_weight.push_back(static_cast<double>(weights.weight[k]));
  // The households' influences for the weighted sums' laws (under fixed or diagonal weights).
  std::optional<inference::HouseholdInfluences> influences;
  // Made once and shared by all the columns and pairs, since they depend on the panel and its rows
  // but not on a model. They are set exactly when a column can get a weighted-sum test, so the
  // pair code may use them wherever both sums are there.
  if (cov && o.weighting != Weighting::optimal) influences.emplace(moments::household_influences(*panel, rows));

  // The fits, side by side; each column its own problem.
  std::atomic<std::size_t> next{0};
  // Each thread takes the next column index until none is left. No lock is needed: an index is
  // handed out once, a thread writes only to its own column, and the vector does not grow while
  // the team runs.
  const auto work = [&] {
    for (std::size_t i; (i = next++) < c.columns.size();) {
      Column& col = c.columns[i];
      try {
        if (o.weighting == Weighting::optimal) {
          const fit::GeneralProblem p(*col.layout, data.value, used, weights.lower);
          col.fit = fit::general_fit(p, col.layout->start());
        } else {
          const fit::GeneralProblem p(*col.layout, data.value, weights.weight);
          col.fit = fit::general_fit(p, col.layout->start());
        }
      } catch (const std::invalid_argument& e) {
        // A model whose problem cannot be set up or solved keeps the message as its outcome, and
        // the other columns still run. An exception of another type is not caught here.
        col.fit = fit::FitSummary();
        col.fit.solver = "robust";
        col.fit.outcome = e.what();
      }
      // A fit that did not converge leaves model_values, se and the tests empty. The pairs and the
      // writers check for that before they index into them.
      if (!col.fit.converged) continue;
      col.model_values.assign(data.value.size(), 0.0);
      model::model_moments(*col.layout, col.fit.x, col.model_values);
      Inference inf = infer(col, data, used, used_weight, cov.get(), influences ? &*influences : nullptr);
      col.se = std::move(inf.se);
      // The column's own reason comes first. Without a covariance the comparison-wide note stands
      // in, and with one and no note the errors were computed and nothing needs saying.
      col.se_note = inf.note.empty() ? (cov ? "" : c.inference_note) : inf.note;
      col.test = inf.test;
      col.sum_test = inf.sum_test;
      col.jacobian = std::move(inf.jacobian);
    }
  };
  // No more threads than columns, and at least one even for an empty list. The calling thread is
  // one of them, so 3 columns on 8 jobs start 2 extra threads.
  const int jobs = std::max(1, std::min<int>(o.jobs, static_cast<int>(c.columns.size())));
  std::vector<std::thread> team;
  for (int t = 1; t < jobs; ++t) team.emplace_back(work);
  work();
  for (auto& t : team) t.join();

  // Pairs: each unordered pair once, the restricted model first when one nests the other.
  for (std::size_t i = 0; i < c.columns.size(); ++i)
    for (std::size_t j = i + 1; j < c.columns.size(); ++j) {
      const Column &a = c.columns[i], &b = c.columns[j];
      Pair p{i, j, nests(*a.layout, *b.layout), std::nullopt, std::nullopt, std::nullopt, ""};
      const Nesting back = nests(*b.layout, *a.layout);
      // Nested both ways means that neither model restricts the other, so there is nothing to test
      // and the pair is listed as not nested.
      if (p.nesting.nested && back.nested) {
        p.nesting.nested = false;
        p.nesting.why_not = "the two models have the same parameter space";
      } else if (back.nested) {
        // The pair was built with i as the restricted model; here j is the smaller one, so it is
        // rebuilt with the places exchanged. The code below relies on restricted and wider being
        // right, not on the order of the files.
        p = Pair{j, i, back, std::nullopt, std::nullopt, std::nullopt, ""};
      } else if (!p.nesting.nested) {
        p.nesting.why_not = "neither nests the other (" + p.nesting.why_not + "; and the other way round, " + back.why_not + ")";
      }
      if (p.nesting.nested) {
        const Column &r = c.columns[p.restricted], &w = c.columns[p.wider];
        // The test's df is the difference in free parameters, so without a positive difference
        // there is no chi-square to compare with. The checks go from the most basic obstacle to
        // the least, and the first one found becomes the note.
        if (r.free >= w.free)
          p.note = "nested with as many free parameters: no test";
        else if (!r.fit.converged || !w.fit.converged)
          p.note = "a fit did not converge: no test";
        else if (!r.test || !w.test)
          p.note = "no test of fit to compare";
        else
          p.test = inference::nested_test(*r.test, *w.test);
        // Tested apart from the chain above, because the weighted sums can exist when the
        // chi-square tests do not. A pair may then carry both a note and a sum_test.
        if (r.sum_test && w.sum_test && r.free < w.free) {
          // Both criteria under the same W: their difference's law is again a weighted sum.
          const Eigen::VectorXd w2 =
              Eigen::Map<const Eigen::VectorXd>(used_weight.data(), static_cast<Eigen::Index>(used.size())).array().square();
          // The wider model should fit at least as well, but fits that stop at a tolerance can
          // leave the difference slightly negative: 10.000 less 10.001 is taken as 0.
          p.sum_test = inference::weighted_sum_test(
              std::max(0.0, r.sum_test->statistic - w.sum_test->statistic),
              inference::weighted_sum_law(inference::nested_form(w2, r.jacobian, w.jacobian), *influences, 1));
        }
      }
      c.pairs.push_back(std::move(p));
    }
  if (o.bootstrap_test > 0) {
    // This check comes first because bootstrap_refusal needs a covariance to look at. Since a
    // covariance is only made with a panel, passing it also proves that the panel is there for the
    // call below.
    if (!cov || !cov->factored())
      c.bootstrap_note = "no bootstrap p-values: the tests need the study's panel and a moments' covariance of full rank";
    else
      c.bootstrap_note = bootstrap_refusal(*cov);
    // An empty note means that nothing stands in the way. c.bootstrap stays unset when the request
    // is refused, so the writers, which look at it and not at the options, do not announce
    // p-values that were not made.
    if (c.bootstrap_note.empty()) {
      c.bootstrap = o.bootstrap_test;
      c.seed = o.seed;
      bootstrap_tests(c, *panel, rows, *cov, BootstrapRequest{o.bootstrap_test, o.seed, o.jobs});
    }
  }
  return c;
}

// ---- Writers -------------------------------------------------------------------------

namespace {

std::string fmt(double v) {
  if (!std::isfinite(v)) return "";
  char s[40];
  const double a = std::fabs(v);
  if (a == 0 || (a >= 1e-3 && a < 1e5))
    std::snprintf(s, sizeof s, "%.4f", v);
  else
    std::snprintf(s, sizeof s, "%.3e", v);
  return s;
}
// 17 significant digits are enough for a double to be read back unchanged, so the CSV files lose
// nothing that the rounded tables do.
std::string full(double v) {
  if (!std::isfinite(v)) return "";
  char s[40];
  std::snprintf(s, sizeof s, "%.17g", v);
  return s;
}
std::string pvalue(double p) {
  char s[32];
  // A p-value of exactly 0 is a tail too small for the computation, so it is shown as a bound and
  // not as a certainty. Below 1e-4 four decimals would show only zeros or a single digit, so
  // 0.0000123 prints as "1.2e-05".
  if (p == 0) return "< 1e-300";
  if (p < 1e-4)
    std::snprintf(s, sizeof s, "%.1e", p);
  else
    std::snprintf(s, sizeof s, "%.4f", p);
  return s;
}
std::string stat(double t) {
  char s[32];
  std::snprintf(s, sizeof s, "%.2f", t);
  return s;
}

std::string csv_field(const std::string& s) {
  // Quotes only when a comma, a quote or a line break would upset the row, and doubles inner
  // quotes: a"b,c becomes "a""b,c".
  if (s.find_first_of(",\"\n") == std::string::npos) return s;
  std::string out = "\"";
  for (char ch : s) out += ch == '"' ? std::string("\"\"") : std::string(1, ch);
  return out + "\"";
}

std::string latex_escape(const std::string& s) {
  std::string out;
  for (char ch : s) {
    switch (ch) {
      // The backslash needs a command of its own, since a doubled one is a line break in LaTeX.
      // Working character by character keeps the braces added here from being escaped in turn.
      case '\\': out += "\\textbackslash{}"; break;
      case '&': case '%': case '$': case '#': case '_': case '{': case '}': out += '\\'; out += ch; break;
      case '~': out += "\\textasciitilde{}"; break;
      case '^': out += "\\textasciicircum{}"; break;
      default: out += ch;
    }
  }
  return out;
}

std::string html_escape(const std::string& s) {
  std::string out;
  for (char ch : s) {
    switch (ch) {
      // One pass over the input, so the ampersands that the other replacements bring in are not
      // escaped a second time.
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default: out += ch;
    }
  }
  return out;
}

// The shown parameters of all columns, in the order they first appear.
std::vector<std::string> shown_rows(const Comparison& c) {
  std::vector<std::string> rows;
  for (const Column& col : c.columns)
    for (std::size_t i = 0; i < col.layout->size(); ++i) {
      const std::string& n = col.layout->parameters()[i].name;
      // Columns with parameters a, b and b, c give the rows a, b, c: a name shared by several
      // models is listed once and lines up across them.
      if (main_parameter(*col.layout, i) && std::find(rows.begin(), rows.end(), n) == rows.end()) rows.push_back(n);
    }
  return rows;
}

// Estimate and error of a parameter in a column, as text ("" where it has none); a fixed
// parameter's value is marked.
std::pair<std::string, std::string> cell(const Column& col, const std::string& name) {
  // A parameter that this model lacks is looked up as a negative index and gives an empty cell, as
  // does a column whose fit did not converge, whose estimates are not shown.
  const int i = col.layout->find(name);
  if (i < 0 || !col.fit.converged) return {"", ""};
  const model::Parameter& p = col.layout->parameters()[static_cast<std::size_t>(i)];
  const double x = col.fit.x[static_cast<std::size_t>(i)];
  // Where the sign of a parameter is free, x and -x describe the same model, so the size is shown;
  // otherwise two equal fits could print as different.
  const double v = p.sign_free ? std::fabs(x) : x;
  // The word stands where the error would be, and latex_table compares with it to choose the
  // brackets, so the two must change together.
  if (p.fixed) return {fmt(v), "fixed"};
  const double se = col.se.empty() ? nan : col.se[static_cast<std::size_t>(i)];
  return {fmt(v), std::isfinite(se) ? fmt(se) : ""};
}

// Which form of the tests the outputs give, and why.
std::string test_form(const Comparison& c) {
  // The weighted sum takes precedence over the bootstrap, which is then mentioned beside it; the
  // bootstrap takes precedence over the warning about a poor inverse. With none of them, the plain
  // chi-square is named.
  if (c.sum_reported)
    return std::string("weighted sum of squares r'Wr against a scaled chi-square with its mean and variance under the "
                       "fitted model (no inverse of the moments' covariance, which rests on few households for its "
                       "moments here; the chi-square form beside it may over-reject)") +
           (c.bootstrap > 0 ? "; household bootstrap (" + std::to_string(c.bootstrap) + " replicates, seed " +
                                  std::to_string(c.seed) + ") p-values of the chi-square form beside them"
                            : std::string());
  if (c.bootstrap > 0)
    return "household bootstrap (" + std::to_string(c.bootstrap) + " replicates, seed " + std::to_string(c.seed) +
           ") beside the chi-square form: the chi-square form over-rejects where a block of the moments' covariance "
           "has many moments per household";
  return c.poor_inverse ? "chi-square (asymptotic; poor here: the moments' covariance rests on few households for its "
                          "moments, so it may over-reject; --bootstrap-test gives the bootstrap form)"
                        : "chi-square (asymptotic)";
}
std::string boot_p(const std::optional<BootstrapP>& b) { return b ? pvalue(b->p_value) : std::string(); }
bool any_sum(const Comparison& c) {
  for (const Column& col : c.columns)
    if (col.sum_test) return true;
  return false;
}
std::string sum_cell(const std::optional<inference::WeightedSumTest>& t) {
  // The mean under the fitted model stands in brackets as the yardstick: "12.0000 (9.5000)" is a
  // sum somewhat above what the model leads one to expect.
  return t ? fmt(t->statistic) + " (" + fmt(t->mean) + ")" : std::string();
}
std::string sum_p(const std::optional<inference::WeightedSumTest>& t) {
  return t && std::isfinite(t->p_value) ? pvalue(t->p_value) : std::string();
}

std::string outcome_of(const Column& col) { return col.fit.converged ? "converged" : col.fit.outcome; }

struct LagMeans {
  std::vector<double> data;
  std::vector<std::vector<double>> model;  // by column; empty for one that did not converge
};
// Count-weighted means by lag of the data and of each converged model over the moments
// with a count.
LagMeans lag_means(const Comparison& c) {
  // Lags run from 0 to the largest, so a largest lag of 5 needs 6 places.
  const int lags = c.grid.max_lag() + 1;
  LagMeans out;
  std::vector<double> total(static_cast<std::size_t>(lags), 0.0), sum(static_cast<std::size_t>(lags), 0.0);
  for (std::size_t k = 0; k < c.data.size(); ++k)
    if (c.count[k] > 0) {
      const auto l = static_cast<std::size_t>(c.grid.label(k).lag);
      total[l] += static_cast<double>(c.count[k]);
      // Two moments at one lag with counts 10 and 30 and values 2 and 4 give (20 + 120) / 40 =
      // 3.5, not the plain mean of 3.
      sum[l] += static_cast<double>(c.count[k]) * c.data[k];
    }
  out.data.assign(static_cast<std::size_t>(lags), nan);
  // A lag without a counted moment stays NaN, which the CSV writes as blank and the plot's data as
  // "NaN".
  for (std::size_t l = 0; l < total.size(); ++l)
    if (total[l] > 0) out.data[l] = sum[l] / total[l];
  for (const Column& col : c.columns) {
    std::vector<double> m;
    if (col.fit.converged) {
      std::vector<double> s(static_cast<std::size_t>(lags), 0.0);
      // The model's values are averaged with the data's counts and divided by the same totals, so
      // a gap between the two lines comes from the fit and not from a different mix of moments.
      for (std::size_t k = 0; k < c.data.size(); ++k)
        if (c.count[k] > 0) s[static_cast<std::size_t>(c.grid.label(k).lag)] += static_cast<double>(c.count[k]) * col.model_values[k];
      m.assign(static_cast<std::size_t>(lags), nan);
      for (std::size_t l = 0; l < total.size(); ++l)
        if (total[l] > 0) m[l] = s[l] / total[l];
    }
    // An empty entry is stored for a column that did not converge, so model[j] still belongs to
    // columns[j].
    out.model.push_back(std::move(m));
  }
  return out;
}

std::string restrictions(const Pair& p) {
  std::string s;
  for (const auto& ch : p.nesting.changes) s += (s.empty() ? "" : "; ") + ch;
  return s;
}

int run_gnuplot(const fs::path& dir, std::string& log) {
  std::string why = platform::run_gnuplot(dir, "autocovariance.gp", "figure.log");
  if (!why.empty()) {
    // rfind from position 0 tests for a prefix. Only a gnuplot that could not be run gets the
    // added words; other failures keep their message as it is.
    if (why.rfind("cannot run", 0) == 0) why += ": no figure";
    log += "hhinc-compare: " + why + "\n";
    return cli::exit_status::plot_failure;
  }
  std::error_code ec;
  // The figure takes its final name only after gnuplot has succeeded, so a plot that broke off
  // does not replace an earlier figure.
  fs::rename(dir / "autocovariance.svg.partial", dir / "autocovariance.svg", ec);
  if (ec) {
    log += "hhinc-compare: cannot write " + (dir / "autocovariance.svg").string() + "\n";
    return cli::exit_status::plot_failure;
  }
  return cli::exit_status::ok;
}

}  // namespace

// One line per column, converged or not. Each absent group must still write its separators, or the
// later fields slide to the left: the three fit-test fields leave two commas, since the separators
// around them are written outside the branch, while the weighted-sum group, which writes its
// leading comma itself, leaves five.
std::string models_csv(const Comparison& c) {
  std::string s = "model,file,outcome,converged,moments,parameters,weighting,sum_of_squares,fit_statistic,fit_df,fit_p_value,"
                  "test_form,bootstrap_p_value,bootstrap_replicates,sum_statistic,sum_mean,sum_sd,sum_df,sum_p_value,"
                  "reported_form\n";
  for (const Column& col : c.columns) {
    s += csv_field(col.name) + "," + csv_field(col.file) + "," + csv_field(outcome_of(col)) + "," +
         (col.fit.converged ? "true" : "false") + "," + std::to_string(c.moments) + "," + std::to_string(col.free) + "," +
         weighting_name(c.weighting) + "," + (col.fit.converged ? full(col.fit.ssr) : "") + ",";
    if (col.test)
      s += full(col.test->statistic) + "," + std::to_string(col.test->df) + "," + full(col.test->p_value);
    else
      s += ",,";
    // Says whether the run made a bootstrap, not whether this column got a p-value from it; the
    // next two fields may be blank beside "bootstrap".
    s += "," + std::string(c.bootstrap > 0 ? "bootstrap" : "chi-square") + ",";
    if (col.boot) s += full(col.boot->p_value) + "," + std::to_string(col.boot->replicates);
    else s += ",";
    if (col.sum_test)
      s += "," + full(col.sum_test->statistic) + "," + full(col.sum_test->mean) + "," + full(col.sum_test->sd) + "," +
           full(col.sum_test->df) + "," + full(col.sum_test->p_value);
    else
      s += ",,,,,";
    // Names the test to read for this column: the weighted sum where the covariance calls for it
    // and the column has one, else the chi-square where there is one, else blank.
    s += "," + std::string(c.sum_reported && col.sum_test ? "weighted-sum" : col.test ? "chi-square" : "");
    s += "\n";
  }
  return s;
}

std::string estimates_csv(const Comparison& c) {
  std::string s = "model,parameter,estimate,se,fixed\n";
  for (const Column& col : c.columns) {
    // Estimates of a fit that did not converge are left out. Unlike the tables, this list keeps
    // the sds and factors of single years, so it can have more parameters than they show.
    if (!col.fit.converged) continue;
    for (std::size_t i = 0; i < col.layout->size(); ++i) {
      const model::Parameter& p = col.layout->parameters()[i];
      const double x = p.sign_free ? std::fabs(col.fit.x[i]) : col.fit.x[i];
      s += csv_field(col.name) + "," + p.name + "," + full(x) + "," + (col.se.empty() ? "" : full(col.se[i])) + "," +
           (p.fixed ? "true" : "false") + "\n";
    }
  }
  return s;
}

// Only nested pairs are listed. A chi-square test ends with a comma that leaves the note empty,
// and without a test three commas pass over the statistic, df and p-value so that the note lands
// in its own field.
std::string nested_csv(const Comparison& c) {
  std::string s = "restricted,wider,restrictions,statistic,df,p_value,note,bootstrap_p_value,bootstrap_replicates,"
                  "sum_statistic,sum_mean,sum_df,sum_p_value\n";
  for (const Pair& p : c.pairs) {
    if (!p.nesting.nested) continue;
    s += csv_field(c.columns[p.restricted].name) + "," + csv_field(c.columns[p.wider].name) + "," + csv_field(restrictions(p)) + ",";
    if (p.test)
      s += full(p.test->statistic) + "," + std::to_string(p.test->df) + "," + full(p.test->p_value) + ",";
    else
      s += ",,," + csv_field(p.note);
    if (p.boot) s += "," + full(p.boot->p_value) + "," + std::to_string(p.boot->replicates);
    else s += ",,";
    if (p.sum_test)
      s += "," + full(p.sum_test->statistic) + "," + full(p.sum_test->mean) + "," + full(p.sum_test->df) + "," +
           full(p.sum_test->p_value);
    else
      s += ",,,,";
    s += "\n";
  }
  return s;
}

std::string lag_csv(const Comparison& c) {
  const LagMeans m = lag_means(c);
  std::string s = "lag,data";
  for (const Column& col : c.columns) s += "," + csv_field(col.name);
  s += "\n";
  for (std::size_t l = 0; l < m.data.size(); ++l) {
    s += std::to_string(l) + "," + full(m.data[l]);
    for (const auto& v : m.model) s += "," + (v.empty() ? std::string() : full(v[l]));
    s += "\n";
  }
  return s;
}

// Builds a table with a column per model and two lines per parameter, the estimate and then its
// error. Where pairs are nested, one or two smaller tables follow. \toprule, \midrule and
// \bottomrule belong to the booktabs package, which the document that includes the table must
// load.
std::string latex_table(const Comparison& c) {
  const std::size_t n = c.columns.size();
  std::string s = "% hhinc-compare: " + std::to_string(n) + " models fitted to " + c.study.string() + ", weighting " +
                  weighting_name(c.weighting) + "; clustered (household) standard errors in parentheses\n";
  if (c.households) s += "% tests: " + test_form(c) + "\n";
  if (!c.bootstrap_note.empty()) s += "% " + c.bootstrap_note + "\n";
  s += "\\begin{tabular}{l" + std::string(n, 'c') + "}\n\\toprule\n";
  for (std::size_t j = 0; j < n; ++j) s += " & (" + std::to_string(j + 1) + ")";
  s += " \\\\\n";
  for (const Column& col : c.columns) s += " & " + latex_escape(col.name);
  s += " \\\\\n\\midrule\n";
  for (const std::string& name : shown_rows(c)) {
    std::string est = latex_escape(name), err;
    for (const Column& col : c.columns) {
      const auto [v, e] = cell(col, name);
      est += " & " + v;
      err += " & " + (e.empty() ? "" : e == "fixed" ? std::string("(fixed)") : "(" + e + ")");
    }
    s += est + " \\\\\n" + err + " \\\\\n";
  }
  s += "\\midrule\n";
  // Adds one line to s for a label, calling value once per column, so every line has as many cells
  // as the heading. Labels are put in as LaTeX; text that may hold special characters is escaped
  // by the caller.
  const auto row = [&](const std::string& label, auto&& value) {
    s += label;
    for (const Column& col : c.columns) s += " & " + value(col);
    s += " \\\\\n";
  };
  row("Outcome", [](const Column& col) { return latex_escape(col.fit.converged ? "converged" : col.fit.outcome); });
  row("Moments used", [&](const Column&) { return std::to_string(c.moments); });
  row("Parameters", [](const Column& col) { return std::to_string(col.free); });
  row("Weighting", [&](const Column&) { return std::string(weighting_name(c.weighting)); });
  row("Sum of squares", [](const Column& col) { return col.fit.converged ? fmt(col.fit.ssr) : std::string(); });
  row("Fit test $\\chi^2$ (df)", [](const Column& col) {
    return col.test ? stat(col.test->statistic) + " (" + std::to_string(col.test->df) + ")" : std::string();
  });
  row("p-value", [](const Column& col) { return col.test ? pvalue(col.test->p_value) : std::string(); });
  // The bootstrap line, like its column in the nested table, appears only when a bootstrap was
  // made; a model without a result then has an empty cell.
  if (c.bootstrap > 0)
    row("Bootstrap p-value (" + std::to_string(c.bootstrap) + ")", [](const Column& col) { return boot_p(col.boot); });
  if (any_sum(c)) {
    row("Weighted sum $r'Wr$ (mean)", [](const Column& col) { return sum_cell(col.sum_test); });
    row("p-value", [](const Column& col) { return sum_p(col.sum_test); });
  }
  s += "\\bottomrule\n\\end{tabular}\n";
  bool any = false;
  for (const Pair& p : c.pairs) any = any || p.nesting.nested;
  if (any) {
    s += "\n% Nested tests: the restricted model against the wider one\n";
    const bool b = c.bootstrap > 0;
    s += std::string(b ? "\\begin{tabular}{llccc}" : "\\begin{tabular}{llcc}") +
         "\n\\toprule\nRestricted & Wider & $\\chi^2$ (df) & p-value" + (b ? " & bootstrap p-value" : "") +
         " \\\\\n\\midrule\n";
    for (const Pair& p : c.pairs) {
      if (!p.nesting.nested) continue;
      // Numbers count from 1 here and in the heading, so "(2)" is columns[1].
      s += "(" + std::to_string(p.restricted + 1) + ") " + latex_escape(c.columns[p.restricted].name) + " & (" +
           std::to_string(p.wider + 1) + ") " + latex_escape(c.columns[p.wider].name) + " & ";
      // The note spans the two cells that the statistic and the p-value would have filled, which
      // keeps the bootstrap cell after it in its place.
      s += p.test ? stat(p.test->statistic) + " (" + std::to_string(p.test->df) + ") & " + pvalue(p.test->p_value)
                  : "\\multicolumn{2}{c}{" + latex_escape(p.note) + "}";
      if (b) s += " & " + boot_p(p.boot);
      s += " \\\\\n";
    }
    s += "\\bottomrule\n\\end{tabular}\n";
    if (any_sum(c)) {
      // The difference of the two weighted sums under the same W, against its own law.
      s += "\n% Nested tests, weighted sums: the restricted model's r'Wr less the wider one's\n"
           "\\begin{tabular}{llcc}\n\\toprule\nRestricted & Wider & $\\Delta r'Wr$ (mean) & p-value \\\\\n\\midrule\n";
      for (const Pair& p : c.pairs) {
        if (!p.nesting.nested) continue;
        s += "(" + std::to_string(p.restricted + 1) + ") " + latex_escape(c.columns[p.restricted].name) + " & (" +
             std::to_string(p.wider + 1) + ") " + latex_escape(c.columns[p.wider].name) + " & " + sum_cell(p.sum_test) +
             " & " + sum_p(p.sum_test) + " \\\\\n";
      }
      s += "\\bottomrule\n\\end{tabular}\n";
    }
  }
  return s;
}

// The same content as the LaTeX table, with explanations, the restrictions of each pair and the
// pairs that were not tested. The page links to the image and does not hold it, so figure must be
// true only when the file is there.
std::string html_page(const Comparison& c, bool figure) {
  std::string s = "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>hhinc-compare</title>\n"
                  "<style>body{font-family:sans-serif;margin:2em}table{border-collapse:collapse;margin:1em 0}"
                  "td,th{padding:2px 10px;text-align:right}td:first-child,th:first-child{text-align:left}"
                  "thead th{border-bottom:1px solid #000}.se{color:#555}tr.sep td{border-top:1px solid #000}</style>\n"
                  "</head><body>\n<h1>Models side by side</h1>\n";
  s += "<p>Study " + html_escape(c.study.string()) + ", grid " + html_escape(c.grid.describe()) + ", " +
       std::to_string(c.moments) + " moments with a count, weighting <b>" + weighting_name(c.weighting) + "</b>";
  if (c.households) s += ", " + std::to_string(c.households) + " households";
  s += ". Standard errors in parentheses are clustered by household.</p>\n";
  if (!c.inference_note.empty()) s += "<p><b>Note:</b> " + html_escape(c.inference_note) + "</p>\n";
  if (!c.bootstrap_note.empty()) s += "<p><b>Note:</b> " + html_escape(c.bootstrap_note) + "</p>\n";
  s += "<table>\n<thead><tr><th></th>";
  for (std::size_t j = 0; j < c.columns.size(); ++j)
    s += "<th>(" + std::to_string(j + 1) + ")<br>" + html_escape(c.columns[j].name) + "</th>";
  s += "</tr></thead>\n<tbody>\n";
  for (const std::string& name : shown_rows(c)) {
    std::string est = "<tr><td>" + html_escape(name) + "</td>", err = "<tr class=\"se\"><td></td>";
    for (const Column& col : c.columns) {
      const auto [v, e] = cell(col, name);
      est += "<td>" + v + "</td>";
      err += "<td>" + (e.empty() ? "" : "(" + e + ")") + "</td>";
    }
    s += est + "</tr>\n" + err + "</tr>\n";
  }
  const auto row = [&](const std::string& label, auto&& value, bool sep = false) {
    s += std::string(sep ? "<tr class=\"sep\">" : "<tr>") + "<td>" + label + "</td>";
    for (const Column& col : c.columns) s += "<td>" + value(col) + "</td>";
    s += "</tr>\n";
  };
  row("Outcome", [](const Column& col) { return html_escape(outcome_of(col)); }, true);
  row("Moments used", [&](const Column&) { return std::to_string(c.moments); });
  row("Parameters", [](const Column& col) { return std::to_string(col.free); });
  row("Weighting", [&](const Column&) { return std::string(weighting_name(c.weighting)); });
  row("Sum of squares", [](const Column& col) { return col.fit.converged ? fmt(col.fit.ssr) : std::string(); });
  row("Fit test &chi;<sup>2</sup> (df)", [](const Column& col) {
    return col.test ? stat(col.test->statistic) + " (" + std::to_string(col.test->df) + ")" : std::string();
  });
  row("p-value", [](const Column& col) { return col.test ? pvalue(col.test->p_value) : std::string(); });
  if (c.bootstrap > 0)
    row("Bootstrap p-value (" + std::to_string(c.bootstrap) + " replicates)", [](const Column& col) { return boot_p(col.boot); });
  if (any_sum(c)) {
    row("Weighted sum r'Wr (its mean)", [](const Column& col) { return sum_cell(col.sum_test); });
    row("p-value", [](const Column& col) { return sum_p(col.sum_test); });
  }
  s += "</tbody></table>\n";
  if (c.households)
    s += "<p>The test of fit is r'Br, r the residuals and B a generalised inverse of their covariance under the "
         "fitted model, against chi-square with m - n degrees of freedom: its size is right under any weighting (under "
         "optimal weighting it is the overidentification statistic). The moments' covariance is formed from the "
         "panel in blocks of moments that share households, each scaled by n / (n - q - 2) (n households, q moments) "
         "for the bias of its estimated inverse.</p>\n";
  if (any_sum(c))
    s += "<p>The weighted sum r'Wr is the fit's own criterion; under the model it is a sum of chi-square(1) "
         "variables weighted by the eigenvalues of the residuals' weighted covariance, taken as a scaled chi-square "
         "with the same mean and variance, both from the households' influences (a household's pairs with itself "
         "left out of the variance, which they would inflate). It needs no inverse of the moments' covariance. A "
         "nested pair's is the difference of the two sums, whose law has the same form.</p>\n";
  if (c.households) {
    s += "<p>Tests: " + html_escape(test_form(c)) + ".";
    if (c.bootstrap > 0)
      s += " Each replicate redraws the households with replacement, makes its moments and their covariance from "
           "its own households, takes off each model's full-sample residuals (so that the model holds in the "
           "resampled population, as the test's null says), refits the model from its estimate and computes the "
           "statistic the same way; the p-value is (1 + the replicates at or above the sample's statistic) / (1 + the "
           "replicates that converged). A nested pair's replicates refit both models to the moments centred on the "
           "restricted model.";
    s += "</p>\n";
  }
  // The comparison-wide note stands at the top already, so a column repeats here only what is its
  // own, such as a rank that falls short.
  for (std::size_t j = 0; j < c.columns.size(); ++j)
    if (!c.columns[j].se_note.empty() && c.columns[j].se_note != c.inference_note)
      s += "<p>(" + std::to_string(j + 1) + "): " + html_escape(c.columns[j].se_note) + "</p>\n";

  s += "<h2>Nested models</h2>\n";
  s += "<p>A model is nested in another when its parameter space lies inside the other's on the same moments: a "
       "term it lacks is the other's parameter at 0, a parameter it fixes or bounds is free or wider there, and the "
       "years that share a shock's sd are unions of the other's. The test is the difference of the two fit tests, "
       "chi-square with the difference in free parameters under the weighting in use. Pairs not found nested are "
       "not tested.</p>\n";
  s += std::string("<table>\n<thead><tr><th>Restricted</th><th>Wider</th><th>Restrictions</th><th>&chi;<sup>2</sup> (df)</th>"
                   "<th>p-value</th>") + (c.bootstrap > 0 ? "<th>Bootstrap p-value</th>" : "") +
       (any_sum(c) ? "<th>&Delta; r'Wr (its mean)</th><th>p-value</th>" : "") + "</tr></thead>\n<tbody>\n";
  for (const Pair& p : c.pairs) {
    if (!p.nesting.nested) continue;
    s += "<tr><td>(" + std::to_string(p.restricted + 1) + ") " + html_escape(c.columns[p.restricted].name) + "</td><td>(" +
         std::to_string(p.wider + 1) + ") " + html_escape(c.columns[p.wider].name) + "</td><td>" +
         html_escape(restrictions(p)) + "</td>";
    s += p.test ? "<td>" + stat(p.test->statistic) + " (" + std::to_string(p.test->df) + ")</td><td>" + pvalue(p.test->p_value) + "</td>"
                : "<td colspan=\"2\">" + html_escape(p.note) + "</td>";
    // These cells follow the same conditions as the heading cells above; changing one side alone
    // would shift the columns.
    if (c.bootstrap > 0) s += "<td>" + boot_p(p.boot) + "</td>";
    if (any_sum(c)) s += "<td>" + sum_cell(p.sum_test) + "</td><td>" + sum_p(p.sum_test) + "</td>";
    s += "</tr>\n";
  }
  s += "</tbody></table>\n<ul>\n";
  // The pairs that the table passed over are listed here with the reason, so every pair appears
  // once on the page.
  for (const Pair& p : c.pairs)
    if (!p.nesting.nested)
      s += "<li>(" + std::to_string(p.restricted + 1) + ") and (" + std::to_string(p.wider + 1) + "): not tested, " +
           html_escape(p.nesting.why_not) + "</li>\n";
  s += "</ul>\n";
  if (figure)
    s += "<h2>Autocovariance by lag</h2>\n<p>Count-weighted means over the moments of each lag, data and each model.</p>\n"
         "<img src=\"autocovariance.svg\" alt=\"autocovariance by lag\">\n";
  s += "<p>Files: compare.tex, models.csv, estimates.csv, nested.csv, autocovariance.csv.</p>\n";
  s += "</body></html>\n";
  return s;
}

// Writes the tables and the plot's input first, then draws, and writes index.html last because it
// must know whether there is a figure. A failed plot does not undo anything: the other files are
// in place, the message goes to log and the status is returned. Failures to write a file are
// thrown.
int write_comparison(const Comparison& c, const CompareOptions& o, std::string& log) {
  const fs::path dir = o.out.empty() ? c.study / "compare" : o.out;
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) throw CompareError(cli::exit_status::cannot_write, "cannot create " + dir.string() + ": " + ec.message());
  // The figure's data and script; gnuplot writes beside them under a partial name.
  const LagMeans m = lag_means(c);
  std::string dat, gp = "set terminal svg size 800,500 noenhanced\nset output 'autocovariance.svg.partial'\n"
                        "set key outside right\nset xlabel 'lag'\nset ylabel 'autocovariance'\nset datafile missing 'NaN'\n";
  for (std::size_t l = 0; l < m.data.size(); ++l) {
    // Gaps are written as the word that the script declares as the mark for absent data. An empty
    // field would not do: the columns are split at blanks, so later values would move to the left.
    dat += std::to_string(l) + " " + (std::isfinite(m.data[l]) ? full(m.data[l]) : "NaN");
    for (const auto& v : m.model) dat += " " + (v.empty() || !std::isfinite(v[l]) ? std::string("NaN") : full(v[l]));
    dat += "\n";
  }
  // In a gnuplot string in single quotes, a quote is written twice: model's becomes 'model''s'.
  const auto quoted = [](std::string t) {
    std::string out = "'";
    for (char ch : t) out += ch == '\'' ? std::string("''") : std::string(1, ch);
    return out + "'";
  };
  gp += "plot 'autocovariance.dat' using 1:2 with points pt 7 title 'data'";
  // The empty file name repeats the one before it. gnuplot counts columns from 1, with the lag
  // first and the data second, so model j is at j + 3: the second model, j = 1, is in column 4. A
  // model that did not converge is not drawn but still fills its column with NaN, which keeps
  // these numbers right.
  for (std::size_t j = 0; j < c.columns.size(); ++j)
    if (!m.model[j].empty())
      gp += ", '' using 1:" + std::to_string(j + 3) + " with lines lw 2 title " +
            quoted("(" + std::to_string(j + 1) + ") " + c.columns[j].name);
  gp += "\n";
  try {
    boot::write_whole(dir / "compare.tex", latex_table(c));
    boot::write_whole(dir / "models.csv", models_csv(c));
    boot::write_whole(dir / "estimates.csv", estimates_csv(c));
    boot::write_whole(dir / "nested.csv", nested_csv(c));
    boot::write_whole(dir / "autocovariance.csv", lag_csv(c));
    boot::write_whole(dir / "autocovariance.dat", dat);
    boot::write_whole(dir / "autocovariance.gp", gp);
  } catch (const boot::BootError& e) {
    throw CompareError(cli::exit_status::cannot_write, e.what());
  }
  const int rc = run_gnuplot(dir, log);
  try {
    // The image is shown only if this run's gnuplot step succeeded; an older autocovariance.svg in
    // the directory does not count.
    boot::write_whole(dir / "index.html", html_page(c, rc == cli::exit_status::ok));
  } catch (const boot::BootError& e) {
    throw CompareError(cli::exit_status::cannot_write, e.what());
  }
  return rc;
}

}  // namespace hhinc::compare
