// The estimate of one simulated study, and the table of a Monte Carlo study. See --help.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>

#include "boot/MonteCarlo.hpp"
#include "platform/Command.hpp"
#include "platform/FpMode.hpp"
#include "study/Study.hpp"

namespace {

using namespace hhinc::boot;

// Shown alone by Tool's usage field and again at the head of the full help, so an option added
// here also needs its entry in the option list of tool and its paragraph in help.
const char* const usage =
    "usage: hhinc-montecarlo --fit STUDY_DIR [--solver robust|lmdif1] [--max-iterations N] [--model FILE]\n"
    "                        [--weights counts|identity|diagonal|optimal]\n"
    "       hhinc-montecarlo --table MC_DIR --seeds K|FIRST-LAST\n"
    "       hhinc-montecarlo --help | --version\n";

// The default limit of 1000 is only quoted in this text: montecarlo passes 0 on when
// --max-iterations is absent.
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
    "A fit that did not converge (3) writes estimate.json all the same.\n";

// Reads the whole text as a decimal number from 0 to 100000000 and throws a UsageError naming
// `what` otherwise. "12x" is refused because strtol stops at the x, "-3" because it is negative.
long whole(const std::string& text, const char* what) {
  char* end = nullptr;
  // strtol sets errno on overflow but does not clear it on success, so an ERANGE left by an
  // earlier call would make a good number look out of range.
  errno = 0;
  const long v = std::strtol(text.c_str(), &end, 10);
  // The empty text needs its own test: strtol then returns 0 with end at the terminating null,
  // which would pass as a valid 0.
  if (text.empty() || *end != '\0' || errno == ERANGE || v < 0 || v > 100000000)
    throw hhinc::cli::UsageError(std::string("bad ") + what + ": " + text);
  return v;
}

// --fit and --table are flags: the directory is the one positional argument, after them
// or anywhere else.
const hhinc::cli::Tool tool{"hhinc-montecarlo", tool_version(), usage, std::string(usage) + "\n" + help +
                                hhinc::cli::status_help({{0},
                                                         {2},
                                                         {3, "--fit"},
                                                         {4, "the panel cannot carry --weights"},
                                                         {6},
                                                         {8, "--table, each named"},
                                                         {10},
                                                         {11},
                                                         {13},
                                                         {70}}),
                            {{"--fit", {}},
                             {"--table", {}},
                             {"--seeds", "a value"},
                             {"--solver", "a value"},
                             {"--max-iterations", "a value"},
                             {"--model", "a model file"},
                             {"--weights", "a weighting"}}};

// Settles every option before any work starts, then runs exactly one of two modes and returns the
// exit status. Nothing here catches the UsageErrors, so they pass up through run_tool.
int montecarlo(const hhinc::cli::CommandLine& cl) {
  using hhinc::cli::UsageError;
  Solver solver = Solver::robust;
  if (cl.has("--solver")) {
    const std::string& v = cl.value("--solver");
    if (v == "robust") solver = Solver::robust;
    else if (v == "lmdif1") solver = Solver::lmdif1;
    else throw UsageError("unknown solver " + v);
  }
  // 0 means that no limit was given. The user cannot enter it, since an explicit 0 is refused
  // below, so the two cases stay apart.
  int max_iterations = 0;
  if (cl.has("--max-iterations")) {
    // The cast to int loses nothing, because whole lets through at most 100000000.
    max_iterations = static_cast<int>(whole(cl.value("--max-iterations"), "iteration limit"));
    // The message can spell out 0: whole has already refused negative numbers, so 0 is the one
    // value below 1 that gets here.
    if (max_iterations < 1) throw UsageError("bad iteration limit: 0");
  }
  // have_solver records that an option was given, not its value, so --table refuses even "--solver
  // robust", which equals the default.
  const bool fit = cl.has("--fit"), table = cl.has("--table"), have_solver = cl.has("--solver") || cl.has("--max-iterations");
  const std::string& seeds = cl.value("--seeds");
  // Equal flags mean both or neither were given, and one test refuses both cases.
  if (fit == table) throw UsageError("give either --fit or --table");
  if (cl.positional().size() > 1) throw UsageError("more than one directory");
  // This test and the one before it leave exactly one positional argument, which makes the [0]
  // below valid.
  if (cl.positional().empty()) throw UsageError(std::string(fit ? "--fit" : "--table") + " needs a value (the directory)");
  const std::string& dir = cl.positional()[0];
  if (fit && !seeds.empty()) throw UsageError("--seeds goes with --table");
  if (table && have_solver) throw UsageError("--solver and --max-iterations go with --fit");
  if (table && seeds.empty()) throw UsageError("--table needs --seeds");
  if (table && (cl.has("--model") || cl.has("--weights"))) throw UsageError("--model and --weights go with --fit");
  hhinc::moments::Weighting weighting = hhinc::moments::Weighting::counts;
  if (cl.has("--weights")) {
    // The result is empty for an unknown name, so it must be tested before it is dereferenced.
    const auto w = hhinc::moments::parse_weighting(cl.value("--weights"));
    if (!w) throw UsageError("unknown weighting " + cl.value("--weights") + " (one of " + hhinc::moments::weighting_names() + ")");
    weighting = *w;
  }
  // An empty value still counts as given for has(), and would otherwise reach model_of_file as an
  // empty path.
  if (cl.has("--model") && cl.value("--model").empty()) throw UsageError("--model needs a model file");

  // Set ahead of both branches, so that the fit and the table compute under the same
  // floating-point mode.
  hhinc::fpmode::set_flush_to_zero();
  if (fit) {
    Plan plan;
    // The grid comes first because reading the model file and settling the plan both take it.
    const hhinc::core::Grid grid = study_grid(dir);
    plan.model = cl.has("--model") ? model_of_file(cl.value("--model"), grid) : nullptr;
    plan.weighting = weighting;
    // Runs once model and weighting are both in the plan. The model is taken from the plan only
    // afterwards, so the fit uses what this call leaves there.
    settle_plan_model(plan, grid);
    // The plan keeps ownership of the model and lends a plain pointer, so it must outlive this
    // call.
    const hhinc::fit::FitSummary outcome = write_estimate(dir, solver, max_iterations, plan.model.get(), weighting);
    std::fprintf(stderr, "hhinc-montecarlo: estimate written to %s/%s (%s solve, code %d)\n", dir.c_str(), hhinc::study::estimate_name,
                 solver_name(solver), outcome.code);
    // Tested after the message above, since the estimate is on disk either way; the status is what
    // tells a batch script that the fit stopped short.
    if (!outcome.converged) {
      std::fprintf(stderr, "hhinc-montecarlo: the fit did not converge\n");
      return hhinc::cli::exit_status::not_converged;
    }
    return 0;
  }
  // first stays 1 when a plain count is given, so "--seeds 20" means 1..20.
  long first = 1, last = 0;
  // Splits at the first dash: "5-12" gives 5 and 12. "-5" and "5-" leave an empty half and "1-2-3"
  // leaves "2-3", and whole refuses each of them.
  const auto dash = seeds.find('-');
  if (dash == std::string::npos) {
    last = whole(seeds, "seed count");
  } else {
    first = whole(seeds.substr(0, dash), "first seed");
    last = whole(seeds.substr(dash + 1), "last seed");
  }
  // Catches "0", which gives 1..0, as well as a reversed range such as "9-3". "4-4" is a range of
  // one seed.
  if (last < first) throw UsageError("no seeds in " + seeds);
  write_montecarlo_table(dir, first, last);
  std::fprintf(stderr, "hhinc-montecarlo: seeds %ld..%ld tabulated in %s/montecarlo.csv\n", first, last, dir.c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) { return hhinc::cli::run_tool(tool, argc, argv, montecarlo); }
