#include "fit/ModelJacobian.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>

#include "ExtendedPower.hpp"
#include "ParameterVector.hpp"
#include "platform/FpMode.hpp"

namespace hhinc::fit {

namespace {

constexpr int nages = param::nages, nyears = param::nyears, nlags = param::nlags;

// Parameter positions, 0-based.
constexpr int jrho = 0, jth1 = 1, jth2 = 2, jb0 = 3, jsdeta = 8, jsdeps = 30;
constexpr int phi_index(int y) { return 7 + (y < nyears ? y : nyears - 1); }  // y >= 2
constexpr int pi_index(int y) { return 29 + y; }                              // y >= 2

// The model's variance components at x, formed in the objective's order. Years and age
// cells index from 1.
struct Profiles {
  double rho, rho2, th1, th1sq, th2, th2sq;
  double vfe[nyears + 1], veta[nyears + 1], veps[nyears + 1];
  double vz[nages * nyears];
  double rhopow[nyears];  // l = 3..22
  double z(int a, int y) const { return vz[(a - 1) + nages * (y - 1)]; }
};

void form_profiles(const double* xp, Profiles& p) {
  const xvec::View x{xp};
  p.rho = x(xvec::rho);
  p.rho2 = p.rho * p.rho;
  p.th1 = x(xvec::theta1);
  p.th1sq = p.th1 * p.th1;
  p.th2 = x(xvec::theta2);
  p.th2sq = p.th2 * p.th2;
  for (int y = 1; y <= nyears; ++y) {
    const double sdfe = x(xvec::b0) * xvec::year_profile(x, y);
    p.vfe[y] = sdfe * sdfe;
    const double sdeta = x(xvec::sdeta) * xvec::phi(x, y);
    p.veta[y] = sdeta * sdeta;
    const double sdeps = x(xvec::sdeps) * xvec::pi(x, y);
    p.veps[y] = 0.0 + sdeps * sdeps;
  }
  for (int y = 1; y <= nyears; ++y) {
    const int y1 = y > 1 ? y - 1 : 1;
    double* col = p.vz + nages * (y - 1);
    const double* prev = p.vz + nages * (y1 - 1);
    col[0] = p.veta[y];
    for (int a = 2; a <= nages; ++a) col[a - 1] = prev[a - 2] * p.rho2 + p.veta[y];
  }
  for (int l = 3; l < nyears; ++l) p.rhopow[l] = extended_power(p.rho, l);
}

// A lag reaches back inside the grid only up to the cell's age and year.
bool inside(int a, int y, int l) { return l <= std::min(a - 1, y - 1); }

// The model's moments in one array: the variances vy(a, y) at (a - 1) + 36 (y - 1), then
// the autocovariances of the cells whose lag lies inside the grid, year by year, lag by
// lag, age cell by age cell; last a 0 for the moments whose lag reaches outside.
constexpr int nvariances = nages * nyears;
struct CovyBase {
  int at[nyears + 1][nyears] = {};
  int end = nvariances;
  constexpr CovyBase() {
    for (int y = 2; y <= nyears; ++y)
      for (int l = 1; l < y; ++l) at[y][l] = end, end += nages - l;
  }
};
constexpr CovyBase covy_base;
constexpr int nslots = covy_base.end + 1;
static_assert(covy_base.end == param::nmoments);

int slot_of(int a, int y, int l) {
  if (l == 0) return (a - 1) + nages * (y - 1);
  if (!inside(a, y, l)) return nslots - 1;
  return covy_base.at[y][l] + (a - l - 1);
}

// Every model moment, each expression in the objective's order.
void model_moments(const Profiles& p, double* mv) {
  const double* P = p.veps;
  for (int y = 1; y <= nyears; ++y) {
    const int y1 = y > 1 ? y - 1 : 1, y2 = y > 2 ? y - 2 : 1;
    const double vu2 = y == 1 ? (P[1] * p.th1) * p.th1 + P[1] : P[y] + P[y - 1] * p.th1sq;
    const double vu3 = (P[y1] * p.th1sq + P[y]) + P[y2] * p.th2sq;
    double* v = mv + nages * (y - 1);
    v[0] = (p.z(1, y) + p.vfe[y]) + P[y];
    v[1] = (p.z(2, y) + p.vfe[y]) + vu2;
    for (int a = 3; a <= nages; ++a) v[a - 1] = (p.z(a, y) + p.vfe[y]) + vu3;
  }
  for (int y = 2; y <= nyears; ++y) {
    double fe[nyears];
    for (int l = 1; l < y; ++l) fe[l] = std::sqrt(p.vfe[y] * p.vfe[y - l]);
    const int y2 = y > 2 ? y - 2 : 1;
    double* c1 = mv + covy_base.at[y][1] - 2;  // c1[a] holds lag 1 at age cell a
    c1[2] = (fe[1] + P[y - 1] * p.th1) + p.z(1, y - 1) * p.rho;
    const double ma1 = p.th1 * (P[y2] * p.th2 + P[y - 1]);
    for (int a = 3; a <= nages; ++a) c1[a] = ma1 + (fe[1] + p.z(a - 1, y - 1) * p.rho);
    if (y >= 3) {
      double* c2 = mv + covy_base.at[y][2] - 3;
      const double ma2 = fe[2] + P[y - 2] * p.th2;
      for (int a = 3; a <= nages; ++a) c2[a] = ma2 + p.z(a - 2, y - 2) * p.rho2;
    }
    for (int l = 3; l < y; ++l) {
      double* cl = mv + covy_base.at[y][l] - (l + 1);
      for (int a = l + 1; a <= nages; ++a) cl[a] = p.z(a - l, y - l) * p.rhopow[l] + fe[l];
    }
  }
  mv[nslots - 1] = 0.0;
}

// What the derivatives need beyond the profiles. The persistent parameters sdeta and
// phi(2..22) sit side by side at x[8..29]; G holds d vz(a, y) / d x[8..29] for every cell,
// built by the recursion that builds vz.
constexpr int neta = 22;
struct Slopes {
  double dz_drho[nages * nyears];
  double G[nages * nyears][neta];
  double dpow[nyears];         // d rho^l / d rho, l = 3..22
  double deps_sd[nyears + 1];  // d veps(y) / d sdeps
  double deps_f[nyears + 1];   // d veps(y) / d pi(y)
  double s[nyears + 1];        // fixed-effect sd b0 p(y)
  double ds[nyears + 1][5];    // d s(y) / d b0, d b1..b4
  double dz(int a, int y) const { return dz_drho[(a - 1) + nages * (y - 1)]; }
  const double* g(int a, int y) const { return G[(a - 1) + nages * (y - 1)]; }
};

void form_slopes(const double* xp, const Profiles& p, Slopes& d) {
  const xvec::View x{xp};
  const double b0 = x(xvec::b0), sdeta = x(xvec::sdeta), sdeps = x(xvec::sdeps);
  for (int y = 1; y <= nyears; ++y) {
    const int y1 = y > 1 ? y - 1 : 1;
    const int c = (y - 1) * nages, cp = (y1 - 1) * nages;
    // d veta(y) / d x[8..29]: through sdeta and the year's own factor.
    double de[neta] = {};
    const double phi = xvec::phi(x, y);
    de[0] = 2.0 * (sdeta * phi) * phi;
    if (y >= 2) de[phi_index(y) - jsdeta] = 2.0 * (sdeta * phi) * sdeta;
    d.dz_drho[c] = 0.0;
    for (int i = 0; i < neta; ++i) d.G[c][i] = de[i];
    for (int a = 2; a <= nages; ++a) {
      d.dz_drho[c + a - 1] = d.dz_drho[cp + a - 2] * p.rho2 + p.vz[cp + a - 2] * (2.0 * p.rho);
      const double* prev = d.G[cp + a - 2];
      double* cur = d.G[c + a - 1];
      for (int i = 0; i < neta; ++i) cur[i] = prev[i] * p.rho2 + de[i];
    }
  }
  for (int l = 3; l < nyears; ++l) d.dpow[l] = l * extended_power(p.rho, l - 1);

  for (int y = 1; y <= nyears; ++y) {
    const double pi = xvec::pi(x, y);
    d.deps_sd[y] = 2.0 * (sdeps * pi) * pi;
    d.deps_f[y] = 2.0 * (sdeps * pi) * sdeps;
    const double py = xvec::year_profile(x, y);
    d.s[y] = b0 * py;
    d.ds[y][0] = py;
    const double t = y - 1;
    double tj = 1.0;
    for (int j = 1; j <= 4; ++j) {
      tj *= t;
      d.ds[y][j] = b0 * tj;  // 0 in year 1, where the profile is fixed at 1
    }
  }
}

// d(model value) / dx of moment (a, y, l) into row[0..52]; every entry is written.
void model_slopes(const Profiles& p, const Slopes& d, int a, int y, int l, double* row) {
  // Written entry by entry: a memset of 53 doubles per row costs more than the row.
  if (l > 0 && !inside(a, y, l)) {
    for (int j = 0; j < nparams; ++j) row[j] = 0.0;
    return;
  }
  row[jth1] = 0.0;
  row[jth2] = 0.0;
  for (int j = 0; j <= 4; ++j) row[jb0 + j] = 0.0;
  for (int j = jsdeps; j < nparams; ++j) row[j] = 0.0;

  // The persistent term c * vz(a', y') with c = rho^l.
  const int az = a - l, yz = y - l;
  double c = 1.0, dc = 0.0;
  if (l == 1) c = p.rho, dc = 1.0;
  else if (l == 2) c = p.rho2, dc = 2.0 * p.rho;
  else if (l >= 3) c = p.rhopow[l], dc = d.dpow[l];
  row[jrho] = dc * p.z(az, yz) + c * d.dz(az, yz);
  const double* gz = d.g(az, yz);
  for (int i = 0; i < neta; ++i) row[jsdeta + i] = c * gz[i];

  // Transitory terms: coefficient times veps(yy).
  const double* P = p.veps;
  auto eps = [&](int yy, double coef) {
    row[jsdeps] += coef * d.deps_sd[yy];
    if (yy >= 2) row[pi_index(yy)] += coef * d.deps_f[yy];
  };
  // Fixed-effect terms: coefficient times s(yy).
  auto fe = [&](int yy, double coef) {
    for (int j = 0; j <= 4; ++j) row[jb0 + j] += coef * d.ds[yy][j];
  };

  if (l == 0) {
    const int y1 = y > 1 ? y - 1 : 1, y2 = y > 2 ? y - 2 : 1;
    eps(y, 1.0);
    if (a == 2) {
      eps(y1, p.th1sq);
      row[jth1] = 2.0 * p.th1 * P[y1];
    } else if (a >= 3) {
      eps(y1, p.th1sq);
      eps(y2, p.th2sq);
      row[jth1] = 2.0 * p.th1 * P[y1];
      row[jth2] = 2.0 * p.th2 * P[y2];
    }
    fe(y, 2.0 * d.s[y]);  // vfe = s^2
    return;
  }
  if (l == 1) {
    eps(y - 1, p.th1);
    if (a == 2) {
      row[jth1] = P[y - 1];
    } else {
      const int y2 = y > 2 ? y - 2 : 1;
      eps(y2, p.th1 * p.th2);
      row[jth1] = P[y2] * p.th2 + P[y - 1];
      row[jth2] = p.th1 * P[y2];
    }
  } else if (l == 2) {
    eps(y - 2, p.th2);
    row[jth2] = P[y - 2];
  }
  // sqrt(vfe(y) vfe(y - l)) = |s(y) s(y - l)|; at a product of 0 the slope from the right.
  const double sy = d.s[y], sl = d.s[y - l];
  const double sign = sy * sl < 0 ? -1.0 : 1.0;
  fe(y, sign * sl);
  fe(y - l, sign * sy);
}

// Per-call working storage, too large for the stack of an arbitrary thread.
template <class T>
std::unique_ptr<T> scratch() {
  return std::unique_ptr<T>(new T);
}

}  // namespace


MomentModel::MomentModel(const MomentLayout& m) {
  const std::size_t n = m.age.size();
  if (m.year.size() != n || m.lag.size() != n || m.weight.size() != n)
    throw std::invalid_argument("moment layout: age, year, lag and weight differ in length");
  cells_.resize(n);
  slot_.resize(n);
  weight_.assign(m.weight.begin(), m.weight.end());
  for (std::size_t k = 0; k < n; ++k) {
    const int a = m.age[k], y = m.year[k], l = m.lag[k];
    if (a < 1 || a > nages || y < 1 || y > nyears || l < 0 || l > nlags)
      throw std::invalid_argument("moment " + std::to_string(k + 1) + ": labels (" + std::to_string(a) + ", " +
                                  std::to_string(y) + ", " + std::to_string(l) + ") outside the grid");
    cells_[k] = {static_cast<std::int8_t>(a), static_cast<std::int8_t>(y), static_cast<std::int8_t>(l)};
    slot_[k] = slot_of(a, y, l);
  }
}

void MomentModel::residuals(const double* x, const double* cov, double* fvec) const {
  Point at;
  residual_range(at, x, cov, 0, cells_.size(), fvec);
}

template <class Store>
void MomentModel::each_row(const double* x, Store store) const {
  const fpmode::Scope mode;  // as in residuals
  auto p = scratch<Profiles>();
  form_profiles(x, *p);
  auto d = scratch<Slopes>();
  form_slopes(x, *p, *d);
  const std::size_t n = cells_.size();
  for (std::size_t k = 0; k < n; ++k) {
    const Cell c = cells_[k];
    double row[nparams];
    model_slopes(*p, *d, c.a, c.y, c.l, row);
    store(k, -static_cast<double>(weight_[k]), row);
  }
}

void MomentModel::jacobian(const double* x, double* jac) const {
  const std::size_t n = cells_.size();
  each_row(x, [&](std::size_t k, double w, const double* row) {
    for (int j = 0; j < nparams; ++j) jac[k + n * static_cast<std::size_t>(j)] = w * row[j];
  });
}

void MomentModel::jacobian_rows(const double* x, const double* scale, double* jac) const {
  Point at;
  jacobian_row_range(at, x, scale, 0, cells_.size(), jac);
}

void MomentModel::gradient_sums(const double* x, const double* f, double* grad, double* col2) const {
  for (int j = 0; j < nparams; ++j) grad[j] = col2[j] = 0;
  each_row(x, [&](std::size_t k, double w, const double* row) {
    const double fk = f[k];
    for (int j = 0; j < nparams; ++j) {
      const double v = w * row[j];
      grad[j] += v * fk;
      col2[j] += v * v;
    }
  });
}

struct MomentModel::Point::Forms {
  double x[nparams];
  bool have_profiles = false, have_slopes = false;
  Profiles p;
  Slopes d;
  double mv[nslots];
};

MomentModel::Point::Point() : forms_(new Forms) {}
MomentModel::Point::~Point() = default;

namespace {
// Forms of the point at x: kept when x is the point's last x bit for bit.
MomentModel::Point::Forms& forms_at(MomentModel::Point::Forms& f, const double* x, bool slopes) {
  const auto same = [](double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; };
  if (f.have_profiles && !std::equal(x, x + nparams, f.x, same)) f.have_profiles = f.have_slopes = false;
  std::copy(x, x + nparams, f.x);
  if (!f.have_profiles) {
    form_profiles(x, f.p);
    model_moments(f.p, f.mv);
    f.have_profiles = true;
  }
  if (slopes && !f.have_slopes) {
    form_slopes(x, f.p, f.d);
    f.have_slopes = true;
  }
  return f;
}
}  // namespace

void MomentModel::residual_range(Point& at, const double* x, const double* cov, std::size_t begin, std::size_t end,
                                 double* fvec) const {
  // The run computes with subnormals flushed to zero; so does every evaluation here,
  // whatever the caller's mode.
  const fpmode::Scope mode;
  const Point::Forms& f = forms_at(*at.forms_, x, false);
  for (std::size_t k = begin; k < end; ++k) {
    const double diff = cov[k] - f.mv[static_cast<std::size_t>(slot_[k])];
    fvec[k - begin] = diff * static_cast<double>(weight_[k]);
  }
}

void MomentModel::jacobian_row_range(Point& at, const double* x, const double* scale, std::size_t begin,
                                     std::size_t end, double* jac) const {
  const fpmode::Scope mode;
  const Point::Forms& f = forms_at(*at.forms_, x, true);
  for (std::size_t k = begin; k < end; ++k) {
    const Cell c = cells_[k];
    double row[nparams];
    model_slopes(f.p, f.d, c.a, c.y, c.l, row);
    const double w = -static_cast<double>(weight_[k]);
    double* out = jac + nparams * (k - begin);
    for (int j = 0; j < nparams; ++j) out[j] = (w * row[j]) * scale[j];
  }
}

void weighted_residuals(const double* x, const MomentLayout& layout, const double* cov, double* fvec) {
  MomentModel(layout).residuals(x, cov, fvec);
}

void residual_jacobian(const double* x, const MomentLayout& layout, double* jac) {
  MomentModel(layout).jacobian(x, jac);
}

}  // namespace hhinc::fit
