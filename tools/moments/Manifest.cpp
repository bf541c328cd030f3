/*
 * Turns a panel read and its options into a JSON manifest, lays that down beside the moment files
 * of a study directory, and later goes from the manifest back to the same panel and moments. On
 * the way out, manifest_text gives the text that write_study or write_study_files compares with
 * the study already in place before replacing it. On the way back, read_manifest yields a
 * Manifest, read_study_panel finds and reads the file that still matches its size and digest, and
 * study_moments prepares that read and builds from it. A key written by manifest_text therefore
 * has to be understood by read_manifest, and a changed option makes foreign_study object.
 */
#include "moments/Manifest.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "moments/DerivedMomentBuilder.hpp"
#include "moments/Sha256.hpp"
#include "study/GridFile.hpp"
#include "study/Study.hpp"

namespace hhinc::moments {

namespace {

using nlohmann::ordered_json;

// The inverse of sep_of, so a separator added to one must be added to the other. A character
// outside the three gives an empty string, which sep_of turns into 0.
std::string sep_name(char c) {
  switch (c) {
    case ',': return "comma";
    case ';': return "semicolon";
    case '\t': return "tab";
    default: return "";
  }
}
// An unknown name gives 0, the same value read_manifest uses for a null separator, so it raises no
// error here.
char sep_of(const std::string& s) {
  if (s == "comma") return ',';
  if (s == "semicolon") return ';';
  if (s == "tab") return '\t';
  return 0;
}

// The reason in the message is taken from errno, so errno has to hold the failure when this is
// called. Callers that learn of a failure through a std::error_code or a saved value copy it into
// errno first.
[[noreturn]] void write_error(const std::string& what) {
  throw PanelError(Status::write_failed, what + ": " + std::strerror(errno));
}

// Bytes written aside so far, against HHINC_MOMENTS_WRITE_LIMIT when the tests set it:
// beyond it a write fails as on a full disk.
struct WriteBudget {
  // Without the environment variable the limit is the largest 64-bit value and has no effect. Text
  // that does not start with a number parses as 0, and then the first non-empty write fails.
  std::uint64_t used = 0, limit = UINT64_MAX;
  WriteBudget() {
    if (const char* v = std::getenv("HHINC_MOMENTS_WRITE_LIMIT")) limit = std::strtoull(v, nullptr, 10);
  }
};

// Writes as much of the text as the budget allows and throws if that is not all of it. One budget
// is passed through all the files of a study, so the limit applies to their sum and a test can
// make any one of them fail.
void write_file(const std::string& path, const std::string& text, WriteBudget& budget) {
  std::FILE* f = std::fopen(path.c_str(), "w");
  if (!f) write_error("cannot write " + path);
  // Taking the smaller of used and limit keeps the unsigned subtraction from wrapping. With limit
  // 1000, used 900 and a text of 250 bytes, room is 100: 100 bytes are written, used becomes 1000
  // and the call fails with ENOSPC.
  const std::uint64_t room = budget.limit - std::min(budget.used, budget.limit);
  const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(text.size(), room));
  bool ok = std::fwrite(text.data(), 1, n, f) == n;
  // Saved at once because the fclose below can overwrite errno.
  int error = errno;
  budget.used += n;
  if (ok && n < text.size()) ok = false, error = ENOSPC;
  // Buffered bytes may reach the disk only at the close, so a full disk can show up here first. An
  // earlier error is kept in preference to this one.
  if (std::fclose(f) != 0 && ok) ok = false, error = errno;
  if (!ok) {
    errno = error;
    write_error("cannot write " + path);
  }
}

// Creates missing parents too, and a directory that already exists is no error.
void make_dirs(const std::string& path) {
  std::error_code ec;
  std::filesystem::create_directories(path, ec);
  if (ec) {
    errno = ec.value();
    write_error("cannot create " + path);
  }
}

}  // namespace

const char* version() { return HHINC_VERSION; }

std::string manifest_text(const PanelRead& read, const PanelOptions& panel, const MomentOptions& moments,
                          const PanelMoments& set, const PrepOptions& prep, const PrepSummary& summary,
                          const std::string& study_dir) {
  namespace fs = std::filesystem;
  // The ordered type keeps the keys in the order they are added, which makes the written file
  // readable from top to bottom. Comparison in foreign_study parses into the plain json type,
  // where key order does not count.
  ordered_json j;
  j["tool"] = "hhinc-moments";
  j["version"] = version();
  const fs::path absolute = fs::absolute(read.file.path).lexically_normal();
  // Purely lexical, so symbolic links are not resolved. A study at /a/study and a panel at
  // /a/data/p.csv give ../data/p.csv. The result is empty, and recorded as null, when no study
  // directory is given.
  const std::string relative =
      study_dir.empty() ? std::string() : absolute.lexically_relative(fs::absolute(study_dir).lexically_normal()).string();
  j["panel"] = {{"path", absolute.string()},
                {"relative_path", relative.empty() ? ordered_json(nullptr) : ordered_json(relative)},
                {"format", format_name(read.file.format)},
                {"size", read.file.size},
                {"sha256", read.file.sha256}};
  // Every key put into opt takes part in foreign_study's comparison of old and new options. A new
  // key therefore makes an existing study of the same panel count as built with other options
  // until it is replaced by force.
  ordered_json opt = {{"id", panel.id}, {"year", panel.year}, {"age", panel.age}, {"value", panel.value}};
  opt["weight"] = panel.weight.empty() ? ordered_json(nullptr) : ordered_json(panel.weight);
  opt["first_age"] = panel.first_age;
  // A grid of the panel's own (the batch grid's shape is recorded by its absence).
  if (!batch_shaped(panel.grid()))
    opt["grid"] = {{"first_year", panel.grid_first_year}, {"years", panel.grid_years}, {"first_age", panel.first_age},
                   {"ages", panel.ages}, {"max_lag", panel.max_lag}};
  opt["center"] = moments.center == Centering::cell ? "cell" : "none";
  opt["divisor"] = moments.divisor == Divisor::pairs ? "n" : "n-1";
  opt["min_pairs"] = moments.min_pairs;
  opt["sep"] = read.file.sep ? ordered_json(sep_name(read.file.sep)) : ordered_json(nullptr);
  // How the reader prepared values and ages, so that rereading the panel gives the same rows.
  opt["log"] = panel.log;
  // A floor of zero or less is recorded as null, and read_manifest turns null back into 0.
  opt["log_floor"] = panel.log_floor > 0 ? ordered_json(panel.log_floor) : ordered_json(nullptr);
  opt["birth_year"] = panel.birth_year.empty() ? ordered_json(nullptr) : ordered_json(panel.birth_year);
  opt["age_from_first"] = panel.age_from_first;
  opt["age_round"] = panel.age_round == AgeRound::floor ? "floor" : panel.age_round == AgeRound::nearest ? "nearest" : "none";
  opt["missing_codes"] = panel.missing_codes;
  opt["wide"] = panel.wide.empty() ? ordered_json(nullptr)
                                   : ordered_json({{"value", panel.wide.value}, {"age", panel.wide.age}, {"weight", panel.wide.weight}});
  opt["controls"] = panel.controls;
  opt["factors"] = panel.factors;
  opt["first_stage"] = first_stage_name(prep.first_stage);
  opt["trim"] = prep.trim;
  j["options"] = opt;
  // What was done to the values between reading and the moments, in this order.
  ordered_json steps = ordered_json::array();
  // Steps are recorded only when they were asked for, so an untouched panel has an empty
  // preparation array. These entries describe the work; read_manifest rebuilds the preparation
  // from the options trim and first_stage.
  if (prep.trim > 0)
    steps.push_back({{"step", "trim"},
                     {"percent", prep.trim},
                     {"within", "year"},
                     {"weighted", !panel.weight.empty()},
                     {"dropped_below", summary.trimmed_low},
                     {"dropped_above", summary.trimmed_high}});
  if (prep.first_stage != FirstStage::none) {
    ordered_json dropped = ordered_json::array();
    for (const DroppedRegressor& r : summary.dropped)
      dropped.push_back({{"regressor", r.name}, {"why", r.constant ? "constant" : "collinear"}, {"years", r.years}});
    ordered_json regressors = ordered_json::array();
    regressors.push_back("intercept");
    // Year dummies belong only to the single regression over all years. In a regression within one
    // year they would equal the intercept.
    if (prep.first_stage == FirstStage::pooled) regressors.push_back("year dummies");
    regressors.push_back("age-cell dummies");
    for (const auto& f : panel.factors) regressors.push_back(f + " dummies");
    for (const auto& c : panel.controls) regressors.push_back(c);
    steps.push_back({{"step", "first stage"},
                     {"form", prep.first_stage == FirstStage::pooled ? "one regression over all years"
                                                                     : "one regression per year"},
                     {"least_squares", panel.weight.empty() ? "unweighted" : "weighted by " + panel.weight},
                     {"regressors", regressors},
                     {"regressions", summary.regressions},
                     {"rows", summary.first_stage_rows},
                     {"dropped", dropped},
                     {"value", "the residual"}});
  }
  j["preparation"] = steps;
  const ReadCounts& c = read.counts;
  // Counts for the reader of the file. Neither read_manifest nor foreign_study looks at them, so
  // adding one here affects no later comparison.
  j["summary"] = {{"households", read.panel.households()},
                  {"rows_read", c.rows_read},
                  {"rows_used", c.rows_used},
                  {"dropped_missing", c.missing},
                  {"dropped_year_outside", c.year_outside},
                  {"dropped_age_outside", c.age_outside},
                  {"dropped_missing_weight", c.missing_weight},
                  {"dropped_missing_covariate", c.missing_covariate},
                  {"dropped_infinite", c.infinite},
                  {"dropped_log_zero", c.log_zero},
                  {"dropped_log_negative", c.log_negative},
                  {"rows_weight_zero", c.zero_weight},
                  {"pairs_earlier_cell_differs", set.sums.earlier_cell_differs},
                  {"moments", read.panel.grid().moments()},
                  {"moments_with_data", set.weighted()},
                  {"moments_below_min_pairs", set.sums.below_min_pairs}};
  j["moment_order"] = "year, then age cell, then lag fastest";
  return j.dump(2) + "\n";
}

// Required keys are fetched with at(), which throws when they are absent, while keys that came
// later fall back to a default. The catch blocks at the end turn parse, type and range failures
// alike into one PanelError that names the file.
Manifest read_manifest(const std::string& study_dir, bool any_set) {
  const std::string path = study_dir + "/" + study::manifest_name;
  std::ifstream in(path);
  if (!in) throw PanelError(Status::missing_manifest, path + ": cannot open: " + std::strerror(errno));
  Manifest m;
  try {
    const nlohmann::json j = nlohmann::json::parse(in);
    const auto& p = j.at("panel");
    const auto& o = j.at("options");
    // hhinc-compare and the Monte Carlo rebuild the level moments only.
    if (!any_set && o.contains("moments") && o.at("moments") != "levels")
      throw PanelError(Status::usage, path + ": the study's moments are " + o.at("moments").dump() +
                                               ": hhinc, hhinc-boot and hhinc-report take any set, "
                                               "and this tool takes the level moments only");
    m.path = p.at("path").get<std::string>();
    if (p.contains("relative_path") && p.at("relative_path").is_string())
      m.relative_path = p.at("relative_path").get<std::string>();
    m.version = j.value("version", std::string());
    const std::string f = p.at("format").get<std::string>();
    bool known = false;
    // Names are matched through format_name, the function manifest_text writes them with, so both
    // directions share one spelling.
    for (Format x : {Format::csv, Format::csv_gz, Format::dta, Format::sas7bdat, Format::sav})
      if (f == format_name(x)) m.format = x, known = true;
    if (!known) throw std::runtime_error("unknown format " + f);
    m.size = p.at("size").get<std::uint64_t>();
    m.sha256 = p.at("sha256").get<std::string>();
    m.panel.id = o.at("id").get<std::string>();
    m.panel.year = o.at("year").get<std::string>();
    m.panel.age = o.at("age").get<std::string>();
    m.panel.value = o.at("value").get<std::string>();
    m.panel.weight = o.at("weight").is_null() ? "" : o.at("weight").get<std::string>();
    m.panel.first_age = o.at("first_age").get<int>();
    // Without this key the options keep their default grid, since manifest_text leaves it out for
    // a batch-shaped one.
    if (o.contains("grid")) {
      const auto& g = o.at("grid");
      m.panel.set_grid(core::Grid(g.at("first_year").get<int>(), g.at("years").get<int>(), g.at("first_age").get<int>(),
                                  g.at("ages").get<int>(), g.at("max_lag").get<int>()));
    }
    m.panel.sep = o.at("sep").is_null() ? 0 : sep_of(o.at("sep").get<std::string>());
    // The reader's preparation (absent from manifests written before it existed).
    m.panel.log = o.value("log", false);
    m.panel.log_floor = o.contains("log_floor") && !o.at("log_floor").is_null() ? o.at("log_floor").get<double>() : 0.0;
    m.panel.birth_year = o.contains("birth_year") && !o.at("birth_year").is_null() ? o.at("birth_year").get<std::string>() : "";
    m.panel.age_from_first = o.value("age_from_first", false);
    const std::string round = o.value("age_round", std::string("none"));
    // Checked before the mapping below, where any other text would silently become AgeRound::none.
    // Centering and divisor are guarded in the same way.
    if (round != "none" && round != "floor" && round != "nearest") throw std::runtime_error("unknown age rounding " + round);
    m.panel.age_round = round == "floor" ? AgeRound::floor : round == "nearest" ? AgeRound::nearest : AgeRound::none;
    if (o.contains("missing_codes")) m.panel.missing_codes = o.at("missing_codes").get<std::vector<double>>();
    if (o.contains("wide") && !o.at("wide").is_null()) {
      m.panel.wide.value = o.at("wide").at("value").get<std::string>();
      m.panel.wide.age = o.at("wide").at("age").get<std::string>();
      m.panel.wide.weight = o.at("wide").at("weight").get<std::string>();
    }
    if (o.contains("controls")) m.panel.controls = o.at("controls").get<std::vector<std::string>>();
    if (o.contains("factors")) m.panel.factors = o.at("factors").get<std::vector<std::string>>();
    const std::string center = o.at("center").get<std::string>();
    if (center != "cell" && center != "none") throw std::runtime_error("unknown centering " + center);
    m.moments.center = center == "cell" ? Centering::cell : Centering::none;
    // Manifests from before the divisor and the minimum were options were made with
    // the divisor n and no minimum.
    const std::string divisor = o.value("divisor", std::string("n"));
    if (divisor != "n" && divisor != "n-1") throw std::runtime_error("unknown divisor " + divisor);
    m.moments.divisor = divisor == "n" ? Divisor::pairs : Divisor::pairs_minus_one;
    m.moments.min_pairs = o.value("min_pairs", 1);
    if (m.moments.min_pairs < 1) throw std::runtime_error("min_pairs below 1");
    const std::string stage = o.value("first_stage", std::string("none"));
    bool stage_known = false;
    // As with the format, the stored name is compared with what first_stage_name gives for each
    // value.
    for (FirstStage f : {FirstStage::none, FirstStage::by_year, FirstStage::pooled})
      if (stage == first_stage_name(f)) m.prep.first_stage = f, stage_known = true;
    if (!stage_known) throw std::runtime_error("unknown first stage " + stage);
    m.prep.trim = o.value("trim", 0.0);
    // Written as a negated range so that a value that compares false with everything, such as NaN,
    // is refused as well.
    if (!(m.prep.trim >= 0 && m.prep.trim < 50)) throw std::runtime_error("trim outside [0, 50)");
  } catch (const PanelError&) {
    // Rethrown unchanged so that the usage error for another moment set keeps its own status and
    // message instead of being wrapped as a broken manifest.
    throw;
  } catch (const std::exception& e) {
    throw PanelError(Status::missing_manifest, path + ": not a panel manifest: " + e.what());
  }
  return m;
}

// Looks at the recorded absolute path alone; the relative path is tried by find_panel and
// read_study_panel.
void verify_panel(const Manifest& m) {
  struct stat st {};
  if (::stat(m.path.c_str(), &st) != 0)
    throw PanelError(Status::unreadable, m.path + ": cannot open: " + std::strerror(errno));
  // The size is compared first, so a file of another length is rejected without being hashed.
  if (static_cast<std::uint64_t>(st.st_size) != m.size || sha256_of_file(m.path) != m.sha256)
    throw PanelError(Status::changed, m.path + ": the panel changed since the moments were made");
}

std::optional<Panel> prepare_study(const PanelRead& read, const Manifest& m, std::span<const int> multiplicity,
                                   PrepSummary* summary) {
  if (!m.prep.active()) return std::nullopt;
  // The names must agree in order as well as in content, since whole vectors are compared. A panel
  // read with m.panel, as read_study_panel does, asks for the manifest's own controls and factors.
  if (read.covariates.control_names != m.panel.controls || read.covariates.factor_names != m.panel.factors)
    throw PanelError(Status::missing_column, "the panel was read without the controls and factors its first stage needs");
  return prepare_panel(read.panel, read.covariates, m.prep, multiplicity, summary);
}

// The multiplicities go to both stages, so the first stage and the trimming are redone for the
// drawn households instead of being carried over from the full panel.
PanelMoments study_moments(const PanelRead& read, const Manifest& m, std::span<const int> multiplicity) {
  const std::optional<Panel> prepared = prepare_study(read, m, multiplicity);
  // Both arms are existing const panels, so the choice copies neither. The prepared one lives in
  // the local above until build_moments returns.
  return build_moments(prepared ? *prepared : read.panel, m.moments, multiplicity);
}

// A place given by the caller is the only candidate, so a wrong one is reported and never replaced
// quietly by the recorded path.
std::vector<std::string> panel_candidates(const Manifest& m, const std::string& study_dir, const std::string& given) {
  namespace fs = std::filesystem;
  std::vector<std::string> candidates;
  if (!given.empty()) {
    candidates.push_back(given);
  } else {
    candidates.push_back(m.path);
    if (!m.relative_path.empty()) {
      // This is what finds the panel after the study and its data were moved together: with
      // ../data/p.csv recorded and the study now at /new/study, the candidate is /new/data/p.csv.
      const std::string rel = (fs::path(study_dir) / m.relative_path).lexically_normal().string();
      // Skipped when it names the recorded absolute path again, which would hash the same file
      // twice and list it twice in the message.
      if (fs::absolute(rel).lexically_normal() != fs::path(m.path).lexically_normal()) candidates.push_back(rel);
    }
  }
  return candidates;
}

namespace {

// A candidate with other contents outranks the missing ones, because it tells the user more. The
// hint about --panel is left out when a place was already given.
PanelLookup not_found(const std::vector<std::string>& candidates, const std::string& changed, const std::string& given) {
  PanelLookup out;
  if (!changed.empty()) {
    out.changed = true;
    out.message = changed + ": the panel changed since the moments were made (its size or SHA-256 is not the one "
                            "panel.json records)";
    return out;
  }
  std::string places;
  for (const std::string& c : candidates) places += (places.empty() ? "" : " or ") + c;
  out.message = "the study's panel is not found at " + places + (given.empty() ? "; give its place with --panel PATH" : "");
  return out;
}

}  // namespace

PanelLookup find_panel(const Manifest& m, const std::string& study_dir, const std::string& given) {
  const std::vector<std::string> candidates = panel_candidates(m, study_dir, given);
  std::string changed;
  for (const std::string& c : candidates) {
    struct stat st {};
    // A missing path or something other than a regular file, such as a directory, counts as not
    // found rather than as changed.
    if (::stat(c.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    if (static_cast<std::uint64_t>(st.st_size) == m.size && sha256_of_file(c) == m.sha256) {
      PanelLookup out;
      out.path = c;
      return out;
    }
    // Only the first mismatch is kept for the message, and the search goes on, since a later
    // candidate may still be the recorded panel.
    if (changed.empty()) changed = c;
  }
  return not_found(candidates, changed, given);
}

PanelLookup read_study_panel(const Manifest& m, const std::string& study_dir, const std::string& given, PanelRead* read) {
  const std::vector<std::string> candidates = panel_candidates(m, study_dir, given);
  std::string changed;
  for (const std::string& c : candidates) {
    struct stat st {};
    if (::stat(c.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    // A file of another size cannot have the recorded digest, so it is not worth reading.
    if (static_cast<std::uint64_t>(st.st_size) == m.size) {
      try {
        PanelRead r = read_panel(c, m.panel);
        // Size and digest are those of the read itself, so a file altered after the stat above is
        // not accepted. *read is assigned only on a match and is left untouched otherwise.
        if (r.file.size == m.size && r.file.sha256 == m.sha256) {
          *read = std::move(r);
          PanelLookup out;
          out.path = c;
          return out;
        }
      } catch (const PanelError&) {
        if (sha256_of_file(c) == m.sha256) throw;  // the recorded panel itself fails to read
      }
    }
    if (changed.empty()) changed = c;
  }
  return not_found(candidates, changed, given);
}

namespace {

namespace fs = std::filesystem;

const char* const moment_files[] = {"age.txt", "year.txt", "cov.txt", "lag.txt", "nobs.txt"};

// Binary mode keeps the bytes as they are for comparison. A file that cannot be opened gives an
// empty string, which is why the comparison in write_study_files tests for existence first.
std::string file_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream t;
  t << in.rdbuf();
  return t.str();
}

// Whether the study in `dir` was built from the same panel with the same options as
// `manifest`; "" when it may be written over, else why not.
std::string foreign_study(const fs::path& dir, const std::string& manifest) {
  std::error_code ec;
  const study::Study study(dir);
  const bool has_manifest = fs::exists(study.manifest_file(), ec);
  bool has_moments = false;
  for (const char* f : moment_files) has_moments = has_moments || fs::exists(study.moments_dir() / f, ec);
  // With no manifest, a single moment file is enough to refuse. A new or empty directory passes.
  if (!has_manifest) return has_moments ? "it holds moments without a panel.json" : "";
  nlohmann::json old;
  try {
    old = nlohmann::json::parse(file_text(study.manifest_file()));
  } catch (const std::exception&) {
    return "its panel.json is not a panel manifest";
  }
  const nlohmann::json now = nlohmann::json::parse(manifest);
  // The panel is identified by its digest, not its path, so a study whose panel was merely moved
  // or renamed is still its own.
  if (!old.is_object() || !old.contains("panel") || !old["panel"].is_object() ||
      old["panel"].value("sha256", std::string()) != now["panel"]["sha256"].get<std::string>())
    return "it was built from another panel (" + (old.is_object() && old.contains("panel") && old["panel"].is_object()
                                                       ? old["panel"].value("path", std::string("?"))
                                                       : std::string("?")) + ")";
  if (!old.contains("options") || old["options"] != now["options"]) {
    // Collects the new options that are absent or different in the old manifest, for example
    // "center, min_pairs". A key that only the old one has, such as grid, is not named, and the
    // message then goes without the list.
    std::string differs;
    if (old.contains("options") && old["options"].is_object())
      for (const auto& [key, value] : now["options"].items())
        if (!old["options"].contains(key) || old["options"][key] != value) differs += (differs.empty() ? "" : ", ") + key;
    return "it was built from this panel with other options" + (differs.empty() ? std::string() : " (" + differs + ")");
  }
  return "";
}

}  // namespace

std::vector<std::string> write_study(const std::string& study_dir, const core::MomentSet& set, const std::string& manifest,
                                     bool force) {
  const core::Grid& grid = set.grid();
  // The text files carry one line per level moment of the grid, so sets of another kind or length
  // are refused before anything is written. Other sets go through write_study_files with texts of
  // their own.
  if (set.design.kind() != core::MomentKind::levels || set.value.size() != grid.moments() ||
      set.count.size() != grid.moments())
    throw std::invalid_argument("write_study: one value and count per level moment of the set's grid");
  SetFiles f = set_files(set);
  std::vector<std::pair<std::string, std::string>> inputs = {{"age.txt", std::move(f.age)}, {"year.txt", std::move(f.year)},
                                                             {"cov.txt", std::move(f.cov)}, {"lag.txt", std::move(f.lag)},
                                                             {"nobs.txt", std::move(f.nobs)}};
  if (!batch_shaped(grid)) inputs.push_back({study::grid_file, study::grid_json(grid)});
  return write_study_files(study_dir, inputs, manifest, force);
}

std::vector<std::string> write_study_files(const std::string& study_dir,
                                           const std::vector<std::pair<std::string, std::string>>& inputs,
                                           const std::string& manifest, bool force) {
  const fs::path root(study_dir);
  // Decided before the first directory is made, so a refusal leaves the disk untouched.
  const std::string why = foreign_study(root, manifest);
  if (!why.empty() && !force)
    throw PanelError(Status::study_exists, study_dir + " is a study already: " + why +
                                               "; use --force to replace it (its results, report and bootstrap go too)");

  // The first directory this call creates, to remove again on failure.
  std::error_code ec;
  fs::path created;
  // Climbs from the study directory to the topmost ancestor that does not exist yet. If only /a
  // exists and the study is /a/b/c, created ends as /a/b. It stays empty when the study directory
  // is already there, and then the cleanup removes no directory.
  for (fs::path p = fs::absolute(root).lexically_normal(); !p.empty() && !fs::exists(p, ec); p = p.parent_path()) {
    created = p;
    // The root is its own parent, so without this the loop could run forever.
    if (p == p.parent_path()) break;
  }
  const std::string input = study_dir + "/" + study::moments_name;
  std::vector<std::pair<std::string, std::string>> files;  // final path, text
  bool own_grid = false;
  for (const auto& [name, text] : inputs) {
    files.push_back({input + "/" + name, text});
    own_grid = own_grid || name == study::grid_file;
  }
  // The manifest must stay last: the comparison below skips the last entry, and the renames reach
  // it after all the moment files.
  files.push_back({study_dir + "/" + study::manifest_name, manifest});
  // Files without a grid.json are the batch grid's levels: a grid.json left by another
  // grid or moment set would make hhinc read them as that.
  const fs::path stale_grid = fs::path(input) / study::grid_file;
  const bool stale = !own_grid && fs::exists(stale_grid, ec);
  // Has to be settled before the renames replace the old files. A forced replacement of a foreign
  // study counts as changed even when the bytes agree, and so does dropping a stale grid.json. A
  // difference in the manifest text alone, such as the version, leaves the results standing.
  bool same_moments = why.empty() && !stale;
  for (std::size_t i = 0; i + 1 < files.size() && same_moments; ++i)
    same_moments = fs::exists(files[i].first, ec) && file_text(files[i].first) == files[i].second;

  // The suffix keeps the temporary file in the same directory as its target, so the rename stays
  // within one file system, and the process id keeps two runs from sharing a name.
  const std::string aside = ".partial-" + std::to_string(::getpid());
  WriteBudget budget;
  try {
    make_dirs(input);
    make_dirs(study_dir + "/" + study::results_name);
    make_dirs(study_dir + "/" + study::run_name);
    for (const auto& [path, text] : files) write_file(path + aside, text, budget);
  } catch (...) {
    // Covers files that were never reached as well, since removing an absent file with an error
    // code does not throw. The original exception is then passed on.
    for (const auto& f : files) fs::remove(f.first + aside, ec);
    if (!created.empty()) fs::remove_all(created, ec);
    throw;
  }
  for (const auto& [path, text] : files)
    if (std::rename((path + aside).c_str(), path.c_str()) != 0) write_error("cannot write " + path);
  if (stale && !fs::remove(stale_grid, ec)) {
    errno = ec.value();
    write_error("cannot remove " + stale_grid.string());
  }

  std::vector<std::string> removed;
  if (!same_moments) {
    const auto remove = [&](const fs::path& p) {
      if (!fs::exists(p, ec)) return;
      fs::remove_all(p, ec);
      if (ec) {
        errno = ec.value();
        write_error("cannot remove " + p.string() + ", which rests on the old moments");
      }
      removed.push_back(p.string());
    };
    // The entries are gathered before any is deleted, so the directory is not changed while it is
    // being walked. Sorting gives the returned list a fixed order. The results directory itself
    // remains, emptied.
    std::vector<fs::path> results;
    const study::Study study(root);
    for (const auto& e : fs::directory_iterator(study.results_dir(), ec)) results.push_back(e.path());
    std::sort(results.begin(), results.end());
    for (const auto& r : results) remove(r);
    remove(study.report_dir());
    remove(study.bootstrap_dir());
  }
  return removed;
}

}  // namespace hhinc::moments
