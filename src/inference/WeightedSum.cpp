#include "inference/WeightedSum.hpp"

#include <boost/math/special_functions/gamma.hpp>
#include <omp.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <stdexcept>

namespace hhinc::inference {

void HouseholdInfluences::add_household(std::span<const std::uint32_t> k, std::span<const double> phi) {
  if (k.size() != phi.size()) throw std::invalid_argument("household influence: index and value counts differ");
  for (std::size_t i = 0; i < k.size(); ++i)
    if (k[i] >= moments_ || (i > 0 && k[i] <= k[i - 1]))
      throw std::invalid_argument("household influence: moments outside the set or not ascending");
  index_.insert(index_.end(), k.begin(), k.end());
  value_.insert(value_.end(), phi.begin(), phi.end());
  start_.push_back(index_.size());
}

namespace {

// (D'WD)^+ from the normal matrix: a parameter the moments do not move (a factor at 0)
// leaves D'WD singular, yet the projection onto D's columns is still defined.
Eigen::MatrixXd normal_inverse(const Eigen::MatrixXd& a) {
  Eigen::VectorXd s = a.diagonal().cwiseMax(0).cwiseSqrt();
  for (Eigen::Index i = 0; i < s.size(); ++i) s(i) = s(i) > 0 ? 1 / s(i) : 0;
  const Eigen::SelfAdjointEigenSolver<Eigen::MatrixXd> eig(s.asDiagonal() * a * s.asDiagonal());
  const Eigen::VectorXd& l = eig.eigenvalues();
  const double cut = 1e-12 * std::max(1.0, l.cwiseAbs().maxCoeff());
  Eigen::VectorXd inv(l.size());
  for (Eigen::Index i = 0; i < l.size(); ++i) inv(i) = l(i) > cut ? 1 / l(i) : 0;
  return s.asDiagonal() * (eig.eigenvectors() * inv.asDiagonal() * eig.eigenvectors().transpose()) * s.asDiagonal();
}

}  // namespace

QuadraticForm residual_form(const Eigen::VectorXd& w, const Eigen::MatrixXd& d) {
  if (w.size() != d.rows()) throw std::invalid_argument("residual form: one weight per moment");
  QuadraticForm c;
  c.v = w;
  c.z = w.asDiagonal() * d;
  c.h = -normal_inverse(d.transpose() * c.z);
  return c;
}

QuadraticForm measured_form(const Eigen::VectorXd& v, const Eigen::MatrixXd& d, const Eigen::MatrixXd& k) {
  if (v.size() != d.rows() || k.cols() != d.rows() || k.rows() != d.cols())
    throw std::invalid_argument("measured form: D, K and the weights differ in their moments");
  // M'VM = V - K'D'V - VDK + K'(D'VD)K = V + [VD K'] [[0 -I] [-I D'VD]] [VD K']'.
  const Eigen::Index n = d.cols(), m = d.rows();
  QuadraticForm c;
  c.v = v;
  c.z.resize(m, 2 * n);
  c.z.leftCols(n) = v.asDiagonal() * d;
  c.z.rightCols(n) = k.transpose();
  c.h = Eigen::MatrixXd::Zero(2 * n, 2 * n);
  c.h.topRightCorner(n, n) = -Eigen::MatrixXd::Identity(n, n);
  c.h.bottomLeftCorner(n, n) = -Eigen::MatrixXd::Identity(n, n);
  c.h.bottomRightCorner(n, n) = d.transpose() * c.z.leftCols(n);
  return c;
}

QuadraticForm nested_form(const Eigen::VectorXd& w, const Eigen::MatrixXd& dr, const Eigen::MatrixXd& dw) {
  if (w.size() != dr.rows() || w.size() != dw.rows()) throw std::invalid_argument("nested form: one weight per moment");
  const Eigen::Index nr = dr.cols(), nw = dw.cols();
  QuadraticForm c;
  c.z.resize(w.size(), nw + nr);
  c.z.leftCols(nw) = w.asDiagonal() * dw;
  c.z.rightCols(nr) = w.asDiagonal() * dr;
  c.h = Eigen::MatrixXd::Zero(nw + nr, nw + nr);
  c.h.topLeftCorner(nw, nw) = normal_inverse(dw.transpose() * c.z.leftCols(nw));
  c.h.bottomRightCorner(nr, nr) = -normal_inverse(dr.transpose() * c.z.rightCols(nr));
  return c;
}

namespace {

int find_root(std::vector<std::uint32_t>& parent, std::uint32_t i) {
  while (parent[i] != i) i = parent[i] = parent[parent[i]];
  return static_cast<int>(i);
}

// One block's share of the traces.
struct BlockSums {
  double diag_square = 0, diag_cube = 0;  // tr((Omega V)^2), tr((Omega V)^3) over the block
  double own = 0, own_square = 0, own_cube = 0;  // sums of c_h, c_h^2, c_h^3
  double own_pairs = 0;  // sum of c_h (A^2)_hh, A_hg = phi_h' C phi_g
  Eigen::MatrixXd yvy, yvovy, tt;  // Y'VY, Y'V Omega VY and Z'Omega Z over the block
  Eigen::MatrixXd omega, y;        // the block's Omega and Y = Omega Z
  std::vector<double> c;           // c_h of its households, in order
};

}  // namespace

WeightedSumLaw weighted_sum_law(const QuadraticForm& c, const HouseholdInfluences& inf, int threads) {
  const std::size_t m = inf.moments(), n = inf.households();
  const bool diagonal = c.v.size() > 0;
  const Eigen::Index p = c.z.cols();
  if ((diagonal && static_cast<std::size_t>(c.v.size()) != m) || static_cast<std::size_t>(c.z.rows()) != m ||
      c.h.rows() != p || c.h.cols() != p)
    throw std::invalid_argument("weighted sum law: the form and the influences differ in their moments");
  // Blocks: moments joined by a household.
  std::vector<std::uint32_t> parent(m);
  std::iota(parent.begin(), parent.end(), 0u);
  for (std::size_t h = 0; h < n; ++h) {
    const auto k = inf.moments_of(h);
    for (std::size_t i = 1; i < k.size(); ++i) {
      const int a = find_root(parent, k[0]), b = find_root(parent, k[i]);
      if (a != b) parent[static_cast<std::size_t>(std::max(a, b))] = static_cast<std::uint32_t>(std::min(a, b));
    }
  }
  std::vector<int> block_of(m, -1);
  std::vector<std::vector<std::uint32_t>> members;
  std::vector<std::uint32_t> local(m, 0);
  for (std::size_t i = 0; i < m; ++i) {
    const auto r = static_cast<std::size_t>(find_root(parent, static_cast<std::uint32_t>(i)));
    if (block_of[r] < 0) block_of[r] = static_cast<int>(members.size()), members.emplace_back();
    block_of[i] = block_of[r];
    local[i] = static_cast<std::uint32_t>(members[static_cast<std::size_t>(block_of[i])].size());
    members[static_cast<std::size_t>(block_of[i])].push_back(static_cast<std::uint32_t>(i));
  }
  std::vector<std::vector<std::size_t>> households(members.size());
  for (std::size_t h = 0; h < n; ++h)
    if (!inf.moments_of(h).empty()) households[static_cast<std::size_t>(block_of[inf.moments_of(h)[0]])].push_back(h);

  std::vector<BlockSums> sums(members.size());
  const auto nb = static_cast<long>(members.size());
  // At least two: Eigen runs a product on threads of its own unless it is inside a team of
  // several, and on a shared machine those threads cost far more than they save.
  const int team = std::max(2, threads > 0 ? threads : omp_get_max_threads());
  // A block's influences as one dense matrix (its moments x its households), so that every
  // product below is a matrix product.
  const auto block_influences = [&](long b) {
    const auto& hs = households[static_cast<std::size_t>(b)];
    Eigen::MatrixXd phi = Eigen::MatrixXd::Zero(static_cast<Eigen::Index>(members[static_cast<std::size_t>(b)].size()),
                                                static_cast<Eigen::Index>(hs.size()));
    for (std::size_t j = 0; j < hs.size(); ++j) {
      const auto k = inf.moments_of(hs[j]);
      const auto v = inf.influence_of(hs[j]);
      for (std::size_t i = 0; i < k.size(); ++i) phi(local[k[i]], static_cast<Eigen::Index>(j)) = v[i];
    }
    return phi;
  };
  const auto block_rows = [&](long b, const Eigen::MatrixXd& x) {
    const auto& ms = members[static_cast<std::size_t>(b)];
    Eigen::MatrixXd out(static_cast<Eigen::Index>(ms.size()), x.cols());
    for (std::size_t i = 0; i < ms.size(); ++i) out.row(static_cast<Eigen::Index>(i)) = x.row(ms[i]);
    return out;
  };
  const auto block_v = [&](long b) {
    const auto& ms = members[static_cast<std::size_t>(b)];
    Eigen::VectorXd out(static_cast<Eigen::Index>(ms.size()));
    for (std::size_t i = 0; i < ms.size(); ++i) out(static_cast<Eigen::Index>(i)) = c.v(ms[i]);
    return out;
  };
#pragma omp parallel for schedule(dynamic) num_threads(team)
  for (long b = 0; b < nb; ++b) {
    BlockSums& s = sums[static_cast<std::size_t>(b)];
    const Eigen::MatrixXd phi = block_influences(b);
    const Eigen::MatrixXd zb = block_rows(b, c.z);
    // Column h: t_h = Z' phi_h; c_h = phi_h' V phi_h + t_h' H t_h.
    const Eigen::MatrixXd t = zb.transpose() * phi;
    Eigen::VectorXd ch = (t.array() * (c.h * t).array()).colwise().sum().transpose();
    if (diagonal) {
      const Eigen::VectorXd vb = block_v(b);
      ch += (phi.array().square().colwise() * vb.array()).colwise().sum().transpose().matrix();
      s.omega = phi * phi.transpose();
      const Eigen::MatrixXd ov = s.omega * vb.asDiagonal();
      const Eigen::MatrixXd ov2 = ov * ov;
      s.diag_square = ov2.trace();
      s.diag_cube = (ov2 * ov).trace();
      s.y = s.omega * zb;
      const Eigen::MatrixXd vy = vb.asDiagonal() * s.y;
      s.yvy = s.y.transpose() * vy;
      s.yvovy = vy.transpose() * s.omega * vy;
    }
    s.c.assign(ch.data(), ch.data() + ch.size());
    s.own = ch.sum();
    s.own_square = ch.squaredNorm();
    s.own_cube = ch.array().cube().sum();
    s.tt = t * t.transpose();
  }
  Eigen::MatrixXd tt = Eigen::MatrixXd::Zero(p, p);
  for (const BlockSums& s : sums) tt += s.tt;
  // (A^2)_hh = (C phi_h)' Omega (C phi_h), C phi_h = V phi_h + Z H t_h: by block, with
  // Z'Omega Z over all households.
  const Eigen::MatrixXd htth = c.h * tt * c.h;
#pragma omp parallel for schedule(dynamic) num_threads(team)
  for (long b = 0; b < nb; ++b) {
    BlockSums& s = sums[static_cast<std::size_t>(b)];
    const Eigen::MatrixXd phi = block_influences(b);
    const Eigen::MatrixXd t = block_rows(b, c.z).transpose() * phi;
    Eigen::ArrayXd a2 = (t.array() * (htth * t).array()).colwise().sum().transpose();
    if (diagonal) {
      const Eigen::MatrixXd vphi = block_v(b).asDiagonal() * phi;
      a2 += (vphi.array() * (s.omega * vphi + 2 * s.y * (c.h * t)).array()).colwise().sum().transpose();
    }
    s.own_pairs = (Eigen::Map<const Eigen::ArrayXd>(s.c.data(), static_cast<Eigen::Index>(s.c.size())) * a2).sum();
    s.omega.resize(0, 0);
    s.y.resize(0, 0);
  }
  WeightedSumLaw law;
  law.households = n;
  double diag_square = 0, diag_cube = 0, own_square = 0, own_cube = 0, own_pairs = 0;
  Eigen::MatrixXd yvy = Eigen::MatrixXd::Zero(p, p), yvovy = Eigen::MatrixXd::Zero(p, p);
  for (const BlockSums& s : sums) {
    law.mean += s.own;
    own_square += s.own_square;
    own_cube += s.own_cube;
    own_pairs += s.own_pairs;
    diag_square += s.diag_square;
    diag_cube += s.diag_cube;
    if (diagonal) yvy += s.yvy, yvovy += s.yvovy;
  }
  // Omega C = X + Y H Z' with X = Omega V, Y = Omega Z, and Z'XY = Y'VY, Z'X^2 Y = Y'V Omega VY:
  // tr((Omega C)^2) = tr(X^2) + 2 tr(H Y'VY) + tr((H Z'Omega Z)^2),
  // tr((Omega C)^3) = tr(X^3) + 3 tr(H Y'V Omega VY) + 3 tr(H Y'VY H Z'Omega Z) + tr((H Z'Omega Z)^3).
  const Eigen::MatrixXd htt = c.h * tt, hyvy = c.h * yvy;
  law.plugin = diag_square + 2 * hyvy.trace() + (htt * htt).trace();
  law.cube_plugin = diag_cube + 3 * (c.h * yvovy).trace() + 3 * (hyvy * htt).trace() + (htt * htt * htt).trace();
  // Over distinct households only: sum_{h != g} A_hg^2 and sum over distinct triples of
  // A_hg A_gk A_kh.
  law.square = law.plugin - own_square;
  law.cube = law.cube_plugin - 3 * own_pairs + 2 * own_cube;
  return law;
}

double chi_square_upper_real(double x, double df) {
  if (!(df > 0)) return x > 0 ? 0.0 : 1.0;
  if (!(x > 0)) return 1.0;
  return boost::math::gamma_q(df / 2, x / 2);
}

WeightedSumTest weighted_sum_test(double statistic, const WeightedSumLaw& law) {
  WeightedSumTest t;
  t.statistic = statistic;
  t.mean = law.mean;
  if (!(law.square > 0) || !(law.mean > 0)) {
    t.sd = std::numeric_limits<double>::quiet_NaN();
    t.p_value = std::numeric_limits<double>::quiet_NaN();
    t.why = "the estimate of the statistic's variance under the model is not positive (too few households)";
    return t;
  }
  t.sd = std::sqrt(2 * law.square);
  if (law.cube > 0) {
    // shift + scale chi2(df) with the first three cumulants: scale^3 df = tr3, scale^2 df = tr2.
    t.scale = law.cube / law.square;
    t.df = law.square * law.square * law.square / (law.cube * law.cube);
    t.shift = law.mean - t.scale * t.df;
  } else {
    t.scale = law.square / law.mean;
    t.df = law.mean * law.mean / law.square;
    t.shift = 0;
  }
  t.p_value = chi_square_upper_real((statistic - t.shift) / t.scale, t.df);
  return t;
}

}  // namespace hhinc::inference
