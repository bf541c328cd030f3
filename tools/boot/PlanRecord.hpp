#pragma once
// What a bootstrap's rows rest on. hhinc-boot records it in plan.json and refuses to mix
// replicates of different plans; the report uses a bootstrap only when it rests on the
// study's current moments. Header-only: the report reads plans without the bootstrap's
// library.
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace hhinc::boot {

// The moment options of a panel.json: everything it records but where the panel lies,
// what the reading found (its summary) and which tool wrote it. An option hhinc-moments
// gains is part of the record without a change here.
inline nlohmann::ordered_json moment_record(const nlohmann::ordered_json& manifest) {
  nlohmann::ordered_json m = manifest;
  for (const char* k : {"tool", "version", "panel", "summary"}) m.erase(k);
  return m;
}

namespace plan_detail {

inline std::string shown(const nlohmann::ordered_json& v) {
  if (v.is_null()) return "none";
  return v.is_string() ? v.get<std::string>() : v.dump();
}

// Every leaf of two JSON values that differs, named by its path.
inline void leaf_differences(const std::string& path, const nlohmann::ordered_json& there,
                             const nlohmann::ordered_json& here, std::vector<std::string>& out) {
  if (there.is_object() && here.is_object()) {
    for (auto it = there.begin(); it != there.end(); ++it)
      leaf_differences(path + "." + it.key(), it.value(), here.contains(it.key()) ? here.at(it.key()) : nullptr, out);
    for (auto it = here.begin(); it != here.end(); ++it)
      if (!there.contains(it.key())) leaf_differences(path + "." + it.key(), nullptr, it.value(), out);
    return;
  }
  if (there != here) out.push_back(path + " " + shown(there) + " there, " + shown(here) + " here");
}

}  // namespace plan_detail

// The differences between two plans in what makes a replicate's row: the seed, the
// solver and its iteration limit, the panel, the model and the grid, the moment options and (with_fit) the
// full-sample estimate the replicates start from. B, the shard count and the tool's
// version are not among them: rows of the same r agree whatever they are.
inline std::vector<std::string> plan_differences(const nlohmann::ordered_json& there,
                                                 const nlohmann::ordered_json& here, bool with_fit) {
  using nlohmann::ordered_json;
  std::vector<std::string> out;
  const auto field = [](const ordered_json& j, const char* k) { return j.contains(k) ? j.at(k) : ordered_json(); };
  for (const char* k : {"seed", "solver"})
    if (field(there, k) != field(here, k))
      out.push_back(std::string(k) + " " + plan_detail::shown(field(there, k)) + " there, " +
                    plan_detail::shown(field(here, k)) + " here");
  const auto limit = [&](const ordered_json& j) { return j.contains("max_iterations") ? j.at("max_iterations") : ordered_json(0); };
  if (limit(there) != limit(here))
    out.push_back("max_iterations " + plan_detail::shown(limit(there)) + " there, " + plan_detail::shown(limit(here)) +
                  " here");
  if (field(there, "panel_sha256") != field(here, "panel_sha256"))
    out.push_back("the panel (SHA-256 " + plan_detail::shown(field(there, "panel_sha256")).substr(0, 12) +
                  "... there, " + plan_detail::shown(field(here, "panel_sha256")).substr(0, 12) + "... here)");
  // The model (by the hash of its text) and the grid: a plan that records neither is of
  // the batch model on the batch grid, and the caller fills them in as such.
  if (field(there, "model_sha256") != field(here, "model_sha256"))
    out.push_back("the model (SHA-256 " + plan_detail::shown(field(there, "model_sha256")).substr(0, 12) +
                  "... there, " + plan_detail::shown(field(here, "model_sha256")).substr(0, 12) + "... here)");
  const auto weighting = [&](const ordered_json& j) { return j.contains("weighting") ? j.at("weighting") : ordered_json("counts"); };
  if (weighting(there) != weighting(here))
    out.push_back("weighting " + plan_detail::shown(weighting(there)) + " there, " + plan_detail::shown(weighting(here)) +
                  " here");
  if (field(there, "grid") != field(here, "grid"))
    out.push_back("the grid (" + plan_detail::shown(field(there, "grid")) + " there, " +
                  plan_detail::shown(field(here, "grid")) + " here)");
  if (!there.contains("moments"))
    out.push_back("the moment options (not recorded there)");
  else
    plan_detail::leaf_differences("moments", there.at("moments"), field(here, "moments"), out);
  if (with_fit) {
    const auto estimate = [](const ordered_json& j) {
      return j.contains("full_sample") && j.at("full_sample").contains("estimate") ? j.at("full_sample").at("estimate")
                                                                                    : ordered_json();
    };
    const ordered_json a = estimate(there), b = estimate(here);
    if (a != b) {
      std::vector<std::string> which;
      plan_detail::leaf_differences("", a, b, which);
      std::string names;
      for (std::size_t i = 0; i < which.size() && i < 4; ++i)
        names += (names.empty() ? "" : ", ") + which[i].substr(1, which[i].find(' ') - 1);
      if (which.size() > 4) names += ", ...";
      out.push_back("the full-sample estimate (" + (a.is_null() ? std::string("not recorded there") : names) + ")");
    }
  }
  return out;
}

}  // namespace hhinc::boot
