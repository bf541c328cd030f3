// Fault injection: every input file and the result directory made wrong in every way we
// know of. Each row gives the exit status, the diagnostic and what stays on disk.
#include <gtest/gtest.h>

#include <functional>

#include "TestSupport.hpp"

namespace fs = std::filesystem;
using namespace testsupport;

namespace {

// The fixture adds no state of its own. Its tests lean on StudyTest for the paths and for
// restore(), which each table row calls before damaging anything, so rows do not build on each
// other and can be reordered.
class Faults : public StudyTest {};

// The order is tied to the status columns in InputFiles: entry i here is judged by status[i]
// there. Reordering one without the other pairs files with the wrong exit codes.
const char* const inputs[] = {"age.txt", "year.txt", "cov.txt", "lag.txt", "nobs.txt"};

// Gives the wording that follows the number in "hhinc: error N: ". An unlisted status yields an
// empty string, which would reduce the prefix check to the number alone, so a new status in a
// table needs its text here.
std::string cause_of(int status) {
  switch (status) {
    case 9: return "permission to access file denied";
    case 24: return "end of file during read";
    case 29: return "file not found";
    case 30: return "open failure";
    case 32: return "write failure";
    case 64: return "input conversion error";
    case 65: return "invalid moment";
    default: return "";
  }
}

// The index counts from zero while the program numbers moments from one, so index 4 shows up in a
// diagnostic as moment 5. An index past the end throws from at() instead of lengthening the file.
void replace_value(const fs::path& file, std::size_t index, const std::string& text) {
  auto values = read_lines(file);
  values.at(index) = text;
  write_file(file, join(values, "\n"));
}

}  // namespace

TEST_F(Faults, InputFiles) {
  struct Row {
    const char* fault;
    std::function<void(const fs::path&)> apply;
    int status[5];       // for age, year, cov, lag, nobs
    // Compared only for status 24, where the whole of stderr must match, so the count of values
    // read is pinned exactly.
    std::string detail = {};  // what an end-of-file diagnostic adds after the file name
    // Root is not held back by permission bits, so a row that relies on them has to run the
    // program as an unprivileged user.
    bool as_nobody = false;
  };
  const std::string megablanks = std::string(2 << 20, ' ') + std::string(1 << 20, '\t');
  // Where a fault depends on the number type, the lambda looks at the file name: cov.txt holds
  // reals, the other four whole numbers. Thus 2147483648, one past the largest 32-bit int, is out
  // of range for a label, while cov.txt needs -1e309. A file of nothing but 2147483647*1 supplies
  // enough values, so only their meaning can fail: year 1 is outside the sample, and a constant
  // age or lag must repeat labels, since 23 years times 26 lags give only 598 combinations for
  // 7912 moments. Constant covariances or counts are acceptable.
  const std::vector<Row> rows = {
      {"missing", [](const fs::path& f) { fs::remove(f); }, {24, 24, 24, 24, 24},
       "; 0 of 7912 values read; the file did not exist and was created empty"},
      {"empty", [](const fs::path& f) { write_file(f, ""); }, {24, 24, 24, 24, 24}, "; 0 of 7912 values read"},
      {"truncated mid-number", [](const fs::path& f) {
         const std::string t = read_file(f);
         std::size_t cut = 0;
         for (int line = 0; line < 3000; ++line) cut = t.find('\n', cut) + 1;
         write_file(f, t.substr(0, cut + (t.find('\n', cut) - cut) / 2 + 1));
       }, {24, 24, 24, 24, 24}, "; 3001 of 7912 values read"},
      {"directory in its place", [](const fs::path& f) { fs::remove(f), fs::create_directory(f); }, {30, 30, 30, 30, 30}},
      {"unreadable", [](const fs::path& f) { fs::permissions(f, fs::perms::none); }, {9, 9, 9, 9, 9}, "", true},
      {"7911 values", [](const fs::path& f) {
         auto v = read_lines(f);
         v.pop_back();
         write_file(f, join(v, "\n"));
       }, {24, 24, 24, 24, 24}, "; 7911 of 7912 values read"},
      {"letters", [](const fs::path& f) { replace_value(f, 10, "12a"); }, {64, 64, 64, 64, 64}},
      {"point or exponent", [](const fs::path& f) { replace_value(f, 10, f.filename() == "cov.txt" ? "0.5.1" : "1987.0"); },
       {64, 64, 64, 64, 64}},
      {"exponent in a whole number", [](const fs::path& f) { replace_value(f, 10, f.filename() == "cov.txt" ? "1.5e" : "2e1"); },
       {64, 64, 64, 64, 64}},
      {"out of range", [](const fs::path& f) { replace_value(f, 10, f.filename() == "cov.txt" ? "-1e309" : "2147483648"); },
       {64, 64, 64, 64, 64}},
      {"not a number", [](const fs::path& f) { replace_value(f, 10, f.filename() == "cov.txt" ? "Inf" : "NaN"); },
       {64, 64, 64, 64, 64}},
      {"binary garbage", [](const fs::path& f) { replace_value(f, 0, std::string("\x01\xff\xfe\x00\x80\x7f", 6)); },
       {64, 64, 64, 64, 64}},
      {"megabytes of digits", [](const fs::path& f) { replace_value(f, 0, std::string(2 << 20, '7')); },
       {64, 64, 64, 64, 64}},
      {"megabytes of blanks", [&](const fs::path& f) { write_file(f, megablanks + read_file(f)); }, {0, 0, 0, 0, 0}},
      {"repeat count 2^31", [](const fs::path& f) { replace_value(f, 0, "2147483648*1"); }, {64, 64, 64, 64, 64}},
      {"repeat count 2^31 - 1", [](const fs::path& f) { write_file(f, "2147483647*1\n"); }, {65, 65, 0, 65, 0}},
      {"byte-order mark inside", [](const fs::path& f) { replace_value(f, 10, "\xEF\xBB\xBF" + read_lines(f)[10]); },
       {64, 64, 64, 64, 64}},
  };
  // One file is damaged per run, so the diagnostic can be tied to that file.
  for (const auto& row : rows)
    for (int i = 0; i < 5; ++i) {
      const std::string name = inputs[i];
      SCOPED_TRACE(std::string(row.fault) + ", " + name);
      restore();
      // rho.txt is the first result the program opens, so an old copy shows whether a failed load
      // got as far as the output.
      write_file(output() / "rho.txt", "old\n");
      row.apply(input(name));
      // This follows apply so that files the fault created change hands too. With nobody as owner
      // of the whole tree, the fault is the only thing that can deny access.
      if (row.as_nobody) chown_tree_to_nobody(workdir());
      const Result r = run_estimator(study(), row.as_nobody);
      const int want = row.status[i];
      ASSERT_EQ(r.status, want) << r.err;
      if (want == 0) {
        EXPECT_EQ(results_of(study()).size(), 77u);
        continue;
      }
      EXPECT_EQ(r.out, "");
      // Exactly one newline means one diagnostic line, with no second message following from the
      // first.
      EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
      const std::string head = "hhinc: error " + std::to_string(want) + ": " + cause_of(want);
      EXPECT_EQ(r.err.rfind(head, 0), 0u) << r.err;
      // An invalid moment is identified by its number and labels, so the channel and file name are
      // required only for the other failures.
      if (want != 65) {
        EXPECT_NE(r.err.find(", channel 1, file ../inputdata/hhinc/" + name), std::string::npos) << r.err;
      }
      if (want == 24) {
        EXPECT_EQ(r.err, head + ", channel 1, file ../inputdata/hhinc/" + name + row.detail + "\n");
      }
      // A failed load touches no result file.
      EXPECT_EQ(results_of(study()).size(), 1u);
      EXPECT_EQ(read_file(output() / "rho.txt"), "old\n");
      if (std::string(row.fault) == "missing") {
        EXPECT_EQ(fs::file_size(input(name)), 0u);  // created empty
      }
    }
}

// Input the reader passes over: the run is the same to the last byte.
TEST_F(Faults, InputThatChangesNothing) {
  const Result clean = run_estimator(study());
  ASSERT_EQ(clean.status, 0) << clean.err;
  const auto reference = results_of(study());
  struct Row {
    const char* what;
    std::function<void(const fs::path&)> apply;
  };
  // The same kinds of text stop the run when they stand among the values, as the InputFiles rows
  // show. Here they come before the first value or after the last one needed.
  const std::vector<Row> rows = {
      {"byte-order mark", [](const fs::path& f) { write_file(f, "\xEF\xBB\xBF" + read_file(f)); }},
      {"text and binary after the values", [](const fs::path& f) {
         // The explicit length of 6 is needed because the bytes begin with a NUL; built from the
         // pointer alone, the string would be empty.
         write_file(f, read_file(f) + "12a 1,5 NaN 0*3 \xEF\xBB\xBF" + std::string("\x00\xff\x80\x01\n\x1a", 6) +
                           std::string(1 << 20, '\x7f'));
       }},
      {"slash and anything after it", [](const fs::path& f) { write_file(f, read_file(f) + "/\n" + std::string(1000, '\0')); }},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    restore();
    // All five files are altered at once, which is enough because the expected effect of each
    // change is nil.
    for (const char* name : inputs) row.apply(input(name));
    const Result r = run_estimator(study());
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, clean.out);
    EXPECT_EQ(results_of(study()), reference);
  }
}

// The sample study on a 64 KiB stack: the same output as on the default one.
TEST(SmallStack, SampleStudyRuns) {
  TempDir dir;
  const fs::path study = dir / "study";
  fs::create_directories(study / "inputdata/hhinc");
  fs::create_directories(study / "quilloutput/hhinc");
  fs::create_directories(study / "run");
  for (const char* name : inputs) fs::copy_file(fs::path(HHINC_SOURCE_DIR) / "data" / name, study / "inputdata/hhinc" / name);
  // The shell lowers its own limit, in KiB, and exec hands it on to the program, which takes the
  // shell's place, so the status is the program's own. "$0" is the first argument after the
  // command string, here HHINC_BIN.
  const Result small = run_program("/bin/sh", {"-c", "ulimit -s 64 && exec \"$0\"", HHINC_BIN}, study / "run");
  ASSERT_EQ(small.status, 0) << small.err;
  EXPECT_EQ(small.err, "");
  // Read before the second run, which writes to the same directory.
  const auto files = results_of(study);
  EXPECT_EQ(files.size(), 77u);
  const Result normal = run_estimator(study);
  ASSERT_EQ(normal.status, 0) << normal.err;
  EXPECT_EQ(small.out, normal.out);
  EXPECT_EQ(results_of(study), files);
}

TEST_F(Faults, InputDirectoryMissing) {
  // A missing file alone is created empty and ends in status 24. Without the directory it cannot
  // be created, so the status is 29, reported for age.txt as the first file opened.
  fs::remove_all(study() / "inputdata");
  const Result r = run_estimator(study());
  EXPECT_EQ(r.status, 29);
  EXPECT_EQ(r.err.rfind("hhinc: error 29: file not found, channel 1, file ../inputdata/hhinc/age.txt", 0), 0u) << r.err;
}

TEST_F(Faults, MomentLabels) {
  struct Row {
    const char* what;
    std::function<void(const StudyTest&)> apply;
    std::string message;
  };
  // Messages are matched anywhere in stderr, so a row may give either the label part or the
  // reason. The year -2^31 must be printed unchanged, although subtracting 1987 from it would
  // leave the 32-bit range. The early slash ends reading at value 7901 and leaves that year at 0.
  const std::vector<Row> rows = {
      {"age 37", [](const StudyTest& t) { replace_value(t.input("age.txt"), 4, "37"); },
       "hhinc: error 65: invalid moment 5 (age cell 37, year 1987, lag 0, count "},
      {"age 0", [](const StudyTest& t) { replace_value(t.input("age.txt"), 4, "0"); }, "age cell outside 1..36"},
      {"year 1986", [](const StudyTest& t) { replace_value(t.input("year.txt"), 0, "1986"); },
       "invalid moment 1 (age cell 1, year 1986, lag 0, count "},
      {"year -2^31", [](const StudyTest& t) { replace_value(t.input("year.txt"), 0, "-2147483648"); },
       "invalid moment 1 (age cell 1, year -2147483648, lag 0"},
      {"year 2010", [](const StudyTest& t) { replace_value(t.input("year.txt"), 0, "2010"); }, "calendar year outside 1987..2009"},
      {"lag 26", [](const StudyTest& t) { replace_value(t.input("lag.txt"), 9, "26"); }, "lag outside 0..25"},
      {"lag -1", [](const StudyTest& t) { replace_value(t.input("lag.txt"), 9, "-1"); }, "lag outside 0..25"},
      {"negative count", [](const StudyTest& t) { replace_value(t.input("nobs.txt"), 2, "-1"); }, "negative observation count"},
      {"duplicate labels", [](const StudyTest& t) {
         // All three labels must be copied, since two moments clash only when age, year and lag
         // agree. Moment 31 then repeats moment 11, and the later of the two is the one reported.
         for (const char* f : {"age.txt", "year.txt", "lag.txt"}) {
           const auto v = read_lines(t.input(f));
           replace_value(t.input(f), 30, v[10]);
         }
       }, "invalid moment 31 (age cell 11, year 1987, lag 0, count "},
      {"early slash", [](const StudyTest& t) { replace_value(t.input("year.txt"), 7900, "/"); },
       "invalid moment 7901 (age cell 36, year 0, lag 11, count "},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    restore();
    row.apply(*this);
    const Result r = run_estimator(study());
    EXPECT_EQ(r.status, 65);
    EXPECT_NE(r.err.find(row.message), std::string::npos) << r.err;
    EXPECT_TRUE(results_of(study()).empty());
  }
  // A lag that reaches before the sample is a valid moment: compared with 0.
  restore();
  replace_value(input("lag.txt"), 40, "20");
  EXPECT_EQ(run_estimator(study()).status, 0);
}

TEST_F(Faults, ResultDirectory) {
  ASSERT_EQ(run_estimator(study()).status, 0);
  const auto reference = results_of(study());
  // The order matters: names[i] is taken as the i-th file written, and the written counts below
  // index into it.
  const auto names = result_names();
  struct Row {
    const char* fault;
    std::function<void(const StudyTest&)> apply;
    int status;
    std::string message;
    // Also the index of the file that fails: Vy.txt is names[14], so 14 files precede it.
    std::size_t written;  // result files finished before the failure
    bool as_nobody = false;
    // Set for the rows where rho.txt itself cannot be opened, a failure that comes before the
    // solver has run.
    bool before_solve = false;  // found before the solve: no report line
  };
  const std::vector<Row> rows = {
      {"missing", [](const StudyTest& t) { fs::remove_all(t.study() / "quilloutput"); }, 29,
       "hhinc: error 29: file not found, channel 3, file ../quilloutput/hhinc/rho.txt", 0, false, true},
      {"not a directory", [](const StudyTest& t) {
         fs::remove_all(t.output());
         write_file(t.output(), "");
       }, 29, "hhinc: error 29: file not found, channel 3, file ../quilloutput/hhinc/rho.txt", 0, false, true},
      {"not writable", [](const StudyTest& t) { fs::permissions(t.output(), fs::perms::owner_read | fs::perms::owner_exec); },
       9, "hhinc: error 9: permission to access file denied, channel 3, file ../quilloutput/hhinc/rho.txt", 0, true, true},
      {"result file not writable", [](const StudyTest& t) {
         write_file(t.output() / "Vz.txt", "old\n");
         fs::permissions(t.output() / "Vz.txt", fs::perms::owner_read);
       }, 9, "hhinc: error 9: permission to access file denied, channel 3, file ../quilloutput/hhinc/Vz.txt", 15, true},
      {"directory in a file's place", [](const StudyTest& t) { fs::create_directory(t.output() / "Vy.txt"); }, 30,
       "hhinc: error 30: open failure, channel 3, file ../quilloutput/hhinc/Vy.txt", 14},
      {"full disk", [](const StudyTest& t) { fs::create_symlink("/dev/full", t.output() / "dataCOVy7.txt"); }, 32,
       "hhinc: error 32: write failure, channel 3, file ../quilloutput/hhinc/dataCOVy7.txt; No space left on device", 40},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.fault);
    restore();
    row.apply(*this);
    // Ownership moves after the modes are set, so the owner bits left by the fault apply to
    // nobody, the user the program runs as.
    if (row.as_nobody) chown_tree_to_nobody(workdir());
    const Result r = run_estimator(study(), row.as_nobody);
    EXPECT_EQ(r.status, row.status);
    // This study's fit stops at once with code 4, which is warned of before the files.
    const std::string warning = "hhinc: warning: the solver stopped with code 4 ";
    EXPECT_EQ(r.out, row.before_solve ? "" : " info is            4\n");
    const std::string expected_start = row.before_solve ? row.message : warning;
    EXPECT_EQ(r.err.rfind(expected_start, 0), 0u) << r.err;
    EXPECT_NE(r.err.find(row.message), std::string::npos) << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), row.before_solve ? 1 : 2) << r.err;
    // The files before the failure are whole; none after it was started.
    for (std::size_t i = 0; i < row.written; ++i)
      EXPECT_EQ(read_file(output() / names[i]), reference.at(names[i])) << names[i];
    // Starts one past written because names[written] is the failing file, which may exist as a
    // directory, a link or an old copy.
    for (std::size_t i = row.written + 1; i < names.size(); ++i) EXPECT_FALSE(fs::exists(output() / names[i])) << names[i];
  }
}

TEST_F(Faults, NumericalExtremes) {
  struct Row {
    const char* what;
    std::function<void(const StudyTest&)> apply;
  };
  // Uses the repeat form count*value, so one short line supplies all 7912 values.
  const auto fill = [](const fs::path& f, const std::string& value) { write_file(f, "7912*" + value + "\n"); };
  // The rows sit at the edges of the number types: the largest finite double, the smallest
  // subnormal and the largest 32-bit int. Above 2^24 a float no longer holds every whole number.
  const std::vector<Row> rows = {
      {"largest data values", [&](const StudyTest& t) { fill(t.input("cov.txt"), "1.7976931348623157e308"); }},
      {"most negative data values", [&](const StudyTest& t) { fill(t.input("cov.txt"), "-1.7976931348623157e308"); }},
      {"subnormal data values", [&](const StudyTest& t) { fill(t.input("cov.txt"), "4.9e-324"); }},
      {"all counts zero", [&](const StudyTest& t) { fill(t.input("nobs.txt"), "0"); }},
      {"counts above 2^24", [&](const StudyTest& t) { fill(t.input("nobs.txt"), "2147483647"); }},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    restore();
    row.apply(*this);
    const Result r = run_estimator(study());
    // Only completion and layout are checked, not the estimates: the square of 1.8e308, for one,
    // is beyond a double.
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out.rfind(" info is ", 0), 0u);
    const auto files = results_of(study());
    ASSERT_EQ(files.size(), 77u);
    // Every matrix line keeps its 23 fields of 16 columns, whatever the values became.
    for (const auto& l : read_lines(output() / "Vy.txt")) EXPECT_EQ(l.size(), 368u);
    for (const auto& l : read_lines(output() / "rho.txt")) EXPECT_EQ(l.size(), 24u);
  }
  // With no weight at all every residual is zero: the solver stops at the start.
  restore();
  fill(input("nobs.txt"), "0");
  const Result r = run_estimator(study());
  EXPECT_EQ(r.out, " info is            4\n");
  // This is 0.95 rounded to single precision, the starting value of rho, printed unchanged because
  // the solver never moved from it.
  EXPECT_EQ(read_file(output() / "rho.txt"), "  0.949999988079071     \n");
}
