// Curved surfaces of the map: patchDef2 blocks of control points.
#pragma once

#include "formats/mesh.h"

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
