#include "report/Identification.hpp"

#include <algorithm>
#include <limits>

#include "MakeGuess.hpp"
#include "ParameterVector.hpp"
#include "model/Degeneracy.hpp"

namespace hhinc::report {

namespace fs = std::filesystem;

namespace {
using param::nyears;
}  // namespace

// Of the parameters at a boundary of theirs that the Jacobian at the estimate cannot
// separate (a factor at 0 has a vanishing column), those it separates once they are
// moved off it, to their starting values: at the boundary, not unidentified. The
// objective's profiles are left at the estimate.
std::vector<int> identified_off_the_boundary(const Estimate& e, const std::vector<int>& params) {
  if (params.empty()) return {};
  std::vector<double> x = e.fit.x;
  const auto start = starting_vector(makeguess());
  for (int i : params) x[static_cast<std::size_t>(i - 1)] = start[static_cast<std::size_t>(i - 1)];
  const int m = e.moments->count(), n = param::npar;
  ObjFunction& objective = *e.objective;
  const ResidualFunction residuals = [&](const std::vector<double>& v, double* out) { objective.evaluate(v.data(), out); };
  const Eigen::MatrixXd jac = central_jacobian(residuals, x, m, model_steps(x));
  std::vector<double> f(static_cast<std::size_t>(m));
  objective.evaluate(x.data(), f.data());
  const int used = e.moments->weighted();
  Eigen::MatrixXd jac_used(used, n);
  Eigen::VectorXd f_used(used);
  for (int k = 1, row = 0; k <= m; ++k)
    if (e.used(k)) {
      jac_used.row(row) = jac.row(k - 1);
      f_used(row) = f[static_cast<std::size_t>(k - 1)];
      ++row;
    }
  const StandardErrors off = standard_errors(jac_used, f_used);
  objective.evaluate(e.fit.x.data(), f.data());  // the profiles back at the estimate
  std::vector<int> out;
  for (int i : params)
    if (off.identified[static_cast<std::size_t>(i - 1)]) out.push_back(i);
  return out;
}

IdentifiedProfiles identified_profiles(const StandardErrors& se) {
  const auto ok = [&](int i) { return se.identified[static_cast<std::size_t>(i - 1)]; };
  IdentifiedProfiles p;
  const bool trend = ok(xvec::b1) && ok(xvec::b2) && ok(xvec::b3) && ok(xvec::b4);
  bool history = ok(xvec::rho);  // vz of a year holds the shocks of every year up to it
  for (int y = 1; y <= nyears; ++y) {
    const auto at = static_cast<std::size_t>(y);
    p.vfe[at] = ok(xvec::b0) && (y == 1 || trend);
    p.veta[at] = ok(xvec::sdeta) && (y == 1 || ok(xvec::sdeta - 1 + std::min(y, nyears - 1)));
    p.veps[at] = ok(xvec::sdeps) && (y == 1 || ok(xvec::sdeps - 1 + y));
    history = history && p.veta[at];
    p.persistent[at] = history;
    p.transitory[at] = ok(xvec::theta1) && ok(xvec::theta2) && p.veps[at] &&
                       p.veps[static_cast<std::size_t>(std::max(y - 1, 1))] &&
                       p.veps[static_cast<std::size_t>(std::max(y - 2, 1))];
  }
  return p;
}

BoundaryFindings boundary_findings(const model::Layout& layout, std::span<const double> x,
                                   const std::vector<bool>& identified) {
  const std::vector<model::Finding> found = model::degenerate_findings(layout, x);
  std::vector<int> split;
  for (const model::Finding& f : found)
    if (f.kind == model::FindingKind::level_to_zero) {
      const model::ShockIndex& ix = f.parameters[0] == layout.eta.level[1] ? layout.eta : layout.eps;
      for (std::size_t y = 1; y < ix.level.size(); ++y) split.push_back(ix.level[y]), split.push_back(ix.factor[y]);
    }
  BoundaryFindings out;
  for (const model::Finding& f : found) {
    out.texts.push_back(f.text);
    if (f.kind == model::FindingKind::at_boundary)
      for (int p : f.parameters)
        if (!identified[static_cast<std::size_t>(p)] && std::find(split.begin(), split.end(), p) == split.end())
          out.at_boundary.push_back(p);
  }
  return out;
}

}  // namespace hhinc::report
