// Windings: convex polygons in space, stored as an ordered list of points.
//
// Points run clockwise seen from the front of their plane, so the plane
// through points 0, 1, 2 is (p2 - p0) x (p1 - p0); edge i runs from point i to
// point (i+1) mod numpoints. Every winding knows its capacity and every write
// through these functions is checked against it.
//
// Ownership: functions that make a winding return a WindingPtr, which frees it
// once. Blocks come from per-thread free lists, so allocating and freeing is
// safe from many threads and clipping in hot loops does not reach the heap.
#pragma once

#include <memory>

#include "common/mathlib.h"

constexpr int MAX_POINTS_ON_WINDING = 64;  // an allocation may ask for at most 63 points
constexpr int FreedWindingMark = static_cast<int>(0xdeaddeadu);  // numpoints of a released winding
constexpr float MAX_WORLD_COORD = 65536.0f;

// A Winding may also describe storage its caller owns (set p, maxpoints and
// numpoints) for the functions that only read it; never free such a winding.
struct Winding {
  int numpoints;  // points in use
  int maxpoints;  // capacity: p has this many entries
  Vec3* p;        // the corners, in order (storage lives in the same block)

  Winding() = default;
  Winding(const Winding&) = delete;  // p points into the block: copy with DuplicateWinding
  Winding& operator=(const Winding&) = delete;
};

void FreeWinding(Winding* w);
struct WindingDeleter {
  void operator()(Winding* w) const { FreeWinding(w); }
};
// The owning handle; release() hands the raw winding to code that frees it with FreeWinding.
using WindingPtr = std::unique_ptr<Winding, WindingDeleter>;

// New winding with room for n points, all zero and numpoints 0; fatal if n < 0 or n >= 64.
WindingPtr AllocWinding(int n);
// Releases w (null is ignored); fatal "FreeWinding: freed a freed winding" on a second free.
void FreeWinding(Winding* w);
// Appends one point; fatal when the winding is full.
void AddPointToWinding(Winding* w, const Vec3& point);
// New winding holding a copy of count points.
WindingPtr WindingFromPoints(const Vec3* points, int count);
// Prints each point as "(%5.1f, %5.1f, %5.1f)\n".
void PrintWinding(const Winding* w);

// A clockwise square on the plane, 131072 units on a side.
WindingPtr BaseWindingForPlane(const Vec3& normal, float dist);
// Splits in by the plane into new front and back pieces (either may come back null); in is unchanged.
// Points within epsilon are on the plane; a winding wholly on the plane goes to the back.
void ClipWinding(const Winding* in, const Vec3& normal, float dist, float epsilon, WindingPtr& front,
                 WindingPtr& back);
// Replaces w by its front piece: unchanged when nothing is behind, null when nothing is in front.
void ClipWindingInPlace(WindingPtr& w, const Vec3& normal, float dist, float epsilon);
// Front piece with epsilon PlaneSideEpsilon; consumes w; may return null.
WindingPtr ClipWindingFront(WindingPtr w, const Vec3& normal, float dist);
// Where the edge p1-p2, whose ends lie at d1 and d2 on opposite sides, crosses
// the plane; coordinates on an axial plane are snapped exactly. Every split of
// a polygon uses it, so polygons of any size split to the same points.
inline void PlaneCrossing(const Vec3& p1, const Vec3& p2, float d1, float d2, const Vec3& normal, float dist,
                          Vec3& mid) {
  const float t = d1 / (d1 - d2);
  for (int j = 0; j < 3; j++) {
    if (normal[j] == 1.0f)
      mid[j] = dist;
    else if (normal[j] == -1.0f)
      mid[j] = -dist;
    else
      mid[j] = p1[j] + t * (p2[j] - p1[j]);
  }
}
// Front, Back, On (every point within 0.1) or Cross.
PlaneSide SideOfWinding(const Winding* w, const Vec3& normal, float dist);
// Area of the fan from point 0; 0 for fewer than 3 points.
float AreaOfWinding(const Winding* w);
// Box of the points, from the empty box.
void BoundsOfWinding(const Winding* w, Vec3& mins, Vec3& maxs);
// Average of the points; fatal for a winding without points.
void CentreOfWinding(const Winding* w, Vec3& centre);
// Plane through points 0, 1, 2 (no test for a degenerate result); fatal for fewer than 3 points.
void PlaneOfWinding(const Winding* w, Vec3& normal, float& dist);
// New winding with the same points and capacity numpoints.
WindingPtr DuplicateWinding(const Winding* w);
// New winding with the points in reverse order.
WindingPtr FlipWinding(const Winding* w);
// Grows the convex hull (null: becomes a copy of w) by w's points; normal is their common plane's.
void GrowHullByWinding(const Winding* w, WindingPtr& hull, const Vec3& normal);
// Returns only for a valid winding; otherwise fatal with what is wrong.
void CheckWinding(const Winding* w);
// Removes points whose two edges run on in nearly the same direction, in place.
void DropColinearPoints(Winding* w);

// Blocks the allocator has taken from the heap so far (tests and benchmarks).
long WindingHeapBlocks();
// Returns this thread's and the shared cached blocks to the heap. Only while no
// other thread uses windings (tests).
void ResetWindingPools();
