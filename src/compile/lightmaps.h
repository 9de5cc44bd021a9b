// The lightmap layout: a rectangle in a 128 x 128 page for every draw surface
// that needs one, its vertices' lightmap coordinates, and the origin and
// texel steps from which the lighting run finds each texel in the world.
#pragma once

#include <cstdint>
#include <vector>

#include "formats/bspfile.h"

struct DrawSurface;
struct Entity;
struct ShaderInfo;

// Pages the lightmaps lump can hold; a layout beyond it cannot be lit.
constexpr int MAX_STORED_LIGHTMAP_PAGES = MAX_MAP_LIGHTING / LIGHTMAP_PAGE_BYTES;
// A sample size is a number of world units per texel, stored in 16 bits.
constexpr int MIN_LIGHTMAP_SAMPLE_SIZE = 1;
constexpr int MAX_LIGHTMAP_SAMPLE_SIZE = 32767;

// Kept for the whole compile run: every model packs into the same pages.
struct LightmapState {
  int pageCount = 1;                        // pages opened; only the newest one is filled
  int columnHeights[LIGHTMAP_WIDTH] = {};   // rows taken in each column of the newest page
  int64_t exactTexels = 0;                  // sum of the rectangles' areas
  int planarPatchCount = 0;                 // flat patches laid out as planes
  std::vector<const ShaderInfo*> clampedShaders;  // sample size warnings already printed
};
extern LightmapState lightmapState;
void ResetLightmaps();

// Lays out the surfaces from the entity's first draw surface to the end of the table.
void AllocateLightmaps(Entity* entity);
// Skyline packing in the newest page: true with the corner when the rectangle fits.
bool AllocLightmapBlock(int width, int height, int* x, int* y);
void NewLightmapPage();
// Planar surfaces and flat patches.
void AllocateSurfaceLightmap(DrawSurface* surface);
// Curved patches.
void AllocatePatchLightmap(DrawSurface* surface);

// The surface's units per texel: the -samplesize value or the shader's own,
// times the surface's lightmapScale when asked and set; clamped to
// 1..32767 with a warning naming the shader.
int LightmapSampleSize(const DrawSurface* surface, bool applyLightmapScale);
// Gives the surface a width x height rectangle, opening a new page when the
// newest one is full; fatal when even an empty page cannot hold it.
void PlaceLightmapRectangle(DrawSurface* surface, int width, int height);

int LightmapPageCount();
// Prints a warning when more pages were laid out than the level file can store.
void WarnAboutLightmapPages();
