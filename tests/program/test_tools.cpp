// Every tool's command line through the shared layer: --help and --version, an unknown
// option, an option twice in either form, and one failure of each tool's own with the
// status docs/status.md gives it.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "TestSupport.hpp"

using namespace testsupport;

namespace {

struct ToolCase {
  const char* name;
  const char* bin;
  std::vector<std::string> twice;  // one value option given as --name=VALUE, then --name VALUE
};

const std::vector<ToolCase> tools = {
    {"hhinc", HHINC_BIN, {"--solver=robust", "--solver", "robust"}},
    {"hhinc-sim", HHINC_SIM_BIN, {"--seed=1", "--seed", "2"}},
    {"hhinc-moments", HHINC_MOMENTS_BIN, {"--trim=1", "--trim", "2"}},
    {"hhinc-report", HHINC_REPORT_BIN, {"--panel=a", "--panel", "b"}},
    {"hhinc-boot", HHINC_BOOT_BIN, {"--seed=1", "--seed", "2"}},
    {"hhinc-montecarlo", HHINC_MC_BIN, {"--seeds=1", "--seeds", "2"}},
    {"hhinc-compare", HHINC_COMPARE_BIN, {"--jobs=1", "--jobs", "2"}},
};

}  // namespace

TEST(Tools, SameCommandLineInEveryTool) {
  TempDir dir;
  for (const ToolCase& t : tools) {
    const std::string name = t.name;
    Result r = run_program(t.bin, {"--help"}, dir.path());
    EXPECT_EQ(r.status, 0) << name;
    EXPECT_EQ(r.out.rfind("usage: " + name + " ", 0), 0u) << name << "\n" << r.out;
    EXPECT_EQ(r.err, "") << name;

    r = run_program(t.bin, {"--version"}, dir.path());
    EXPECT_EQ(r.status, 0) << name;
    EXPECT_EQ(r.out, name + " " + HHINC_VERSION + "\n");

    // Unknown before or after an argument: the same first line, then the usage.
    for (const std::vector<std::string>& args : {std::vector<std::string>{"--bogus", "x"}, {"x", "--bogus=1"}}) {
      r = run_program(t.bin, args, dir.path());
      EXPECT_EQ(r.status, 2) << name;
      EXPECT_EQ(r.err.rfind(name + ": unknown option --bogus\nusage: " + name + " ", 0), 0u) << name << "\n" << r.err;
      EXPECT_EQ(r.out, "") << name;
    }

    std::vector<std::string> args = t.twice;
    args.push_back("x");
    r = run_program(t.bin, args, dir.path());
    EXPECT_EQ(r.status, 2) << name;
    EXPECT_EQ(r.err.rfind(name + ": " + t.twice[1] + " given twice\n", 0), 0u) << name << "\n" << r.err;
  }
}

// A failure of each tool's own, on an empty directory or a study already there, with the
// status the tool's --help lists.
TEST(Tools, DocumentedStatusesOfEachTool) {
  TempDir dir;
  fs::create_directories(dir / "empty");
  simulate(dir / "study");
  write_file(dir / "a-file", "x\n");
  write_file(dir / "empty.csv", "");
  const std::string empty = (dir / "empty").string();
  const struct {
    const char* bin;
    std::vector<std::string> args;
    int status;
    const char* says;
  } cases[] = {
      {HHINC_BIN, {empty}, 29, "hhinc: error 29: file not found, channel 1"},
      {HHINC_BIN, {"--max-iterations", "5", empty}, 2, "give it with --solver robust"},
      {HHINC_SIM_BIN, {(dir / "study").string()}, 7, "give --force to write over it"},
      {HHINC_MOMENTS_BIN, {(dir / "none.csv").string(), empty}, 13, "none.csv: cannot open"},
      {HHINC_REPORT_BIN, {empty}, 11, "hhinc-report: no study here"},
      {HHINC_BOOT_BIN, {empty, "--replicates", "2"}, 11, "panel.json: cannot open"},
      {HHINC_BOOT_BIN, {empty}, 2, "--replicates is required"},
      {HHINC_MC_BIN, {"--fit", empty}, 11, "panel.json: cannot open"},
      {HHINC_SIM_BIN, {(dir / "a-file/s").string()}, 10, "a-file/s"},
      {HHINC_MOMENTS_BIN, {(dir / "empty.csv").string(), (dir / "m").string()}, 19, "empty.csv: no header row"},
      {HHINC_MC_BIN, {"--table", empty, "--seeds", "1"}, 8, "seed 1 (missing)"},
      {HHINC_COMPARE_BIN, {(dir / "study").string(), (dir / "a-file").string()}, 2, "a-file"},
  };
  for (const auto& c : cases) {
    const Result r = run_program(c.bin, c.args, dir.path());
    EXPECT_EQ(r.status, c.status) << c.bin << " " << join(c.args, " ") << "\n" << r.err;
    EXPECT_NE(r.err.find(c.says), std::string::npos) << c.bin << "\n" << r.err;
    const std::string help = run_program(c.bin, {"--help"}, dir.path()).out;
    char line[16];
    std::snprintf(line, sizeof line, "\n%4d  ", c.status);
    EXPECT_NE(help.find(line), std::string::npos) << c.bin << " --help does not list status " << c.status << "\n" << help;
  }
}
