#include "compile/planes.h"

#include <cmath>
#include <cstdint>
#include <cstring>

#include "base/output.h"

constinit PlaneTable planeTable;

namespace {

constexpr float kNormalEpsilon = 0.00001f;
constexpr float kDistEpsilon = 0.01f;

// Cells of the hash: a normal component in steps of 1 / 16384, a distance in
// steps of 1 / 8, each centred on its whole value so that axial normals and
// whole distances lie mid-cell. A plane matching an equation lies in the
// equation's cell or, near a cell's edge, in the neighbouring one.
constexpr double kNormalScale = 16384.0;
constexpr double kDistScale = 8.0;
// Beyond this a distance has its own cell (floats that far apart are whole
// numbers, and only equal ones match); non-finite ones never match.
constexpr double kLargestCellDist = 1.0e9;

struct CellCoord {
  int64_t cell;
  int neighbour;  // -1 or +1 when a match may lie in the cell beside, else 0
};

CellCoord CoordOf(double value, double scale, double epsilon) {
  const double scaled = value * scale + 0.5;
  // Only finite normals of unit length match; anything else gets one cell.
  if (!(std::fabs(scaled) < 1.0e15)) return CellCoord{0, 0};
  const double cell = std::floor(scaled);
  const double within = scaled - cell;
  // Twice the tolerance, so rounding never hides a neighbour.
  const double reach = 2.0 * epsilon * scale;
  CellCoord coord{static_cast<int64_t>(cell), 0};
  if (within < reach)
    coord.neighbour = -1;
  else if (within > 1.0 - reach)
    coord.neighbour = 1;
  return coord;
}

CellCoord DistCoord(float dist) {
  if (!(std::fabs(static_cast<double>(dist)) < kLargestCellDist)) {
    // One cell for all: a match there is an equal float.
    return CellCoord{std::isfinite(dist) ? (dist > 0.0f ? INT64_MAX : INT64_MIN) : 0, 0};
  }
  return CoordOf(dist, kDistScale, kDistEpsilon);
}

uint32_t CellBucket(int64_t x, int64_t y, int64_t z, int64_t d) {
  uint64_t h = static_cast<uint64_t>(x) * 0x9E3779B97F4A7C15ull;
  h ^= static_cast<uint64_t>(y) + 0xC2B2AE3D27D4EB4Full + (h << 6) + (h >> 2);
  h ^= static_cast<uint64_t>(z) + 0x165667B19E3779F9ull + (h << 6) + (h >> 2);
  h ^= static_cast<uint64_t>(d) + 0x27D4EB2F165667C5ull + (h << 6) + (h >> 2);
  h ^= h >> 29;
  h *= 0xBF58476D1CE4E5B9ull;
  h ^= h >> 32;
  return static_cast<uint32_t>(h) & (PLANE_HASHES - 1);
}

uint32_t BucketOfPlane(const Vec3& normal, float dist) {
  return CellBucket(CoordOf(normal[0], kNormalScale, kNormalEpsilon).cell,
                    CoordOf(normal[1], kNormalScale, kNormalEpsilon).cell,
                    CoordOf(normal[2], kNormalScale, kNormalEpsilon).cell, DistCoord(dist).cell);
}

void AddPlaneToHash(int planenum) {
  Plane& p = planeTable.planes[planenum];
  const uint32_t h = BucketOfPlane(p.normal, p.dist);
  p.hashNext = planeTable.hash[h] - 1;
  planeTable.hash[h] = planenum + 1;
}

// The band of the earlier hash; a distance outside the int range goes to
// band 0 instead of an undefined conversion.
int DistanceBand(float dist) {
  float a = fabsf(dist);
  if (!(a < 2147483520.0f)) return 0;
  return (static_cast<int>(a) / 8) & 1023;
}

// The earlier hash's order of two matching planes, for an equation in band:
// true when a comes first.
bool ComesFirst(int a, int b, int band) {
  const int rankA = (DistanceBand(planeTable.planes[a].dist) - band + 1) & 1023;
  const int rankB = (DistanceBand(planeTable.planes[b].dist) - band + 1) & 1023;
  if (rankA != rankB) return rankA < rankB;
  return a > b;
}

int PlainSearch(const Vec3& normal, float dist) {
  const int band = DistanceBand(dist);
  int found = -1;
  for (int n = 0; n < planeTable.count; n++)
    if (PlaneMatches(planeTable.planes[n], normal, dist) && (found < 0 || ComesFirst(n, found, band))) found = n;
  return found;
}

int HashSearch(const Vec3& normal, float dist) {
  CellCoord coords[4];
  for (int i = 0; i < 3; i++) coords[i] = CoordOf(normal[i], kNormalScale, kNormalEpsilon);
  coords[3] = DistCoord(dist);
  const int band = DistanceBand(dist);
  int found = -1;
  // Every combination of each coordinate's cell and, where a match may lie
  // across the edge, its neighbour.
  for (int pick = 0; pick < 16; pick++) {
    int64_t cell[4];
    bool used = true;
    for (int i = 0; i < 4 && used; i++) {
      const bool across = (pick >> i) & 1;
      if (across && !coords[i].neighbour) used = false;
      cell[i] = coords[i].cell + (across ? coords[i].neighbour : 0);
    }
    if (!used) continue;
    const uint32_t h = CellBucket(cell[0], cell[1], cell[2], cell[3]);
    for (int n = planeTable.hash[h] - 1; n != -1; n = planeTable.planes[n].hashNext)
      if (PlaneMatches(planeTable.planes[n], normal, dist) && (found < 0 || ComesFirst(n, found, band))) found = n;
  }
  return found;
}

}  // namespace

void ResetPlanes() {
  planeTable.count = 0;
  std::memset(planeTable.hash, 0, sizeof(planeTable.hash));
}

bool PlaneMatches(const Plane& plane, const Vec3& normal, float dist) {
  return fabsf(plane.normal[0] - normal[0]) < kNormalEpsilon && fabsf(plane.normal[1] - normal[1]) < kNormalEpsilon &&
         fabsf(plane.normal[2] - normal[2]) < kNormalEpsilon && fabsf(plane.dist - dist) < kDistEpsilon;
}

void SnapNormal(Vec3& normal) {
  for (int i = 0; i < 3; i++) {
    if (fabsf(normal[i] - 1.0f) < kNormalEpsilon) {
      normal = Vec3();
      normal[i] = 1.0f;
      return;
    }
    if (fabsf(normal[i] - -1.0f) < kNormalEpsilon) {
      normal = Vec3();
      normal[i] = -1.0f;
      return;
    }
  }
}

void SnapPlaneEquation(Vec3& normal, float& dist) {
  SnapNormal(normal);
  float rounded = floorf(dist + 0.5f);
  if (fabsf(dist - rounded) < kDistEpsilon) dist = rounded;
}

int FloatPlane(const Vec3& normal, float dist) {
  if (Vec3Length(normal) < 0.5f) {
    Print("FloatPlane: bad normal\n");
    return -1;
  }
  if (planeTable.count + 2 > MAX_MAP_PLANES) Error("MAX_MAP_PLANES");

  Plane p;
  p.normal = normal;
  p.dist = dist;
  p.type = static_cast<int>(AxialPlaneType(normal));
  p.hashNext = -1;
  Plane q = p;
  Vec3Negate(q.normal);
  q.dist = -dist;

  int n = planeTable.count;
  int answer;
  // The even plane of an axial pair faces the positive axis.
  if (p.type < 3 && (normal[0] < 0.0f || normal[1] < 0.0f || normal[2] < 0.0f)) {
    planeTable.planes[n] = q;
    planeTable.planes[n + 1] = p;
    answer = n + 1;
  } else {
    planeTable.planes[n] = p;
    planeTable.planes[n + 1] = q;
    answer = n;
  }
  AddPlaneToHash(n);
  AddPlaneToHash(n + 1);
  planeTable.count += 2;
  return answer;
}

int LookupPlane(const Vec3& normalIn, float distIn) {
  Vec3 normal = normalIn;
  float dist = distIn;
  SnapPlaneEquation(normal, dist);
  const int found = planeTable.plainSearch ? PlainSearch(normal, dist) : HashSearch(normal, dist);
  if (found >= 0) return found;
  return FloatPlane(normal, dist);
}

int PlaneFromThreePoints(const Vec3& p0, const Vec3& p1, const Vec3& p2) {
  Vec3 a, b, normal;
  Vec3Sub(p0, p1, a);
  Vec3Sub(p2, p1, b);
  Vec3Cross(a, b, normal);
  Vec3Normalise(normal, normal);
  float dist = Vec3Dot(p0, normal);
  return LookupPlane(normal, dist);
}
