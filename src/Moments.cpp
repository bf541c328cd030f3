/*
 * Turns the raw moment arrays into a checked index, so that later loops can look up cells and
 * weights directly. Years must be rebased before a Moments is built, because the check accepts
 * year indexes, not calendar years. A bad moment ends the run, with its year converted back for
 * the message.
 */
#include "Moments.hpp"

#include <cmath>
#include <string>
#include <vector>

#include "MomentWeight.hpp"
#include "platform/RunError.hpp"

namespace hhinc {

namespace {

// 32-bit arithmetic that wraps instead of overflowing, so that any year read maps to an
// index and back.
std::int32_t wrapping_add(std::int32_t a, std::int32_t b) {
  // The sum is taken unsigned because signed overflow is undefined.
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(a) + static_cast<std::uint32_t>(b));
}

[[noreturn]] void reject(const MomentData& d, int k, const std::string& what) {
  fail(status::invalid_moment, "invalid moment " + std::to_string(k) + " (age cell " + std::to_string(d.age(k)) +
                                   ", year " + std::to_string(wrapping_add(d.year(k), param::baseyear)) +
                                   ", lag " + std::to_string(d.lag(k)) + ", count " + std::to_string(d.nobs(k)) +
                                   "): " + what);
}

}  // namespace

void rebase_years(MomentData& d) {
  // Run this once per data set: 1987 becomes 1, and a second pass would push it out of range.
  for (int k = 1; k <= param::nmoments; ++k) d.year(k) = wrapping_add(d.year(k), -param::baseyear);
}

void check_moments(const MomentData& d) {
  // First moment seen with each (age cell, year, lag), 0 for none.
  std::vector<int> first(static_cast<std::size_t>(nages * nyears * (nlags + 1)), 0);
  for (int k = 1; k <= param::nmoments; ++k) {
    const int a = d.age(k), y = d.year(k), l = d.lag(k);
    if (a < 1 || a > nages) reject(d, k, "age cell outside 1..36");
    if (y < 1 || y > nyears) reject(d, k, "calendar year outside 1987..2009");
    if (l < 0 || l > nlags) reject(d, k, "lag outside 0..25");
    if (d.nobs(k) < 0) reject(d, k, "negative observation count");
    // The label checks above must come first, since the offset indexes `first` directly.
    int& seen = first[LagCube::offset(a, y, l)];
    if (seen != 0) reject(d, k, "same labels as moment " + std::to_string(seen));
    seen = k;
  }
}

Moments::Moments(std::unique_ptr<const MomentData> data) : data_(std::move(data)), index_(std::make_unique<Index>()) {
  // Checking first guarantees that each offset below is in range and that no two moments share a
  // cell.
  check_moments(*data_);
  for (int k = 1; k <= param::nmoments; ++k) {
    const std::size_t i = static_cast<std::size_t>(k - 1);
    const std::size_t cell = LagCube::offset(data_->age(k), data_->year(k), data_->lag(k));
    index_->cell[i] = static_cast<std::uint32_t>(cell);
    index_->weight[i] = moment_weight(data_->nobs(k));
    index_->data_profiles.data()[cell] = data_->cov(k);
    const int l = data_->lag(k);
    // Age 5, year 3, lag 3 reaches back to year 0 and is counted; lag 2 reaches year 1 and is not.
    if (l > 0 && (l >= data_->age(k) || l >= data_->year(k))) ++before_sample_;
    if (data_->nobs(k) > 0) ++weighted_;
  }
}

}  // namespace hhinc
