/*
 * Runs the programs under test as child processes and collects what they print, with the temporary
 * directories and file readers that this needs. Both simulate and run_estimator go through
 * run_program, which captures output in a TempDir of its own. StudyTest simulates one study per
 * suite into the static base_, and restore copies it into each test's own directory, so
 * SetUpTestSuite has to run before restore or pristine.
 */
#include "TestSupport.hpp"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>

#include <gtest/gtest.h>

#include "OutputResults.hpp"

namespace testsupport {

TempDir::TempDir() {
  // mkdtemp overwrites the six X's in place, so it needs a writable buffer, and path_ can be set
  // only after the call.
  std::string templ = (fs::temp_directory_path() / "hhinc-test-XXXXXX").string();
  if (!::mkdtemp(templ.data())) throw std::runtime_error("mkdtemp failed");
  path_ = templ;
  // Reachable by the unprivileged user of the permission cases.
  fs::permissions(path_, fs::perms::all);
}

// Uses the error_code overloads, because an exception leaving a destructor would end the whole
// test program.
TempDir::~TempDir() {
  std::error_code ec;
  // Restore permissions that a test took away, so everything can be removed.
  for (auto it = fs::recursive_directory_iterator(path_, fs::directory_options::skip_permission_denied, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec))
    if (!it->is_symlink()) fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
  fs::remove_all(path_, ec);
}

void write_file(const fs::path& p, const std::string& text) {
  std::ofstream out(p, std::ios::binary);
  out << text;
  if (!out) throw std::runtime_error("cannot write " + p.string());
}

// A file that cannot be opened gives an empty string, just as an empty file does.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::vector<std::string> read_lines(const fs::path& p) {
  std::vector<std::string> lines;
  std::istringstream in(read_file(p));
  // A final line feed adds no extra line: "a\nb\n" gives two lines.
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::vector<std::vector<std::string>> read_csv(const fs::path& p) {
  std::vector<std::vector<std::string>> rows;
  for (const auto& line : read_lines(p)) {
    std::vector<std::string> cells;
    std::stringstream s(line);
    // An empty cell inside a line is kept, but one after the last comma is not: "a,,b" gives three
    // cells and "a,b," gives two. An empty line gives a row with no cells.
    for (std::string c; std::getline(s, c, ',');) cells.push_back(c);
    rows.push_back(cells);
  }
  return rows;
}

bool running_as_root() { return ::geteuid() == 0; }

unsigned nobody_uid() {
  const passwd* pw = ::getpwnam("nobody");
  return pw ? pw->pw_uid : 65534;
}
unsigned nobody_gid() {
  const group* gr = ::getgrnam("nogroup");
  return gr ? gr->gr_gid : 65534;
}

void chown_tree_to_nobody(const fs::path& root) {
  if (!running_as_root()) return;
  // lchown changes a symbolic link itself, so nothing outside the tree that a link points to
  // changes owner.
  for (const auto& e : fs::recursive_directory_iterator(root)) ::lchown(e.path().c_str(), nobody_uid(), nobody_gid());
  ::lchown(root.c_str(), nobody_uid(), nobody_gid());
}

// A status of -1 with empty output means that fork or waitpid failed. The child reports its own
// setup failures as 126 (dropping privileges) or 127 (directory, files or exec).
Result run_program(const std::string& program, const std::vector<std::string>& args, const fs::path& cwd,
                   bool as_nobody, const std::vector<std::string>& env) {
  // Removed on return, so both output files are read into the result before then.
  TempDir capture;
  const std::string out_path = (capture / "out").string(), err_path = (capture / "err").string();
  std::string exe = program;
  if (as_nobody && ::geteuid() == 0) {
    // The build tree may lie where the unprivileged user cannot reach: run a copy.
    const fs::path copy = capture / fs::path(program).filename();
    fs::copy_file(program, copy);
    fs::permissions(copy, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                              fs::perms::others_read | fs::perms::others_exec);
    exe = copy.string();
  }
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (::chdir(cwd.c_str()) != 0) ::_exit(127);
    // Opened while the child still has its first identity; the descriptors stay usable after the
    // switch of user.
    const int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
    const int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
    const int in = ::open("/dev/null", O_RDONLY);
    if (out < 0 || err < 0 || in < 0) ::_exit(127);
    ::dup2(in, 0);
    ::dup2(out, 1);
    ::dup2(err, 2);
    if (as_nobody && ::geteuid() == 0) {
      // The order matters: setuid comes last, since without root the process could no longer
      // change its groups.
      if (::setgroups(0, nullptr) != 0 || ::setgid(nobody_gid()) != 0 || ::setuid(nobody_uid()) != 0) ::_exit(126);
    }
    // putenv keeps the pointer instead of copying, which works because env outlives the call to
    // execv.
    for (const auto& e : env) ::putenv(const_cast<char*>(e.c_str()));
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(exe.c_str()));
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execv(exe.c_str(), argv.data());
    ::_exit(127);
  }
  Result r;
  int st = 0;
  if (pid < 0 || ::waitpid(pid, &st, 0) != pid) return r;
  // A child killed by signal 11 gives 139, as a shell would report it.
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  r.out = read_file(out_path);
  r.err = read_file(err_path);
  return r;
}

void simulate(const fs::path& study, const std::vector<std::string>& args) {
  std::vector<std::string> all = args;
  all.push_back(study.string());
  const Result r = run_program(HHINC_SIM_BIN, all, fs::current_path());
  // ASSERT_EQ returns from this function only, which is why it must be void; the caller carries
  // on.
  ASSERT_EQ(r.status, 0) << r.err;
}

Result run_estimator(const fs::path& study, bool as_nobody, const std::vector<std::string>& env) {
  return run_program(HHINC_BIN, {}, study / "run", as_nobody, env);
}

std::string join(const std::vector<std::string>& values, const std::string& sep) {
  std::string s;
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i) s += sep;
    s += values[i];
  }
  return s + "\n";
}

std::vector<std::string> result_names() {
  std::vector<std::string> names;
  for (const auto& f : hhinc::result_files()) names.push_back(f.name);
  return names;
}

std::map<std::string, std::string> results_of(const fs::path& study) {
  std::map<std::string, std::string> files;
  // A directory or other odd entry gets a marker text, so it shows up in a comparison of maps
  // instead of being skipped.
  for (const auto& e : fs::directory_iterator(study / "quilloutput/hhinc"))
    files[e.path().filename().string()] = fs::is_regular_file(e.path()) ? read_file(e.path()) : "<not a file>";
  return files;
}

std::unique_ptr<TempDir> StudyTest::base_;

void StudyTest::SetUpTestSuite() {
  base_ = std::make_unique<TempDir>();
  simulate(base_->path() / "start", {"--start", "--noise", "0"});
}

void StudyTest::TearDownTestSuite() { base_.reset(); }

fs::path StudyTest::pristine() { return base_->path() / "start"; }

void StudyTest::restore() const {
  std::error_code ec;
  if (fs::exists(study())) {
    // A test may have taken permissions away, and the remove_all below throws if it cannot delete
    // something.
    for (auto it = fs::recursive_directory_iterator(study(), ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec))
      if (!it->is_symlink()) fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(study());
  }
  fs::copy(pristine(), study(), fs::copy_options::recursive);
}

}  // namespace testsupport
