/*
 * Checks the reading of a leak line, a text with one point per line, first from strings and then
 * through a file on disk. Good texts are compared number by number, bad ones by the exact message
 * of the FatalError they raise. LoadLeakLine reports an absent file by returning false.
 */
#include "formats/linfile.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/output.h"
#include "test_support.h"

namespace {

std::vector<Vec3> Parse(const std::string& text) { return ParseLeakLine(text.data(), text.size(), "room.lin"); }

// What the compile run writes, and the same with the spacing and line ends
// other tools leave.
TEST(LeakLineTest, ReadsThePointsInFileOrder) {
  struct Case {
    const char* text;
    std::vector<Vec3> points;
  } cases[] = {
      {"272.000000 128.000000 128.000000\n128.000000 128.000000 32.000000\n",
       {{272, 128, 128}, {128, 128, 32}}},
      {"  1 2 3  \r\n\r\n-4.5\t+5e1 -0\n\n", {{1, 2, 3}, {-4.5f, 50, 0}}},
      {"7 8 9", {{7, 8, 9}}},
      {"", {}},
      {"\n  \n", {}},
  };
  for (const Case& c : cases) {
    std::vector<Vec3> points = Parse(c.text);
    ASSERT_EQ(points.size(), c.points.size()) << c.text;
    for (size_t i = 0; i < points.size(); i++)
      for (int j = 0; j < 3; j++) EXPECT_EQ(points[i][j], c.points[i][j]) << c.text;
  }
}

TEST(LeakLineTest, RefusesLinesThatAreNotThreeFiniteNumbersInRange) {
  struct Case {
    const char* text;
    const char* message;
  } cases[] = {
      {"1 2 3\nnan 0 0\n", "room.lin line 2: a coordinate is not a finite number"},
      {"1 inf 0\n", "room.lin line 1: a coordinate is not a finite number"},
      {"1 2 -infinity\n", "room.lin line 1: a coordinate is not a finite number"},
      {"1 2\n", "room.lin line 1: a point needs three numbers"},
      {"1 2 3 4\n", "room.lin line 1: more than three numbers on a line"},
      {"1 2 x\n", "room.lin line 1: \"x\" is not a number"},
      {"1 2 3.5.5\n", "room.lin line 1: \"3.5.5\" is not a number"},
      {"1 2,5 3\n", "room.lin line 1: \"2,5 3\" is not a number"},
      {"1 2 1e400\n", "room.lin line 1: a coordinate is out of range"},
      {"\n\n1 2 3e7\n", "room.lin line 3: the coordinate 3e+07 lies far outside any level"},
  };
  for (const Case& c : cases) {
    ResetOutput();
    try {
      Parse(c.text);
      ADD_FAILURE() << c.text;
    } catch (const FatalError& e) {
      EXPECT_STREQ(e.what(), c.message) << c.text;
    }
  }
  ResetOutput();
}

TEST(LeakLineTest, MissingFileIsNoLeakAndAFileIsRead) {
  TempDir dir;
  // Starts with one point in it, so the test can tell that a missing file empties the vector and
  // does not just leave it as it was.
  std::vector<Vec3> points = {{1, 1, 1}};
  EXPECT_FALSE(LoadLeakLine(dir.File("none.lin"), &points));
  EXPECT_TRUE(points.empty());
  WriteFile(dir.File("room.lin"), "1 2 3\n4 5 6\n");
  ASSERT_TRUE(LoadLeakLine(dir.File("room.lin"), &points));
  ASSERT_EQ(points.size(), 2u);
  EXPECT_EQ(points[1][2], 6.0f);
}

}  // namespace
