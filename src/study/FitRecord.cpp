#include "study/FitRecord.hpp"

#include <cmath>
#include <cstdlib>
#include <nlohmann/json.hpp>

#include "ParameterVector.hpp"

namespace hhinc::study {

namespace {

using json = nlohmann::json;

// estimate.json writes its numbers as text to 17 digits.
double number_of(const json& v, const std::string& what) {
  if (v.is_number()) return v.get<double>();
  const std::string s = v.get<std::string>();
  char* end = nullptr;
  const double x = std::strtod(s.c_str(), &end);
  if (s.empty() || *end != '\0') throw std::runtime_error(what + " is not a number");
  return x;
}

}  // namespace

FitRecord read_fit_record(const std::string& text, const std::string& where) {
  FitRecord r;
  try {
    const json j = json::parse(text);
    if (!j.is_object()) throw std::runtime_error("not a JSON object");
    if (j.contains("tool")) r.writer = j.at("tool").get<std::string>();
    r.version = j.value("version", std::string());
    r.solver = j.at("solver").get<std::string>();
    r.converged = j.at("converged").get<bool>();
    // fit.json has the code; estimate.json calls it info.
    r.code = j.contains("code") ? j.at("code").get<int>() : j.at("info").get<int>();
    if (j.contains("evaluations")) r.evaluations = j.at("evaluations").get<long>();
    if (j.contains("sum_of_squares")) r.sum_of_squares = number_of(j.at("sum_of_squares"), "sum_of_squares");
    else if (j.contains("ssr")) r.sum_of_squares = number_of(j.at("ssr"), "ssr");
    const auto& batch = xvec::names();
    if (j.contains("parameter_names"))
      r.parameter_names = j.at("parameter_names").get<std::vector<std::string>>();
    else
      r.parameter_names.assign(batch.begin(), batch.end());
    if (j.contains("estimate")) {
      // estimate.json: the 53 batch parameters by name, as text; kept when not converged.
      for (const std::string& name : r.parameter_names) r.parameters.push_back(number_of(j.at("estimate").at(name), name));
    } else if (!j.at("parameters").is_null()) {
      r.parameters = j.at("parameters").get<std::vector<double>>();
      if (r.parameters.size() != r.parameter_names.size())
        throw std::runtime_error(std::to_string(r.parameters.size()) + " parameters for " +
                                 std::to_string(r.parameter_names.size()) + " names");
    }
    for (double x : r.parameters)
      if (!std::isfinite(x)) throw std::runtime_error("a parameter that is not finite");
    r.panel_sha256 = j.value("panel_sha256", std::string());
    r.weighting = j.value("weighting", std::string("counts"));
    if (j.contains("model") && j.at("model").is_string()) r.model = j.at("model").get<std::string>();
    if (j.contains("grid") && !j.at("grid").is_null()) r.grid = j.at("grid").dump();
    if (j.contains("runs"))
      for (const auto& run : j.at("runs")) r.run_codes.push_back(run.at("code").get<int>());
  } catch (const std::exception& e) {
    throw FitRecordError(where, e.what());
  }
  return r;
}

}  // namespace hhinc::study
