#pragma once
// Moment sets for the fit tests: loaded as the estimator loads them, and the same moments
// as plain arrays for the fit units.
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "Estimation.hpp"
#include "GetData.hpp"
#include "MakeGuess.hpp"
#include "Moments.hpp"
#include "ObjFunction.hpp"
#include "fit/ModelJacobian.hpp"
#include "platform/FpMode.hpp"

namespace fitsupport {

using namespace hhinc;

struct MomentSet {
  std::vector<std::int32_t> age, year, lag, nobs;
  std::vector<float> weight;
  std::vector<double> cov;
  std::shared_ptr<const hhinc::Moments> core;  // the same moments as the estimator holds them
  fit::MomentLayout layout() const { return {age, year, lag, weight}; }
};

inline MomentSet from_core(std::shared_ptr<const hhinc::Moments> core) {
  MomentSet m;
  const MomentData& d = core->data();
  for (int k = 1; k <= core->count(); ++k) {
    m.age.push_back(d.age(k));
    m.year.push_back(d.year(k));
    m.lag.push_back(d.lag(k));
    m.nobs.push_back(d.nobs(k));
    m.weight.push_back(fit::moment_weight(d.nobs(k)));
    m.cov.push_back(d.cov(k));
  }
  m.core = std::move(core);
  return m;
}

// The estimator's moment set of the arrays (years already indexes), checked and indexed.
inline std::shared_ptr<const hhinc::Moments> core_of(const MomentSet& m) {
  auto d = std::make_unique<MomentData>();
  for (int k = 1; k <= param::nmoments; ++k) {
    const auto i = static_cast<std::size_t>(k - 1);
    d->age(k) = m.age[i], d->year(k) = m.year[i], d->lag(k) = m.lag[i], d->nobs(k) = m.nobs[i];
    d->cov(k) = m.cov[i];
  }
  return std::make_shared<const hhinc::Moments>(std::move(d));
}

// Loads dir/{age,year,cov,lag,nobs}.txt as the estimator does (checked, indexed).
inline MomentSet load(const std::string& dir) { return from_core(getdata(dir)); }

inline std::vector<double> start_vector() {
  const auto s = starting_vector(makeguess());
  return {s.begin(), s.end()};
}

// The estimator's own solve on the moments: its code and its point.
struct BatchFit {
  int info = 0;
  std::vector<double> x;
};
inline BatchFit batch_fit(const MomentSet& m, Lmdif1 impl = solver::lmdif1) {
  fpmode::set_flush_to_zero();
  ObjFunction objective(*m.core);
  SolverSettings settings;
  settings.lmdif = impl;
  const Fit f = estimation(objective, starting_vector(makeguess()), settings);
  return {f.summary.code, f.summary.x};
}

// The estimator's objective at x.
inline std::vector<double> objective(const MomentSet& m, const std::vector<double>& x) {
  ObjFunction objective(*m.core);
  std::vector<double> f(static_cast<std::size_t>(param::nmoments));
  objective.evaluate(x.data(), f.data());
  return f;
}

inline double ssr(const std::vector<double>& f) {
  double s = 0;
  for (double v : f) s += v * v;
  return s;
}

}  // namespace fitsupport
