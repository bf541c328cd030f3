#pragma once
// Age-by-year profiles: the model's variance components and the moments of every cell, as
// the objective computes them and the result files show them.
#include <cstddef>

#include "FArray.hpp"
#include "Parameters.hpp"

namespace hhinc {

using param::nages;
using param::nlags;
using param::nyears;

// One value per (age cell a, year y, lag l = 0..25): the variances at lag 0, the
// autocovariances with the same cohort l years earlier at lag l, stored under the later
// cell. Each lag plane is a contiguous 36 x 23 block, first index fastest.
class LagCube {
public:
  static constexpr int cells = nages * nyears;

  double& operator()(int a, int y, int l) { return v_(a, y, l + 1); }
  double operator()(int a, int y, int l) const { return v_(a, y, l + 1); }
  const double* plane(int l) const { return v_.plane(l + 1); }
  double* data() { return v_.data(); }
  const double* data() const { return v_.data(); }
  // Position of cell (a, y, l) from data(); the labels must lie in the grid.
  static std::size_t offset(int a, int y, int l) {
    return static_cast<std::size_t>((a - 1) + nages * ((y - 1) + nyears * l));
  }

private:
  FArray<double, nages, nyears, nlags + 1> v_;
};

// The model profiles at one parameter vector: persistent (vz) and transitory (vu)
// variances, and the model moments (vy at lag 0, covy at lags 1..25). Cells the model does
// not define stay 0.
struct ModelProfiles {
  FArray<double, nages, nyears> vz, vu;
  LagCube moments;
  double vy(int a, int y) const { return moments(a, y, 0); }
  double covy(int a, int y, int l) const { return moments(a, y, l); }
};

}  // namespace hhinc
