// Standard errors clustered by household on cases with a known answer: a household's
// influence is the derivative of the moments in its weight; households that enter one
// moment each give the heteroskedasticity-robust form with each moment's own sampling
// variance; a linear model through the
// same code path gives the textbook cluster sandwich, with and without full rank.
#include <gtest/gtest.h>

#include <Eigen/Dense>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <map>
#include <omp.h>
#include <optional>
#include <algorithm>
#include <memory>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "GetData.hpp"
#include "Moments.hpp"
#include "SimTruth.hpp"
#include "Normals.hpp"
#include "TestSupport.hpp"
#include "fit/ModelJacobian.hpp"
#include "moments/Influence.hpp"
#include "moments/MomentBuilder.hpp"
#include "moments/Panel.hpp"
#include "report/Inference.hpp"
#include "report/PanelErrors.hpp"
#include "sim/PanelSim.hpp"

namespace fs = std::filesystem;
using namespace testsupport;
using namespace hhinc;
using moments::Centering;
using moments::MomentOptions;
using moments::PanelMoments;
using moments::nmoments;

namespace {

struct Row {
  long id;
  int year, age;
  double value, weight;
};

// The rows as CSV with a weight column w; the weights of household `scaled` times factor.
std::string csv_of(const std::vector<Row>& rows, long scaled = -1, double factor = 1) {
  std::string s = "id,year,age,value,w\n";
  char t[128];
  for (const Row& r : rows) {
    const double w = r.id == scaled ? r.weight * factor : r.weight;
    std::snprintf(t, sizeof t, "%ld,%d,%d,%.17g,%.17g\n", r.id, r.year, r.age, r.value, w);
    s += t;
  }
  return s;
}

moments::PanelRead read_weighted(const std::string& csv) {
  moments::PanelOptions o;
  o.weight = "w";
  return moments::read_panel_text(csv, o, "fixture.csv");
}

std::uint64_t mix(std::uint64_t z) {
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}
double unit(std::uint64_t z) { return static_cast<double>(mix(z) >> 11) * 0x1.0p-53; }

// A fixed weight in [0.5, 2) for each row, 0 for about one row in 12.
double row_weight(long id, int year) {
  const std::uint64_t key = static_cast<std::uint64_t>(id) * 1000 + static_cast<std::uint64_t>(year);
  if (mix(key + 0x51) % 12 == 0) return 0;
  return 0.5 + 1.5 * unit(key);
}


// A simulated panel's rows (attrition 0.1) with row_weight's weights; age(row) gives
// each row's age.
template <class Age>
std::vector<Row> simulated_rows(std::int64_t households, std::uint64_t seed, Age&& age) {
  std::vector<Row> rows;
  sim::PanelSimOptions o;
  o.households = households;
  o.seed = seed;
  o.attrition = 0.1;
  sim::simulate_panel(sim::builtin_truth(), o, [&](const sim::PanelRow& r) {
    const long id = static_cast<long>(r.id);
    rows.push_back({id, r.year, age(r), r.value, row_weight(id, r.year)});
  });
  return rows;
}

// ---------------------------------------------------------------------------------------
// Household h's influence phi_h[k] is d m_k / d eps at eps = 0 when h's weights are
// scaled by (1 + eps): the moment's linearisation in that household, for each centering
// and divisor. 348 simulated households, six per cohort, so that every populated moment
// has a few pairs (with the divisor n - 1 a moment of two pairs does not depend on their
// weights at all, so its influence is 0 and shows nothing); attrition leaves some
// histories short, and about one row in 12 weighs 0.
//
// Tolerance. m(eps) is a ratio of sums linear in eps (the divisor W - Q / W too, to
// second order), so the central difference's truncation error is about
// (w_h / W)^2 eps^2 |phi| <= 1e-10 |phi| at eps = 1e-5. Each moment sums at most a
// handful of pairs of values below 3 in size (products below 10) in two passes, so each
// evaluation is off by at most about 100 ulp of 10, 2e-13; over 2 eps that is 1e-8. The
// weights w (1 +- eps) are rounded once when written, a relative 1e-16 / eps = 1e-11 of
// phi. Bound: 5e-8. The influences themselves are of order 0.01 to 1: a missing "- m"
// term, W in place of w / W, the other centering or the other divisor's shrink factor
// misses by far more.
TEST(Influence, IsTheDerivativeInTheHouseholdsWeight) {
  const std::vector<Row> rows = simulated_rows(348, 21, [](const sim::PanelRow& r) { return r.age; });
  const moments::PanelRead base = read_weighted(csv_of(rows));
  ASSERT_EQ(base.panel.households(), 348u);
  constexpr double eps = 1e-5, tolerance = 5e-8;

  struct Case {
    const char* name;
    Centering center;
    moments::Divisor divisor;
    int min_pairs;
  } cases[] = {
      {"--center cell", Centering::cell, moments::Divisor::pairs_minus_one, 2},
      {"--center cell --divisor n", Centering::cell, moments::Divisor::pairs, 1},
      {"--center cell --min-pairs 4", Centering::cell, moments::Divisor::pairs_minus_one, 4},
      {"--center none", Centering::none, moments::Divisor::pairs_minus_one, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MomentOptions mo;
    mo.center = c.center;
    mo.divisor = c.divisor;
    mo.min_pairs = c.min_pairs;
    const PanelMoments set = moments::build_moments(base.panel, mo);
    // Household 1 (cohort 0) has one row only; the five others enter the most moments.
    std::vector<std::pair<int, std::size_t>> by_entries;
    for (std::size_t h = 1; h < base.panel.households(); ++h) {
      int n = 0;
      moments::for_each_influence(base.panel, mo, set, h, [&](int, double) { ++n; });
      by_entries.push_back({-n, h});
    }
    std::sort(by_entries.begin(), by_entries.end());
    std::vector<std::size_t> chosen = {0};
    for (int i = 0; i < 5; ++i) chosen.push_back(by_entries[static_cast<std::size_t>(i)].second);
    for (const std::size_t h : chosen) {
      SCOPED_TRACE("household " + base.panel.id(h));
      const long id = std::stol(base.panel.id(h));
      const PanelMoments up = moments::build_moments(read_weighted(csv_of(rows, id, 1 + eps)).panel, mo);
      const PanelMoments down = moments::build_moments(read_weighted(csv_of(rows, id, 1 - eps)).panel, mo);
      ASSERT_EQ(up.count, set.count);
      std::vector<double> phi(nmoments, 0.0);
      std::vector<int> times(nmoments, 0);
      moments::for_each_influence(base.panel, mo, set, h, [&](int k, double v) {
        phi[static_cast<std::size_t>(k)] += v;
        ++times[static_cast<std::size_t>(k)];
      });
      double largest = 0;
      int entered = 0;
      for (std::size_t k = 0; k < static_cast<std::size_t>(nmoments); ++k) {
        EXPECT_LE(times[k], 1) << "moment " << k << " reported twice";
        if (set.count[k] == 0) {
          EXPECT_EQ(times[k], 0) << "moment " << k << " is written with count 0";
        }
        entered += times[k];
        const double derivative = (up.value[k] - down.value[k]) / (2 * eps);
        largest = std::max(largest, std::fabs(phi[k]));
        EXPECT_NEAR(derivative, phi[k], tolerance) << "moment " << k;
      }
      if (h != 0) {
        EXPECT_GE(entered, 20);
        EXPECT_GT(largest, 1e-2) << "a fixture where the influence is negligible shows nothing";
      }
    }
  }
}

// ---------------------------------------------------------------------------------------
// The clustered meat against its definition, sum_h (A' phi_h)(A' phi_h)' summed here
// household by household in panel order, on 6,000 households (two blocks of households,
// 24 runs of 256 in each): simulated ones, whose cohorts interleave in id order, with
// attrition and weights; and the same with every row's age drawn at random, so that a
// household's pairs fall on scattered moments. Equal to rounding, and to the last bit on
// one thread and on four.
//
// Bound. Both sides sum the same products in other orders: each score g_h is a sum of
// at most a few hundred terms phi a, each meat entry a sum over 6,000 households, so an
// entry is off by at most about (300 + 6000) u sum_h |g_hi g_hj| <= 1e-12 sqrt(M_ii M_jj)
// (Cauchy-Schwarz; u = 1.1e-16). Tested at 1e-10 of that scale. A household left out or
// counted twice, a pair on the wrong moment or dropped, a run of households skipped moves
// entries by 1e-4 of it or more (6,000 households of comparable size).
TEST(ClusterMeat, IsTheSumOverHouseholdsOnAnyNumberOfThreads) {
  struct Case {
    const char* name;
    bool ages_at_random;
  } cases[] = {{"simulated cohorts", false}, {"ages at random", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<Row> rows = simulated_rows(6000, 8, [&](const sim::PanelRow& r) {
      const auto key = static_cast<std::uint64_t>(r.id) * 64 + static_cast<std::uint64_t>(r.year);
      return c.ages_at_random ? 25 + static_cast<int>(mix(key) % 36) : r.age;
    });
    const moments::PanelRead read = read_weighted(csv_of(rows));
    const moments::Panel& panel = read.panel;
    ASSERT_EQ(panel.households(), 6000u);
    const MomentOptions mo;
    const PanelMoments set = moments::build_moments(panel, mo);

    std::mt19937_64 gen(3);
    std::normal_distribution<double> draw;
    Eigen::MatrixXd a(nmoments, 7);
    for (Eigen::Index i = 0; i < a.rows(); ++i)
      for (Eigen::Index j = 0; j < a.cols(); ++j) a(i, j) = draw(gen);
    a.row(17).setZero();

    Eigen::MatrixXd want = Eigen::MatrixXd::Zero(a.cols(), a.cols());
    std::size_t pairs = 0;
    for (std::size_t h = 0; h < panel.households(); ++h) {
      Eigen::VectorXd g = Eigen::VectorXd::Zero(a.cols());
      moments::for_each_influence(panel, mo, set, h, [&](int k, double phi) {
        g += phi * a.row(k).transpose();
        ++pairs;
      });
      want += g * g.transpose();
    }
    EXPECT_GT(pairs, 100000u);

    const int threads = omp_get_max_threads();
    omp_set_num_threads(1);
    const Eigen::MatrixXd one = moments::cluster_meat(panel, mo, set, a);
    omp_set_num_threads(4);
    const Eigen::MatrixXd four = moments::cluster_meat(panel, mo, set, a);
    omp_set_num_threads(threads);

    ASSERT_EQ(one.rows(), a.cols());
    ASSERT_EQ(one.cols(), a.cols());
    for (Eigen::Index i = 0; i < a.cols(); ++i)
      for (Eigen::Index j = 0; j < a.cols(); ++j) {
        EXPECT_NEAR(one(i, j), want(i, j), 1e-10 * std::sqrt(want(i, i) * want(j, j))) << i << ", " << j;
        EXPECT_EQ(one(i, j), one(j, i)) << i << ", " << j;
        EXPECT_EQ(one(i, j), four(i, j)) << i << ", " << j;
      }
  }
}

// ---------------------------------------------------------------------------------------
// Households with one row each: each enters the variance of its own (age cell, year)
// and nothing else, so the clustered meat A' (sum_h phi_h phi_h') A is diagonal in the
// moments: sum_k S_k^2 (sum_{h in k} phi_hk^2) a_k a_k' = A' diag(S_k^2 sum phi^2) A.

// n(a, y) households in cell a of year y, 0 to 5 of them: some moments have no pairs,
// some a single household (written with count 0, or with --divisor n and --min-pairs 1
// a moment whose influence is 0).
int households_in(int a, int y) { return (7 * a + 3 * y) % 6; }

std::vector<Row> one_row_each(bool weighted) {
  std::vector<Row> rows;
  long id = 0;
  Normals normal(99);
  for (int y = 1; y <= param::nyears; ++y)
    for (int a = 1; a <= param::nages; ++a)
      for (int i = 0; i < households_in(a, y); ++i) {
        ++id;
        rows.push_back({id, 1986 + y, 24 + a, 0.3 * a / 36.0 + 0.5 * normal(), weighted ? row_weight(id, y) : 1.0});
      }
  return rows;
}

// sum over the households of moment k of phi_hk^2, from the rows directly: with
// D = W - Q / W, m = sum w d^2 / D and phi = w / D (d^2 - m (1 - 2 w / W + Q / W^2));
// with D = W, phi = w / W (d^2 - m).
std::map<std::pair<int, int>, double> variance_by_cell(const std::vector<Row>& rows, Centering center,
                                                       bool minus_one) {
  struct Cell {
    std::vector<std::pair<double, double>> xw;
  };
  std::map<std::pair<int, int>, Cell> cells;
  for (const Row& r : rows)
    if (r.weight > 0) cells[{r.age - 24, r.year - 1986}].xw.push_back({r.value, r.weight});
  std::map<std::pair<int, int>, double> out;
  for (const auto& [key, c] : cells) {
    if (minus_one && c.xw.size() < 2) continue;  // count 0: no influence
    double W = 0, Q = 0, mean = 0;
    for (const auto& [x, w] : c.xw) W += w, Q += w * w, mean += w * x;
    mean /= W;
    const double D = minus_one ? W - Q / W : W;
    const auto product = [&](double x) { return center == Centering::cell ? (x - mean) * (x - mean) : x * x; };
    double m = 0;
    for (const auto& [x, w] : c.xw) m += w * product(x);
    m /= D;
    double s = 0;
    for (const auto& [x, w] : c.xw) {
      const double phi = minus_one ? w / D * (product(x) - m * (1 - 2 * w / W + Q / (W * W))) : w / W * (product(x) - m);
      s += phi * phi;
    }
    out[key] = s;
  }
  return out;
}

struct FileStudy {
  std::unique_ptr<const Moments> moments;
  std::optional<report::StudyPanel> panel;
};

// The rows as a study made by hhinc-moments, loaded as the report loads it.
FileStudy file_study(const TempDir& dir, const std::vector<Row>& rows, const std::vector<std::string>& options) {
  const fs::path csv = dir / "panel.csv", study = dir / "study";
  write_file(csv, csv_of(rows));
  std::vector<std::string> args = options;
  args.push_back(csv.string());
  args.push_back(study.string());
  const Result r = run_program(HHINC_MOMENTS_BIN, args, dir.path());
  EXPECT_EQ(r.status, 0) << r.err;
  FileStudy s;
  s.moments = getdata(study / "inputdata/hhinc");
  std::string why_not;
  s.panel = report::load_study_panel(study, s.moments->data(), why_not);
  EXPECT_TRUE(s.panel.has_value()) << why_not;
  return s;
}

// Known answer to rounding: the meat summed household by household (in blocks, over
// residual rows in any order) is the diagonal form, and standard_errors turns it into
// the sandwich (J'J)^-1 J' D J (J'J)^-1 of the textbook.
TEST(OneMomentPerHousehold, MeatIsTheDiagonalOfEachMomentsVariance) {
  struct Case {
    const char* name;
    bool weighted;
    Centering center;
    bool minus_one;  // the divisor W - Q / W; else W, with single pairs kept
    std::vector<std::string> options;
  } cases[] = {
      {"centered, unweighted", false, Centering::cell, true, {}},
      {"centered, weighted", true, Centering::cell, true, {"--weight", "w"}},
      {"centered, weighted, divisor n", true, Centering::cell, false, {"--weight", "w", "--divisor", "n", "--min-pairs", "1"}},
      {"not centered, weighted", true, Centering::none, false, {"--weight", "w", "--center", "none", "--min-pairs", "1"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::vector<Row> rows = one_row_each(c.weighted);
    const FileStudy s = file_study(dir, rows, c.options);
    ASSERT_TRUE(s.panel.has_value());
    const auto variance = variance_by_cell(rows, c.center, c.minus_one);

    // The residual rows: the moments with a count, last first, so that a row taken for
    // its moment's position would show.
    std::vector<int> used;
    for (int k = s.moments->count(); k >= 1; --k)
      if (s.moments->data().nobs(k) > 0) used.push_back(k - 1);
    const auto m = static_cast<Eigen::Index>(used.size());
    ASSERT_GT(m, 400);
    std::mt19937_64 gen(5);
    std::normal_distribution<double> draw;  // any fixed matrices will do
    Eigen::MatrixXd jac(m, 6);
    Eigen::VectorXd f(m);
    for (Eigen::Index i = 0; i < m; ++i) {
      for (Eigen::Index j = 0; j < jac.cols(); ++j) jac(i, j) = draw(gen);
      f(i) = draw(gen);
    }
    Eigen::VectorXd d(m);
    int single = 0;
    for (Eigen::Index i = 0; i < m; ++i) {
      const int k = used[static_cast<std::size_t>(i)] + 1;
      const auto& data = s.moments->data();
      ASSERT_EQ(data.lag(k), 0) << "a household entered a lagged moment";
      const double S = fit::moment_weight(data.nobs(k));
      d(i) = S * S * variance.at({data.age(k), data.year(k)});
      single += data.nobs(k) == 1;
    }
    // Cells of one household are in the fixture: kept with the divisor n, else written
    // with count 0 (rows with weight 0 aside, 1 in 6 of the cells holds one household).
    if (c.minus_one) EXPECT_EQ(single, 0);
    else EXPECT_GT(single, 10);

    const report::ClusterMeat meat = report::household_cluster_meat(*s.panel, *s.moments, used);
    const Eigen::MatrixXd got = meat(jac);
    const Eigen::MatrixXd want = jac.transpose() * d.asDiagonal() * jac;
    EXPECT_LE((got - want).cwiseAbs().maxCoeff(), 1e-12 * want.cwiseAbs().maxCoeff());

    const report::StandardErrors se = report::standard_errors(jac, f, meat);
    ASSERT_EQ(se.rank, 6);
    const Eigen::MatrixXd bread = (jac.transpose() * jac).inverse();
    const Eigen::MatrixXd sandwich = bread * want * bread;
    for (int j = 0; j < 6; ++j)
      EXPECT_NEAR(se.clustered[static_cast<std::size_t>(j)] / std::sqrt(sandwich(j, j)), 1.0, 1e-10) << j;
  }
}


// ---------------------------------------------------------------------------------------
// A linear model y = X b + e with errors correlated within 40 clusters, through
// standard_errors with the meat of the known cluster residuals: the clustered errors
// are the textbook (X'X)^-1 sum_c X_c' e_c e_c' X_c (X'X)^-1, the robust and classical
// ones theirs, to 1e-10 relative. Columns on scales 1e-3 to 1e3 exercise the unit
// scaling. With a column that adds no direction the kept columns' errors are those of
// the model without it, and the parameters it confounds have none.
TEST(LinearModel, TextbookClusterSandwichThroughTheKeptColumns) {
  constexpr int nobs = 400, clusters = 40;
  std::mt19937_64 gen(17);
  std::normal_distribution<double> draw;
  std::vector<int> cluster(nobs);
  Eigen::MatrixXd x(nobs, 4);
  Eigen::VectorXd e(nobs);
  std::vector<double> effect(clusters);
  for (double& v : effect) v = draw(gen);
  for (int i = 0; i < nobs; ++i) {
    cluster[static_cast<std::size_t>(i)] = (i * 7) % clusters;  // interleaved: clusters are not row blocks
    const double common = effect[static_cast<std::size_t>(cluster[static_cast<std::size_t>(i)])];
    x(i, 0) = 1;
    x(i, 1) = 1e3 * (draw(gen) + 0.5 * common);
    x(i, 2) = 1e-3 * draw(gen);
    x(i, 3) = draw(gen) + common;
    e(i) = (0.5 + std::fabs(x(i, 3))) * draw(gen) + common;  // heteroskedastic, clustered
  }

  // The textbook errors of the columns `keep` of x.
  struct Textbook {
    std::vector<double> classical, robust, clustered;
  };
  const auto textbook = [&](const std::vector<int>& keep) {
    Eigen::MatrixXd xk(nobs, static_cast<Eigen::Index>(keep.size()));
    for (std::size_t j = 0; j < keep.size(); ++j) xk.col(static_cast<Eigen::Index>(j)) = x.col(keep[j]);
    const Eigen::MatrixXd inv = (xk.transpose() * xk).inverse();
    Eigen::MatrixXd hc = Eigen::MatrixXd::Zero(xk.cols(), xk.cols()), cl = hc;
    std::vector<Eigen::VectorXd> score(clusters, Eigen::VectorXd::Zero(xk.cols()));
    for (int i = 0; i < nobs; ++i) {
      const Eigen::VectorXd g = xk.row(i).transpose() * e(i);
      hc += g * g.transpose();
      score[static_cast<std::size_t>(cluster[static_cast<std::size_t>(i)])] += g;
    }
    for (const auto& g : score) cl += g * g.transpose();
    const double s2 = e.squaredNorm() / static_cast<double>(nobs - xk.cols());
    const Eigen::MatrixXd vr = inv * hc * inv, vc = inv * cl * inv;
    Textbook t;
    for (Eigen::Index j = 0; j < xk.cols(); ++j) {
      t.classical.push_back(std::sqrt(s2 * inv(j, j)));
      t.robust.push_back(std::sqrt(vr(j, j)));
      t.clustered.push_back(std::sqrt(vc(j, j)));
    }
    return t;
  };

  struct Case {
    const char* name;
    int extra;  // -1: none; else the column added: 4 zero, 5 a copy of x3, 6 = x1 / 1e3 + 1e3 x2
    std::vector<int> unidentified;  // of the 5 columns (x and the extra one)
  } cases[] = {
      {"full rank", -1, {}},
      {"a zero column", 4, {4}},
      {"a copy of a column", 5, {3, 4}},
      {"a combination of two columns", 6, {1, 2, 4}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Eigen::MatrixXd jac = x;
    if (c.extra >= 0) {
      jac.conservativeResize(Eigen::NoChange, 5);
      jac.col(4) = c.extra == 4 ? Eigen::VectorXd::Zero(nobs)
                                : c.extra == 5 ? Eigen::VectorXd(x.col(3)) : Eigen::VectorXd(x.col(1) / 1e3 + 1e3 * x.col(2));
    }
    const report::ClusterMeat meat = [&](const Eigen::MatrixXd& columns) {
      EXPECT_EQ(columns.rows(), nobs);
      std::vector<Eigen::VectorXd> g(clusters, Eigen::VectorXd::Zero(columns.cols()));
      for (int i = 0; i < nobs; ++i) g[static_cast<std::size_t>(cluster[static_cast<std::size_t>(i)])] += columns.row(i).transpose() * e(i);
      Eigen::MatrixXd sum = Eigen::MatrixXd::Zero(columns.cols(), columns.cols());
      for (const auto& v : g) sum += v * v.transpose();
      return sum;
    };
    const report::StandardErrors se = report::standard_errors(jac, e, meat);
    const int n = static_cast<int>(jac.cols());
    EXPECT_EQ(se.rank, 4);
    std::vector<int> identified;
    for (int j = 0; j < n; ++j) {
      const bool expect = std::find(c.unidentified.begin(), c.unidentified.end(), j) == c.unidentified.end();
      EXPECT_EQ(se.identified[static_cast<std::size_t>(j)], expect) << "column " << j;
      if (expect) identified.push_back(j);
      else EXPECT_TRUE(std::isnan(se.clustered[static_cast<std::size_t>(j)])) << "column " << j;
    }
    // The identified ones as in the model of the four columns of x, whichever column of
    // a dependent set was dropped.
    const Textbook t = textbook({0, 1, 2, 3});
    for (const int j : identified) {
      const auto at = static_cast<std::size_t>(j);
      EXPECT_NEAR(se.clustered[at] / t.clustered[at], 1.0, 1e-10) << "column " << j;
      EXPECT_NEAR(se.robust[at] / t.robust[at], 1.0, 1e-10) << "column " << j;
      EXPECT_NEAR(se.classical[at] / t.classical[at], 1.0, 1e-10) << "column " << j;
    }
    // Clustering matters here: the intercept's clustered error is not its robust one.
    EXPECT_GT(se.clustered[0] / se.robust[0], 1.5);
  }
}

// The ends of the rank: a Jacobian without a direction keeps no column and gives no
// error, and the meat is asked for none; full rank drops none. (Both once solved with an
// empty side, which UndefinedBehaviorSanitizer stops.)
TEST(LinearModel, NoColumnKeptAndNoneDropped) {
  const Eigen::VectorXd f = Eigen::VectorXd::LinSpaced(6, -1.0, 1.5);
  int asked = -1;
  const report::ClusterMeat meat = [&](const Eigen::MatrixXd& columns) {
    asked = static_cast<int>(columns.cols());
    return Eigen::MatrixXd(columns.transpose() * f * f.transpose() * columns);
  };
  const report::StandardErrors none = report::standard_errors(Eigen::MatrixXd::Zero(6, 3), f, meat);
  EXPECT_EQ(none.rank, 0);
  EXPECT_FALSE(none.full_rank);
  EXPECT_EQ(asked, 0);
  EXPECT_DOUBLE_EQ(none.s2, f.squaredNorm() / 6);
  for (std::size_t j = 0; j < 3; ++j) {
    EXPECT_FALSE(none.identified[j]);
    EXPECT_TRUE(std::isnan(none.classical[j]) && std::isnan(none.robust[j]) && std::isnan(none.clustered[j]));
  }

  // One cluster holding every residual: its meat is (J'f)(J'f)'.
  Eigen::MatrixXd jac(6, 2);
  jac << 1, 0, 1, 1, 1, 2, 1, 3, 1, 4, 1, 5;
  const report::StandardErrors full = report::standard_errors(jac, f, meat);
  EXPECT_EQ(full.rank, 2);
  EXPECT_TRUE(full.full_rank);
  EXPECT_EQ(asked, 2);
  const Eigen::MatrixXd bread = (jac.transpose() * jac).inverse();
  const Eigen::VectorXd g = jac.transpose() * f;
  const Eigen::MatrixXd v = bread * g * g.transpose() * bread;
  for (int j = 0; j < 2; ++j)
    EXPECT_NEAR(full.clustered[static_cast<std::size_t>(j)] / std::sqrt(v(j, j)), 1.0, 1e-12) << j;
}

}  // namespace
