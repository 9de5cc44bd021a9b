// The plane table that every stage of the compile run indexes by plane
// number: creating plane pairs, snapping equations, and finding a plane
// within the equality tolerances.
#pragma once

#include <cstdint>

#include "common/mathlib.h"
#include "formats/bspfile.h"  // MAX_MAP_PLANES

// Planes come in pairs: n and n ^ 1 are the same plane facing opposite ways.
struct Plane {
  Vec3 normal;
  float dist = 0.0f;
  int type = 0;      // 0..2: normal is exactly +-X, +-Y, +-Z; 3: any other
  // Next plane number in the same hash bucket, -1 at the end; set when the
  // plane enters the table (zero before, so an empty table is zero pages).
  int hashNext = 0;
};

// Buckets of the hash on the snapped normal and distance.
constexpr int PLANE_HASH_BITS = 16;
constexpr int PLANE_HASHES = 1 << PLANE_HASH_BITS;

// All zeros when empty, so the table costs nothing at start-up: a run that
// never makes a plane never touches its pages.
struct PlaneTable {
  Plane planes[MAX_MAP_PLANES];
  int count = 0;
  // Each bucket's newest plane number + 1; 0 for an empty bucket.
  int hash[PLANE_HASHES] = {};
  // Looks every plane up by a walk of the whole table instead of the hash;
  // tests compare the two.
  bool plainSearch = false;
};

extern PlaneTable planeTable;

// Empties the table.
void ResetPlanes();

inline const Plane& PlaneAt(int planenum) { return planeTable.planes[planenum]; }

// Within 0.00001 on every normal component and 0.01 on the distance.
bool PlaneMatches(const Plane& plane, const Vec3& normal, float dist);
void SnapNormal(Vec3& normal);
void SnapPlaneEquation(Vec3& normal, float& dist);
// Appends a new pair; returns the number of the plane facing the way asked
// for, or -1 (with a message) when the normal is not a unit vector.
int FloatPlane(const Vec3& normal, float dist);
// The number of the (snapped) equation, creating its pair when it is new.
// When several planes match, the one taken is the first in the order of the
// table's earlier hash, so plane numbers stay as they were: by bands of 8
// units of |distance| (1024 bands, repeating), the band below the equation's
// first, then its own, then the one above, and newest first within a band.
int LookupPlane(const Vec3& normal, float dist);
// The plane of a brush side; -1 for collinear points.
int PlaneFromThreePoints(const Vec3& p0, const Vec3& p1, const Vec3& p2);
