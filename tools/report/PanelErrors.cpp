#include "report/PanelErrors.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <nlohmann/json.hpp>
#include <sstream>

#include "Estimation.hpp"
#include "ParameterVector.hpp"
#include "moments/Influence.hpp"
#include "report/ParallelMeat.hpp"

namespace hhinc::report {

namespace fs = std::filesystem;

std::optional<StudyPanel> load_study_panel(const fs::path& root, const MomentData& data, std::string& why_not) {
  std::error_code ec;
  if (!fs::exists(root / "panel.json", ec)) return std::nullopt;
  StudyPanel p;
  try {
    p.manifest = moments::read_manifest(root.string());
  } catch (const moments::PanelError& e) {
    // Not a manifest hhinc-moments wrote: nothing says which panel the moments came from.
    why_not = e.what();
    return std::nullopt;
  }
  try {
    p.read = moments::read_panel(p.manifest.path, p.manifest.panel);
  } catch (const moments::PanelError& e) {
    throw PanelRefused{std::string(e.what()) + " (the study's panel.json names this panel)"};
  }
  if (p.read.file.size != p.manifest.size || p.read.file.sha256 != p.manifest.sha256)
    throw PanelRefused{p.manifest.path + ": the panel changed since the moments were made (" +
                       std::to_string(p.read.file.size) + " bytes, panel.json records " +
                       std::to_string(p.manifest.size) +
                       (p.read.file.size == p.manifest.size ? " but another SHA-256" : "") + ")"};
  p.set = moments::build_moments(p.read.panel, p.manifest.moments);
  p.builder_row.assign(moments::nmoments, -1);
  for (int k = 0; k < param::nmoments; ++k) {
    const auto at = static_cast<std::size_t>(k);
    const int b = moments::moment_index(data.age(k + 1), data.year(k + 1), data.lag(k + 1));
    const bool same = b >= 0 ? data.cov(k + 1) == p.set.value[static_cast<std::size_t>(b)] &&
                                   data.nobs(k + 1) == p.set.count[static_cast<std::size_t>(b)]
                             : data.nobs(k + 1) == 0;
    if (!same) {
      why_not = "the moments in inputdata/hhinc are not those of the panel in panel.json (moment " +
                std::to_string(k + 1) + ", age cell " + std::to_string(data.age(k + 1)) + ", year index " +
                std::to_string(data.year(k + 1)) + ", lag " + std::to_string(data.lag(k + 1)) + " differs)";
      return std::nullopt;
    }
    p.builder_row[at] = b;
  }
  return p;
}

ClusterMeat household_cluster_meat(const StudyPanel& panel, const Moments& moments, const std::vector<int>& rows) {
  return [&panel, &moments, rows](const Eigen::MatrixXd& columns) {
    Eigen::MatrixXd by_moment = Eigen::MatrixXd::Zero(moments::nmoments, columns.cols());
    for (std::size_t i = 0; i < rows.size(); ++i) {
      const int k = rows[i];
      const int b = panel.builder_row[static_cast<std::size_t>(k)];
      if (b >= 0) by_moment.row(b) = static_cast<double>(moments.weight(k + 1)) * columns.row(static_cast<Eigen::Index>(i));
    }
    return cluster_meat_blocks(panel.read.panel, panel.manifest.moments, panel.set, by_moment);
  };
}

double quantile(const std::vector<double>& sorted, double p) {
  if (sorted.empty()) return std::numeric_limits<double>::quiet_NaN();
  const double h = p * static_cast<double>(sorted.size() - 1);
  const auto lo = static_cast<std::size_t>(std::floor(h));
  const std::size_t hi = std::min(lo + 1, sorted.size() - 1);
  return sorted[lo] + (h - static_cast<double>(lo)) * (sorted[hi] - sorted[lo]);
}

namespace {

std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace

std::optional<BootstrapSummary> read_bootstrap(const fs::path& root, const std::string& panel_sha256,
                                               std::string& why_not) {
  const fs::path dir = root / "bootstrap";
  std::error_code ec;
  if (!fs::exists(dir / "replicates.csv", ec)) return std::nullopt;
  BootstrapSummary b;
  try {
    const auto plan = nlohmann::json::parse(read_text(dir / "plan.json"));
    b.planned = plan.at("replicates").get<int>();
    b.solver = plan.at("solver").get<std::string>();
    if (!plan.contains("panel_sha256") || plan.at("panel_sha256").get<std::string>() != panel_sha256) {
      why_not = "bootstrap/ holds replicates of another panel than the one in panel.json: run hhinc-boot again";
      return std::nullopt;
    }
  } catch (const std::exception& e) {
    why_not = (dir / "plan.json").string() + ": not a bootstrap plan (" + e.what() + ")";
    return std::nullopt;
  }
  std::istringstream in(read_text(dir / "replicates.csv"));
  std::string line;
  std::string header = "replicate,seed,info,evaluations";
  for (const std::string& name : xvec::names()) header += "," + name;
  if (!std::getline(in, line) || line != header) {
    why_not = (dir / "replicates.csv").string() + ": not a replicates file (its header differs)";
    return std::nullopt;
  }
  std::vector<std::vector<double>> values(param::npar);
  int lineno = 1;
  while (std::getline(in, line)) {
    ++lineno;
    std::vector<double> fields;
    const char* p = line.c_str();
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
    const bool ok = b.solver == "robust" ? info == 0 : converged(info);
    if (!ok) {
      ++b.unconverged;
      b.unconverged_replicates.push_back(static_cast<int>(fields[0]));
      continue;
    }
    for (int i = 1; i <= param::npar; ++i) {
      const double v = fields[static_cast<std::size_t>(3 + i)];
      values[static_cast<std::size_t>(i - 1)].push_back(xvec::sign_free(i) ? std::fabs(v) : v);
    }
  }
  const double nan = std::numeric_limits<double>::quiet_NaN();
  b.sd.assign(param::npar, nan);
  b.p025.assign(param::npar, nan);
  b.p975.assign(param::npar, nan);
  for (std::size_t j = 0; j < values.size(); ++j) {
    std::vector<double>& v = values[j];
    if (v.size() < 2) continue;
    double mean = 0;
    for (double x : v) mean += x;
    mean /= static_cast<double>(v.size());
    double ss = 0;
    for (double x : v) ss += (x - mean) * (x - mean);
    b.sd[j] = std::sqrt(ss / static_cast<double>(v.size() - 1));
    std::sort(v.begin(), v.end());
    b.p025[j] = quantile(v, 0.025);
    b.p975[j] = quantile(v, 0.975);
  }
  return b;
}

}  // namespace hhinc::report
