/*
 * Turns a finished fit into CSV and LaTeX tables, each built as one string in memory and written
 * in a single call at the end. Parameters are numbered from 1, the arrays of estimates and errors
 * from 0, so the loops carry both i and j = i - 1. The parameter tables take estimates through
 * shown() and bootstrap figures through boot_columns(), which also serves a study without a
 * bootstrap. The moments table is filled in the same pass as the sums handed back to the caller,
 * so both rest on the same data and model values.
 */
#include "report/Tables.hpp"

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>

#include "ParameterVector.hpp"
#include "platform/NumberFormat.hpp"
#include "platform/TextFile.hpp"

namespace hhinc::report {

namespace fs = std::filesystem;

// The value shown for x(i): the model cannot see the sign of a parameter it uses only
// squared, so the table shows its size.
double shown(const Estimate& e, int i) {
  const double v = e.fit.x[static_cast<std::size_t>(i - 1)];
  return xvec::sign_free(i) ? std::fabs(v) : v;
}

BootColumns boot_columns(const std::optional<BootstrapSummary>& boot, std::size_t j) {
  // The empty braces give BootColumns its NaN defaults, without a bootstrap and for a j past its
  // end alike. Only the length of sd is tested, so p025 and p975 must be at least as long.
  if (!boot || j >= boot->sd.size()) return {};
  return {boot->sd[j], boot->p025[j], boot->p975[j]};
}


// x(i) is a shock's level or one of its factors, and their split is degenerate in the
// bootstrap: its spread is not reported.
bool boot_split_degenerate(const BootstrapSummary& b, int i) {
  // The choice goes by position: sdeta to sdeps - 1 answers to the eta count, sdeps to the end of
  // the vector to the eps count, and a smaller i is never degenerate.
  if (i >= xvec::sdeta && i < xvec::sdeps) return b.eta_degenerate > 0;
  return i >= xvec::sdeps && b.eps_degenerate > 0;
}

void write_estimates(const fs::path& out, const Estimate& e, const StandardErrors& se,
                     const std::optional<BootstrapSummary>& boot) {
  const auto& names = xvec::names();
  const char* const converged_flag = e.fit.converged ? "1" : "0";
  std::string csv =
      "parameter,estimate,se_classical,se_robust,identified,sign_free,converged,se_clustered,se_bootstrap,boot_p025,"
      "boot_p975\n";
  for (int i = 1; i <= param::npar; ++i) {
    const auto j = static_cast<std::size_t>(i - 1);
    const BootColumns b = boot_columns(boot, j);
    csv += names[j] + "," + format::full_precision(shown(e, i)) + "," + format::full_precision(se.classical[j]) + "," + format::full_precision(se.robust[j]) + "," +
           (se.identified[j] ? "1" : "0") + "," + (xvec::sign_free(i) ? "1" : "0") + "," + converged_flag + "," +
           format::full_precision(se.clustered[j]) + "," + format::full_precision(b.sd) + "," + format::full_precision(b.p025) + "," + format::full_precision(b.p975) + "\n";
  }
  write_text_file(out / "estimates.csv", csv);
}

// small-cells.csv: of each parameter's classical variance, the share from small cells, and
// whether the page marks it.
void write_small_cells(const fs::path& out, const StandardErrors& se, const std::vector<int>& marked) {
  std::string csv = "parameter,small_cell_share,marked\n";
  for (int i = 1; i <= param::npar; ++i) {
    const auto j = static_cast<std::size_t>(i - 1);
    // marked holds parameter numbers counted from 1, so it is searched for i, not j.
    const bool m = std::find(marked.begin(), marked.end(), i) != marked.end();
    csv += xvec::name(i) + "," + format::full_precision(se.marked_share[j]) + "," + (m ? "1" : "0") + "\n";
  }
  write_text_file(out / "small-cells.csv", csv);
}


// A number for LaTeX: digits significant, a minus sign of the math font.
std::string tex_number(double v, int digits) {
  if (!std::isfinite(v)) return "--";
  std::string t = format::significant(v, digits);
  // Scientific notation is rewritten for math mode: 1.2e-05 is cut at the e, stoi reads -05 as -5,
  // and the cell shows 1.2 times ten to the power -5.
  if (const auto e = t.find('e'); e != std::string::npos) {
    const int exponent = std::stoi(t.substr(e + 1));
    t = t.substr(0, e) + "\\times 10^{" + std::to_string(exponent) + "}";
  }
  return "$" + t + "$";
}

// The headline parameters with every error the study has, as a booktabs table for a paper.
void write_latex(const fs::path& out, const Estimate& e, const StandardErrors& se,
                 const std::optional<BootstrapSummary>& boot) {
  struct Column {
    const char* head;
    std::function<double(std::size_t)> value;
  };
  // The lambdas hold references to the arguments, which is enough because cols does not outlive
  // this call. They take j counted from 0, so shown() gets j + 1.
  std::vector<Column> cols = {{"Estimate", [&](std::size_t j) { return shown(e, static_cast<int>(j) + 1); }},
                              {"Classical s.e.", [&](std::size_t j) { return se.classical[j]; }},
                              {"Robust s.e.", [&](std::size_t j) { return se.robust[j]; }}};
  const bool clustered = std::any_of(se.clustered.begin(), se.clustered.end(), [](double v) { return std::isfinite(v); });
  if (clustered) cols.push_back({"Clustered s.e.", [&](std::size_t j) { return se.clustered[j]; }});
  if (boot) {
    cols.push_back({"Bootstrap s.e.", [&](std::size_t j) { return boot_columns(boot, j).sd; }});
    cols.push_back({"2.5\\%", [&](std::size_t j) { return boot_columns(boot, j).p025; }});
    cols.push_back({"97.5\\%", [&](std::size_t j) { return boot_columns(boot, j).p975; }});
  }
  struct Row {
    int index;
    const char* label;
  };
  const Row rows[] = {{xvec::rho, "$\\rho$"},
                      {xvec::theta1, "$\\theta_1$"},
                      {xvec::theta2, "$\\theta_2$"},
                      {xvec::b0, "$b_0$"},
                      {xvec::sdeta, "$\\sigma_{\\eta,1}$"},
                      {xvec::sdeps, "$\\sigma_{\\varepsilon,1}$"}};
  std::string t = "% hhinc-report: the headline parameters of the household income model.\n"
                  "% Needs \\usepackage{booktabs}.\n\\begin{tabular}{l" +
                  std::string(cols.size(), 'r') + "}\n\\toprule\nParameter";
  for (const Column& c : cols) t += std::string(" & ") + c.head;
  t += " \\\\\n\\midrule\n";
  for (const Row& r : rows) {
    const auto j = static_cast<std::size_t>(r.index - 1);
    t += r.label;
    // An unidentified parameter keeps its estimate, recognised by the address of the first column,
    // and gets dashes elsewhere. The estimate must therefore stay first in cols.
    for (const Column& c : cols) t += " & " + (se.identified[j] || &c == &cols.front() ? tex_number(c.value(j), 4) : "--");
    t += " \\\\\n";
  }
  t += "\\bottomrule\n\\end{tabular}\n";
  // The notes form one LaTeX comment line after the table, so no piece added to them may hold a
  // line break, or the rest would be typeset.
  std::string notes = "% " + std::to_string(e.moments->weighted()) + " moments; " + e.stopped + ".";
  if (!e.fit.converged) notes += " Not a converged fit: the errors are not sampling errors.";
  if (boot)
    notes += " Bootstrap: B = " + std::to_string(boot->planned) + " planned, " + std::to_string(boot->rows) +
             " replicates, " + std::to_string(boot->unconverged) + " not converged and left out.";
  notes += " b0, sigma_eta1 and sigma_eps1 enter only squared: sizes shown.\n";
  write_text_file(out / "estimates.tex", t + notes);
}

// moments.csv, moment by moment, and the summaries of the same pass.
Summaries write_moments(const fs::path& out, const Estimate& e) {
  const MomentData& d = e.moments->data();
  const ModelProfiles& model = e.objective->profiles();
  const Components& c = e.components;
  Summaries s;
  std::string mcsv = "moment,age_cell,year,lag,nobs,data,model,weighted_residual\n";
  for (int k = 1; k <= e.moments->count(); ++k) {
    const int a = d.age(k), y = d.year(k), l = d.lag(k);
    const double mo = model.moments(a, y, l), data = d.cov(k), w = d.nobs(k);
    mcsv += std::to_string(k) + "," + std::to_string(a) + "," + std::to_string(y + param::baseyear) + "," +
            std::to_string(l) + "," + std::to_string(d.nobs(k)) + "," + format::full_precision(data) + "," + format::full_precision(mo) + "," +
            format::full_precision(e.residuals[static_cast<std::size_t>(k - 1)]) + "\n";
    // An unused moment keeps its CSV row but must not reach the sums.
    if (!e.used(k)) continue;
    s.year_has_moments[static_cast<std::size_t>(y)] = true;
    s.by_lag[static_cast<std::size_t>(l)].add(w, data, mo);
    // Squared errors are unweighted, unlike the means: data 0.30 against model 0.25 adds 0.0025
    // whatever the count.
    s.sq_by_lag[static_cast<std::size_t>(l)] += (data - mo) * (data - mo);
    s.count_by_lag[static_cast<std::size_t>(l)] += 1;
    // Year and age means rest on lag 0 alone, so autocovariances do not mix into them. They stay
    // weighted totals until Mean::of divides: counts 10 and 30 with data 0.2 and 0.4 give 14 over
    // 40, or 0.35.
    if (l == 0) {
      Mean& yr = s.by_year[static_cast<std::size_t>(y)];
      yr.add(w, data, mo);
      yr.fe += w * c.vfe(y);
      yr.pers += w * model.vz(a, y);
      yr.trans += w * model.vu(a, y);
      s.by_age[static_cast<std::size_t>(a)].add(w, data, mo);
    }
  }
  write_text_file(out / "moments.csv", mcsv);
  return s;
}

}  // namespace hhinc::report
