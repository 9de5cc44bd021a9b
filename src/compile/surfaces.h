// The compile run's draw surfaces: brush faces clipped into the tree, patches,
// model triangles and terrain, before they are filtered into the leaves and
// written to the level file. Also the culling, clipping and subdivision of
// brush faces that make the planar ones.
#pragma once

#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "common/mathlib.h"
#include "common/windings.h"
#include "compile/brushes.h"
#include "compile/planes.h"
#include "formats/bspfile.h"

struct Entity;
struct ShaderInfo;
struct Tree;
struct TreeNode;

// Releases the windings of a side that a surface owns (the flipped copy of a
// fog side), then the side.
struct OwnedSideDeleter {
  void operator()(BrushSide* side) const;
};
using OwnedSidePtr = std::unique_ptr<BrushSide, OwnedSideDeleter>;

struct DrawSurface {
  ShaderInfo* shaderInfo = nullptr;
  Brush* mapBrush = nullptr;    // brush faces: the map brush the face came from
  BrushSide* side = nullptr;    // brush faces: the side (may be ownedSide)
  OwnedSidePtr ownedSide;       // a side made for this surface alone (the back of a fog face)
  int fogNum = -1;

  int lightmapNum = 0;
  int lightmapX = 0, lightmapY = 0;
  int lightmapWidth = 0, lightmapHeight = 0;

  std::vector<DrawVert> verts;
  std::vector<int> indexes;  // triangle models and terrain

  int planeNum = -1;  // -1 none; -2 a flat patch
  Vec3 lightmapOrigin;       // a flare: its position
  Vec3 lightmapVecs[3];      // s step, t step, normal; a flare: colour, -, normal
  Plane plane{};             // copy of the plane record of a planar surface
  int32_t planarPatchIndexes[6] = {};  // a flat patch: its two lightmap vectors as float bits

  int nextSameShader = -1;   // lightmap layout: next surface of the same shader group
  float lightmapScale = 0.0f;  // patches
  int sampleSize = 0;

  int patch = 0;
  int patchWidth = 0, patchHeight = 0;
  int miscModel = 0;  // a triangle soup
  int flare = 0;

  int numVerts() const { return static_cast<int>(verts.size()); }
};

// The table of one compile run. Its storage is reserved at its full capacity
// once, so references to surfaces stay valid while it grows.
struct SurfaceState {
  std::vector<DrawSurface> surfaces;
  int hiddenFacesCulled = 0;
  int coincidentFacesCulled = 0;
  std::vector<const ShaderInfo*> tessSizeWarned;  // shaders already reported for a tesssize below 1
};
extern SurfaceState surfaceState;
void ResetSurfaces();

inline int NumMapDrawSurfs() { return static_cast<int>(surfaceState.surfaces.size()); }
inline DrawSurface& MapDrawSurf(int index) { return surfaceState.surfaces[static_cast<size_t>(index)]; }
inline int IndexOfDrawSurf(const DrawSurface* ds) { return static_cast<int>(ds - surfaceState.surfaces.data()); }

// A new zeroed surface at the end of the table; fatal "MAX_MAP_DRAW_SURFS" when full.
DrawSurface& AllocDrawSurface();

// Axes of the new brush format's texture matrix for a plane normal.
void TextureAxisBase(const Vec3& normal, Vec3& texX, Vec3& texY);
// A planar surface from a side's polygon (up to 64 points); none (null) for a culled side.
DrawSurface* DrawSurfaceForSide(Brush* brush, BrushSide* side, const Winding* w, const Vec3& origin);
// The polygon of the vertex positions; FeedbackWinding error at 64 vertices or more.
WindingPtr WindingFromDrawSurface(const DrawSurface& ds);

void CullSides(Entity* entity);
// Index pairs (i < j, ascending) of the brushes whose boxes overlap or touch.
std::vector<std::pair<int, int>> CandidateCullPairs(const std::vector<Brush*>& brushes);
void ClipSidesIntoTree(Entity* entity, Tree* tree);
void SubdivideDrawSurfs(Entity* entity, Tree* tree);
void MergeSides(Entity* entity, Tree* tree);
