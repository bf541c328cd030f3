#include "boot/MonteCarlo.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <optional>
#include <vector>

#include "ParameterVector.hpp"
#include "study/FitRecord.hpp"
#include "report/PanelErrors.hpp"

namespace hhinc::boot {

namespace fs = std::filesystem;

namespace {

std::string num(double v) {
  char t[40];
  std::snprintf(t, sizeof t, "%.17g", v);
  return t;
}

// The 53 numbers of a truth.txt (blanks, commas or line ends between them).
std::optional<Vector> read_truth(const fs::path& file, std::string& why) {
  if (!fs::exists(file)) {
    why = "no truth.txt";
    return std::nullopt;
  }
  const std::string text = read_text(file);
  Vector x{};
  std::size_t n = 0;
  const char* p = text.c_str();
  for (;;) {
    while (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r' || *p == ',') ++p;
    if (*p == '\0') break;
    char* end = nullptr;
    const double v = std::strtod(p, &end);
    if (end == p || !std::isfinite(v) || n == x.size()) {
      why = "truth.txt does not hold " + std::to_string(param::npar) + " numbers";
      return std::nullopt;
    }
    x[n++] = v;
    p = end;
  }
  if (n != x.size()) {
    why = "truth.txt holds " + std::to_string(n) + " numbers, not " + std::to_string(param::npar);
    return std::nullopt;
  }
  return x;
}

struct SeedEstimate {
  std::string panel_sha256;
  int info = 0;
  Vector x{};
};

std::optional<SeedEstimate> read_estimate(const fs::path& file, std::string& why) {
  try {
    const study::FitRecord r = study::read_fit_record(read_text(file), "estimate.json");
    if (r.parameters.size() != static_cast<std::size_t>(param::npar))
      throw std::runtime_error("not an estimate of the " + std::to_string(param::npar) + " batch parameters");
    SeedEstimate e;
    e.panel_sha256 = r.panel_sha256;
    e.info = r.code;
    std::copy(r.parameters.begin(), r.parameters.end(), e.x.begin());
    return e;
  } catch (const study::FitRecordError& ex) {
    why = "estimate.json unreadable (" + ex.reason() + ")";
    return std::nullopt;
  } catch (const std::exception& ex) {
    why = "estimate.json unreadable (" + std::string(ex.what()) + ")";
    return std::nullopt;
  }
}

}  // namespace

std::string estimate_text(const std::string& panel_sha256, Solver solver, const FitOutcome& fit) {
  nlohmann::ordered_json j;
  j["tool"] = "hhinc-montecarlo";
  j["version"] = tool_version();
  j["panel_sha256"] = panel_sha256;
  j["solver"] = solver_name(solver);
  j["info"] = fit.info;
  j["converged"] = fit.converged;
  j["evaluations"] = fit.evaluations;
  j["ssr"] = num(fit.ssr);
  nlohmann::ordered_json est;
  const auto& names = xvec::names();
  for (std::size_t i = 0; i < names.size(); ++i) est[names[i]] = num(fit.x[i]);
  j["estimate"] = est;
  return j.dump(2) + "\n";
}

FitOutcome write_estimate(const std::string& study_dir, Solver solver, int max_iterations) {
  const StudyPanel panel = load_study_panel(study_dir);
  const FitOutcome fit = study_fit(panel, solver, max_iterations);
  write_whole(fs::path(study_dir) / "estimate.json", estimate_text(panel.manifest.sha256, solver, fit));
  return fit;
}

fs::path seed_dir(const fs::path& mc_dir, long seed) { return mc_dir / ("seed-" + std::to_string(seed)); }

std::string montecarlo_table(const fs::path& mc_dir, long first, long last) {
  std::string text = "seed,parameter,truth,estimate,error,se_boot,info,replicates,unconverged\n";
  std::vector<std::string> bad;
  for (long seed = first; seed <= last; ++seed) {
    const fs::path dir = seed_dir(mc_dir, seed);
    const std::string tag = std::to_string(seed);
    if (!fs::exists(dir / "estimate.json")) {
      bad.push_back(tag + " (missing)");
      continue;
    }
    std::string why;
    const auto truth = read_truth(dir / "truth.txt", why);
    const auto est = truth ? read_estimate(dir / "estimate.json", why) : std::nullopt;
    if (!truth || !est) {
      bad.push_back(tag + " (" + why + ")");
      continue;
    }
    std::string panel_sha;
    try {
      panel_sha = moments::read_manifest(dir.string()).sha256;
    } catch (const std::exception& e) {
      bad.push_back(tag + " (" + e.what() + ")");
      continue;
    }
    if (panel_sha != est->panel_sha256) {
      bad.push_back(tag + " (estimate.json is of another panel than panel.json)");
      continue;
    }
    // A bootstrap whose shards were not combined (or only partly) makes the seed
    // incomplete rather than one without errors.
    bool planned = fs::exists(dir / "bootstrap/plan.json");
    std::error_code ec;
    for (fs::directory_iterator it(dir / "bootstrap", ec), end; !ec && it != end; it.increment(ec))
      planned = planned || it->path().filename().string().rfind("plan-", 0) == 0;
    const auto boot = report::read_bootstrap(dir, panel_sha, why);
    if (!why.empty()) {
      bad.push_back(tag + " (" + why + ")");
      continue;
    }
    if (planned && !boot) {
      bad.push_back(tag + " (bootstrap/ holds no replicates.csv: combine its shards)");
      continue;
    }
    if (boot && boot->rows != boot->planned) {
      bad.push_back(tag + " (bootstrap/replicates.csv holds " + std::to_string(boot->rows) + " of " +
                    std::to_string(boot->planned) + " replicates)");
      continue;
    }
    const auto& names = xvec::names();
    for (int i = 1; i <= param::npar; ++i) {
      const auto k = static_cast<std::size_t>(i - 1);
      const bool abs = xvec::sign_free(i);
      const double t = abs ? std::fabs((*truth)[k]) : (*truth)[k];
      const double e = abs ? std::fabs(est->x[k]) : est->x[k];
      const std::string se = boot && !std::isnan(boot->sd[k]) ? num(boot->sd[k]) : "";
      text += tag + "," + names[k] + "," + num(t) + "," + num(e) + "," + num(e - t) + "," + se + "," +
              std::to_string(est->info) + "," + std::to_string(boot ? boot->rows : 0) + "," +
              std::to_string(boot ? boot->unconverged : 0) + "\n";
    }
  }
  if (!bad.empty()) {
    std::string list;
    for (const auto& b : bad) list += (list.empty() ? "" : ", ") + b;
    throw BootError(boot_status::missing_shards, "cannot tabulate seeds " + std::to_string(first) + ".." +
                                                     std::to_string(last) + " in " + mc_dir.string() + ": seed " +
                                                     list);
  }
  return text;
}

void write_montecarlo_table(const fs::path& mc_dir, long first, long last) {
  write_whole(mc_dir / "montecarlo.csv", montecarlo_table(mc_dir, first, last));
}

}  // namespace hhinc::boot
