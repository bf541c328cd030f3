// The household table hhinc-moments --panel-cache keeps beside the moments, as the
// report and the bootstrap take it in place of the panel: the same clustered errors and
// the same replicates' rows as from the panel, and not taken once the panel was written
// again.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#include "TestSupport.hpp"

using namespace testsupport;
namespace fs = std::filesystem;

namespace {

TEST(PanelCacheUse, ReportAndBootstrapAsFromThePanel) {
  TempDir dir;
  const fs::path s = dir / "study";
  const Result sim = run_program(HHINC_SIM_BIN, {"--panel", "2000", "--seed", "3", s.string()}, dir.path());
  ASSERT_EQ(sim.status, 0) << sim.err;
  const Result mom =
      run_program(HHINC_MOMENTS_BIN, {"--panel-cache", (s / "panel.csv").string(), s.string()}, dir.path());
  ASSERT_EQ(mom.status, 0) << mom.err;
  ASSERT_TRUE(fs::exists(s / "panel.cache"));
  const Result fit = run_program(HHINC_BIN, {"--solver", "robust", s.string()}, dir.path());
  ASSERT_EQ(fit.status, 0) << fit.err;

  // The bootstrap's rows and the report's estimates (clustered errors and the bootstrap's
  // spread) of a fresh run; status of the first program that fails, else 0.
  const auto run = [&](std::string* rows, std::string* estimates) {
    fs::remove_all(s / "bootstrap");
    fs::remove_all(s / "report");
    const Result b = run_program(HHINC_BOOT_BIN, {s.string(), "--replicates", "4", "--seed", "5", "--quiet"}, dir.path());
    if (b.status != 0) return b.status;
    const Result r = run_program(HHINC_REPORT_BIN, {s.string()}, dir.path());
    if (r.status != 0) return r.status;
    *rows = read_file(s / "bootstrap/replicates.csv");
    *estimates = read_file(s / "report/estimates.csv");
    return 0;
  };
  std::string rows, estimates, cached_rows, cached_estimates;
  fs::rename(s / "panel.cache", dir / "aside.cache");
  ASSERT_EQ(run(&rows, &estimates), 0);
  ASSERT_NE(estimates.find("se_clustered"), std::string::npos);
  fs::rename(dir / "aside.cache", s / "panel.cache");
  ASSERT_EQ(run(&cached_rows, &cached_estimates), 0);
  EXPECT_TRUE(cached_rows == rows) << "the bootstrap's rows differ with the cache";
  EXPECT_TRUE(cached_estimates == estimates) << "the report's estimates differ with the cache";

  // The tools read the cache, not the panel: other bytes of the same size under the time
  // the panel had when read go unseen (a panel written again gets another time).
  const std::string text = read_file(s / "panel.csv");
  const auto when = fs::last_write_time(s / "panel.csv");
  std::string other = text;
  const std::size_t digit = other.find_first_of("123456789", other.find('\n') + 1);
  other[digit] = other[digit] == '9' ? '8' : '9';
  write_file(s / "panel.csv", other);
  fs::last_write_time(s / "panel.csv", when);
  ASSERT_EQ(run(&cached_rows, &cached_estimates), 0);
  EXPECT_TRUE(cached_rows == rows);
  EXPECT_TRUE(cached_estimates == estimates);

  // Written again: the cache is stale and the changed panel is refused, as without one,
  // with the same status in both tools.
  fs::last_write_time(s / "panel.csv", when + std::chrono::seconds(2));
  const Result report = run_program(HHINC_REPORT_BIN, {s.string()}, dir.path());
  EXPECT_EQ(report.status, 6);
  EXPECT_NE(report.err.find("the panel changed since the moments were made"), std::string::npos) << report.err;
  const Result boot = run_program(HHINC_BOOT_BIN, {s.string(), "--replicates", "2", "--force", "--quiet"}, dir.path());
  EXPECT_EQ(boot.status, 6);
  EXPECT_NE(boot.err.find("the panel changed since the moments were made"), std::string::npos) << boot.err;
}

}  // namespace
