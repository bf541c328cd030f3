#include "boot/Bootstrap.hpp"
#include "boot/Draws.hpp"
#include "boot/ReplicateRun.hpp"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <mutex>
#include <nlohmann/json.hpp>
#include <random>
#include <sstream>
#include <thread>

#include "Estimation.hpp"
#include "MakeGuess.hpp"
#include "Moments.hpp"
#include "ObjFunction.hpp"
#include "ParameterVector.hpp"
#include "fit/RobustFit.hpp"
#include "platform/FpMode.hpp"
#include "platform/RunError.hpp"

namespace hhinc::boot {

namespace fs = std::filesystem;
using moments::MomentSet;

const char* solver_name(Solver s) { return s == Solver::robust ? "robust" : "lmdif1"; }

namespace {

std::string num(double v) {
  char t[40];
  std::snprintf(t, sizeof t, "%.17g", v);
  return t;
}

// The moment set as the estimator reads it from the files hhinc-moments writes: labels
// in the builder's order, counts as whole numbers, values as they stand.
std::unique_ptr<MomentData> moment_data(const MomentSet& set) {
  auto d = std::make_unique<MomentData>();
  for (int k = 0; k < moments::nmoments; ++k) {
    const moments::MomentLabel l = moments::moment_label(k);
    const std::int64_t count = set.count[static_cast<std::size_t>(k)];
    if (count > std::numeric_limits<std::int32_t>::max())
      throw BootError(boot_status::panel, "a moment has more than 2^31 - 1 pairs");
    d->age(k + 1) = l.cell;
    d->year(k + 1) = l.y;
    d->lag(k + 1) = l.lag;
    d->nobs(k + 1) = static_cast<std::int32_t>(count);
    d->cov(k + 1) = set.value[static_cast<std::size_t>(k)];
  }
  return d;
}

FitOutcome fit_lmdif1(const MomentSet& set) {
  const Moments mo(moment_data(set));
  ObjFunction objective(mo);
  const Fit fit = estimation(objective, starting_vector(makeguess()));
  FitOutcome out;
  out.info = fit.info;
  out.converged = converged(fit.info);
  out.evaluations = fit.evaluations;
  for (double f : fit.ffinal) out.ssr += f * f;
  std::copy(fit.xfinal.begin(), fit.xfinal.end(), out.x.begin());
  return out;
}

FitOutcome outcome_of(const fit::RobustResult& r) {
  FitOutcome out;
  out.converged = r.converged;
  out.info = static_cast<int>(r.code);
  out.evaluations = r.evaluations;
  out.ssr = r.ssr;
  out.x = r.x;
  return out;
}

FitOutcome fit_robust(const MomentSet& set, const Vector& start, int max_iterations) {
  const Moments mo(moment_data(set));
  fit::RobustOptions options;
  options.max_iterations = max_iterations > 0 ? max_iterations : robust_iterations;
  const fit::RobustResult r = fit::robust_fit(mo, start, options);
  return outcome_of(r);
}

[[noreturn]] void write_error(const std::string& what) {
  throw BootError(boot_status::write_failure, what + ": " + std::strerror(errno));
}

}  // namespace

// Written aside and renamed into place, so a file is either whole or absent. Shards on
// other processes or machines write the same plan.json at the same time: each writes its
// own aside file, named by host and process, so no rename takes another's file away.
void write_whole(const fs::path& path, const std::string& text) {
  char host[256] = "host";
  ::gethostname(host, sizeof host - 1);
  host[sizeof host - 1] = '\0';
  const fs::path tmp = path.string() + ".partial-" + host + "-" + std::to_string(::getpid());
  std::FILE* f = std::fopen(tmp.c_str(), "w");
  if (!f) write_error("cannot write " + tmp.string());
  const bool ok = std::fwrite(text.data(), 1, text.size(), f) == text.size();
  if (std::fclose(f) != 0 || !ok) write_error("cannot write " + tmp.string());
  if (std::rename(tmp.c_str(), path.c_str()) != 0) write_error("cannot write " + path.string());
}

std::unique_ptr<MomentData> study_moment_data(const MomentSet& set) { return moment_data(set); }

std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

FitOutcome fit_replicate(const MomentSet& set, Solver solver, const Vector& start, int max_iterations) {
  if (solver == Solver::lmdif1) return fit_moments(set, solver, start, max_iterations);
  fpmode::ensure_flush_to_zero();
  const Moments mo(moment_data(set));
  fit::RobustOptions options;
  options.max_iterations = max_iterations > 0 ? max_iterations : robust_iterations;
  const fit::RobustOptions defaults;
  options.radii = {defaults.radii.front()};
  fit::RobustResult r = fit::robust_fit(mo, start, options);
  if (!r.converged) {
    // The safeguard runs only when the wide radius failed; the better run is kept, as
    // the robust solve keeps it.
    options.radii.assign(defaults.radii.begin() + 1, defaults.radii.end());
    fit::RobustResult s = fit::robust_fit(mo, start, options);
    if (s.converged || s.ssr < r.ssr) r = std::move(s);
  }
  return outcome_of(r);
}

FitOutcome fit_moments(const MomentSet& set, Solver solver, const Vector& start, int max_iterations) {
  fpmode::ensure_flush_to_zero();
  return solver == Solver::lmdif1 ? fit_lmdif1(set) : fit_robust(set, start, max_iterations);
}

std::vector<int> draw_households(std::size_t households, std::uint64_t seed, int replicate) {
  std::vector<int> times(households, 0);
  for_each_draw(households, seed, replicate, [&](std::size_t h) { ++times[h]; });
  return times;
}

std::vector<int> shard_replicates(const Plan& plan) {
  std::vector<int> r;
  for (int i = 1; i <= plan.replicates; ++i)
    if (i % plan.shards == plan.shard) r.push_back(i);
  return r;
}

StudyPanel load_study_panel(const std::string& study_dir) {
  StudyPanel s;
  try {
    s.manifest = moments::read_manifest(study_dir);
  } catch (const moments::PanelError& e) {
    throw BootError(boot_status::panel, e.what());
  }
  // Reading hashes the panel; only a panel that cannot be read is hashed again, to say
  // whether it changed rather than what is wrong with it.
  try {
    s.read = moments::read_panel(s.manifest.path, s.manifest.panel);
  } catch (const moments::PanelError& e) {
    try {
      moments::verify_panel(s.manifest);
    } catch (const moments::PanelError& changed) {
      throw BootError(boot_status::panel, changed.what());
    }
    throw BootError(boot_status::panel, e.what());
  }
  if (s.read.file.size != s.manifest.size || s.read.file.sha256 != s.manifest.sha256)
    throw BootError(boot_status::panel, s.manifest.path + ": the panel changed since the moments were made");
  return s;
}

FitOutcome study_fit(const StudyPanel& study, Solver solver, int max_iterations) {
  const MomentSet set = moments::build_moments(study.read.panel, study.manifest.moments);
  const auto s = starting_vector(makeguess());
  Vector start;
  std::copy(s.begin(), s.end(), start.begin());
  return fit_moments(set, solver, start, max_iterations);
}

FitOutcome full_sample_fit(const StudyPanel& study, Solver solver) {
  const FitOutcome full = study_fit(study, solver);
  // Robust replicates start from this estimate; lmdif1 replicates start where the batch
  // run does, so its full-sample fit is only recorded.
  if (solver == Solver::robust && !full.converged)
    throw BootError(boot_status::full_sample,
                    std::string("the full-sample fit did not converge (") + solver_name(solver) + " solve, code " +
                        std::to_string(full.info) + "): no bootstrap around it");
  return full;
}

Vector replicate_start(const Vector& full) {
  // The solve works in the logarithms of the squared-only parameters: from a factor the
  // full-sample fit drove to zero it would walk down decade by decade (on 5,000-household
  // panels, 150-170 evaluations a replicate instead of about 20, at the same minima).
  // Such a factor starts where the estimator's own start puts it.
  const std::array<double, param::npar> batch = starting_vector(makeguess());
  Vector start = fit::start_near(full, replicate_floor);
  for (int i = 1; i <= param::npar; ++i) {
    const auto at = static_cast<std::size_t>(i - 1);
    if (xvec::sign_free(i) && start[at] <= replicate_floor) start[at] = std::fabs(batch[at]);
  }
  return start;
}

std::vector<Row> run_replicates(const StudyPanel& study, const Plan& plan, const Vector& start,
                                const std::vector<int>& replicates, int jobs,
                                const std::function<void(int, int)>& progress) {
  // Many replicates' moments in one pass where the values do not change per replicate.
  if (replicate_moments_apply(study)) return run_replicates_batched(study, plan, start, replicates, jobs, progress);
  return run_replicates_one_by_one(study, plan, start, replicates, jobs, progress);
}

std::vector<Row> run_replicates_one_by_one(const StudyPanel& study, const Plan& plan, const Vector& start,
                                           const std::vector<int>& replicates, int jobs,
                                           const std::function<void(int, int)>& progress) {
  const int total = static_cast<int>(replicates.size());
  std::vector<Row> rows(replicates.size());
  std::atomic<int> next{0};
  std::mutex m;
  std::condition_variable cv;
  int done = 0;
  std::exception_ptr failure;
  auto worker = [&] {
    for (;;) {
      const int i = next.fetch_add(1);
      if (i >= total) return;
      try {
        Row row;
        row.replicate = replicates[static_cast<std::size_t>(i)];
        const auto times = draw_households(study.read.panel.households(), plan.seed, row.replicate);
        const MomentSet set = moments::build_moments(study.read.panel, study.manifest.moments, times);
        row.fit = fit_replicate(set, plan.solver, start, plan.max_iterations);
        rows[static_cast<std::size_t>(i)] = row;
      } catch (...) {
        std::lock_guard lock(m);
        if (!failure) failure = std::current_exception();
        next.store(total);
      }
      {
        std::lock_guard lock(m);
        ++done;
      }
      cv.notify_one();
    }
  };
  const int n = std::max(1, std::min(jobs, total));
  std::vector<std::thread> team;
  for (int t = 0; t < n; ++t) team.emplace_back(worker);
  {
    std::unique_lock lock(m);
    for (int seen = -1; done < total && !failure;) {
      cv.wait_for(lock, std::chrono::milliseconds(500), [&] { return done != seen || failure; });
      // seen moves with done whether or not anyone is told: else the wait returns at once
      // and this loop keeps the lock the workers need.
      if (done != seen) {
        seen = done;
        if (progress) {
          lock.unlock();
          progress(seen, total);
          lock.lock();
        }
      }
    }
  }
  for (auto& t : team) t.join();
  if (failure) std::rethrow_exception(failure);
  if (progress) progress(total, total);
  return rows;
}

std::string csv_header() {
  std::string h = "replicate,seed,info,evaluations";
  for (const std::string& name : xvec::names()) h += "," + name;
  return h + "\n";
}

std::string csv_row(const Plan& plan, const Row& row) {
  std::string s = std::to_string(row.replicate) + "," + std::to_string(plan.seed) + "," + std::to_string(row.fit.info) +
                  "," + std::to_string(row.fit.evaluations);
  for (double v : row.fit.x) s += "," + num(v);
  return s + "\n";
}

std::string shard_file(const Plan& plan) {
  if (plan.shards == 1) return "replicates.csv";
  return "replicates-" + std::to_string(plan.shard) + "-of-" + std::to_string(plan.shards) + ".csv";
}

void write_shard(const std::string& study_dir, const Plan& plan, const std::string& panel_sha256, const FitOutcome& full,
                 const std::vector<Row>& rows) {
  const fs::path dir = fs::path(study_dir) / "bootstrap";
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) {
    errno = ec.value();
    write_error("cannot create " + dir.string());
  }
  nlohmann::ordered_json j;
  j["replicates"] = plan.replicates;
  j["seed"] = plan.seed;
  j["solver"] = solver_name(plan.solver);
  j["shards"] = plan.shards;
  j["panel_sha256"] = panel_sha256;  // the report uses replicates of this panel only
  if (plan.max_iterations > 0) j["max_iterations"] = plan.max_iterations;
  nlohmann::ordered_json est;
  const auto& names = xvec::names();
  for (std::size_t i = 0; i < names.size(); ++i) est[names[i]] = num(full.x[i]);
  j["full_sample"] = {{"info", full.info}, {"evaluations", full.evaluations}, {"ssr", num(full.ssr)}, {"estimate", est}};
  const std::string plan_text = j.dump(2) + "\n";
  // Every shard of one plan writes the same plan; another plan's shards stay, and
  // --combine tells them apart by their rows.
  write_whole(dir / "plan.json", plan_text);
  std::string text = csv_header();
  for (const Row& r : rows) text += csv_row(plan, r);
  write_whole(dir / shard_file(plan), text);
}

void combine_shards(const std::string& study_dir) {
  const fs::path dir = fs::path(study_dir) / "bootstrap";
  Plan plan;
  try {
    const auto j = nlohmann::json::parse(read_text(dir / "plan.json"));
    plan.replicates = j.at("replicates").get<int>();
    plan.seed = j.at("seed").get<std::uint64_t>();
    plan.shards = j.at("shards").get<int>();
  } catch (const std::exception& e) {
    throw BootError(boot_status::missing_shards, (dir / "plan.json").string() + ": no bootstrap plan (" + e.what() + ")");
  }
  if (plan.shards < 1 || plan.replicates < 1)
    throw BootError(boot_status::missing_shards, (dir / "plan.json").string() + ": not a bootstrap plan");
  std::vector<std::string> rows(static_cast<std::size_t>(plan.replicates) + 1);
  std::vector<std::string> bad;
  for (int i = 0; i < plan.shards; ++i) {
    Plan shard = plan;
    shard.shard = i;
    const fs::path file = dir / shard_file(shard);
    const std::string text = fs::exists(file) ? read_text(file) : std::string();
    std::istringstream in(text);
    std::string line;
    const std::vector<int> want = shard_replicates(shard);
    bool ok = std::getline(in, line) && line + "\n" == csv_header();
    std::size_t n = 0;
    while (ok && std::getline(in, line)) {
      const std::string prefix = std::to_string(n < want.size() ? want[n] : -1) + "," + std::to_string(plan.seed) + ",";
      if (n >= want.size() || line.rfind(prefix, 0) != 0) {
        ok = false;
        break;
      }
      rows[static_cast<std::size_t>(want[n])] = line + "\n";
      ++n;
    }
    if (!ok || n != want.size()) bad.push_back(std::to_string(i) + (fs::exists(file) ? " (incomplete or of another plan)" : " (missing)"));
  }
  if (!bad.empty()) {
    std::string list;
    for (const auto& b : bad) list += (list.empty() ? "" : ", ") + b;
    throw BootError(boot_status::missing_shards, "cannot combine " + std::to_string(plan.shards) + " shards in " +
                                                     dir.string() + ": shard " + list +
                                                     "; rerun each with --shard i/" + std::to_string(plan.shards));
  }
  std::string text = csv_header();
  for (int r = 1; r <= plan.replicates; ++r) text += rows[static_cast<std::size_t>(r)];
  write_whole(dir / "replicates.csv", text);
}

}  // namespace hhinc::boot
