// Starting values and the objective: variance profiles, autocovariances, residuals.
#include <gtest/gtest.h>
#include <omp.h>

#include <array>
#include <cmath>
#include <cstring>
#include <functional>
#include <memory>
#include <set>
#include <tuple>
#include <vector>

#include "MakeGuess.hpp"
#include "Moments.hpp"
#include "ObjFunction.hpp"
#include "platform/FpMode.hpp"

using namespace hhinc;

namespace {

using Vec = std::array<double, 53>;

// rho 0.5, theta1 0.2, theta2 0.1, every variance 1 in every year.
Vec simple_vector() {
  // Entries not set below stay 0, which keeps the fixed effect the same in each year. The ones are
  // standard deviations, since the profiles square them: a factor of 2 gives a variance of 4.
  Vec x{};
  x[0] = 0.5;
  x[1] = 0.2;
  x[2] = 0.1;
  x[3] = 1;
  x[8] = 1;
  for (int i = 10; i <= 30; ++i) x[i - 1] = 1;
  x[30] = 1;
  for (int i = 32; i <= 53; ++i) x[i - 1] = 1;
  return x;
}

struct Moment {
  int a, y, l, nobs;
  double cov;
};

// A checked moment set that starts with `first` and is completed with the cells of the
// grid the first do not use.
std::unique_ptr<const Moments> moment_set(const std::vector<Moment>& first) {
  auto d = std::make_unique<MomentData>();
  std::set<std::tuple<int, int, int>> used;
  int k = 0;
  // Positions count from 1, so k goes up before the write. The fill below computes its count and
  // value before the call, from the number already placed: the first cell of an empty set gets 20
  // and 0, the next 57 and 0.13.
  auto put = [&](const Moment& m) {
    ++k;
    d->age(k) = m.a, d->year(k) = m.y, d->lag(k) = m.l, d->nobs(k) = m.nobs, d->cov(k) = m.cov;
    used.insert({m.a, m.y, m.l});
  };
  for (const Moment& m : first) put(m);
  // The grid has exactly 7912 cells with l below both a and y. A moment in `first` that lies off
  // the grid uses up a place, so the bound on k then leaves out the last cell, (36, 23, 22),
  // instead of writing past the end.
  for (int y = 1; y <= 23 && k < 7912; ++y)
    for (int a = 1; a <= 36 && k < 7912; ++a)
      for (int l = 0; l <= std::min(a - 1, y - 1) && k < 7912; ++l)
        if (!used.count({a, y, l})) put({a, y, l, 20 + (k * 37) % 500, 0.01 * ((k * 13) % 97)});
  return std::make_unique<const Moments>(std::move(d));
}

class Model : public ::testing::Test {
protected:
  void SetUp() override { fpmode::set_flush_to_zero(); }
  // The model profiles at x.
  void evaluate(const Vec& x) { model_profiles(x.data(), *profiles_); }
  // Refers to the one object that evaluate() rewrites, so values needed after another evaluate()
  // must be copied first.
  const ModelProfiles& prof() const { return *profiles_; }

private:
  std::unique_ptr<ModelProfiles> profiles_ = std::make_unique<ModelProfiles>();
};

}  // namespace

TEST_F(Model, StartingVector) {
  const StartingValues guess = makeguess();
  const Vec x = starting_vector(guess);
  // Decimals rounded to single precision and then widened, so 0.95 reads 0.949999988079071. The
  // comparison is exact, and plain double literals would fail it.
  std::vector<double> want = {0.949999988079071, 0.20000000298023224, 0.20000000298023224, 0.10000000149011612,
                              0.009999999776482582, 0, 0, 0, 0.1414213478565216};
  want.insert(want.end(), 21, 1.0);
  want.insert(want.end(), 23, 0.22360679507255554);
  ASSERT_EQ(want.size(), 53u);
  for (int i = 0; i < 53; ++i) EXPECT_EQ(x[static_cast<std::size_t>(i)], want[static_cast<std::size_t>(i)]) << "x(" << i + 1 << ")";
  EXPECT_EQ(guess.vetaguess, 0.1414213478565216);
  EXPECT_EQ(guess.vepsguess, 0.22360679507255554);
}

// With s the year's factor, vz(a, y) = rho^2 vz(a-1, y-1) + s(y)^2, so rho 0.5 gives 1, 1.25,
// 1.3125. vu adds theta1^2 and theta2^2 times the two earlier years' variances, from ages 2 and 3
// on: 1 + 0.04 + 0.01. vy sums the fixed effect, vz and vu. Years before the first take the first
// year's variances.
TEST_F(Model, WorkedProfiles) {
  enum What { Vz, Vu, Vy, Covy };
  struct Case {
    const char* change;
    std::function<void(Vec&)> apply;
    What what;
    int a, y, l;
    double want;
  };
  const auto none = [](Vec&) {};
  const auto phi2 = [](Vec& x) { x[9] = 2; };   // x(10): persistent factor of year 2
  const auto pi2 = [](Vec& x) { x[31] = 2; };   // x(32): transitory factor of year 2
  // The fixed effect's standard deviation is 2 (1 + 0.5 (y - 1)), or 2, 3 and 4 in years 1 to 3.
  // Squared, plus 1 for vz and 1 for vu, that gives 6, 11 and 18.
  const auto fe = [](Vec& x) { x[3] = 2; x[4] = 0.5; };
  const auto rho0 = [](Vec& x) { x[0] = 0; };
  // The factor of year 2 is 1 - 1.5 = -0.5, but it enters the covariance by its size: 0.5 + 0.5
  // (persistent) + 0.2 (transitory) = 1.2. A signed product would give 0.2.
  const auto negp = [](Vec& x) { x[4] = -1.5; };
  const std::vector<Case> cases = {
      {"simple", none, Vz, 1, 7, 0, 1},        {"simple", none, Vz, 2, 7, 0, 1.25},
      {"simple", none, Vz, 3, 7, 0, 1.3125},   {"simple", none, Vz, 4, 7, 0, 1.328125},
      {"simple", none, Vz, 4, 1, 0, 1.328125}, {"simple", none, Vu, 1, 5, 0, 1},
      {"simple", none, Vu, 2, 5, 0, 1.04},     {"simple", none, Vu, 2, 1, 0, 1.04},
      {"simple", none, Vu, 3, 5, 0, 1.05},     {"simple", none, Vu, 30, 1, 0, 1.05},
      {"simple", none, Vy, 1, 9, 0, 3},        {"simple", none, Vy, 2, 9, 0, 3.29},
      {"simple", none, Vy, 3, 9, 0, 3.3625},   {"simple", none, Covy, 2, 5, 1, 1.7},
      {"simple", none, Covy, 3, 2, 1, 1.845},  {"simple", none, Covy, 3, 5, 2, 1.35},
      {"simple", none, Covy, 4, 6, 3, 1.125},  {"simple", none, Covy, 10, 20, 8, 1.0048828125},
      {"phi2", phi2, Vz, 1, 2, 0, 4},          {"phi2", phi2, Vz, 2, 2, 0, 4.25},
      {"phi2", phi2, Vz, 2, 3, 0, 2},          {"phi2", phi2, Vz, 3, 4, 0, 1.5},
      {"phi2", phi2, Covy, 2, 3, 1, 3.2},      {"phi2", phi2, Covy, 3, 4, 2, 2.1},
      {"phi2", phi2, Covy, 4, 5, 3, 1.5},      {"pi2", pi2, Vu, 3, 2, 0, 4.05},
      {"pi2", pi2, Vu, 3, 3, 0, 1.17},         {"pi2", pi2, Vu, 3, 4, 0, 1.08},
      {"pi2", pi2, Vu, 2, 3, 0, 1.16},         {"pi2", pi2, Covy, 2, 3, 1, 2.3},
      {"pi2", pi2, Covy, 3, 3, 1, 2.445},      {"pi2", pi2, Covy, 3, 4, 1, 1.905},
      {"pi2", pi2, Covy, 3, 4, 2, 1.65},       {"pi2", pi2, Covy, 3, 2, 1, 1.845},
      {"pi2", pi2, Covy, 5, 5, 3, 1.15625},    {"fe", fe, Vy, 1, 1, 0, 6},
      {"fe", fe, Vy, 1, 2, 0, 11},             {"fe", fe, Vy, 1, 3, 0, 18},
      {"rho0", rho0, Covy, 3, 5, 1, 1.22},     {"rho0", rho0, Covy, 3, 5, 2, 1.1},
      {"rho0", rho0, Covy, 4, 5, 3, 1},        {"rho0", rho0, Vz, 20, 9, 0, 1},
      {"negp", negp, Covy, 2, 2, 1, 1.2},
  };
  for (const auto& c : cases) {
    // Each case changes a fresh vector, so no change carries over into the next case.
    Vec x = simple_vector();
    c.apply(x);
    evaluate(x);
    const double got = c.what == Vz   ? prof().vz(c.a, c.y)
                       : c.what == Vu ? prof().vu(c.a, c.y)
                       : c.what == Vy ? prof().vy(c.a, c.y)
                                      : prof().covy(c.a, c.y, c.l);
    // Inputs such as 0.2 have no exact binary form, hence a tolerance here where other tests
    // compare exactly.
    EXPECT_NEAR(got, c.want, 1e-13) << c.change << " (" << c.a << ", " << c.y << ", " << c.l << ")";
  }
}

TEST_F(Model, CellsOutsideTheGridStayZero) {
  Vec x = simple_vector();
  // A large rho makes a covariance written outside the grid clearly nonzero.
  x[0] = 0.9;
  evaluate(x);
  for (int y = 1; y <= 23; ++y)
    for (int l = 1; l <= 25; ++l) EXPECT_EQ(prof().covy(1, y, l), 0.0);
  for (int a = 1; a <= 36; ++a)
    for (int l = 1; l <= 25; ++l) EXPECT_EQ(prof().covy(a, 1, l), 0.0);
  // A lag equal to the age cell or to the year index is the first one without an earlier
  // observation.
  EXPECT_EQ(prof().covy(3, 10, 3), 0.0);
  EXPECT_EQ(prof().covy(10, 2, 2), 0.0);
  // Year 23 reaches back 22 lags at most, so these planes stay empty in all 36 * 23 = 828 cells.
  for (int l = 23; l <= 25; ++l)
    for (int i = 0; i < 828; ++i) EXPECT_EQ(prof().moments.plane(l)[i], 0.0);
}

TEST_F(Model, PowersOfRhoInExtendedPrecision) {
  // Find a rho whose cube differs between extended and double arithmetic.
  double rho = 0;
  for (double r = 0.9; r < 0.99 && rho == 0; r += 0.000123) {
    // Rounds to double once, at the end, while r * r * r in double rounds after each product.
    const double ext = static_cast<double>(static_cast<long double>(r) * (static_cast<long double>(r) * r));
    if (ext != r * r * r) rho = r;
  }
  // Without such a rho the checks below could not tell the two arithmetics apart.
  ASSERT_NE(rho, 0.0);
  Vec x = simple_vector();
  x[0] = rho;
  x[3] = 0;  // no fixed effect: covy(a, y, l) = vz(a - l, y - l) * rho^l, vz(1, y) = 1
  evaluate(x);
  const long double r = rho, r2 = r * r, r4 = r2 * r2, r8 = r4 * r4;
  // From lag 3 on the transitory part adds nothing, so the covariance is the rounded power itself.
  // The order of the products follows the binary digits of the lag (3 = 1 + 2, 5 = 1 + 4, 11 = 1 +
  // 2 + 8) and can change the last bit.
  EXPECT_EQ(prof().covy(4, 4, 3), static_cast<double>(r * r2));
  EXPECT_NE(prof().covy(4, 4, 3), rho * rho * rho);
  EXPECT_EQ(prof().covy(6, 6, 5), static_cast<double>(r * r4));
  EXPECT_EQ(prof().covy(12, 12, 11), static_cast<double>(((r * r2) * r8)));
  // Lag 2 uses the double product.
  const double f0 = 0.0, veps = 1.0, theta2 = 0.1;
  // The grouping of the sum matters too, because the comparison is exact.
  EXPECT_EQ(prof().covy(3, 3, 2), (f0 + veps * theta2) + prof().vz(1, 1) * (rho * rho));
}

TEST_F(Model, YearOneIgnoresLaterFactors) {
  Vec x = simple_vector();
  x[0] = 0.8;
  evaluate(x);
  // A copy, because the next evaluate() overwrites the plane. Age runs fastest, so the first 36
  // values are year 1.
  std::vector<double> before(prof().moments.plane(0), prof().moments.plane(0) + 36);
  // x(31) is left alone because it is the transitory factor of year 1 itself.
  for (int i = 10; i <= 53; ++i)
    if (i != 31) x[i - 1] = 1.7 + i * 0.01;
  // NaN survives even a product with 0, so any use of b2 in year 1 would make the comparison fail.
  x[5] = std::nan("");  // b2: p(1) stays 1
  evaluate(x);
  for (int a = 1; a <= 36; ++a) EXPECT_EQ(prof().vy(a, 1), before[a - 1]) << a;
}

TEST_F(Model, LastYearsShareThePersistentFactor) {
  Vec x = simple_vector();
  // Age cell 1 has no past, so vz there is just the squared factor, 1.5^2 = 2.25, in both years.
  x[29] = 1.5;  // x(30)
  evaluate(x);
  EXPECT_EQ(prof().vz(1, 22), 2.25);
  EXPECT_EQ(prof().vz(1, 23), 2.25);
  x = simple_vector();
  x[52] = 1.5;  // x(53): only year 23
  evaluate(x);
  EXPECT_EQ(prof().vu(1, 22), 1.0);
  EXPECT_EQ(prof().vu(1, 23), 2.25);
}

TEST_F(Model, ResidualsWeightsAndDataProfiles) {
  const Vec x = simple_vector();
  evaluate(x);
  struct Weighted {
    Moment m;
    double weight;
  };
  // The weight is the square root of the count in single precision, so a count of 2 gives
  // 1.4142135381698608 and a count of 0 removes the moment from the objective.
  const Weighted ms[] = {
      {{5, 9, 0, 1, 4.0}, 1.0},
      {{5, 9, 1, 2, 1.9}, 1.4142135381698608},
      {{5, 4, 3, 10, 0.5}, 3.1622776985168457},
      {{6, 9, 0, 100, 2.0}, 10.0},
      {{3, 9, 3, 1000, 0.75}, 31.62277603149414},  // lag beyond the history: model 0
      {{7, 9, 0, 16777217, 3.5}, 4096.0},          // the count rounds to 2^24 first
      {{8, 9, 0, 0, 3.5}, 0.0},
  };
  std::vector<Moment> first;
  for (const auto& w : ms) first.push_back(w.m);
  const auto moments = moment_set(first);
  for (int k = 1; k <= 7; ++k) EXPECT_EQ(moments->weight(k), ms[k - 1].weight) << k;
  ObjFunction objective(*moments);
  const int m = 7;
  // One slot more than m, filled with a marker that shows a write past the last residual.
  std::vector<double> f(static_cast<std::size_t>(m) + 1, -99.0);
  objective.objfunction(m, 53, x.data(), f.data(), 1);
  EXPECT_EQ(f[0], 4.0 - prof().vy(5, 9));
  EXPECT_EQ(f[1], (1.9 - prof().covy(5, 9, 1)) * 1.4142135381698608);
  EXPECT_EQ(f[2], (0.5 - prof().covy(5, 4, 3)) * 3.1622776985168457);
  EXPECT_LT(f[2], 0.0);  // model above data: negative
  EXPECT_EQ(f[3], (2.0 - prof().vy(6, 9)) * 10.0);
  EXPECT_EQ(f[4], 0.75 * 31.62277603149414);
  EXPECT_EQ(f[5], (3.5 - prof().vy(7, 9)) * 4096.0);
  EXPECT_EQ(f[6], 0.0);
  EXPECT_EQ(f[7], -99.0);  // nothing past m
  // The objective fills profiles of its own, which must match model_profiles() byte for byte.
  EXPECT_EQ(std::memcmp(objective.profiles().moments.data(), prof().moments.data(), sizeof(LagCube)), 0);

  // The data profiles hold each moment's value in its cell and 0 where no moment is.
  const LagCube& data = moments->data_profiles();
  EXPECT_EQ(data(5, 9, 0), 4.0);
  EXPECT_EQ(data(5, 9, 1), 1.9);
  EXPECT_EQ(data(3, 9, 3), 0.75);
  EXPECT_EQ(data(1, 1, 1), 0.0);
  EXPECT_EQ(data(36, 23, 25), 0.0);

  // m = 0: no residual is touched, the profiles are still rewritten.
  ObjFunction fresh(*moments);
  f.assign(f.size(), -99.0);
  fresh.objfunction(0, 53, x.data(), f.data(), 1);
  EXPECT_EQ(f[0], -99.0);
  EXPECT_EQ(fresh.profiles().vy(5, 9), prof().vy(5, 9));
}

TEST_F(Model, SameResidualsOnAnyNumberOfThreads) {
  // Every moment of the grid, with uneven counts and data.
  const auto moments = moment_set({});
  const Vec x = starting_vector(makeguess());
  std::vector<double> one(7912), many(7912);
  ObjFunction objective(*moments);
  objective.set_team(1);
  objective.evaluate(x.data(), one.data());
  // 7912 does not divide evenly by 3, 7 or 16, so those teams get unequal shares.
  for (int t : {2, 3, 7, 16}) {
    objective.set_team(t);
    objective.evaluate(x.data(), many.data());
    // Comparing bytes also tells 0.0 from -0.0, which == would not.
    EXPECT_EQ(std::memcmp(one.data(), many.data(), one.size() * sizeof(double)), 0) << t << " threads";
  }
}

TEST(ResidualTeam, OneThreadUnlessTheLoopIsLarge) {
  EXPECT_EQ(residual_team(0), 1);
  EXPECT_EQ(residual_team(7912), 1);
  // The team for a large loop depends on the machine, so only its bounds are checked.
  const int big = residual_team(1 << 30);
  EXPECT_GE(big, 1);
  EXPECT_LE(big, omp_get_max_threads());
}
