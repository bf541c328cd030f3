/*
 * Builds the whole HTML report as one string and writes it once, as index.html in the output
 * folder. The numbers arrive already computed in the estimate, the summaries, the standard errors,
 * the optional bootstrap and the robust check; the code here picks which of them to show and how
 * to word them. The caveats steer that choice: they add warning boxes at the top, mark table rows
 * and can end the page early when no moment carries weight. Parameters are numbered from 1 in the
 * caveats and the name lookup but from 0 in the error vectors, so the loops carry both indexes.
 */
#include "report/Page.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "ParameterVector.hpp"
#include "report/EstimateErrors.hpp"
#include "platform/NumberFormat.hpp"
#include "platform/TextFile.hpp"

#ifndef HHINC_VERSION
// Used when the build does not define the macro, so the page still compiles and its version field
// reads unknown.
#define HHINC_VERSION "unknown"
#endif

namespace hhinc::report {

namespace fs = std::filesystem;

namespace {
using param::nlags;
using param::nyears;
}  // namespace

// Works byte by byte and never rereads its own output, so an ampersand it has just written is not
// escaped again. Calling it twice on the same text would do that, so escape once, where the text
// joins the page. UTF-8 bytes above 127 match no case and pass through whole. The single quote is
// left alone, so the result suits element text and attributes in double quotes.
std::string html_escape(const std::string& s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default: out += c;
    }
  }
  return out;
}

// Leaves body and html open: the caller has to append the closing tags on each path that writes a
// page. The style rules are tied by name to the classes write_page gives its elements (note,
// warning, unidentified, boundary, small-cells), so a class renamed in one place must be renamed
// in the other.
std::string page_head() {
  std::string h;
  h += "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\"><title>hhinc report</title>\n";
  h += "<style>body{font-family:sans-serif;max-width:1000px;margin:2em auto;color:#222}"
       "table{border-collapse:collapse;margin:1em 0}td,th{border:1px solid #ccc;padding:3px 8px;text-align:right}"
       "th{background:#eee}td:first-child,th:first-child{text-align:left}img{max-width:100%;display:block;margin:1em 0}"
       ".note{color:#555;font-size:90%}.warning{border:2px solid #c0392b;background:#fdedec;padding:0.5em 1em}"
       "tr.unidentified td{color:#888}tr.boundary td{color:#555;font-style:italic}tr.small-cells td{background:#fef5e7}"
       "</style></head><body>\n";
  return h;
}

// Sections are appended in reading order: warnings, fit table, errors by lag, estimates, bootstrap
// variances, robust check, figures. e.moments is dereferenced without a test, so it must be set.
// The error vectors must hold an entry for each of the npar parameters, except the clustered one,
// which is read only when it has a finite value.
void write_page(const fs::path& out, const Study& study, const Estimate& e, const Summaries& s,
                const StandardErrors& se, const std::optional<BootstrapSummary>& boot, const RobustCheck& check,
                const std::vector<Figure>& figs, const Caveats& caveats) {
  // The variable hides the namespace of the same name for ordinary use, yet
  // fit::default_relative_gradient_tolerance further down still resolves, because C++ looks only
  // for namespaces and types in front of a double colon.
  const fit::FitSummary& fit = e.fit;
  const auto& names = xvec::names();
  // This n is the number of parameters in the model. The n printed in the fit table and in the
  // formula for s&sup2; is another quantity, the rank of J.
  const int n = param::npar;
  // Empty for a converged fit, so the headings stay plain. When it is set, the note under the
  // estimates table explains the dagger; both depend on the same flag and must stay together.
  const std::string mark = caveats.not_converged ? "<sup>&dagger;</sup>" : "";
  std::string h;
  h += page_head();
  h += "<h1>Household income dynamics: estimation report</h1>\n";
  h += "<p class=\"note\">Study: " + html_escape(study.root.string()) + " &middot; hhinc-report <span id=\"version\">" +
       html_escape(HHINC_VERSION) + "</span>" +
       (e.robust() && !e.fit_version.empty() ? " &middot; fitted by hhinc " + html_escape(e.fit_version) : std::string()) +
       "</p>\n";
  // The order matters: with no weighted moment the first message replaces the one about
  // convergence, since advice on a failed solve would mislead when there was nothing to solve. The
  // reason and the advice are added only for a robust fit that did not converge.
  if (caveats.nothing_to_fit)
    h += "<p class=\"warning\" id=\"nothing-to-fit\"><b>There is nothing to fit.</b> Every observation count in "
         "nobs.txt is 0, so no moment carries weight: the solver stopped where it started and the values in the "
         "result files are the starting values, not estimates. This page has no estimates and no figures.</p>\n";
  else if (caveats.not_converged)
    h += "<p class=\"warning\" id=\"not-converged\"><b>This is not a converged fit.</b> The solver stopped with " +
         html_escape(e.stopped) +
         ", not with an outcome that means it met its tolerance. The estimates are where it stopped; the "
         "standard errors (marked &dagger;) describe the objective there and are not the sampling errors of an "
         "estimate." +
         (e.robust() && !e.fit.converged
              ? " hhinc wrote no result files for it; fit.json records why: " + html_escape(e.fit.reason) +
                    ". What to try: " + html_escape(robust_advice(e.fit, study)) + "."
              : std::string()) +
         "</p>\n";
  // Shown whatever the other caveats say. The ids count from 1, so the first message is
  // bootstrap-warning-1.
  for (std::size_t w = 0; w < caveats.bootstrap.size(); ++w)
    h += "<p class=\"warning\" id=\"bootstrap-warning-" + std::to_string(w + 1) + "\"><b>Bootstrap:</b> " +
         html_escape(caveats.bootstrap[w]) + ".</p>\n";
  // Held back when there is nothing to fit, because the values are then starting values and a
  // finding about them would say nothing about the data. The two warnings after this one follow
  // the same rule.
  if (!caveats.findings.empty() && !caveats.nothing_to_fit) {
    h += "<div class=\"warning\" id=\"findings\"><b>The estimate is not an ordinary interior point:</b><ul>\n";
    for (const std::string& f : caveats.findings) h += "<li>" + html_escape(f) + "</li>\n";
    h += "</ul>A variance at its boundary 0 is an estimate at its bound, one-sided: the table shows such a "
         "parameter as at the boundary, without standard errors (its column of the Jacobian vanishes there); where a "
         "level has gone to 0, read the year variances.</div>\n";
  }
  // The list holds parameter numbers from 1, which is what xvec::name is given here. They must not
  // be used to index names, which counts from 0.
  if (!caveats.small_cells.empty() && !caveats.nothing_to_fit) {
    std::string which;
    for (int i : caveats.small_cells) which += (which.empty() ? "" : ", ") + xvec::name(i);
    h += "<p class=\"warning\" id=\"small-cells\"><b>" + std::to_string(caveats.small_cells.size()) +
         " parameters rest mostly on small cells</b> (marked &Dagger; in the table): " + which +
         ". More than half of each one's classical variance comes from moments of fewer than " +
         std::to_string(small_cell_pairs) + " pairs, whose sampling variances and households' influence are "
         "estimated from too few pairs: their standard errors, the clustered ones above all, are not reliable.</p>\n";
  }
  if (caveats.unidentified > 0 && !caveats.nothing_to_fit)
    h += "<p class=\"warning\" id=\"unidentified\"><b>" + std::to_string(caveats.unidentified) + " of " +
         std::to_string(n) + " parameters are not identified by these moments</b> (greyed in the table): they have "
         "no standard errors, and the figures leave gaps where they enter.</p>\n";

  const int m = e.moments->count(), used = e.moments->weighted(), zero = e.count_zero();
  h += "<h2>Fit</h2>\n<table>\n";
  h += "<tr><td>solver</td><td id=\"solver\">" + std::string(e.robust() ? "robust (hhinc --solver robust)" : "lmdif1") +
       "</td></tr>\n";
  h += "<tr><td>how it stopped</td><td>" + html_escape(e.stopped) + (e.fit.converged ? "" : " (not converged)") +
       "</td></tr>\n";
  h += "<tr><td>objective evaluations by the solver</td><td>" + std::to_string(fit.evaluations) + "</td></tr>\n";
  if (e.robust())
    h += "<tr><td>iterations (limit)</td><td>" + std::to_string(fit.iterations) + " (" +
         std::to_string(fit.max_iterations) + ")</td></tr>\n<tr><td>relative gradient at the end (at most " +
         format::significant(fit::default_relative_gradient_tolerance, 2) + " to converge)</td><td id=\"relative-gradient\">" +
         format::significant(fit.relative_gradient, 3) + "</td></tr>\n";
  h += "<tr><td>moments in the files</td><td>" + std::to_string(m) + "</td></tr>\n";
  h += "<tr><td>moments with count 0 (no weight; left out)</td><td id=\"count-zero\">" + std::to_string(zero) +
       "</td></tr>\n";
  h += "<tr><td>moments used, m</td><td id=\"moments-used\">" + std::to_string(used) + "</td></tr>\n";
  h += "<tr><td>parameters identified (of " + std::to_string(n) + ")</td><td id=\"identified\">" +
       std::to_string(n - caveats.unidentified) + "</td></tr>\n";
  if (!caveats.at_boundary.empty())
    h += "<tr><td>of them at the boundary (a variance at 0; no standard errors)</td><td id=\"at-boundary\">" +
         std::to_string(caveats.at_boundary.size()) + "</td></tr>\n";
  // The rank can differ from the number of identified parameters in the row above. If two
  // parameters entered the moments only through their sum, their two columns would add 1 to the
  // rank while neither could be told apart from the other. The rank is the n in the label of
  // s&sup2; below: with 500 moments used and rank 40 the divisor is 460.
  h += "<tr><td>directions identified (the rank of J), n</td><td id=\"rank\">" + std::to_string(se.rank) +
       "</td></tr>\n";
  h += "<tr><td>sum of squared weighted residuals (SSR)</td><td>" + format::significant(se.ssr, 10) + "</td></tr>\n";
  h += "<tr><td>s&sup2; = SSR / (m &minus; n)</td><td id=\"s2\">" + format::significant(se.s2, 10) + "</td></tr>\n</table>\n";
  // The fit table is already closed here, so this branch only adds the links and the closing tags.
  // It must return before the estimates table, which would present starting values as results, and
  // it links only the two tables that its text names.
  if (caveats.nothing_to_fit) {
    h += "<p class=\"note\">Tables: <a href=\"estimates.csv\">estimates.csv</a> (the starting values, none "
         "identified), <a href=\"moments.csv\">moments.csv</a>.</p>\n</body></html>\n";
    write_text_file(out / "index.html", h);
    return;
  }

  h += "<h3>Root mean squared error of data &minus; model, by lag (moments with a count)</h3>\n"
       "<table id=\"rmse\"><tr><th>lag</th><th>moments</th><th>RMSE</th></tr>\n";
  // Lag 0 counts too, so both arrays need nlags + 1 entries. A lag without a counted moment gets
  // no row, which also avoids dividing 0 by 0. Four moments whose squared errors sum to 0.0016
  // give the square root of 0.0004, that is 0.02.
  for (int l = 0; l <= nlags; ++l) {
    const auto at = static_cast<std::size_t>(l);
    if (s.count_by_lag[at] > 0)
      h += "<tr><td>" + std::to_string(l) + "</td><td>" + format::significant(s.count_by_lag[at], 6) + "</td><td>" +
           format::significant(std::sqrt(s.sq_by_lag[at] / s.count_by_lag[at]), 6) + "</td></tr>\n";
  }
  h += "</table>\n<h2>Estimates</h2>\n";
  h += "<p class=\"note\">Classical standard errors are s&sup2;(J&prime;J)<sup>&minus;1</sup>: they assume every "
       "weighted residual has the same variance, that is, each moment's sampling variance is inversely proportional "
       "to its count. Robust standard errors are the sandwich (J&prime;J)<sup>&minus;1</sup> J&prime; diag(f&sup2;) J "
       "(J&prime;J)<sup>&minus;1</sup> with each weighted residual's own square: they allow any heteroskedasticity "
       "across moments but, like the classical ones, treat the moments as independent. J is the Jacobian of the "
       "weighted residuals of the moments with a count at the estimate, by central differences.</p>\n";
  h += "<p class=\"note\">A parameter is not identified when the moments cannot tell it apart from the others: its "
       "column of J, scaled to unit length, lies within " + format::significant(rank_threshold, 2) + " of the span of the others "
       "(in the rank-revealing, column-pivoted QR of J), or it moves along such a direction together with one. Its "
       "value is wherever the solver left it. The errors of the other parameters come from the identified columns "
       "and do not depend on those values.</p>\n";
  // A squared parameter gives the same moments for either sign: -0.2 and 0.2 both enter as 0.04.
  // This is why the table prints shown(e, i) and not the raw element of the fitted vector.
  h += "<p class=\"note\">b0, sdeta1, sdeps1 and every year factor phi and pi enter the model only squared, so "
       "their signs are not identified: they are shown as absolute values (the result files keep the signs the "
       "solver found). Their standard errors hold for either sign.</p>\n";
  // One finite value is enough to turn the column on, so parameters without an error do not hide
  // it for the rest. An empty vector, or one with no finite value, leaves out the note and the
  // column, and the vector is then not indexed.
  const bool clustered = std::any_of(se.clustered.begin(), se.clustered.end(), [](double v) { return std::isfinite(v); });
  if (clustered)
    h += "<p class=\"note\" id=\"clustered-note\">Clustered standard errors treat each household of the panel as "
         "one draw: (J&prime;J)<sup>&minus;1</sup> (&Sigma;<sub>h</sub> g<sub>h</sub> g<sub>h</sub>&prime;) "
         "(J&prime;J)<sup>&minus;1</sup> with g<sub>h</sub> = J&prime;S&phi;<sub>h</sub>, &phi;<sub>h</sub> the "
         "household's influence on the moments and S the moments' weights. A household enters many moments, so these "
         "are the errors to report for a panel.</p>\n";
  if (boot) {
    h += "<p class=\"note\" id=\"bootstrap-note\">Bootstrap: households drawn with replacement, B = " +
         std::to_string(boot->planned) + " replicates planned, " + std::to_string(boot->rows) + " found, " +
         std::to_string(boot->unconverged) + " whose fit did not converge";
    // At most 50 replicate numbers are listed, and an ellipsis shows that more were cut. The count
    // printed before them is still the full one.
    if (boot->unconverged > 0) {
      h += " (replicates";
      for (std::size_t r = 0; r < boot->unconverged_replicates.size() && r < 50; ++r)
        h += " " + std::to_string(boot->unconverged_replicates[r]);
      if (boot->unconverged_replicates.size() > 50) h += " &hellip;";
      h += "; left out of the spread)";
    }
    h += "; solver " + html_escape(boot->solver) +
         ". The bootstrap s.e. is the standard deviation over the converged replicates, the interval their 2.5% and "
         "97.5% percentiles.</p>\n";
  }
  // The heading cells must match the row cells built below in number and order: the clustered
  // column hangs on the same flag and the three bootstrap columns on the same optional in both
  // places.
  h += "<table id=\"estimates\"><tr><th>parameter</th><th>estimate</th><th>classical s.e." + mark +
       "</th><th>robust s.e." + mark + "</th>";
  if (clustered) h += "<th>clustered s.e." + mark + "</th>";
  if (boot) h += "<th>bootstrap s.e.</th><th>2.5%</th><th>97.5%</th>";
  h += "</tr>\n";
  for (int i = 1; i <= n; ++i) {
    const auto j = static_cast<std::size_t>(i - 1);
    const bool id = se.identified[j];
    // An entry in at_boundary counts only when the parameter has no identified column. A row is
    // therefore in one of three states: identified, at the boundary or not identified.
    const bool bound = !id && std::find(caveats.at_boundary.begin(), caveats.at_boundary.end(), i) != caveats.at_boundary.end();
    // The number is formatted only for an identified parameter; otherwise words take its place, so
    // whatever the error vector holds there does not reach the page.
    const auto cell = [&](double v) {
      return "<td>" + (id ? format::significant(v, 3) : std::string(bound ? "at the boundary" : "not identified")) + "</td>";
    };
    const bool small = std::find(caveats.small_cells.begin(), caveats.small_cells.end(), i) != caveats.small_cells.end();
    h += std::string(id ? (small ? "<tr class=\"small-cells\">" : "<tr>")
                        : (bound ? "<tr class=\"boundary\">" : "<tr class=\"unidentified\">")) +
         "<td>" +
         names[j] + (small ? "&Dagger;" : "") + "</td><td>" +
         format::significant(shown(e, i), 6) + "</td>" + cell(se.classical[j]) + cell(se.robust[j]);
    if (clustered) h += cell(se.clustered[j]);
    // These columns do not go through cell, so they are filled for parameters without analytic
    // errors too. Mind the indexes: boot_columns takes the one from 0 and boot_split_degenerate
    // the one from 1. The message spans three columns to keep the row as wide as the heading.
    if (boot) {
      const BootColumns b = boot_columns(boot, j);
      if (boot_split_degenerate(*boot, i))
        h += "<td colspan=\"3\">degenerate split: see the year variances</td>";
      else
        h += "<td>" + format::significant(b.sd, 3) + "</td><td>" + format::significant(b.p025, 4) + "</td><td>" + format::significant(b.p975, 4) + "</td>";
    }
    h += "</tr>\n";
  }
  h += "</table>\n";
  if (boot && (boot->eta_degenerate > 0 || boot->eps_degenerate > 0)) {
    // What the moments identify when the level-times-factor split does not hold.
    h += "<h3>Bootstrap errors of the shocks' year variances</h3>\n<p class=\"note\">In some replicates a shock's "
         "level went to 0 while its year factors grew without bound: the moments identify only the products, the "
         "year variances veta(y) = (sdeta1 phi(y))&sup2; and vepsyear(y) = (sdeps1 pi(y))&sup2;, so their errors "
         "are given in place of the level's and the factors'.</p>\n<table id=\"bootstrap-variances\"><tr><th>year"
         "</th>";
    // Each shock gets its four columns only if its own split broke down in some replicate. Heading
    // and rows read the same two flags, which keeps them aligned.
    const bool eta = boot->eta_degenerate > 0, eps = boot->eps_degenerate > 0;
    if (eta) h += "<th>veta</th><th>bootstrap s.e.</th><th>2.5%</th><th>97.5%</th>";
    if (eps) h += "<th>vepsyear</th><th>bootstrap s.e.</th><th>2.5%</th><th>97.5%</th>";
    h += "</tr>\n";
    const xvec::View x{fit.x.data()};
    for (int y = 1; y <= nyears; ++y) {
      const auto at = static_cast<std::size_t>(y - 1);
      h += "<tr><td>" + std::to_string(y + param::baseyear) + "</td>";
      if (eta) {
        // Only the product is pinned down by the moments: a level of 0.1 with a factor of 2 and a
        // level of 0.001 with a factor of 200 both give 0.2 and a variance of 0.04. Squaring also
        // removes the sign. This value comes from the fit itself, while the error and the interval
        // beside it come from the replicates.
        const double v = x(xvec::sdeta) * xvec::phi(x, y);
        h += "<td>" + format::significant(v * v, 4) + "</td><td>" + format::significant(boot->veta_sd[at], 3) + "</td><td>" +
             format::significant(boot->veta_p025[at], 4) + "</td><td>" + format::significant(boot->veta_p975[at], 4) + "</td>";
      }
      if (eps) {
        const double v = x(xvec::sdeps) * xvec::pi(x, y);
        h += "<td>" + format::significant(v * v, 4) + "</td><td>" + format::significant(boot->veps_sd[at], 3) + "</td><td>" +
             format::significant(boot->veps_p025[at], 4) + "</td><td>" + format::significant(boot->veps_p975[at], 4) + "</td>";
      }
      h += "</tr>\n";
    }
    h += "</table>\n";
  }
  if (caveats.not_converged)
    h += "<p class=\"note\">&dagger; At a point where the solver did not converge: not sampling errors.</p>\n";
  // The percentage and the pair limit are printed from the constants, but the warning near the top
  // says "more than half" in words. A change to small_cell_share has to be carried there by hand.
  h += "<p class=\"note\" id=\"small-cells-note\">Small cells: the estimate moves with the weighted residuals as "
       "&minus;(J&prime;J)<sup>&minus;1</sup>J&prime;f, so each moment adds the square of its entry in that map to "
       "a parameter's classical variance. A parameter is marked &Dagger; when more than " +
       format::significant(100 * small_cell_share, 3) + "% of that variance comes from moments of fewer than " +
       std::to_string(small_cell_pairs) + " pairs (the shares: <a href=\"small-cells.csv\">small-cells.csv</a>).</p>\n";

  if (check.ran) {
    h += "<h2>The robust solve from this estimate</h2>\n<table id=\"robust-check\">\n";
    h += "<tr><td>sum of squares at the lmdif1 estimate</td><td>" + format::significant(check.ssr_batch, 12) + "</td></tr>\n";
    h += "<tr><td>robust solve from there</td><td>" + html_escape(check.result.outcome) + "</td></tr>\n";
    // Without convergence only the outcome row appears, since a sum of squares from an unfinished
    // solve is no fair comparison. With 2.0 at the batch estimate and a reduction of 0.01, the
    // relative figure is 0.005.
    if (check.result.converged) {
      h += "<tr><td>its sum of squares</td><td>" + format::significant(check.result.ssr, 12) + "</td></tr>\n";
      h += "<tr><td>lower by</td><td id=\"robust-reduction\">" + format::significant(check.reduction(), 6) + " (" +
           format::significant(check.reduction() / check.ssr_batch, 3) + " relative)</td></tr>\n";
      std::string moved;
      for (int i : check.moved) moved += (moved.empty() ? "" : ", ") + xvec::name(i);
      h += "<tr><td>parameters that move by more than one standard error</td><td id=\"robust-moved\">" +
           (moved.empty() ? std::string("none") : moved) + "</td></tr>\n";
    }
    h += "</table>\n<p class=\"note\">The robust solve (hhinc --solver robust) is started from the estimate "
         "above. A lower sum of squares means lmdif1 stopped before the minimum; the standard error used is the "
         "clustered one when the study has its panel, else the robust one.</p>\n";
  }
  h += "<h2>Figures</h2>\n";
  // The std::string wrapper is needed because two plain literals cannot be joined with a plus
  // sign. The text must agree with the band the figure draws: for a model mean of 0.20 and a
  // standard deviation of 0.01 it runs from 0.1804 to 0.2196.
  h += std::string("<p class=\"note\" id=\"lag-band\">The 95% band of the autocovariance by lag is the model's mean "
                   "plus or minus 1.96 standard deviations of the data's count-weighted mean at that lag, ") +
       (caveats.clustered_band
            ? "clustered by household: the variance of the mean is the sum over the panel's households of the "
              "square of each household's influence on it (the moments' clustered covariance), so it allows for a "
              "household entering many moments.</p>\n"
            : "assuming independent moments: s&sup2; / (sum of the counts), which is too narrow when the moments share "
              "households (a panel: the study has none here).</p>\n");
  std::string gaps;
  // year_has_moments is indexed by y itself, so it needs nyears + 1 entries, unlike the bootstrap
  // arrays above, which are read at y - 1.
  for (int y = 1; y <= nyears; ++y)
    if (!s.year_has_moments[static_cast<std::size_t>(y)]) gaps += (gaps.empty() ? "" : ", ") + std::to_string(y + param::baseyear);
  if (!gaps.empty())
    h += "<p class=\"note\">Years without a moment of their own (with a count): " + gaps +
         ". Their data and model means are gaps; their shock variances, where identified, rest on later years "
         "through the model alone.</p>\n";
  // figs and data_names are matched by position alone, so they must keep the same order. A figure
  // that was not drawn still takes its place in the list; dropping it beforehand would pair the
  // later figures with the wrong data files.
  for (std::size_t f = 0; f < figs.size(); ++f) {
    const Figure& fig = figs[f];
    // Gives a line of text in place of an image link that would point to no picture.
    if (!fig.drawn) {
      h += "<p class=\"note\">" + fig.title + ": nothing to draw.</p>\n";
      continue;
    }
    h += "<img src=\"" + fig.name + ".svg\" alt=\"" + fig.title + "\">\n<p class=\"note\"><a href=\"" + fig.name +
         ".pdf\">PDF</a> &middot; data: <a href=\"" + data_names[f] + "\">" + data_names[f] + "</a></p>\n";
  }
  h += "<p class=\"note\">Tables: <a href=\"estimates.csv\">estimates.csv</a>, <a href=\"estimates.tex\">estimates.tex</a> "
       "(LaTeX, booktabs), <a href=\"moments.csv\">moments.csv</a>"
       "; the figures' script: <a href=\"figures.gp\">figures.gp</a>.</p>\n";
  h += "</body></html>\n";
  // The file is written only after the whole string is complete, so an exception while the page is
  // being built does not leave half a report behind. The links are relative and expect the tables
  // and figures in the same folder.
  write_text_file(out / "index.html", h);
}

}  // namespace hhinc::report
