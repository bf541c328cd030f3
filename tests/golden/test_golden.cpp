// Reference runs: stdout and the 77 result files, byte for byte, for the shipped sample
// and two simulated studies, on one thread and on thirteen, with the default solver and
// with cminpack's lmdif1 (which must give the same bytes). The references were written
// by a build whose output was checked against an independent implementation; any change
// that moves one bit of them is a fault.
#include <gtest/gtest.h>

#include "TestSupport.hpp"

namespace fs = std::filesystem;
using namespace testsupport;

namespace {

const fs::path golden_root = fs::path(HHINC_SOURCE_DIR) / "tests/golden";

struct Case {
  const char* name;  // folder under tests/golden
  const char* threads;
  const char* solver = nullptr;  // --solver NAME, or the default
};

void PrintTo(const Case& c, std::ostream* os) {
  *os << c.name << " on " << c.threads << " threads";
  if (c.solver) *os << " with --solver " << c.solver;
}

class Golden : public ::testing::TestWithParam<Case> {};

TEST_P(Golden, RunMatchesReferenceBytes) {
  const Case c = GetParam();
  const fs::path ref = golden_root / c.name;
  TempDir dir;
  const fs::path study = dir / "study";
  fs::create_directories(study / "quilloutput/hhinc");
  fs::create_directories(study / "run");
  fs::create_directories(study / "inputdata");
  fs::copy(ref / "inputdata", study / "inputdata/hhinc", fs::copy_options::recursive);

  std::vector<std::string> args;
  if (c.solver) args = {"--solver", c.solver};
  const Result r = run_program(HHINC_BIN, args, study / "run", false, {std::string("OMP_NUM_THREADS=") + c.threads});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, read_file(ref / "stdout.txt"));

  const auto got = results_of(study);
  std::map<std::string, std::string> want;
  for (const auto& e : fs::directory_iterator(ref / "results")) want[e.path().filename().string()] = read_file(e.path());
  ASSERT_EQ(want.size(), 77u);
  ASSERT_EQ(got.size(), want.size());
  for (const auto& [name, text] : want) {
    const auto it = got.find(name);
    ASSERT_NE(it, got.end()) << name << " not written";
    EXPECT_TRUE(it->second == text) << name << " differs from the reference";
  }
}

INSTANTIATE_TEST_SUITE_P(Studies, Golden,
                         ::testing::Values(Case{"sample", "1"}, Case{"sample", "13"}, Case{"noisy-shuffled", "1"},
                                           Case{"noisy-shuffled", "13"}, Case{"exact-oneline", "1"},
                                           Case{"exact-oneline", "13"}, Case{"sample", "1", "cminpack"},
                                           Case{"noisy-shuffled", "13", "cminpack"},
                                           Case{"exact-oneline", "1", "cminpack"}),
                         [](const auto& info) {
                           std::string n = std::string(info.param.name) + "_" + info.param.threads + "_threads";
                           if (info.param.solver) n += std::string("_") + info.param.solver;
                           for (char& ch : n)
                             if (ch == '-') ch = '_';
                           return n;
                         });

}  // namespace
