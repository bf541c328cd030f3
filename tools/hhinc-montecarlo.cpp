// The estimate of one simulated study, and the table of a Monte Carlo study. See --help.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>

#include "boot/MonteCarlo.hpp"
#include "platform/FpMode.hpp"

namespace {

using namespace hhinc::boot;

const char* const usage =
    "usage: hhinc-montecarlo --fit STUDY_DIR [--solver robust|lmdif1] [--max-iterations N] [--model FILE]\n"
    "                        [--weights counts|identity|diagonal|optimal]\n"
    "       hhinc-montecarlo --table MC_DIR --seeds K|FIRST-LAST\n"
    "       hhinc-montecarlo --help | --version\n";

const char* const help =
    "A Monte Carlo study of the estimator: for each seed k, `hhinc-sim --panel N --seed k\n"
    "MC_DIR/seed-k` simulates a panel, `hhinc-moments` makes its moments in the same\n"
    "directory, `hhinc-montecarlo --fit` estimates them and, optionally, `hhinc-boot\n"
    "MC_DIR/seed-k --replicates B --seed k` bootstraps them (tools/slurm/montecarlo.sbatch\n"
    "runs these steps as one Slurm array task per seed).\n"
    "\n"
    "--fit STUDY_DIR   fits the study's moments (rebuilt from the panel in panel.json, as\n"
    "                  hhinc-boot's full-sample fit) from the estimator's starting vector\n"
    "                  and writes STUDY_DIR/estimate.json: the panel's SHA-256, the solver,\n"
    "                  its code (robust: 0 converged, 1 iteration limit, 2 numerical\n"
    "                  failure; lmdif1: 1..3 converged), evaluations, SSR and the 53\n"
    "                  parameters, 17 significant digits. --solver: robust (default) or lmdif1;\n"
    "                  --max-iterations: the robust solve's limit (default 1000);\n"
    "                  --model FILE: fit that model (docs/model.md) by the general fit; the\n"
    "                  estimate then names its parameters and records the model, and the\n"
    "                  table's truth for them is truth.txt's parameter of the same name\n"
    "                  (empty where it has none; a bootstrap of the seed must be of that model);\n"
    "                  --weights W: as hhinc-boot --weights (any but counts by the general fit)\n"
    "--table MC_DIR    writes MC_DIR/montecarlo.csv from the seeds' directories, one row per\n"
    "                  seed and parameter, seeds ascending, parameters in the estimator's order:\n"
    "                    seed,parameter,truth,estimate,error,se_boot,info,replicates,unconverged\n"
    "                  truth from seed-k/truth.txt, error = estimate - truth, parameters that\n"
    "                  enter only squared as absolute values; se_boot the standard deviation\n"
    "                  over the converged bootstrap replicates (empty without a bootstrap or\n"
    "                  with fewer than two), replicates and unconverged the bootstrap's rows.\n"
    "                  The same directories give the same bytes.\n"
    "--seeds K         seeds 1..K; FIRST-LAST for another range\n"
    "The directory may also stand on its own, before or after the options\n"
    "(hhinc-montecarlo STUDY_DIR --fit); each option at most once. estimate.json also\n"
    "records the tool and its version.\n"
    "\n"
    "Exit status: 0 done, 2 bad arguments, 3 no manifest or the panel is missing, unreadable\n"
    "or changed, 4 the fit did not converge (estimate.json is written all the same), 5 a\n"
    "file cannot be written, 6 seeds missing, incomplete or of another panel (each named).\n";

[[noreturn]] void usage_error(const std::string& why) {
  std::fprintf(stderr, "hhinc-montecarlo: %s\n%s", why.c_str(), usage);
  std::exit(boot_status::usage);
}

long whole(const std::string& text, const char* what) {
  char* end = nullptr;
  errno = 0;
  const long v = std::strtol(text.c_str(), &end, 10);
  if (text.empty() || *end != '\0' || errno == ERANGE || v < 0 || v > 100000000)
    usage_error(std::string("bad ") + what + ": " + text);
  return v;
}

}  // namespace

int main(int argc, char** argv) {
  hhinc::fpmode::set_flush_to_zero();
  std::string fit_dir, table_dir, seeds, model_file;
  hhinc::moments::Weighting weighting = hhinc::moments::Weighting::counts;
  bool have_weights = false;
  Solver solver = Solver::robust;
  bool have_solver = false;
  int max_iterations = 0;
  bool fit = false, table = false;
  std::string positional;
  std::set<std::string> seen;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) usage_error(a + " needs a value");
      return argv[++i];
    };
    // The directory may follow --fit or --table, or stand anywhere on its own.
    auto directory = [&]() -> std::string {
      if (i + 1 < argc && argv[i + 1][0] != '-') return argv[++i];
      return {};
    };
    if (a.size() > 1 && a[0] == '-' && a != "--help" && a != "-h" && !seen.insert(a).second)
      usage_error(a + " given twice");
    if (a == "--help" || a == "-h") {
      std::printf("%s\n%s", usage, help);
      return 0;
    } else if (a == "--version") {
      std::printf("hhinc-montecarlo %s\n", tool_version());
      return 0;
    } else if (a == "--fit") {
      fit = true;
      fit_dir = directory();
    } else if (a == "--table") {
      table = true;
      table_dir = directory();
    } else if (a == "--seeds") {
      seeds = value();
    } else if (a == "--solver") {
      const std::string v = value();
      if (v == "robust") solver = Solver::robust;
      else if (v == "lmdif1") solver = Solver::lmdif1;
      else usage_error("unknown solver " + v);
      have_solver = true;
    } else if (a == "--max-iterations") {
      max_iterations = static_cast<int>(whole(value(), "iteration limit"));
      if (max_iterations < 1) usage_error("bad iteration limit: 0");
      have_solver = true;
    } else if (a == "--weights") {
      const std::string v = value();
      const auto w = hhinc::moments::parse_weighting(v);
      if (!w) usage_error("unknown weighting " + v + " (one of " + hhinc::moments::weighting_names() + ")");
      weighting = *w;
      have_weights = true;
    } else if (a == "--model") {
      model_file = value();
      if (model_file.empty()) usage_error("--model needs a model file");
    } else if (!a.empty() && a[0] != '-' && positional.empty()) {
      positional = a;
    } else {
      usage_error(a.empty() || a[0] == '-' ? "unknown argument " + a : "more than one directory");
    }
  }
  if (fit == table) usage_error("give either --fit or --table");
  std::string& dir = fit ? fit_dir : table_dir;
  if (dir.empty() == positional.empty())
    usage_error(dir.empty() ? std::string(fit ? "--fit" : "--table") + " needs a value (the directory)"
                            : "more than one directory");
  if (dir.empty()) dir = positional;
  if (fit_dir.empty() == table_dir.empty()) usage_error("give either --fit or --table");
  if (!fit_dir.empty() && !seeds.empty()) usage_error("--seeds goes with --table");
  if (!table_dir.empty() && have_solver) usage_error("--solver and --max-iterations go with --fit");
  if (!table_dir.empty() && (!model_file.empty() || have_weights)) usage_error("--model and --weights go with --fit");
  if (!table_dir.empty() && seeds.empty()) usage_error("--table needs --seeds");

  try {
    if (!fit_dir.empty()) {
      Plan plan;
      plan.model = model_file.empty() ? nullptr : model_of_file(model_file);
      plan.weighting = weighting;
      settle_plan_model(plan);
      const FitOutcome fit = write_estimate(fit_dir, solver, max_iterations, plan.model.get(), weighting);
      std::fprintf(stderr, "hhinc-montecarlo: estimate written to %s/estimate.json (%s solve, code %d)\n",
                   fit_dir.c_str(), solver_name(solver), fit.info);
      if (!fit.converged) {
        std::fprintf(stderr, "hhinc-montecarlo: the fit did not converge\n");
        return boot_status::full_sample;
      }
      return 0;
    }
    long first = 1, last = 0;
    const auto dash = seeds.find('-');
    if (dash == std::string::npos) {
      last = whole(seeds, "seed count");
    } else {
      first = whole(seeds.substr(0, dash), "first seed");
      last = whole(seeds.substr(dash + 1), "last seed");
    }
    if (last < first) usage_error("no seeds in " + seeds);
    write_montecarlo_table(table_dir, first, last);
    std::fprintf(stderr, "hhinc-montecarlo: seeds %ld..%ld tabulated in %s/montecarlo.csv\n", first, last,
                 table_dir.c_str());
  } catch (const BootError& e) {
    std::fprintf(stderr, "hhinc-montecarlo: %s\n", e.what());
    return e.status();
  } catch (const std::bad_alloc&) {
    std::fprintf(stderr, "hhinc-montecarlo: out of memory\n");
    return 70;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "hhinc-montecarlo: %s\n", e.what());
    return 1;
  }
  return 0;
}
