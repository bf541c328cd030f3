/*
 * Turns the summary of a finished fit into a record, the record into JSON text, and such text back
 * into a record. The first step copies the summary and moves in what the caller adds, the second
 * checks lengths and lays the members out in a fixed order, and the third undoes that while also
 * taking the older shape that has no format field. Optional members share one convention: an empty
 * text, a negative count or a NaN is written as null, and null or a missing member is read back as
 * that same sentinel. Failures while reading leave as a FitRecordError that names the source.
 */
#include "study/FitRecord.hpp"

#include <cmath>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "ParameterVector.hpp"

namespace hhinc::study {

namespace {

using ordered = nlohmann::ordered_json;
// Read in the file's order, so that the members a record carries through keep it.
using json = nlohmann::ordered_json;

// The members of a model fit's inference that a record carries.
constexpr const char* inference_keys[] = {"fit_test", "standard_errors"};

// A default-constructed JSON value is null, which text_of turns back into an empty string.
ordered text_or_null(const std::string& s) { return s.empty() ? ordered() : ordered(s); }
// The sentinel is any negative count, so a real 0 is still written as 0; count_of reads null back
// as -1.
ordered count_or_null(long n) { return n < 0 ? ordered() : ordered(n); }

ordered numbers(const std::vector<double>& x) {
  ordered a = ordered::array();
  for (double v : x) a.push_back(v);  // a number that is not finite dumps as null
  return a;
}

// An empty vector passes whatever the number of names, because it means that the point was not
// kept; otherwise there must be one value per name.
void check_length(const std::vector<double>& x, const std::vector<std::string>& names, const char* what) {
  if (!x.empty() && x.size() != names.size())
    throw std::invalid_argument(std::string("fit record: ") + std::to_string(x.size()) + " " + what + " for " +
                                std::to_string(names.size()) + " names");
}

// An array or a bare number is valid JSON but is refused here, since the record needs named
// members to copy or nest.
ordered object_of(const std::string& text, const char* what) {
  ordered o = ordered::parse(text);
  if (!o.is_object()) throw std::invalid_argument(std::string("fit record: ") + what + " is no JSON object");
  return o;
}

// Format 1's estimate.json writes its numbers as text to 17 digits.
double number_of(const json& v, const std::string& what) {
  // A JSON number is taken as it is; text goes through strtod and must be used up completely.
  if (v.is_number()) return v.get<double>();
  if (!v.is_string()) throw std::runtime_error(what + " is not a number");
  const std::string s = v.get<std::string>();
  char* end = nullptr;
  const double x = std::strtod(s.c_str(), &end);
  // "0.25" leaves end at the terminator and passes, while "0.25x" leaves it at the x and is
  // refused. Empty text needs its own test, because there end is at the terminator although
  // nothing was converted.
  if (s.empty() || *end != '\0') throw std::runtime_error(what + " is not a number");
  return x;
}

// NaN stands for both a missing member and a null, so a number that was not finite when written
// comes back as NaN. A member of another type still goes through number_of and may throw.
double number_or_nan(const json& j, const char* key) {
  const auto it = j.find(key);
  return it == j.end() || it->is_null() ? NAN : number_of(*it, key);
}

// Missing and null both give -1, the record's mark for a count that was not recorded.
long count_of(const json& j, const char* key) {
  const auto it = j.find(key);
  return it == j.end() || it->is_null() ? -1 : it->get<long>();
}

// Missing and null both give an empty string; a member that is present but not text makes get
// throw.
std::string text_of(const json& j, const char* key) {
  const auto it = j.find(key);
  return it == j.end() || it->is_null() ? std::string() : it->get<std::string>();
}

// Null has a message of its own because that is how the writer stores a value that is not finite.
// Unlike number_of, this takes no numbers written as text.
std::vector<double> finite_numbers(const json& a, const char* what) {
  std::vector<double> x;
  for (const auto& v : a) {
    if (v.is_null()) throw std::runtime_error(std::string("a value of ") + what + " is null");
    if (!v.is_number()) throw std::runtime_error(std::string("a value of ") + what + " that is not a number");
    x.push_back(v.get<double>());
    if (!std::isfinite(x.back())) throw std::runtime_error(std::string("a value of ") + what + " that is not finite");
  }
  return x;
}

}  // namespace

// The values are matched to RecordRun's members by position, so their order must follow the
// declaration. Swapping iterations and evaluations would still compile, as both are long.
RecordRun record_run(const fit::RunReport& u) {
  return {u.radius, fit::outcome_name(u.code), static_cast<int>(u.code), u.iterations, u.evaluations, u.ssr,
          u.relative_gradient, u.message};
}

// With outcome_only the point is kept whether or not the fit converged, as parameters or as
// stopped_at. Without it, a fit that did not converge leaves both empty, and its reason and moving
// parameters tell the story instead.
FitRecord fit_record(const fit::FitSummary& s, std::vector<std::string> names, RecordExtras extras) {
  FitRecord r;
  r.writer = std::move(extras.writer);
  r.version = std::move(extras.version);
  r.solver = s.solver;
  r.converged = s.converged;
  r.outcome = s.code_name();
  r.code = s.code;
  r.evaluations = s.evaluations;
  r.sum_of_squares = s.ssr;
  if (extras.outcome_only) {
    (s.converged ? r.parameters : r.stopped_at) = s.x;
  } else {
    r.message = s.outcome;
    if (!s.converged) r.reason = s.reason;
    r.iterations = s.iterations;
    r.max_iterations = s.max_iterations;
    r.jacobian_evaluations = s.jacobian_evaluations;
    r.gradient_norm = s.gradient_norm;
    r.relative_gradient = s.relative_gradient;
    for (const fit::Moving& m : s.moving) {
      // Parameters are numbered from 1, so number 3 takes names[2]. A number beyond the names is
      // shown as its digits; 0 would wrap to a huge index and end there too.
      const auto at = static_cast<std::size_t>(m.parameter - 1);
      r.moving.push_back({at < names.size() ? names[at] : std::to_string(m.parameter), m.factor, m.change, m.over});
    }
    if (s.converged) r.parameters = s.x;
    for (const fit::RunReport& u : s.runs) r.runs.push_back(record_run(u));
  }
  // The names are moved only now because the loop over the moving parameters still reads them.
  r.parameter_names = std::move(names);
  r.findings = std::move(extras.findings);
  r.weighting = std::move(extras.weighting);
  r.inference = std::move(extras.inference);
  r.grid = std::move(extras.grid);
  r.moments = std::move(extras.moments);
  r.model = std::move(extras.model);
  r.model_file = std::move(extras.model_file);
  r.model_sha256 = std::move(extras.model_sha256);
  r.panel_sha256 = std::move(extras.panel_sha256);
  return r;
}

// Lengths are checked before anything is built, so a mismatch yields no text at all. The members
// appear in the order they are assigned here, since the JSON type keeps insertion order.
std::string write_fit_record(const FitRecord& r) {
  check_length(r.parameters, r.parameter_names, "parameters");
  check_length(r.stopped_at, r.parameter_names, "values where the fit stopped");
  ordered j;
  // This is the current format and not r.format, so a record read from format 1 and written again
  // comes out in the current one.
  j["format"] = fit_record_format;
  j["tool"] = r.writer;
  j["version"] = r.version;
  j["solver"] = r.solver;
  j["converged"] = r.converged;
  j["outcome"] = text_or_null(r.outcome);
  j["code"] = r.code;
  j["message"] = r.message;
  j["reason"] = text_or_null(r.reason);
  j["iterations"] = count_or_null(r.iterations);
  j["max_iterations"] = count_or_null(r.max_iterations);
  j["evaluations"] = count_or_null(r.evaluations);
  j["jacobian_evaluations"] = count_or_null(r.jacobian_evaluations);
  j["sum_of_squares"] = r.sum_of_squares;
  j["gradient_norm"] = r.gradient_norm;
  j["relative_gradient"] = r.relative_gradient;
  ordered moving = ordered::array();
  for (const RecordMoving& m : r.moving) {
    ordered e;
    e["parameter"] = m.parameter;
    // The key itself carries the flag: the reader sets factor when it finds a member called
    // "factor".
    e[m.factor ? "factor" : "change"] = m.change;
    e["iterations"] = m.iterations;
    moving.push_back(e);
  }
  j["moving"] = moving;
  j["parameter_names"] = r.parameter_names;
  // A point that was not kept is written as null rather than as an empty array, which is what the
  // reader tests for.
  j["parameters"] = r.parameters.empty() ? ordered() : numbers(r.parameters);
  j["stopped_at"] = r.stopped_at.empty() ? ordered() : numbers(r.stopped_at);
  ordered findings = ordered::array();
  for (const RecordFinding& f : r.findings) {
    ordered e;
    e["kind"] = f.kind;
    e["parameters"] = f.parameters;
    e["text"] = f.text;
    findings.push_back(e);
  }
  j["findings"] = findings;
  ordered runs = ordered::array();
  for (const RecordRun& u : r.runs) {
    ordered e;
    e["radius"] = u.radius;
    e["outcome"] = u.outcome;
    e["code"] = u.code;
    e["iterations"] = u.iterations;
    e["evaluations"] = u.evaluations;
    e["sum_of_squares"] = u.sum_of_squares;
    e["relative_gradient"] = u.relative_gradient;
    e["message"] = u.message;
    runs.push_back(e);
  }
  j["runs"] = runs;
  j["weighting"] = r.weighting;
  // The members of the inference object are spread over the top level of the record, where one
  // with the name of an earlier member would replace it. The reader gathers back those listed in
  // inference_keys.
  if (!r.inference.empty()) {
    const ordered inference = object_of(r.inference, "inference");
    for (const auto& [key, value] : inference.items()) j[key] = value;
  }
  j["moments"] = text_or_null(r.moments);
  // Only a record of a model has these: a reader tells the batch model's record by them.
  if (!r.grid.empty()) j["grid"] = object_of(r.grid, "grid");
  if (!r.model.empty()) {
    j["model"] = r.model;
    j["model_file"] = r.model_file;
  }
  j["model_sha256"] = text_or_null(r.model_sha256);
  j["panel_sha256"] = text_or_null(r.panel_sha256);
  return j.dump(2) + "\n";
}

FitRecord read_fit_record(const std::string& text, const std::string& where) {
  FitRecord r;
  // Declared outside the try block because the handler needs it to choose its wording. It stays
  // false when the text does not even parse, so broken JSON is not blamed on an older version.
  bool older = false;
  try {
    const json j = json::parse(text);
    if (!j.is_object()) throw std::runtime_error("not a JSON object");
    older = !j.contains("format");
    if (!older) {
      r.format = j.at("format").get<int>();
      // The format is judged before the other members are read, so a newer record is refused for
      // its format and not for some member that has changed.
      if (r.format > fit_record_format)
        throw std::runtime_error("format " + std::to_string(r.format) + ", from a newer version; this one reads " +
                                 std::to_string(fit_record_format) + " and older");
      if (r.format < 1) throw std::runtime_error("format " + std::to_string(r.format));
    } else {
      r.format = 1;
    }
    r.writer = j.contains("tool") ? j.at("tool").get<std::string>() : std::string("hhinc");
    r.version = text_of(j, "version");
    r.solver = j.at("solver").get<std::string>();
    r.converged = j.at("converged").get<bool>();
    // Format 1's estimate.json calls the code info.
    r.code = j.contains("code") ? j.at("code").get<int>() : j.at("info").get<int>();
    r.outcome = text_of(j, "outcome");
    r.message = text_of(j, "message");
    r.reason = text_of(j, "reason");
    r.iterations = count_of(j, "iterations");
    r.max_iterations = count_of(j, "max_iterations");
    r.evaluations = count_of(j, "evaluations");
    r.jacobian_evaluations = count_of(j, "jacobian_evaluations");
    // The current name wins over the older ssr; with neither present the sum keeps its default of
    // 0.
    if (j.contains("sum_of_squares")) r.sum_of_squares = number_of(j.at("sum_of_squares"), "sum_of_squares");
    else if (j.contains("ssr")) r.sum_of_squares = number_of(j.at("ssr"), "ssr");
    r.gradient_norm = number_or_nan(j, "gradient_norm");
    r.relative_gradient = number_or_nan(j, "relative_gradient");
    if (j.contains("moving"))
      for (const auto& m : j.at("moving")) {
        RecordMoving e;
        e.parameter = m.at("parameter").get<std::string>();
        e.factor = m.contains("factor");
        e.change = number_of(e.factor ? m.at("factor") : m.at("change"), "moving");
        e.iterations = m.at("iterations").get<long>();
        r.moving.push_back(e);
      }
    const auto& batch = xvec::names();
    if (j.contains("parameter_names"))
      r.parameter_names = j.at("parameter_names").get<std::vector<std::string>>();
    else
      r.parameter_names.assign(batch.begin(), batch.end());
    // The presence of "estimate" decides the shape, not the format number. Each name must be found
    // in it, and the converged flag decides which vector receives the values.
    if (j.contains("estimate")) {
      // Format 1's estimate.json: the parameters by name, as text; kept when not converged.
      std::vector<double> x;
      for (const std::string& name : r.parameter_names) x.push_back(number_of(j.at("estimate").at(name), name));
      (r.converged ? r.parameters : r.stopped_at) = x;
    } else {
      // The member "parameters" must exist, but may be null for a fit without an estimate;
      // "stopped_at" may be missing as well.
      if (!j.at("parameters").is_null()) r.parameters = finite_numbers(j.at("parameters"), "parameters");
      if (j.contains("stopped_at") && !j.at("stopped_at").is_null())
        r.stopped_at = finite_numbers(j.at("stopped_at"), "stopped_at");
    }
    for (const std::vector<double>* x : {&r.parameters, &r.stopped_at})
      if (!x->empty() && x->size() != r.parameter_names.size())
        throw std::runtime_error(std::to_string(x->size()) + " parameters for " +
                                 std::to_string(r.parameter_names.size()) + " names");
    // Arrays were already checked by finite_numbers. This catches the values given as text, where
    // strtod accepts words such as "nan" and "inf".
    for (double x : r.point())
      if (!std::isfinite(x)) throw std::runtime_error("a parameter that is not finite");
    if (j.contains("findings"))
      for (const auto& f : j.at("findings"))
        r.findings.push_back({f.at("kind").get<std::string>(), f.at("text").get<std::string>(),
                              f.at("parameters").get<std::vector<std::string>>()});
    if (j.contains("runs"))
      for (const auto& u : j.at("runs")) {
        RecordRun e;
        e.radius = number_of(u.at("radius"), "radius");
        e.outcome = text_of(u, "outcome");
        e.code = u.at("code").get<int>();
        e.iterations = count_of(u, "iterations");
        e.evaluations = count_of(u, "evaluations");
        e.sum_of_squares = number_or_nan(u, "sum_of_squares");
        e.relative_gradient = number_or_nan(u, "relative_gradient");
        e.message = text_of(u, "message");
        r.runs.push_back(e);
      }
    r.weighting = j.contains("weighting") ? j.at("weighting").get<std::string>() : std::string("counts");
    // Collected into one object again, so that writing the record puts the same members back at
    // the top level. When none is present the text stays empty, not "{}", because the writer tests
    // for empty text.
    ordered inference = ordered::object();
    for (const char* key : inference_keys)
      if (j.contains(key)) inference[key] = j.at(key);
    if (!inference.empty()) r.inference = inference.dump();
    if (j.contains("grid") && !j.at("grid").is_null()) r.grid = j.at("grid").dump();
    r.moments = text_of(j, "moments");
    // A model member that is null or of another type is passed over, which leaves the record as
    // one of the batch model.
    if (j.contains("model") && j.at("model").is_string()) r.model = j.at("model").get<std::string>();
    r.model_file = text_of(j, "model_file");
    r.model_sha256 = text_of(j, "model_sha256");
    r.panel_sha256 = text_of(j, "panel_sha256");
  } catch (const std::exception& e) {
    // The JSON library's own tag ("[json.exception.out_of_range.403] ") says nothing to a user.
    std::string why = e.what();
    // Messages thrown by this function itself do not begin with the tag and pass unchanged.
    if (why.rfind("[json.exception.", 0) == 0 && why.find("] ") != std::string::npos) why.erase(0, why.find("] ") + 2);
    // Without the format field it may be a record of an earlier version's own shape.
    throw FitRecordError(where, older ? why + "; a record without a format field is from an older version" : why);
  }
  return r;
}

}  // namespace hhinc::study
