/*
 * Finds the facets a light reaches by casting it as volumes: pyramids with their tip at the light,
 * or prisms along a sky light's direction. A volume floods from cluster to cluster through the
 * portals, and a facet or portal it meets splits it along planes through the edges. The piece
 * inside a facet's outline takes that facet as its end, while each piece outside gets a flood of
 * its own. When a piece's flood is over, FinishVolume lights the facet it ended on and, if that is
 * translucent, floods the piece again beyond it. Volumes and flood frames live in a scratch stack
 * per thread, which CastLight empties before each light.
 */
#include "vlight/volumes.h"

#include <algorithm>
#include <atomic>
#include <cmath>

#include "base/output.h"
#include "formats/bspfile.h"
#include "formats/shaders.h"
#include "common/windings.h"
#include "vlight/texels.h"

namespace {

// The most volume slots in use at once on one thread, over all threads so far.
std::atomic<int> deepestStack{0};

// Bit k is bit k & 63 of word k >> 6: bit 70 is bit 6 of word 1.
inline bool TestBit(const std::vector<uint64_t>& bits, int k) { return (bits[static_cast<size_t>(k) >> 6] >> (k & 63)) & 1u; }
inline void SetBit(std::vector<uint64_t>& bits, int k) { bits[static_cast<size_t>(k) >> 6] |= uint64_t(1) << (k & 63); }

// Signed: positive on the side the normal points to. The volume's end and side planes face inward,
// so a point inside is positive to each of them.
inline float Distance(const Vec3& p, const PlaneEquation& plane) { return Vec3Dot(p, plane.normal) - plane.dist; }

// One resumable level of the flood: where in its cluster's surfaces or
// portals it stands, so the walk needs no machine stack.
struct FloodFrame {
  int volume = 0;
  int cluster = 0;
  int firstPortal = 0;
  bool finishWhenDone = false;  // the volume's hit is lit when this flood ends
  bool ownsVolume = false;      // and its slot is then released
  int stage = 0;                // 0 surfaces, 1 portals
  int surfaceIndex = 0;
  int facetIndex = 0;
  // The bounding sphere of the present surface has been tested, which needs doing once for all its
  // facets.
  bool surfaceTested = false;
  int portalIndex = 0;
  int edge = -1;  // -1: no facet or portal under way
  // The light is behind the facet under way, so its points are taken in reverse and its plane is
  // negated when it becomes the end plane.
  bool lightBehind = false;
  // The facet under way, cut to the part in front of the end plane. It is kept here because the
  // edge splits yield to child floods between one edge and the next.
  FixedWinding w;
};

// Per work item: volumes live in slots taken and released in stack order.
struct CastScratch {
  // Slots from used upwards keep their storage for reuse. Growing the vector moves the volumes, so
  // a LightVolume reference must not be used after a TakeVolume.
  std::vector<LightVolume> volumes;
  int used = 0;
  // A push may move the frames, so the walkers fetch their frame by index again after each split.
  std::vector<FloodFrame> frames;
};

thread_local CastScratch scratch;

// Resets the flood's bookkeeping, but leaves kind, planes and points from the slot's last use for
// the caller to fill in. The bit sets are rounded up to whole words: 65 clusters take two.
int TakeVolume() {
  CastScratch& sc = scratch;
  if (sc.used == static_cast<int>(sc.volumes.size())) sc.volumes.emplace_back();
  LightVolume& v = sc.volumes[static_cast<size_t>(sc.used)];
  v.visitedClusters.assign((static_cast<size_t>(vlight.portalclusters) + 63) / 64, 0);
  v.doneFacets.assign((static_cast<size_t>(vlight.facetCount) + 63) / 64, 0);
  v.translucentCount = 0;
  v.hitSurface = -1;
  v.hitFacet = 0;
  const int slot = sc.used++;
  int deepest = deepestStack.load(std::memory_order_relaxed);
  // A failed exchange loads the present maximum into deepest, so the loop ends as soon as another
  // thread has stored a value at least as large.
  while (sc.used > deepest && !deepestStack.compare_exchange_weak(deepest, sc.used)) {
  }
  return slot;
}

LightVolume& VolumeAt(CastScratch& sc, int slot) { return sc.volumes[static_cast<size_t>(slot)]; }

void PushFlood(int volume, int cluster, int firstPortal, bool finish, bool owns) {
  CastScratch& sc = scratch;
  FloodFrame frame;
  frame.volume = volume;
  frame.cluster = cluster;
  frame.firstPortal = firstPortal;
  frame.finishWhenDone = finish;
  frame.ownsVolume = owns;
  frame.portalIndex = firstPortal;
  // StepSurfaces restarts a split piece with 0, so it scans the cluster's surfaces again and skips
  // those marked done. StepPortals passes the next portal's index, at least 1, because the
  // surfaces are finished by then.
  frame.stage = firstPortal == 0 ? 0 : 1;
  // FloodAndFinish sets this mark when the surface stage ends, a step that a frame starting at the
  // portals never takes.
  if (frame.stage == 1) SetBit(VolumeAt(sc, volume).visitedClusters, cluster);
  sc.frames.push_back(frame);
}

// The plane through an edge and the light, facing into the polygon.
PlaneEquation EdgePlane(const LightSource& light, const LightVolume& V, const Vec3& p0, const Vec3& p1) {
  // Which side counts as inside follows from the order of the points as the light sees them, which
  // is why StepSurfaces reverses a facet lit from behind. The parallel case is the same product
  // with the light infinitely far back along its direction: edge x -d equals d x edge.
  Vec3 edge, normal;
  Vec3Sub(p1, p0, edge);
  if (V.kind == 0) {
    Vec3 toLight;
    Vec3Sub(light.origin, p0, toLight);
    Vec3Cross(edge, toLight, normal);
  } else {
    Vec3Cross(light.normal, edge, normal);
  }
  Vec3Normalise(normal, normal);
  PlaneEquation plane;
  plane.normal = normal;
  plane.dist = Vec3Dot(normal, p0);
  return plane;
}

// Splits the frame's volume; a back piece gets a flood of its own, pushed
// above the frame. Returns the split result.
VolumeSplit SplitFrameVolume(int frameIndex, const PlaneEquation& plane, int next) {
  CastScratch& sc = scratch;
  // Plain numbers are copied out here, and the volume references are taken after TakeVolume, since
  // that call may move the volumes.
  const int vIndex = sc.frames[static_cast<size_t>(frameIndex)].volume;
  const int cluster = sc.frames[static_cast<size_t>(frameIndex)].cluster;
  const int backIndex = TakeVolume();
  LightVolume& V = VolumeAt(sc, vIndex);
  LightVolume& B = VolumeAt(sc, backIndex);
  const VolumeSplit result = VL_SplitLightVolume(V, B, plane, 0.1f);
  if (result != VOLUME_SPLIT) {
    // The new slot is still the topmost one, so lowering the count gives it back. The frame's
    // volume is unchanged in this case.
    sc.used--;
    return result;
  }
  // The split has filled in the back piece's points, side planes and count; the rest is inherited.
  // With the end plane and hit copied, the piece still lights the facet found so far if it meets
  // nothing nearer.
  B.startCluster = V.startCluster;
  B.endPlane = V.endPlane;
  B.farPlane = V.farPlane;
  B.kind = V.kind;
  B.hitSurface = V.hitSurface;
  B.hitFacet = V.hitFacet;
  B.translucentCount = V.translucentCount;
  std::copy(V.translucentFacets, V.translucentFacets + V.translucentCount, B.translucentFacets);
  std::copy(V.translucentSurfaces, V.translucentSurfaces + V.translucentCount, B.translucentSurfaces);
  B.visitedClusters = V.visitedClusters;
  // The facet being split on is already marked in this set, so the back piece, which lies outside
  // that facet, does not test it again.
  B.doneFacets = V.doneFacets;
  PushFlood(backIndex, cluster, next, true, true);
  return VOLUME_SPLIT;
}

bool SphereBehind(const Vec3& origin, float radius, const PlaneEquation& plane) {
  return Distance(origin, plane) < -radius;
}

// Part of the surface walk: true when the frame pushed a child and must yield.
bool StepSurfaces(int fi, const LightSource& light) {
  CastScratch& sc = scratch;
  const VLightSettings& set = vlight.settings;
  // The whole position is kept in the frame. After a child flood has run, the walk comes back here
  // and goes on with the next edge of the same facet.
  for (;;) {
    FloodFrame& frame = sc.frames[static_cast<size_t>(fi)];
    const LightCluster& cluster = vlight.clusters[static_cast<size_t>(frame.cluster)];
    if (frame.surfaceIndex >= cluster.surfaceCount) return false;
    const int s = vlight.clusterSurfaces[static_cast<size_t>(cluster.surfaceStart + frame.surfaceIndex)];
    const LitSurface* lit = vlight.litSurfaces[static_cast<size_t>(s)].get();
    // A surface without a LitSurface counts as having no facets and is stepped over.
    const int facetTotal = lit ? static_cast<int>(lit->facets.size()) : 0;
    if (frame.facetIndex >= facetTotal) {
      frame.surfaceIndex++;
      frame.facetIndex = 0;
      frame.surfaceTested = false;
      continue;
    }
    const Facet& facet = lit->facets[static_cast<size_t>(frame.facetIndex)];
    if (frame.edge < 0) {
      LightVolume& V = VolumeAt(sc, frame.volume);
      if (TestBit(V.doneFacets, facet.num)) {
        frame.facetIndex++;
        continue;
      }
      // Marked before the tests, as the answer holds for good: the volume only shrinks until
      // FinishVolume sends it on, and that clears the set.
      SetBit(V.doneFacets, facet.num);
      frame.lightBehind = false;
      if (V.kind == 0 && Vec3Dot(light.origin, facet.normal) - facet.dist < 0.0f) {
        if (!set.nobackfaceculling && !lit->shader->cullNone) {
          frame.facetIndex++;
          continue;
        }
        frame.lightBehind = true;
      }
      if (!frame.surfaceTested) {
        frame.surfaceTested = true;
        bool outside = SphereBehind(lit->sphereOrigin, lit->sphereRadius, V.endPlane);
        for (int i = 0; i < V.planeCount && !outside; i++)
          outside = SphereBehind(lit->sphereOrigin, lit->sphereRadius, V.sidePlanes[i]);
        // Marks the facets of the whole surface, so that it is also passed over when the flood
        // meets it again in another cluster.
        if (outside) {
          for (const Facet& f : lit->facets) SetBit(V.doneFacets, f.num);
          frame.facetIndex = facetTotal;
          continue;
        }
      }
      FixedWinding& w = frame.w;
      w.numpoints = facet.numpoints;
      for (int k = 0; k < facet.numpoints; k++)
        w.points[k] = facet.points[frame.lightBehind ? facet.numpoints - 1 - k : k];
      // This cut is kept in w: a part behind the present end plane is hidden by the nearer facet
      // and must not split the volume.
      PlaneSide side = VL_ChopWinding(w, V.endPlane.normal, V.endPlane.dist, 0.01f);
      bool skip = side == PlaneSide::Back || side == PlaneSide::On;
      if (!skip) {
        // The side planes cut a copy, used just to see whether anything is left. Cutting w itself
        // would add edges that lie on the volume's own sides, and each would cost a useless split.
        FixedWinding copy = w;
        for (int i = 0; i < V.planeCount && !skip; i++) {
          side = VL_ChopWinding(copy, V.sidePlanes[i].normal, V.sidePlanes[i].dist, 0.01f);
          skip = side == PlaneSide::Back || side == PlaneSide::On;
        }
      }
      if (skip) {
        frame.facetIndex++;
        continue;
      }
      frame.edge = 0;
    }
    // Split the volume along the facet's edges until it lies wholly in front of the facet.
    while (frame.edge < frame.w.numpoints) {
      FloodFrame& f = sc.frames[static_cast<size_t>(fi)];
      // The edge is counted before the split, so a frame that yields resumes with the following
      // one.
      const int e = f.edge++;
      const PlaneEquation plane =
          EdgePlane(light, VolumeAt(sc, f.volume), f.w.points[e], f.w.points[(e + 1) % f.w.numpoints]);
      const VolumeSplit result = SplitFrameVolume(fi, plane, 0);
      // What is left of the volume lies outside this edge and so misses the facet. Pieces split
      // off at earlier edges stay separate.
      if (result == VOLUME_BACK) {
        FloodFrame& g = sc.frames[static_cast<size_t>(fi)];
        g.edge = -1;
        g.facetIndex++;
        break;
      }
      if (result == VOLUME_SPLIT) return true;
    }
    FloodFrame& g = sc.frames[static_cast<size_t>(fi)];
    // A negative edge here means the loop above broke off because the volume missed the facet.
    if (g.edge < 0) continue;
    LightVolume& V = VolumeAt(sc, g.volume);
    // The volume now fits inside the facet's outline and ends on it. Later facets behind this
    // plane are skipped, and a nearer one takes its place, so the last hit recorded is the one to
    // light.
    V.endPlane.normal = facet.normal;
    V.endPlane.dist = facet.dist;
    if (g.lightBehind) {
      // Keeps the end plane facing the light, as the tests against it expect.
      Vec3Negate(V.endPlane.normal);
      V.endPlane.dist = -V.endPlane.dist;
    }
    V.hitSurface = s;
    V.hitFacet = g.facetIndex;
    g.edge = -1;
    g.facetIndex++;
  }
}

bool PortalOutsideVolume(const LightVolume& V, const LightPortal& portal) {
  if (portal.points.size() > MAX_POINTS_ON_FIXED_WINDING) return false;  // the edge splits decide alone
  FixedWinding w;
  // Each side plane cuts what the ones before it left over, so the portal counts as outside as
  // soon as nothing remains, even if no single plane has all of it behind.
  w.numpoints = static_cast<int>(portal.points.size());
  for (int k = 0; k < w.numpoints; k++) w.points[k] = portal.points[static_cast<size_t>(k)];
  for (int i = 0; i < V.planeCount; i++) {
    const PlaneSide side = VL_ChopWinding(w, V.sidePlanes[i].normal, V.sidePlanes[i].dist, 0.01f);
    if (side == PlaneSide::Back || side == PlaneSide::On) return true;
  }
  return false;
}

// Part of the portal walk: true when the frame pushed a child and must yield.
bool StepPortals(int fi, const LightSource& light) {
  CastScratch& sc = scratch;
  for (;;) {
    FloodFrame& frame = sc.frames[static_cast<size_t>(fi)];
    const LightCluster& cluster = vlight.clusters[static_cast<size_t>(frame.cluster)];
    if (frame.portalIndex >= static_cast<int>(cluster.portals.size())) return false;
    const LightPortal& portal =
        vlight.portals[static_cast<size_t>(cluster.portals[static_cast<size_t>(frame.portalIndex)])];
    const int count = static_cast<int>(portal.points.size());
    if (frame.edge < 0) {
      const LightVolume& V = VolumeAt(sc, frame.volume);
      bool skip = TestBit(V.visitedClusters, portal.cluster);
      const float lightDistance = Distance(light.origin, portal.plane);
      if (!skip && V.kind == 0 && lightDistance > 0.0f) skip = true;
      // Whatever lies beyond the end plane is hidden by the facet already hit. The sphere gives a
      // quick answer, and the points then settle it to within 0.01.
      if (!skip && SphereBehind(portal.sphereOrigin, portal.sphereRadius, V.endPlane)) skip = true;
      if (!skip) {
        bool anyFront = false;
        for (const Vec3& p : portal.points)
          if (Distance(p, V.endPlane) > -0.01f) anyFront = true;
        skip = !anyFront;
      }
      // A light less than 0.1 from the portal's plane sees the portal edge-on or sits in it, so
      // the cut test is left out and the edge splits decide.
      if (!skip && !(V.kind == 0 && std::fabs(lightDistance) < 0.1f)) skip = PortalOutsideVolume(V, portal);
      if (skip) {
        frame.portalIndex++;
        continue;
      }
      frame.edge = 0;
    }
    while (frame.edge < count) {
      FloodFrame& f = sc.frames[static_cast<size_t>(fi)];
      const int e = f.edge++;
      const PlaneEquation plane = EdgePlane(light, VolumeAt(sc, f.volume), portal.points[static_cast<size_t>(e)],
                                            portal.points[static_cast<size_t>((e + 1) % count)]);
      // The back piece lies outside this portal, and the portals before it have been dealt with,
      // so its flood starts at the next one.
      const VolumeSplit result = SplitFrameVolume(fi, plane, f.portalIndex + 1);
      if (result == VOLUME_BACK) {
        FloodFrame& g = sc.frames[static_cast<size_t>(fi)];
        g.edge = -1;
        g.portalIndex++;
        break;
      }
      if (result == VOLUME_SPLIT) return true;
    }
    FloodFrame& g = sc.frames[static_cast<size_t>(fi)];
    if (g.edge < 0) continue;
    // The volume fits through the portal: flood the next cluster with it, then go on here.
    g.edge = -1;
    g.portalIndex++;
    const int volume = g.volume;
    // The child works on the same slot and neither lights nor releases it. A hit or cut made in
    // the next cluster therefore also holds for the portals still to come here.
    PushFlood(volume, portal.cluster, 0, false, false);
    return true;
  }
}

// Lights the hit facet; a translucent one lets the volume flood on. True
// when a new flood of the volume was pushed.
bool FinishVolume(LightSource& light, int slot) {
  CastScratch& sc = scratch;
  LightVolume& V = VolumeAt(sc, slot);
  VL_LightSurfaceWithVolume(V.hitSurface, V.hitFacet, light, V);
  const ShaderInfo* shader = vlight.litSurfaces[static_cast<size_t>(V.hitSurface)]->shader;
  // Either flag lets the light through; with neither, the piece ends on this facet.
  if (!(shader->surfaceFlags & SURF_ALPHASHADOW) && !(shader->contentsFlags & CONTENTS_TRANSLUCENT)) return false;
  if (V.translucentCount >= MAX_TRANSLUCENT_FACETS)
    Error("A light volume went through more than %d translucent facets", MAX_TRANSLUCENT_FACETS);
  // Recorded so that light falling further on can be filtered by the facets it came through.
  V.translucentFacets[V.translucentCount] = V.hitFacet;
  V.translucentSurfaces[V.translucentCount] = V.hitSurface;
  V.translucentCount++;
  // Facets were also marked done for lying behind the old end plane, and these may be reached now.
  // Just the translucent facets already passed stay marked, or the volume would stop on them
  // again.
  std::fill(V.doneFacets.begin(), V.doneFacets.end(), 0);
  for (int i = 0; i < V.translucentCount; i++) {
    const LitSurface& lit = *vlight.litSurfaces[static_cast<size_t>(V.translucentSurfaces[i])];
    SetBit(V.doneFacets, lit.facets[static_cast<size_t>(V.translucentFacets[i])].num);
  }
  std::fill(V.visitedClusters.begin(), V.visitedClusters.end(), 0);
  // Gives the volume its full length back. The flood starts over from the light's cluster, but
  // within the sides the piece has been cut down to.
  V.endPlane = V.farPlane;
  V.hitSurface = -1;
  V.hitFacet = 0;
  PushFlood(slot, V.startCluster, 0, true, true);
  return true;
}

// Floods one volume to the end, finishing every piece that hits a facet.
void FloodAndFinish(LightSource& light, int slot) {
  CastScratch& sc = scratch;
  PushFlood(slot, VolumeAt(sc, slot).startCluster, 0, true, true);
  while (!sc.frames.empty()) {
    const int fi = static_cast<int>(sc.frames.size()) - 1;
    FloodFrame& frame = sc.frames[static_cast<size_t>(fi)];
    if (frame.stage == 0) {
      // True means a child frame was pushed, which has to finish before this one goes on.
      if (StepSurfaces(fi, light)) continue;
      FloodFrame& f = sc.frames[static_cast<size_t>(fi)];
      f.stage = 1;
      f.edge = -1;
      SetBit(VolumeAt(sc, f.volume).visitedClusters, f.cluster);
    }
    if (StepPortals(fi, light)) continue;
    const FloodFrame done = sc.frames.back();
    sc.frames.pop_back();
    // A flood entered through a portal shares its parent's volume, and the frame that started the
    // volume lights it.
    if (!done.finishWhenDone) continue;
    // The pushed flood has taken over the slot, so it must not be released here.
    if (VolumeAt(sc, done.volume).hitSurface >= 0 && FinishVolume(light, done.volume)) continue;
    // Pieces taken after this volume had their frames above it and are already released, so its
    // slot is the topmost.
    if (done.ownsVolume) sc.used--;
  }
}

// Plane i belongs to the edge from point i to point i + 1, the pairing that VL_SplitLightVolume
// relies on. The order of the points decides whether the planes face inward.
void SidePlanesThroughOrigin(LightVolume& V, const Vec3& origin) {
  for (int i = 0; i < V.planeCount; i++)
    PlaneThroughPoints(V.sidePlanes[i], origin, V.points[(i + 1) % V.planeCount], V.points[i]);
}

void CastVolume(LightSource& light, int slot, int cluster) {
  CastScratch& sc = scratch;
  LightVolume& V = VolumeAt(sc, slot);
  V.startCluster = cluster;
  // Kept because a hit replaces the end plane, and FinishVolume needs the original reach behind a
  // translucent facet. The caller must have set kind, points, side planes and end plane.
  V.farPlane = V.endPlane;
  FloodAndFinish(light, slot);
}

// Covers all directions with six four-sided pyramids, one per face of a cube around the light. The
// corners lie far out to give the splits their outline, while the end plane sets the reach:
// 1000000 photons with inverse square falloff end at 1000 units, with C at 65536.
void CastPointLight(LightSource& light, int cluster) {
  CastScratch& sc = scratch;
  const float dist = VolumeLength(light);
  const float C = std::max(65536.0f, dist);
  const float uv[4][2] = {{1, 1}, {1, -1}, {-1, -1}, {-1, 1}};
  for (int a = 0; a < 3; a++) {
    for (int s = -1; s <= 1; s += 2) {
      const int b = (a + 1) % 3;
      const int c = (a + 2) % 3;
      const int slot = TakeVolume();
      LightVolume& V = VolumeAt(sc, slot);
      V.kind = 0;
      V.planeCount = 4;
      for (int i = 0; i < 4; i++) {
        Vec3 offset;
        offset[a] = static_cast<float>(s);
        offset[b] = uv[i][0];
        offset[c] = uv[i][1];
        Vec3AddScaled(light.origin, C, offset, V.points[i]);
      }
      // Opposite cube faces are seen in opposite order from the light. Swapping two opposite
      // corners reverses the order, so the side planes face inward on both.
      if (s == 1) std::swap(V.points[0], V.points[2]);
      SidePlanesThroughOrigin(V, light.origin);
      Vec3 normal, through = light.origin;
      // The end plane faces back to the light: for +z, a light at the origin and dist 1000, the
      // normal is (0, 0, -1) and the plane's dist -1000, which puts the light 1000 in front.
      normal[a] = static_cast<float>(-s);
      through[a] += static_cast<float>(s) * dist;
      V.endPlane.normal = normal;
      V.endPlane.dist = Vec3Dot(normal, through);
      CastVolume(light, slot, cluster);
    }
  }
}

// One eight-sided pyramid stands in for the cone. For n = (0, 0, 1), 1000000 photons with inverse
// square falloff and radiusByDistance 0.125, the end plane is 2000 away, C is 4096 and R is 4096,
// which puts the corners 45 degrees off the axis.
void CastSpotLight(LightSource& light, int cluster) {
  CastScratch& sc = scratch;
  const float dist = VolumeLength(light);
  const float B = 2.0f * dist;
  const float C = std::max(4096.0f, B);
  const float R = C * 8.0f * light.radiusByDistance;
  const Vec3& n = light.normal;
  int axis = 2;
  // Takes the first axis that is not nearly parallel to n, as the cross product with a parallel
  // axis would vanish.
  for (int a = 0; a < 3; a++)
    if (n[a] > -0.9f && n[a] < 0.9f) {
      axis = a;
      break;
    }
  Vec3 e, q;
  e[axis] = 1.0f;
  Vec3Cross(n, e, q);
  Vec3Scale(q, R, q);
  const int slot = TakeVolume();
  LightVolume& V = VolumeAt(sc, slot);
  V.kind = 0;
  V.planeCount = 8;
  for (int i = 0; i < 8; i++) {
    Vec3 rotated;
    RotateAboutAxis(rotated, n, q, 22.5f + 45.0f * static_cast<float>(i));
    Vec3Add(rotated, light.origin, rotated);
    Vec3AddScaled(rotated, C, n, V.points[i]);
  }
  SidePlanesThroughOrigin(V, light.origin);
  Vec3 through;
  Vec3AddScaled(light.origin, B, n, through);
  V.endPlane.normal = Vec3(-n[0], -n[1], -n[2]);
  V.endPlane.dist = Vec3Dot(V.endPlane.normal, through);
  CastVolume(light, slot, cluster);
}

// Covers the half space in front of the surface with four three-sided pyramids, one per quadrant
// of its plane, that share the edge along the normal.
void CastSurfaceLight(LightSource& light, int cluster) {
  CastScratch& sc = scratch;
  const float dist = VolumeLength(light);
  const float C = std::max(4096.0f, dist);
  const Vec3& n = light.normal;
  int m = 0;
  // The two axes other than n's largest component are never parallel to n, so both cross products
  // give a direction in the surface's plane.
  for (int a = 1; a < 3; a++)
    if (std::fabs(n[a]) > std::fabs(n[m])) m = a;
  Vec3 e0, e1, t0, t1;
  e0[(m + 1) % 3] = 1.0f;
  e1[(m + 2) % 3] = 1.0f;
  Vec3Cross(n, e0, t0);
  Vec3Cross(n, e1, t1);
  Vec3 through;
  Vec3AddScaled(light.origin, dist, n, through);
  for (int f = -1; f <= 1; f += 2) {
    for (int g = -1; g <= 1; g += 2) {
      const int slot = TakeVolume();
      LightVolume& V = VolumeAt(sc, slot);
      V.kind = 0;
      V.planeCount = 3;
      Vec3 p0, p1;
      Vec3AddScaled(light.origin, static_cast<float>(f) * C, t0, p0);
      Vec3AddScaled(light.origin, static_cast<float>(g) * C, t1, p1);
      // Swapping the two corners in every other quadrant keeps the same turning order in all four.
      V.points[0] = f == g ? p0 : p1;
      V.points[1] = f == g ? p1 : p0;
      Vec3AddScaled(light.origin, C, n, V.points[2]);
      PlaneEquation plane;
      PlaneThroughPoints(plane, V.points[0], V.points[1], V.points[2]);
      // The light must lie in front of the end plane, inside its volume, as for point and spot volumes.
      if (Vec3Dot(light.origin, plane.normal) - Vec3Dot(through, plane.normal) < 0.0f) {
        std::swap(V.points[0], V.points[1]);
        PlaneThroughPoints(plane, V.points[0], V.points[1], V.points[2]);
      }
      // Takes the slant of the plane through the three corners, but moves it to cross the normal
      // at the light's reach.
      V.endPlane.normal = plane.normal;
      V.endPlane.dist = Vec3Dot(plane.normal, through);
      SidePlanesThroughOrigin(V, light.origin);
      CastVolume(light, slot, cluster);
    }
  }
}

// The points are the piece moved to the far end of the light's reach, and the sides run parallel
// to the direction. With linear falloff, 8000000 photons give a length of 1000.
void CastSkyPiece(LightSource& light, const FixedWinding& piece, int cluster) {
  CastScratch& sc = scratch;
  float L;
  if (light.distanceFalloff == 2)
    L = 65536.0f;
  else if (light.distanceFalloff == 1)
    L = light.photons * LINEAR_SCALE;
  else
    L = std::sqrt(light.photons);
  const Vec3& d = light.normal;
  const int slot = TakeVolume();
  LightVolume& V = VolumeAt(sc, slot);
  V.kind = 1;
  V.planeCount = piece.numpoints;
  for (int i = 0; i < piece.numpoints; i++) {
    Vec3AddScaled(piece.points[i], L, d, V.points[i]);
    Vec3 edge, normal;
    Vec3Sub(piece.points[(i + 1) % piece.numpoints], piece.points[i], edge);
    Vec3Cross(d, edge, normal);
    Vec3Normalise(normal, normal);
    V.sidePlanes[i].normal = normal;
    V.sidePlanes[i].dist = Vec3Dot(normal, piece.points[i]);
  }
  V.endPlane.normal = Vec3(-d[0], -d[1], -d[2]);
  V.endPlane.dist = Vec3Dot(V.endPlane.normal, V.points[0]);
  CastVolume(light, slot, cluster);
}

void CastSkyLight(LightSource& light) {
  if (bsp.numNodes == 0 || light.winding.numpoints < 3) return;
  std::vector<NodePiece> stack;
  stack.push_back({0, light.winding});
  while (!stack.empty()) {
    NodePiece piece = stack.back();
    stack.pop_back();
    if (piece.node < 0) {
      // A negative child is a leaf, stored as -1 - leaf: -1 is leaf 0 and -5 is leaf 4. Pieces in
      // leaves without a cluster cast nothing.
      const int cluster = bsp.leafs[-1 - piece.node].cluster;
      if (cluster >= 0) CastSkyPiece(light, piece.w, cluster);
      continue;
    }
    PushChildPieces(stack, piece);
  }
}

}  // namespace

// With inverse square falloff, photons / d^2 has dropped to 1 at this distance: 1000000 photons
// reach 1000 units.
float VolumeLength(const LightSource& light) {
  return light.distanceFalloff == 1 ? light.photons * LINEAR_SCALE : std::sqrt(light.photons);
}

int DeepestVolumeStack() { return deepestStack.load(); }

int LightLeaf(const Vec3& point) {
  if (bsp.numNodes == 0) return 0;
  int node = 0;
  // Nodes within the tolerance look in front first; the backs still to try wait here.
  std::vector<int> pending;
  for (;;) {
    if (node < 0) {
      const int leaf = -1 - node;
      // A leaf without a cluster is accepted when no other side is left to try. A point 0.05 in
      // front of a plane with solid there thus still finds an open leaf behind it.
      if (bsp.leafs[leaf].cluster != -1 || pending.empty()) return leaf;
      node = pending.back();
      pending.pop_back();
      continue;
    }
    const BspNode& n = bsp.nodes[node];
    const BspPlane& plane = bsp.planes[n.planenum];
    const float e = point[0] * plane.normal[0] + point[1] * plane.normal[1] + point[2] * plane.normal[2] - plane.distance;
    if (e > 0.1f) {
      node = n.child[0];
    } else if (e >= -0.1f) {
      pending.push_back(n.child[1]);
      node = n.child[0];
    } else {
      node = n.child[1];
    }
  }
}

// Sorting the far points is enough, because the cutting plane runs through the light or, for a sky
// volume, along its direction. V keeps the front piece, and it is changed only when the result is
// VOLUME_SPLIT.
VolumeSplit VL_SplitLightVolume(LightVolume& V, LightVolume& back, const PlaneEquation& plane, float epsilon) {
  const int n = V.planeCount;
  float dists[MAX_POINTS_ON_FIXED_WINDING + 1];
  PlaneSide sides[MAX_POINTS_ON_FIXED_WINDING + 1];
  int fronts = 0, backs = 0;
  for (int i = 0; i < n; i++) {
    const float d = Vec3Dot(V.points[i], plane.normal) - plane.dist;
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
  // A volume with all its points on the plane counts as in front.
  if (backs == 0) return VOLUME_FRONT;
  if (fronts == 0) return VOLUME_BACK;
  // The first entry is repeated at the end, so that sides[i + 1] also works for the closing edge.
  dists[n] = dists[0];
  sides[n] = sides[0];
  PlaneEquation flipped;
  flipped.normal = Vec3(-plane.normal[0], -plane.normal[1], -plane.normal[2]);
  flipped.dist = -plane.dist;

  Vec3 frontPoints[MAX_POINTS_ON_FIXED_WINDING];
  PlaneEquation frontPlanes[MAX_POINTS_ON_FIXED_WINDING];
  int frontCount = 0, backCount = 0;
  bool overflow = false;
  // Each point is stored with the plane of the edge that leaves it in its piece.
  auto add = [&](Vec3* points, PlaneEquation* planes, int& count, const Vec3& p, const PlaneEquation& edgePlane) {
    if (count >= MAX_POINTS_ON_FIXED_WINDING) {
      overflow = true;
      return;
    }
    points[count] = p;
    planes[count] = edgePlane;
    count++;
  };
  // With points 0 and 1 in front and 2 and 3 behind, edges 1-2 and 3-0 are cut at A and B. The
  // front piece becomes 0, 1, A, B with the new plane on edge A-B; the back piece becomes A, 2, 3,
  // B with the flipped plane on edge B-A.
  for (int i = 0; i < n && !overflow; i++) {
    const Vec3& p = V.points[i];
    const PlaneSide side = sides[i];
    const PlaneSide next = sides[i + 1];
    if (side == PlaneSide::On) {
      add(frontPoints, frontPlanes, frontCount, p, next == PlaneSide::Back ? plane : V.sidePlanes[i]);
      add(back.points, back.sidePlanes, backCount, p, next == PlaneSide::Front ? flipped : V.sidePlanes[i]);
      continue;
    }
    if (side == PlaneSide::Front) add(frontPoints, frontPlanes, frontCount, p, V.sidePlanes[i]);
    if (side == PlaneSide::Back) add(back.points, back.sidePlanes, backCount, p, V.sidePlanes[i]);
    if (next == PlaneSide::On || next == side) continue;
    Vec3 mid;
    PlaneCrossing(p, V.points[(i + 1) % n], dists[i], dists[i + 1], plane.normal, plane.dist, mid);
    if (side == PlaneSide::Front) {
      add(frontPoints, frontPlanes, frontCount, mid, plane);
      add(back.points, back.sidePlanes, backCount, mid, V.sidePlanes[i]);
    } else {
      add(frontPoints, frontPlanes, frontCount, mid, V.sidePlanes[i]);
      add(back.points, back.sidePlanes, backCount, mid, flipped);
    }
  }
  // V has not been written yet, so the caller carries on with the uncut volume.
  if (overflow) {
    Print("WARNING: VL_SplitLightVolume -> MAX_POINTS_ON_FIXED_WINDING overflowed\n");
    return VOLUME_FRONT;
  }
  back.planeCount = backCount;
  V.planeCount = frontCount;
  std::copy(frontPoints, frontPoints + frontCount, V.points);
  std::copy(frontPlanes, frontPlanes + frontCount, V.sidePlanes);
  return VOLUME_SPLIT;
}

void CastLight(LightSource& light) {
  CastScratch& sc = scratch;
  // Starts from an empty stack whatever this thread cast before; the storage is kept.
  sc.frames.clear();
  sc.used = 0;
  if (light.kind == VL_SKY_LIGHT) {
    CastSkyLight(light);
    return;
  }
  // Lifts the origin off the surface so that the leaf in front of it is looked up. The change
  // stays in the light, so a second cast would lift it again.
  if (light.kind == VL_SURFACE_LIGHT) Vec3AddScaled(light.origin, 0.1f, light.normal, light.origin);
  const int leaf = LightLeaf(light.origin);
  const int cluster = bsp.numLeafs > 0 ? bsp.leafs[leaf].cluster : -1;
  // A light outside the portal file's clusters has no place to flood from and would index past the
  // cluster tables, so it is counted as in solid and casts nothing.
  if (cluster < 0 || cluster >= vlight.portalclusters) {
    light.inSolid = true;
    vlight.lightsInSolid.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  if (light.kind == VL_SPOT_LIGHT)
    CastSpotLight(light, cluster);
  else if (light.kind == VL_SURFACE_LIGHT)
    CastSurfaceLight(light, cluster);
  else
    CastPointLight(light, cluster);
}
