// The simulator: a complete, reproducible moment set that the estimator reads back exactly.
#include <gtest/gtest.h>

#include <set>
#include <tuple>

#include "GetData.hpp"
#include "ObjFunction.hpp"
#include "SimTruth.hpp"
#include "TestSupport.hpp"
#include "platform/FpMode.hpp"

namespace fs = std::filesystem;
using namespace testsupport;
using namespace hhinc;

namespace {
// A study's moments, through the estimator's own loader.
std::unique_ptr<const Moments> load_study(const fs::path& study) { return getdata(study / "inputdata/hhinc"); }

// The "|" closes each file's text, so that bytes moved from the end of one file to the start of
// the next cannot give equal strings.
std::string inputs_of(const fs::path& study) {
  std::string all;
  for (const char* n : {"age.txt", "year.txt", "cov.txt", "lag.txt", "nobs.txt"})
    all += read_file(study / "inputdata/hhinc" / n) + "|";
  return all;
}
}  // namespace

TEST(Simulator, CompleteMomentSet) {
  TempDir dir;
  simulate(dir / "s", {"--seed", "3"});
  const auto moments = load_study(dir / "s");
  const MomentData& g = moments->data();
  std::set<std::tuple<int, int, int>> labels;
  int variances = 0;
  // The accessors count moments from 1.
  for (int k = 1; k <= 7912; ++k) {
    labels.insert({g.age(k), g.year(k), g.lag(k)});
    variances += g.lag(k) == 0;
    // The earlier observation must lie inside the grid in both age and year: age 5 in year 3
    // allows lags 0 to 2.
    EXPECT_LE(g.lag(k), std::min(g.age(k) - 1, g.year(k) - 1));
    EXPECT_GE(g.nobs(k), 20);
    EXPECT_LT(g.nobs(k), 1000);
  }
  // As many distinct labels as moments means that none is repeated. An age a in year y allows
  // min(a, y) lags, and the sum of that over 36 ages and 23 years is 7912, so the set has no gap
  // either.
  EXPECT_EQ(labels.size(), 7912u);
  // One lag-0 moment for each age and year: 36 * 23 = 828.
  EXPECT_EQ(variances, 828);
  EXPECT_TRUE(fs::is_directory(dir / "s/quilloutput/hhinc"));
  EXPECT_TRUE(fs::is_directory(dir / "s/run"));
  EXPECT_EQ(read_lines(dir / "s/truth.txt").size(), 53u);
}

TEST(Simulator, SeedsAndLayouts) {
  TempDir dir;
  simulate(dir / "a", {"--seed", "5"});
  simulate(dir / "b", {"--seed", "5"});
  simulate(dir / "c", {"--seed", "6"});
  EXPECT_EQ(inputs_of(dir / "a"), inputs_of(dir / "b"));
  EXPECT_NE(inputs_of(dir / "a"), inputs_of(dir / "c"));

  const auto first = load_study(dir / "a");
  // Copied into vectors so that == compares the values exactly. A layout may change the bytes of
  // the files but not a single digit of what is read.
  const std::vector<double> cov(first->data().cov.data(), first->data().cov.data() + 7912);
  const std::vector<int> nobs(first->data().nobs.data(), first->data().nobs.data() + 7912);
  for (const char* layout : {"oneline", "commas"}) {
    const fs::path s = dir / layout;
    simulate(s, {"--seed", "5", "--layout", layout});
    // Shows that the layout option took effect; with the same seed, nothing else can make the
    // files differ.
    EXPECT_NE(inputs_of(s), inputs_of(dir / "a"));
    const auto moments = load_study(s);
    const MomentData& g = moments->data();
    EXPECT_EQ(std::vector<double>(g.cov.data(), g.cov.data() + 7912), cov) << layout;
    EXPECT_EQ(std::vector<int>(g.nobs.data(), g.nobs.data() + 7912), nobs) << layout;
  }
  EXPECT_EQ(read_lines(dir / "oneline/inputdata/hhinc/age.txt").size(), 1u);
}

TEST(Simulator, ExactMomentsGiveZeroResiduals) {
  // The model is evaluated below in this process, so the mode has to be set here and before that
  // call. Without it, subnormal results would be kept instead of becoming 0.
  fpmode::set_flush_to_zero();
  TempDir dir;
  simulate(dir / "s", {"--noise", "0", "--shuffle", "--seed", "9"});
  const auto moments = load_study(dir / "s");
  const std::vector<double> truth = sim::builtin_truth();
  // Exact equality needs truth.txt to carry enough digits for a double to survive the trip through
  // text.
  for (std::size_t i = 0; i < 53; ++i) EXPECT_EQ(std::stod(read_lines(dir / "s/truth.txt")[i]), truth[i]);
  // Filled with 1 so that an entry evaluate leaves unwritten fails the test for 0.
  std::vector<double> f(7912, 1.0);
  ObjFunction(*moments).evaluate(truth.data(), f.data());
  for (int k = 0; k < 7912; ++k) ASSERT_EQ(f[static_cast<std::size_t>(k)], 0.0) << "moment " << k + 1;
}

TEST(Simulator, Arguments) {
  TempDir dir;
  std::string p52;
  // One value short of the 53 parameters, so the file is refused for its count and not for its
  // syntax.
  for (int i = 0; i < 52; ++i) p52 += "0.5,";
  write_file(dir / "p52.txt", p52);
  std::string p53;
  // Mixes the separators: ",0.4", then " 0.3" and a newline twice, and so on. The file starts with
  // a comma, which must not count as an empty first value.
  for (int i = 0; i < 53; ++i) p53 += (i % 3 ? " 0.3\n" : ",0.4");
  write_file(dir / "p53.txt", p53);
  struct Case {
    std::vector<std::string> args;
    int status;
  };
  // Status 2 marks a refused command line. The p53 file is valid alone, as the last case shows, so
  // with --start it is the combination that is refused.
  const std::vector<Case> cases = {
      {{"--help"}, 0},
      {{}, 2},
      {{"--noise"}, 2},
      {{"--noise", "-1", (dir / "x").string()}, 2},
      {{"--seed", "abc", (dir / "x").string()}, 2},
      {{"--layout", "tabs", (dir / "x").string()}, 2},
      {{"--bogus", (dir / "x").string()}, 2},
      {{"--start", "--params", (dir / "p53.txt").string(), (dir / "x").string()}, 2},
      {{"--params", (dir / "p52.txt").string(), (dir / "x").string()}, 2},
      {{"--params", (dir / "missing.txt").string(), (dir / "x").string()}, 2},
      {{"--params", (dir / "p53.txt").string(), (dir / "ok").string()}, 0},
  };
  for (const auto& c : cases) {
    const Result r = run_program(HHINC_SIM_BIN, c.args, dir.path());
    EXPECT_EQ(r.status, c.status) << (c.args.empty() ? "" : c.args[0]) << r.err;
    if (c.status == 2) {
      EXPECT_NE(r.err.find("usage: hhinc-sim"), std::string::npos);
    }
  }
  EXPECT_NE(run_program(HHINC_SIM_BIN, {"--help"}, dir.path()).out.find("--layout"), std::string::npos);
  // The first value, 0.4, follows the leading comma of p53.txt.
  EXPECT_EQ(std::stod(read_lines(dir / "ok/truth.txt")[0]), 0.4);
  // The refused cases that name a directory name x, so its absence shows that arguments are
  // checked before anything is created.
  EXPECT_FALSE(fs::exists(dir / "x"));
}
