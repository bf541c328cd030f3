#include "Components.hpp"

#include "ParameterVector.hpp"

namespace hhinc {

namespace {

using param::nages;
using param::nyears;

// Sum over the 23 years: odd years and even years up to 22 as two running sums, then
// year 23.
double year_sum(const FArray<double, nyears>& v) {
  double odd = 0.0, even = 0.0;
  for (int y = 1; y <= nyears - 1; y += 2) odd = odd + v(y);
  for (int y = 2; y <= nyears - 1; y += 2) even = even + v(y);
  return (odd + even) + v(nyears);
}

}  // namespace

Components unpack_estimate(const double* e) {
  const xvec::View x{e};
  Components c;
  c.rho = x(xvec::rho);
  c.omega = 0.0;
  c.theta1 = x(xvec::theta1);
  c.theta2 = x(xvec::theta2);
  c.b0 = x(xvec::b0);
  c.b1 = x(xvec::b1);
  c.b2 = x(xvec::b2);
  c.b3 = x(xvec::b3);
  c.b4 = x(xvec::b4);
  for (int y = 1; y <= nyears; ++y) c.phi(y) = xvec::phi(x, y);
  for (int y = 1; y <= nyears; ++y) c.pi(y) = xvec::pi(x, y);

  // Standard deviations by year, squared into the variances below.
  FArray<double, nyears> sdfe, sdeta, sdeps;
  for (int y = 1; y <= nyears; ++y) sdfe(y) = c.b0 * xvec::year_profile(c.b1, c.b2, c.b3, c.b4, y);
  sdeta(1) = x(xvec::sdeta);
  for (int y = 2; y <= nyears; ++y) sdeta(y) = sdeta(1) * c.phi(y);
  sdeps(1) = x(xvec::sdeps);
  for (int y = 2; y <= nyears; ++y) sdeps(y) = sdeps(1) * c.pi(y);

  c.vepsage.fill(0.0);
  c.vph = 0.0;
  c.covph = 0.0;
  for (int y = 1; y <= nyears; ++y) {
    c.veta(y) = sdeta(y) * sdeta(y);
    c.vfe(y) = sdfe(y) * sdfe(y);
    c.vepsyear(y) = sdeps(y) * sdeps(y);
  }
  for (int y = 1; y <= nyears; ++y)
    for (int a = 1; a <= nages; ++a) c.veps(a, y) = c.vepsyear(y) + c.vepsage(a);
  // The scale factors are 1 and stay 1 when squared.
  for (int y = 1; y <= nyears; ++y) c.dbscalepers(y) = 1.0 * 1.0;
  c.dbscalefe.fill(1.0);

  c.varalpha = year_sum(c.vfe) / 23.0;
  c.vareta = year_sum(c.veta) / 23.0;
  const double s = year_sum(c.vepsyear) / 23.0;
  for (int a = 1; a <= nages; ++a) c.vareps_vec(a) = s + c.vepsage(a);
  return c;
}

}  // namespace hhinc
