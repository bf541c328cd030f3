// A study's grid and moment files, and the result files of an estimate of any model.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <optional>
#include <random>
#include <sstream>

#include "TestSupport.hpp"
#include "model/GeneralModel.hpp"
#include "platform/RunError.hpp"
#include "study/GridFile.hpp"
#include "study/ModelResults.hpp"
#include "study/Study.hpp"

namespace {

using namespace hhinc;
namespace fs = std::filesystem;
using testsupport::TempDir;
using testsupport::read_file;
using testsupport::read_lines;
using testsupport::write_file;

// First year 1990, 6 years, first age 30, 5 age cells, longest lag 3. That gives years 1990 to
// 1995 and ages 30 to 34, small enough for the checks below to spell out its limits.
const core::Grid small_grid(1990, 6, 30, 5, 3);

// The text of the five moment files, one value a line. Line i of each string belongs to the same
// moment, so the strings must grow together.
struct Rows {
  std::string age, year, cov, lag, nobs;
};

// The grid's moments as files, in the order `order` gives, value k = k / 100, count k.
Rows moment_files(const core::Grid& g, const std::vector<std::size_t>& order) {
  Rows r;
  for (std::size_t k : order) {
    // Label fields y and cell count from 1, while the file holds calendar years: y = 1 becomes
    // 1990 + 1 - 1 = 1990. The age column holds the cell number, not the age.
    const auto& lb = g.label(k);
    r.age += std::to_string(lb.cell) + "\n";
    r.year += std::to_string(g.first_year() + lb.y - 1) + "\n";
    r.lag += std::to_string(lb.lag) + "\n";
    // The value tells which grid position a row came from, wherever it is written. Six decimals
    // lose nothing here: k = 7 gives 0.070000.
    r.cov += std::to_string(static_cast<double>(k) / 100) + "\n";
    r.nobs += std::to_string(k) + "\n";
  }
  return r;
}

void write_rows(const TempDir& d, const Rows& r) {
  write_file(d / "age.txt", r.age);
  write_file(d / "year.txt", r.year);
  write_file(d / "cov.txt", r.cov);
  write_file(d / "lag.txt", r.lag);
  write_file(d / "nobs.txt", r.nobs);
}

TEST(GridFile, RoundTripAndAbsentMeansBatch) {
  TempDir d;
  // No grid file is not an error: the empty result stands for the batch grid.
  EXPECT_FALSE(study::read_grid(d.path()).has_value());
  write_file(d / study::grid_file, study::grid_json(small_grid));
  const auto g = study::read_grid(d.path());
  ASSERT_TRUE(g.has_value());
  EXPECT_TRUE(*g == small_grid);
  // A file that is there but incomplete must throw; it must not fall back to the batch grid as an
  // absent one does.
  write_file(d / study::grid_file, "{\"first_year\": 1990}");
  try {
    study::read_grid(d.path());
    // Reached only if nothing was thrown. Using try and catch instead of a throw assertion gives
    // access to the status and the message.
    ADD_FAILURE() << "an incomplete grid was read";
  } catch (const RunError& e) {
    EXPECT_EQ(e.status(), status::conversion_error);
    EXPECT_NE(std::string(e.what()).find("not a grid"), std::string::npos) << e.what();
  }
}

TEST(GridFile, MomentsInAnyOrderLandInGridOrder) {
  TempDir d;
  std::vector<std::size_t> order(small_grid.moments());
  for (std::size_t k = 0; k < order.size(); ++k) order[k] = k;
  // The fixed seed makes a failure repeatable with the same standard library.
  std::shuffle(order.begin(), order.end(), std::mt19937_64(5));
  write_rows(d, moment_files(small_grid, order));
  const core::MomentSet m = study::read_moments(d.path(), small_grid);
  // Position k must hold value k / 100 and count k: moment 42 has 0.42 and 42 whatever line it
  // stood on. A reader that kept the file order would fail at the first displaced row.
  for (std::size_t k = 0; k < small_grid.moments(); ++k) {
    EXPECT_EQ(m.count[k], static_cast<std::int64_t>(k));
    EXPECT_DOUBLE_EQ(m.value[k], static_cast<double>(k) / 100);
  }
}

TEST(GridFile, LabelsOutsideTheGridAreInvalidMoments) {
  // edit spoils one row of otherwise good files. A plain function pointer is enough because the
  // lambdas capture nothing.
  struct Case {
    const char* what;
    void (*edit)(Rows&);
    const char* fragment;
  };
  // The edits replace characters one for one, so the number of lines stays right and only a label
  // is wrong. "before" uses lag 1, which is within 0..3, but the first moment has nothing earlier
  // to pair with. "twice" gives the second row the age cell of the first, which makes their labels
  // equal.
  const Case cases[] = {
      {"year", [](Rows& r) { r.year.replace(0, 4, "1989"); }, "calendar year outside 1990..1995"},
      {"age", [](Rows& r) { r.age.replace(0, 1, "6"); }, "age cell outside 1..5"},
      {"lag", [](Rows& r) { r.lag.replace(0, 1, "4"); }, "lag outside 0..3"},
      {"before", [](Rows& r) { r.lag.replace(0, 1, "1"); }, "reaches before the grid"},
      {"twice", [](Rows& r) { r.age.replace(r.age.find('\n') + 1, 1, "1"); }, "same labels as moment"},
  };
  // Positions in their own order, so that the first line of the files is the grid's first moment,
  // which the edits count on.
  std::vector<std::size_t> order(small_grid.moments());
  for (std::size_t k = 0; k < order.size(); ++k) order[k] = k;
  for (const Case& c : cases) {
    // A fresh directory for each case keeps one spoiled file from reaching the next.
    TempDir d;
    Rows r = moment_files(small_grid, order);
    c.edit(r);
    write_rows(d, r);
    try {
      study::read_moments(d.path(), small_grid);
      ADD_FAILURE() << c.what << ": accepted";
    } catch (const RunError& e) {
      EXPECT_EQ(e.status(), status::invalid_moment) << c.what;
      EXPECT_NE(std::string(e.what()).find(c.fragment), std::string::npos) << c.what << ": " << e.what();
    }
  }
}

// The files of a variant's estimate take the grid's shape; the tidy files hold every
// parameter, cell and moment with the model's values.
// A tool given the study directory or its run directory, with or without a final slash,
// finds the same study; a directory that is neither is taken as a run directory, whose
// parent then holds no moments.
TEST(Study, FoundFromItselfOrItsRunDirectory) {
  TempDir d;
  // The expected paths are absolute and normalised because fs::path compares element by element:
  // "s/." and "s" name the same directory but are not equal.
  const fs::path root = fs::absolute(d / "s").lexically_normal();
  // The moments directory is made for s alone. The temporary directory itself gets none, which is
  // what the "plain" case relies on.
  fs::create_directories(root / "inputdata/hhinc");
  fs::create_directories(root / "run");
  fs::create_directories(d / "plain");
  struct Case {
    std::string given;
    fs::path root, run;
  };
  // The first five forms lead to the same root and run directory. For "plain", the given directory
  // becomes run and its parent, the temporary directory, becomes the root.
  const Case cases[] = {{(d / "s").string(), root, root / "run"},
                        {(d / "s").string() + "/", root, root / "run"},
                        {(d / "s/.").string(), root, root / "run"},
                        {(d / "s/run").string(), root, root / "run"},
                        {(d / "s/run").string() + "/", root, root / "run"},
                        {(d / "plain").string(), fs::absolute(d.path()).lexically_normal(),
                         fs::absolute(d / "plain").lexically_normal()}};
  for (const Case& c : cases) {
    // Adds the given path to failure messages, since the checks in the loop look alike for all
    // cases.
    SCOPED_TRACE(c.given);
    const study::Study found = study::Study::find(c.given);
    EXPECT_EQ(found.root, c.root);
    EXPECT_EQ(found.run, c.run);
    // True for the cases whose root is s and false for "plain", whose root holds no
    // inputdata/hhinc.
    EXPECT_EQ(found.has_moments(), c.root == root);
    EXPECT_EQ(found.fit_file(), c.root / "quilloutput/hhinc/fit.json");
  }
}

// What a study records: its grid (the batch grid without grid.json), the model its
// fit.json names (none for a record that is no JSON object or holds no model text), and
// the model file a fit names, under run/ before the study root.
TEST(Study, AnswersFromItsFiles) {
  TempDir d;
  // Built before its directory exists: the object is made from a path alone, and the directories
  // are then created from the paths it gives.
  const study::Study s(d / "s");
  fs::create_directories(s.moments_dir());
  fs::create_directories(s.results_dir());
  fs::create_directories(s.run);
  EXPECT_FALSE(s.recorded_grid().has_value());
  EXPECT_TRUE(s.grid().is_batch());
  // The same const object answers differently once the file is written, so the grid is read when
  // asked for and not kept from construction.
  write_file(s.grid_file(), study::grid_json(small_grid));
  EXPECT_TRUE(s.grid() == small_grid);

  EXPECT_FALSE(s.has_fit_record());
  EXPECT_FALSE(s.recorded_model().has_value());
  // A record with no usable model gives an empty answer, not an exception. In the last one the
  // doubled backslash puts a JSON escape in the file, which reads back as a newline.
  const struct {
    const char* text;
    std::optional<std::string> model;
  } records[] = {{"not json", std::nullopt},
                 {"[\"model\"]", std::nullopt},
                 {"{\"solver\": \"robust\"}", std::nullopt},
                 {"{\"model\": 3}", std::nullopt},
                 {"{\"model\": \"[persistent]\\nrho = 1\\n\"}", "[persistent]\nrho = 1\n"}};
  for (const auto& r : records) {
    SCOPED_TRACE(r.text);
    write_file(s.fit_file(), r.text);
    // Holds even for "not json": a record counts as present by its file, whatever its text.
    EXPECT_TRUE(s.has_fit_record());
    EXPECT_EQ(s.recorded_model(), r.model);
  }

  // An empty path is the answer for a name found in neither place.
  EXPECT_EQ(s.model_file("m.toml"), fs::path());
  write_file(s.root / "m.toml", "");
  EXPECT_EQ(s.model_file("m.toml"), s.root / "m.toml");
  // Written after the copy in the root, so that both exist now and the answer shows which place
  // wins.
  write_file(s.run / "m.toml", "");
  EXPECT_EQ(s.model_file("m.toml"), s.run / "m.toml");
  const fs::path absolute = fs::absolute(s.root / "m.toml");
  // An absolute path to an existing file is returned unchanged, even though run/ holds a file of
  // the same name.
  EXPECT_EQ(s.model_file(absolute.string()), absolute);
  EXPECT_EQ(s.model_file((d / "none.toml").string()), fs::path());
}

TEST(ModelResults, FilesShapedByTheGrid) {
  const model::ModelSpec model_spec = model::parse_model(
      "[random_growth]\nenabled = true\n[transitory]\nma_order = 1\nage_degree = 1\nshocks = \"constant\"\n", "m.toml");
  // The layout ties model and grid together and gives the place of each parameter in the vector,
  // as L.vph and L.epsage do below.
  const model::Layout L(model_spec, small_grid);
  std::vector<double> x = L.start();
  // A known value set through its index, looked up again as text in vph.txt below.
  x[static_cast<std::size_t>(L.vph)] = 3e-4;
  x[static_cast<std::size_t>(L.epsage[1])] = 0.01;
  core::MomentSet data(small_grid);
  // Data unrelated to the model, so that the residuals checked below are not trivially 0.
  for (std::size_t k = 0; k < data.value.size(); ++k) data.value[k] = 0.001 * static_cast<double>(k), data.count[k] = 7;
  TempDir out;
  study::write_model_results(out.path(), L, x, data);
  const auto names = study::model_result_names(small_grid);
  // 27 files that do not depend on the longest lag, a model and a data file for each of the lags 1
  // to 3, and the three csv tables: 27 + 6 + 3 = 36.
  EXPECT_EQ(names.size(), 27u + 2u * 3u + 3u);
  for (const auto& n : names) EXPECT_TRUE(fs::exists(out / n)) << n;
  // Lag 4 is past this grid's longest lag of 3, so it gets no file.
  EXPECT_FALSE(fs::exists(out / "COVy4.txt"));

  const auto vy = read_lines(out / "Vy.txt");
  ASSERT_EQ(vy.size(), 5u);
  EXPECT_EQ(vy[0].size(), 6u * 16u);
  EXPECT_EQ(read_lines(out / "vfe.txt").size(), 6u);
  EXPECT_EQ(read_lines(out / "vepsage.txt").size(), 5u);
  EXPECT_EQ(read_file(out / "vph.txt"), "  3.000000000000000E-004\n");

  std::vector<double> mu(small_grid.moments());
  // Computed again here from the same parameters, to be held against what the table says.
  model::model_moments(L, x, mu);
  const auto rows = read_lines(out / "moments.csv");
  // One row for each moment plus the heading, hence rows[k + 1] in the loop.
  ASSERT_EQ(rows.size(), small_grid.moments() + 1);
  EXPECT_EQ(rows[0], "year,age,lag,count,data,model,residual");
  for (std::size_t k = 0; k < small_grid.moments(); ++k) {
    const auto& lb = small_grid.label(k);
    std::istringstream in(rows[k + 1]);
    int year, age, lag, count;
    double d, m, r;
    // Takes up the comma between two numbers, which the stream would otherwise stop at.
    char c;
    in >> year >> c >> age >> c >> lag >> c >> count >> c >> d >> c >> m >> c >> r;
    EXPECT_EQ(year, 1990 + lb.y - 1);
    // The table gives ages, not cells: cell 1 is age 30.
    EXPECT_EQ(age, 30 + lb.cell - 1);
    EXPECT_EQ(lag, lb.lag);
    EXPECT_EQ(m, mu[k]);  // 17 digits give the double back
    // The residual is data minus model. Exact equality holds because both sides subtract the same
    // two doubles and the printed digits restore the result.
    EXPECT_EQ(r, data.value[k] - mu[k]);
  }
  const auto est = read_lines(out / "estimates.csv");
  EXPECT_EQ(est.size(), L.size() + 1);
  // One row for each age cell and year plus the heading: 5 * 6 + 1 = 31.
  EXPECT_EQ(read_lines(out / "profiles.csv").size(), 5u * 6u + 1u);
}

}  // namespace

#include <nlohmann/json.hpp>

#include "study/ModelRun.hpp"

namespace {

using namespace hhinc;

// A study on its own grid with the exact moments of a variant, counts 100.
void write_exact_study(const TempDir& d, const model::Layout& L, std::span<const double> truth) {
  const core::Grid& g = L.grid();
  // Flat input and output directories, as run_model_study takes them. The program itself looks for
  // inputdata/hhinc, so a test that runs it has to move the files.
  fs::create_directories(d / "inputdata");
  fs::create_directories(d / "out");
  write_file(d / "inputdata" / study::grid_file, study::grid_json(g));
  std::vector<double> mu(g.moments());
  model::model_moments(L, truth, mu);
  Rows r;
  for (std::size_t k = 0; k < g.moments(); ++k) {
    const auto& lb = g.label(k);
    char v[40];
    // 17 significant digits bring back the same double. std::to_string would cut the value to six
    // decimals, and the moments would no longer be exact. The longest such number, with sign,
    // point and exponent, takes 24 characters, so 40 are enough.
    std::snprintf(v, sizeof v, "%.17g\n", mu[k]);
    r.age += std::to_string(lb.cell) + "\n";
    r.year += std::to_string(g.first_year() + lb.y - 1) + "\n";
    r.lag += std::to_string(lb.lag) + "\n";
    r.cov += v;
    // Equal counts, so no moment stands out by its number of observations.
    r.nobs += "100\n";
  }
  write_file(d / "inputdata" / "age.txt", r.age);
  write_file(d / "inputdata" / "year.txt", r.year);
  write_file(d / "inputdata" / "cov.txt", r.cov);
  write_file(d / "inputdata" / "lag.txt", r.lag);
  write_file(d / "inputdata" / "nobs.txt", r.nobs);
}

TEST(ModelRun, VariantStudyFitsAndRecordsModelAndGrid) {
  // Years 1970 to 1995, ages 20 to 59, lags up to 15.
  const core::Grid grid(1970, 26, 20, 40, 15);
  const model::ModelSpec model_spec = model::parse_model(
      "[persistent]\nrho = 1\nshocks = \"constant\"\n[transitory]\nma_order = 1\nshocks = \"constant\"\n", "rw.toml");
  const model::Layout L(model_spec, grid);
  // Parameters not set below keep the layout's start as their truth, so the vector has the right
  // length whatever the model frees. Looking up theta1 and sdeps by name keeps the test
  // independent of their order.
  std::vector<double> truth = L.start();
  truth[static_cast<std::size_t>(L.find("theta1"))] = 0.3;
  truth[static_cast<std::size_t>(L.find("sdeps"))] = 0.25;
  TempDir d;
  write_exact_study(d, L, truth);
  // A grid.json in the input directory rules out the batch run for either model, the batch model
  // included.
  EXPECT_FALSE(study::is_batch_run(d / "inputdata", model_spec));
  EXPECT_FALSE(study::is_batch_run(d / "inputdata", model::ModelSpec::batch()));
  // Both solvers write to the same directory, so the solver name read from fit.json also shows
  // that the second run replaced the record of the first.
  for (const char* solver : {"robust", "lmdif1"}) {
    study::ModelRunOptions o;
    o.solver = solver;
    o.version = "test";
    ASSERT_EQ(study::run_model_study(d / "inputdata", d / "out", model_spec, o), 0) << solver;
    const auto j = nlohmann::json::parse(read_file(d / "out" / "fit.json"));
    EXPECT_EQ(j["solver"], solver);
    EXPECT_TRUE(j["converged"].get<bool>()) << solver;
    EXPECT_EQ(j["grid"]["first_year"], 1970);
    EXPECT_EQ(j["parameter_names"].size(), L.size());
    for (std::size_t i = 0; i < L.size(); ++i)
      EXPECT_NEAR(j["parameters"][i].get<double>(), truth[i], 1e-5) << solver << " " << L.parameters()[i].name;
    // A fit to exact moments away from the boundaries must raise no finding; a false alarm would
    // show here.
    EXPECT_TRUE(j["findings"].empty()) << j["findings"].dump();
    // The model as a file that reads back as the one fitted.
    const model::ModelSpec back = model::parse_model(j["model"].get<std::string>(), "fit.json");
    // Equal sizes mean that the recorded text frees as many parameters on this grid as the model
    // that was fitted.
    EXPECT_EQ(model::Layout(back, grid).size(), L.size());
    // 15 is this grid's longest lag.
    EXPECT_TRUE(fs::exists(d / "out" / "COVy15.txt"));
    EXPECT_TRUE(fs::exists(d / "out" / "moments.csv"));
  }
}

TEST(ModelRun, ModelThatDoesNotFitTheGridIsRefused) {
  const core::Grid grid(1970, 26, 20, 40, 15);
  const model::Layout L(model::ModelSpec::batch(), grid);
  TempDir d;
  // The moments come from the batch model, but their values do not matter: the run must stop at
  // the model's periods, before a fit.
  write_exact_study(d, L, L.start());
  const model::ModelSpec model_spec =
      model::parse_model("[persistent]\nshocks = \"periods\"\nperiods = [\"1970-1980\"]\n", "p.toml");
  study::ModelRunOptions o;
  try {
    study::run_model_study(d / "inputdata", d / "out", model_spec, o);
    ADD_FAILURE() << "accepted";
  } catch (const model::ModelError& e) {
    EXPECT_NE(std::string(e.what()).find("p.toml:2: periods leave out 1981-1995"), std::string::npos) << e.what();
  }
  // The refusal must come before results are written, or a record would be left of a fit that
  // never took place.
  EXPECT_FALSE(fs::exists(d / "out" / "fit.json"));
}

}  // namespace

namespace {

using namespace hhinc;
using testsupport::run_program;

// hhinc with a model file and a study of its own grid, as a user runs it.
TEST(ModelCommand, ModelFilesAndGridsThroughHhinc) {
  TempDir d;
  // The printed batch model, given back, is the batch run: the same bytes as without it.
  const auto printed = run_program(HHINC_BIN, {"--print-model"}, d.path());
  ASSERT_EQ(printed.status, 0) << printed.err;
  write_file(d / "batch.toml", printed.out);
  // Two studies with the same input files, so that the --model option is the only difference
  // between the runs.
  for (const char* name : {"plain", "with-model"}) {
    fs::create_directories(d / name / "inputdata/hhinc");
    fs::create_directories(d / name / "quilloutput/hhinc");
    for (const char* f : {"age.txt", "year.txt", "cov.txt", "lag.txt", "nobs.txt"})
      fs::copy_file(fs::path(HHINC_SOURCE_DIR) / "data" / f, d / name / "inputdata/hhinc" / f);
  }
  const auto plain = run_program(HHINC_BIN, {(d / "plain").string()}, d.path());
  const auto with = run_program(HHINC_BIN, {"--model", (d / "batch.toml").string(), (d / "with-model").string()}, d.path());
  ASSERT_EQ(plain.status, 0) << plain.err;
  ASSERT_EQ(with.status, 0) << with.err;
  // Standard output and the result files are compared as text, so even a last digit that differs
  // would show.
  EXPECT_EQ(with.out, plain.out);
  for (const auto& e : fs::directory_iterator(d / "plain/quilloutput/hhinc"))
    EXPECT_EQ(read_file(e.path()), read_file(d / "with-model/quilloutput/hhinc" / e.path().filename())) << e.path();

  // A variant on a grid of its own.
  const core::Grid grid(1970, 26, 20, 40, 15);
  const char* rw = "[persistent]\nrho = 1\nshocks = \"constant\"\n[transitory]\nma_order = 1\nshocks = \"constant\"\n";
  const model::Layout L(model::parse_model(rw, "rw.toml"), grid);
  TempDir s;
  write_exact_study(s, L, L.start());
  // Turns inputdata into inputdata/hhinc, where the program looks. It takes a detour through
  // another name because a directory cannot be moved into itself.
  fs::rename(s / "inputdata", s / "hhinc");
  fs::create_directories(s / "inputdata");
  fs::rename(s / "hhinc", s / "inputdata/hhinc");
  fs::create_directories(s / "quilloutput/hhinc");
  write_file(d / "rw.toml", rw);
  const auto fit = run_program(HHINC_BIN, {s.path().string(), "--solver", "robust", "--model", (d / "rw.toml").string()},
                               d.path());
  ASSERT_EQ(fit.status, 0) << fit.err;
  // Only the start of the line is fixed; what follows the comma is left open.
  EXPECT_EQ(fit.out.rfind("robust: converged (code 0), ", 0), 0u) << fit.out;
  EXPECT_TRUE(fs::exists(s / "quilloutput/hhinc/COVy15.txt"));
  // The longest lag of the grid is 15, so a file for lag 16 would mean that the batch shape was
  // used.
  EXPECT_FALSE(fs::exists(s / "quilloutput/hhinc/COVy16.txt"));
  EXPECT_NE(read_file(s / "quilloutput/hhinc/fit.json").find("\"first_year\": 1970"), std::string::npos);

  struct Case {
    std::vector<std::string> args;
    const char* fragment;
  };
  write_file(d / "bad.toml", "[transitory]\nma_order = 1\n[parameters.theta2]\nfixed = 0\n");
  // Each case must end with status 2 and its own message. In the fourth no model is named: the
  // grid.json of the study is enough to refuse cminpack.
  const Case refused[] = {
      {{"--model", (d / "bad.toml").string(), s.path().string()}, "bad.toml:3: parameters.theta2: this model has no"},
      {{"--model", (d / "missing.toml").string(), s.path().string()}, "cannot read the model file"},
      {{"--solver", "cminpack", "--model", (d / "rw.toml").string()}, "--solver cminpack fits the batch model only"},
      {{"--solver", "cminpack", s.path().string()}, "this study has a grid of its own"},
      {{"--model"}, "--model needs a model file"},
      {{"--print-model", s.path().string()}, "--print-model takes no other argument"},
  };
  for (const Case& c : refused) {
    const auto r = run_program(HHINC_BIN, c.args, d.path());
    EXPECT_EQ(r.status, 2) << c.fragment << ": " << r.err;
    EXPECT_NE(r.err.find(c.fragment), std::string::npos) << r.err;
  }
}

}  // namespace

namespace {

using namespace hhinc;
using testsupport::run_program;

// A small panel's robust fit of the batch model ends with variances at 0 and a level
// gone to 0 behind its factors: said on standard error and recorded, status 0.
TEST(ModelCommand, BatchRobustFitNamesItsBoundaryEstimates) {
  TempDir d;
  // The fixed seed matters: whether estimates end at the boundary depends on the sample drawn.
  ASSERT_EQ(run_program(HHINC_SIM_BIN, {"--panel", "3000", "--seed", "1", (d / "p").string()}, d.path()).status, 0);
  // Turns the simulated panel into a study directory that the estimator can read.
  ASSERT_EQ(run_program(HHINC_MOMENTS_BIN, {(d / "p/panel.csv").string(), (d / "s").string()}, d.path()).status, 0);
  const auto r = run_program(HHINC_BIN, {"--solver", "robust", (d / "s").string()}, d.path());
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("is at its boundary 0 (a one-sided estimate"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("has gone to 0 while its factors grow"), std::string::npos) << r.err;
  const auto j = nlohmann::json::parse(read_file(d / "s/quilloutput/hhinc/fit.json"));
  // Must stop the test if the key is absent: j is const, and reading a missing key of a const JSON
  // object with [] is undefined.
  ASSERT_TRUE(j.contains("findings"));
  // Searches the whole list, so the test does not depend on how many findings there are or on
  // their order.
  bool level = false;
  for (const auto& f : j["findings"]) level |= f["kind"] == "level to zero" && f["parameters"][0] == "sdeps1";
  EXPECT_TRUE(level) << j["findings"].dump();
  // And at the top of the report.
  const auto rep = run_program(HHINC_REPORT_BIN, {(d / "s").string()}, d.path());
  ASSERT_EQ(rep.status, 0) << rep.err;
  const std::string page = read_file(d / "s/report/index.html");
  const auto at = page.find("id=\"findings\"");
  // Fatal on failure because at is used below as a position to compare and to search from.
  ASSERT_NE(at, std::string::npos);
  EXPECT_LT(at, page.find("<h2>Fit</h2>"));
  // The search starts at the findings section, so a mention of the level earlier in the page does
  // not count.
  EXPECT_NE(page.find("level sdeps1 = ", at), std::string::npos);
  // In the table a persistent variance at 0 is at the boundary, not unidentified; the
  // transitory level gone to 0 leaves its split into level and factors unidentified.
  EXPECT_NE(page.find("<tr class=\"boundary\"><td>phi7</td>"), std::string::npos);
  // A parameter has one mark in the table: phi7 must not also appear as unidentified.
  EXPECT_EQ(page.find("<tr class=\"unidentified\"><td>phi7</td>"), std::string::npos);
  EXPECT_NE(page.find("<tr class=\"unidentified\"><td>sdeps1</td>"), std::string::npos);
}

}  // namespace

namespace {

using namespace hhinc;
using testsupport::run_program;

// A study of another model on another grid simulated by hhinc-sim and fitted by hhinc:
// exact moments give back the model file's starts, which are the simulated truth.
TEST(ModelCommand, SimulatedGridStudyFitsBackItsTruth) {
  TempDir d;
  // The start values serve twice: the simulator takes them as the truth, and the fit begins from
  // them.
  write_file(d / "rg.toml",
             "[fixed_effect]\ndegree = 0\n[random_growth]\nenabled = true\n[persistent]\nshocks = \"constant\"\n"
             "[transitory]\nma_order = 0\nshocks = \"constant\"\n[parameters.rho]\nstart = 0.9\n"
             "[parameters.vph]\nstart = 0.0002\n[parameters.covph]\nstart = -0.002\n");
  const auto sim = run_program(HHINC_SIM_BIN, {"--model", (d / "rg.toml").string(), "--years", "1980:1999", "--ages",
                                               "22:51", "--max-lag", "12", "--noise", "0", (d / "s").string()},
                               d.path());
  ASSERT_EQ(sim.status, 0) << sim.err;
  // The options give first and last values, the grid gives first values and counts: 1980:1999 is
  // 20 years and 22:51 is 30 ages.
  EXPECT_EQ(read_file(d / "s/inputdata/hhinc/grid.json"), study::grid_json(core::Grid(1980, 20, 22, 30, 12)));
  // 0.0002 with 17 significant digits, enough to read back the same double. For a model file the
  // line also carries the parameter's name.
  EXPECT_NE(read_file(d / "s/truth.txt").find("vph 0.00020000000000000001\n"), std::string::npos);
  const auto fit = run_program(HHINC_BIN, {"--solver", "robust", "--model", (d / "rg.toml").string(), (d / "s").string()},
                               d.path());
  ASSERT_EQ(fit.status, 0) << fit.err;
  const auto j = nlohmann::json::parse(read_file(d / "s/quilloutput/hhinc/fit.json"));
  const auto names = j["parameter_names"];
  for (std::size_t i = 0; i < names.size(); ++i) {
    const std::string n = names[i];
    // NaN marks a parameter whose start the model file does not set, and which is therefore not
    // checked.
    const double want = n == "rho" ? 0.9 : n == "vph" ? 0.0002 : n == "covph" ? -0.002 : std::nan("");
    if (!std::isnan(want)) {
      // The tolerance has to be small against vph itself: 1e-7 is 0.05 percent of 0.0002, while
      // 1e-3 would let an estimate of 0 pass.
      EXPECT_NEAR(j["parameters"][i].get<double>(), want, 1e-7) << n;
    }
  }
  // The panel simulator draws on the grid too: rows in its years only.
  const auto panel = run_program(HHINC_SIM_BIN, {"--panel", "60", "--years", "1980:1999", (d / "p").string()}, d.path());
  ASSERT_EQ(panel.status, 0) << panel.err;
  const std::string rows = read_file(d / "p/panel.csv");
  // The commas on both sides match a whole field, not digits inside a longer number. Finding the
  // first and last year but neither neighbour shows that the panel fills the range and stays in
  // it.
  EXPECT_NE(rows.find(",1980,"), std::string::npos);
  EXPECT_NE(rows.find(",1999,"), std::string::npos);
  EXPECT_EQ(rows.find(",1979,"), std::string::npos);
  EXPECT_EQ(rows.find(",2000,"), std::string::npos);
}

}  // namespace
