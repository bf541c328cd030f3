// Unpacking an estimate into the named variance components.
#include <gtest/gtest.h>

#include <array>

#include "Estimation.hpp"
#include "Globals.hpp"
#include "MakeGuess.hpp"

using namespace hhinc;

namespace {
// Checks how unpack_estimate spreads a flat 53-element vector over the fields of the global g.
// Both tests start from reset globals, make one call, then recompute the fields from the vector
// and compare them with exact equality, so the order of arithmetic matters too. One uses the
// starting vector after makeguess, the other a vector with a different value in each slot.
class Unpack : public ::testing::Test {
protected:
  void SetUp() override { reset_globals(); }
};

// Adds eleven odd years, then eleven even ones, and year 23 last. A plain loop from 1 to 23 could
// round differently and fail the exact comparisons.
double odd_even_mean(const FArray<double, 23>& v) {
  double odd = 0, even = 0;
  for (int y = 1; y <= 21; y += 2) odd += v(y);
  for (int y = 2; y <= 22; y += 2) even += v(y);
  return ((odd + even) + v(23)) / 23.0;
}
}  // namespace

TEST_F(Unpack, StartingVectorAsTheEstimate) {
  makeguess();
  const auto e = starting_vector();
  unpack_estimate(e.data());
  EXPECT_EQ(g.rho, e[0]);
  EXPECT_EQ(g.theta1, e[1]);
  EXPECT_EQ(g.theta2, e[2]);
  EXPECT_EQ(g.b0, e[3]);
  EXPECT_EQ(g.b1, e[4]);
  for (int y = 1; y <= 23; ++y) {
    EXPECT_EQ(g.phi(y), 1.0);
    EXPECT_EQ(g.veta(y), 0.01999999762955529);
    EXPECT_EQ(g.dbscale(y), 1.0);
    // Year 1 is e[30] itself; later years scale it, year 2 by e[31] and year 23 by e[52].
    const double sd = y == 1 ? e[30] : e[30] * e[30 + y - 1];
    EXPECT_EQ(g.vepsyear(y), sd * sd);
    EXPECT_EQ(g.pi(y), y == 1 ? 1.0 : g.vepsguess);
    const double p = 1 + 0.009999999776482582 * (y - 1);
    EXPECT_EQ(g.vfe(y), (e[3] * p) * (e[3] * p)) << y;
    for (int a = 1; a <= 36; ++a) EXPECT_EQ(g.veps(a, y), g.vepsyear(y));
  }
  EXPECT_EQ(g.vfe(1), e[3] * e[3]);
  for (int a = 1; a <= 36; ++a) {
    EXPECT_EQ(g.vepsage(a), 0.0);
    EXPECT_EQ(g.vareps_vec(a), odd_even_mean(g.vepsyear));
  }
  EXPECT_EQ(g.omega, 0.0);
  EXPECT_EQ(g.vph, 0.0);
  EXPECT_EQ(g.covph, 0.0);
  EXPECT_EQ(g.varalpha, odd_even_mean(g.vfe));
  EXPECT_EQ(g.vareta, odd_even_mean(g.veta));
}

TEST_F(Unpack, SignsKeptAndProfileInItsOrder) {
  std::array<double, 53> e{};
  for (int i = 0; i < 53; ++i) e[static_cast<std::size_t>(i)] = -0.3 - 0.01 * i;
  e[4] = 0.37, e[5] = -0.011, e[6] = 0.0013, e[7] = -0.00007;  // b1..b4
  unpack_estimate(e.data());
  EXPECT_EQ(g.b2, -0.011);
  EXPECT_EQ(g.phi(2), e[9]);
  EXPECT_EQ(g.phi(23), e[29]);  // year 23 repeats year 22's factor
  EXPECT_EQ(g.veta(23), g.veta(22));
  EXPECT_EQ(g.pi(23), e[52]);
  for (int y = 2; y <= 23; ++y) {
    const double t = y - 1;
    // Summed as cubic, one, quartic, linear, quadratic; another order may change the last bits.
    const double p = (((e[6] * (t * t * t) + 1) + e[7] * (t * t * t * t)) + e[4] * t) + e[5] * (t * t);
    EXPECT_EQ(g.vfe(y), (e[3] * p) * (e[3] * p)) << y;
    EXPECT_EQ(g.veta(y), (e[8] * g.phi(y)) * (e[8] * g.phi(y)));
  }
}
