// Pushing a model's draw surfaces down its tree to the leaves that can see
// them, and writing them into the drawsurfaces, drawverts and drawindexes lumps.
#pragma once

#include <vector>

struct BspDrawSurface;
struct DrawSurface;
struct Entity;
struct Tree;
struct Vec3;

constexpr int MAX_INDICES = 1024;  // indexes of one planar face

struct FilterState {
  int emittedSurfaces = 0;
  int references = 0;
  int stripFaces = 0;
  int fanFaces = 0;
};
extern FilterState filterState;
void ResetFilter();

void FilterDrawsurfsIntoTree(Entity* entity, Tree* tree);
// A flare surface for a face whose shader names a flare shader.
DrawSurface& CreateFlareSurface(const DrawSurface& face);
// Triangles over the corners 0 .. n-1 of a convex polygon as a strip: from the
// first rotation whose n - 2 triangles are all wide enough (edge cross product
// of length 10 at least). Appends their corner numbers and returns true, or
// returns false when every rotation has a thin triangle. More than MAX_INDICES
// indexes are fatal. Planar faces and terrain polygons share it.
bool StripPolygon(int n, const Vec3* positions, std::vector<int>& corners);
// Triangles of a planar face whose vertices are in the drawverts lump: a strip
// from the first rotation without thin triangles, else a fan around a new centre vertex.
void EmitPlanarIndexes(BspDrawSurface& out);
