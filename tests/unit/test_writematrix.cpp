// The matrix writer: line layout, rounding, and the channel it closes.
#include <gtest/gtest.h>

#include "Procedures.hpp"
#include "TestSupport.hpp"
#include "platform/Channels.hpp"
#include "platform/RunError.hpp"

using namespace hhinc;
using testsupport::TempDir;

namespace {
std::string write_to_file(int rows, int columns, const double* m) {
  TempDir dir;
  const auto p = dir / "m.txt";
  OutputChannel out(3, p.string());
  writematrix(out, rows, columns, m);
  // Whole on disk while the channel object still lives: the writer flushed and closed it.
  return testsupport::read_file(p);
}
}  // namespace

TEST(WriteMatrix, RowsOfSixteenColumnFields) {
  const double m[] = {1.5, 0, -0.25, 0.0000002, 100, -3};  // column-major 2 x 3
  EXPECT_EQ(write_to_file(2, 3, m),
            "        1.500000       -0.250000      100.000000\n"
            "        0.000000        0.000000       -3.000000\n");
  const double v[] = {1, 2, 1e12};
  EXPECT_EQ(write_to_file(3, 1, v), "        1.000000\n        2.000000\n****************\n");
}

TEST(WriteMatrix, NoRowsLeavesAnEmptyClosedFile) {
  const double m[] = {1};
  EXPECT_EQ(write_to_file(0, 3, m), "");
  EXPECT_EQ(write_to_file(-2, 3, m), "");
}

TEST(WriteMatrix, AgeByYearPlane) {
  double m[36 * 23];
  for (int i = 0; i < 36 * 23; ++i) m[i] = i;
  const std::string text = write_to_file(36, 23, m);
  TempDir dir;
  testsupport::write_file(dir / "t", text);
  const auto lines = testsupport::read_lines(dir / "t");
  ASSERT_EQ(lines.size(), 36u);
  for (const auto& l : lines) EXPECT_EQ(l.size(), 368u);
  // Line a, field t is element (a, t): (2, 3) is value 1 + 36 * 2.
  EXPECT_EQ(lines[1].substr(16 * 2, 16), "       73.000000");
}

TEST(WriteMatrix, FullDeviceIsAWriteFailure) {
  OutputChannel out(3, "/dev/full");
  const double m[] = {1, 2};
  try {
    writematrix(out, 2, 1, m);
    FAIL() << "no failure on /dev/full";
  } catch (const RunError& e) {
    EXPECT_EQ(e.status(), 32);
    EXPECT_NE(std::string(e.what()).find("write failure, channel 3, file /dev/full"), std::string::npos) << e.what();
  }
}
