// The household bootstrap of a study made by hhinc-moments. See --help.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "boot/Bootstrap.hpp"
#include "boot/RecordedFit.hpp"
#include "platform/FpMode.hpp"

namespace {

using namespace hhinc::boot;

const char* const usage =
    "usage: hhinc-boot STUDY_DIR --replicates B [--seed S] [--jobs N] [--shard i/n]\n"
    "                  [--solver robust|lmdif1] [--quiet]\n"
    "       hhinc-boot STUDY_DIR --combine\n";

const char* const help =
    "Bootstraps the estimate of a study made from a household panel by hhinc-moments: replicate\n"
    "r draws the panel's households with replacement (the draw depends on S and r alone),\n"
    "rebuilds the 7912 moments with the options in STUDY_DIR/panel.json and fits them.\n"
    "The panel must be the one the manifest records (same size and SHA-256).\n"
    "\n"
    "First the full sample is fitted from the estimator's starting vector, or its estimate\n"
    "is taken from STUDY_DIR/quilloutput/hhinc/fit.json when hhinc --solver robust recorded\n"
    "there the fit of exactly the panel's moments (the same estimate, without the solve);\n"
    "each replicate's robust solve starts from that estimate, except that a factor it drove\n"
    "to zero starts at the estimator's starting value (with --solver lmdif1, every fit is\n"
    "the batch run's lmdif1 solve from its starting vector). The replicates' moments are\n"
    "made 16 at a time from sums per pattern of cells (equal to rebuilding each resampled\n"
    "panel up to rounding). Results go to STUDY_DIR/bootstrap/:\n"
    "  plan.json       B, S, the solver, the shard count and the full-sample fit\n"
    "  replicates.csv  replicate,seed,info,evaluations and the 53 parameters, one row per\n"
    "                  replicate in order, 17 significant digits. info: robust 0 converged,\n"
    "                  1 iteration limit, 2 numerical failure; lmdif1 its termination code\n"
    "                  (1..3 converged). A replicate that did not converge keeps its row.\n"
    "\n"
    "Options:\n"
    "  --replicates B  the number of replicates (1 or more)\n"
    "  --seed S        the seed of the draws (default 1)\n"
    "  --jobs N        fits at once (default: the processors available); the rows do not\n"
    "                  depend on it\n"
    "  --shard i/n     only the replicates r with r mod n = i (0 <= i < n), written to\n"
    "                  replicates-i-of-n.csv; run every i (on any machines), then --combine\n"
    "  --combine       merge the shards into replicates.csv, byte-identical to one run of all\n"
    "                  replicates; names the shards that are missing or incomplete\n"
    "  --solver S      robust (default) or lmdif1\n"
    "  --quiet         no progress line (it is shown only when stderr is a terminal)\n"
    "\n"
    "Exit status: 0 done, 2 bad arguments, 3 no manifest or the panel is missing, unreadable\n"
    "or changed, 4 the full-sample fit did not converge, 5 a file cannot be written, 6 shards\n"
    "missing or incomplete.\n";

[[noreturn]] void usage_error(const std::string& why) {
  std::fprintf(stderr, "hhinc-boot: %s\n%s", why.c_str(), usage);
  std::exit(boot_status::usage);
}

long whole(const std::string& text, const char* what, long lo, long hi) {
  char* end = nullptr;
  errno = 0;
  const long v = std::strtol(text.c_str(), &end, 10);
  if (text.empty() || *end != '\0' || errno == ERANGE || v < lo || v > hi) usage_error(std::string("bad ") + what + ": " + text);
  return v;
}

}  // namespace

int main(int argc, char** argv) {
  hhinc::fpmode::set_flush_to_zero();
  std::string study;
  Plan plan;
  int jobs = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  bool combine = false, quiet = false, have_replicates = false, have_shard = false;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) usage_error(a + " needs a value");
      return argv[++i];
    };
    if (a == "--help" || a == "-h") {
      std::printf("%s\n%s", usage, help);
      return 0;
    } else if (a == "--replicates") {
      plan.replicates = static_cast<int>(whole(value(), "replicate count", 1, 100000000));
      have_replicates = true;
    } else if (a == "--seed") {
      const std::string v = value();
      char* end = nullptr;
      errno = 0;
      plan.seed = std::strtoull(v.c_str(), &end, 10);
      if (v.empty() || v[0] == '-' || *end != '\0' || errno == ERANGE) usage_error("bad seed: " + v);
    } else if (a == "--jobs") {
      jobs = static_cast<int>(whole(value(), "job count", 1, 4096));
    } else if (a == "--shard") {
      const std::string v = value();
      const auto slash = v.find('/');
      if (slash == std::string::npos) usage_error("bad shard (i/n): " + v);
      plan.shards = static_cast<int>(whole(v.substr(slash + 1), "shard count", 1, 1000000));
      plan.shard = static_cast<int>(whole(v.substr(0, slash), "shard", 0, plan.shards - 1));
      have_shard = true;
    } else if (a == "--solver") {
      const std::string v = value();
      if (v == "robust") plan.solver = Solver::robust;
      else if (v == "lmdif1") plan.solver = Solver::lmdif1;
      else usage_error("unknown solver " + v);
    } else if (a == "--max-iterations") {  // for diagnosing replicates that do not converge
      plan.max_iterations = static_cast<int>(whole(value(), "iteration limit", 1, 1000000));
    } else if (a == "--combine") {
      combine = true;
    } else if (a == "--quiet") {
      quiet = true;
    } else if (!a.empty() && a[0] == '-') {
      usage_error("unknown option " + a);
    } else if (study.empty()) {
      study = a;
    } else {
      usage_error("more than one study directory");
    }
  }
  if (study.empty()) usage_error("no study directory");
  if (combine && (have_replicates || have_shard)) usage_error("--combine takes no other option");
  if (!combine && !have_replicates) usage_error("--replicates is required");

  try {
    if (combine) {
      combine_shards(study);
      std::fprintf(stderr, "hhinc-boot: combined into %s/bootstrap/replicates.csv\n", study.c_str());
      return 0;
    }
    const StudyPanel panel = load_study_panel(study);
    const FitOutcome full = full_sample_fit_or_record(study, panel, plan.solver);
    const bool show = !quiet && ::isatty(2);
    const auto t0 = std::chrono::steady_clock::now();
    const auto progress = [&](int done, int total) {
      if (!show) return;
      const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
      const double rate = s > 0 ? done / s : 0;
      const double left = rate > 0 ? (total - done) / rate : 0;
      std::fprintf(stderr, "\rhhinc-boot: %d/%d replicates, %.1f/s, %.0f s left   ", done, total, rate, left);
      if (done == total) std::fputc('\n', stderr);
    };
    const std::vector<int> mine = shard_replicates(plan);
    const std::vector<Row> rows = run_replicates(panel, plan, replicate_start(full.x), mine, jobs, progress);
    write_shard(study, plan, panel.manifest.sha256, full, rows);
    int unconverged = 0;
    for (const Row& r : rows) unconverged += !r.fit.converged;
    if (unconverged > 0)
      std::fprintf(stderr, "hhinc-boot: %d of %zu replicates did not converge (their rows say so in info)\n",
                   unconverged, rows.size());
    if (!quiet)
      std::fprintf(stderr, "hhinc-boot: %zu replicates written to %s/bootstrap/%s\n", rows.size(), study.c_str(),
                   shard_file(plan).c_str());
  } catch (const BootError& e) {
    std::fprintf(stderr, "hhinc-boot: %s\n", e.what());
    return e.status();
  } catch (const std::bad_alloc&) {
    std::fprintf(stderr, "hhinc-boot: out of memory\n");
    return 70;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "hhinc-boot: %s\n", e.what());
    return 1;
  }
  return 0;
}
