/*
 * Cuts fixed-size polygons by planes, and builds on that the clipping against a brush and the step
 * down the level's tree. Each cut first sorts the points into front, back and on; only a polygon
 * with points strictly on both sides is rebuilt, in local pieces copied out on success. The brush
 * clip keeps cutting what is still inside and hands out what each side cuts off. The tree step
 * makes one cut by a node's plane and queues the result on the caller's stack.
 */
#include "vlight/fixedwinding.h"

#include "base/output.h"
#include "common/windings.h"
#include "formats/bspfile.h"

namespace {

// The spare entry repeats point 0, so the edge from the last point can read i + 1 even with 48
// points. Classify only adds to the counts, so each cut needs a fresh PointSides.
struct PointSides {
  float dists[MAX_POINTS_ON_FIXED_WINDING + 1];
  PlaneSide sides[MAX_POINTS_ON_FIXED_WINDING + 1];
  int fronts = 0;
  int backs = 0;
};

void Classify(const FixedWinding& w, const Vec3& normal, float dist, float epsilon, PointSides& c) {
  for (int i = 0; i < w.numpoints; i++) {
    const float d = Vec3Dot(w.points[i], normal) - dist;
    c.dists[i] = d;
    // Points within epsilon, bounds included, count for neither side, so a polygon that barely
    // touches the plane is not cut into slivers.
    if (d > epsilon) {
      c.sides[i] = PlaneSide::Front;
      c.fronts++;
    } else if (d < -epsilon) {
      c.sides[i] = PlaneSide::Back;
      c.backs++;
    } else {
      c.sides[i] = PlaneSide::On;
    }
  }
  c.dists[w.numpoints] = c.dists[0];
  c.sides[w.numpoints] = c.sides[0];
}

// Appends unless the piece is full; false then, and nothing is written.
bool Append(FixedWinding& piece, const Vec3& point) {
  if (piece.numpoints >= MAX_POINTS_ON_FIXED_WINDING) return false;
  piece.points[piece.numpoints++] = point;
  return true;
}

// Builds the front piece, and the back piece when back is given; false on overflow.
bool BuildPieces(const FixedWinding& w, const Vec3& normal, float dist, const PointSides& c, FixedWinding& front,
                 FixedWinding* back) {
  // The pieces are emptied before w is read, so neither may be w itself.
  front.numpoints = 0;
  if (back) back->numpoints = 0;
  const int n = w.numpoints;
  for (int i = 0; i < n; i++) {
    const Vec3& p1 = w.points[i];
    const PlaneSide side = c.sides[i];
    if (side == PlaneSide::On) {
      if (!Append(front, p1) || (back && !Append(*back, p1))) return false;
      continue;
    }
    if (side == PlaneSide::Front && !Append(front, p1)) return false;
    if (side == PlaneSide::Back && back && !Append(*back, p1)) return false;
    const PlaneSide next = c.sides[i + 1];
    // An On endpoint is itself the cut, so only an edge between strictly front and strictly back
    // needs a new point. A square with distances -1, 3, 3, -1 has two such edges, and each piece
    // gets 4 points.
    if (next == PlaneSide::On || next == side) continue;
    Vec3 mid;
    // Unlike dists and sides, points has no repeat of point 0, so the last edge wraps here.
    PlaneCrossing(p1, w.points[i + 1 < n ? i + 1 : 0], c.dists[i], c.dists[i + 1], normal, dist, mid);
    if (!Append(front, mid) || (back && !Append(*back, mid))) return false;
  }
  return true;
}

}  // namespace

PlaneSide VL_SplitWinding(FixedWinding& w, FixedWinding& back, const Vec3& normal, float dist, float epsilon) {
  PointSides c;
  Classify(w, normal, dist, epsilon, c);
  // A polygon with no points comes out as On.
  if (c.backs == 0) return c.fronts == 0 ? PlaneSide::On : PlaneSide::Front;
  if (c.fronts == 0) return PlaneSide::Back;
  FixedWinding front;
  FixedWinding piece;
  // Built in locals, because a failure halfway must leave w and back as they were. Cutting one
  // corner off a triangle leaves 4 points, so repeated cuts can reach the limit.
  if (!BuildPieces(w, normal, dist, c, front, &piece)) {
    Print("WARNING: VL_SplitWinding -> MAX_POINTS_ON_FIXED_WINDING overflowed\n");
    return PlaneSide::Front;
  }
  w = front;
  back = piece;
  return PlaneSide::Cross;
}

PlaneSide VL_ChopWinding(FixedWinding& w, const Vec3& normal, float dist, float epsilon) {
  PointSides c;
  Classify(w, normal, dist, epsilon, c);
  if (c.backs == 0) return c.fronts == 0 ? PlaneSide::On : PlaneSide::Front;
  if (c.fronts == 0) return PlaneSide::Back;
  FixedWinding front;
  if (!BuildPieces(w, normal, dist, c, front, nullptr)) {
    Print("WARNING: VL_ChopWinding -> MAX_POINTS_ON_FIXED_WINDING overflowed\n");
    return PlaneSide::Front;
  }
  w = front;
  return PlaneSide::Cross;
}

int VL_ChopWindingWithBrush(const FixedWinding& w, const BspBrush& brush, FixedWinding* out, int maxOut) {
  FixedWinding inside = w;
  FixedWinding outside;
  int count = 0;
  for (int k = 0; k < brush.sideCount; k++) {
    const BspBrushSide& side = bsp.brushSides[brush.sideStart + k];
    const BspPlane& plane = bsp.planes[side.planenum];
    // Flipped so that the brush's inner side is the front: inside keeps what is behind the side's
    // own plane, outside gets what is beyond it.
    const Vec3 normal(-plane.normal[0], -plane.normal[1], -plane.normal[2]);
    const PlaneSide result = VL_SplitWinding(inside, outside, normal, -plane.distance, 0.1f);
    if (result == PlaneSide::Front) continue;
    // The remainder lies beyond this side or on it, so no part of w is within the brush. The
    // pieces cut so far are dropped and w is returned whole.
    if (result == PlaneSide::Back || result == PlaneSide::On) {
      if (maxOut < 1) return 0;
      out[0] = w;
      return 1;
    }
    if (count >= maxOut) {
      Print("WARNING: VL_ChopWindingWithBrush: more than %d windings\n", maxOut);
      return 0;
    }
    // Later sides cut only the remainder, so the pieces do not overlap.
    out[count++] = outside;
  }
  return count;
}

float FixedWindingArea(const FixedWinding& w) {
  Winding view;
  view.numpoints = w.numpoints;
  view.maxpoints = MAX_POINTS_ON_FIXED_WINDING;
  // The view borrows w's points, so it must not be freed or kept.
  view.p = const_cast<Vec3*>(w.points);
  return AreaOfWinding(&view);
}

void PushChildPieces(std::vector<NodePiece>& stack, const NodePiece& piece) {
  const BspNode& node = bsp.nodes[piece.node];
  const BspPlane& plane = bsp.planes[node.planenum];
  FixedWinding front = piece.w;
  FixedWinding back;
  const PlaneSide side =
      VL_SplitWinding(front, back, Vec3(plane.normal[0], plane.normal[1], plane.normal[2]), plane.distance, 0.1f);
  if (side == PlaneSide::Front) {
    stack.push_back({node.child[0], front});
  } else if (side == PlaneSide::Back) {
    // Without a Cross the split leaves its first argument alone, so front still holds the whole
    // polygon here.
    stack.push_back({node.child[1], front});
  } else if (side == PlaneSide::On) {
    stack.push_back({node.child[1], front});
    stack.push_back({node.child[0], front});
  } else {
    stack.push_back({node.child[1], back});
    stack.push_back({node.child[0], front});
  }
}
