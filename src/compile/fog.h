// Fog volumes: every world brush with the fog content bit gets a record of the
// fogs lump, and the world surfaces reaching into it are cut along its sides so
// that each piece lies wholly inside the fog (and carries its number) or outside.
#pragma once

#include "common/mathlib.h"
#include "formats/mesh.h"

struct Brush;
struct DrawSurface;

constexpr int MAX_FOG_PIECES = 1024;  // outside pieces of one surface

struct FogState {
  int polygonFragments = 0;  // pieces cut off planar faces
  int patchFragments = 0;    // pieces cut off patches
  int foggedSurfaces = 0;
};
extern FogState fogState;
void ResetFog();

// The phase, over the world's brushes and every surface made so far.
void FogDrawSurfs();
// Cut a surface by the fog brush; true when ds has become the part inside it.
bool ChopFaceByBrush(DrawSurface& ds, const Brush* brush);
bool ChopPatchByBrush(DrawSurface& ds, const Brush* brush);
// Splits a patch mesh along one column where it crosses the plane; consumes
// mesh. A mesh that does not cross, or cannot be cut along a column, comes back
// whole as front (or as back when it lies wholly behind).
void SplitMeshByPlane(MeshPtr mesh, const Vec3& normal, float dist, MeshPtr& front, MeshPtr& back);
