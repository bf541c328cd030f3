// One record for every fit the tools write: hhinc's fit.json of the batch robust solve and
// of a model on a grid, and hhinc-montecarlo's estimate.json, each read back from its own
// writer; the records the tools wrote before they shared one (fixtures in fit-record/)
// still read; files that are no record are named and refused.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "ParameterVector.hpp"
#include "boot/MonteCarlo.hpp"
#include "core/Grid.hpp"
#include "fit/FitSummary.hpp"
#include "model/Layout.hpp"
#include "model/ModelSpec.hpp"
#include "study/FitRecord.hpp"
#include "study/GridFile.hpp"
#include "study/ModelRun.hpp"

#include <nlohmann/json.hpp>
#include <fstream>
#include <sstream>

using namespace hhinc;

namespace {

// 53 values whose shortest text needs all 17 digits, so that a writer or reader that
// loses a bit shows.
std::vector<double> awkward_values() {
  // Signs alternate: the first value is 0.1 / 3 and the second is -(0.1 + 1/7) / 3, about -0.081.
  // The fixture files are compared with these same values, so a change to the formula breaks the
  // test of the older records.
  std::vector<double> x;
  for (int i = 0; i < param::npar; ++i) x.push_back((i % 2 ? -1 : 1) * (0.1 + i / 7.0) / 3.0);
  return x;
}

// Reads the bytes of a stored record unchanged. A file that cannot be opened gives an empty string
// here, and the failure shows later, in the reader.
std::string fixture(const std::string& name) {
  std::ifstream in(std::string(HHINC_SOURCE_DIR) + "/tests/unit/fit-record/" + name, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Compares with no tolerance, so a value that changed by one unit in the last place fails. The
// size check leaves just this helper when it fails, and the calling test goes on.
void expect_bits(const std::vector<double>& got, const std::vector<double>& want) {
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i], want[i]) << "parameter " << i;
}

}  // namespace

TEST(FitRecord, ReadBackFromEveryWriter) {
  const std::vector<double> x = awkward_values();
  const auto& batch_names = xvec::names();
  const std::vector<std::string> names(batch_names.begin(), batch_names.end());

  // hhinc --solver robust: a converged fit, then one that stopped at its limit.
  fit::FitSummary robust;
  // The summary's own code is 0 for converged, while its first run carries the iteration limit,
  // which is recorded as 1. The two must not be mixed up on the way through the text.
  robust.converged = true;
  robust.code = static_cast<int>(fit::Outcome::converged);
  robust.evaluations = 41;
  robust.ssr = 1.0 / 3.0;
  robust.max_iterations = 1000;
  robust.x = x;
  robust.runs = {fit::RunReport{1.0, fit::Outcome::iteration_limit, "limit", 3, 4, 4, 0.5, 0.1},
                 fit::RunReport{10.0, fit::Outcome::converged, "ok", 5, 6, 6, 1.0 / 3.0, 1e-9}};
  // The second argument is the name used in error messages; the record itself comes from the text
  // in the first.
  study::FitRecord r = study::read_fit_record(study::write_fit_record(study::fit_record(robust, names)), "fit.json");
  EXPECT_EQ(r.writer, "hhinc");
  EXPECT_EQ(r.solver, "robust");
  EXPECT_TRUE(r.converged);
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.evaluations, 41);
  EXPECT_EQ(r.sum_of_squares, 1.0 / 3.0);
  EXPECT_EQ(r.parameter_names, names);
  expect_bits(r.parameters, x);
  // Guards the indexing below: a short list ends the test instead of reading past its end.
  ASSERT_EQ(r.runs.size(), 2u);
  EXPECT_EQ(r.runs[0].code, 1);
  EXPECT_EQ(r.runs[1].code, 0);
  EXPECT_EQ(r.runs[1].sum_of_squares, 1.0 / 3.0);
  EXPECT_EQ(r.runs[0].message, "limit");
  EXPECT_EQ(r.format, study::fit_record_format);
  EXPECT_TRUE(r.model.empty()) << "the batch model's record is told from a model's by having none";

  // The same summary is used again with x still filled. The record must then come back with no
  // parameters, because the values of a fit that did not converge are not an estimate.
  robust.converged = false;
  robust.code = static_cast<int>(fit::Outcome::iteration_limit);
  robust.reason = "the limit";
  // The summary names parameters by index and the record by name, so 14 must come back as
  // xvec::name(14). The order of the entries is kept.
  robust.moving = {fit::Moving{14, true, 1.5, 10}, fit::Moving{3, false, -0.25, 10}};
  r = study::read_fit_record(study::write_fit_record(study::fit_record(robust, names)), "fit.json");
  EXPECT_FALSE(r.converged);
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.reason, "the limit");
  EXPECT_TRUE(r.parameters.empty());
  ASSERT_EQ(r.moving.size(), 2u);
  EXPECT_EQ(r.moving[0].parameter, xvec::name(14));
  EXPECT_TRUE(r.moving[0].factor);
  EXPECT_EQ(r.moving[1].change, -0.25);

  // hhinc --model: the record names its parameters.
  const model::Layout layout(model::ModelSpec::batch(), core::Grid::batch());
  fit::FitSummary general;
  general.solver = "lmdif1";
  general.converged = true;
  general.code = 2;
  general.evaluations = 99;
  general.ssr = 2.0 / 3.0;
  general.x = x;
  general.iterations = 99;
  general.outcome = fit::lmdif1_outcome(2);
  // The inference part is handed over as ready JSON text and becomes part of the record.
  r = study::read_fit_record(study::model_fit_record(general, layout, "1.1.0", core::MomentKind::levels, "optimal",
                                                     "{\"fit_test\": {\"df\": 7859}, \"standard_errors\": null}"),
                             "fit.json");
  EXPECT_EQ(r.weighting, "optimal");
  // Both sides are parsed before the comparison, so spacing and the order of keys do not matter,
  // just the content. The grid below is compared the same way.
  EXPECT_EQ(nlohmann::json::parse(r.inference), nlohmann::json::parse("{\"fit_test\": {\"df\": 7859}, \"standard_errors\": null}"));
  EXPECT_EQ(r.model, model::print_model(model::ModelSpec::batch()));
  EXPECT_EQ(nlohmann::json::parse(r.grid), nlohmann::json::parse(study::grid_json(core::Grid::batch())));
  EXPECT_EQ(r.solver, "lmdif1");
  EXPECT_EQ(r.version, "1.1.0");
  EXPECT_EQ(r.code, 2);
  EXPECT_TRUE(r.outcome.empty()) << "lmdif1's codes have no outcome name";
  EXPECT_EQ(r.message, "lmdif1 termination code 2");
  EXPECT_EQ(r.iterations, 99);
  // For counts, -1 stands for not recorded, which keeps it apart from a true zero.
  EXPECT_EQ(r.max_iterations, -1) << "a limit the solver leaves out is not recorded";
  EXPECT_EQ(r.sum_of_squares, 2.0 / 3.0);
  // The names come from the layout here, not from the batch list, and the size is checked before
  // the first one is read.
  ASSERT_EQ(r.parameter_names.size(), layout.size());
  EXPECT_EQ(r.parameter_names[0], layout.parameters()[0].name);
  expect_bits(r.parameters, x);

  // hhinc-montecarlo --fit: estimate.json keeps where a fit that did not converge ended.
  fit::FitSummary mc;
  // Unlike the robust record above, this one must keep x, but under stopped_at, so that nobody
  // takes it for an estimate.
  mc.converged = false;
  mc.code = 1;
  mc.evaluations = 7;
  mc.ssr = 0.1;
  mc.x = x;
  // What the solve reported beyond its outcome stays out of estimate.json and plan.json.
  mc.iterations = 5;
  mc.outcome = "iteration limit: stopped";
  mc.reason = "the limit";
  // These fields are given real values on purpose. If they were left at their defaults, the checks
  // below could not tell a field that was left out from one that was never set.
  mc.gradient_norm = mc.relative_gradient = 0.5;
  mc.runs = {fit::RunReport{10.0, fit::Outcome::iteration_limit, "limit", 5, 7, 7, 0.1, 0.5}};
  mc.moving = {fit::Moving{14, true, 1.5, 5}};
  r = study::read_fit_record(boot::estimate_text("abc123", mc), "estimate.json");
  EXPECT_EQ(r.iterations, -1);
  EXPECT_TRUE(r.message.empty()) << r.message;
  EXPECT_TRUE(r.reason.empty()) << r.reason;
  // NaN is the mark of an unrecorded floating-point value, and since NaN equals nothing, not even
  // itself, it needs isnan and not EXPECT_EQ.
  EXPECT_TRUE(std::isnan(r.gradient_norm));
  EXPECT_TRUE(r.runs.empty());
  EXPECT_TRUE(r.moving.empty());
  EXPECT_EQ(r.writer, "hhinc-montecarlo");
  EXPECT_EQ(r.panel_sha256, "abc123");
  EXPECT_FALSE(r.converged);
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.evaluations, 7);
  EXPECT_EQ(r.sum_of_squares, 0.1);
  EXPECT_EQ(r.parameter_names, names);
  EXPECT_TRUE(r.parameters.empty()) << "a fit that did not converge is no estimate";
  expect_bits(r.stopped_at, x);
}

TEST(FitRecord, FilesThatAreNoRecordAreNamed) {
  // says is a part of the message, enough to show which fault was found. Two values without names
  // are measured against the 53 batch names. The last two cases lack the same field, but just the
  // one without a format field gets the hint about an older version. The case with format 3 holds
  // while the current format is lower, so raising that number means changing the case.
  const struct {
    const char* text;
    const char* says;
  } cases[] = {
      {"{\"solver\": \"robust\", \"converged\": tr", "parse error"},
      {"[1, 2]", "not a JSON object"},
      {"{\"converged\": true, \"code\": 0, \"parameters\": null}", "solver"},
      {"{\"solver\": \"robust\", \"converged\": true, \"code\": 0, \"parameters\": [1, 2]}", "2 parameters for 53 names"},
      {"{\"solver\": \"robust\", \"converged\": true, \"code\": 0, \"parameters\": [null]}", "is null"},
      {"{\"solver\": \"lmdif1\", \"converged\": true, \"info\": 1, \"estimate\": {\"rho\": \"x\"}}", "rho"},
      // A record of a format this version does not know, and an old one that lacks a field.
      {"{\"format\": 3, \"solver\": \"robust\"}", "format 3, from a newer version"},
      {"{\"format\": 2, \"solver\": \"robust\", \"converged\": true, \"code\": 0}", "parameters"},
      {"{\"solver\": \"robust\", \"converged\": true, \"code\": 0}",
       "(key 'parameters' not found; a record without a format field is from an older version)"},
  };
  for (const auto& c : cases) {
    try {
      // A read that succeeds falls through to the failure below. The path is there to be quoted at
      // the start of the message.
      study::read_fit_record(c.text, "s/fit.json");
      ADD_FAILURE() << c.text << ": read";
    } catch (const study::FitRecordError& e) {
      const std::string what = e.what();
      // A prefix test: the name of the file and the fixed wording must open the message, and the
      // particular reason follows in the bracket.
      EXPECT_EQ(what.rfind("s/fit.json: not a fit record this version reads (", 0), 0u) << what;
      EXPECT_NE(what.find(c.says), std::string::npos) << what;
    }
  }
}

// Every field the one writer writes comes back from the reader, and a record read and
// written again is the same text.
TEST(FitRecord, EveryFieldRoundTrips) {
  // A field added to the record should be given a value here that differs from its default, or its
  // loss would go unnoticed.
  study::FitRecord w;
  w.writer = "hhinc-boot";
  w.version = "9.9.9";
  w.solver = "robust";
  w.converged = false;
  w.outcome = "stalled";
  w.code = 3;
  // The quotes and the newline must be escaped in the JSON text and restored by the reader.
  w.message = "no step \"reduced\" it\n";
  w.reason = "stalled; the gradient";
  w.iterations = 12;
  w.max_iterations = 40;
  w.evaluations = 13;
  w.jacobian_evaluations = 11;
  // This sum is 0.30000000000000004 and not 0.3, so a writer that rounds to fewer digits is
  // caught.
  w.sum_of_squares = 0.1 + 0.2;
  w.gradient_norm = 1e-300;
  w.relative_gradient = 5e-324;  // the smallest subnormal
  w.moving = {{"rho", false, -1.0 / 7.0, 5}};
  w.parameter_names = {"rho", "sdeta1"};
  // Two values for the two names above. parameters stays empty, as the record did not converge.
  w.stopped_at = {1.0 / 3.0, -2.0 / 3.0};
  w.findings = {{"boundary", "sdeta1 at 0", {"sdeta1"}}};
  w.runs = {{0.5, "stalled", 3, 12, 13, 0.3, 1e-3, "stopped"}};
  w.weighting = "diagonal";
  w.inference = R"({"fit_test":{"statistic":1.5,"df":2},"standard_errors":null})";
  w.grid = study::grid_json(core::Grid::batch());
  w.moments = "growth";
  w.model = "[terms]\n";
  w.model_file = "m.toml";
  w.model_sha256 = std::string(64, 'b');
  w.panel_sha256 = std::string(64, 'c');
  const std::string text = study::write_fit_record(w);
  const study::FitRecord r = study::read_fit_record(text, "fit.json");
  // A field the reader drops would be missing from the second text. A field the writer drops would
  // be missing from both and pass here, which is why the fields are also checked one by one below.
  EXPECT_EQ(study::write_fit_record(r), text);
  EXPECT_EQ(r.writer, w.writer);
  EXPECT_EQ(r.outcome, w.outcome);
  EXPECT_EQ(r.message, w.message);
  EXPECT_EQ(r.reason, w.reason);
  EXPECT_EQ(r.max_iterations, 40);
  EXPECT_EQ(r.jacobian_evaluations, 11);
  EXPECT_EQ(r.sum_of_squares, 0.1 + 0.2);
  EXPECT_EQ(r.relative_gradient, 5e-324);
  EXPECT_EQ(r.moving[0].change, -1.0 / 7.0);
  EXPECT_TRUE(r.parameters.empty());
  expect_bits(r.stopped_at, w.stopped_at);
  EXPECT_EQ(r.findings[0].parameters, w.findings[0].parameters);
  EXPECT_EQ(r.runs[0].relative_gradient, 1e-3);
  EXPECT_EQ(r.moments, "growth");
  EXPECT_EQ(r.model_file, "m.toml");
  EXPECT_EQ(r.model_sha256, w.model_sha256);
  EXPECT_EQ(r.panel_sha256, w.panel_sha256);

  // Numbers the solve may leave not finite are written as null and read as not recorded.
  w.gradient_norm = NAN;
  w.iterations = -1;
  const study::FitRecord n = study::read_fit_record(study::write_fit_record(w), "fit.json");
  EXPECT_TRUE(std::isnan(n.gradient_norm));
  EXPECT_EQ(n.iterations, -1);

  // The writer refuses what the reader would.
  w.parameters = {1.0};
  EXPECT_THROW(study::write_fit_record(w), std::invalid_argument);
}

// The records the tools wrote before they shared one format, as they wrote them.
TEST(FitRecord, OlderRecordsRead) {
  // The fixtures were filled with these values, so the numbers are compared exactly and not just
  // for being present.
  const std::vector<double> x = awkward_values();
  const study::FitRecord robust = study::read_fit_record(fixture("robust-fit-1.json"), "fit.json");
  // The reader reports the format the text was in, and not the one it would be written in now.
  EXPECT_EQ(robust.format, 1);
  EXPECT_EQ(robust.writer, "hhinc");
  EXPECT_TRUE(robust.converged);
  EXPECT_EQ(robust.outcome, "converged");
  EXPECT_EQ(robust.max_iterations, 1000);
  EXPECT_EQ(robust.sum_of_squares, 1.0 / 3.0);
  expect_bits(robust.parameters, x);
  ASSERT_EQ(robust.findings.size(), 1u);
  EXPECT_EQ(robust.findings[0].parameters, std::vector<std::string>{"sdeps1"});
  ASSERT_EQ(robust.runs.size(), 2u);
  EXPECT_EQ(robust.runs[0].code, 1);
  EXPECT_TRUE(robust.model.empty());

  const study::FitRecord model = study::read_fit_record(fixture("model-fit-1.json"), "fit.json");
  EXPECT_EQ(model.solver, "robust");
  EXPECT_EQ(model.weighting, "optimal");
  // at throws when a key is missing, so a lost inference part fails the test instead of comparing
  // against null.
  EXPECT_EQ(nlohmann::json::parse(model.inference).at("fit_test").at("df"), 7859);
  EXPECT_EQ(model.model, model::print_model(model::ModelSpec::batch()));
  EXPECT_EQ(nlohmann::json::parse(model.grid), nlohmann::json::parse(study::grid_json(core::Grid::batch())));
  expect_bits(model.parameters, x);

  const study::FitRecord mc = study::read_fit_record(fixture("estimate-1.json"), "estimate.json");
  EXPECT_EQ(mc.writer, "hhinc-montecarlo");
  EXPECT_EQ(mc.panel_sha256, std::string(64, 'a'));
  EXPECT_FALSE(mc.converged);
  EXPECT_EQ(mc.code, 1);
  EXPECT_EQ(mc.sum_of_squares, 0.1);
  // The older estimate file follows the same rule as the new one: no parameters for a fit that did
  // not converge, and its last values in stopped_at.
  EXPECT_TRUE(mc.parameters.empty());
  expect_bits(mc.stopped_at, x);

  // Written again in this version's format, each reads back as the same fit.
  for (const study::FitRecord* old : {&robust, &model, &mc}) {
    const study::FitRecord again = study::read_fit_record(study::write_fit_record(*old), "again");
    // Writing brings an old record up to the current format, so the number changes while the fit
    // stays the same.
    EXPECT_EQ(again.format, study::fit_record_format);
    EXPECT_EQ(again.writer, old->writer);
    EXPECT_EQ(again.code, old->code);
    // Just the presence of the inference part is compared, not its text.
    EXPECT_EQ(again.inference.empty(), old->inference.empty());
    // point is used on both sides because the three records keep their values in different places:
    // two in parameters, the third in stopped_at.
    expect_bits(again.point(), old->point());
  }
}
