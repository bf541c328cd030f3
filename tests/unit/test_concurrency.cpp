// Two fits side by side in one process: each must give the bytes of a lone run. Built with
// ThreadSanitizer (make tsan) this also shows the fits share no mutable state.
#include <gtest/gtest.h>

#include <thread>

#include "Components.hpp"
#include "Estimation.hpp"
#include "GetData.hpp"
#include "MakeGuess.hpp"
#include "ObjFunction.hpp"
#include "OutputResults.hpp"
#include "TestSupport.hpp"

namespace fs = std::filesystem;
using namespace testsupport;
using namespace hhinc;

namespace {

const fs::path golden_root = fs::path(HHINC_SOURCE_DIR) / "tests/golden";

// The stages of a run, from a study's input files to its result files; the report line.
std::string fit_study(const fs::path& inputdir, const fs::path& outputdir) {
  const auto moments = getdata(inputdir);
  ObjFunction objective(*moments);
  const Fit fit = estimation(objective, starting_vector(makeguess()));
  const Components components = unpack_estimate(fit.summary.x.data());
  outputresults(outputdir, {components, objective.profiles(), moments->data_profiles()});
  return info_line(fit.summary.code);
}

void expect_reference(const std::string& name, const std::string& line, const fs::path& outputdir) {
  const fs::path ref = golden_root / name;
  EXPECT_EQ(line, read_file(ref / "stdout.txt")) << name;
  int files = 0;
  for (const auto& e : fs::directory_iterator(ref / "results")) {
    ++files;
    EXPECT_TRUE(read_file(outputdir / e.path().filename()) == read_file(e.path()))
        << name << ": " << e.path().filename() << " differs from a lone run";
  }
  EXPECT_EQ(files, 77);
}

TEST(Concurrency, TwoFitsAtOnceGiveTheBytesOfLoneRuns) {
  TempDir dir;
  const std::string names[2] = {"sample", "noisy-shuffled"};
  std::string lines[2];
  for (int i = 0; i < 2; ++i) fs::create_directories(dir / names[i]);
  std::thread second([&] { lines[1] = fit_study(golden_root / names[1] / "inputdata", dir / names[1]); });
  lines[0] = fit_study(golden_root / names[0] / "inputdata", dir / names[0]);
  second.join();
  for (int i = 0; i < 2; ++i) expect_reference(names[i], lines[i], dir / names[i]);
}

}  // namespace
