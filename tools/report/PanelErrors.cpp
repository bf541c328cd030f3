/*
 * Turns a study's household panel and its bootstrap directory into what the report can use: a
 * checked panel, a function that forms the clustered meat, and the spread of the replicates. The
 * panel comes first, because the SHA-256 in its manifest is what the bootstrap's plan is compared
 * with. An input that cannot be used comes back as nullopt, with a reason in why_not when the user
 * should hear one, while a changed panel throws PanelRefused. The bootstrap is checked from its
 * files and plan down to its rows, and its match with the study's fit is tested last because that
 * tolerance is measured in the spreads just computed.
 */
#include "report/PanelErrors.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <nlohmann/json.hpp>
#include <sstream>

#include "Estimation.hpp"
#include "ParameterVector.hpp"
#include "boot/PlanRecord.hpp"
#include "moments/Influence.hpp"
#include "moments/StudyPanel.hpp"

namespace hhinc::report {

namespace fs = std::filesystem;

std::optional<StudyPanel> load_study_panel(const fs::path& root, const MomentData& data, std::string& why_not,
                                           const std::string& panel_path) {
  std::optional<moments::StudyPanel> loaded;
  try {
    loaded = moments::load_study_panel(root.string(), panel_path);
  } catch (const moments::StudyPanelError& e) {
    if (e.kind() == moments::StudyPanelError::Kind::changed) throw PanelRefused{e.what()};
    // Not a manifest, or a study moved without its panel: the errors that do not need it remain.
    why_not = e.what();
    return std::nullopt;
  }
  // An empty result here leaves why_not untouched, and make_report warns only when why_not has
  // text, so a study without a panel gets no warning.
  if (!loaded) return std::nullopt;
  if (!moments::match_batch_moments(*loaded, data, why_not)) return std::nullopt;
  return loaded;
}

// The returned function holds panel and moments by reference and copies only rows, so both objects
// must outlive every call of it.
ClusterMeat household_cluster_meat(const StudyPanel& panel, const Moments& moments, const std::vector<int>& rows) {
  return [&panel, &moments, rows](const Eigen::MatrixXd& columns) {
    // Starts at zero so that a moment of the set with no residual row adds nothing to the meat.
    Eigen::MatrixXd by_moment = Eigen::MatrixXd::Zero(moments::nmoments, columns.cols());
    for (std::size_t i = 0; i < rows.size(); ++i) {
      const int k = rows[i];
      // Two index bases meet here: for k = 4 the position is builder_row[4] but the weight is
      // weight(5), which counts from 1. A position of -1 is skipped. The row is assigned, not
      // added, so rows must not send two residuals to the same position.
      const int b = panel.builder_row[static_cast<std::size_t>(k)];
      if (b >= 0) by_moment.row(b) = static_cast<double>(moments.weight(k + 1)) * columns.row(static_cast<Eigen::Index>(i));
    }
    // The influences must come from the same households and values as the moments did, hence the
    // prepared panel whenever there is one.
    return moments::cluster_meat(panel.prepared ? *panel.prepared : panel.read.panel, panel.manifest.moments, panel.set,
                                 by_moment);
  };
}

// Expects ascending values and p from 0 to 1; an empty vector gives NaN. For {1, 2, 4, 8} and p =
// 0.5, h is 1.5, so the result lies halfway between 2 and 4, which is 3. At p = 1 the upper index
// would pass the end, so hi is held at the last element.
double quantile(const std::vector<double>& sorted, double p) {
  if (sorted.empty()) return std::numeric_limits<double>::quiet_NaN();
  const double h = p * static_cast<double>(sorted.size() - 1);
  const auto lo = static_cast<std::size_t>(std::floor(h));
  const std::size_t hi = std::min(lo + 1, sorted.size() - 1);
  return sorted[lo] + (h - static_cast<double>(lo)) * (sorted[hi] - sorted[lo]);
}

namespace {

// A file that cannot be opened gives an empty string, not an error. The callers notice it later,
// when the JSON parse throws or the header line is not found.
std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace

namespace {

struct Spread {
  double sd, p025, p975;
};
// Takes its own copy because quantile needs it sorted. The variance divides by n - 1, so fewer
// than two values give NaN throughout. For {1, 2, 3} the sd is 1 and the 2.5% and 97.5% points are
// 1.05 and 2.95.
Spread spread(std::vector<double> v) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  if (v.size() < 2) return {nan, nan, nan};
  double mean = 0;
  for (double x : v) mean += x;
  mean /= static_cast<double>(v.size());
  double ss = 0;
  for (double x : v) ss += (x - mean) * (x - mean);
  std::sort(v.begin(), v.end());
  return {std::sqrt(ss / static_cast<double>(v.size() - 1)), quantile(v, 0.025), quantile(v, 0.975)};
}

// Shards not combined into replicates.csv: present without it, or written after it.
std::string uncombined_shards(const fs::path& dir) {
  // Errors go into ec instead of being thrown: a missing bootstrap directory makes the loop end at
  // once, and the answer is then empty, meaning no shards.
  std::error_code ec;
  const bool whole = fs::exists(dir / "replicates.csv", ec);
  const auto combined = whole ? fs::last_write_time(dir / "replicates.csv", ec) : fs::file_time_type::min();
  std::vector<std::string> newer;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    // A name such as replicates-1-of-4.csv passes; replicates.csv itself fails on the missing
    // hyphen.
    if (name.rfind("replicates-", 0) != 0 || name.find("-of-") == std::string::npos || it->path().extension() != ".csv")
      continue;
    std::error_code tec;
    // Without a combined file every shard counts. With one, only a strictly later write time does,
    // so equal times are taken as combined.
    if (!whole || fs::last_write_time(it->path(), tec) > combined) newer.push_back(name);
  }
  if (newer.empty()) return {};
  // Directory order is unspecified, so sorting keeps the message the same from run to run; it
  // names at most three shards.
  std::sort(newer.begin(), newer.end());
  std::string list;
  for (std::size_t i = 0; i < newer.size() && i < 3; ++i) list += (list.empty() ? "" : ", ") + newer[i];
  if (newer.size() > 3) list += ", ...";
  return "bootstrap/ holds shards (" + list + ") " + (whole ? "newer than replicates.csv" : "but no replicates.csv") +
         ": combine first (hhinc-boot " + dir.parent_path().string() + " --combine)";
}

}  // namespace

std::optional<BootstrapSummary> read_bootstrap(const fs::path& root, const std::string& panel_sha256,
                                               std::string& why_not, const std::vector<double>* estimate) {
  const study::Study study(root);
  const fs::path dir = study.bootstrap_dir();
  std::error_code ec;
  // Comes before the test for replicates.csv, because shards lying there without it deserve their
  // own message, and shards newer than it mean its rows are out of date.
  if (const std::string shards = uncombined_shards(dir); !shards.empty()) {
    why_not = shards;
    return std::nullopt;
  }
  // A journal alone means an unfinished run and is explained. With neither file there is simply no
  // bootstrap, so why_not stays empty.
  if (!fs::exists(dir / "replicates.csv", ec)) {
    if (fs::exists(dir / "replicates.journal", ec))
      why_not = "bootstrap/replicates.journal: an hhinc-boot run stopped before its end; run the same command again "
                "to finish it";
    return std::nullopt;
  }
  BootstrapSummary b;
  nlohmann::ordered_json plan;
  try {
    // A missing key or a value of the wrong type throws here, and the handler below turns it into
    // a reason rather than ending the report.
    plan = nlohmann::ordered_json::parse(read_text(study.plan_file()));
    b.planned = plan.at("replicates").get<int>();
    b.solver = plan.at("solver").get<std::string>();
    // Testing contains first gives a plan with no recorded hash the message about another panel,
    // not the one about a broken plan.
    if (!plan.contains("panel_sha256") || plan.at("panel_sha256").get<std::string>() != panel_sha256) {
      why_not = "bootstrap/ holds replicates of another panel than the one in panel.json: run hhinc-boot again";
      return std::nullopt;
    }
  } catch (const std::exception& e) {
    why_not = study.plan_file().string() + ": not a bootstrap plan (" + e.what() + ")";
    return std::nullopt;
  }
  // The replicates rebuild the moments with the options plan.json records; they must be
  // the options of the study's moments.
  {
    nlohmann::ordered_json manifest;
    try {
      manifest = nlohmann::ordered_json::parse(read_text(study.manifest_file()));
    } catch (const std::exception&) {
    }
    const auto now = boot::moment_record(manifest);
    if (!plan.contains("moments")) {
      why_not = "bootstrap/plan.json does not record the moment options its replicates were built with: run "
                "hhinc-boot again";
      return std::nullopt;
    }
    if (plan.at("moments") != now) {
      // A copy of the plan in which only the moment options are replaced, so the differences
      // listed can concern nothing else.
      nlohmann::ordered_json here = plan;
      here["moments"] = now;
      std::string what;
      for (const std::string& d : boot::plan_differences(plan, here, false)) what += (what.empty() ? "" : "; ") + d;
      why_not = "bootstrap/ was made with other moment options than the study's panel.json (" + what +
                "): run hhinc-boot again";
      return std::nullopt;
    }
  }
  std::istringstream in(read_text(dir / "replicates.csv"));
  std::string line;
  // Columns are read by position further down, so the header has to match the parameter names in
  // their exact order.
  std::string header = "replicate,seed,info,evaluations";
  for (const std::string& name : xvec::names()) header += "," + name;
  if (!std::getline(in, line) || line != header) {
    why_not = (dir / "replicates.csv").string() + ": not a replicates file (its header differs)";
    return std::nullopt;
  }
  // One vector per parameter, filled only from converged rows and always together, so index r
  // means the same replicate in all of them.
  std::vector<std::vector<double>> values(param::npar);
  int lineno = 1;
  while (std::getline(in, line)) {
    ++lineno;
    std::vector<double> fields;
    const char* p = line.c_str();
    // Each field must be a finite number followed by a comma or the end of the line. An empty
    // field, a trailing comma or a blank line leaves strtod with nothing to convert (end == p),
    // and the whole file is refused.
    for (;;) {
      char* end = nullptr;
      fields.push_back(std::strtod(p, &end));
      if (end == p || !std::isfinite(fields.back()) || (*end != ',' && *end != '\0')) {
        why_not = (dir / "replicates.csv").string() + ": line " + std::to_string(lineno) + " is not a replicate row";
        return std::nullopt;
      }
      if (*end == '\0') break;
      p = end + 1;
    }
    if (fields.size() != static_cast<std::size_t>(4 + param::npar)) {
      why_not = (dir / "replicates.csv").string() + ": line " + std::to_string(lineno) + " has " +
                std::to_string(fields.size()) + " fields, not " + std::to_string(4 + param::npar);
      return std::nullopt;
    }
    ++b.rows;
    const int info = static_cast<int>(fields[2]);
    // The two solvers report success differently: the robust one by 0, the other by the codes that
    // converged accepts.
    const bool ok = b.solver == "robust" ? info == 0 : converged(info);
    if (!ok) {
      ++b.unconverged;
      b.unconverged_replicates.push_back(static_cast<int>(fields[0]));
      continue;
    }
    for (int i = 1; i <= param::npar; ++i) {
      // Four leading columns precede the parameters, so x(1) is fields[4]. Where the sign is free,
      // the size is kept; otherwise replicates landing at 0.3 and -0.3 would look widely spread
      // though they are the same fit.
      const double v = fields[static_cast<std::size_t>(3 + i)];
      values[static_cast<std::size_t>(i - 1)].push_back(xvec::sign_free(i) ? std::fabs(v) : v);
    }
  }
  const double nan = std::numeric_limits<double>::quiet_NaN();
  b.sd.assign(param::npar, nan);
  b.p025.assign(param::npar, nan);
  b.p975.assign(param::npar, nan);
  for (auto* v : {&b.veta_sd, &b.veta_p025, &b.veta_p975, &b.veps_sd, &b.veps_p025, &b.veps_p975})
    v->assign(param::nyears, nan);
  if (b.rows < b.planned)
    b.warnings.push_back("the bootstrap is incomplete: " + std::to_string(b.rows) + " of " + std::to_string(b.planned) +
                         " replicates");
  const int converged_rows = b.rows - b.unconverged;
  // The share is of the rows found, not of those planned: with 100 rows, 79 converged withholds
  // the summary and 80 does not. Zero rows needs its own test, since 0 < 0 is false.
  if (b.rows == 0 || converged_rows < min_converged_share * b.rows) {
    b.withheld = true;
    b.warnings.push_back("no bootstrap summary: " + std::to_string(converged_rows) + " of " + std::to_string(b.rows) +
                         " replicates converged, fewer than the " +
                         std::to_string(static_cast<int>(min_converged_share * 100)) +
                         "% a summary needs (the spread of the few that did is not the estimate's)");
  }
  for (std::size_t j = 0; j < values.size(); ++j) {
    const Spread s = spread(values[j]);
    b.sd[j] = s.sd;
    b.p025[j] = s.p025;
    b.p975[j] = s.p975;
  }
  // The shocks' year variances, and whether their split into level and factors holds.
  const std::size_t n = values[0].size();
  struct Block {
    int level, first, last;  // x(level) and its factors x(first..last)
    int* degenerate;
    std::vector<double>*sd, *lo, *hi;
    bool eta;
  };
  // The factors of the first block end just before the level of the second, so this relies on the
  // order of the parameter vector: sdeta, its factors, sdeps, its factors.
  Block blocks[] = {{xvec::sdeta, xvec::sdeta + 1, xvec::sdeps - 1, &b.eta_degenerate, &b.veta_sd, &b.veta_p025, &b.veta_p975, true},
                    {xvec::sdeps, xvec::sdeps + 1, param::npar, &b.eps_degenerate, &b.veps_sd, &b.veps_p025, &b.veps_p975, false}};
  for (Block& k : blocks) {
    std::vector<double> levels = values[static_cast<std::size_t>(k.level - 1)];
    std::sort(levels.begin(), levels.end());
    const double median = quantile(levels, 0.5);
    for (std::size_t r = 0; r < n; ++r) {
      // With a median level of 0.2, a replicate is degenerate when its level is below 0.002 or a
      // factor exceeds 100. It counts once, however many of its factors do so.
      bool bad = values[static_cast<std::size_t>(k.level - 1)][r] < degenerate_fraction * median;
      for (int i = k.first; i <= k.last; ++i) bad = bad || values[static_cast<std::size_t>(i - 1)][r] > 1 / degenerate_fraction;
      *k.degenerate += bad;
    }
    for (int y = 1; y <= param::nyears; ++y) {
      std::vector<double> v(n);
      for (std::size_t r = 0; r < n; ++r) {
        // The replicate's whole vector is put together again because phi and pi read their factors
        // through a View of it.
        std::array<double, param::npar> x{};
        for (int i = 1; i <= param::npar; ++i) x[static_cast<std::size_t>(i - 1)] = values[static_cast<std::size_t>(i - 1)][r];
        const xvec::View view{x.data()};
        // The product stays steady where its parts do not: level 0.001 with factor 200 gives the
        // same 0.04 as level 0.2 with factor 1.
        const double sdy = x[static_cast<std::size_t>(k.level - 1)] * (k.eta ? xvec::phi(view, y) : xvec::pi(view, y));
        v[r] = sdy * sdy;
      }
      const Spread s = spread(v);
      (*k.sd)[static_cast<std::size_t>(y - 1)] = s.sd;
      (*k.lo)[static_cast<std::size_t>(y - 1)] = s.p025;
      (*k.hi)[static_cast<std::size_t>(y - 1)] = s.p975;
    }
    if (*k.degenerate > 0) {
      const std::string level = xvec::name(k.level), factor = k.eta ? "phi" : "pi", var = k.eta ? "veta" : "vepsyear";
      b.warnings.push_back("in " + std::to_string(*k.degenerate) + " of " + std::to_string(n) +
                           " converged replicates the split of " + var + " into " + level + " and the factors " + factor +
                           " is degenerate (" + level + " near 0, factors without bound): no bootstrap errors for " +
                           level + " and " + factor + "; those of " + var + "(y) = (" + level + " " + factor +
                           "(y))^2, which the moments identify, are given instead");
    }
  }
  // A bootstrap around another estimate than the study's is not its bootstrap.
  if (estimate != nullptr && estimate->size() == static_cast<std::size_t>(param::npar)) {
    const auto& names = xvec::names();
    std::string off;
    try {
      // An absent or malformed record throws, which counts as a mismatch instead of passing
      // unnoticed.
      const auto& est = plan.at("full_sample").at("estimate");
      for (int i = 1; i <= param::npar; ++i) {
        const auto j = static_cast<std::size_t>(i - 1);
        const double there = std::strtod(est.at(names[j]).get<std::string>().c_str(), nullptr);
        const double a = xvec::sign_free(i) ? std::fabs(there) : there;
        const double c = xvec::sign_free(i) ? std::fabs((*estimate)[j]) : (*estimate)[j];
        // With sd 0.04 the two estimates may differ by 0.01. The negated comparison also catches a
        // NaN difference. A parameter whose sd is zero or NaN offers no tolerance and is passed
        // over.
        if (std::isfinite(b.sd[j]) && b.sd[j] > 0 && !(std::fabs(a - c) <= fit_tolerance_sd * b.sd[j]))
          off += (off.empty() ? "" : ", ") + names[j];
      }
    } catch (const std::exception&) {
      off = "no full-sample estimate recorded";
    }
    if (!off.empty()) {
      why_not = "bootstrap/ was made around another full-sample estimate than the study's fit (" + off +
                " differ by more than " + std::to_string(fit_tolerance_sd).substr(0, 4) +
                " bootstrap s.e.): fit the study as hhinc-boot does (hhinc --solver robust) or run hhinc-boot again";
      return std::nullopt;
    }
  }
  return b;
}

}  // namespace hhinc::report
