#pragma once
// Moment sets for the fit tests: read from a moments directory into the estimator's
// state, and the same moments as plain arrays for the fit units.
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "Estimation.hpp"
#include "GetData.hpp"
#include "Globals.hpp"
#include "MakeGuess.hpp"
#include "ObjFunction.hpp"
#include "fit/ModelJacobian.hpp"
#include "platform/Channels.hpp"
#include "platform/FpMode.hpp"
#include "platform/ListRead.hpp"

namespace fitsupport {

using namespace hhinc;

struct Moments {
  std::vector<std::int32_t> age, year, lag, nobs;
  std::vector<float> weight;
  std::vector<double> cov;
  fit::MomentLayout layout() const { return {age, year, lag, weight}; }
};

// The moments as the estimator's state holds them.
inline Moments from_globals() {
  Moments m;
  for (int k = 1; k <= param::nmoments; ++k) {
    m.age.push_back(g.age(k));
    m.year.push_back(g.year(k));
    m.lag.push_back(g.lag(k));
    m.nobs.push_back(g.nobs(k));
    m.weight.push_back(fit::moment_weight(g.nobs(k)));
    m.cov.push_back(g.cov(k));
  }
  return m;
}

// Loads dir/{age,year,cov,lag,nobs}.txt into the estimator's state as the loader does
// (checked, indexed) and returns the same moments.
inline Moments load(const std::string& dir) {
  reset_globals();
  auto read = [&](const char* name, auto& target) {
    InputChannel in(param::input_channel, dir + "/" + name);
    read_list(in, std::span(target.data(), param::nmoments));
    in.close();
  };
  read("age.txt", g.age);
  read("year.txt", g.year);
  rebase_years();
  read("cov.txt", g.cov);
  read("lag.txt", g.lag);
  read("nobs.txt", g.nobs);
  check_moments();
  index_moments();
  g.nmoments = param::nmoments;
  return from_globals();
}

// The estimator's own solve on the moments in the state: its code and its point.
struct BatchFit {
  int info = 0;
  std::vector<double> x;
};
inline BatchFit batch_fit() {
  fpmode::set_flush_to_zero();
  makeguess();
  estimation(false);
  return {last_fit().info, g.xfinal};
}

inline std::vector<double> start_vector() {
  makeguess();
  const auto s = starting_vector();
  return {s.begin(), s.end()};
}

inline double ssr(const std::vector<double>& f) {
  double s = 0;
  for (double v : f) s += v * v;
  return s;
}

}  // namespace fitsupport
