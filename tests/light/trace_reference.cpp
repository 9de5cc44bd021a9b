/*
 * Traces a segment through the level's node tree, collects the open leaves it crosses from start
 * to end, then tests the draw surfaces listed in those leaves facet by facet. ReferenceTrace owns
 * one Walk that the steps share: Segment has to run first because it fills openLeafs, and the
 * surface steps then update the same result. The point query goes down the same tree without a
 * Walk. Both read the global level tables, so a level must be in place before the call.
 */
#include "light/trace_reference.h"

#include <cmath>
#include <vector>

#include "formats/bspfile.h"
#include "formats/shaders.h"
#include "light/lightsettings.h"

namespace {

// State of one trace. direction and length are set only after the tree walk, and tested has one
// flag per draw surface, so a surface listed in several leaves is tested once.
struct Walk {
  Vec3 start, end, direction;
  float length = 0.0f;
  TraceResult result;
  std::vector<int> openLeafs;
  std::vector<char> tested;
};

float PlaneDistance(const BspPlane& plane, const Vec3& p) {
  const Vec3 normal(plane.normal[0], plane.normal[1], plane.normal[2]);
  const PlaneType type = AxialPlaneType(normal);
  if (type != PlaneType::NonAxial) {
    const int axis = static_cast<int>(type);
    return normal[axis] * p[axis] - plane.distance;
  }
  return Vec3Dot(p, normal) - plane.distance;
}

// A level without nodes is a single leaf: child -1 decodes to leaf -(-1 + 1) = 0.
int RootChild() { return bsp.numNodes > 0 ? 0 : -1; }

// Returns true at the first opaque leaf, with hit at the point where the segment enters it. The
// near side is walked first, so openLeafs stays in order from start to end and holds nothing
// beyond that leaf.
bool Segment(Walk& walk, int child, const Vec3& a, const Vec3& b) {
  if (child < 0) {
    const int leaf = -(child + 1);
    if (bsp.leafs[leaf].cluster == -1) {
      walk.result.hit = a;
      walk.result.blocked = 1;
      return true;
    }
    walk.openLeafs.push_back(leaf);
    return false;
  }
  const BspNode& node = bsp.nodes[child];
  const BspPlane& plane = bsp.planes[node.planenum];
  const float front = PlaneDistance(plane, a);
  const float back = PlaneDistance(plane, b);
  // An end up to 0.1 behind the plane still counts as in front, so distances 5 and -0.05 give no
  // split. A segment lying in the plane takes the front child, because this test comes first.
  if (front >= -0.1f && back >= -0.1f) return Segment(walk, node.child[0], a, b);
  if (front < 0.1f && back < 0.1f) return Segment(walk, node.child[1], a, b);
  // Here one end is at least 0.1 in front and the other more than 0.1 behind, so the divisor is
  // never zero. Distances 30 and -10 give f = 30 / 40 = 0.75.
  const int side = front < 0 ? 1 : 0;
  const float f = front / (front - back);
  Vec3 delta, mid;
  Vec3Sub(b, a, delta);
  Vec3AddScaled(a, f, delta, mid);
  if (Segment(walk, node.child[side], a, mid)) return true;
  return Segment(walk, node.child[side ^ 1], mid, b);
}

void Filter(Walk& walk, const ShaderInfo& shader, const TraceFacet& facet, const Vec3& p) {
  if (!(shader.surfaceFlags & (SURF_ALPHASHADOW | SURF_LIGHTFILTER)) || shader.imageWidth == 0) {
    walk.result.filter = Vec3(0, 0, 0);
    walk.result.opaque = 1;
    return;
  }
  int column, row;
  FacetTexel(facet, shader, p, column, row);
  const uint8_t* texel = shader.imagePixels + 4 * (row * shader.imageWidth + column);
  if (shader.surfaceFlags & SURF_LIGHTFILTER)
    for (int c = 0; c < 3; c++) walk.result.filter[c] *= texel[c] / 255.0f;
  // Alpha 255 lets nothing through; alpha 51 leaves (255 - 51) / 255 = 0.8 of the light.
  if (shader.surfaceFlags & SURF_ALPHASHADOW)
    for (int c = 0; c < 3; c++) walk.result.filter[c] *= (255 - texel[3]) / 255.0f;
}

void FacetTest(Walk& walk, const ShaderInfo& shader, const TraceFacet& facet) {
  if (facet.boundaryCount < 3) return;
  const float d1 = Vec3Dot(walk.start, facet.plane.normal) - facet.plane.dist;
  const float d2 = Vec3Dot(walk.end, facet.plane.normal) - facet.plane.dist;
  // A trace that starts or ends within one unit of the facet's plane ignores it, so a surface does
  // not shadow points lying on it.
  if ((-1 < d1 && d1 < 1) || (-1 < d2 && d2 < 1)) return;
  // Aims at the point 0.1 in front of the plane, from whichever side the trace comes: d1 = 10 and
  // d2 = -10 give 9.9 / 20 = 0.495.
  const float f = (d1 - 0.1f) / (d1 - d2);
  if (f <= 0 || f >= walk.result.hitFraction) return;
  Vec3 delta, p;
  Vec3Sub(walk.end, walk.start, delta);
  Vec3AddScaled(walk.start, f, delta, p);
  for (int i = 0; i < facet.boundaryCount; i++)
    if (Vec3Dot(p, facet.boundaries[i].normal) - facet.boundaries[i].dist > 0.1f) return;
  // A filtering facet leaves hitFraction alone, so the trace goes on to what lies behind it.
  if (shader.surfaceFlags & (SURF_ALPHASHADOW | SURF_LIGHTFILTER)) {
    Filter(walk, shader, facet, p);
    return;
  }
  walk.result.filter = Vec3(0, 0, 0);
  walk.result.hitFraction = f;
  walk.result.opaque = 1;
}

void SurfaceTestOf(Walk& walk, const SurfaceTest& test) {
  Vec3 v;
  Vec3Sub(test.origin, walk.start, v);
  const float t = Vec3Dot(v, walk.direction);
  // Skips surfaces whose bounding sphere lies beyond either end: with length 100 and radius 10, t
  // = 115 and t = -12 are rejected and t = 105 goes on.
  if (t > walk.length + test.radius || t < -test.radius) return;
  Vec3 nearest;
  Vec3AddScaled(walk.start, t, walk.direction, nearest);
  Vec3Sub(test.origin, nearest, v);
  if (Vec3Length(v) > test.radius) return;
  for (const TraceFacet& facet : test.facets) {
    FacetTest(walk, *test.shader, facet);
    if (walk.result.opaque) return;
  }
}

bool InSolid(int child, const Vec3& p) {
  if (child < 0) return bsp.leafs[-(child + 1)].cluster == -1;
  const BspNode& node = bsp.nodes[child];
  const float d = PlaneDistance(bsp.planes[node.planenum], p);
  if (d > 0) return InSolid(node.child[0], p);
  if (d < 0) return InSolid(node.child[1], p);
  // A point exactly on the plane belongs to both sides and is solid if either side is.
  return InSolid(node.child[0], p) || InSolid(node.child[1], p);
}

}  // namespace

TraceResult ReferenceTrace(const Vec3& start, const Vec3& end, bool testAll, bool patchShadows,
                           ReferenceCount* count) {
  ReferenceCount ignored;
  if (!count) count = &ignored;
  *count = ReferenceCount();
  Walk walk;
  walk.start = start;
  walk.end = end;
  walk.result.hit = end;
  const bool solid = Segment(walk, RootChild(), start, end);
  // An opaque leaf ends the trace before surfaces are looked at, unless testAll is set; counted
  // then stays false.
  if (lightSettings.nosurf || (solid && !testAll)) return walk.result;
  count->counted = true;
  Vec3 delta;
  Vec3Sub(end, start, delta);
  walk.length = Vec3Normalise(delta, walk.direction);
  walk.tested.assign(bsp.numDrawSurfaces, 0);
  for (const int leaf : walk.openLeafs) {
    const BspLeaf& l = bsp.leafs[leaf];
    for (int i = 0; i < l.leafSurfaceCount; i++) {
      const int surface = bsp.leafSurfaces[l.leafSurfaceStart + i];
      if (walk.tested[surface]) continue;
      walk.tested[surface] = 1;
      const SurfaceTest* test = SurfaceTestFor(surface);
      if (test && (!test->patch || patchShadows)) {
        count->surfaces++;
        SurfaceTestOf(walk, *test);
      }
      if (walk.result.opaque) break;
    }
    // Later leaves lie farther along the segment, so a hit in this one ends the search.
    if (walk.result.hitFraction < 1 || walk.result.opaque) {
      walk.result.blocked = 1;
      break;
    }
  }
  Vec3AddScaled(start, walk.result.hitFraction, delta, walk.result.hit);
  return walk.result;
}

int ReferencePointInSolid(const Vec3& point) { return InSolid(RootChild(), point) ? 1 : 0; }
