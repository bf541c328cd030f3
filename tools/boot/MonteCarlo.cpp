/*
 * Builds a Monte Carlo study's table, seed by seed, and writes the estimate each seed contributes
 * to it. A seed is first offered to the path for fits that carry a model text; only when that path
 * declines without a reason do the fixed-size readers of the batch model take over. Both paths
 * accept a seed only if the panel hash in its estimate matches the one in its manifest and any
 * bootstrap beside it is complete. Reasons for rejection travel in a string passed by reference
 * and are gathered over all seeds, so one error names them together and no partial table is
 * returned.
 */
#include "boot/MonteCarlo.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <map>
#include <optional>
#include <sstream>
#include <vector>

#include "model/Layout.hpp"
#include "moments/Manifest.hpp"

#include "ParameterVector.hpp"
#include "boot/RecordedFit.hpp"
#include "study/FitRecord.hpp"
#include "study/Study.hpp"
#include "boot/ReplicateTable.hpp"
#include "report/PanelErrors.hpp"

namespace hhinc::boot {

namespace fs = std::filesystem;

namespace {

// Seventeen significant digits let a double be read back to the same bits. A NaN would be printed
// as a word, so the spread columns test for it first and stay empty.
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
  // A run of separators counts as one, so "0.1,,0.2" gives two numbers. Each pass either stops or
  // moves p past a number, which is why the loop ends.
  for (;;) {
    while (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r' || *p == ',') ++p;
    if (*p == '\0') break;
    char* end = nullptr;
    const double v = std::strtod(p, &end);
    // Three cases end here: text that is no number, an infinity or NaN, and one number too many.
    // The last must be caught before the store below, which would otherwise write past the end of
    // x.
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

// What the batch path needs of an estimate, held in a fixed-size vector so that it lines up index
// by index with the truth.
struct SeedEstimate {
  std::string panel_sha256;
  int info = 0;
  Vector x{};
};

std::optional<SeedEstimate> read_estimate(const fs::path& file, std::string& why) {
  try {
    const study::FitRecord r = study::read_fit_record(read_text(file), study::estimate_name);
    // The copy below does not check its bounds, so the length has to be settled first. The throw
    // lands in the general handler of this function and becomes the seed's reason.
    if (r.point().size() != static_cast<std::size_t>(param::npar))
      throw std::runtime_error("not an estimate of the " + std::to_string(param::npar) + " batch parameters");
    SeedEstimate e;
    e.panel_sha256 = r.panel_sha256;
    e.info = r.code;
    std::copy(r.point().begin(), r.point().end(), e.x.begin());
    return e;
  } catch (const study::FitRecordError& ex) {
    why = "estimate.json unreadable (" + ex.reason() + ")";
    return std::nullopt;
  } catch (const std::exception& ex) {
    why = "estimate.json unreadable (" + std::string(ex.what()) + ")";
    return std::nullopt;
  }
}

// truth.txt by name: "name value" lines, or the batch model's 53 values in its order.
std::optional<std::map<std::string, double>> named_truth(const fs::path& file, std::string& why) {
  const std::string text = read_text(file);
  std::map<std::string, double> out;
  std::istringstream in(text);
  std::string line;
  bool named = false;
  while (std::getline(in, line)) {
    std::istringstream l(line);
    std::string name;
    double v = 0;
    // One line that parses is enough to make the whole file a named one; lines that do not parse
    // are then skipped, and a name given twice keeps its last value.
    if (l >> name >> v) {
      named = true;
      out[name] = v;
    }
  }
  if (named) return out;
  const auto x = read_truth(file, why);
  if (!x) return std::nullopt;
  const auto& names = xvec::names();
  for (std::size_t i = 0; i < names.size(); ++i) out[names[i]] = (*x)[i];
  return out;
}

// Keeps the layout's order, since the caller compares the list element by element and then pairs
// estimates with parameters by index.
std::vector<std::string> layout_names(const model::Layout& layout) {
  std::vector<std::string> names;
  for (const model::Parameter& p : layout.parameters()) names.push_back(p.name);
  return names;
}

// The table's rows of a seed fitted with a model other than the batch one; nullopt for a
// seed of the batch model (why empty) or one that cannot be tabulated (why says so).
std::optional<std::string> model_seed_rows(const fs::path& dir, const std::string& tag, std::string& why) {
  const study::Study seed(dir);
  study::FitRecord est;
  try {
    est = study::read_fit_record(read_text(seed.estimate_file()), study::estimate_name);
  } catch (const std::exception&) {
    return std::nullopt;  // the batch path says what is wrong with it
  }
  // No model text means a batch fit. Returning with why still empty is the signal that sends the
  // caller on to the batch readers.
  if (est.model.empty()) return std::nullopt;
  try {
    const model::Layout layout(model::parse_model(est.model, study::estimate_name), core::Grid::batch());
    if (est.point().size() != layout.size() || est.parameter_names != layout_names(layout))
      throw std::runtime_error("its parameters are not its model's");
    const std::string sha = moments::read_manifest(dir.string()).sha256;
    if (est.panel_sha256 != sha) {
      why = "estimate.json is of another panel than panel.json";
      return std::nullopt;
    }
    const auto truth = named_truth(seed.truth_file(), why);
    if (!truth) return std::nullopt;
    const int info = est.code;
    // NaN marks a parameter without a spread and becomes an empty field. It stays when there is no
    // bootstrap, no column for the parameter or fewer than two converged replicates.
    std::vector<double> sd(layout.size(), std::nan(""));
    int rows = 0, unconverged = 0;
    if (fs::exists(seed.plan_file())) {
      const auto plan = nlohmann::json::parse(read_text(seed.plan_file()));
      // A plan that records no weighting is taken as weighted by counts, so it agrees only with an
      // estimate made that way.
      if (plan.value("panel_sha256", "") != sha || plan.value("model_sha256", "") != est.model_sha256 ||
          plan.value("weighting", "counts") != est.weighting) {
        why = "bootstrap/ is of another panel, model or weighting than estimate.json";
        return std::nullopt;
      }
      const ReplicateTable t = read_replicate_table(seed.bootstrap_dir() / "replicates.csv", plan.at("solver").get<std::string>());
      if (static_cast<int>(t.rows.size()) != plan.at("replicates").get<int>()) {
        why = "bootstrap/replicates.csv holds " + std::to_string(t.rows.size()) + " of " +
              std::to_string(plan.at("replicates").get<int>()) + " replicates";
        return std::nullopt;
      }
      rows = static_cast<int>(t.rows.size());
      unconverged = t.unconverged();
      for (std::size_t i = 0; i < layout.size() && i < t.names.size(); ++i) {
        // Running mean and sum of squared deviations, in one pass. For values 1 and 3 the mean
        // goes 1, 2 and m2 goes 0, 2, so the sd is sqrt(2 / 1) = 1.414.
        double n = 0, mean = 0, m2 = 0;
        for (const auto& r : t.rows) {
          if (!r.converged) continue;
          // Without the absolute value, replicates that settle on opposite signs of the same
          // solution would show up as spread.
          const double v = layout.parameters()[i].sign_free ? std::fabs(r.x[i]) : r.x[i];
          n += 1;
          const double d = v - mean;
          mean += d / n;
          m2 += d * (v - mean);
        }
        if (n >= 2) sd[i] = std::sqrt(m2 / (n - 1));
      }
    }
    std::string text;
    for (std::size_t i = 0; i < layout.size(); ++i) {
      const model::Parameter& p = layout.parameters()[i];
      const double e0 = est.point()[i];
      const double e = p.sign_free ? std::fabs(e0) : e0;
      const auto t = truth->find(p.name);
      std::string ts, es;
      // A parameter the truth does not name keeps its row, with truth and error left empty.
      if (t != truth->end()) {
        const double tv = p.sign_free ? std::fabs(t->second) : t->second;
        ts = num(tv);
        es = num(e - tv);
      }
      text += tag + "," + p.name + "," + ts + "," + num(e) + "," + es + "," + (std::isnan(sd[i]) ? "" : num(sd[i])) +
              "," + std::to_string(info) + "," + std::to_string(rows) + "," + std::to_string(unconverged) + "\n";
    }
    return text;
  } catch (const BootError& e) {
    // Both handlers leave a reason in why, which keeps a broken seed of another model from being
    // tried again as a batch one.
    why = e.what();
  } catch (const std::exception& e) {
    why = std::string("estimate.json or its bootstrap unreadable (") + e.what() + ")";
  }
  return std::nullopt;
}

}  // namespace

std::string estimate_text(const std::string& panel_sha256, const fit::FitSummary& fit, const PlanModel* model,
                          moments::Weighting weighting) {
  // The shared record knows nothing of the panel, so its hash is added here; the table later
  // rejects an estimate whose hash differs from the manifest's.
  study::FitRecord r = outcome_record("hhinc-montecarlo", fit, model, weighting);
  r.panel_sha256 = panel_sha256;
  return study::write_fit_record(r);
}

fit::FitSummary write_estimate(const std::string& study_dir, Solver solver, int max_iterations, const PlanModel* model,
                          moments::Weighting weighting) {
  const StudyPanel panel = load_study_panel(study_dir);
  const fit::FitSummary fit = study_fit(panel, solver, max_iterations, model, weighting);
  write_whole(study::Study(study_dir).estimate_file(), estimate_text(panel.manifest.sha256, fit, model, weighting));
  return fit;
}

fs::path seed_dir(const fs::path& mc_dir, long seed) { return mc_dir / ("seed-" + std::to_string(seed)); }

// Goes through every seed even after a failure, so that the final error lists them all. With first
// above last the result is the header alone.
std::string montecarlo_table(const fs::path& mc_dir, long first, long last) {
  std::string text = "seed,parameter,truth,estimate,error,se_boot,info,replicates,unconverged\n";
  std::vector<std::string> bad;
  for (long seed = first; seed <= last; ++seed) {
    const fs::path dir = seed_dir(mc_dir, seed);
    const study::Study study(dir);
    const std::string tag = std::to_string(seed);
    if (!fs::exists(study.estimate_file())) {
      bad.push_back(tag + " (missing)");
      continue;
    }
    std::string why;
    // Three outcomes: rows are appended, a reason rejects the seed, and neither means a batch seed
    // that continues below. This relies on why being fresh for each seed.
    if (auto rows = model_seed_rows(dir, tag, why)) {
      text += *rows;
      continue;
    } else if (!why.empty()) {
      bad.push_back(tag + " (" + why + ")");
      continue;
    }
    const auto truth = read_truth(study.truth_file(), why);
    // The estimate is read only once the truth is good, so why holds the first failure and is not
    // overwritten by a second.
    const auto est = truth ? read_estimate(study.estimate_file(), why) : std::nullopt;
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
    bool planned = fs::exists(study.plan_file());
    // With the error code a missing bootstrap directory just ends the loop instead of throwing.
    // The prefix test matches a name such as plan-3.json but not plan.json, which was looked for
    // above.
    std::error_code ec;
    for (fs::directory_iterator it(study.bootstrap_dir(), ec), end; !ec && it != end; it.increment(ec))
      planned = planned || it->path().filename().string().rfind("plan-", 0) == 0;
    // Still empty up to here, why now tells a bootstrap that was refused from one that is simply
    // absent; the latter passes if nothing was planned.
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
    // Parameters are numbered from 1 for sign_free but from 0 in the arrays, hence both i and k.
    for (int i = 1; i <= param::npar; ++i) {
      const auto k = static_cast<std::size_t>(i - 1);
      const bool abs = xvec::sign_free(i);
      // Signs are dropped before subtracting: truth -0.5 and estimate 0.48 give an error of -0.02,
      // not 0.98.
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
    throw BootError(cli::exit_status::parts_missing, "cannot tabulate seeds " + std::to_string(first) + ".." +
                                                     std::to_string(last) + " in " + mc_dir.string() + ": seed " +
                                                     list);
  }
  return text;
}

void write_montecarlo_table(const fs::path& mc_dir, long first, long last) {
  // The table is complete before the write starts, so a rejected seed throws first and leaves an
  // earlier montecarlo.csv as it was.
  write_whole(mc_dir / "montecarlo.csv", montecarlo_table(mc_dir, first, last));
}

}  // namespace hhinc::boot
