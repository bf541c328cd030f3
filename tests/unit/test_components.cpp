// Unpacking an estimate into the named variance components.
#include <gtest/gtest.h>

#include <array>

#include "Components.hpp"
#include "MakeGuess.hpp"

using namespace hhinc;

namespace {
// The mean over 23 years, summed in a fixed order: the 11 odd years to 21, the 11 even years to
// 22, then year 23. Floating-point addition depends on its order and the tests compare exactly, so
// a plain loop could differ in the last bit.
double odd_even_mean(const FArray<double, 23>& v) {
  double odd = 0, even = 0;
  for (int y = 1; y <= 21; y += 2) odd += v(y);
  for (int y = 2; y <= 22; y += 2) even += v(y);
  return ((odd + even) + v(23)) / 23.0;
}
}  // namespace

TEST(Unpack, StartingVectorAsTheEstimate) {
  const StartingValues guess = makeguess();
  const auto e = starting_vector(guess);
  const Components c = unpack_estimate(e.data());
  EXPECT_EQ(c.rho, e[0]);
  EXPECT_EQ(c.theta1, e[1]);
  EXPECT_EQ(c.theta2, e[2]);
  EXPECT_EQ(c.b0, e[3]);
  EXPECT_EQ(c.b1, e[4]);
  for (int y = 1; y <= 23; ++y) {
    EXPECT_EQ(c.phi(y), 1.0);
    EXPECT_EQ(c.veta(y), 0.01999999762955529);
    EXPECT_EQ(c.dbscalepers(y), 1.0);
    EXPECT_EQ(c.dbscalefe(y), 1.0);
    // e[30] is the first year's standard deviation, and later years multiply it by their own
    // factor: year 2 uses e[31] and year 23 uses e[52].
    const double sd = y == 1 ? e[30] : e[30] * e[30 + y - 1];
    EXPECT_EQ(c.vepsyear(y), sd * sd);
    EXPECT_EQ(c.pi(y), y == 1 ? 1.0 : guess.vepsguess);
    // With the higher terms of the profile at zero just the linear one is left. Year 1 gives p =
    // 1, so vfe(1) is e[3] squared.
    const double p = 1 + 0.009999999776482582 * (y - 1);
    EXPECT_EQ(c.vfe(y), (e[3] * p) * (e[3] * p)) << y;
    // The age part is zero in this estimate, so each of the 36 ages has the variance of its year.
    for (int a = 1; a <= 36; ++a) EXPECT_EQ(c.veps(a, y), c.vepsyear(y));
  }
  EXPECT_EQ(c.vfe(1), e[3] * e[3]);
  for (int a = 1; a <= 36; ++a) {
    EXPECT_EQ(c.vepsage(a), 0.0);
    EXPECT_EQ(c.vareps_vec(a), odd_even_mean(c.vepsyear));
  }
  EXPECT_EQ(c.omega, 0.0);
  EXPECT_EQ(c.vph, 0.0);
  EXPECT_EQ(c.covph, 0.0);
  EXPECT_EQ(c.varalpha, odd_even_mean(c.vfe));
  EXPECT_EQ(c.vareta, odd_even_mean(c.veta));
}

TEST(Unpack, SignsKeptAndProfileInItsOrder) {
  std::array<double, 53> e{};
  // Values run from -0.3 to -0.82 and all differ, so a component read from the wrong place shows,
  // as does a lost sign.
  for (int i = 0; i < 53; ++i) e[static_cast<std::size_t>(i)] = -0.3 - 0.01 * i;
  e[4] = 0.37, e[5] = -0.011, e[6] = 0.0013, e[7] = -0.00007;  // b1..b4
  const Components c = unpack_estimate(e.data());
  EXPECT_EQ(c.b2, -0.011);
  EXPECT_EQ(c.phi(2), e[9]);
  EXPECT_EQ(c.phi(23), e[29]);  // year 23 repeats year 22's factor
  EXPECT_EQ(c.veta(23), c.veta(22));
  EXPECT_EQ(c.pi(23), e[52]);
  for (int y = 2; y <= 23; ++y) {
    const double t = y - 1;
    // The grouping is part of what is checked, since another order of the terms may round
    // differently. For year 2, t is 1 and p is about 1.36023.
    const double p = (((e[6] * (t * t * t) + 1) + e[7] * (t * t * t * t)) + e[4] * t) + e[5] * (t * t);
    EXPECT_EQ(c.vfe(y), (e[3] * p) * (e[3] * p)) << y;
    EXPECT_EQ(c.veta(y), (e[8] * c.phi(y)) * (e[8] * c.phi(y)));
  }
}
