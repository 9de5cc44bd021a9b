/*
 * Checks the vector, bounds, plane, packing and matrix functions against values worked out by
 * hand. Most tests walk a table of inputs and expected outputs, and two small helpers compare
 * vectors, one exactly and one within a tolerance. Exact comparison is used where rounding is part
 * of the contract, and the tolerance where sines, cosines or square roots enter. Several tests
 * pass the same object as input and output, so those functions have to finish reading their inputs
 * before they overwrite them.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "common/mathlib.h"

namespace {

// Compares with ==, so -0 matches 0 and a NaN matches nothing.
void ExpectVec(const Vec3& actual, const Vec3& expected, const char* what) {
  for (int i = 0; i < 3; i++) EXPECT_EQ(actual[i], expected[i]) << what << " component " << i;
}

// The tolerance is absolute and applies to each component separately, not to the length of the
// difference.
void ExpectNear(const Vec3& actual, const Vec3& expected, float tolerance, const char* what) {
  for (int i = 0; i < 3; i++) EXPECT_NEAR(actual[i], expected[i], tolerance) << what << " component " << i;
}

TEST(Mathlib, BasicOperationsFollowTheirFormulasAndAllowAliasing) {
  const Vec3 a(1, 2, 3), b(4, 5, 6);
  // 1*4 + 2*5 + 3*6 = 32.
  EXPECT_EQ(Vec3Dot(a, b), 32.0f);
  Vec3 out;
  Vec3Cross(a, b, out);
  ExpectVec(out, Vec3(-3, 6, -3), "cross");
  Vec3 x(1, 0, 0), y(0, 1, 0);
  Vec3Cross(x, y, x);  // out aliases a: x cross y is +z
  ExpectVec(x, Vec3(0, 0, 1), "aliased cross");
  Vec3AddScaled(a, 2.0f, b, out);
  ExpectVec(out, Vec3(9, 12, 15), "add scaled");
  Vec3 c = a;
  // All three vectors are the same object: c + (-1)*c has to give zero in each component.
  Vec3AddScaled(c, -1.0f, c, c);
  ExpectVec(c, Vec3(0, 0, 0), "aliased add scaled");
  Vec3Sub(a, b, out);
  Vec3Negate(out);
  ExpectVec(out, Vec3(3, 3, 3), "sub and negate");
}

TEST(Mathlib, DotRoundsEachProductBeforeTheSum) {
  // (1 + 2^-12)^2 rounds to 1 + 2^-11 in a float; a fused multiply-add would keep the 2^-24.
  const float a = 1.0f + std::ldexp(1.0f, -12);
  // The y product is minus the rounded square of a, so the sum cancels to exactly 0. Keeping the
  // unrounded square would leave 2^-24, about 6e-8.
  const Vec3 u(a, -(1.0f + std::ldexp(1.0f, -11)), 0.0f);
  const Vec3 v(a, 1.0f, 0.0f);
  EXPECT_EQ(Vec3Dot(u, v), 0.0f);
}

// The returned value is the length before scaling. A zero length leaves the output at zero instead
// of dividing by it. The input of 1e-30 falls in that group because its square, 1e-60, is far
// below the smallest float.
TEST(Mathlib, NormaliseKeepsZeroAndScalesTinyVectors) {
  struct Case {
    Vec3 in;
    Vec3 out;
    float length;
  } cases[] = {
      {Vec3(0, 0, 0), Vec3(0, 0, 0), 0.0f},
      {Vec3(0, 0, 0.000001f), Vec3(0, 0, 1), 0.000001f},
      {Vec3(3, 0, -4), Vec3(0.6f, 0, -0.8f), 5.0f},
      {Vec3(1e-30f, 0, 0), Vec3(0, 0, 0), 0.0f},  // squares underflow to 0: the length is 0
  };
  for (const Case& c : cases) {
    // Filled with nines so that a zero result shows the function wrote the output.
    Vec3 out(9, 9, 9);
    EXPECT_EQ(Vec3Normalise(c.in, out), c.length);
    ExpectVec(out, c.out, "normalised");
    Vec3 same = c.in;
    Vec3Normalise(same, same);
    ExpectVec(same, c.out, "normalised in place");
  }
  EXPECT_EQ(Vec3Length(Vec3(2, 3, 6)), 7.0f);
}

// Colours are divided by their largest component, which is also the return value: (2, 4, 1) / 4
// gives (0.5, 1, 0.25). A largest component of 0 cannot be divided by and gives white.
TEST(Mathlib, NormaliseColourMakesBlackWhite) {
  struct Case {
    Vec3 in;
    Vec3 out;
    float max;
  } cases[] = {
      {Vec3(0, 0, 0), Vec3(1, 1, 1), 0.0f},
      {Vec3(2, 4, 1), Vec3(0.5f, 1, 0.25f), 4.0f},
      {Vec3(-2, -4, -1), Vec3(2, 4, 1), -1.0f},  // the largest component is used even when negative
      {Vec3(3, 3, 3), Vec3(1, 1, 1), 3.0f},
  };
  for (const Case& c : cases) {
    Vec3 out;
    EXPECT_EQ(NormaliseColour(c.in, out), c.max);
    ExpectVec(out, c.out, "colour");
  }
}

// The tolerance of 0.001 is applied per axis. The last row differs by (0, -0.001, 0.0005), whose
// length is about 0.00112, and still counts as equal.
TEST(Mathlib, NearlyEqualCountsExactToleranceAsEqual) {
  struct Case {
    Vec3 a, b;
    int equal;
  } cases[] = {
      {Vec3(0, 0, 0), Vec3(0.001f, 0, 0), 1},
      {Vec3(0, 0, 0), Vec3(0.002f, 0, 0), 0},
      {Vec3(5, 5, 5), Vec3(5, 5, 5.01f), 0},
      {Vec3(0, 0, 0), Vec3(0, -0.001f, 0.0005f), 1},
  };
  for (const Case& c : cases) EXPECT_EQ(Vec3NearlyEqual(c.a, c.b), c.equal);
}

// Empty bounds are inside out, with mins above maxs, so the first point replaces both and no
// separate flag for emptiness is needed.
TEST(Mathlib, BoundsStartEmptyAndTakeTheFirstPoint) {
  Vec3 mins, maxs;
  ResetBounds(mins, maxs);
  ExpectVec(mins, Vec3(99999, 99999, 99999), "empty mins");
  ExpectVec(maxs, Vec3(-99999, -99999, -99999), "empty maxs");
  ExtendBounds(Vec3(5, -3, 2), mins, maxs);
  ExpectVec(mins, Vec3(5, -3, 2), "one point mins");
  ExpectVec(maxs, Vec3(5, -3, 2), "one point maxs");
  Bounds box;
  ResetBounds(box);
  // The overload taking a Bounds must behave like the one with two vectors. The corners mix both
  // points: x runs from 1 to 4, y from 2 to 8 and z from -2 to 7.
  ExtendBounds(Vec3(1, 8, -2), box);
  ExtendBounds(Vec3(4, 2, 7), box);
  ExpectVec(box.mins, Vec3(1, 2, -2), "two points mins");
  ExpectVec(box.maxs, Vec3(4, 8, 7), "two points maxs");
}

// Points that run clockwise seen from the front give a normal towards the viewer. The distance is
// the dot product of a point with that normal, so the second triangle at z = 7, facing down, has 7
// * -1 = -7.
TEST(Mathlib, PlaneThroughPoints) {
  PlaneEquation plane;
  ASSERT_EQ(PlaneThroughPoints(plane, Vec3(0, 0, 0), Vec3(0, 1, 0), Vec3(1, 0, 0)), 1);
  ExpectVec(plane.normal, Vec3(0, 0, 1), "normal");
  EXPECT_EQ(plane.dist, 0.0f);
  ASSERT_EQ(PlaneThroughPoints(plane, Vec3(0, 0, 7), Vec3(1, 0, 7), Vec3(0, 1, 7)), 1);
  ExpectVec(plane.normal, Vec3(0, 0, -1), "reversed order faces the other way");
  EXPECT_EQ(plane.dist, -7.0f);
  // Points on one line, or two equal points, span no plane and give 0 as the result.
  EXPECT_EQ(PlaneThroughPoints(plane, Vec3(0, 0, 0), Vec3(1, 1, 1), Vec3(2, 2, 2)), 0) << "collinear";
  EXPECT_EQ(PlaneThroughPoints(plane, Vec3(3, 3, 3), Vec3(3, 3, 3), Vec3(1, 0, 0)), 0) << "coincident";
}

// The sign of the normal does not matter, but its size must be exactly 1: the float just below 1
// is already NonAxial.
TEST(Mathlib, AxialPlaneTypeUsesNoTolerance) {
  struct Case {
    Vec3 normal;
    PlaneType type;
  } cases[] = {
      {Vec3(1, 0, 0), PlaneType::AxialX},
      {Vec3(-1, 0, 0), PlaneType::AxialX},
      {Vec3(0, -1, 0), PlaneType::AxialY},
      {Vec3(0, 0, 1), PlaneType::AxialZ},
      {Vec3(0.6f, 0, 0.8f), PlaneType::NonAxial},
      {Vec3(std::nextafter(1.0f, 0.0f), 0, 0), PlaneType::NonAxial},
      {Vec3(0, 0, std::nextafter(-1.0f, 0.0f)), PlaneType::NonAxial},
  };
  for (const Case& c : cases) EXPECT_EQ(AxialPlaneType(c.normal), c.type);
}

// Angles are scaled by 255/360 and truncated: acos(0.8) is 36.87 degrees, or 26.1 steps, which
// packs as 26. Straight down is 128 rather than the 127 that truncating 127.5 would give, so that
// pole does not follow the general formula.
TEST(Mathlib, PackNormalLatLongWrapsNegativeLongitudes) {
  struct Case {
    Vec3 normal;
    int latitude, longitude;
  } cases[] = {
      {Vec3(0, 0, 1), 0, 0},
      {Vec3(0, 0, -1), 128, 0},
      {Vec3(1, 0, 0), 63, 0},       // 90 degrees = 63.75 steps, truncated
      {Vec3(0, 1, 0), 63, 63},
      {Vec3(0, -1, 0), 63, 193},    // -63 keeps its low 8 bits
      {Vec3(-1, 0, 0), 63, 127},    // +180 degrees = 127.5 steps
      {Vec3(-1, -0.0f, 0), 63, 129},  // -180 degrees wraps to -127
      {Vec3(0.6f, 0, 0.8f), 26, 0},
      {Vec3(0, 2, 2), 0, 63},       // not unit length: acos is undefined and packs as 0
  };
  for (const Case& c : cases) {
    // The bytes start at 77, a value no row expects, so a byte left unwritten fails the test.
    uint8_t bytes[2] = {77, 77};
    PackNormalLatLong(c.normal, bytes);
    EXPECT_EQ(bytes[0], c.latitude) << c.normal[0] << " " << c.normal[1] << " " << c.normal[2];
    EXPECT_EQ(bytes[1], c.longitude) << c.normal[0] << " " << c.normal[1] << " " << c.normal[2];
  }
}

TEST(Mathlib, BuildTangentAxesGivesAnOrthonormalFrame) {
  const float third = 1.0f / std::sqrt(3.0f);
  const Vec3 forwards[] = {
      Vec3(0, 0, 1),          Vec3(1, 0, 0),          Vec3(0, -1, 0),         Vec3(0.6f, 0, 0.8f),
      Vec3(third, third, -third), Vec3(-third, -third, third),  // the rotated copy is parallel here
      Vec3(0.48f, 0.6f, -0.64f),
  };
  for (const Vec3& forward : forwards) {
    Vec3 right, up;
    BuildTangentAxes(forward, right, up);
    EXPECT_NEAR(Vec3Length(right), 1.0f, 1e-5f);
    EXPECT_NEAR(Vec3Length(up), 1.0f, 1e-5f);
    EXPECT_NEAR(Vec3Dot(right, forward), 0.0f, 1e-5f);
    EXPECT_NEAR(Vec3Dot(up, forward), 0.0f, 1e-5f);
    EXPECT_NEAR(Vec3Dot(right, up), 0.0f, 1e-5f);
  }
  // An ordinary input gives the rotated copy itself.
  Vec3 right, up;
  // The loop above would accept either sign for up. This case fixes it: up equals right cross
  // forward, which is (0, -1, 0).
  BuildTangentAxes(Vec3(0, 0, 1), right, up);
  ExpectVec(right, Vec3(1, 0, 0), "right");
  ExpectVec(up, Vec3(0, -1, 0), "up");
}

// The axis is chosen by magnitude: for (0, 0.8, -0.6) the x axis wins although -0.6 is the lowest
// signed value.
TEST(Mathlib, AnyPerpendicularUsesTheSmallestAxisLowestFirst) {
  struct Case {
    Vec3 v, out;
  } cases[] = {
      {Vec3(0, 0, 1), Vec3(1, 0, 0)},
      {Vec3(1, 0, 0), Vec3(0, 1, 0)},  // y and z tie: y wins
      {Vec3(0.6f, 0, 0.8f), Vec3(0, 1, 0)},
      {Vec3(0, 0.8f, -0.6f), Vec3(1, 0, 0)},
  };
  for (const Case& c : cases) {
    Vec3 out;
    AnyPerpendicular(out, c.v);
    ExpectVec(out, c.out, "perpendicular");
  }
  Vec3 out;
  AnyPerpendicular(out, Vec3(0.6f, 0.64f, 0.48f));  // z smallest
  EXPECT_NEAR(Vec3Dot(out, Vec3(0.6f, 0.64f, 0.48f)), 0.0f, 1e-6f);
  EXPECT_NEAR(Vec3Length(out), 1.0f, 1e-6f);
  Vec3 point(3, 4, 5);
  // The point's distance along the normal, 5, is subtracted along z, with input and output being
  // the same vector.
  RemoveNormalComponent(point, point, Vec3(0, 0, 1));
  ExpectVec(point, Vec3(3, 4, 0), "normal component removed");
}

TEST(Mathlib, Mat3MultiplyIsRowMajorAndAllowsAliasing) {
  Mat3 a, b, out;
  for (int i = 0; i < 9; i++) {
    a.m[i] = static_cast<float>(i + 1);
    b.m[i] = static_cast<float>(9 - i);
  }
  Mat3Multiply(a, b, out);
  // The first entry is row 0 of a times column 0 of b: 1*9 + 2*6 + 3*3 = 30.
  const float expected[9] = {30, 24, 18, 84, 69, 54, 138, 114, 90};
  for (int i = 0; i < 9; i++) EXPECT_EQ(out.m[i], expected[i]) << i;
  // Writing entries straight into a would spoil the rows still needed for later ones.
  Mat3Multiply(a, b, a);
  for (int i = 0; i < 9; i++) EXPECT_EQ(a.m[i], expected[i]) << "aliased " << i;
}

// The angle is in degrees. A turn of 120 degrees about the diagonal carries the x axis onto the y
// axis, and reversing the axis reverses the turn, as the fourth row shows.
TEST(Mathlib, RotateAboutAxisIsRightHanded) {
  const float third = 1.0f / std::sqrt(3.0f);
  struct Case {
    Vec3 axis, point;
    float degrees;
    Vec3 out;
  } cases[] = {
      {Vec3(0, 0, 1), Vec3(1, 0, 0), 90, Vec3(0, 1, 0)},
      {Vec3(1, 0, 0), Vec3(0, 1, 0), 90, Vec3(0, 0, 1)},
      {Vec3(0, 1, 0), Vec3(0, 0, 1), 90, Vec3(1, 0, 0)},
      {Vec3(0, 0, -1), Vec3(1, 0, 0), 90, Vec3(0, -1, 0)},
      {Vec3(third, third, third), Vec3(1, 0, 0), 120, Vec3(0, 1, 0)},
      {Vec3(0, 0, 1), Vec3(2, 3, 4), 0, Vec3(2, 3, 4)},
      {Vec3(0, 0, 1), Vec3(2, 3, 4), 180, Vec3(-2, -3, 4)},
  };
  for (const Case& c : cases) {
    Vec3 out;
    RotateAboutAxis(out, c.axis, c.point, c.degrees);
    ExpectNear(out, c.out, 1e-5f, "rotated");
  }
}

}  // namespace
