// Whole runs of the estimator in study directories: results, exit statuses, diagnostics,
// and what stays on disk after a failure.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <functional>
#include <map>

#include "TestSupport.hpp"

namespace fs = std::filesystem;
using namespace testsupport;

namespace {

const char* const input_names[] = {"age.txt", "year.txt", "cov.txt", "lag.txt", "nobs.txt"};

// The order matters as well as the set: OutputFailures takes an index into this list as the number
// of files finished before a failure, so the fixed names must stand in the order the estimator
// writes them. For example, vfe.txt is at index 10 and Vy.txt at index 14.
std::vector<std::string> result_names() {
  std::vector<std::string> names = {"rho.txt",  "theta1.txt", "theta2.txt",      "omega.txt",    "covph.txt",
                                    "vph.txt",  "varalpha.txt", "vareta.txt",    "vareps_vec.txt", "veta.txt",
                                    "vfe.txt",  "vepsage.txt", "vepsyear.txt",   "veps.txt",     "Vy.txt",
                                    "Vz.txt",   "Vu.txt",     "dataVy.txt",      "dbscalepers.txt", "b0.txt",
                                    "b1.txt",   "b2.txt",     "b3.txt",          "b4.txt",       "pi.txt",
                                    "phi.txt",  "dbscalefe.txt"};
  // Two files for each of 25 lags make 50, which with the 27 fixed names gives the 77 files the
  // complete run is checked for.
  for (int l = 1; l <= 25; ++l) {
    names.push_back("COVy" + std::to_string(l) + ".txt");
    names.push_back("dataCOVy" + std::to_string(l) + ".txt");
  }
  return names;
}

// Keyed by file name, so two snapshots compare equal whatever order the directory is listed in,
// and an extra or absent file shows up as well as a changed byte.
std::map<std::string, std::string> results_of(const fs::path& study) {
  std::map<std::string, std::string> files;
  for (const auto& e : fs::directory_iterator(study / "quilloutput/hhinc"))
    files[e.path().filename().string()] = read_file(e.path());
  return files;
}

// std::stod skips the leading blanks and stops at the padding after the digits, so the fixed-width
// line needs no trimming. A file without a number makes it throw, which fails the test.
double scalar(const fs::path& study, const std::string& name) {
  return std::stod(read_file(study / "quilloutput/hhinc" / name));
}

// A study at the estimator's starting vector with exact moments: the solver stops at once.
class Run : public ::testing::Test {
protected:
  // The simulator runs once for the suite. Tests must leave this tree as it is, because each one
  // starts from a copy of it.
  static void SetUpTestSuite() {
    base_ = new TempDir;
    simulate(base_->path() / "start", {"--start", "--noise", "0"});
  }
  static void TearDownTestSuite() { delete base_; }

  void SetUp() override { fs::copy(base_->path() / "start", study(), fs::copy_options::recursive); }

public:
  // These three are public because the case tables call them through a const Run&. A test body is
  // a member of a class derived from Run, and C++ refuses it protected access through a reference
  // to the base.
  fs::path study() const { return dir_.path() / "study"; }
  fs::path input(const char* name) const { return study() / "inputdata/hhinc" / name; }
  fs::path output() const { return study() / "quilloutput/hhinc"; }

protected:

  static TempDir* base_;
  // GoogleTest builds a new fixture object for each test, so every test works in a directory of
  // its own.
  TempDir dir_;
};
TempDir* Run::base_ = nullptr;

}  // namespace

TEST_F(Run, CompleteRunWritesEveryFile) {
  const Result r = run_estimator(study());
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, " info is            4\n");  // residuals all 0 at the start: nothing to improve
  EXPECT_EQ(r.err, "");
  const auto files = results_of(study());
  const auto names = result_names();
  // The expected names are all different, so 77 files together with each name being found also
  // rules out any unexpected file.
  ASSERT_EQ(files.size(), 77u);
  for (const auto& n : names) {
    ASSERT_TRUE(files.count(n)) << n;
    const auto lines = read_lines(output() / n);
    // The default is a single number on one line of 24 characters; the tables below override it. A
    // row of 368 characters is 23 year columns of 16, and the 36 rows are age cells.
    std::size_t rows = 1, width = 24;
    if (n == "vareps_vec.txt" || n == "vepsage.txt") rows = 36, width = 16;
    else if (n.find("COVy") != std::string::npos || n == "veps.txt" || n == "Vy.txt" || n == "Vz.txt" ||
             n == "Vu.txt" || n == "dataVy.txt")
      rows = 36, width = 368;
    else if (n == "veta.txt" || n == "vfe.txt" || n == "vepsyear.txt" || n == "pi.txt" || n == "phi.txt" ||
             n.rfind("dbscale", 0) == 0)
      rows = 23, width = 16;
    ASSERT_EQ(lines.size(), rows) << n;
    for (const auto& l : lines) EXPECT_EQ(l.size(), width) << n;
  }
  // These are single-precision constants printed with double-precision digits: the float nearest
  // 0.95 is 0.949999988079071. Zero is printed with an exponent, which fills the five places that
  // are blanks here, so both forms are 24 wide.
  EXPECT_EQ(read_file(output() / "rho.txt"), "  0.949999988079071     \n");
  EXPECT_EQ(read_file(output() / "theta2.txt"), "  0.200000002980232     \n");
  EXPECT_EQ(read_file(output() / "b0.txt"), "  0.100000001490116     \n");
  EXPECT_EQ(read_file(output() / "omega.txt"), "  0.000000000000000E+000\n");
  EXPECT_EQ(read_lines(output() / "veta.txt")[22], "        0.020000");
  for (const auto& l : read_lines(output() / "dbscalefe.txt")) EXPECT_EQ(l, "        1.000000");
  for (const auto& l : read_lines(output() / "vepsage.txt")) EXPECT_EQ(l, "        0.000000");
  // Model and data agree to the last digit at the true vector; lags past the grid are 0.
  EXPECT_EQ(files.at("Vy.txt"), files.at("dataVy.txt"));
  EXPECT_EQ(files.at("COVy9.txt"), files.at("dataCOVy9.txt"));
  std::string zeros;
  for (int t = 0; t < 23; ++t) zeros += "        0.000000";
  for (const char* n : {"COVy23.txt", "dataCOVy23.txt", "COVy25.txt"})
    for (const auto& l : read_lines(output() / n)) EXPECT_EQ(l, zeros) << n;
}

TEST_F(Run, SecondRunReplacesEveryFileWhole) {
  ASSERT_EQ(run_estimator(study()).status, 0);
  const auto first = results_of(study());
  // Each old file is made more than twice as long as the new one. A run that wrote over the start
  // without truncating would leave the second copy and the stale line behind, and the comparison
  // would fail.
  for (const auto& [name, text] : first) write_file(output() / name, text + text + "stale\n");
  ASSERT_EQ(run_estimator(study()).status, 0);
  EXPECT_EQ(results_of(study()), first);
}

TEST_F(Run, LoaderFailures) {
  struct Case {
    const char* what;
    std::function<void(const Run&)> setup;
    int status;
    std::string message;
  };
  const auto set_values = [](const fs::path& p, const std::function<void(std::vector<std::string>&)>& edit) {
    auto values = read_lines(p);
    edit(values);
    write_file(p, join(values, "\n"));
  };
  // Statuses 24, 29, 30 and 64 come from opening and reading the files, and 65 from values that
  // were read but do not form a valid moment. Moments are numbered from 1 in the messages, so an
  // edit at index 4 is reported as moment 5.
  const std::vector<Case> cases = {
      {"no input directory", [](const Run& t) { fs::remove_all(t.study() / "inputdata"); }, 29,
       "hhinc: error 29: file not found, channel 1, file ../inputdata/hhinc/age.txt"},
      {"missing file", [](const Run& t) { fs::remove(t.input("lag.txt")); }, 24,
       "hhinc: error 24: end of file during read, channel 1, file ../inputdata/hhinc/lag.txt"},
      {"directory for a file", [](const Run& t) { fs::remove(t.input("cov.txt")), fs::create_directory(t.input("cov.txt")); }, 30,
       "hhinc: error 30: open failure, channel 1, file ../inputdata/hhinc/cov.txt"},
      {"7911 values", [&](const Run& t) { set_values(t.input("age.txt"), [](auto& v) { v.pop_back(); }); }, 24,
       "hhinc: error 24: end of file during read, channel 1, file ../inputdata/hhinc/age.txt"},
      {"1987.0", [&](const Run& t) { set_values(t.input("year.txt"), [](auto& v) { v[100] = "1987.0"; }); }, 64,
       "hhinc: error 64: input conversion error, channel 1, file ../inputdata/hhinc/year.txt; value \"1987.0\" on line 101"},
      {"malformed count", [&](const Run& t) { set_values(t.input("nobs.txt"), [](auto& v) { v[7] = "12O"; }); }, 64,
       "input conversion error, channel 1, file ../inputdata/hhinc/nobs.txt; value \"12O\" on line 8"},
      {"age 37", [&](const Run& t) { set_values(t.input("age.txt"), [](auto& v) { v[4] = "37"; }); }, 65,
       "hhinc: error 65: invalid moment 5 (age cell 37, "},
      {"year 1986", [&](const Run& t) { set_values(t.input("year.txt"), [](auto& v) { v[0] = "1986"; }); }, 65,
       "invalid moment 1 (age cell 1, year 1986, lag 0, count "},
      {"lag 26", [&](const Run& t) { set_values(t.input("lag.txt"), [](auto& v) { v[9] = "26"; }); }, 65, "lag outside 0..25"},
      {"negative count", [&](const Run& t) { set_values(t.input("nobs.txt"), [](auto& v) { v[2] = "-1"; }); }, 65,
       "negative observation count"},
      {"duplicate labels", [&](const Run& t) {
         // A moment is identified by age, year and lag together, so all three labels of the
         // eleventh are copied onto the thirty-first. The later of the two is the one reported.
         for (const char* f : {"age.txt", "year.txt", "lag.txt"}) set_values(t.input(f), [](auto& v) { v[30] = v[10]; });
       }, 65, "invalid moment 31 "},
      {"early slash", [&](const Run& t) { set_values(t.input("year.txt"), [](auto& v) { v[7900] = "/"; }); }, 65,
       "invalid moment 7901 (age cell"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The previous case has damaged this tree, and fs::copy without an overwrite option fails on
    // files that already exist, so the old tree has to go first.
    fs::remove_all(study());
    fs::copy(base_->path() / "start", study(), fs::copy_options::recursive);
    // A marker in the otherwise empty result directory: finding it unchanged and alone afterwards
    // shows that the run stopped before opening any output.
    write_file(output() / "rho.txt", "old\n");
    c.setup(*this);
    const Result r = run_estimator(study());
    EXPECT_EQ(r.status, c.status);
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    // Exactly one line end means the diagnostic is a single line, with nothing following it.
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    EXPECT_EQ(r.out, "");
    // A failed load touches no result file.
    const auto files = results_of(study());
    EXPECT_EQ(files.size(), 1u);
    EXPECT_EQ(read_file(output() / "rho.txt"), "old\n");
  }
  // The missing file was created, empty.
  fs::remove_all(study());
  fs::copy(base_->path() / "start", study(), fs::copy_options::recursive);
  fs::remove(input("nobs.txt"));
  // The status is 24 and not 29 because the directory exists: opening creates the file, and the
  // first read then meets its end. Without the directory nothing can be created, hence 29 in the
  // first case of the table.
  ASSERT_EQ(run_estimator(study()).status, 24);
  EXPECT_TRUE(fs::is_regular_file(input("nobs.txt")));
  EXPECT_EQ(fs::file_size(input("nobs.txt")), 0u);
}

TEST_F(Run, PermissionCases) {
  // Permission bits do not hold root back, so under root the tree is handed to the unprivileged
  // ids. The recursive iterator does not yield the directory it starts from, which is why that one
  // is changed separately.
  if (running_as_root()) {
    // Everything the unprivileged user needs to reach.
    for (auto& e : fs::recursive_directory_iterator(dir_.path())) ::chown(e.path().c_str(), nobody_uid(), nobody_gid());
    ::chown(dir_.path().c_str(), nobody_uid(), nobody_gid());
  }
  // A read-only input file is read normally.
  fs::permissions(input("age.txt"), fs::perms::owner_read);
  // This run succeeds and leaves a full set of results, which the last case below has to remove.
  Result r = run_estimator(study(), true);
  EXPECT_EQ(r.status, 0) << r.err;

  fs::permissions(input("year.txt"), fs::perms::none);
  r = run_estimator(study(), true);
  EXPECT_EQ(r.status, 9);
  EXPECT_NE(r.err.find("hhinc: error 9: permission to access file denied, channel 1, file ../inputdata/hhinc/year.txt"),
            std::string::npos) << r.err;
  // Without this the next run would stop at year.txt again and never reach nobs.txt.
  fs::permissions(input("year.txt"), fs::perms::owner_read | fs::perms::owner_write);

  // A missing input file in a directory the user may not write to.
  fs::remove(input("nobs.txt"));
  // Without write permission on the directory the existing inputs can still be opened, but the
  // missing one cannot be created. The result is therefore status 9 instead of the 24 of an
  // ordinary missing file.
  fs::permissions(study() / "inputdata/hhinc", fs::perms::owner_read | fs::perms::owner_exec);
  r = run_estimator(study(), true);
  EXPECT_EQ(r.status, 9) << r.err;
  EXPECT_NE(r.err.find("channel 1, file ../inputdata/hhinc/nobs.txt"), std::string::npos) << r.err;
  fs::permissions(study() / "inputdata/hhinc", fs::perms::owner_all);
  fs::copy_file(base_->path() / "start/inputdata/hhinc/nobs.txt", input("nobs.txt"));
  // A copy made by root belongs to root, so it is handed over like the rest of the tree.
  if (running_as_root()) ::chown(input("nobs.txt").c_str(), nobody_uid(), nobody_gid());

  // A result directory the user may not write to (and no result file yet).
  for (const auto& e : fs::directory_iterator(output())) fs::remove(e.path());
  // The directory was emptied first because its permissions only stop the creation of files;
  // existing writable ones could still be opened and rewritten.
  fs::permissions(output(), fs::perms::owner_read | fs::perms::owner_exec);
  r = run_estimator(study(), true);
  EXPECT_EQ(r.status, 9);
  EXPECT_NE(r.err.find("hhinc: error 9: permission to access file denied, channel 3, file ../quilloutput/hhinc/rho.txt"),
            std::string::npos) << r.err;
}

TEST_F(Run, OutputFailures) {
  struct Case {
    const char* what;
    std::function<void(const Run&)> setup;
    int status;
    std::string message;
    std::size_t complete_files;  // files written whole before the failure
  };
  // The last number is the index of the failing name in result_names. Opening /dev/full succeeds
  // and only writing to it fails, which gives status 32, whereas a directory in the file's place
  // already fails to open, with status 30.
  const std::vector<Case> cases = {
      {"no result directory", [](const Run& t) { fs::remove_all(t.study() / "quilloutput"); }, 29,
       "hhinc: error 29: file not found, channel 3, file ../quilloutput/hhinc/rho.txt", 0},
      {"full disk", [](const Run& t) { fs::create_symlink("/dev/full", t.output() / "vfe.txt"); }, 32,
       "hhinc: error 32: write failure, channel 3, file ../quilloutput/hhinc/vfe.txt; No space left on device", 10},
      {"directory for a file", [](const Run& t) { fs::create_directory(t.output() / "Vy.txt"); }, 30,
       "hhinc: error 30: open failure, channel 3, file ../quilloutput/hhinc/Vy.txt", 14},
  };
  const auto names = result_names();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(study());
    fs::copy(base_->path() / "start", study(), fs::copy_options::recursive);
    c.setup(*this);
    const Result r = run_estimator(study());
    EXPECT_EQ(r.status, c.status);
    // The solver's line appears even though the run fails, since results are written only after
    // the solution is found.
    EXPECT_EQ(r.out, " info is            4\n");
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    for (std::size_t i = 0; i < c.complete_files; ++i) EXPECT_TRUE(fs::is_regular_file(output() / names[i])) << names[i];
    if (c.complete_files > 0) {
      EXPECT_EQ(read_file(output() / "rho.txt"), "  0.949999988079071     \n");
      // The check skips the failing name itself, because the case has put a link or directory
      // there. For vfe.txt at index 10 it looks at index 11, vepsage.txt, which must not have been
      // started.
      EXPECT_FALSE(fs::exists(output() / names[c.complete_files + 1]));
    }
  }
}

// Estimation proper, on data at the simulator's built-in truth.
TEST(Estimate, RecoversTheTruth) {
  TempDir dir;
  simulate(dir / "exact", {"--noise", "0", "--shuffle", "--layout", "commas"});
  simulate(dir / "noisy", {"--seed", "11", "--noise", "0.5"});
  // Read from the exact study only, and used as the truth for both.
  const auto truth = read_lines(dir / "exact/truth.txt");
  for (const char* s : {"exact", "noisy"}) {
    const Result r = run_estimator(dir / s);
    ASSERT_EQ(r.status, 0) << r.err;
    // Only the start of the line is compared, so the test does not depend on which code the solver
    // stops with.
    EXPECT_EQ(r.out.rfind(" info is ", 0), 0u);
  }
  struct Check {
    const char* file;
    // Zero-based line of truth.txt that holds the parameter.
    int index;
    double exact_tol, noisy_tol;
  };
  const Check checks[] = {{"rho.txt", 0, 1e-6, 0.01}, {"theta1.txt", 1, 1e-6, 0.05}, {"theta2.txt", 2, 1e-6, 0.05},
                          {"b0.txt", 3, 1e-6, 0.03}};
  for (const auto& c : checks) {
    const double t = std::stod(truth[static_cast<std::size_t>(c.index)]);
    EXPECT_NEAR(scalar(dir / "exact", c.file), t, c.exact_tol) << c.file;
    const double noisy = scalar(dir / "noisy", c.file);
    EXPECT_NEAR(noisy, t, c.noisy_tol) << c.file;
  }
  // Guards the checks above: if the noise had no effect, the noisy study would merely repeat the
  // exact one.
  EXPECT_NE(scalar(dir / "noisy", "rho.txt"), scalar(dir / "exact", "rho.txt"));

  // The same bytes whatever thread count the runtime is given.
  const auto first = results_of(dir / "noisy");
  for (const char* threads : {"OMP_NUM_THREADS=1", "OMP_NUM_THREADS=13"}) {
    // The status has to be checked first, because a run that failed while loading would leave the
    // previous results in place and the comparison would pass on them.
    ASSERT_EQ(run_estimator(dir / "noisy", false, {threads}).status, 0);
    EXPECT_EQ(results_of(dir / "noisy"), first) << threads;
  }
}
