#pragma once
// The household draws of one bootstrap replicate, one at a time, for callers that count
// them into their own layout.
#include <cstddef>
#include <cstdint>
#include <limits>
#include <random>

namespace hhinc::boot {

inline std::uint64_t splitmix64(std::uint64_t z) {
  z += 0x9e3779b97f4a7c15ULL;
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}

// v mod n (n >= 1) without a division, with inverse = fast_mod_inverse(n): q = floor(v
// inverse / 2^64) is at most the quotient and at least the quotient minus 2.
inline std::uint64_t fast_mod_inverse(std::uint64_t n) { return ~std::uint64_t{0} / n; }
inline std::uint64_t fast_mod(std::uint64_t v, std::uint64_t n, std::uint64_t inverse) {
  const auto q = static_cast<std::uint64_t>((static_cast<unsigned __int128>(v) * inverse) >> 64);
  std::uint64_t r = v - q * n;
  while (r >= n) r -= n;
  return r;
}

// f(h) for each of the n draws with replacement of replicate r, in draw order; fixed by
// seed and r alone.
template <class F>
void for_each_draw(std::size_t households, std::uint64_t seed, int replicate, F&& f) {
  if (households == 0) return;
  // The standard fixes mt19937_64's sequence; the index is drawn by rejection so that
  // every household is equally likely.
  std::mt19937_64 gen(splitmix64(seed ^ splitmix64(static_cast<std::uint64_t>(replicate))));
  const std::uint64_t n = households;
  const std::uint64_t limit = std::numeric_limits<std::uint64_t>::max() - std::numeric_limits<std::uint64_t>::max() % n;
  const std::uint64_t inverse = fast_mod_inverse(n);
  for (std::size_t i = 0; i < households; ++i) {
    std::uint64_t v;
    do v = gen();
    while (v >= limit);
    f(static_cast<std::size_t>(fast_mod(v, n, inverse)));
  }
}

}  // namespace hhinc::boot
