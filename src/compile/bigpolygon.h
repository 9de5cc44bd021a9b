// Convex polygons of any number of points. T-junction fixing can give a face
// more points along its edges than a winding holds; filtering such a face into
// the tree splits it with these, by exactly the rules of ClipWinding.
#pragma once

#include <optional>
#include <vector>

#include "common/mathlib.h"
#include "common/windings.h"

struct DrawSurface;

struct BigPolygon {
  std::vector<Vec3> points;  // clockwise seen from the front, as in a winding
};

// The vertex positions of a surface, however many.
BigPolygon PolygonFromDrawSurface(const DrawSurface& ds);
// The same points in a polygon, and back in a winding (fewer than 64 points).
BigPolygon PolygonFromWinding(const Winding& w);
WindingPtr WindingFromPolygon(const BigPolygon& polygon);

// Splits in by the plane into front and back pieces, either of which may be
// none; in is unchanged. Points within epsilon are on the plane; a polygon
// wholly on the plane goes to the back.
void ClipPolygon(const BigPolygon& in, const Vec3& normal, float dist, float epsilon, std::optional<BigPolygon>& front,
                 std::optional<BigPolygon>& back);
