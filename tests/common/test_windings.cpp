/*
 * Tests convex polygons called windings: their allocation, clipping by planes, measurement,
 * validation, hull growth and memory reuse. Small builders turn point lists into owned handles,
 * and ExpectPoints compares the results bit for bit apart from the sign of zero, including the
 * point at which the cycle starts. Expected fatal errors are turned into strings so that their
 * texts can be compared. Beyond fixed cases, a seeded generator feeds a comparison with an
 * independent hull and a checksum over many chained operations. The same checksum run is repeated
 * on several threads, which also hand windings to another thread for release.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "common/windings.h"
#include "base/output.h"
#include "support/test_support.h"

namespace {

// The returned handle owns the winding. In calls such as AreaOfWinding(Make(...).get()) it lives
// until the end of the full expression, so the raw pointer must not be kept beyond that.
WindingPtr Make(std::initializer_list<Vec3> points) {
  std::vector<Vec3> list(points);
  return WindingFromPoints(list.data(), static_cast<int>(list.size()));
}

// Clockwise seen from +z, as windings run.
WindingPtr Square(float x0, float y0, float x1, float y1, float z = 0.0f) {
  // Starts at the corner with low x and high y. In this order PlaneOfWinding gives a normal of +z,
  // which the tests on sides, planes and hulls depend on.
  return Make({Vec3(x0, y1, z), Vec3(x1, y1, z), Vec3(x1, y0, z), Vec3(x0, y0, z)});
}

std::vector<Vec3> PointsOf(const Winding* w) { return std::vector<Vec3>(w->p, w->p + w->numpoints); }

// The null and count checks come first because the loop indexes p by the expected size. A failed
// ASSERT leaves this helper but not the test that called it.
void ExpectPoints(const Winding* w, std::initializer_list<Vec3> expected, const char* what) {
  ASSERT_NE(w, nullptr) << what;
  ASSERT_EQ(w->numpoints, static_cast<int>(expected.size())) << what;
  int i = 0;
  for (const Vec3& e : expected) {
    for (int j = 0; j < 3; j++) EXPECT_EQ(w->p[i][j], e[j]) << what << " point " << i << " axis " << j;
    i++;
  }
}

// Catches FatalError alone; another exception type passes through and fails the test by itself. An
// action that succeeds gives "(no error)", which a table can also expect.
std::string FatalMessage(const std::function<void()>& action) {
  try {
    action();
  } catch (const FatalError& e) {
    return e.what();
  }
  return "(no error)";
}

// Small deterministic generator, so the same cases run in every build.
struct Lcg {
  uint32_t state;
  uint32_t Next() {
    // Unsigned arithmetic wraps modulo 2^32 by definition, so the sequence does not depend on the
    // platform.
    state = state * 1664525u + 1013904223u;
    return state;
  }
  // Dropping the low 8 bits leaves 24, which a float holds exactly, and the divisor is 2^24. A
  // state of 0x80000000 becomes 8388608 / 16777216 = 0.5, the middle of the range.
  float Uniform(float lo, float hi) { return lo + (hi - lo) * static_cast<float>(Next() >> 8) / 16777216.0f; }
};

TEST(Windings, AllocationLimitsAndDoubleFree) {
  // 63 points is the largest capacity accepted; the new winding has no points in use, but its
  // whole point array is already zero.
  WindingPtr w = AllocWinding(63);
  EXPECT_EQ(w->numpoints, 0);
  EXPECT_EQ(w->maxpoints, 63);
  for (int i = 0; i < 63; i++)
    for (int j = 0; j < 3; j++) EXPECT_EQ(w->p[i][j], 0.0f);

  EXPECT_EQ(FatalMessage([] { AllocWinding(64); }), "AllocWinding failed: MAX_POINTS_ON_WINDING exceeded");
  EXPECT_EQ(FatalMessage([] { AllocWinding(-1); }), "AllocWinding failed: -1 points");

  // release() takes the winding away from its handle, which would otherwise free it a second time
  // at the end of the statement.
  Winding* raw = AllocWinding(3).release();
  FreeWinding(raw);
  // Reading after the free relies on the block being cached rather than returned to the heap.
  EXPECT_EQ(raw->numpoints, FreedWindingMark);
  EXPECT_EQ(FatalMessage([&] { FreeWinding(raw); }), "FreeWinding: freed a freed winding");

  WindingPtr full = AllocWinding(2);
  AddPointToWinding(full.get(), Vec3(1, 2, 3));
  AddPointToWinding(full.get(), Vec3(4, 5, 6));
  EXPECT_EQ(FatalMessage([&] { AddPointToWinding(full.get(), Vec3(7, 8, 9)); }),
            "AddPointToWinding: winding of 2 points is full");
  // The refused point must leave the two stored ones and the count as they were.
  ExpectPoints(full.get(), {Vec3(1, 2, 3), Vec3(4, 5, 6)}, "full");
}

TEST(Windings, ClipSquareOnAxialPlanesSnapsSplitPoints) {
  // Split points of an axial plane land exactly on +-dist.
  struct Case {
    // In the last row the edge from (1, -1) to (1, 1) has distances -1.3 and 0.7, so interpolation
    // gives -1 + 0.65 * 2, which rounding can move off the plane. Taking y from dist gives exactly
    // 0.3f.
    Vec3 normal;
    float dist;
    std::initializer_list<Vec3> front, back;
  } cases[] = {
      {Vec3(1, 0, 0), 0.0f,
       {Vec3(0, -1, 0), Vec3(1, -1, 0), Vec3(1, 1, 0), Vec3(0, 1, 0)},
       {Vec3(-1, -1, 0), Vec3(0, -1, 0), Vec3(0, 1, 0), Vec3(-1, 1, 0)}},
      {Vec3(-1, 0, 0), 0.0f,
       {Vec3(-1, -1, 0), Vec3(-0.0f, -1, 0), Vec3(-0.0f, 1, 0), Vec3(-1, 1, 0)},
       {Vec3(-0.0f, -1, 0), Vec3(1, -1, 0), Vec3(1, 1, 0), Vec3(-0.0f, 1, 0)}},
      {Vec3(0, 1, 0), 0.3f,
       {Vec3(1, 0.3f, 0), Vec3(1, 1, 0), Vec3(-1, 1, 0), Vec3(-1, 0.3f, 0)},
       {Vec3(-1, -1, 0), Vec3(1, -1, 0), Vec3(1, 0.3f, 0), Vec3(-1, 0.3f, 0)}},
  };
  for (const Case& c : cases) {
    // This square runs counter-clockwise seen from +z, unlike Square(); clipping keeps whatever
    // order it is given. With the plane x = 0 the first corner is behind, so the front piece
    // begins with the split point (0, -1, 0).
    WindingPtr square = Make({Vec3(-1, -1, 0), Vec3(1, -1, 0), Vec3(1, 1, 0), Vec3(-1, 1, 0)});
    WindingPtr front, back;
    ClipWinding(square.get(), c.normal, c.dist, 0.1f, front, back);
    ExpectPoints(front.get(), c.front, "front");
    ExpectPoints(back.get(), c.back, "back");
    ExpectPoints(square.get(), {Vec3(-1, -1, 0), Vec3(1, -1, 0), Vec3(1, 1, 0), Vec3(-1, 1, 0)}, "input unchanged");
  }
}

TEST(Windings, ClipByNonAxialPlaneKeepsTheArea) {
  WindingPtr square = Square(-10, -10, 10, 10);
  const Vec3 normal(0.6f, 0.8f, 0.0f);
  WindingPtr front, back;
  ClipWinding(square.get(), normal, 2.0f, PlaneSideEpsilon, front, back);
  ASSERT_TRUE(front && back);
  // The 20 by 20 square has an area of 400, and the two pieces must add up to it without gap or
  // overlap.
  EXPECT_NEAR(AreaOfWinding(front.get()) + AreaOfWinding(back.get()), 400.0f, 1e-3f);
  // The piece also has points on the plane itself; these do not turn the answer into Cross.
  EXPECT_EQ(SideOfWinding(front.get(), normal, 2.0f), PlaneSide::Front);
  EXPECT_EQ(SideOfWinding(back.get(), normal, 2.0f), PlaneSide::Back);
}

// A winding with no point clearly in front goes to the back, even when it lies wholly on the
// plane. Callers that need to tell the two apart have to ask SideOfWinding.
TEST(Windings, ClipWithoutCrossingCopiesTheWholeWinding) {
  struct Case {
    float z;  // height of a square against the plane z = 0
    bool toFront;
  } cases[] = {
      {0.05f, false},  // within epsilon: the back gets it
      {0.1f, false},   // exactly epsilon is on the plane
      {-0.1f, false},
      {0.0f, false},
      {0.2f, true},
      {-5.0f, false},
  };
  for (const Case& c : cases) {
    WindingPtr square = Square(-1, -1, 1, 1, c.z);
    WindingPtr front, back;
    ClipWinding(square.get(), Vec3(0, 0, 1), 0.0f, 0.1f, front, back);
    WindingPtr& copy = c.toFront ? front : back;
    WindingPtr& none = c.toFront ? back : front;
    EXPECT_EQ(none, nullptr) << c.z;
    ASSERT_NE(copy, nullptr) << c.z;
    // The result is a separate winding, so changing or freeing it leaves the input alone.
    EXPECT_NE(copy.get(), square.get());
    // A plain copy has room for just its own 4 points, whereas a split piece is allocated with
    // spare capacity.
    EXPECT_EQ(copy->maxpoints, 4);
    EXPECT_EQ(PointsOf(copy.get())[2][2], c.z);
  }
  // An on point goes into both pieces.
  WindingPtr tri = Make({Vec3(0, 0, 0), Vec3(1, 1, 1), Vec3(1, -1, -1)});
  WindingPtr front, back;
  // The distances are 0, 1 and -1. Just the edge from the second point to the third is split, at
  // (1, 0, 0); the edges that touch the on point need no new point.
  ClipWinding(tri.get(), Vec3(0, 0, 1), 0.0f, 0.1f, front, back);
  ExpectPoints(front.get(), {Vec3(0, 0, 0), Vec3(1, 1, 1), Vec3(1, 0, 0)}, "front of on point");
  ExpectPoints(back.get(), {Vec3(0, 0, 0), Vec3(1, 0, 0), Vec3(1, -1, -1)}, "back of on point");
}

TEST(Windings, ClipOutputsMayBeTheInputsHandle) {
  WindingPtr w = Square(-1, -1, 1, 1);
  WindingPtr back;
  // Storing the front piece in w releases the winding being clipped, so the clip must have
  // finished reading its points by then.
  ClipWinding(w.get(), Vec3(1, 0, 0), 0.0f, 0.1f, w, back);
  ExpectPoints(w.get(), {Vec3(0, 1, 0), Vec3(1, 1, 0), Vec3(1, -1, 0), Vec3(0, -1, 0)}, "front into input handle");
  ASSERT_NE(back, nullptr);
}

TEST(Windings, ClipRefusesMorePointsThanEstimated) {
  // A zigzag that crosses the plane on every edge: 5 + 10 points for a piece of 10 + 4.
  std::vector<Vec3> zigzag;
  // x alternates between 1 and -1, and the closing edge from point 9 back to point 0 crosses as
  // well, which makes 10 crossings.
  for (int i = 0; i < 10; i++) zigzag.push_back(Vec3(i % 2 ? -1.0f : 1.0f, static_cast<float>(i), 0));
  WindingPtr w = WindingFromPoints(zigzag.data(), 10);
  WindingPtr front, back;
  EXPECT_EQ(FatalMessage([&] { ClipWinding(w.get(), Vec3(1, 0, 0), 0.0f, 0.1f, front, back); }),
            "ClipWinding: points exceeded estimate");
  EXPECT_EQ(FatalMessage([&] { ClipWindingInPlace(w, Vec3(1, 0, 0), 0.0f, 0.1f); }),
            "ClipWinding: points exceeded estimate");
  // A crossing winding of 60 points needs a piece of 64.
  std::vector<Vec3> big;
  for (int i = 0; i < 60; i++) {
    // The minus sign on the sine makes the circle run clockwise. It is cut through the middle, so
    // both pieces are needed and each asks for 60 + 4 points, one more than the limit of 63.
    const float a = static_cast<float>(i) * 6.2831853f / 60.0f;
    big.push_back(Vec3(std::cos(a), -std::sin(a), 0));
  }
  WindingPtr circle = WindingFromPoints(big.data(), 60);
  EXPECT_EQ(FatalMessage([&] { ClipWinding(circle.get(), Vec3(1, 0, 0), 0.0f, 0.1f, front, back); }),
            "AllocWinding failed: MAX_POINTS_ON_WINDING exceeded");
}

TEST(Windings, ClipInPlaceKeepsReplacesOrFrees) {
  WindingPtr w = Square(-1, -1, 1, 1);
  Winding* before = w.get();
  // The smallest distance is -1 - (-5) = 4, so nothing is cut and no new winding is made.
  ClipWindingInPlace(w, Vec3(1, 0, 0), -5.0f, 0.1f);
  EXPECT_EQ(w.get(), before) << "wholly in front: the same object";

  ClipWindingInPlace(w, Vec3(1, 0, 0), 0.0f, 0.1f);
  ExpectPoints(w.get(), {Vec3(0, 1, 0), Vec3(1, 1, 0), Vec3(1, -1, 0), Vec3(0, -1, 0)}, "front piece");
  // The piece keeps the capacity it was allocated with, 4 input points plus 4 spare, although it
  // holds 4 points.
  EXPECT_EQ(w->maxpoints, 8);

  ClipWindingInPlace(w, Vec3(1, 0, 0), 5.0f, 0.1f);
  EXPECT_EQ(w, nullptr) << "wholly behind: freed";

  WindingPtr on = Square(-1, -1, 1, 1);
  // Follows from the rule that on points alone make no front piece: the winding is freed although
  // no part of it is behind the plane.
  ClipWindingInPlace(on, Vec3(0, 0, 1), 0.0f, 0.1f);
  EXPECT_EQ(on, nullptr) << "on the plane: no front";

  // Takes ownership of the winding passed in and returns the part in front, or null when there is
  // none.
  WindingPtr front = ClipWindingFront(Square(-1, -1, 1, 1), Vec3(0, 1, 0), 0.0f);
  ExpectPoints(front.get(), {Vec3(-1, 1, 0), Vec3(1, 1, 0), Vec3(1, 0, 0), Vec3(-1, 0, 0)}, "clip front");
  EXPECT_EQ(ClipWindingFront(Square(-1, -1, 1, 1), Vec3(0, 1, 0), 3.0f), nullptr);
}

// Points within 0.1 of the plane, that value included, have no say. The others decide: one side
// gives Front or Back, both sides give Cross, and none at all gives On.
TEST(Windings, SideOfWinding) {
  struct Case {
    std::initializer_list<float> heights;
    PlaneSide side;
  } cases[] = {
      {{0.2f, 0.05f, -0.1f}, PlaneSide::Front},
      {{-0.2f, 0.2f, 0.0f}, PlaneSide::Cross},
      {{0.2f, 0.0f, -0.2f}, PlaneSide::Cross},
      {{0.1f, -0.1f, 0.0f}, PlaneSide::On},
      {{-0.3f, 0.1f, -2.0f}, PlaneSide::Back},
  };
  for (const Case& c : cases) {
    std::vector<Vec3> points;
    // The size is read before the push, so x becomes 0, 1, 2 and the points stay distinct while z
    // alone decides the side.
    for (float h : c.heights) points.push_back(Vec3(static_cast<float>(points.size()), 0, h));
    WindingPtr w = WindingFromPoints(points.data(), static_cast<int>(points.size()));
    EXPECT_EQ(SideOfWinding(w.get(), Vec3(0, 0, 1), 0.0f), c.side);
  }
}

TEST(Windings, BaseWindingForPlaneGivesThePlaneBack) {
  struct Case {
    Vec3 normal;
    float dist;
  } cases[] = {
      {Vec3(0, 0, 1), 10.0f},  {Vec3(0, 0, -1), 10.0f}, {Vec3(1, 0, 0), -64.0f},
      {Vec3(0, -1, 0), 0.0f},  {Vec3(0.6f, 0.8f, 0), 100.0f},   {Vec3(0.48f, -0.6f, 0.64f), -300.0f},
  };
  for (const Case& c : cases) {
    WindingPtr w = BaseWindingForPlane(c.normal, c.dist);
    ASSERT_EQ(w->numpoints, 4);
    Vec3 normal;
    float dist;
    PlaneOfWinding(w.get(), normal, dist);
    for (int j = 0; j < 3; j++) EXPECT_NEAR(normal[j], c.normal[j], 1e-6f);
    // The corners lie up to 65536 units or more out, where neighbouring floats are about 0.008
    // apart, so the distance cannot come back as precisely as the normal.
    EXPECT_NEAR(dist, c.dist, 0.05f);
    for (int i = 0; i < 4; i++) EXPECT_NEAR(Vec3Dot(w->p[i], c.normal) - c.dist, 0.0f, 0.05f);
  }
  WindingPtr w = BaseWindingForPlane(Vec3(0, 0, 1), 10.0f);
  ExpectPoints(w.get(),
               {Vec3(65536, 65536, 10), Vec3(65536, -65536, 10), Vec3(-65536, -65536, 10), Vec3(-65536, 65536, 10)},
               "square on z = 10");
  Vec3 normal;
  float dist;
  PlaneOfWinding(w.get(), normal, dist);
  EXPECT_EQ(normal[2], 1.0f);
  EXPECT_EQ(dist, 10.0f);
  CheckWinding(w.get());  // coordinates of exactly 65536 pass
  // NaN compares false with everything, so no component can be picked as the largest one.
  const float nan = std::nanf("");
  EXPECT_EQ(FatalMessage([&] { BaseWindingForPlane(Vec3(nan, nan, nan), 0.0f); }),
            "BaseWindingForPlane: no axis found");
}

TEST(Windings, MeasuresAndCopies) {
  WindingPtr unit = Square(0, 0, 1, 1, 3);
  EXPECT_EQ(AreaOfWinding(unit.get()), 1.0f);
  // A right triangle with legs 2 and 1 has area 1; two points enclose nothing and give 0 without
  // an error.
  EXPECT_EQ(AreaOfWinding(Make({Vec3(0, 0, 0), Vec3(0, 2, 0), Vec3(1, 0, 0)}).get()), 1.0f);
  EXPECT_EQ(AreaOfWinding(Make({Vec3(0, 0, 0), Vec3(5, 5, 5)}).get()), 0.0f);

  Vec3 mins, maxs, centre;
  BoundsOfWinding(unit.get(), mins, maxs);
  EXPECT_EQ(mins[0], 0.0f);
  EXPECT_EQ(maxs[1], 1.0f);
  EXPECT_EQ(mins[2], 3.0f);
  CentreOfWinding(unit.get(), centre);
  EXPECT_EQ(centre[0], 0.5f);
  EXPECT_EQ(centre[2], 3.0f);

  WindingPtr empty = AllocWinding(4);
  // A centre is an average and has no value for 0 points, so the call is fatal, while the bounds
  // below simply stay in their empty state.
  EXPECT_EQ(FatalMessage([&] { CentreOfWinding(empty.get(), centre); }), "CentreOfWinding: 0 points");
  BoundsOfWinding(empty.get(), mins, maxs);
  EXPECT_EQ(mins[0], 99999.0f);
  WindingPtr two = Make({Vec3(0, 0, 0), Vec3(1, 0, 0)});
  Vec3 normal;
  float dist;
  EXPECT_EQ(FatalMessage([&] { PlaneOfWinding(two.get(), normal, dist); }), "PlaneOfWinding: 2 points");

  WindingPtr tri = Make({Vec3(1, 0, 0), Vec3(2, 0, 0), Vec3(3, 0, 0)});
  ExpectPoints(FlipWinding(tri.get()).get(), {Vec3(3, 0, 0), Vec3(2, 0, 0), Vec3(1, 0, 0)}, "flipped");
  WindingPtr roomy = AllocWinding(10);
  AddPointToWinding(roomy.get(), Vec3(1, 1, 1));
  WindingPtr copy = DuplicateWinding(roomy.get());
  // The copy's capacity is the number of points in use, not the 10 of the original, so a duplicate
  // has no room for further points.
  EXPECT_EQ(copy->maxpoints, 1);
  ExpectPoints(copy.get(), {Vec3(1, 1, 1)}, "duplicate");

  // Flipping turns the plane round.
  PlaneOfWinding(FlipWinding(unit.get()).get(), normal, dist);
  // Unflipped, the square at z = 3 faces +z with distance 3. Reversing the order negates both the
  // normal and the distance.
  EXPECT_EQ(normal[2], -1.0f);
  EXPECT_EQ(dist, -3.0f);

  // The capture has to exist before the print, or the text would go past it.
  ConsoleCapture capture;
  PrintWinding(Make({Vec3(1, -2.25f, 300)}).get());
  // -2.25 is exact in binary and lies halfway between two printed values; it rounds to the even
  // digit, -2.2.
  EXPECT_NE(capture.Text().find("(  1.0,  -2.2, 300.0)\n"), std::string::npos) << capture.Text();
}

// The order of the checks decides which message appears. Two points also have no area, but the
// count is reported first. The last row is a valid square and must pass without an error.
TEST(Windings, CheckWindingMessages) {
  struct Case {
    std::vector<Vec3> points;
    const char* message;
  } cases[] = {
      {{Vec3(0, 0, 0), Vec3(10, 0, 0)}, "CheckWinding: 2 points"},
      {{Vec3(0, 1, 0), Vec3(1, 0, 0), Vec3(0, 0, 0)}, "CheckWinding: 0.500000 area"},
      {{Vec3(0, 10, 0), Vec3(70000, 10, 0), Vec3(70000, 0, 0), Vec3(0, 0, 0)},
       "CheckFace: MAX_WORLD_COORD exceeded: 70000.000000"},
      {{Vec3(0, 10, 0), Vec3(10, 10, 0), Vec3(10, 0, 0), Vec3(0, 0, 1)}, "CheckWinding: point off plane"},
      {{Vec3(0, 10, 0), Vec3(10, 10, 0), Vec3(10, 0, 0), Vec3(10, 0, 0), Vec3(0, 0, 0)},
       "CheckWinding: degenerate edge"},
      {{Vec3(10, 10, 0), Vec3(10, -10, 0), Vec3(-10, -10, 0), Vec3(-10, 10, 0), Vec3(0, 5, 0)},
       "CheckWinding: non-convex"},
      {{Vec3(0, 10, 0), Vec3(10, 10, 0), Vec3(10, 0, 0), Vec3(0, 0, 0)}, "(no error)"},
  };
  for (const Case& c : cases) {
    // Building a winding does no validation, which is what lets these broken shapes reach
    // CheckWinding.
    WindingPtr w = WindingFromPoints(c.points.data(), static_cast<int>(c.points.size()));
    EXPECT_EQ(FatalMessage([&] { CheckWinding(w.get()); }), c.message);
  }
}

TEST(Windings, DropColinearPoints) {
  // The midpoints of three sides are extra. The last, (0, 1, 0), lies between the final corner and
  // the first one, so the search has to wrap round the end of the list.
  WindingPtr w = Make({Vec3(0, 2, 0), Vec3(1, 2, 0), Vec3(2, 2, 0), Vec3(2, 1, 0), Vec3(2, 0, 0), Vec3(0, 0, 0),
                       Vec3(0, 1, 0)});
  DropColinearPoints(w.get());
  ExpectPoints(w.get(), {Vec3(0, 2, 0), Vec3(2, 2, 0), Vec3(2, 0, 0), Vec3(0, 0, 0)}, "corners kept");
  // The edges along the bend run (100, 5) and then (100, -5); their normalised dot product is
  // about 0.995, which still counts as a corner.
  WindingPtr bent = Make({Vec3(0, 0, 0), Vec3(100, 5, 0), Vec3(200, 0, 0), Vec3(100, -50, 0)});
  DropColinearPoints(bent.get());
  EXPECT_EQ(bent->numpoints, 4) << "a turn of 1 in 20 is kept";
}

// Convex hull of points in the z = 0 plane, clockwise seen from +z, no collinear points.
std::vector<Vec3> BruteForceHull(std::vector<Vec3> points) {
  // The sweep below needs the points ordered by x, with y breaking ties.
  std::sort(points.begin(), points.end(),
            [](const Vec3& a, const Vec3& b) { return a[0] < b[0] || (a[0] == b[0] && a[1] < b[1]); });
  // Positive for a left turn from o through a to b, negative for a right turn and zero for a
  // straight line. Doubles keep the sign reliable for float coordinates.
  auto cross = [](const Vec3& o, const Vec3& a, const Vec3& b) {
    return (double(a[0]) - o[0]) * (double(b[1]) - o[1]) - (double(a[1]) - o[1]) * (double(b[0]) - o[0]);
  };
  std::vector<Vec3> hull;
  // The first pass goes from left to right and builds the upper chain; after the reversal the
  // second goes back along the lower one.
  for (int pass = 0; pass < 2; pass++) {
    // Marks where this pass begins, so that the second pass cannot pop corners belonging to the
    // first.
    const size_t start = hull.size();
    for (const Vec3& p : points) {
      while (hull.size() >= start + 2 && cross(hull[hull.size() - 2], hull.back(), p) >= 0) hull.pop_back();
      hull.push_back(p);
    }
    // The last point of each pass is the first of the next, so it is dropped here to avoid a
    // duplicate corner.
    hull.pop_back();
    std::reverse(points.begin(), points.end());
  }
  return hull;  // clockwise: each turn is to the right
}

// True when a hull corner lies within 0.25 of the line through its neighbours.
bool HasFlatCorner(const std::vector<Vec3>& hull) {
  const size_t n = hull.size();
  for (size_t i = 0; i < n; i++) {
    // Adding n before subtracting 1 keeps the unsigned index from wrapping below zero at the first
    // corner.
    const Vec3& a = hull[(i + n - 1) % n];
    const Vec3& b = hull[i];
    const Vec3& c = hull[(i + 1) % n];
    const double ex = double(c[0]) - a[0], ey = double(c[1]) - a[1];
    // The cross product is twice the area of the triangle abc; divided by the length of the base
    // ac it gives the height of b above that line.
    const double distance = std::fabs(ex * (double(b[1]) - a[1]) - ey * (double(b[0]) - a[0])) / std::hypot(ex, ey);
    if (distance < 0.25) return true;
  }
  return false;
}

// Adds up to 16 random squares one at a time and compares the outcome with a hull computed at once
// from the same corners. Coordinates must match exactly, because a hull corner is an input point
// and not a computed one.
TEST(Windings, GrowHullMatchesABruteForceHull) {
  Lcg rng{12345};
  const Vec3 up(0, 0, 1);
  // Counts the trials that were compared. At least 180 of the 200 must be, so the skip for flat
  // corners cannot quietly empty the test.
  int checked = 0;
  for (int trial = 0; trial < 200; trial++) {
    // Starts as null; the first call to GrowHullByWinding has to create the hull.
    WindingPtr hull;
    std::vector<Vec3> all;
    const int squares = 1 + static_cast<int>(rng.Next() % 16);
    for (int s = 0; s < squares; s++) {
      // Variables in one declaration are initialised from left to right, so the random numbers are
      // drawn in a fixed order.
      const float x = rng.Uniform(-1000, 1000), y = rng.Uniform(-1000, 1000), size = rng.Uniform(10, 300);
      WindingPtr square = Square(x, y, x + size, y + size);
      for (int i = 0; i < 4; i++) all.push_back(square->p[i]);
      GrowHullByWinding(square.get(), hull, up);
    }
    const std::vector<Vec3> expected = BruteForceHull(all);
    if (HasFlatCorner(expected)) continue;  // within the 0.1 tolerance either answer is right
    checked++;
    ASSERT_EQ(hull->numpoints, static_cast<int>(expected.size())) << "trial " << trial;
    // Same cycle, possibly starting elsewhere.
    int offset = -1;
    // Both hulls run clockwise, so they can differ only in their starting corner. This finds where
    // the first expected corner sits in the grown hull.
    for (int i = 0; i < hull->numpoints; i++) {
      if (hull->p[i][0] == expected[0][0] && hull->p[i][1] == expected[0][1]) offset = i;
    }
    ASSERT_GE(offset, 0) << "trial " << trial;
    for (size_t i = 0; i < expected.size(); i++) {
      const Vec3& p = hull->p[(offset + i) % expected.size()];
      EXPECT_EQ(p[0], expected[i][0]) << "trial " << trial << " point " << i;
      EXPECT_EQ(p[1], expected[i][1]) << "trial " << trial << " point " << i;
    }
  }  EXPECT_GE(checked, 180);
}

// One checksum over the bits of a fixed set of operations: it must be the same
// in every build (Release, sanitizer, either compiler).
uint64_t MixBits(uint64_t hash, float value) {
  uint32_t bits;
  // Copies the bits rather than the value, so even a change from 0 to -0 alters the hash.
  std::memcpy(&bits, &value, 4);
  for (int i = 0; i < 4; i++) {
    // Bytes are taken from the low end by shifting, which gives the same order on any host.
    hash ^= (bits >> (8 * i)) & 0xff;
    hash *= 1099511628211ull;
  }
  return hash;
}

uint64_t MixWinding(uint64_t hash, const Winding* w) {
  // A missing piece still changes the hash, so losing one side of a cut cannot go unnoticed.
  if (!w) return MixBits(hash, -1.0f);
  for (int i = 0; i < w->numpoints; i++)
    for (int j = 0; j < 3; j++) hash = MixBits(hash, w->p[i][j]);
  return hash;
}

Vec3 RandomUnit(Lcg& rng) {
  // Separate statements: the order of evaluation of arguments is unspecified.
  const float x = rng.Uniform(-1, 1);
  const float y = rng.Uniform(-1, 1);
  const float z = rng.Uniform(-1, 1);
  Vec3 v(x, y, z);
  Vec3Normalise(v, v);
  return v;
}

// Each round clips a large base winding up to six times, feeding one piece into the next cut, then
// runs the frame, rotation, plane and packing functions on what remains. The result depends on the
// exact order of operations and random draws, so reordering lines here changes the value.
uint64_t GeometryChecksum(uint32_t seed, int rounds) {
  Lcg rng{seed};
  uint64_t hash = 14695981039346656037ull;
  for (int round = 0; round < rounds; round++) {
    const Vec3 n = RandomUnit(rng);
    WindingPtr w = BaseWindingForPlane(n, rng.Uniform(-500, 500));
    for (int cut = 0; cut < 6 && w; cut++) {
      const Vec3 cn = RandomUnit(rng);
      // Takes the distance of one of the winding's own points and scales it by 0 to 0.9, which
      // moves the plane towards the origin and makes a real cut likely. The modulo is needed
      // because the number of points changes from cut to cut.
      const float cd = Vec3Dot(cn, w->p[cut % w->numpoints]) * rng.Uniform(0.0f, 0.9f);
      WindingPtr front, back;
      ClipWinding(w.get(), cn, cd, PlaneSideEpsilon, front, back);
      // The nesting fixes the order: the front piece is mixed in first, then the back.
      hash = MixWinding(MixWinding(hash, front.get()), back.get());
      hash = MixBits(hash, AreaOfWinding(w.get()));
      // A clip leaves at least one piece, so w stays non-null and has points for CentreOfWinding
      // below.
      w = front ? std::move(front) : std::move(back);
    }
    Vec3 right, up, rotated, centre;
    BuildTangentAxes(n, right, up);
    RotateAboutAxis(rotated, n, right, rng.Uniform(-360, 360));
    CentreOfWinding(w.get(), centre);
    PlaneEquation plane;
    // right and up are directions, used here simply as two more points; the plane needs to be
    // repeatable, not meaningful.
    PlaneThroughPoints(plane, centre, right, up);
    uint8_t packed[2];
    PackNormalLatLong(n, packed);
    for (int j = 0; j < 3; j++) {
      hash = MixBits(hash, right[j]);
      hash = MixBits(hash, up[j]);
      hash = MixBits(hash, rotated[j]);
      hash = MixBits(hash, centre[j]);
      hash = MixBits(hash, plane.normal[j]);
    }
    // The factor of 256 keeps the two bytes apart: 26 and 63 add 26 + 16128 = 16154 to the
    // distance.
    hash = MixBits(hash, plane.dist + packed[0] + 256.0f * packed[1]);
  }
  return hash;
}

TEST(Windings, ResultsHaveTheSameBitsInEveryBuild) {
  const uint64_t checksum = GeometryChecksum(2024, 2000);
  std::printf("geometry checksum %016llx\n", static_cast<unsigned long long>(checksum));
  // Any change to the arithmetic, even in the last bit, gives another value. The constant has to
  // be replaced when such a change is intended.
  EXPECT_EQ(checksum, 0xcf87581bf98b7c2cull);
}

TEST(Windings, ManyThreadsGiveTheSameResults) {
  const uint64_t expected = GeometryChecksum(99, 300);
  // The results and the lists are sized before the threads start, and each thread touches only its
  // own index, so no lock is needed.
  std::vector<uint64_t> results(8);
  std::vector<WindingPtr> handedOver[8];
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; t++) {
    // t is captured by value because the loop goes on changing it while the threads run.
    threads.emplace_back([&, t] {
      results[t] = GeometryChecksum(99, 300);
      // Windings made here are released by the main thread.
      for (int i = 0; i < 500; i++) handedOver[t].push_back(BaseWindingForPlane(Vec3(0, 0, 1), float(i)));
    });
  }
  // Joining comes before the results are read and the lists cleared; until then the threads may
  // still be writing to them.
  for (std::thread& thread : threads) thread.join();
  for (int t = 0; t < 8; t++) EXPECT_EQ(results[t], expected) << "thread " << t;
  // Releases 4000 windings on a thread that did not allocate them.
  for (auto& list : handedOver) list.clear();
}

TEST(Windings, ClippingReusesBlocksInsteadOfTheHeap) {
  WindingPtr base = BaseWindingForPlane(Vec3(0, 0, 1), 0.0f);
  auto clipMany = [&] {
    for (int i = 0; i < 1000; i++) {
      WindingPtr front, back;
      ClipWinding(base.get(), Vec3(1, 0, 0), static_cast<float>(i), 0.1f, front, back);
      ClipWindingInPlace(front, Vec3(0, 1, 0), 0.0f, 0.1f);
    }
  };
  // A first run to fill the cache; the blocks it takes from the heap are not counted.
  clipMany();
  const long before = WindingHeapBlocks();
  // The same work again must be served wholly from cached blocks, which leaves the heap count
  // unchanged.
  clipMany();
  EXPECT_EQ(WindingHeapBlocks(), before);

  // The base winding is released first so that its block is in the cache when the pools are
  // emptied.
  base.reset();
  ResetWindingPools();  // cached blocks go back to the heap: the next one is new
  WindingPtr fresh = AllocWinding(3);
  EXPECT_EQ(WindingHeapBlocks(), before + 1);
}

#if defined(__SANITIZE_ADDRESS__)
// GCC defines a macro for the sanitizer, while Clang answers through __has_feature. That query
// sits in a nested #if because a preprocessor without it could not parse the call.
#define TEST_WITH_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TEST_WITH_ASAN 1
#endif
#endif

#if defined(TEST_WITH_ASAN)
// Cached blocks stay ours, so the sanitizer is told which points are not in use.
TEST(WindingsDeathTest, SanitizerSeesPointsPastTheCapacityAndAfterRelease) {
  // Runs the statement in a freshly started process instead of a bare fork, which matters because
  // an earlier test in this program starts threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        WindingPtr w = AllocWinding(5);
        volatile float x = w->p[5][0];
        (void)x;
      },
      "use-after-poison");
  // The block is cached after the reset, not returned to the heap, so the expected report is
  // use-after-poison rather than a heap error. The volatile variable keeps the read from being
  // optimised away.
  EXPECT_DEATH(
      {
        WindingPtr w = AllocWinding(5);
        Winding* raw = w.get();
        w.reset();
        volatile float x = raw->p[0][0];
        (void)x;
      },
      "use-after-poison");
}
#endif

}  // namespace
