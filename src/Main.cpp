// One run of the estimator: load the moments, fit the model, write the results.
// Reads ../inputdata/hhinc/, writes ../quilloutput/hhinc/; takes no arguments.
#include <cstdio>
#include <new>

#include "Components.hpp"
#include "Estimation.hpp"
#include "GetData.hpp"
#include "MakeGuess.hpp"
#include "ObjFunction.hpp"
#include "OutputResults.hpp"
#include "platform/FpMode.hpp"
#include "platform/RunError.hpp"

namespace {

void start_parallel_runtime() {
  // Brings up the team the residual loop will use, each thread in the run's
  // floating-point mode (every region sets it again on its own threads).
  const int team = hhinc::residual_team(hhinc::param::nmoments);
#pragma omp parallel num_threads(team) if (team > 1)
  hhinc::fpmode::ensure_flush_to_zero();
}

void run() {
  using namespace hhinc;
  const auto moments = getdata(param::inputdir);
  const StartingValues guess = makeguess();
  ObjFunction objective(*moments);
  const Fit fit = estimation(objective, starting_vector(guess));
  const std::string line = info_line(fit.info);
  if (std::fputs(line.c_str(), stdout) < 0 || std::fflush(stdout) != 0)
    fail(status::write_failure, "write failure on standard output");
  const Components components = unpack_estimate(fit.xfinal.data());
  outputresults(param::outputdir, {components, objective.profiles(), moments->data_profiles()});
}

}  // namespace

int main() {
  using namespace hhinc;
  fpmode::set_flush_to_zero();
  try {
    start_parallel_runtime();
    run();
  } catch (const RunError& e) {
    std::fflush(stdout);
    std::fprintf(stderr, "%s\n", e.what());
    return e.status();
  } catch (const std::bad_alloc&) {
    std::fflush(stdout);
    std::fprintf(stderr, "hhinc: error %d: out of memory\n", status::out_of_memory);
    return status::out_of_memory;
  }
  return 0;
}
