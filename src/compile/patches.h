// Curved surfaces of the map: patchDef2 blocks of control points.
#pragma once

#include <vector>

#include "common/mathlib.h"
#include "formats/mesh.h"

struct DrawSurface;
struct Entity;
struct ShaderInfo;

constexpr int MAX_PATCH_SIZE = 32;

// Kept in its entity's patch list, newest first.
struct Patch {
  Patch* next;
  Mesh mesh;
  ShaderInfo* shaderInfo;
  float lightmapScale;
  int grouped;
};

// Reads the block after the token "patchDef2" into the current entity.
void ParsePatch();
void FreePatch(Patch* patch);
void FreePatchList(Patch* first);

// A patch draw surface for every patch of the entity, in list order, each
// carrying the bounds of its level-of-detail group in lightmapVecs rows 0 and 1.
void PatchMapDrawSurfs(Entity* entity);
// A patch draw surface from a control grid, whose normals it also sets; a flat
// grid is marked with plane -2 unless -nopatchfix is given.
DrawSurface& DrawSurfaceForMesh(Mesh& mesh, float lightmapScale);

// Level-of-detail groups: patches are joined when some control point of one
// lies less than 1 unit from one of the other on every axis. Returns the group
// of every patch, numbered in the order of each group's first member, and the
// bounds of every group's control points.
struct PatchGroups {
  std::vector<int> groupOf;
  std::vector<Bounds> bounds;
};
PatchGroups GroupPatches(const std::vector<const Mesh*>& meshes);
