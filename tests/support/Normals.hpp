#pragma once
#include <cmath>
#include <cstdint>
#include <random>

namespace testsupport {

// Standard normals from a generator whose sequence the standard fixes (Box-Muller).
class Normals {
public:
  explicit Normals(std::uint64_t seed) : gen_(seed) {}
  double operator()() {
    const double u1 = (static_cast<double>(gen_() >> 11) + 0.5) * 0x1.0p-53;
    const double u2 = static_cast<double>(gen_() >> 11) * 0x1.0p-53;
    return std::sqrt(-2 * std::log(u1)) * std::cos(2 * M_PI * u2);
  }

private:
  std::mt19937_64 gen_;
};

}  // namespace testsupport
