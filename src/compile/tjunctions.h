// Closing cracks where the corner of one draw surface lies on the edge of
// another: every edge is put on a shared infinite edge line, every vertex on a
// line is recorded along it, and each planar surface gains the vertices that
// lie strictly inside its edges.
#pragma once

#include <cstdint>
#include <vector>

#include "common/mathlib.h"
#include "formats/bspfile.h"

struct DrawSurface;
struct Entity;

// The line table grows with the level; a line's number rides in a vertex's
// float lightmap coordinate, which holds every whole number up to 2^24.
constexpr int MAX_EDGE_LINES = 1 << 24;
constexpr int MAX_ORIGINAL_EDGES = 65536;
constexpr int MAX_SURFACE_VERTS = 256;

struct EdgePoint {
  float intercept;  // dot(xyz - origin, dir)
  Vec3 xyz;
};

// The intersection of two planes through origin whose normals are
// perpendicular to dir and to each other.
struct EdgeLine {
  PlaneEquation plane1;
  PlaneEquation plane2;
  Vec3 origin;  // the first vertex that made the line
  Vec3 dir;     // unit
  std::vector<EdgePoint> chain;  // ascending intercept, no two closer than 0.25
};

// A non-axial edge kept for the second pass. The vertices are the surface's
// own, so the second pass can record its line number in the first.
struct OriginalEdge {
  float length;
  DrawVert* a;
  DrawVert* b;
};

// Finds the lines that may hold a point without scanning them all. A line
// whose planes are exactly axial sits in a bucket keyed by its two plane
// offsets; any other line is entered in the cells of a grid over the points of
// the phase that its neighbourhood crosses. Every bucket lists lines in
// ascending index, so the lowest-numbered match is found first.
// Line lists by bucket key, in an open-addressed table: most look-ups find no
// bucket, and a miss here costs one probe of a flat array.
class LineBuckets {
 public:
  // The list of the key, or null when the key has none.
  const std::vector<int>* Find(uint64_t key) const;
  // The list of the key, made empty when the key has none.
  std::vector<int>& At(uint64_t key);
  // Room for that many keys without regrowth.
  void Reserve(size_t keys);

 private:
  size_t Slot(uint64_t key) const;
  void Grow(size_t slots);

  std::vector<uint64_t> keys_;
  std::vector<int> lists_;  // per slot: the index into lines_, -1 for an empty slot
  std::vector<std::vector<int>> lines_;
};

struct EdgeLineIndex {
  LineBuckets buckets;
  std::vector<int> generalLines;  // every line that is not axial
  std::vector<int> unplaced;      // lines not in the grid: searched for every point
  bool hasGrid = false;
  Vec3 gridMins;
  float cellSize = 0.0f;
  float tube = 0.0f;  // how far from a line a matching point may lie, with room for rounding
  int cells[3] = {0, 0, 0};
};

struct TJunctionState {
  std::vector<EdgeLine> lines;
  std::vector<OriginalEdge> originalEdges;
  EdgeLineIndex index;
  // Find lines by testing every one in order, as a reference for the index.
  bool linearSearch = false;
  // The most lines (MAX_EDGE_LINES; tests lower it to reach the end of the table).
  int lineLimit = MAX_EDGE_LINES;

  struct Scratch {
    std::vector<DrawVert> verts;
    std::vector<int> edges;  // the original edge each new vertex lies on
  } scratch;  // FixSurfaceJunctions' new vertex list

  int degenerateEdges = 0;
  int axialEdgeLines = 0;
  int nonAxialEdgeLines = 0;
  int vertsAdded = 0;
  int totalVerts = 0;
  int naturallyOrdered = 0;
  int rotatedOrders = 0;
  int cantOrder = 0;
  int brokenSurfaces = 0;  // printed as "broken (degenerate) edges removed"
  int unfixedSurfaces = 0;  // surfaces whose junctions would pass MAX_SURFACE_VERTS
};
extern TJunctionState tjunctionState;
// Empties the tables and counters; the search mode and the line limit are kept.
void ResetTJunctions();

// The line tables of the last phase, moved out of the state (the counters
// stay) so that the caller can free them where nothing waits for it.
struct TJunctionTables {
  std::vector<EdgeLine> lines;
  std::vector<OriginalEdge> originalEdges;
  EdgeLineIndex index;
};
TJunctionTables TakeTJunctionTables();

// The phase, over the model's draw surfaces.
void FixTJunctions(Entity* entity);
// The line holding the edge from a to b, made when none does; -1 for an edge
// shorter than 0.1 and, unless allowNonAxial, for a non-axial edge, which is
// kept for the second pass.
int AddEdge(DrawVert* a, DrawVert* b, bool allowNonAxial);
// Records the point on the line unless the line has a point within 0.25 of it.
void InsertPointOnEdge(const Vec3& point, EdgeLine& line);
// Inserts the points of each edge's line that lie inside it, and orders the
// vertices so that a fan from the first one has no empty triangles.
void FixSurfaceJunctions(DrawSurface& ds);
// Welds neighbouring vertices closer than 0.1; false when something was
// removed or the surface has fewer than 3 vertices.
bool FixBrokenSurface(DrawSurface& ds);

// Tells the index the box of every point the phase will look up, so non-axial
// lines go into its grid.
void SetEdgeLineBounds(const Vec3& mins, const Vec3& maxs);
// The lowest-numbered line that holds both points within 0.25 of its planes, or -1.
int FindEdgeLine(const Vec3& a, const Vec3& b);
