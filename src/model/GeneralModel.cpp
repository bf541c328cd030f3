/*
 * Computes the model's covariances and their derivatives from one parameter vector. evaluate
 * builds variance profiles by year and age, runs the persistent variance recursion and fills a
 * cube of lag planes; model_moments copies that into grid order, while model_cube hands out the
 * cube itself. model_jacobian recomputes the same ingredients in plain doubles and differentiates
 * each component by hand, whereas model_jacobian_forward pushes dual numbers through evaluate, so
 * a change to the formulas has to be made in both evaluate and model_jacobian. Plain evaluations
 * on one thread share scratch storage, and a later one overwrites what an earlier one left.
 */
#include "model/GeneralModel.hpp"

#include <ceres/jet.h>

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <type_traits>

namespace hhinc::model {

namespace {

// Year arrays are indexed from 1, and a factor index of -1 means the level alone is the sd, as in
// year 1 of the factors profile.
template <class T>
T sd_of(const ShockIndex& ix, const T* x, int y) {
  const int f = ix.factor[static_cast<std::size_t>(y)];
  const T& level = x[ix.level[static_cast<std::size_t>(y)]];
  return f >= 0 ? level * x[f] : level;
}

template <class T>
struct Scratch {
  std::vector<T> f, veta, vepsyear, vepsage, vz, rhopow, cube;
};

// One pass of the formulas above, for plain numbers or for numbers that carry derivatives.
template <class T>
void evaluate(const Layout& L, const T* x, T* out, Scratch<T>& s, GeneralProfiles* prof) {
  const core::Grid& g = L.grid();
  const int A = g.ages(), Y = g.years();
  const T zero(0.0), one(1.0);
  // Every element is written below before it is read.
  s.f.resize(static_cast<std::size_t>(Y + 1));
  s.veta.resize(static_cast<std::size_t>(Y + 1));
  s.vepsyear.resize(static_cast<std::size_t>(Y + 1));
  s.vepsage.resize(static_cast<std::size_t>(A + 1));
  s.vz.resize(static_cast<std::size_t>(A) * static_cast<std::size_t>(Y));
  for (int y = 1; y <= Y; ++y) {
    const double t = y - 1;
    T p = one, tp = one;
    for (int d = 1; d <= 4; ++d) {
      tp = tp * t;
      if (L.b[d] >= 0) p = p + x[L.b[d]] * tp;
    }
    // The loading is the sd, taken positive: the two years' product is then the root of
    // their variances, as the batch run has it, whatever the sign of the profile.
    using std::abs;
    using ceres::abs;
    s.f[static_cast<std::size_t>(y)] = abs(x[L.b[0]] * p);
    const T se = sd_of(L.eta, x, y), su = sd_of(L.eps, x, y);
    s.veta[static_cast<std::size_t>(y)] = se * se;
    s.vepsyear[static_cast<std::size_t>(y)] = su * su;
  }
  for (int a = 1; a <= A; ++a) {
    const double t = a - 1;
    T v = zero;
    if (L.epsage[1] >= 0) v = v + x[L.epsage[1]] * t;
    if (L.epsage[2] >= 0) v = v + x[L.epsage[2]] * (t * t);
    s.vepsage[static_cast<std::size_t>(a)] = v;
  }
  const T rho = x[L.rho], rho2 = rho * rho;
  const T vz0 = L.vz0 >= 0 ? x[L.vz0] : zero;
  auto vz = [&](int a, int y) -> T& { return s.vz[static_cast<std::size_t>((y - 1) * A + a - 1)]; };
  for (int y = 1; y <= Y; ++y) {
    // Year 1 has no predecessor, so its own row stands in: with v = veta(1), vz(2, 1) = (vz0 + v)
    // rho^2 + v. Ages must therefore be filled in ascending order.
    const int y1 = y > 1 ? y - 1 : 1;
    vz(1, y) = vz0 + s.veta[static_cast<std::size_t>(y)];
    for (int a = 2; a <= A; ++a) vz(a, y) = vz(a - 1, y1) * rho2 + s.veta[static_cast<std::size_t>(y)];
  }
  const int q = L.model_spec().ma_order;
  T theta[3] = {one, zero, zero};
  for (int j = 1; j <= q; ++j) theta[j] = x[L.theta[j]];
  auto veps = [&](int a, int y) { return s.vepsyear[static_cast<std::size_t>(y < 1 ? 1 : y)] + s.vepsage[static_cast<std::size_t>(a)]; };
  const int maxl = g.max_lag();
  s.rhopow.assign(static_cast<std::size_t>(maxl + 1), one);
  for (int l = 1; l <= maxl; ++l) s.rhopow[static_cast<std::size_t>(l)] = s.rhopow[static_cast<std::size_t>(l - 1)] * rho;
  const bool rg = L.vph >= 0;
  const T vph = rg ? x[L.vph] : zero, covph = rg ? x[L.covph] : zero;
  // Moments as lag planes of age x year cells, ages fastest, so that every inner loop
  // runs down one cohort diagonal's worth of cells; `out` then takes them in grid order.
  const std::size_t plane = static_cast<std::size_t>(A) * static_cast<std::size_t>(Y);
  // Only cells with a > l and y > l are written; the rest of a plane may hold leftovers from an
  // earlier evaluation and must not be read.
  s.cube.resize(plane * static_cast<std::size_t>(maxl + 1));
  for (int y = 1; y <= Y; ++y) {
    const T& fy = s.f[static_cast<std::size_t>(y)];
    const int top = std::min(y, maxl + 1);
    for (int l = 0; l < top; ++l) {
      const T& fl = s.f[static_cast<std::size_t>(y - l)];
      const T fe = fy * fl;
      const T& rp = s.rhopow[static_cast<std::size_t>(l)];
      T* c = &s.cube[static_cast<std::size_t>(l) * plane + static_cast<std::size_t>(y - 1) * static_cast<std::size_t>(A)];
      const T* z = &vz(1, y - l);  // vz(a - l, y - l) = z[a - l - 1]
      // The first write to a cell is an assignment, which replaces the previous evaluation's
      // value; the growth and transitory parts then add to it.
      for (int a = l + 1; a <= A; ++a) c[a - 1] = fe + rp * z[a - l - 1];
      if (rg)
        for (int a = l + 1; a <= A; ++a) {
          const double t = a - 1, te = a - 1 - l;
          c[a - 1] = c[a - 1] + (vph * (t * te) + covph * (fy * te + fl * t));
        }
      // The transitory part: shocks j = l..q years back from the later cell.
      if (l <= q)
        for (int j = l; j <= q; ++j) {
          // Both cells contain the shock of j years back, with weight theta_j in the later and
          // theta_{j-l} in the earlier. With q = 1, lag 0 gets ve(a) + theta1^2 ve(a - 1) and lag
          // 1 gets theta1 ve(a - 1).
          const T tt = theta[j] * theta[j - l];
          const T& ve = s.vepsyear[static_cast<std::size_t>(y - j < 1 ? 1 : y - j)];
          // Starting at j + 1 keeps a - j at 1 or more, since no shock precedes the first age
          // cell.
          for (int a = std::max(l + 1, j + 1); a <= A; ++a) c[a - 1] = c[a - 1] + tt * (ve + s.vepsage[static_cast<std::size_t>(a - j)]);
        }
    }
  }
  // A cell's lags are one plane apart in the cube, so the copy strides by plane; model_cube passes
  // a null out and skips it.
  if (out) {
    std::size_t k = 0;
    for (int y = 1; y <= Y; ++y)
      for (int a = 1; a <= A; ++a) {
        const int lags = g.lags(a, y);
        const T* c = &s.cube[static_cast<std::size_t>(y - 1) * static_cast<std::size_t>(A) + static_cast<std::size_t>(a - 1)];
        for (int l = 0; l < lags; ++l) out[k++] = c[static_cast<std::size_t>(l) * plane];
      }
  }

  // The profiles hold doubles, so this branch is compiled only for that instantiation; Jet values
  // could not be stored there.
  if constexpr (std::is_same_v<T, double>) {
    if (prof) {
      prof->ages = A;
      prof->years = Y;
      prof->vfe.resize(static_cast<std::size_t>(Y));
      prof->veta.resize(static_cast<std::size_t>(Y));
      prof->vepsyear.resize(static_cast<std::size_t>(Y));
      prof->vepsage.assign(s.vepsage.begin() + 1, s.vepsage.end());
      prof->vz = s.vz;
      prof->vu.resize(s.vz.size());
      for (int y = 1; y <= Y; ++y) {
        const auto i = static_cast<std::size_t>(y - 1);
        prof->vfe[i] = s.f[i + 1] * s.f[i + 1];
        prof->veta[i] = s.veta[i + 1];
        prof->vepsyear[i] = s.vepsyear[i + 1];
        for (int a = 1; a <= A; ++a) {
          double vu = 0;
          for (int j = 0; j <= q; ++j)
            if (a - j >= 1) vu += theta[j] * theta[j] * veps(a - j, y - j);
          prof->vu[static_cast<std::size_t>((y - 1) * A + a - 1)] = vu;
        }
      }
    }
  }
}

}  // namespace

namespace {
Scratch<double>& double_scratch() {
  // One scratch per thread: fits run side by side, and a fit evaluates many times.
  thread_local Scratch<double> s;
  return s;
}
}  // namespace

// The null output pointer leaves the result in the cube. The span points into double_scratch, so a
// model_moments call on the same thread also overwrites it.
std::span<const double> model_cube(const Layout& layout, std::span<const double> x) {
  if (x.size() != layout.size()) throw std::invalid_argument("model_cube: sizes do not match the layout");
  Scratch<double>& s = double_scratch();
  evaluate(layout, x.data(), static_cast<double*>(nullptr), s, nullptr);
  return s.cube;
}

// Entry r is the grid index of row r in evaluation order. The loops must match those of each in
// model_jacobian, or rows would be paired with the wrong moments.
std::vector<std::uint32_t> evaluation_order(const core::Grid& g) {
  std::vector<std::uint32_t> order;
  order.reserve(g.moments());
  for (int l = 0; l <= g.max_lag(); ++l)
    for (int y = l + 1; y <= g.years(); ++y)
      for (int a = l + 1; a <= g.ages(); ++a) order.push_back(static_cast<std::uint32_t>(g.index(a, y, l)));
  return order;
}

// With 3 ages and 2 years a plane has 6 cells, so moment (2, 2, 1) sits at (1 * 2 + 1) * 3 + 1 =
// 10.
std::size_t cube_offset(const core::Grid& g, const core::MomentLabel& lb) {
  return (static_cast<std::size_t>(lb.lag) * static_cast<std::size_t>(g.years()) + static_cast<std::size_t>(lb.y - 1)) *
             static_cast<std::size_t>(g.ages()) +
         static_cast<std::size_t>(lb.cell - 1);
}

void model_moments(const Layout& layout, std::span<const double> x, std::span<double> out, GeneralProfiles* profiles) {
  if (x.size() != layout.size() || out.size() != layout.grid().moments())
    throw std::invalid_argument("model_moments: sizes do not match the layout");
  evaluate(layout, x.data(), out.data(), double_scratch(), profiles);
}

// Recomputes the model's ingredients, then fills columns one component at a time: fixed effect
// with random growth, persistent, transitory. The covariance is the sum of these, so a column
// needs only the component its parameter enters.
void model_jacobian(const Layout& L, std::span<const double> x, std::span<double> out, RowOrder rows) {
  const core::Grid& g = L.grid();
  const int A = g.ages(), Y = g.years(), q = L.model_spec().ma_order;
  const std::size_t n = L.size(), m = g.moments();
  if (x.size() != n || out.size() != n * m) throw std::invalid_argument("model_jacobian: sizes do not match the layout");
  // The zero fill matters: persistent and transitory accumulate with +=, transitory leaves lags
  // above q untouched, and a column that a block skips keeps these zeros.
  std::fill(out.begin(), out.end(), 0.0);
  // An index of -1 marks an absent parameter and reads as 0, so the formulas below need no
  // separate case for it.
  auto X = [&](int i) { return i >= 0 ? x[static_cast<std::size_t>(i)] : 0.0; };
  auto col = [&](int i) { return out.data() + static_cast<std::size_t>(i) * m; };
  const auto cell = [A](int a, int y) { return static_cast<std::size_t>((y - 1) * A + a - 1); };

  // The quantities the moments are made of, as the model evaluates them.
  std::vector<double> p(static_cast<std::size_t>(Y + 1)), sgn(p.size()), f(p.size()), veta(p.size()), veps(p.size());
  for (int y = 1; y <= Y; ++y) {
    const double t = y - 1;
    double pv = 1.0, tp = 1.0;
    for (int d = 1; d <= 4; ++d) {
      tp *= t;
      if (L.b[d] >= 0) pv += X(L.b[d]) * tp;
    }
    const double fe = X(L.b[0]) * pv;
    p[static_cast<std::size_t>(y)] = pv;
    sgn[static_cast<std::size_t>(y)] = fe < 0 ? -1.0 : 1.0;
    f[static_cast<std::size_t>(y)] = std::fabs(fe);
    const double se = sd_of(L.eta, x.data(), y), su = sd_of(L.eps, x.data(), y);
    veta[static_cast<std::size_t>(y)] = se * se;
    veps[static_cast<std::size_t>(y)] = su * su;
  }
  const double rho = X(L.rho), rho2 = rho * rho;
  std::vector<double> vz(static_cast<std::size_t>(A * Y)), dvz(vz.size());
  for (int y = 1; y <= Y; ++y) {
    const int y1 = y > 1 ? y - 1 : 1;
    vz[cell(1, y)] = X(L.vz0) + veta[static_cast<std::size_t>(y)];
    for (int a = 2; a <= A; ++a) vz[cell(a, y)] = vz[cell(a - 1, y1)] * rho2 + veta[static_cast<std::size_t>(y)];
  }
  const int maxl = g.max_lag();
  std::vector<double> rp(static_cast<std::size_t>(maxl + 2), 1.0);
  for (int l = 1; l <= maxl + 1; ++l) rp[static_cast<std::size_t>(l)] = rp[static_cast<std::size_t>(l - 1)] * rho;
  double theta[3] = {1.0, X(L.theta[1]), X(L.theta[2])};
  auto vage = [&](int a) {
    const double t = a - 1;
    return X(L.epsage[1]) * t + X(L.epsage[2]) * (t * t);
  };

  // Runs f(k, a, y, l) over every moment in grid order.
  auto each = [&](auto&& fn) {
    std::size_t k = 0;
    if (rows == RowOrder::evaluation) {
      for (int l = 0; l <= maxl; ++l)
        for (int y = l + 1; y <= Y; ++y)
          for (int a = l + 1; a <= A; ++a) fn(k++, a, y, l);
      return;
    }
    for (int y = 1; y <= Y; ++y)
      for (int a = 1; a <= A; ++a)
        for (int l = 0, lags = g.lags(a, y); l < lags; ++l) fn(k++, a, y, l);
  };

  // The fixed effect and random growth: d f(y) / d b_d = sgn(y) b0 t^d (d >= 1), sgn p.
  for (int d = 0; d <= 4; ++d) {
    if (L.b[d] < 0 || L.parameters()[static_cast<std::size_t>(L.b[d])].fixed) continue;
    std::vector<double> df(static_cast<std::size_t>(Y + 1));
    for (int y = 1; y <= Y; ++y) {
      const double t = y - 1;
      // With b0 = 0.1 and b1 = 0.01 as the only slope, year 3 has t = 2 and p = 1.02, so df/db0 =
      // 1.02 and df/db1 = 0.1 * 2 = 0.2. In year 1 t = 0 and the slopes have no effect.
      df[static_cast<std::size_t>(y)] =
          sgn[static_cast<std::size_t>(y)] * (d == 0 ? p[static_cast<std::size_t>(y)] : X(L.b[0]) * std::pow(t, d));
    }
    double* c = col(L.b[d]);
    const double covph = X(L.covph);
    each([&](std::size_t k, int a, int y, int l) {
      const auto u = static_cast<std::size_t>(y), v = static_cast<std::size_t>(y - l);
      // Product rule on f(y) f(y - l); at lag 0 both halves are equal and give 2 f df.
      double r = df[u] * f[v] + f[u] * df[v];
      if (L.vph >= 0) r += covph * (df[u] * (a - 1 - l) + df[v] * (a - 1));
      c[k] = r;
    });
  }
  if (L.vph >= 0) {
    double* cv = col(L.vph);
    double* cc = col(L.covph);
    each([&](std::size_t k, int a, int y, int l) {
      const double t = a - 1, te = a - 1 - l;
      cv[k] = t * te;
      cc[k] = f[static_cast<std::size_t>(y)] * te + f[static_cast<std::size_t>(y - l)] * t;
    });
  }

  // The persistent part rho^l vz(a - l, y - l), through the recursion's derivatives.
  auto persistent = [&](int param, auto&& dveta_of_year, double dvz0) {
    // dvz is shared between parameters and rewritten in full on each call, so the loop over
    // moments below must use it before the next call. rho is held constant here, which leaves the
    // recursion linear in the shock variances and vz0.
    for (int y = 1; y <= Y; ++y) {
      const int y1 = y > 1 ? y - 1 : 1;
      dvz[cell(1, y)] = dvz0 + dveta_of_year(y);
      for (int a = 2; a <= A; ++a) dvz[cell(a, y)] = dvz[cell(a - 1, y1)] * rho2 + dveta_of_year(y);
    }
    double* c = col(param);
    each([&](std::size_t k, int a, int y, int l) { c[k] += rp[static_cast<std::size_t>(l)] * dvz[cell(a - l, y - l)]; });
  };
  // rho enters twice, through the recursion and through rho^l, hence its own block. Age 1 holds no
  // rho, so its derivative starts at 0.
  if (!L.parameters()[static_cast<std::size_t>(L.rho)].fixed) {
    for (int y = 1; y <= Y; ++y) {
      const int y1 = y > 1 ? y - 1 : 1;
      dvz[cell(1, y)] = 0;
      for (int a = 2; a <= A; ++a) dvz[cell(a, y)] = 2 * rho * vz[cell(a - 1, y1)] + rho2 * dvz[cell(a - 1, y1)];
    }
    double* c = col(L.rho);
    each([&](std::size_t k, int a, int y, int l) {
      // At lag 0 the factor rho^l is constant, and the guard also avoids an index of -1 into rp.
      const double d = l == 0 ? 0.0 : l * rp[static_cast<std::size_t>(l - 1)] * vz[cell(a - l, y - l)];
      c[k] = d + rp[static_cast<std::size_t>(l)] * dvz[cell(a - l, y - l)];
    });
  }
  // The recursion then gives vz(a, y) the derivative rho^(2(a - 1)), so moment (3, y, 1) gets rho
  // * rho^2 = rho^3.
  if (L.vz0 >= 0 && !L.parameters()[static_cast<std::size_t>(L.vz0)].fixed)
    persistent(L.vz0, [](int) { return 0.0; }, 1.0);
  // d var / d parameter for a shock's sd parameters, year by year.
  auto shock_params = [&](const ShockIndex& ix, auto&& with_derivative) {
    std::vector<int> params;
    for (int y = 1; y <= Y; ++y) {
      // Constant, period and tied years share one index. Listing it once matters because
      // persistent and transitory add to the column: a repeat would double it.
      for (int i : {ix.level[static_cast<std::size_t>(y)], ix.factor[static_cast<std::size_t>(y)]})
        if (i >= 0 && !L.parameters()[static_cast<std::size_t>(i)].fixed &&
            std::find(params.begin(), params.end(), i) == params.end())
          params.push_back(i);
    }
    std::vector<double> dv(static_cast<std::size_t>(Y + 1));
    for (int i : params) {
      for (int y = 1; y <= Y; ++y) {
        const int lv = ix.level[static_cast<std::size_t>(y)], fa = ix.factor[static_cast<std::size_t>(y)];
        const double sd = fa >= 0 ? X(lv) * X(fa) : X(lv);
        double d = 0;
        // The variance is (level * factor)^2. With level 0.2 and factor 1.5 the sd is 0.3, so the
        // derivatives are 2 * 0.3 * 1.5 = 0.9 for the level and 2 * 0.3 * 0.2 = 0.12 for the
        // factor.
        if (lv == i) d += 2 * sd * (fa >= 0 ? X(fa) : 1.0);
        if (fa == i) d += 2 * sd * X(lv);
        dv[static_cast<std::size_t>(y)] = d;
      }
      with_derivative(i, dv);
    }
  };
  shock_params(L.eta, [&](int i, const std::vector<double>& dv) {
    persistent(i, [&](int y) { return dv[static_cast<std::size_t>(y)]; }, 0.0);
  });

  // The transitory part: for l <= q, the sum over j = l..q with a - j >= 1 of
  // theta_j theta_{j-l} (veps(max(y - j, 1)) + vepsage(a - j)).
  auto transitory = [&](int param, auto&& term) {
    double* c = col(param);
    each([&](std::size_t k, int a, int y, int l) {
      if (l > q) return;
      double r = 0;
      for (int j = l; j <= q; ++j)
        if (a - j >= 1) r += term(j, l, a, y);
      c[k] += r;
    });
  };
  auto ve = [&](int a, int y, int j) { return veps[static_cast<std::size_t>(y - j < 1 ? 1 : y - j)] + vage(a - j); };
  for (int i = 1; i <= q; ++i) {
    if (L.parameters()[static_cast<std::size_t>(L.theta[i])].fixed) continue;
    transitory(L.theta[i], [&](int j, int l, int a, int y) {
      // Product rule on theta_j theta_{j-l}. With l = 0 and j = i both terms apply and give 2
      // theta_i; with l = j = i = 1 only the first does and gives theta_0 = 1.
      const double d = (j == i ? theta[j - l] : 0.0) + (j - l == i ? theta[j] : 0.0);
      return d * ve(a, y, j);
    });
  }
  // The age part of the shock variance does not depend on these parameters and drops out. dv is
  // read at the clamped year, so year 1's derivative also serves shocks dated before the grid.
  shock_params(L.eps, [&](int i, const std::vector<double>& dv) {
    transitory(i, [&](int j, int l, int, int y) {
      return theta[j] * theta[j - l] * dv[static_cast<std::size_t>(y - j < 1 ? 1 : y - j)];
    });
  });
  for (int d = 1; d <= 2; ++d) {
    if (L.epsage[d] < 0 || L.parameters()[static_cast<std::size_t>(L.epsage[d])].fixed) continue;
    transitory(L.epsage[d], [&](int j, int l, int a, int) {
      // The shock falls j cells back, so its age polynomial is taken at a - j, not at a.
      const double t = a - j - 1;
      return theta[j] * theta[j - l] * (d == 1 ? t : t * t);
    });
  }
}

// Seeds one unit derivative per parameter in blocks of eight and runs evaluate once per block.
// With 11 parameters, the second pass seeds only 3 directions.
void model_jacobian_forward(const Layout& layout, std::span<const double> x, std::span<double> out) {
  const std::size_t n = layout.size(), m = layout.grid().moments();
  if (x.size() != n || out.size() != n * m) throw std::invalid_argument("model_jacobian: sizes do not match the layout");
  // Eight directions a pass: each pass carries the derivatives of eight parameters.
  constexpr int width = 8;
  using J = ceres::Jet<double, width>;
  thread_local std::vector<J> xj, mj;
  thread_local Scratch<J> s;
  xj.resize(n);
  mj.resize(m);
  for (std::size_t first = 0; first < n; first += width) {
    for (std::size_t i = 0; i < n; ++i) {
      // Building a fresh Jet sets its derivatives to 0; without that, the seeds of the previous
      // pass would leak into this one.
      xj[i] = J(x[i]);
      if (i >= first && i < first + width) xj[i].v[static_cast<int>(i - first)] = 1.0;
    }
    evaluate(layout, xj.data(), mj.data(), s, nullptr);
    for (std::size_t i = first; i < std::min(n, first + width); ++i) {
      double* col = out.data() + i * m;
      for (std::size_t k = 0; k < m; ++k) col[k] = mj[k].v[static_cast<int>(i - first)];
    }
  }
}

}  // namespace hhinc::model
