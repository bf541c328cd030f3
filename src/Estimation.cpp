#include "Estimation.hpp"

#include <cminpack.h>

#include <cstdio>
#include <vector>

#include "Globals.hpp"
#include "MakeGuess.hpp"
#include "ObjFunction.hpp"
#include "ParameterVector.hpp"
#include "platform/NumberFormat.hpp"
#include "platform/RunError.hpp"

namespace hhinc {

namespace {

FitSummary summary;

int residuals_for_solver(void* /*unused*/, int m, int n, const double* x, double* fvec, int iflag) {
  ++summary.evaluations;
  objfunction(m, n, x, fvec, iflag);
  return 0;  // never asks the solver to stop
}

// Sum over the 23 years: odd years and even years up to 22 as two running sums, then
// year 23.
double year_sum(const FArray<double, nyears>& v) {
  double odd = 0.0, even = 0.0;
  for (int y = 1; y <= nyears - 1; y += 2) odd = odd + v(y);
  for (int y = 2; y <= nyears - 1; y += 2) even = even + v(y);
  return (odd + even) + v(nyears);
}

}  // namespace

void unpack_estimate(const double* e) {
  const xvec::View x{e};
  g.rho = x(xvec::rho);
  g.omega = 0.0;
  g.theta1 = x(xvec::theta1);
  g.theta2 = x(xvec::theta2);
  g.b0 = x(xvec::b0);
  g.b1 = x(xvec::b1);
  g.b2 = x(xvec::b2);
  g.b3 = x(xvec::b3);
  g.b4 = x(xvec::b4);

  for (int y = 1; y <= nyears; ++y) g.vfe(y) = g.b0 * xvec::year_profile(g.b1, g.b2, g.b3, g.b4, y);

  g.veta(1) = x(xvec::sdeta);
  for (int y = 1; y <= nyears; ++y) g.phi(y) = xvec::phi(x, y);
  for (int y = 2; y <= nyears; ++y) g.veta(y) = g.veta(1) * g.phi(y);

  g.dbscale.fill(1.0);
  g.vepsage.fill(0.0);

  g.vepsyear(1) = x(xvec::sdeps);
  for (int y = 1; y <= nyears; ++y) g.pi(y) = xvec::pi(x, y);
  for (int y = 2; y <= nyears; ++y) g.vepsyear(y) = g.vepsyear(1) * g.pi(y);

  g.vph = 0.0;
  g.covph = 0.0;

  // From here on veta, vfe and vepsyear hold variances.
  for (int y = 1; y <= nyears; ++y) {
    g.veta(y) = g.veta(y) * g.veta(y);
    g.vfe(y) = g.vfe(y) * g.vfe(y);
    g.vepsyear(y) = g.vepsyear(y) * g.vepsyear(y);
  }
  for (int y = 1; y <= nyears; ++y)
    for (int a = 1; a <= nages; ++a) g.veps(a, y) = g.vepsyear(y) + g.vepsage(a);
  for (int y = 1; y <= nyears; ++y) g.dbscale(y) = g.dbscale(y) * g.dbscale(y);

  g.varalpha = year_sum(g.vfe) / 23.0;
  g.vareta = year_sum(g.veta) / 23.0;
  const double s = year_sum(g.vepsyear) / 23.0;
  for (int a = 1; a <= nages; ++a) g.vareps_vec(a) = s + g.vepsage(a);
}

const FitSummary& last_fit() { return summary; }

void estimation(bool print_code) {
  summary = FitSummary{};
  g.npar = param::npar;
  const int n = g.npar, m = g.nmoments;

  std::vector<double> x(static_cast<std::size_t>(n)), estimate(static_cast<std::size_t>(n));
  g.xfinal.assign(static_cast<std::size_t>(n), 0.0);
  std::vector<double> fvec(static_cast<std::size_t>(m));

  const auto start = starting_vector();
  std::copy(start.begin(), start.end(), x.begin());

  int flag = 1;
  objfunction(m, n, x.data(), fvec.data(), flag);

  const int lwa = m * n + 5 * n + m;
  std::vector<int> iwa(static_cast<std::size_t>(n));
  std::vector<double> wa(static_cast<std::size_t>(lwa));
  const int info = lmdif1(residuals_for_solver, nullptr, m, n, x.data(), fvec.data(), param::tol, iwa.data(),
                          wa.data(), lwa);

  summary.info = info;
  if (print_code) {
    const std::string line = " info is " + format::integer(info, 12) + "\n";
    std::fputs(line.c_str(), stdout);
    if (std::fflush(stdout) != 0) fail(status::write_failure, "write failure on standard output");
  }

  estimate = x;
  std::copy(estimate.begin(), estimate.end(), g.xfinal.begin());
  unpack_estimate(estimate.data());

  flag = 1;
  objfunction(m, n, g.xfinal.data(), g.ffinal.data(), flag);
}

}  // namespace hhinc
