// One reader for every fit record the tools write: hhinc's fit.json of the batch robust
// solve and of a model on a grid, and hhinc-montecarlo's estimate.json, each read back
// from its own writer; files that are no record are named and refused.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "ParameterVector.hpp"
#include "boot/MonteCarlo.hpp"
#include "core/Grid.hpp"
#include "fit/RobustFit.hpp"
#include "model/Layout.hpp"
#include "model/ModelSpec.hpp"
#include "study/FitRecord.hpp"
#include "study/ModelRun.hpp"

using namespace hhinc;

namespace {

// 53 values whose shortest text needs all 17 digits, so that a writer or reader that
// loses a bit shows.
std::vector<double> awkward_values() {
  std::vector<double> x;
  for (int i = 0; i < param::npar; ++i) x.push_back((i % 2 ? -1 : 1) * (0.1 + i / 7.0) / 3.0);
  return x;
}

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
  fit::RobustResult robust;
  robust.converged = true;
  robust.code = fit::Outcome::converged;
  robust.evaluations = 41;
  robust.ssr = 1.0 / 3.0;
  robust.max_iterations = 1000;
  std::copy(x.begin(), x.end(), robust.x.begin());
  robust.runs = {fit::RunReport{1.0, fit::Outcome::iteration_limit, "limit", 3, 4, 4, 0.5, 0.1},
                 fit::RunReport{10.0, fit::Outcome::converged, "ok", 5, 6, 6, 1.0 / 3.0, 1e-9}};
  study::FitRecord r = study::read_fit_record(fit::fit_record_json(robust), "fit.json");
  EXPECT_EQ(r.writer, "hhinc");
  EXPECT_EQ(r.solver, "robust");
  EXPECT_TRUE(r.converged);
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.evaluations, 41);
  EXPECT_EQ(r.sum_of_squares, 1.0 / 3.0);
  EXPECT_EQ(r.parameter_names, names);
  expect_bits(r.parameters, x);
  EXPECT_EQ(r.run_codes, (std::vector<int>{1, 0}));

  robust.converged = false;
  robust.code = fit::Outcome::iteration_limit;
  robust.reason = "the limit";
  r = study::read_fit_record(fit::fit_record_json(robust), "fit.json");
  EXPECT_FALSE(r.converged);
  EXPECT_EQ(r.code, 1);
  EXPECT_TRUE(r.parameters.empty());

  // hhinc --model: the record names its parameters.
  const model::Layout layout(model::ModelSpec::batch(), core::Grid::batch());
  fit::FitSummary general;
  general.solver = "lmdif1";
  general.converged = true;
  general.code = 2;
  general.evaluations = 99;
  general.ssr = 2.0 / 3.0;
  general.x = x;
  r = study::read_fit_record(study::model_fit_record(general, layout, "1.1.0"), "fit.json");
  EXPECT_EQ(r.solver, "lmdif1");
  EXPECT_EQ(r.version, "1.1.0");
  EXPECT_EQ(r.code, 2);
  EXPECT_EQ(r.sum_of_squares, 2.0 / 3.0);
  ASSERT_EQ(r.parameter_names.size(), layout.size());
  EXPECT_EQ(r.parameter_names[0], layout.parameters()[0].name);
  expect_bits(r.parameters, x);

  // hhinc-montecarlo --fit: estimate.json keeps where a fit that did not converge ended.
  boot::FitOutcome mc;
  mc.converged = false;
  mc.info = 1;
  mc.evaluations = 7;
  mc.ssr = 0.1;
  std::copy(x.begin(), x.end(), mc.x.begin());
  r = study::read_fit_record(boot::estimate_text("abc123", boot::Solver::robust, mc), "estimate.json");
  EXPECT_EQ(r.writer, "hhinc-montecarlo");
  EXPECT_EQ(r.panel_sha256, "abc123");
  EXPECT_FALSE(r.converged);
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.evaluations, 7);
  EXPECT_EQ(r.sum_of_squares, 0.1);
  EXPECT_EQ(r.parameter_names, names);
  expect_bits(r.parameters, x);
}

TEST(FitRecord, FilesThatAreNoRecordAreNamed) {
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
  };
  for (const auto& c : cases) {
    try {
      study::read_fit_record(c.text, "s/fit.json");
      ADD_FAILURE() << c.text << ": read";
    } catch (const study::FitRecordError& e) {
      const std::string what = e.what();
      EXPECT_EQ(what.rfind("s/fit.json: not a fit record this version reads (", 0), 0u) << what;
      EXPECT_NE(what.find(c.says), std::string::npos) << what;
    }
  }
}
