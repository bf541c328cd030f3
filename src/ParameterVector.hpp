#pragma once
// Layout of the parameter vector x(1..53), shared by the objective and the unpacking of
// the estimate:
//   x(1) rho, x(2) theta1, x(3) theta2,
//   x(4) b0, x(5..8) b1..b4: fixed-effect sd b0 * p(y), p the quartic year profile,
//   x(9) persistent-shock sd of year 1, x(8 + y) its factor phi(y) for y = 2..22,
//        phi(23) = phi(22),
//   x(31) transitory-shock sd of year 1, x(30 + y) its factor pi(y) for y = 2..23.
#include <array>
#include <string>

#include "Parameters.hpp"

namespace hhinc::xvec {

inline constexpr int rho = 1, theta1 = 2, theta2 = 3;
inline constexpr int b0 = 4, b1 = 5, b2 = 6, b3 = 7, b4 = 8;
inline constexpr int sdeta = 9;   // factors follow: x(8 + y), y = 2..22
inline constexpr int sdeps = 31;  // factors follow: x(30 + y), y = 2..23

// The name of x(i): rho, theta1, theta2, b0..b4, sdeta1, phi2..phi22, sdeps1, pi2..pi23.
inline std::string name(int i) {
  static const char* const fixed[] = {"rho", "theta1", "theta2", "b0", "b1", "b2", "b3", "b4", "sdeta1"};
  if (i < sdeta + 1) return fixed[i - 1];
  if (i < sdeps) return "phi" + std::to_string(i - 8);
  if (i == sdeps) return "sdeps1";
  return "pi" + std::to_string(i - 30);
}
inline const std::array<std::string, param::npar>& names() {
  static const std::array<std::string, param::npar> all = [] {
    std::array<std::string, param::npar> n;
    for (int i = 1; i <= param::npar; ++i) n[static_cast<std::size_t>(i - 1)] = name(i);
    return n;
  }();
  return all;
}

// True for the parameters the model uses only through their squares (b0, the shock sds
// and every year factor): their signs are not identified.
inline constexpr bool sign_free(int i) { return i == b0 || i >= sdeta; }

// x(i) for a vector whose first element is x(1).
struct View {
  const double* x;
  double operator()(int i) const { return x[i - 1]; }
};

// p(y) = 1 + b1 t + b2 t^2 + b3 t^3 + b4 t^4, t = y - 1, summed in this fixed order; the
// powers of t are whole numbers and exact.
inline double year_profile(double b1v, double b2v, double b3v, double b4v, int y) {
  if (y == 1) return 1.0;
  const int t = y - 1;
  const double t1 = t, t2 = t * t, t3 = t * t * t, t4 = t * t * t * t;
  return (((b3v * t3 + 1.0) + b4v * t4) + b1v * t1) + b2v * t2;
}
inline double year_profile(View x, int y) { return year_profile(x(b1), x(b2), x(b3), x(b4), y); }

// Year factor of the persistent-shock sd; year 23 shares year 22's.
inline double phi(View x, int y) {
  if (y == 1) return 1.0;
  return x(8 + (y < param::nyears ? y : param::nyears - 1));
}
// Year factor of the transitory-shock sd.
inline double pi(View x, int y) { return y == 1 ? 1.0 : x(30 + y); }

}  // namespace hhinc::xvec
