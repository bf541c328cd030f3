#include "GetData.hpp"

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "Globals.hpp"
#include "ObjFunction.hpp"
#include "platform/Channels.hpp"
#include "platform/ListRead.hpp"
#include "platform/RunError.hpp"

namespace hhinc {

namespace {

template <class T>
void load(const char* name, FArray<T, param::nmoments>& target) {
  InputChannel in(param::input_channel, std::string(param::inputdir) + name);
  read_list(in, std::span<T>(target.data(), param::nmoments));
  in.close();
}

// 32-bit arithmetic that wraps instead of overflowing, so that any year read maps to an
// index and back.
std::int32_t wrapping_add(std::int32_t a, std::int32_t b) {
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(a) + static_cast<std::uint32_t>(b));
}

[[noreturn]] void reject(int k, const std::string& what) {
  fail(status::invalid_moment, "invalid moment " + std::to_string(k) + " (age cell " + std::to_string(g.age(k)) +
                                   ", year " + std::to_string(wrapping_add(g.year(k), param::baseyear)) +
                                   ", lag " + std::to_string(g.lag(k)) + ", count " + std::to_string(g.nobs(k)) +
                                   "): " + what);
}

}  // namespace

void getdata() {
  load("age.txt", g.age);
  load("year.txt", g.year);
  rebase_years();
  load("cov.txt", g.cov);
  load("lag.txt", g.lag);
  load("nobs.txt", g.nobs);
  check_moments();
  index_moments();
}

void rebase_years() {
  for (int k = 1; k <= param::nmoments; ++k) g.year(k) = wrapping_add(g.year(k), -param::baseyear);
}

void check_moments() {
  // First moment seen with each (age cell, year, lag), 0 for none.
  std::vector<int> first(static_cast<std::size_t>(nages * nyears * (nlags + 1)), 0);
  for (int k = 1; k <= param::nmoments; ++k) {
    const int a = g.age(k), y = g.year(k), l = g.lag(k);
    if (a < 1 || a > nages) reject(k, "age cell outside 1..36");
    if (y < 1 || y > nyears) reject(k, "calendar year outside 1987..2009");
    if (l < 0 || l > nlags) reject(k, "lag outside 0..25");
    if (g.nobs(k) < 0) reject(k, "negative observation count");
    int& seen = first[static_cast<std::size_t>((a - 1) + nages * ((y - 1) + nyears * l))];
    if (seen != 0) reject(k, "same labels as moment " + std::to_string(seen));
    seen = k;
  }
}

}  // namespace hhinc
