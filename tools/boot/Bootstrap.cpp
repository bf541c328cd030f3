#include "boot/Bootstrap.hpp"
#include "boot/Draws.hpp"
#include "boot/Intervals.hpp"
#include "boot/RecordedFit.hpp"
#include "boot/ReplicateErrors.hpp"
#include "boot/ReplicateWeights.hpp"
#include "boot/ReplicateRun.hpp"
#include "boot/TeamWatch.hpp"
#include "moments/DerivedMomentBuilder.hpp"

#include <fcntl.h>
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
#include <map>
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
#include "boot/PlanRecord.hpp"
#include "fit/GeneralFit.hpp"
#include "fit/RobustFit.hpp"
#include "moments/PanelCache.hpp"
#include "moments/Sha256.hpp"
#include "platform/FpMode.hpp"
#include "study/GridFile.hpp"
#include "study/Study.hpp"
#include "platform/RunError.hpp"

namespace hhinc::boot {

namespace fs = std::filesystem;
using moments::PanelMoments;

const char* solver_name(Solver s) { return s == Solver::robust ? "robust" : "lmdif1"; }

namespace {

std::string num(double v) {
  char t[40];
  std::snprintf(t, sizeof t, "%.17g", v);
  return t;
}

// The moment set as the estimator reads it from the files hhinc-moments writes: labels
// in the builder's order, counts as whole numbers, values as they stand.
std::unique_ptr<MomentData> moment_data(const core::MomentSet& set) {
  auto d = std::make_unique<MomentData>();
  for (int k = 0; k < moments::nmoments; ++k) {
    const moments::MomentLabel l = moments::moment_label(k);
    const std::int64_t count = set.count[static_cast<std::size_t>(k)];
    if (count > std::numeric_limits<std::int32_t>::max())
      throw BootError(cli::exit_status::internal, "a moment has more than 2^31 - 1 pairs");
    d->age(k + 1) = l.cell;
    d->year(k + 1) = l.y;
    d->lag(k + 1) = l.lag;
    d->nobs(k + 1) = static_cast<std::int32_t>(count);
    d->cov(k + 1) = set.value[static_cast<std::size_t>(k)];
  }
  return d;
}

fit::FitSummary fit_lmdif1(const core::MomentSet& set) {
  const Moments mo(moment_data(set));
  ObjFunction objective(mo);
  return estimation(objective, starting_vector(makeguess())).summary;
}

Vector batch_vector(std::span<const double> x) {
  if (x.size() != static_cast<std::size_t>(param::npar))
    throw std::invalid_argument("the batch model takes " + std::to_string(param::npar) + " parameters, not " +
                                std::to_string(x.size()));
  Vector v;
  std::copy(x.begin(), x.end(), v.begin());
  return v;
}

fit::FitSummary fit_robust(const core::MomentSet& set, const Vector& start, int max_iterations) {
  const Moments mo(moment_data(set));
  fit::RobustOptions options;
  options.max_iterations = max_iterations > 0 ? max_iterations : robust_iterations;
  return fit::robust_fit(mo, start, options);
}

[[noreturn]] void write_error(const std::string& what) {
  throw BootError(cli::exit_status::cannot_write, what + ": " + std::strerror(errno));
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

std::unique_ptr<MomentData> study_moment_data(const core::MomentSet& set) { return moment_data(set); }

std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

PlanModel::PlanModel(const model::ModelSpec& model_spec, const core::Grid& grid)
    : layout(model_spec, grid), text(model::print_model(model_spec)) {
  moments::Sha256 h;
  h.update(text.data(), text.size());
  sha256 = h.hex();
}

PlanModel::PlanModel(const model::ModelSpec& model_spec, const core::MomentDesign& design) : PlanModel(model_spec, design.grid()) {
  if (design.kind() == core::MomentKind::levels) return;
  try {
    set = std::make_shared<const model::DerivedMoments>(model_spec, design);
  } catch (const std::invalid_argument& e) {
    throw model::ModelError(design.describe() + ": " + e.what());
  }
}

std::vector<std::string> PlanModel::names() const {
  std::vector<std::string> out;
  for (const model::Parameter& p : layout.parameters()) out.push_back(p.name);
  return out;
}

namespace {

// The batch model on the batch grid keeps the batch run's own fit; anything else takes
// the general fit on the study's grid.
std::shared_ptr<const PlanModel> plan_model(const model::ModelSpec& m, const core::MomentDesign& design) {
  const bool levels = design.kind() == core::MomentKind::levels;
  if (levels && m.same_terms_as_batch() && m.rules.empty() && design.grid().is_batch()) return nullptr;
  try {
    return levels ? std::make_shared<const PlanModel>(m, design.grid()) : std::make_shared<const PlanModel>(m, design);
  } catch (const model::ModelError& e) {
    throw BootError(cli::exit_status::usage, e.what());
  }
}

}  // namespace

core::Grid study_grid(const std::string& study_dir) {
  try {
    return study::Study(study_dir).grid();
  } catch (const std::exception& e) {
    throw BootError(cli::exit_status::usage, e.what());
  }
}

core::MomentDesign study_design(const std::string& study_dir) {
  try {
    return study::read_design(fs::path(study_dir) / "inputdata/hhinc");
  } catch (const std::exception& e) {
    throw BootError(cli::exit_status::usage, e.what());
  }
}

std::shared_ptr<const PlanModel> model_of_file(const std::string& path, const core::Grid& grid) {
  return model_of_file(path, core::MomentDesign(grid));
}

std::shared_ptr<const PlanModel> model_of_file(const std::string& path, const core::MomentDesign& design) {
  try {
    return plan_model(model::read_model(path), design);
  } catch (const model::ModelError& e) {
    throw BootError(cli::exit_status::usage, e.what());
  }
}

std::shared_ptr<const PlanModel> recorded_model(const std::string& study_dir) {
  const study::Study study(study_dir);
  // No record of a model: the batch run's.
  const std::optional<std::string> text = study.recorded_model();
  if (!text) return nullptr;
  const core::MomentDesign design = study_design(study_dir);
  try {
    return plan_model(model::parse_model(*text, study.fit_file().string() + " (its model)"), design);
  } catch (const model::ModelError& e) {
    throw BootError(cli::exit_status::usage, e.what());
  }
}

fit::FitSummary fit_model(const PlanModel& model, const PanelMoments& set, Solver solver, std::span<const double> start,
                     int max_iterations, bool first_radius_only, moments::Weighting weighting, const Draw* draw) {
  fpmode::ensure_flush_to_zero();
  if (set.value.size() != (model.set ? model.set->size() : model.layout.grid().moments()))
    throw BootError(cli::exit_status::usage, "the moments do not fit the model's grid (" + model.layout.grid().describe() + ")");
  DrawWeights weights = draw_weights(weighting, set, draw ? *draw : Draw{});
  const fit::GeneralProblem problem = weighted_problem(model.layout, set, weights, model.set.get());
  if (solver == Solver::lmdif1) return fit::general_lmdif1(problem, model.layout.start());
  fit::GeneralFitOptions options;
  options.max_iterations = max_iterations > 0 ? max_iterations : robust_iterations;
  if (!first_radius_only) return fit::general_fit(problem, start, options);
  const fit::GeneralFitOptions defaults;
  options.radii = {defaults.radii.front()};
  fit::FitSummary r = fit::general_fit(problem, start, options);
  if (!r.converged) {
    // As for the batch model: the narrower radius only when the wide one failed.
    options.radii.assign(defaults.radii.begin() + 1, defaults.radii.end());
    fit::FitSummary s = fit::general_fit(problem, start, options);
    if (s.converged || s.ssr < r.ssr) r = std::move(s);
  }
  return r;
}

fit::FitSummary fit_plan_replicate(const PanelMoments& set, const Plan& plan, std::span<const double> start, const Draw* draw) {
  if (!plan.model) return fit_replicate(set, plan.solver, batch_vector(start), plan.max_iterations);
  try {
    return fit_model(*plan.model, set, plan.solver, start, plan.max_iterations, true, plan.weighting, draw);
  } catch (const moments::WeightingRefused&) {
    // A draw that cannot carry the weighting (a moment without sampling variance in it):
    // the replicate's row says it did not converge, from where it would have started.
    // lmdif1's codes 1..3 are convergence: such a row takes its code 0 (input it cannot solve).
    fit::FitSummary out;
    out.solver = solver_name(plan.solver);
    out.code = plan.solver == Solver::lmdif1 ? 0 : static_cast<int>(fit::Outcome::numerical_failure);
    out.x.assign(start.begin(), start.end());
    return out;
  }
}

void settle_plan_model(Plan& plan, const core::Grid& grid) {
  if (!plan.model && (plan.weighting != moments::Weighting::counts || !grid.is_batch()))
    plan.model = std::make_shared<const PlanModel>(model::ModelSpec::batch(), grid);
}

void settle_plan_model(Plan& plan, const core::MomentDesign& design) {
  if (design.kind() == core::MomentKind::levels) return settle_plan_model(plan, design.grid());
  if (!plan.model) plan.model = plan_model(model::ModelSpec::batch(), design);
}

PanelMoments plan_moments(const Plan& plan, const moments::Panel& panel, const moments::MomentOptions& options,
                       std::span<const int> times) {
  if (plan.model && plan.model->set) return moments::build_set_moments(panel, plan.model->set->design(), options, times);
  return moments::build_moments(panel, options, times);
}

// A replicate's residuals go to the solve in blocks of this many rows: the solve then
// never holds a second moments x 53 Jacobian beside its own (measured: 5% less time a
// replicate on 1 and on 8 jobs, and no page faults from that matrix under glibc's heap;
// the replicates' rows are the same bits). The full-sample fit keeps one block, whose
// solver message (its cost change to the last digits) the fit records.
constexpr std::size_t replicate_row_block = 256;

fit::FitSummary fit_replicate(const core::MomentSet& set, Solver solver, const Vector& start, int max_iterations) {
  if (solver == Solver::lmdif1) return fit_moments(set, solver, start, max_iterations);
  fpmode::ensure_flush_to_zero();
  const Moments mo(moment_data(set));
  fit::RobustOptions options;
  options.max_iterations = max_iterations > 0 ? max_iterations : robust_iterations;
  const fit::RobustOptions defaults;
  options.radii = {defaults.radii.front()};
  options.row_block = replicate_row_block;
  fit::FitSummary r = fit::robust_fit(mo, start, options);
  if (!r.converged) {
    // The safeguard runs only when the wide radius failed; the better run is kept, as
    // the robust solve keeps it.
    options.radii.assign(defaults.radii.begin() + 1, defaults.radii.end());
    fit::FitSummary s = fit::robust_fit(mo, start, options);
    if (s.converged || s.ssr < r.ssr) r = std::move(s);
  }
  return r;
}

fit::FitSummary fit_moments(const core::MomentSet& set, Solver solver, const Vector& start, int max_iterations) {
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

StudyPanel load_study_panel(const std::string& study_dir, const std::string& panel_path, bool any_set) {
  StudyPanel s;
  try {
    s.manifest = moments::read_manifest(study_dir, any_set);
    // The replicates' moments are made on the manifest's grid and fitted on the study's.
    const core::Grid own = s.manifest.panel.grid(), fitted = study_grid(study_dir);
    if (moments::batch_shaped(own) ? !fitted.is_batch() : !(own == fitted))
      throw BootError(cli::exit_status::usage, study_dir + "/" + study::manifest_name + ": its moments are on the grid " +
                                              own.describe() + ", and the study's " + study::moments_name + " is on " +
                                              fitted.describe() + ": run hhinc-moments again");
    const moments::PanelLookup found = moments::read_households(s.manifest, study_dir, panel_path, &s.read);
    if (found.path.empty())
      throw BootError(found.changed ? cli::exit_status::input_changed : cli::exit_status::panel_unreadable, found.message);
    if (s.read.file.size != s.manifest.size || s.read.file.sha256 != s.manifest.sha256)
      throw BootError(cli::exit_status::input_changed, found.path + ": the panel changed since the moments were made");
    moments::build_study_moments(s);
  } catch (const moments::PanelError& e) {
    throw BootError(static_cast<int>(e.status()), e.what());
  }
  return s;
}

fit::FitSummary study_fit(const StudyPanel& study, Solver solver, int max_iterations, const PlanModel* model,
                     moments::Weighting weighting) {
  if (model) {
    // The loaded set is the panel's levels; a study of another set fits its own.
    std::optional<PanelMoments> own;
    if (model->set) own = moments::build_set_moments(study.panel(), model->set->design(), study.manifest.moments);
    const PanelMoments& set = own ? *own : study.set;
    const Draw draw{&study.panel(), &study.manifest.moments, {}};
    try {
      return fit_model(*model, set, solver, model->layout.start(), max_iterations, false, weighting, &draw);
    } catch (const moments::WeightingRefused& e) {
      throw BootError(cli::exit_status::weighting, std::string("the study's panel cannot carry the weighting: ") + e.what());
    }
  }
  if (weighting != moments::Weighting::counts)
    throw std::invalid_argument("study_fit: weightings but counts go with a model (settle_plan_model)");
  const PanelMoments& set = study.set;
  const auto s = starting_vector(makeguess());
  Vector start;
  std::copy(s.begin(), s.end(), start.begin());
  return fit_moments(set, solver, start, max_iterations);
}

fit::FitSummary full_sample_fit(const StudyPanel& study, Solver solver, const PlanModel* model, moments::Weighting weighting) {
  const fit::FitSummary full = study_fit(study, solver, 0, model, weighting);
  // Robust replicates start from this estimate; lmdif1 replicates start where the batch
  // run does, so its full-sample fit is only recorded.
  if (solver == Solver::robust && !full.converged)
    throw BootError(cli::exit_status::not_converged,
                    std::string("the full-sample fit did not converge (") + solver_name(solver) + " solve, code " +
                        std::to_string(full.code) + "): no bootstrap around it");
  return full;
}

std::vector<double> replicate_start(const PlanModel& model, std::span<const double> full) {
  const auto& ps = model.layout.parameters();
  std::vector<double> start(full.begin(), full.end());
  if (start.size() != ps.size()) throw std::invalid_argument("a start of another model");
  for (std::size_t i = 0; i < ps.size(); ++i) {
    if (ps[i].fixed) continue;
    // The solve moves these as logarithms: from near 0 it would walk down decade by decade.
    if (ps[i].sign_free) start[i] = std::fabs(start[i]) <= replicate_floor ? ps[i].start : std::fabs(start[i]);
    start[i] = std::clamp(start[i], ps[i].lower, ps[i].upper);
  }
  return start;
}

std::vector<double> plan_replicate_start(const Plan& plan, std::span<const double> full) {
  if (plan.model) return replicate_start(*plan.model, full);
  const Vector v = replicate_start(full);
  return {v.begin(), v.end()};
}

Vector replicate_start(std::span<const double> full_x) {
  const Vector full = batch_vector(full_x);
  // The solve works in the logarithms of the squared-only parameters: from a factor the
  // full-sample fit drove to zero it would walk down decade by decade (on 5,000-household
  // panels, 150-170 evaluations a replicate instead of about 20, at the same minima).
  // Such a factor starts where the estimator's own start puts it.
  const std::array<double, param::npar> batch = starting_vector(makeguess());
  Vector start = fit::start_near(full, replicate_floor);
  // A shock's sd in year 1 driven to zero while its factors grew to match (the split of
  // level and factor is weakly identified on small panels): restarting the level alone
  // would multiply every later year's sd by the same huge amount. The factors are scaled
  // so that the later years keep their sds.
  for (const auto& [level, factors] : {std::pair{xvec::sdeta, param::nyears - 2}, std::pair{xvec::sdeps, param::nyears - 1}}) {
    const auto at = static_cast<std::size_t>(level - 1);
    if (start[at] > replicate_floor) continue;
    const double ratio = std::fabs(full[at]) / std::fabs(batch[at]);
    start[at] = std::fabs(batch[at]);
    for (int f = 1; f <= factors; ++f) {
      const auto k = at + static_cast<std::size_t>(f);
      start[k] = std::fabs(full[k]) * ratio;
    }
  }
  for (int i = 1; i <= param::npar; ++i) {
    const auto at = static_cast<std::size_t>(i - 1);
    if (xvec::sign_free(i) && start[at] <= replicate_floor) start[at] = std::fabs(batch[at]);
  }
  return start;
}

std::vector<Row> run_replicates(const StudyPanel& study, const Plan& plan, std::span<const double> start,
                                const std::vector<int>& replicates, int jobs,
                                const std::function<void(int, int)>& progress) {
  return run_replicates(study, plan, start, replicates, jobs, progress, {}, nullptr);
}

std::vector<Row> run_replicates(const StudyPanel& study, const Plan& plan, std::span<const double> start,
                                const std::vector<int>& replicates, int jobs,
                                const std::function<void(int, int)>& progress,
                                const std::function<void(const std::vector<Row>&)>& finished,
                                const std::atomic<bool>* stop) {
  // Many replicates' moments in one pass where the values do not change per replicate.
  const bool levels = !plan.model || !plan.model->set;
  if (levels && !moments::needs_panel(plan.weighting) && replicate_moments_apply(study))
    return run_replicates_batched(study, plan, start, replicates, jobs, progress, finished, stop);
  return run_replicates_one_by_one(study, plan, start, replicates, jobs, progress, finished, stop);
}

std::vector<Row> run_replicates_one_by_one(const StudyPanel& study, const Plan& plan, std::span<const double> start,
                                           const std::vector<int>& replicates, int jobs,
                                           const std::function<void(int, int)>& progress,
                                           const std::function<void(const std::vector<Row>&)>& finished,
                                           const std::atomic<bool>* stop) {
  const int total = static_cast<int>(replicates.size());
  keep_fit_memory();
  TeamState s(replicates.size());
  std::atomic<int> next{0};
  auto worker = [&] {
    for (;;) {
      if (stop != nullptr && stop->load()) return;
      const int i = next.fetch_add(1);
      if (i >= total) return;
      Row row;
      bool ok = false;
      try {
        row.replicate = replicates[static_cast<std::size_t>(i)];
        const auto times = draw_households(study.read.panel.households(), plan.seed, row.replicate);
        // The preparation (trimming, first stage) redone on the draw, as on the full sample.
        if (moments::needs_panel(plan.weighting) || (plan.model && plan.model->set)) {
          // The weights from the draw's own households.
          const std::optional<moments::Panel> prepared = moments::prepare_study(study.read, study.manifest, times);
          const moments::Panel& panel = prepared ? *prepared : study.read.panel;
          const PanelMoments set = plan_moments(plan, panel, study.manifest.moments, times);
          const Draw draw{&panel, &study.manifest.moments, times};
          row.fit = fit_plan_replicate(set, plan, start, &draw);
        } else {
          const PanelMoments set = moments::study_moments(study.read, study.manifest, times);
          row.fit = fit_plan_replicate(set, plan, start);
        }
        ok = true;
      } catch (...) {
        std::lock_guard lock(s.m);
        if (!s.failure) s.failure = std::current_exception();
        next.store(total);
      }
      {
        std::lock_guard lock(s.m);
        ++s.done;
        if (ok) s.finish(static_cast<std::size_t>(i), std::move(row));
      }
      s.told.notify_one();
    }
  };
  const int n = std::max(1, std::min(jobs, total));
  std::vector<std::thread> team;
  for (int t = 0; t < n; ++t) team.emplace_back(worker);
  return watch_team(s, team, total, progress, finished, stop);
}

std::string csv_header() {
  std::string h = "replicate,seed,info,evaluations";
  for (const std::string& name : xvec::names()) h += "," + name;
  return h + "\n";
}

std::string csv_header(const Plan& plan) {
  if (!plan.model) return csv_header();
  std::string h = "replicate,seed,info,evaluations";
  for (const std::string& name : plan.model->names()) h += "," + name;
  return h + "\n";
}

std::string csv_row(const Plan& plan, const Row& row) {
  std::string s = std::to_string(row.replicate);
  for (const std::string& f : {std::to_string(plan.seed), std::to_string(row.fit.code), std::to_string(row.fit.evaluations)}) {
    s += ',';
    s += f;
  }
  for (double v : row.fit.x) {
    s += ',';
    s += num(v);
  }
  s += '\n';
  return s;
}

std::string shard_file(const Plan& plan) {
  if (plan.shards == 1) return "replicates.csv";
  return "replicates-" + std::to_string(plan.shard) + "-of-" + std::to_string(plan.shards) + ".csv";
}

const char* tool_version() { return HHINC_VERSION; }

std::string journal_file(const Plan& plan) {
  const std::string f = shard_file(plan);
  return f.substr(0, f.size() - 4) + ".journal";
}

std::string plan_file(const Plan& plan) {
  if (plan.shards == 1) return study::plan_name;
  return "plan-" + std::to_string(plan.shard) + "-of-" + std::to_string(plan.shards) + ".json";
}

namespace {

using json = nlohmann::ordered_json;

constexpr const char* journal_mark = "#plan ";

// The file's JSON, null when it is missing or broken.
json read_json(const fs::path& p) {
  std::error_code ec;
  if (!fs::is_regular_file(p, ec)) return nullptr;
  try {
    return json::parse(read_text(p));
  } catch (const std::exception&) {
    return nullptr;
  }
}

// A replicate row as csv_row writes it: the replicate (1 or more), the seed, then 55
// numbers. Returns the replicate, 0 for anything else.
int row_replicate(const std::string& line, std::uint64_t seed, std::size_t parameters) {
  std::size_t fields = 0;
  const char* p = line.c_str();
  long r = 0;
  for (;;) {
    char* end = nullptr;
    if (fields == 0) {
      errno = 0;
      r = std::strtol(p, &end, 10);
      if (end == p || errno == ERANGE || r < 1 || r > std::numeric_limits<int>::max()) return 0;
    } else if (fields == 1) {
      errno = 0;
      if (*p == '-' || std::strtoull(p, &end, 10) != seed || end == p || errno == ERANGE) return 0;
    } else {
      std::strtod(p, &end);
      if (end == p) return 0;
    }
    ++fields;
    if (*end == '\0') break;
    if (*end != ',') return 0;
    p = end + 1;
  }
  return fields == 4 + parameters ? static_cast<int>(r) : 0;
}

// The parameters a plan's rows carry: its model's, or the batch model's 53.
std::size_t plan_parameters(const json& plan) {
  if (plan.is_object() && plan.contains("parameter_names") && plan.at("parameter_names").is_array())
    return plan.at("parameter_names").size();
  return static_cast<std::size_t>(param::npar);
}

const PlanModel& batch_plan_model() {
  static const PlanModel batch(model::ModelSpec::batch(), core::Grid::batch());
  return batch;
}

// A plan as this version records it: one written before plans recorded the model and
// the grid was of the batch model on the batch grid.
json with_model_fields(json plan);

// Rows found in a file of bootstrap/ with the plan they belong to.
struct Source {
  fs::path file, plan_path;  // plan_path empty for a journal: its plan is its first line
  json plan;                 // null when there is none to read
  std::map<int, std::string> rows;
  int lines = 0;             // rows in the file, valid or not
};

// The rows of a replicates file or a journal (rows of the seed of its plan, or `seed`
// when it has none). A line without its line end (a write cut
// short by a kill) and any line that is not a row are left out.
void read_rows(Source& s, std::uint64_t seed, bool journal) {
  const std::string text = read_text(s.file);
  std::size_t at = 0;
  bool first = true;
  while (at < text.size()) {
    const std::size_t nl = text.find('\n', at);
    if (nl == std::string::npos) break;  // torn
    const std::string line = text.substr(at, nl - at);
    at = nl + 1;
    if (first) {
      first = false;
      if (journal) {
        if (line.rfind(journal_mark, 0) == 0) {
          try {
            s.plan = json::parse(line.substr(std::strlen(journal_mark)));
          } catch (const std::exception&) {
            s.plan = nullptr;
          }
        }
        continue;
      }
      if (line.rfind("replicate,seed,", 0) == 0) continue;
    }
    ++s.lines;
    // A row carries its plan's seed.
    std::uint64_t own = seed;
    if (s.plan.is_object() && s.plan.contains("seed") && s.plan.at("seed").is_number_unsigned())
      own = s.plan.at("seed").get<std::uint64_t>();
    if (const int r = row_replicate(line, own, plan_parameters(s.plan)); r > 0) s.rows.emplace(r, line + "\n");
  }
}

bool is_number(const std::string& s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// "replicates-3-of-8.csv" -> {3, 8} (prefix "replicates-", suffix ".csv"); {-1, -1} when
// the name is not of that form.
std::pair<int, int> shard_of(const std::string& name, const std::string& prefix, const std::string& suffix) {
  if (name.size() <= prefix.size() + suffix.size() || name.rfind(prefix, 0) != 0 ||
      name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0)
    return {-1, -1};
  const std::string mid = name.substr(prefix.size(), name.size() - prefix.size() - suffix.size());
  const auto of = mid.find("-of-");
  if (of == std::string::npos) return {-1, -1};
  const std::string i = mid.substr(0, of), n = mid.substr(of + 4);
  if (!is_number(i) || !is_number(n) || i.size() > 7 || n.size() > 7) return {-1, -1};
  return {std::stoi(i), std::stoi(n)};
}

// Every file of bootstrap/ that holds rows: the whole files with their plan files and
// the journals.
std::vector<Source> read_sources(const fs::path& dir, std::uint64_t seed) {
  std::vector<Source> out;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    Source s;
    s.file = it->path();
    bool journal = false;
    if (name == "replicates.csv") {
      s.plan_path = dir / study::plan_name;
    } else if (const auto [i, n] = shard_of(name, "replicates-", ".csv"); i >= 0) {
      s.plan_path = dir / ("plan-" + std::to_string(i) + "-of-" + std::to_string(n) + ".json");
    } else if (name == "replicates.journal" || shard_of(name, "replicates-", ".journal").first >= 0) {
      journal = true;
    } else {
      continue;
    }
    if (!journal) s.plan = read_json(s.plan_path);
    read_rows(s, seed, journal);
    out.push_back(std::move(s));
  }
  std::sort(out.begin(), out.end(), [](const Source& a, const Source& b) { return a.file < b.file; });
  return out;
}

std::string joined(const std::vector<std::string>& parts, const char* sep = "; ") {
  std::string s;
  for (const auto& p : parts) s += (s.empty() ? "" : sep) + p;
  return s;
}

std::vector<std::string> differences(const Source& s, const json& want, bool with_fit) {
  if (s.plan.is_null() || !s.plan.is_object()) return {"no plan recorded for it"};
  return plan_differences(with_model_fields(s.plan), want, with_fit);
}

void remove_source(const Source& s) {
  std::error_code ec;
  fs::remove(s.file, ec);
  if (!s.plan_path.empty()) fs::remove(s.plan_path, ec);
}

// Refuses (or, with force, removes) rows of another plan in the files this run replaces:
// its own file and journal, and the combined replicates.csv that its shards make.
// With force every file of another plan goes, so that bootstrap/ holds one plan.
void settle_sources(std::vector<Source>& sources, const json& want, bool with_fit, const Plan& plan,
                    const fs::path& dir, bool force) {
  const fs::path own = dir / shard_file(plan), journal = dir / journal_file(plan), whole = dir / "replicates.csv";
  std::vector<std::string> refused;
  for (auto it = sources.begin(); it != sources.end();) {
    const std::vector<std::string> diff = differences(*it, want, with_fit);
    if (diff.empty()) {
      ++it;
      continue;
    }
    if (force) {
      remove_source(*it);
      it = sources.erase(it);
      continue;
    }
    if (it->file == own || it->file == journal || it->file == whole)
      refused.push_back(it->file.string() + " holds " + std::to_string(it->rows.size()) +
                        " replicates of another plan (" + joined(diff) + ")");
    ++it;
  }
  if (!refused.empty())
    throw BootError(cli::exit_status::other_work,
                    joined(refused) + ": not replaced. Rerun with the recorded plan to continue it, or give --force "
                                      "to replace it with this one");
}

void write_if_changed(const fs::path& path, const std::string& text) {
  std::error_code ec;
  if (fs::is_regular_file(path, ec) && read_text(path) == text) return;
  write_whole(path, text);
}

bool row_converged(const std::string& row, Solver solver) {
  const auto a = row.find(','), b = row.find(',', a + 1);
  const int info = std::atoi(row.c_str() + b + 1);
  return solver == Solver::robust ? info == 0 : converged(info);
}

// Appends rows to a shard's journal: each batch in one write, synced to the disk at most
// once a second (a kill loses nothing written; a power cut at most the last second).
class Journal {
public:
  Journal(const fs::path& path, const std::string& head) : path_(path) {
    write_whole(path, head);
    fd_ = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    if (fd_ < 0) write_error("cannot write " + path.string());
    last_sync_ = std::chrono::steady_clock::now();
  }
  ~Journal() {
    if (fd_ >= 0) ::close(fd_);
  }
  Journal(const Journal&) = delete;
  Journal& operator=(const Journal&) = delete;
  void append(const std::string& text) {
    std::size_t at = 0;
    while (at < text.size()) {
      const ssize_t n = ::write(fd_, text.data() + at, text.size() - at);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) write_error("cannot write " + path_.string());
      at += static_cast<std::size_t>(n);
    }
    if (std::chrono::steady_clock::now() - last_sync_ >= std::chrono::seconds(1)) sync();
  }
  void sync() {
    if (::fdatasync(fd_) != 0 && errno != EINVAL) write_error("cannot write " + path_.string());
    last_sync_ = std::chrono::steady_clock::now();
  }

private:
  fs::path path_;
  int fd_ = -1;
  std::chrono::steady_clock::time_point last_sync_;
};

// The full-sample fit as a fit record, with the members plans compare and read beside
// it: the estimate by name as 17-digit text, the code as info and the ssr, as plans
// wrote them before the record.
json full_sample_record(const fit::FitSummary& full, const Plan& plan) {
  json j = json::parse(study::write_fit_record(outcome_record("hhinc-boot", full, plan.model.get(), plan.weighting)));
  json est;
  const std::vector<std::string> names = plan.model ? plan.model->names() : batch_plan_model().names();
  for (std::size_t i = 0; i < names.size(); ++i) est[names[i]] = num(full.x[i]);
  j["info"] = full.code;
  j["ssr"] = num(full.ssr);
  j["estimate"] = est;
  return j;
}

// The plan as plan.json records it, without the full-sample fit.
json plan_record(const std::string& study_dir, const StudyPanel& study, const Plan& plan) {
  json manifest;
  try {
    manifest = json::parse(read_text(study::Study(study_dir).manifest_file()));
  } catch (const std::exception& e) {
    throw BootError(cli::exit_status::missing_file,
                    study_dir + "/" + study::manifest_name + ": not a panel manifest (" + e.what() + ")");
  }
  json j;
  j["tool"] = "hhinc-boot";
  j["version"] = tool_version();
  j["replicates"] = plan.replicates;
  j["seed"] = plan.seed;
  j["solver"] = solver_name(plan.solver);
  j["shards"] = plan.shards;
  if (plan.shards > 1) j["shard"] = plan.shard;
  j["panel_sha256"] = study.manifest.sha256;  // the report uses replicates of this panel only
  if (plan.max_iterations > 0) j["max_iterations"] = plan.max_iterations;
  j["moments"] = moment_record(manifest);  // and of these moments
  // The model and the grid the rows are fitted with.
  const PlanModel& m = plan.model ? *plan.model : batch_plan_model();
  j["model_sha256"] = m.sha256;
  j["grid"] = json::parse(study::grid_json(m.layout.grid()));
  if (plan.model) j["parameter_names"] = m.names();
  j["weighting"] = moments::weighting_name(plan.weighting);
  j["model"] = m.text;
  return j;
}

json with_model_fields(json plan) {
  if (!plan.is_object()) return plan;
  const PlanModel& batch = batch_plan_model();
  if (!plan.contains("model_sha256")) plan["model_sha256"] = batch.sha256;
  if (!plan.contains("grid")) plan["grid"] = json::parse(study::grid_json(batch.layout.grid()));
  if (!plan.contains("weighting")) plan["weighting"] = "counts";
  return plan;
}

}  // namespace

RunSummary run_bootstrap(const std::string& study_dir, const StudyPanel& study, const Plan& plan,
                         const RunOptions& options) {
  const fs::path dir = study::Study(study_dir).bootstrap_dir();
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) {
    errno = ec.value();
    write_error("cannot create " + dir.string());
  }
  json want = plan_record(study_dir, study, plan);
  std::vector<Source> sources = read_sources(dir, plan.seed);
  // What can be told without the fit first; the full-sample estimate after it.
  settle_sources(sources, want, false, plan, dir, options.force);
  const fit::FitSummary full = plan.weighting == moments::Weighting::counts
                              ? full_sample_fit_or_record(study_dir, study, plan.solver, nullptr, plan.model.get())
                              : full_sample_fit(study, plan.solver, plan.model.get(), plan.weighting);
  want["full_sample"] = full_sample_record(full, plan);
  settle_sources(sources, want, true, plan, dir, options.force);

  const std::vector<int> mine = shard_replicates(plan);
  std::map<int, std::string> have;
  for (const Source& s : sources) {
    if (!differences(s, want, true).empty()) continue;
    if (s.file == dir / shard_file(plan) && !options.force) {
      const int beyond = static_cast<int>(std::count_if(s.rows.begin(), s.rows.end(), [&](const auto& r) {
        return r.first > plan.replicates;
      }));
      if (beyond > 0)
        throw BootError(cli::exit_status::other_work,
                        s.file.string() + " holds " + std::to_string(s.rows.size()) + " replicates of this plan: B = " +
                            std::to_string(plan.replicates) + " would drop " + std::to_string(beyond) +
                            " of them. Give --replicates " + std::to_string(s.plan.value("replicates", 0)) +
                            " or more to continue it, or --force to keep only " + std::to_string(plan.replicates));
    }
    for (const auto& [r, row] : s.rows)
      if (r <= plan.replicates && r % plan.shards == plan.shard) have.emplace(r, row);
  }
  write_if_changed(dir / plan_file(plan), want.dump(2) + "\n");

  RunSummary sum;
  sum.total = static_cast<int>(mine.size());
  sum.kept = static_cast<int>(have.size());
  std::vector<int> missing;
  for (int r : mine)
    if (!have.count(r)) missing.push_back(r);
  const fs::path journal_path = dir / journal_file(plan);
  if (!missing.empty()) {
    std::string head = std::string(journal_mark) + want.dump() + "\n";
    for (const auto& [r, row] : have) head += row;
    Journal journal(journal_path, head);
    const auto finished = [&](const std::vector<Row>& rows) {
      std::string text;
      for (const Row& row : rows) {
        const std::string line = csv_row(plan, row);
        text += line;
        have.emplace(row.replicate, line);
      }
      journal.append(text);
      sum.fitted += static_cast<int>(rows.size());
      if (options.after_batch) options.after_batch(sum.fitted);
    };
    const auto progress = [&](int done, int) {
      if (options.progress) options.progress(sum.kept + done, sum.total);
    };
    run_replicates(study, plan, plan_replicate_start(plan, full.x), missing, options.jobs, progress, finished,
                   options.stop);
    journal.sync();
  }
  for (const auto& [r, row] : have) sum.unconverged += !row_converged(row, plan.solver);
  if (have.size() < mine.size()) {
    sum.stopped = true;
    sum.file = journal_path.string();
    return sum;
  }
  std::string text = csv_header(plan);
  for (int r : mine) text += have.at(r);
  write_if_changed(dir / shard_file(plan), text);
  fs::remove(journal_path, ec);
  if (plan.shards == 1) {
    if (options.studentized) {
      const StudentizedErrors errors = studentized_errors(study, plan, full.x, dir / shard_file(plan), options.jobs);
      write_intervals(dir, &errors);
    } else {
      write_intervals(dir);
    }
  }
  sum.file = (dir / shard_file(plan)).string();
  return sum;
}

std::vector<std::string> combine_shards(const std::string& study_dir, bool force) {
  const fs::path dir = study::Study(study_dir).bootstrap_dir();
  std::error_code ec;
  const std::string how = "run hhinc-boot " + study_dir + " --replicates B --shard i/n for every i < n first";
  if (!fs::is_directory(dir, ec))
    throw BootError(cli::exit_status::parts_missing, "no bootstrap to combine: " + dir.string() + " does not exist; " + how);
  struct Shard {
    json plan;  // null without a readable plan file
    bool rows = false;
    fs::file_time_type time{};
  };
  std::map<std::pair<int, int>, Shard> shards;  // (n, i)
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (const auto [i, n] = shard_of(name, "replicates-", ".csv"); i >= 0) {
      shards[{n, i}].rows = true;
    } else if (const auto [pi, pn] = shard_of(name, "plan-", ".json"); pi >= 0) {
      Shard& s = shards[{pn, pi}];
      s.plan = read_json(it->path());
      s.time = fs::last_write_time(it->path(), ec);
    }
  }
  if (shards.empty()) {
    if (fs::is_regular_file(dir / "replicates.csv", ec))
      return {"nothing to combine: " + (dir / "replicates.csv").string() + " is already whole (no shard files)"};
    throw BootError(cli::exit_status::parts_missing, "no bootstrap shards to combine in " + dir.string() + "; " + how);
  }
  // The plan of a set: every field but the shard's index and the tool's version.
  const auto set_key = [](json p) {
    for (const char* k : {"shard", "tool", "version"}) p.erase(k);
    return p.dump();
  };
  std::map<std::string, std::pair<int, fs::file_time_type>> votes;
  for (const auto& [at, s] : shards) {
    if (!s.plan.is_object() || !s.rows || s.plan.value("shards", 0) != at.first) continue;
    auto& v = votes[set_key(s.plan)];
    ++v.first;
    v.second = std::max(v.second, s.time);
  }
  if (votes.empty())
    throw BootError(cli::exit_status::parts_missing,
                    "no shard in " + dir.string() + " has its plan file (plan-i-of-n.json); " + how);
  const auto best = std::max_element(votes.begin(), votes.end(), [](const auto& a, const auto& b) {
    return a.second.first != b.second.first ? a.second.first < b.second.first : a.second.second < b.second.second;
  });
  json plan;
  for (const auto& [at, s] : shards)
    if (s.plan.is_object() && set_key(s.plan) == best->first) plan = s.plan;
  Plan p;
  p.replicates = plan.at("replicates").get<int>();
  p.seed = plan.at("seed").get<std::uint64_t>();
  p.shards = plan.at("shards").get<int>();
  if (p.shards < 1 || p.replicates < 1)
    throw BootError(cli::exit_status::parts_missing, dir.string() + ": the shards' plan is not a bootstrap plan");

  std::vector<std::string> notes, others;
  for (const auto& [at, s] : shards)
    if (at.first != p.shards) others.push_back("replicates-" + std::to_string(at.second) + "-of-" + std::to_string(at.first) + ".csv");
  if (!others.empty())
    notes.push_back("left alone " + std::to_string(others.size()) + " shard file(s) of other shard counts (" +
                    joined(others, ", ") + ")");

  std::string header = csv_header();
  if (plan.contains("parameter_names") && plan.at("parameter_names").is_array()) {
    header = "replicate,seed,info,evaluations";
    for (const auto& name : plan.at("parameter_names")) header += "," + name.get<std::string>();
    header += "\n";
  }
  std::vector<std::string> rows(static_cast<std::size_t>(p.replicates) + 1);
  std::vector<std::string> bad, agreeing;
  for (int i = 0; i < p.shards; ++i) {
    const auto found = shards.find({p.shards, i});
    if (found != shards.end() && found->second.plan.is_object() && set_key(found->second.plan) == best->first)
      agreeing.push_back(std::to_string(i));
  }
  for (int i = 0; i < p.shards; ++i) {
    Plan shard = p;
    shard.shard = i;
    const std::string tag = std::to_string(i);
    const auto found = shards.find({p.shards, i});
    const fs::path file = dir / shard_file(shard);
    if (found == shards.end() || !found->second.rows) {
      bad.push_back(tag + " (missing)");
      continue;
    }
    const Shard& s = found->second;
    if (!s.plan.is_object()) {
      bad.push_back(tag + " (no " + plan_file(shard) + ": of an unknown plan)");
      continue;
    }
    if (set_key(s.plan) != best->first) {
      std::vector<std::string> diff = plan_differences(s.plan, plan, true);
      if (s.plan.value("replicates", 0) != p.replicates)
        diff.push_back("replicates " + std::to_string(s.plan.value("replicates", 0)) + " there, " +
                       std::to_string(p.replicates) + " here");
      bad.push_back(tag + " (of another plan than shards " + joined(agreeing, ", ") + ": " +
                    (diff.empty() ? std::string("its plan file differs") : joined(diff)) + ")");
      continue;
    }
    const std::string text = read_text(file);
    std::istringstream in(text);
    std::string line;
    const std::vector<int> want = shard_replicates(shard);
    bool ok = std::getline(in, line) && line + "\n" == header;
    std::size_t n = 0;
    while (ok && std::getline(in, line)) {
      if (n >= want.size() || row_replicate(line, p.seed, plan_parameters(plan)) != want[n]) {
        ok = false;
        break;
      }
      rows[static_cast<std::size_t>(want[n])] = line + "\n";
      ++n;
    }
    if (!ok || n != want.size() || text.empty() || text.back() != '\n')
      bad.push_back(tag + " (incomplete: " + std::to_string(n) + " of " + std::to_string(want.size()) + " rows)");
  }
  if (!bad.empty())
    throw BootError(cli::exit_status::parts_missing,
                    "cannot combine " + std::to_string(p.shards) + " shards in " + dir.string() + ": shard " +
                        joined(bad, ", ") + "; rerun each with --shard i/" + std::to_string(p.shards) +
                        (notes.empty() ? "" : " (" + joined(notes) + ")"));
  json combined = plan;
  combined.erase("shard");
  if (!force) {
    Source whole;
    whole.file = dir / "replicates.csv";
    whole.plan_path = dir / study::plan_name;
    if (fs::is_regular_file(whole.file, ec)) {
      whole.plan = read_json(whole.plan_path);
      read_rows(whole, p.seed, false);
      const std::vector<std::string> diff = differences(whole, combined, true);
      if (!diff.empty())
        throw BootError(cli::exit_status::other_work, whole.file.string() + " holds replicates of another plan (" +
                                                     joined(diff) +
                                                     "): not replaced; --combine --force replaces it with the shards'");
    }
  }
  std::string text = header;
  for (int r = 1; r <= p.replicates; ++r) text += rows[static_cast<std::size_t>(r)];
  write_if_changed(dir / study::plan_name, combined.dump(2) + "\n");
  // Always written: the report takes shards newer than replicates.csv as not combined.
  write_whole(dir / "replicates.csv", text);
  write_intervals(dir);
  return notes;
}

}  // namespace hhinc::boot
