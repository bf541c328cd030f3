// Whole runs of the estimator in study directories: results, exit statuses, diagnostics,
// and what stays on disk after a failure.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>

#include "TestSupport.hpp"

namespace fs = std::filesystem;
using namespace testsupport;

namespace {
// std::stod skips the leading blanks of the fixed-width field and stops at the newline, so the
// file needs no trimming. A file without a number makes it throw, which fails the calling test.
double scalar(const fs::path& study, const std::string& name) {
  return std::stod(read_file(study / "quilloutput/hhinc" / name));
}
class Run : public StudyTest {};
}  // namespace

TEST_F(Run, CompleteRunWritesEveryFile) {
  const Result r = run_estimator(study());
  // A solver stop with code 4 still counts as a finished run: the status is 0, and the doubt about
  // the fit goes to standard error.
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, " info is            4\n");  // residuals all 0 at the start: nothing to improve
  EXPECT_EQ(r.err,
            "hhinc: warning: the solver stopped with code 4 (the residuals are orthogonal to the Jacobian: no "
            "direction improves the fit): the estimate is not a converged fit\n");
  const auto files = results_of(study());
  const auto names = result_names();
  ASSERT_EQ(files.size(), 77u);
  for (const auto& n : names) {
    ASSERT_TRUE(files.count(n)) << n;
    const auto lines = read_lines(output() / n);
    // Default shape is one scalar of 24 characters. The vectors have 36 rows for ages or 23 rows
    // for years, 16 characters wide. The tables have 36 age rows by 23 year columns, so a line is
    // 23 * 16 = 368 characters long.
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
  // The solver did not move, so these are the starting values: 0.95, 0.2 and 0.1 rounded to single
  // precision and then printed with 15 decimals. A start held in double precision would print
  // 0.950000000000000 and fail here.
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
  // A row of 23 cells, 16 characters each. With 23 years the longest lag is 22, so the tables for
  // lags 23 and 25 have no moment to show and still keep the full shape.
  std::string zeros;
  for (int t = 0; t < 23; ++t) zeros += "        0.000000";
  for (const char* n : {"COVy23.txt", "dataCOVy23.txt", "COVy25.txt"})
    for (const auto& l : read_lines(output() / n)) EXPECT_EQ(l, zeros) << n;
}

TEST_F(Run, SecondRunReplacesEveryFileWhole) {
  ASSERT_EQ(run_estimator(study()).status, 0);
  const auto first = results_of(study());
  // Makes the old files longer than what the next run writes. A run that opened them without
  // truncating would leave the doubled text and the "stale" line behind its own output.
  for (const auto& [name, text] : first) write_file(output() / name, text + text + "stale\n");
  ASSERT_EQ(run_estimator(study()).status, 0);
  EXPECT_EQ(results_of(study()), first);
}

TEST_F(Run, PermissionCases) {
  // Root passes the permission checks on files, so the mode bits set below mean something only to
  // a process without root's rights. That process must own the tree to get the owner bits.
  chown_tree_to_nobody(workdir());
  // A read-only input file is read normally.
  fs::permissions(input("age.txt"), fs::perms::owner_read);
  Result r = run_estimator(study(), true);
  EXPECT_EQ(r.status, 0) << r.err;

  fs::permissions(input("year.txt"), fs::perms::none);
  r = run_estimator(study(), true);
  EXPECT_EQ(r.status, 9);
  EXPECT_NE(r.err.find("hhinc: error 9: permission to access file denied, channel 1, file ../inputdata/hhinc/year.txt"),
            std::string::npos) << r.err;
  // Restored because the steps share one study: the next one has to fail at nobs.txt, not here
  // again.
  fs::permissions(input("year.txt"), fs::perms::owner_read | fs::perms::owner_write);

  // A missing input file in a directory the user may not write to.
  fs::remove(input("nobs.txt"));
  // Comes after the removal, since deleting an entry needs write permission on its directory. Read
  // and execute still let the run search the directory.
  fs::permissions(study() / "inputdata/hhinc", fs::perms::owner_read | fs::perms::owner_exec);
  r = run_estimator(study(), true);
  EXPECT_EQ(r.status, 9) << r.err;
  EXPECT_NE(r.err.find("channel 1, file ../inputdata/hhinc/nobs.txt"), std::string::npos) << r.err;
  // The directory has to be writable again before the copy can create its entry.
  fs::permissions(study() / "inputdata/hhinc", fs::perms::owner_all);
  fs::copy_file(pristine() / "inputdata/hhinc/nobs.txt", input("nobs.txt"));
  // A copy made by root belongs to root, so it is handed to the same owner as the rest of the
  // tree.
  if (running_as_root()) ::chown(input("nobs.txt").c_str(), nobody_uid(), nobody_gid());

  // A result directory the user may not write to (and no result file yet).
  for (const auto& e : fs::directory_iterator(output())) fs::remove(e.path());
  fs::permissions(output(), fs::perms::owner_read | fs::perms::owner_exec);
  r = run_estimator(study(), true);
  EXPECT_EQ(r.status, 9);
  EXPECT_NE(r.err.find("hhinc: error 9: permission to access file denied, channel 3, file ../quilloutput/hhinc/rho.txt"),
            std::string::npos) << r.err;
}

// Estimation proper, on data at the simulator's built-in truth.
TEST(Estimate, RecoversTheTruth) {
  TempDir dir;
  // No noise, but shuffled rows and comma separators, so recovery to 1e-6 also depends on the
  // moments being matched by their labels and not by their place in the files.
  simulate(dir / "exact", {"--noise", "0", "--shuffle", "--layout", "commas"});
  simulate(dir / "noisy", {"--seed", "11", "--noise", "0.5"});
  // One truth file serves both studies, since neither simulation is given other parameters.
  const auto truth = read_lines(dir / "exact/truth.txt");
  for (const char* s : {"exact", "noisy"}) {
    const Result r = run_estimator(dir / s);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out.rfind(" info is ", 0), 0u);
  }
  // index is the line of truth.txt, counted from 0, that holds the parameter written to file.
  struct Check {
    const char* file;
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
  // Shows that the noise reached the estimate. Without this, a noise option that did nothing would
  // pass the wider tolerances above.
  EXPECT_NE(scalar(dir / "noisy", "rho.txt"), scalar(dir / "exact", "rho.txt"));

  // The same bytes whatever thread count the runtime is given.
  const auto first = results_of(dir / "noisy");
  // Floating-point sums depend on the order of their terms, so a sum split by thread count could
  // change the last digits. Comparing bytes with 1 and 13 threads catches that where a tolerance
  // would not.
  for (const char* threads : {"OMP_NUM_THREADS=1", "OMP_NUM_THREADS=13"}) {
    ASSERT_EQ(run_estimator(dir / "noisy", false, {threads}).status, 0);
    EXPECT_EQ(results_of(dir / "noisy"), first) << threads;
  }
}
