#include "moments/Manifest.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "moments/Sha256.hpp"

namespace hhinc::moments {

namespace {

using nlohmann::ordered_json;

std::string sep_name(char c) {
  switch (c) {
    case ',': return "comma";
    case ';': return "semicolon";
    case '\t': return "tab";
    default: return "";
  }
}
char sep_of(const std::string& s) {
  if (s == "comma") return ',';
  if (s == "semicolon") return ';';
  if (s == "tab") return '\t';
  return 0;
}

[[noreturn]] void write_error(const std::string& what) {
  throw PanelError(Status::write_failed, what + ": " + std::strerror(errno));
}

void write_file(const std::string& path, const std::string& text) {
  std::FILE* f = std::fopen(path.c_str(), "w");
  if (!f) write_error("cannot write " + path);
  const bool ok = std::fwrite(text.data(), 1, text.size(), f) == text.size();
  if (std::fclose(f) != 0 || !ok) write_error("cannot write " + path);
}

void make_dirs(const std::string& path) {
  std::error_code ec;
  std::filesystem::create_directories(path, ec);
  if (ec) {
    errno = ec.value();
    write_error("cannot create " + path);
  }
}

}  // namespace

std::string manifest_text(const PanelRead& read, const PanelOptions& panel, const MomentOptions& moments,
                          const MomentSet& set) {
  namespace fs = std::filesystem;
  ordered_json j;
  j["tool"] = "hhinc-moments";
  j["panel"] = {{"path", fs::absolute(read.file.path).lexically_normal().string()},
                {"format", format_name(read.file.format)},
                {"size", read.file.size},
                {"sha256", read.file.sha256}};
  ordered_json opt = {{"id", panel.id}, {"year", panel.year}, {"age", panel.age}, {"value", panel.value}};
  opt["weight"] = panel.weight.empty() ? ordered_json(nullptr) : ordered_json(panel.weight);
  opt["first_age"] = panel.first_age;
  opt["center"] = moments.center == Centering::cell ? "cell" : "none";
  opt["sep"] = read.file.sep ? ordered_json(sep_name(read.file.sep)) : ordered_json(nullptr);
  // How the reader prepared values and ages, so that rereading the panel gives the same rows.
  opt["log"] = panel.log;
  opt["log_floor"] = panel.log_floor > 0 ? ordered_json(panel.log_floor) : ordered_json(nullptr);
  opt["birth_year"] = panel.birth_year.empty() ? ordered_json(nullptr) : ordered_json(panel.birth_year);
  opt["age_from_first"] = panel.age_from_first;
  opt["age_round"] = panel.age_round == AgeRound::floor ? "floor" : panel.age_round == AgeRound::nearest ? "nearest" : "none";
  opt["missing_codes"] = panel.missing_codes;
  opt["wide"] = panel.wide.empty() ? ordered_json(nullptr)
                                   : ordered_json({{"value", panel.wide.value}, {"age", panel.wide.age}, {"weight", panel.wide.weight}});
  opt["controls"] = panel.controls;
  opt["factors"] = panel.factors;
  j["options"] = opt;
  const ReadCounts& c = read.counts;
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
                  {"pairs_earlier_cell_differs", set.earlier_cell_differs},
                  {"moments", nmoments},
                  {"moments_with_data", set.with_data()}};
  j["moment_order"] = "year, then age cell, then lag fastest";
  return j.dump(2) + "\n";
}

Manifest read_manifest(const std::string& study_dir) {
  const std::string path = study_dir + "/panel.json";
  std::ifstream in(path);
  if (!in) throw PanelError(Status::unreadable, path + ": cannot open: " + std::strerror(errno));
  Manifest m;
  try {
    const nlohmann::json j = nlohmann::json::parse(in);
    const auto& p = j.at("panel");
    const auto& o = j.at("options");
    m.path = p.at("path").get<std::string>();
    const std::string f = p.at("format").get<std::string>();
    bool known = false;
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
    m.panel.sep = o.at("sep").is_null() ? 0 : sep_of(o.at("sep").get<std::string>());
    // The reader's preparation (absent from manifests written before it existed).
    m.panel.log = o.value("log", false);
    m.panel.log_floor = o.contains("log_floor") && !o.at("log_floor").is_null() ? o.at("log_floor").get<double>() : 0.0;
    m.panel.birth_year = o.contains("birth_year") && !o.at("birth_year").is_null() ? o.at("birth_year").get<std::string>() : "";
    m.panel.age_from_first = o.value("age_from_first", false);
    const std::string round = o.value("age_round", std::string("none"));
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
  } catch (const std::exception& e) {
    throw PanelError(Status::unreadable, path + ": not a panel manifest: " + e.what());
  }
  return m;
}

void verify_panel(const Manifest& m) {
  struct stat st {};
  if (::stat(m.path.c_str(), &st) != 0)
    throw PanelError(Status::unreadable, m.path + ": cannot open: " + std::strerror(errno));
  if (static_cast<std::uint64_t>(st.st_size) != m.size || sha256_of_file(m.path) != m.sha256)
    throw PanelError(Status::unreadable, m.path + ": the panel changed since the moments were made");
}

void write_study(const std::string& study_dir, const MomentSet& set, const std::string& manifest) {
  const std::string input = study_dir + "/inputdata/hhinc";
  make_dirs(input);
  make_dirs(study_dir + "/quilloutput/hhinc");
  make_dirs(study_dir + "/run");
  std::string age, year, cov, lag, nobs;
  char t[40];
  for (int k = 0; k < nmoments; ++k) {
    const MomentLabel m = moment_label(k);
    age += std::to_string(m.cell) + '\n';
    year += std::to_string(param::baseyear + m.y) + '\n';
    lag += std::to_string(m.lag) + '\n';
    nobs += std::to_string(set.count[static_cast<std::size_t>(k)]) + '\n';
    std::snprintf(t, sizeof t, "%.17g\n", set.value[static_cast<std::size_t>(k)]);
    cov += t;
  }
  write_file(input + "/age.txt", age);
  write_file(input + "/year.txt", year);
  write_file(input + "/cov.txt", cov);
  write_file(input + "/lag.txt", lag);
  write_file(input + "/nobs.txt", nobs);
  write_file(study_dir + "/panel.json", manifest);
}

}  // namespace hhinc::moments
