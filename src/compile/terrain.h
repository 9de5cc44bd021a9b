// Terrain: ground of many small triangles whose texture blends between
// numbered layers. A func_group with "terrain" "1" gives its shape as brushes
// and its layers as an alpha map; a terrainDef primitive gives a height grid
// and also makes the collision brushes under it. Either way the result is one
// triangle-soup draw surface per layer shader and 2048-unit block.
#pragma once

#include <cstdint>
#include <vector>

#include "common/mathlib.h"

struct Entity;

constexpr int TERRAIN_BLOCK_SIZE = 2048;
constexpr int MAX_TERRAIN_TEXTURES = 128;
// An alpha map addresses at most 256 layers (a palette index, or red / 256).
constexpr int MAX_TERRAIN_LAYERS = 256;
// The bottom of a grid's collision brushes (the float 0xC77FF600).
constexpr float TERRAIN_BRUSH_BOTTOM = -65526.0f;

// The brush-group form; called for the group before it joins the world.
// Does nothing with -onlyents.
void SetTerrainTextures(Entity* entity);
// The height-grid form; the tokenizer stands after "terrainDef".
void ParseTerrain(Entity* entity);
// Called once the entity is parsed and moved by its origin: the surfaces its
// height grids made move by that origin too, as its brushes did.
// The surfaces of a brush entity's grids are then held back from the world
// for the entity's own model.
void FinishEntityTerrain(Entity* entity);
// Appends the held grid surfaces of the entity to the draw surfaces.
void AddHeldTerrainSurfaces(Entity* entity);

// The layer of each pixel (row after row), with the layer count from the
// entity's "layers" key.
void LoadAlphaMap(Entity* entity, std::vector<int>& layerMap, int* layers, int* width, int* height);
void CalcTerrainSize(Entity* entity, Vec3& mins, Vec3& maxs, Vec3& extent);

// Drops the state of a parse that ended early (tests).
void ResetTerrain();
// Welds and smooths by comparing every vertex with every other instead of by
// hashing: the reference the hashed search must agree with bit for bit (tests).
void SetTerrainFullSearch(bool on);
