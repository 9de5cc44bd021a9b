// Polygons of any size split exactly as windings are, and faces with more
// points than a winding holds split into the pieces expected.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>

#include "base/output.h"
#include "compile/bigpolygon.h"
#include "compile/surfaces.h"

namespace {

bool SamePoints(const Winding* w, const std::optional<BigPolygon>& p) {
  if (!w || !p) return !w && !p;
  return static_cast<size_t>(w->numpoints) == p->points.size() &&
         std::memcmp(w->p, p->points.data(), sizeof(Vec3) * p->points.size()) == 0;
}

// A convex polygon of n points on a circle in a random plane; some points are
// snapped to whole units so planes pass exactly through them.
BigPolygon RandomPolygon(std::mt19937& random, int n) {
  std::uniform_real_distribution<float> unit(-1.0f, 1.0f);
  Vec3 normal(unit(random), unit(random), unit(random));
  if (random() % 3 == 0) normal = Vec3(0, 0, 1);
  Vec3Normalise(normal, normal);
  Vec3 right, up;
  BuildTangentAxes(normal, right, up);
  const Vec3 centre(unit(random) * 100, unit(random) * 100, unit(random) * 100);
  const float radius = 10.0f + 90.0f * (unit(random) + 1.0f);
  BigPolygon polygon;
  for (int i = 0; i < n; i++) {
    const float angle = -2.0f * MathPi * static_cast<float>(i) / static_cast<float>(n);
    Vec3 p;
    Vec3AddScaled(centre, radius * std::cos(angle), right, p);
    Vec3AddScaled(p, radius * std::sin(angle), up, p);
    if (random() % 4 == 0)
      for (int k = 0; k < 3; k++) p[k] = std::floor(p[k] + 0.5f);
    polygon.points.push_back(p);
  }
  return polygon;
}

// ClipWinding sizes its pieces for four more points than the input, so it
// splits windings of up to 59 points.
TEST(BigPolygonTest, SplitsLikeClipWinding) {
  std::mt19937 random(7);
  std::uniform_real_distribution<float> unit(-1.0f, 1.0f);
  int splits = 0, whole = 0, refused = 0;
  for (int round = 0; round < 4000; round++) {
    const int n = 3 + static_cast<int>(random() % 57);
    const BigPolygon polygon = RandomPolygon(random, n);
    WindingPtr w = WindingFromPolygon(polygon);
    Vec3 normal;
    float dist;
    const Vec3& through = polygon.points[random() % polygon.points.size()];
    switch (random() % 3) {
      case 0:  // an axial plane through a point, either way round
        normal = Vec3(0, 0, 0);
        normal[random() % 3] = random() % 2 ? 1.0f : -1.0f;
        dist = Vec3Dot(through, normal) + static_cast<float>(random() % 3) - 1.0f;
        break;
      case 1:  // a slanted plane through a point
        normal = Vec3(unit(random), unit(random), unit(random));
        Vec3Normalise(normal, normal);
        dist = Vec3Dot(through, normal);
        break;
      default:  // the polygon's own plane
        PlaneOfWinding(w.get(), normal, dist);
        break;
    }
    const float epsilon = random() % 2 ? PlaneSideEpsilon : 0.0f;
    WindingPtr wf, wb;
    try {
      ClipWinding(w.get(), normal, dist, epsilon, wf, wb);
    } catch (const FatalError&) {
      refused++;  // rounded points off their own plane cross it more than the estimate allows
      continue;
    }
    std::optional<BigPolygon> pf, pb;
    ClipPolygon(polygon, normal, dist, epsilon, pf, pb);
    ASSERT_TRUE(SamePoints(wf.get(), pf)) << round;
    ASSERT_TRUE(SamePoints(wb.get(), pb)) << round;
    (wf && wb) ? splits++ : whole++;
  }
  EXPECT_GT(splits, 1000);
  EXPECT_GT(whole, 1000);
  EXPECT_LT(refused, 100);
}

// A floor edge touched by 70 corners of the faces beside it, as T-junction
// fixing leaves it: 74 points, split across the middle.
TEST(BigPolygonTest, AFaceOf74PointsSplitsIntoTwoHalves) {
  ResetSurfaces();
  DrawSurface& ds = AllocDrawSurface();
  auto add = [&](float x, float y) {
    DrawVert v{};
    v.position[0] = x;
    v.position[1] = y;
    ds.verts.push_back(v);
  };
  for (int i = 0; i <= 71; i++) add(static_cast<float>(8 * i), 0.0f);  // the long edge, 70 inner points
  add(568.0f, 64.0f);
  add(0.0f, 64.0f);
  const BigPolygon polygon = PolygonFromDrawSurface(ds);
  ASSERT_EQ(polygon.points.size(), 74u);

  std::optional<BigPolygon> front, back;
  ClipPolygon(polygon, Vec3(1, 0, 0), 284.0f, PlaneSideEpsilon, front, back);
  ASSERT_TRUE(front && back);
  // x = 284 is not a corner: each half has 37 corners and the two crossing points.
  EXPECT_EQ(front->points.size(), 37u + 2u);
  EXPECT_EQ(back->points.size(), 37u + 2u);
  for (const Vec3& p : front->points) EXPECT_GE(p[0], 284.0f);
  for (const Vec3& p : back->points) EXPECT_LE(p[0], 284.0f);

  // A plane through a corner puts that corner on both pieces, with the one crossing point.
  ClipPolygon(polygon, Vec3(-1, 0, 0), -280.0f, PlaneSideEpsilon, front, back);
  ASSERT_TRUE(front && back);
  EXPECT_EQ(front->points.size(), 38u);
  EXPECT_EQ(back->points.size(), 39u);

  // Wholly on one side, or on the plane: the polygon itself, to the back when on it.
  ClipPolygon(polygon, Vec3(0, 0, 1), -5.0f, PlaneSideEpsilon, front, back);
  EXPECT_TRUE(front && !back);
  EXPECT_EQ(front->points.size(), 74u);
  ClipPolygon(polygon, Vec3(0, 0, 1), 0.0f, PlaneSideEpsilon, front, back);
  EXPECT_TRUE(!front && back);
  ResetSurfaces();
}

}  // namespace
