// The volume lighter's fixed windings: splits keep the specified results, a
// piece never grows past 48 points, and brush chops keep what lies outside.
#include <gtest/gtest.h>

#include <cmath>

#include "base/output.h"
#include "formats/bspfile.h"
#include "support/test_support.h"
#include "vlight/fixedwinding.h"
#include "vlight_fixture.h"

namespace {

FixedWinding Square(float half) {
  FixedWinding w;
  w.numpoints = 4;
  w.points[0] = Vec3(-half, -half, 0);
  w.points[1] = Vec3(-half, half, 0);
  w.points[2] = Vec3(half, half, 0);
  w.points[3] = Vec3(half, -half, 0);
  return w;
}

// A regular polygon of n points around the origin on z = 0.
FixedWinding Polygon(int n) {
  FixedWinding w;
  w.numpoints = n;
  for (int i = 0; i < n; i++) {
    const float a = -2.0f * MathPi * static_cast<float>(i) / static_cast<float>(n);
    w.points[i] = Vec3(100.0f * std::cos(a), 100.0f * std::sin(a), 0.0f);
  }
  return w;
}

TEST(FixedWinding, SplitAndChopReportEverySide) {
  struct Case {
    Vec3 normal;
    float dist;
    PlaneSide side;
    float frontArea;
  };
  const Case cases[] = {
      {Vec3(1, 0, 0), -200, PlaneSide::Front, 256 * 256},
      {Vec3(1, 0, 0), 200, PlaneSide::Back, 256 * 256},
      {Vec3(0, 0, 1), 0, PlaneSide::On, 256 * 256},
      {Vec3(1, 0, 0), 0, PlaneSide::Cross, 128 * 256},
  };
  for (const Case& c : cases) {
    FixedWinding w = Square(128), back;
    EXPECT_EQ(VL_SplitWinding(w, back, c.normal, c.dist, 0.1f), c.side);
    EXPECT_FLOAT_EQ(FixedWindingArea(w), c.frontArea);
    if (c.side == PlaneSide::Cross) {
      EXPECT_FLOAT_EQ(FixedWindingArea(back), 128 * 256);
      for (int i = 0; i < back.numpoints; i++) EXPECT_LE(back.points[i][0], 0.0f);
    }
    FixedWinding chopped = Square(128);
    EXPECT_EQ(VL_ChopWinding(chopped, c.normal, c.dist, 0.1f), c.side);
    EXPECT_FLOAT_EQ(FixedWindingArea(chopped), c.frontArea);
  }
}

TEST(FixedWinding, APieceOfMoreThanFortyEightPointsWarnsAndLeavesTheWindingWhole) {
  ConsoleCapture console;
  // Cutting one corner off a 48-gon makes a front piece of 49 points.
  const FixedWinding full = Polygon(48);
  const Vec3 normal(-1, 0, 0);
  FixedWinding w = full, back;
  EXPECT_EQ(VL_SplitWinding(w, back, normal, -99.5f, 0.0f), PlaneSide::Front);
  EXPECT_EQ(w.numpoints, 48);
  EXPECT_EQ(std::memcmp(&w, &full, sizeof(w)), 0);
  FixedWinding c = full;
  EXPECT_EQ(VL_ChopWinding(c, normal, -99.5f, 0.0f), PlaneSide::Front);
  EXPECT_EQ(std::memcmp(&c, &full, sizeof(c)), 0);
  EXPECT_EQ(console.Text(),
            "WARNING: VL_SplitWinding -> MAX_POINTS_ON_FIXED_WINDING overflowed\n"
            "WARNING: VL_ChopWinding -> MAX_POINTS_ON_FIXED_WINDING overflowed\n");
  // Keeping only the small corner needs no room beyond it.
  FixedWinding corner = full;
  EXPECT_EQ(VL_ChopWinding(corner, Vec3(1, 0, 0), 99.5f, 0.0f), PlaneSide::Cross);
  EXPECT_EQ(corner.numpoints, 3);
  ResetOutput();
}

class BrushChop : public ::testing::Test {
 protected:
  void SetUp() override { vlightfixture::BuildLevel({}); }
  void TearDown() override { ResetBspFile(); }
};

TEST_F(BrushChop, KeepsThePiecesOutsideTheBrush) {
  const BspBrush& brush = bsp.brushes[0];  // the box below z = -256, x and y within 1024
  FixedWinding out[8];
  // Wholly inside.
  FixedWinding inside = Square(100);
  for (int i = 0; i < 4; i++) inside.points[i][2] = -300;
  EXPECT_EQ(VL_ChopWindingWithBrush(inside, brush, out, 8), 0);
  // Wholly outside: the winding itself.
  FixedWinding outside = Square(100);
  EXPECT_EQ(VL_ChopWindingWithBrush(outside, brush, out, 8), 1);
  EXPECT_EQ(std::memcmp(&out[0], &outside, sizeof(outside)), 0);
  // Half out of the box's +x side.
  FixedWinding half = Square(100);
  for (int i = 0; i < 4; i++) {
    half.points[i][0] += 1024;
    half.points[i][2] = -300;
  }
  ASSERT_EQ(VL_ChopWindingWithBrush(half, brush, out, 8), 1);
  EXPECT_FLOAT_EQ(FixedWindingArea(out[0]), 100 * 200);
  // No room for the piece.
  ConsoleCapture console;
  EXPECT_EQ(VL_ChopWindingWithBrush(half, brush, out, 0), 0);
  EXPECT_EQ(console.Text(), "WARNING: VL_ChopWindingWithBrush: more than 0 windings\n");
  ResetOutput();
}

}  // namespace
