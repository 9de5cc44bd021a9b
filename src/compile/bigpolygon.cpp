/*
 * Converts convex polygons between draw surfaces, windings and point vectors, and splits them by a
 * plane. The split first sorts the points by their distance to the plane, then either hands the
 * whole polygon to one side or walks its edges and builds both pieces at once. The pieces stay in
 * locals until the walk ends and only then replace the outputs.
 */
#include "compile/bigpolygon.h"

#include "compile/surfaces.h"

BigPolygon PolygonFromDrawSurface(const DrawSurface& ds) {
  BigPolygon polygon;
  polygon.points.reserve(ds.verts.size());
  for (const DrawVert& v : ds.verts) polygon.points.emplace_back(v.position[0], v.position[1], v.position[2]);
  return polygon;
}

BigPolygon PolygonFromWinding(const Winding& w) {
  BigPolygon polygon;
  polygon.points.assign(w.p, w.p + w.numpoints);
  return polygon;
}

WindingPtr WindingFromPolygon(const BigPolygon& polygon) {
  return WindingFromPoints(polygon.points.data(), static_cast<int>(polygon.points.size()));
}

void ClipPolygon(const BigPolygon& in, const Vec3& normal, float dist, float epsilon, std::optional<BigPolygon>& front,
                 std::optional<BigPolygon>& back) {
  const std::vector<Vec3>& p = in.points;
  const size_t n = p.size();
  // Distances and sides of every point, the first repeated after the last.
  std::vector<float> dists(n + 1);
  std::vector<PlaneSide> sides(n + 1);
  size_t fronts = 0, backs = 0;
  for (size_t i = 0; i < n; i++) {
    const float d = Vec3Dot(p[i], normal) - dist;
    dists[i] = d;
    if (d > epsilon) {
      sides[i] = PlaneSide::Front;
      fronts++;
    } else if (d < -epsilon) {
      sides[i] = PlaneSide::Back;
      backs++;
    } else {
      sides[i] = PlaneSide::On;
    }
  }
  // The repeated entry lets the closing edge, from the last point to point 0, read sides[i + 1]
  // like the others.
  dists[n] = n > 0 ? dists[0] : 0.0f;
  sides[n] = n > 0 ? sides[0] : PlaneSide::On;

  // The outputs are set last: either may hold in.
  std::optional<BigPolygon> f, b;
  // An empty polygon has no front points either, so it also goes to the back.
  if (fronts == 0) {
    b = in;
  } else if (backs == 0) {
    f = in;
  } else {
    f.emplace();
    b.emplace();
    f->points.reserve(n + 4);
    b->points.reserve(n + 4);
    for (size_t i = 0; i < n; i++) {
      const Vec3& p1 = p[i];
      const PlaneSide side = sides[i];
      if (side == PlaneSide::On) {
        f->points.push_back(p1);
        b->points.push_back(p1);
        continue;
      }
      if (side == PlaneSide::Front) f->points.push_back(p1);
      if (side == PlaneSide::Back) b->points.push_back(p1);
      const PlaneSide next = sides[i + 1];
      // Only an edge between strict front and back makes a new point: ends at 3 and -1 cross at t
      // = 3 / 4. An On neighbour is added on its own turn instead.
      if (next == PlaneSide::On || next == side) continue;
      Vec3 mid;
      PlaneCrossing(p1, p[i + 1 < n ? i + 1 : 0], dists[i], dists[i + 1], normal, dist, mid);
      f->points.push_back(mid);
      b->points.push_back(mid);
    }
  }
  front = std::move(f);
  back = std::move(b);
}
