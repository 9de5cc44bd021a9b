// Around the casting: the visible area of every lightmap texel, radiosity
// bounces texel by texel, and the finishing of the lightmaps (gap fill, edge
// stitching, ambient, conversion to bytes).
#pragma once

#include "vlight/fixedwinding.h"

void ComputeTexelAreas();
// Area of w outside solid space; normal decides where a piece on a node's plane goes.
float VisibleArea(const FixedWinding& w, const Vec3& normal);
// True when a brush stops light: solid, and none of the see-through content bits.
bool BrushOccludes(int brush);
void BouncePass();
void StoreLightmaps();
// The fill steps alone, on one surface's texels (tests).
void FillSurfaceLightmap(int surface);
