// The careless inputs of a new user: each row a command, its status, what stderr must say
// and whether the result files are written.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <functional>

#include "TestSupport.hpp"

namespace fs = std::filesystem;
using namespace testsupport;

namespace {

// Runs the built programs as child processes and judges them by exit status, text on stdout and
// stderr, and the files they leave. The two table tests share the fixture's study directory: one
// puts it back with restore() before each row, the other fits it once and clears the report
// directory between rows. The last test builds a study of its own in a temporary directory,
// passing data through the simulator, the moments program, the solver and the report, so each step
// there needs the one before it.
class Careless : public StudyTest {};

// The index counts from 0, so moment 2 of a file is index 1. An index past the end throws from
// at(), which fails the test instead of leaving the input unchanged.
void replace_value(const fs::path& file, std::size_t index, const std::string& value) {
  auto lines = read_lines(file);
  lines.at(index) = value;
  write_file(file, join(lines, "\n"));
}

TEST_F(Careless, Table) {
  // These name the place relative to the study: study_dir is the directory that holds it, where
  // the argument "study" resolves, while study_root is the study directory itself. The mapping to
  // paths is in the loop below.
  enum class Where { run_dir, study_dir, study_root, elsewhere };
  struct Row {
    const char* what;
    std::function<void(const Careless&)> setup;
    // Setup and args take the fixture as a parameter, so the row lambdas capture nothing; args is
    // called after setup has changed the study.
    std::function<std::vector<std::string>(const Careless&)> args;
    Where cwd;
    int status;
    std::vector<std::string> stderr_has;  // fragments, in any order
    bool results;                         // the 77 files are written
    // Left empty, stdout is not checked. The two defaults let most rows end at the results flag.
    std::string stdout_has = "";
    // Independent of results: a robust solve stopped at its iteration limit leaves the record but
    // none of the result files.
    bool record = false;  // fit.json is there afterwards
  };
  const auto none = [](const Careless&) {};
  const auto no_args = [](const Careless&) { return std::vector<std::string>{}; };
  const auto study_arg = [](const Careless& t) { return std::vector<std::string>{t.study().string()}; };
  // Builds an argument list with the study path in the middle: args({"--solver", "lmdif1"},
  // {"--solver", "robust"}) gives --solver lmdif1 STUDY --solver robust. The inner lambda captures
  // both vectors by copy because it outlives this call.
  const auto args = [](std::vector<std::string> before, std::vector<std::string> after = {}) {
    return [before, after](const Careless& t) {
      std::vector<std::string> a = before;
      a.push_back(t.study().string());
      a.insert(a.end(), after.begin(), after.end());
      return a;
    };
  };
  // The shipped sample's moments, which the robust solve needs 17 iterations to fit.
  const auto sample_moments = [](const Careless& t) {
    // The target study can already hold these five inputs, and copy_file fails on an existing
    // target unless told to overwrite. With 17 iterations needed, the row with a limit of 2 must
    // stop early and the row with a limit of 40 must converge.
    for (const char* f : {"age.txt", "year.txt", "cov.txt", "lag.txt", "nobs.txt"})
      fs::copy_file(fs::path(HHINC_SOURCE_DIR) / "data" / f, t.input(f), fs::copy_options::overwrite_existing);
  };
  // Rows that damage an input can still expect status 0: the program then warns on stderr and
  // writes its results, so the expected text matters as much as the status.
  const std::vector<Row> rows = {
      {"the study as argument, run from elsewhere", none, study_arg, Where::elsewhere, 0, {}, true},
      {"the study as a relative argument", none, [](const Careless&) { return std::vector<std::string>{"study"}; },
       Where::study_dir, 0, {}, true},
      {"--help", none, [](const Careless&) { return std::vector<std::string>{"--help"}; }, Where::elsewhere, 0, {},
       false, "usage: hhinc [STUDY_DIR]"},
      {"--version", none, [](const Careless&) { return std::vector<std::string>{"--version"}; }, Where::elsewhere, 0,
       {}, false, "hhinc "},
      {"two arguments", none, [](const Careless& t) { return std::vector<std::string>{t.study().string(), "x"}; },
       Where::elsewhere, 2, {"more than one argument", "usage: hhinc"}, false},
      {"an unknown option", none, [](const Careless&) { return std::vector<std::string>{"--fast"}; }, Where::run_dir,
       2, {"unknown option --fast", "usage: hhinc"}, false},
      {"--help names the solvers", none, [](const Careless&) { return std::vector<std::string>{"--help"}; },
       Where::elsewhere, 0, {}, false, "the same lmdif1 from the cminpack library"},
      {"the library's solver", none,
       [](const Careless& t) { return std::vector<std::string>{"--solver", "cminpack", t.study().string()}; },
       Where::elsewhere, 0, {}, true},
      {"the default solver by name", none, [](const Careless&) { return std::vector<std::string>{"--solver", "lmdif1"}; },
       Where::run_dir, 0, {}, true},
      {"an unknown solver", none, [](const Careless&) { return std::vector<std::string>{"--solver", "fast"}; },
       Where::run_dir, 2, {"unknown solver fast (known: lmdif1, cminpack, robust)", "usage: hhinc"}, false},
      {"--solver without a name", none, [](const Careless&) { return std::vector<std::string>{"--solver"}; },
       Where::run_dir, 2, {"--solver needs a name", "usage: hhinc"}, false},
      {"--solver after the study", none, args({}, {"--solver", "cminpack"}), Where::elsewhere, 0, {}, true},
      {"the robust solve named after the study", none, args({}, {"--solver", "robust"}), Where::elsewhere, 0, {},
       true, "robust: converged (code 0)", true},
      {"--solver=NAME", none, args({"--solver=robust"}), Where::elsewhere, 0, {}, true, "robust: converged", true},
      {"a repeated option", none, args({"--solver", "lmdif1"}, {"--solver", "robust"}), Where::elsewhere, 2,
       {"--solver given twice", "usage: hhinc"}, false},
      {"a repeated iteration limit", none,
       args({"--solver", "robust", "--max-iterations", "5"}, {"--max-iterations", "9"}), Where::elsewhere, 2,
       {"--max-iterations given twice"}, false},
      {"an iteration limit without the robust solve", none, args({"--max-iterations", "50"}), Where::elsewhere, 2,
       {"give it with --solver robust"}, false},
      {"an iteration limit of 0", none, args({"--solver", "robust", "--max-iterations", "0"}), Where::elsewhere, 2,
       {"--max-iterations needs a whole number from 1 to 10000000, not \"0\""}, false},
      {"an iteration limit that is no number", none, args({"--solver", "robust", "--max-iterations=ten"}),
       Where::elsewhere, 2, {"not \"ten\""}, false},
      {"an iteration limit without its number", none, args({"--solver", "robust"}, {"--max-iterations"}),
       Where::elsewhere, 2, {"--max-iterations needs a whole number"}, false},
      {"the robust solve's iteration limit reached", sample_moments,
       args({"--solver", "robust", "--max-iterations", "2"}), Where::elsewhere, 3,
       {"the robust solve did not converge: no result files written", "the limit of 2 iterations was reached",
        "gradient norm ", "moving most over the last ", "try a higher limit, --max-iterations 8"},
       false, "robust: iteration limit (code 1)", true},
      {"the same study within a higher limit", sample_moments, args({"--solver", "robust", "--max-iterations", "40"}),
       Where::elsewhere, 0, {}, true, "robust: converged (code 0)", true},
      {"a solver and two studies", none,
       [](const Careless& t) { return std::vector<std::string>{"--solver", "cminpack", t.study().string(), "x"}; },
       Where::elsewhere, 2, {"more than one argument", "usage: hhinc"}, false},
      {"a study that does not exist", none,
       [](const Careless& t) { return std::vector<std::string>{(t.workdir() / "nowhere").string()}; },
       Where::elsewhere, 2, {"nowhere is not a study directory"}, false},
      {"run from the wrong directory", none, no_args, Where::elsewhere, 29,
       {"hhinc: error 29: file not found, channel 1, file ../inputdata/hhinc/age.txt", "looked in ",
        "/inputdata/hhinc", "takes the study directory as its argument"},
       false},
      {"run from the study directory, not its run/", none, no_args, Where::study_root, 29,
       {"hhinc: error 29: file not found, channel 1, file ../inputdata/hhinc/age.txt", "looked in ",
        "this directory is a study directory: run hhinc STUDY_DIR, here hhinc ."},
       false},
      {"no result directory, found before the solve",
       [](const Careless& t) { fs::remove_all(t.study() / "quilloutput"); }, no_args, Where::run_dir, 29,
       {"hhinc: error 29: file not found, channel 3, file ../quilloutput/hhinc/rho.txt", "looked in ",
        "/quilloutput/hhinc"},
       false},
      {"a lag before the sample",
       [](const Careless& t) {
         // Moment 2 is (age cell 2, 1987, lag 0) in the simulator's order: lag 5 reaches
         // before the sample; the label stays unique.
         replace_value(t.input("lag.txt"), 1, "5");
       },
       no_args, Where::run_dir, 0, {"1 moment has a lag that reaches before age cell 1 or before 1987"}, true},
      {"a two-column file", [](const Careless& t) {
         std::string twice;
         // Each value is written twice on its line, so the file holds 2 * 7912 = 15824 values; the
         // program reads 7912 and reports the other 7912 as left over.
         for (const auto& l : read_lines(t.input("cov.txt"))) twice += l + " " + l + "\n";
         write_file(t.input("cov.txt"), twice);
       }, no_args, Where::run_dir, 0, {"file ../inputdata/hhinc/cov.txt holds 7912 more values than the 7912 read"},
       true},
      {"a byte-order mark", [](const Careless& t) { write_file(t.input("age.txt"), "\xEF\xBB\xBF" + read_file(t.input("age.txt"))); },
       no_args, Where::run_dir, 0, {}, true},
      {"a missing input file", [](const Careless& t) { fs::remove(t.input("lag.txt")); }, no_args, Where::run_dir, 24,
       {"end of file during read, channel 1, file ../inputdata/hhinc/lag.txt; 0 of 7912 values read; the file did not "
        "exist and was created empty"},
       false},
      {"all counts 0", [](const Careless& t) { write_file(t.input("nobs.txt"), "7912*0\n"); }, no_args,
       Where::run_dir, 0, {"every observation count is 0", "not a converged fit"}, true},
  };
  for (const auto& row : rows) {
    // Adds the row's label to any failure below, which would otherwise point at the same few lines
    // for every row.
    SCOPED_TRACE(row.what);
    // Setups delete directories and overwrite inputs, and earlier runs leave results. Restoring
    // has to come before setup: after it, the row's own damage would be undone, and without it a
    // row would inherit the state of the one before.
    restore();
    row.setup(*this);
    // From run/, the program's relative path ../inputdata/hhinc reaches the study's inputs, which
    // is why rows without a study argument succeed only there. The temporary directory stands for
    // a place unrelated to the study.
    const fs::path cwd = row.cwd == Where::run_dir      ? study() / "run"
                         : row.cwd == Where::study_dir  ? workdir()
                         : row.cwd == Where::study_root ? study()
                                                        : fs::temp_directory_path();
    const Result r = run_program(HHINC_BIN, row.args(*this), cwd);
    // Non-fatal checks let the remaining rows run after a failure, and stderr is printed to show
    // why the program stopped.
    EXPECT_EQ(r.status, row.status) << r.err;
    for (const auto& f : row.stderr_has) EXPECT_NE(r.err.find(f), std::string::npos) << f << "\n" << r.err;
    if (!row.stdout_has.empty()) {
      EXPECT_NE(r.out.find(row.stdout_has), std::string::npos) << r.out;
    }
    // One result file stands for the whole set, and the check works both ways: a refused run must
    // not leave it. In the row that removes quilloutput, exists() simply gives false for the
    // missing path.
    const bool written = fs::exists(output() / "rho.txt");
    EXPECT_EQ(written, row.results);
    EXPECT_EQ(fs::exists(output() / "fit.json"), row.record);
    if (row.results) {
      // The record lies among the counted files, so a robust fit gives 77 + 1 = 78. The count is
      // checked only for rows that expect results.
      EXPECT_EQ(results_of(study()).size(), row.record ? 78u : 77u);
    }
  }
}

// The report's command line: options before or after STUDY_DIR, each once.
TEST_F(Careless, ReportCommandLine) {
  // The report needs a fitted study, so a failure here ends the test. One fit serves all rows,
  // since the loop removes only the report directory.
  ASSERT_EQ(run_program(HHINC_BIN, {study().string()}, workdir()).status, 0);
  struct Row {
    const char* what;
    std::vector<std::string> args;  // "STUDY" stands for the study directory
    int status;
    std::vector<std::string> stderr_has;
    std::string stdout_has;
    bool report;  // report/index.html is written
  };
  const std::vector<Row> rows = {
      {"the study alone", {"STUDY"}, 0, {}, "report written to", true},
      {"--version after the study", {"STUDY", "--version"}, 0, {}, "hhinc-report ", false},
      {"--help before the study", {"--help", "STUDY"}, 0, {}, "usage: hhinc-report", false},
      {"a repeated option", {"--version", "STUDY", "--version"}, 2, {"--version given twice", "usage: hhinc-report"},
       "", false},
      {"two studies", {"STUDY", "STUDY"}, 2, {"more than one study directory"}, "", false},
      {"an option of hhinc", {"STUDY", "--solver", "robust"}, 2, {"unknown option --solver"}, "", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    // Without this, the page written by the first row would still be there for the rows that
    // expect none, such as --version and --help. Removing a directory that does not exist is no
    // error.
    fs::remove_all(study() / "report");
    std::vector<std::string> args;
    // Puts the real path in place of the marker wherever it occurs, so {"STUDY", "STUDY"} passes
    // the same directory twice and still has to be refused as two studies.
    for (const std::string& a : row.args) args.push_back(a == "STUDY" ? study().string() : a);
    const Result r = run_program(HHINC_REPORT_BIN, args, workdir());
    EXPECT_EQ(r.status, row.status) << r.err;
    for (const auto& f : row.stderr_has) EXPECT_NE(r.err.find(f), std::string::npos) << f << "\n" << r.err;
    if (!row.stdout_has.empty()) {
      EXPECT_NE(r.out.find(row.stdout_has), std::string::npos) << r.out;
    }
    EXPECT_EQ(fs::exists(study() / "report/index.html"), row.report);
  }
}

// Income in levels (values 30,000 to 200,000 instead of their logarithms): a panel from
// hhinc-sim with each value v replaced by exp(11 + v). Its moments are of order 1e9, and
// the robust solve must not call its first point converged: it stalls, writes fit.json
// and no result file, and says why; the report then says what fit.json records.
TEST(CarelessPanel, IncomeInLevels) {
  TempDir dir;
  const fs::path sim = dir / "sim", study = dir / "levels";
  // The fixed seed keeps the panel the same from run to run, which the range checks and the
  // expected stall below rely on.
  Result r = run_program(HHINC_SIM_BIN, {"--panel", "1500", "--seed", "4", sim.string()}, dir.path());
  ASSERT_EQ(r.status, 0) << r.err;
  const auto lines = read_lines(sim / "panel.csv");
  // The loop below takes the text after the last comma as the value, which holds only while value
  // is the last column.
  ASSERT_EQ(lines.at(0), "id,year,age,value");
  std::string levels = lines[0] + "\n";
  // Starting points that the first value replaces: it lies far below 1e300, and an exponential is
  // above 0.
  double low = 1e300, high = 0;
  for (std::size_t i = 1; i < lines.size(); ++i) {
    const auto comma = lines[i].rfind(',');
    // A log value of 0 becomes about 59,874. Getting below 30,000 takes a value under about -0.69,
    // and getting above 200,000 one over about 1.21.
    const double v = std::exp(11 + std::stod(lines[i].substr(comma + 1)));
    low = std::min(low, v), high = std::max(high, v);
    char t[40];
    std::snprintf(t, sizeof t, "%.2f", v);
    // The text up to and including the last comma is kept, so id, year and age pass through
    // unchanged and only the value is rewritten, with two decimals.
    levels += lines[i].substr(0, comma + 1) + t + "\n";
  }
  // Confirms that the converted panel really spans incomes in levels before the solver's behaviour
  // on it is judged.
  EXPECT_LT(low, 30000);
  EXPECT_GT(high, 200000);
  write_file(dir / "levels.csv", levels);
  r = run_program(HHINC_MOMENTS_BIN, {(dir / "levels.csv").string(), study.string()}, dir.path());
  ASSERT_EQ(r.status, 0) << r.err;

  r = run_program(HHINC_BIN, {study.string(), "--solver", "robust"}, dir.path());
  // Status 3 is also what the table expects at the iteration limit; the outcome and its code,
  // stalled (3) or iteration limit (1), tell the two apart.
  EXPECT_EQ(r.status, 3) << r.err;
  // rfind with start position 0 can match only at the very beginning, so this tests that stdout
  // opens with the outcome.
  EXPECT_EQ(r.out.rfind("robust: stalled (code 3), ", 0), 0u) << r.out;
  EXPECT_EQ(r.out.find("converged"), std::string::npos) << r.out;
  for (const char* says : {"the robust solve did not converge: no result files written", "relative gradient is still",
                           "check that the moments are of log income"})
    EXPECT_NE(r.err.find(says), std::string::npos) << says << "\n" << r.err;
  const fs::path out = study / "quilloutput/hhinc";
  EXPECT_FALSE(fs::exists(out / "rho.txt"));
  const std::string record = read_file(out / "fit.json");
  // The fields are matched as plain text, so the spacing after each colon counts. Those whose
  // value varies stop before it, while max_iterations is 1000 with no limit given on the command
  // line.
  for (const char* field : {"\"converged\": false", "\"outcome\": \"stalled\"", "\"code\": 3", "\"reason\": \"",
                            "\"relative_gradient\": ", "\"max_iterations\": 1000", "\"version\": \""})
    EXPECT_NE(record.find(field), std::string::npos) << field << "\n" << record;

  r = run_program(HHINC_REPORT_BIN, {study.string()}, dir.path());
  // An unconverged fit is no failure for the report: it exits with 0, warns on stderr and still
  // writes its page.
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("fit.json records that hhinc --solver robust did not converge: stalled"), std::string::npos)
      << r.err;
  const std::string page = read_file(study / "report/index.html");
  ASSERT_NE(page.find("id=\"not-converged\""), std::string::npos);
  // The notice has to stand ahead of the page's first section heading, where a reader meets it
  // before any section.
  EXPECT_LT(page.find("id=\"not-converged\""), page.find("<h2>"));
  EXPECT_NE(page.find("stalled"), std::string::npos);
}

}  // namespace
