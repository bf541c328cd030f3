#pragma once
// The model moments of any model on any grid, and their exact Jacobian. Log income in
// age cell a and year y (t = a - 1 years since entry):
//   fixed effect   alpha f(y), f(y) = |b0 (1 + b1 s + ... + bd s^d)|, s = y - 1, var alpha = 1
//   random growth  beta t, var beta = vph, cov(alpha, beta) = covph
//   persistent     z(a, y) = rho z(a - 1, y - 1) + eta(y), z(1, y) = z0 + eta(y), var z0 = vz0
//   transitory     u(a, y) = e(a, y) + theta1 e(a - 1, y - 1) + theta2 e(a - 2, y - 2),
//                  var e(a, y) = sdeps(y)^2 + epsage1 t + epsage2 t^2
// with var eta(y) = sdeta(y)^2. No shock comes before age cell 1; a year before the grid's
// first is taken as its first. The covariance of (a, y) with (a - l, y - l) is
//   f(y) f(y - l) + vph t t' + covph (f(y) t' + f(y - l) t) + rho^l vz(a - l, y - l)
//   + sum over j = l..q with a - j >= 1 of theta_j theta_{j-l} var e(a - j, y - j)
// (t' = t - l, theta_0 = 1). Pure functions of their arguments.
#include <cstdint>
#include <span>
#include <vector>

#include "model/Layout.hpp"

namespace hhinc::model {

// The variance components at one parameter vector, by year index y and age cell a.
struct GeneralProfiles {
  int ages = 0, years = 0;
  std::vector<double> vfe, veta, vepsyear;  // by year (index y - 1)
  std::vector<double> vepsage;              // by age cell (index a - 1)
  std::vector<double> vz, vu;               // age x year, a fastest
  double vz_at(int a, int y) const { return vz[static_cast<std::size_t>((y - 1) * ages + a - 1)]; }
  double vu_at(int a, int y) const { return vu[static_cast<std::size_t>((y - 1) * ages + a - 1)]; }
};

// The model value of every moment of the layout's grid, in the grid's order.
void model_moments(const Layout& layout, std::span<const double> x, std::span<double> out,
                   GeneralProfiles* profiles = nullptr);

// The model moments as lag planes of age x year cells, ages fastest: moment (a, y, l) at
// cube_offset. The span lives until this thread's next evaluation.
std::span<const double> model_cube(const Layout& layout, std::span<const double> x);
std::size_t cube_offset(const core::Grid& grid, const core::MomentLabel& label);

// d moment_k / d x_i for every moment k and every free parameter i, column major
// (column i at out[i * moments]; a fixed parameter's column is 0): the formulas'
// derivatives, each through the recursion it enters.
// The rows of the Jacobian: the grid's order, or the order in which the model evaluates
// the moments (lag, then year, then age cell fastest; evaluation_order gives each one's
// grid position), in which the rows of one lag and year are contiguous.
enum class RowOrder { grid, evaluation };
std::vector<std::uint32_t> evaluation_order(const core::Grid& grid);
void model_jacobian(const Layout& layout, std::span<const double> x, std::span<double> out,
                    RowOrder rows = RowOrder::grid);

// The same by forward differentiation of the formulas (dual numbers, eight directions a
// pass), every column fixed ones too: slower, a check on the hand-derived one.
void model_jacobian_forward(const Layout& layout, std::span<const double> x, std::span<double> out);

}  // namespace hhinc::model
