// The volume lighter's fixed-size polygon and its three clipping operations.
// A FixedWinding is a plain value: copied freely, never allocated on its own.
#pragma once

#include <vector>

#include "common/mathlib.h"

constexpr int MAX_POINTS_ON_FIXED_WINDING = 48;

struct FixedWinding {
  int numpoints = 0;
  // Points past numpoints are never read; leaving them unset keeps the many
  // windings the walks make from zeroing 576 bytes each.
  union {
    Vec3 points[MAX_POINTS_ON_FIXED_WINDING];
  };
  FixedWinding() {}
};

struct BspBrush;

// Splits w by the plane: w keeps the front piece, back receives the back piece
// on Cross. Returns On when every point is on the plane, Front, Back or Cross.
// A piece that would need more than 48 points warns and gives Front, w unchanged.
PlaneSide VL_SplitWinding(FixedWinding& w, FixedWinding& back, const Vec3& normal, float dist, float epsilon);
// The same, building only the front piece, which replaces w on Cross.
PlaneSide VL_ChopWinding(FixedWinding& w, const Vec3& normal, float dist, float epsilon);
// Writes the pieces of w outside the brush (its sides in the level's tables)
// to out, at most maxOut; returns their count (0 when w lies inside).
int VL_ChopWindingWithBrush(const FixedWinding& w, const BspBrush& brush, FixedWinding* out, int maxOut);
// Area of the fan from point 0.
float FixedWindingArea(const FixedWinding& w);

// A piece of a winding on its way down the level's tree: a node still to
// split by, or below 0 the leaf -1 - node.
struct NodePiece {
  int node;
  FixedWinding w;
};
// Splits the piece by its node's plane and pushes what lies on each side onto
// the stack, the front piece on top, so pieces reach the leaves front first.
void PushChildPieces(std::vector<NodePiece>& stack, const NodePiece& piece);
