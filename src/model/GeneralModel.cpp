#include "model/GeneralModel.hpp"

#include <ceres/jet.h>

#include <algorithm>
#include <stdexcept>
#include <type_traits>

namespace hhinc::model {

namespace {

template <class T>
T sd_of(const ShockIndex& ix, const T* x, int y) {
  const int f = ix.factor[static_cast<std::size_t>(y)];
  const T& level = x[ix.level[static_cast<std::size_t>(y)]];
  return f >= 0 ? level * x[f] : level;
}

template <class T>
struct Scratch {
  std::vector<T> f, veta, vepsyear, vepsage, vz, rhopow;
};

// One pass of the formulas above, for plain numbers or for numbers that carry derivatives.
template <class T>
void evaluate(const Layout& L, const T* x, T* out, Scratch<T>& s, GeneralProfiles* prof) {
  const core::Grid& g = L.grid();
  const int A = g.ages(), Y = g.years();
  const T zero(0.0), one(1.0);
  s.f.assign(static_cast<std::size_t>(Y + 1), zero);
  s.veta.assign(static_cast<std::size_t>(Y + 1), zero);
  s.vepsyear.assign(static_cast<std::size_t>(Y + 1), zero);
  s.vepsage.assign(static_cast<std::size_t>(A + 1), zero);
  s.vz.assign(static_cast<std::size_t>(A) * static_cast<std::size_t>(Y), zero);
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
    const int y1 = y > 1 ? y - 1 : 1;
    vz(1, y) = vz0 + s.veta[static_cast<std::size_t>(y)];
    for (int a = 2; a <= A; ++a) vz(a, y) = vz(a - 1, y1) * rho2 + s.veta[static_cast<std::size_t>(y)];
  }
  const int q = L.spec().ma_order;
  T theta[3] = {one, zero, zero};
  for (int j = 1; j <= q; ++j) theta[j] = x[L.theta[j]];
  auto veps = [&](int a, int y) { return s.vepsyear[static_cast<std::size_t>(y < 1 ? 1 : y)] + s.vepsage[static_cast<std::size_t>(a)]; };
  const int maxl = g.max_lag();
  s.rhopow.assign(static_cast<std::size_t>(maxl + 1), one);
  for (int l = 1; l <= maxl; ++l) s.rhopow[static_cast<std::size_t>(l)] = s.rhopow[static_cast<std::size_t>(l - 1)] * rho;
  const bool rg = L.vph >= 0;

  std::size_t k = 0;
  for (int y = 1; y <= Y; ++y)
    for (int a = 1; a <= A; ++a) {
      const int lags = g.lags(a, y);
      for (int l = 0; l < lags; ++l, ++k) {
        const T& fy = s.f[static_cast<std::size_t>(y)];
        const T& fe = s.f[static_cast<std::size_t>(y - l)];
        T m = fy * fe;
        if (rg) {
          const double t = a - 1, te = a - 1 - l;
          m = m + x[L.vph] * (t * te) + x[L.covph] * (fy * te + fe * t);
        }
        m = m + s.rhopow[static_cast<std::size_t>(l)] * vz(a - l, y - l);
        for (int j = l; j <= q; ++j)
          if (a - j >= 1) m = m + theta[j] * theta[j - l] * veps(a - j, y - j);
        out[k] = m;
      }
    }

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

void model_moments(const Layout& layout, std::span<const double> x, std::span<double> out, GeneralProfiles* profiles) {
  if (x.size() != layout.size() || out.size() != layout.grid().moments())
    throw std::invalid_argument("model_moments: sizes do not match the layout");
  Scratch<double> s;
  evaluate(layout, x.data(), out.data(), s, profiles);
}

void model_jacobian(const Layout& layout, std::span<const double> x, std::span<double> out) {
  const std::size_t n = layout.size(), m = layout.grid().moments();
  if (x.size() != n || out.size() != n * m) throw std::invalid_argument("model_jacobian: sizes do not match the layout");
  // Eight directions a pass: each pass carries the derivatives of eight parameters.
  constexpr int width = 8;
  using J = ceres::Jet<double, width>;
  std::vector<J> xj(n), mj(m);
  Scratch<J> s;
  for (std::size_t first = 0; first < n; first += width) {
    for (std::size_t i = 0; i < n; ++i) {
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
