// Pushing a model's draw surfaces down its tree to the leaves that can see
// them, and writing them into the drawsurfaces, drawverts and drawindexes lumps.
#pragma once

struct BspDrawSurface;
struct DrawSurface;
struct Entity;
struct Tree;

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
// Triangles of a planar face whose vertices are in the drawverts lump: a strip
// from the first rotation without thin triangles, else a fan around a new centre vertex.
void EmitPlanarIndexes(BspDrawSurface& out);
