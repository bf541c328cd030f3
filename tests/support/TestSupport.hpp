#pragma once
// Helpers shared by the tests: temporary directories, files, and running the programs.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace testsupport {

namespace fs = std::filesystem;

// A fresh directory, removed with everything in it at the end of the scope.
class TempDir {
public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const fs::path& path() const { return path_; }
  fs::path operator/(const std::string& name) const { return path_ / name; }

private:
  fs::path path_;
};

void write_file(const fs::path& p, const std::string& text);
std::string read_file(const fs::path& p);
std::vector<std::string> read_lines(const fs::path& p);
// The cells of each line, split at commas (no quoting).
std::vector<std::vector<std::string>> read_csv(const fs::path& p);

struct Result {
  int status = -1;  // exit status, or 128 + signal
  std::string out, err;
};

// Runs a program with the given working directory and arguments. With as_nobody, a
// process that is root drops to an unprivileged user first.
// env: extra NAME=VALUE settings.
Result run_program(const std::string& program, const std::vector<std::string>& args, const fs::path& cwd,
                   bool as_nobody = false, const std::vector<std::string>& env = {});

// True when the tests run as root and so must drop privileges for permission cases.
bool running_as_root();
// uid/gid of the unprivileged user used by as_nobody.
unsigned nobody_uid();
unsigned nobody_gid();
// Gives everything below root (and root) to that user, when the tests run as root.
void chown_tree_to_nobody(const fs::path& root);

// A study directory made by the simulator (extra arguments as given); fails the test on
// a simulator error.
void simulate(const fs::path& study, const std::vector<std::string>& args = {});

// Runs hhinc in study/run.
Result run_estimator(const fs::path& study, bool as_nobody = false, const std::vector<std::string>& env = {});

// 7912 values joined by the separator, with a line feed at the end.
std::string join(const std::vector<std::string>& values, const std::string& sep);

// The 77 result file names in the order the estimator writes them.
std::vector<std::string> result_names();
// Every file in study/quilloutput/hhinc, by name.
std::map<std::string, std::string> results_of(const fs::path& study);

// Each test gets its own copy of one study simulated at the estimator's starting vector
// with exact moments, on which the solver stops at once.
class StudyTest : public ::testing::Test {
protected:
  static void SetUpTestSuite();
  static void TearDownTestSuite();
  void SetUp() override { restore(); }

public:
  // Back to the pristine study.
  void restore() const;
  fs::path study() const { return dir_.path() / "study"; }
  fs::path input(const std::string& name) const { return study() / "inputdata/hhinc" / name; }
  fs::path output() const { return study() / "quilloutput/hhinc"; }
  fs::path workdir() const { return dir_.path(); }
  static fs::path pristine();

private:
  static std::unique_ptr<TempDir> base_;
  TempDir dir_;
};

}  // namespace testsupport
