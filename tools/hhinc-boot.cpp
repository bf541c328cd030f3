// The household bootstrap of a study made by hhinc-moments. See --help.
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>
#include <thread>

#include "boot/Bootstrap.hpp"
#include "boot/RecordedFit.hpp"
#include "platform/Command.hpp"
#include "platform/FpMode.hpp"
#include "study/Study.hpp"

namespace {

using namespace hhinc::boot;

const char* const usage =
    "usage: hhinc-boot STUDY_DIR --replicates B [--seed S] [--jobs N] [--shard i/n]\n"
    "                  [--solver robust|lmdif1] [--model FILE] [--weights W] [--studentized]\n"
    "                  [--panel PATH] [--force] [--quiet]\n"
    "       hhinc-boot STUDY_DIR --combine [--force]\n"
    "       hhinc-boot --help | --version\n";

// Joined in the tool below behind the usage and before the exit statuses, so it repeats neither.
// Rules it states, such as the default job count and the shard range, are coded in bootstrap, so
// change both together.
const char* const help =
    "Bootstraps the estimate of a study made from a household panel by hhinc-moments: replicate\n"
    "r draws the panel's households with replacement (the draw depends on S and r alone),\n"
    "rebuilds the 7912 moments with the options in STUDY_DIR/panel.json and fits them.\n"
    "The panel must be the one the manifest records (same size and SHA-256); it is looked\n"
    "for at its recorded absolute path, then at its path recorded relative to STUDY_DIR (a\n"
    "study moved with its panel), or where --panel PATH says. Trimming and the first stage\n"
    "recorded in panel.json are redone in every replicate, on the drawn households.\n"
    "\n"
    "First the full sample is fitted from the estimator's starting vector, or its estimate\n"
    "is taken from STUDY_DIR/quilloutput/hhinc/fit.json when hhinc --solver robust recorded\n"
    "there the fit of exactly the study's moments (the same estimate, without the solve);\n"
    "each replicate's robust solve starts from that estimate, except that a factor it drove\n"
    "to zero starts at the estimator's starting value (with --solver lmdif1, every fit is\n"
    "the batch run's lmdif1 solve from its starting vector). Without a preparation redone\n"
    "per replicate, the replicates' moments are made 16 at a time from sums per pattern of\n"
    "cells (equal to rebuilding each resampled panel up to rounding). Results go to\n"
    "STUDY_DIR/bootstrap/:\n"
    "  plan.json       the plan: the tool's version, B, S, the solver, the shard count, the\n"
    "                  panel's SHA-256, every moment option of panel.json and the full-sample\n"
    "                  fit (a shard's is plan-i-of-n.json)\n"
    "  replicates.csv  replicate,seed,info,evaluations and the 53 parameters, one row per\n"
    "                  replicate in order, 17 significant digits. info: robust 0 converged,\n"
    "                  1 iteration limit, 2 numerical failure; lmdif1 its termination code\n"
    "                  (1..3 converged). A replicate that did not converge keeps its row.\n"
    "\n"
    "Nothing finished is lost. Each replicate is appended to replicates.journal (a shard's:\n"
    "replicates-i-of-n.journal) as it ends, synced to disk at least once a second; the\n"
    "whole file is written when all are done and the journal removed. Ctrl-C (SIGINT) or\n"
    "SIGTERM lets the fits under way end, keeps them and exits 130 (143); a second signal\n"
    "stops at once. Run the same command again and it goes on where it stopped, to the\n"
    "bytes an uninterrupted run writes (a line cut short by a kill is dropped).\n"
    "\n"
    "A run keeps every row of the same plan it finds in bootstrap/ (same S, solver, panel,\n"
    "moment options and full-sample estimate; B, --jobs and the sharding do not matter) and\n"
    "fits only the missing ones: a larger B extends the set, rows r <= old B unchanged. It\n"
    "refuses (status 7, saying what differs) to replace replicates of another plan, or to\n"
    "shrink a set to a smaller B; --force removes every file of another plan and writes B.\n"
    "\n"
    "Options (before or after STUDY_DIR, each at most once):\n"
    "  --replicates B  the number of replicates (1 or more)\n"
    "  --seed S        the seed of the draws (default 1)\n"
    "  --jobs N        fits at once (default: the processors available); the rows do not\n"
    "                  depend on it\n"
    "  --shard i/n     only the replicates r with r mod n = i, written to\n"
    "                  replicates-i-of-n.csv; i runs from 0 to n - 1 (3/2 is refused: i must\n"
    "                  be below n). Run every i (on any machines), then --combine\n"
    "  --combine       merge the shards into replicates.csv, byte-identical to one run of all\n"
    "                  replicates. The plan is the one most shard plan files hold; a shard of\n"
    "                  that count that is missing, incomplete or of another plan is named\n"
    "                  (with what differs), shards of other counts are left alone with a note.\n"
    "                  It does not replace a replicates.csv of another plan without --force\n"
    "  --force         replace what bootstrap/ holds of another plan (see above)\n"
    "  --solver S      robust (default) or lmdif1\n"
    "  --model FILE    fit the model FILE describes (docs/model.md) in the full sample and\n"
    "                  every replicate, by the general fit; without it, the model the study's\n"
    "                  quilloutput/hhinc/fit.json records (hhinc --model writes it), else the\n"
    "                  batch model. replicates.csv then names the model's parameters, and\n"
    "                  plan.json records the model (its text and SHA-256) and the grid: a\n"
    "                  plan of another model or grid is refused as another plan (status 7)\n"
    "  --weights W     counts (default: the batch run's roots of the counts), identity,\n"
    "                  diagonal (each moment's inverse sampling sd) or optimal (the inverse of\n"
    "                  the moments' covariance), as hhinc --weights. Any but counts goes\n"
    "                  through the general fit (the batch model too); diagonal and optimal are\n"
    "                  made again in every replicate from its own households (a replicate\n"
    "                  whose draw cannot carry them is a row that did not converge, info 2).\n"
    "                  plan.json records the weighting\n"
    "  --studentized   also the studentised (bootstrap-t) interval: each converged\n"
    "                  replicate's clustered errors from its own draw (about the cost of a\n"
    "                  replicate's moments again); a rerun of a finished plan adds it\n"
    "  --panel PATH    the study's panel, when it is no longer where panel.json says\n"
    "  --quiet         no progress line (it is shown only when stderr is a terminal)\n"
    "\n"
    "A stopped run (130, 143) keeps the finished replicates.\n";

// Reads a whole decimal number and throws UsageError when the text is not one or lies outside lo
// to hi. strtol leaves end at the first character it could not use, so 12x is refused at the x; an
// empty text needs its own test because end then points at the terminator, as after a good number.
// The callers choose a hi that fits an int, so their casts lose nothing.
long whole(const std::string& text, const char* what, long lo, long hi) {
  char* end = nullptr;
  // strtol sets errno on overflow but does not clear it on success, so an old ERANGE would refuse
  // a good number.
  errno = 0;
  const long v = std::strtol(text.c_str(), &end, 10);
  if (text.empty() || *end != '\0' || errno == ERANGE || v < lo || v > hi)
    throw hhinc::cli::UsageError(std::string("bad ") + what + ": " + text);
  return v;
}

// What run_tool needs to know of this program. The help is put together from the usage, the text
// above and the statuses, some with wording of this tool's own. Options with a description carry a
// value that bootstrap reads with cl.value; those with {} are only asked for with cl.has.
const hhinc::cli::Tool tool{"hhinc-boot", tool_version(), usage, std::string(usage) + "\n" + help +
                                hhinc::cli::status_help({{0},
                                                         {2, "a model file, a grid.json not the grid of panel.json's moments"},
                                                         {3, "the full-sample fit"},
                                                         {4, "the panel cannot carry --weights"},
                                                         {6},
                                                         {7, "bootstrap/ holds replicates of another plan, or more "
                                                             "of this one than B"},
                                                         {8, "--combine, or none to combine"},
                                                         {10},
                                                         {11},
                                                         {13},
                                                         {70},
                                                         {130},
                                                         {143}}),
                            {{"--replicates", "a value"},
                             {"--seed", "a value"},
                             {"--jobs", "a value"},
                             {"--shard", "a value"},
                             {"--solver", "a value"},
                             {"--max-iterations", "a value"},  // for diagnosing replicates that do not converge
                             {"--panel", "a path"},
                             {"--model", "a model file"},
                             {"--weights", "a weighting"},
                             {"--studentized", {}},
                             {"--combine", {}},
                             {"--force", {}},
                             {"--quiet", {}}}};

}  // namespace

// Set by SIGINT or SIGTERM: no replicate starts, the fits under way end and are kept.
std::atomic<bool> stop_requested{false};
// Kept for the message and the exit status; of type sig_atomic_t because a handler writes it.
volatile std::sig_atomic_t stop_signal = 0;

// Only records the signal and returns, since a handler may not print, lock or allocate. The number
// is stored before the flag, so that code that sees the flag raised finds the number in place.
extern "C" void on_stop_signal(int sig) {
  stop_signal = sig;
  stop_requested.store(true);
  // A second signal stops at once: the journal keeps what was written.
  std::signal(sig, SIG_DFL);
}

// Turns the command line into a Plan and a RunOptions, then either merges shards or runs the
// replicates. This function's own checks of the options come before it reads the study, except the
// one on the kind of moments, which needs the study's design. Returns 0 for a finished run or
// merge, unconverged replicates included, and an interrupted status for a stopped run.
int bootstrap(const hhinc::cli::CommandLine& cl) {
  using hhinc::cli::UsageError;
  Plan plan;
  // hardware_concurrency may return 0 when the count is unknown; one job is then used.
  int jobs = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  if (cl.has("--replicates")) plan.replicates = static_cast<int>(whole(cl.value("--replicates"), "replicate count", 1, 100000000));
  if (cl.has("--seed")) {
    const std::string& v = cl.value("--seed");
    char* end = nullptr;
    errno = 0;
    plan.seed = std::strtoull(v.c_str(), &end, 10);
    // strtoull accepts a minus sign and wraps the value, so -1 would become the largest seed; it
    // is refused by its first character.
    if (v[0] == '-' || *end != '\0' || errno == ERANGE) throw UsageError("bad seed: " + v);
  }
  if (cl.has("--jobs")) jobs = static_cast<int>(whole(cl.value("--jobs"), "job count", 1, 4096));
  if (cl.has("--shard")) {
    const std::string& v = cl.value("--shard");
    const auto slash = v.find('/');
    if (slash == std::string::npos) throw UsageError("bad shard (i/n): " + v);
    // The count is read before the index, which has to be compared with it. For 2/4 the count is 4
    // and the index 2, and by the help's rule the shard takes replicates 2, 6, 10 and so on; 4/4
    // passes the range of whole but fails the test against the count.
    plan.shards = static_cast<int>(whole(v.substr(slash + 1), "shard count", 1, 1000000));
    const long index = whole(v.substr(0, slash), "shard", 0, 1000000);
    if (index >= plan.shards)
      throw UsageError("bad shard " + v + ": i must be below n (shards are numbered 0.." +
                       std::to_string(plan.shards - 1) + " of " + std::to_string(plan.shards) + ")");
    plan.shard = static_cast<int>(index);
  }
  if (cl.has("--solver")) {
    const std::string& v = cl.value("--solver");
    if (v == "robust") plan.solver = Solver::robust;
    else if (v == "lmdif1") plan.solver = Solver::lmdif1;
    else throw UsageError("unknown solver " + v);
  }
  if (cl.has("--max-iterations"))
    plan.max_iterations = static_cast<int>(whole(cl.value("--max-iterations"), "iteration limit", 1, 1000000));
  const std::string& panel_path = cl.value("--panel");
  const std::string& model_file = cl.value("--model");
  // An empty model path stands for no --model further down, where it selects the study's recorded
  // model, so one given empty is refused instead of being passed over.
  if (cl.has("--model") && model_file.empty()) throw UsageError("--model needs a model file");
  if (cl.has("--weights")) {
    const auto w = hhinc::moments::parse_weighting(cl.value("--weights"));
    if (!w) throw UsageError("unknown weighting " + cl.value("--weights") + " (one of " + hhinc::moments::weighting_names() + ")");
    plan.weighting = *w;
  }
  const bool studentized = cl.has("--studentized");
  const bool combine = cl.has("--combine"), quiet = cl.has("--quiet"), force = cl.has("--force");
  if (cl.positional().size() > 1) throw UsageError("more than one study directory");
  if (cl.positional().empty()) throw UsageError("no study directory");
  const std::string& study = cl.positional()[0];
  // A merge takes its plan from the shards, so options that would describe a run are refused
  // rather than ignored. An option added for runs belongs in this list too.
  if (combine)
    for (const char* o : {"--replicates", "--seed", "--jobs", "--shard", "--solver", "--max-iterations", "--panel", "--model",
                          "--weights", "--studentized"})
      if (cl.has(o)) throw UsageError("--combine takes no other option but --force");
  if (!combine && !cl.has("--replicates")) throw UsageError("--replicates is required");
  // The test is on the parsed weighting, so --weights counts given outright is accepted too.
  if (studentized && plan.weighting != hhinc::moments::Weighting::counts)
    throw UsageError("--studentized makes each replicate's clustered errors under --weights counts only");

  // Set before both branches, so that merging, loading and fitting start under the same
  // floating-point mode.
  hhinc::fpmode::set_flush_to_zero();
  if (combine) {
    bool combined = true;
    // combine_shards does the merge and gives back notes. One that starts with "nothing to
    // combine" (rfind from position 0 is a prefix test) holds back the success line below; the
    // status is 0 either way.
    for (const std::string& note : combine_shards(study, force)) {
      std::fprintf(stderr, "hhinc-boot: note: %s\n", note.c_str());
      combined = combined && note.rfind("nothing to combine", 0) != 0;
    }
    if (combined)
      std::fprintf(stderr, "hhinc-boot: combined into %s\n", (study + "/" + hhinc::study::bootstrap_name + "/replicates.csv").c_str());
    return 0;
  }
  // Read before load_study_panel, so that a wrong kind of moments ends the run before the panel is
  // loaded.
  const hhinc::core::MomentDesign design = study_design(study);
  if (studentized && design.kind() != hhinc::core::MomentKind::levels)
    throw UsageError(std::string("--studentized makes each replicate's clustered errors of the level moments; this "
                                 "study holds ") + hhinc::core::kind_name(design.kind()) + " moments");
  // settle_plan_model works on the plan, so it has to follow this assignment and come before the
  // plan goes to run_bootstrap.
  plan.model = model_file.empty() ? recorded_model(study) : model_of_file(model_file, design);
  settle_plan_model(plan, design);
  const StudyPanel panel = load_study_panel(study, panel_path, true);
  // Descriptor 2 is stderr. Progress rewrites one line with a carriage return, which suits a
  // terminal and would clutter a log.
  const bool show = !quiet && ::isatty(2);
  // The clock starts once the panel is loaded, so loading does not lower the rate shown.
  const auto t0 = std::chrono::steady_clock::now();
  int first_done = -1;
  RunOptions options;
  options.force = force;
  options.studentized = studentized;
  options.jobs = jobs;
  // The handler raises this flag, and the pointer is how a stop reaches the run.
  options.stop = &stop_requested;
  options.progress = [&](int done, int total) {
    if (!show) return;
    if (first_done < 0) first_done = done;  // the rate counts this run's fits only
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    // If the first call reports 200 done and one 10 s after the start reports 250 of 1000, the
    // rate is 50 / 10 = 5 per second and 750 / 5 = 150 s are left. On the first call the rate is
    // 0, and the time left is then shown as 0 rather than divided by it.
    const double rate = s > 0 ? (done - first_done) / s : 0;
    const double left = rate > 0 ? (total - done) / rate : 0;
    // The trailing blanks cover what a longer line before it left on the screen.
    std::fprintf(stderr, "\rhhinc-boot: %d/%d replicates, %.1f/s, %.0f s left   ", done, total, rate, left);
    if (done == total) std::fputc('\n', stderr);
  };
  // Installed only now: until here a signal ends the program by its default action, as this run
  // has no replicates to keep yet.
  std::signal(SIGINT, on_stop_signal);
  std::signal(SIGTERM, on_stop_signal);
  const RunSummary sum = run_bootstrap(study, panel, plan, options);
  if (sum.stopped) {
    // A run stopped early leaves the progress line open, so it is ended before the message.
    if (show) std::fputc('\n', stderr);
    std::fprintf(stderr,
                 "hhinc-boot: stopped by signal %d: %d of %d replicates kept in %s; the same command goes on from "
                 "there\n",
                 static_cast<int>(stop_signal), sum.kept + sum.fitted, sum.total, sum.file.c_str());
    return stop_signal == SIGTERM ? hhinc::cli::exit_status::interrupted_term : hhinc::cli::exit_status::interrupted_int;
  }
  // Printed even under --quiet, and the run still returns 0.
  if (sum.unconverged > 0)
    std::fprintf(stderr, "hhinc-boot: %d of %d replicates did not converge (their rows say so in info)\n",
                 sum.unconverged, sum.total);
  if (!quiet) {
    std::fprintf(stderr, "hhinc-boot: %d replicates written to %s", sum.total, sum.file.c_str());
    if (sum.kept > 0) std::fprintf(stderr, " (%d kept from an earlier run of this plan, %d fitted)", sum.kept, sum.fitted);
    std::fputc('\n', stderr);
  }
  return 0;
}

// bootstrap is passed as the tool's body: it returns an exit status, and its usage errors leave it
// as exceptions.
int main(int argc, char** argv) { return hhinc::cli::run_tool(tool, argc, argv, bootstrap); }
