#include "compile/surfaces.h"

#include "base/output.h"

SurfaceState surfaceState;

void OwnedSideDeleter::operator()(BrushSide* side) const {
  if (!side) return;
  FreeWinding(side->winding);
  FreeWinding(side->visibleHull);
  delete side;
}

void ResetSurfaces() {
  surfaceState = SurfaceState();
  surfaceState.surfaces.reserve(MAX_MAP_DRAW_SURFS);
}

DrawSurface& AllocDrawSurface() {
  if (surfaceState.surfaces.capacity() < static_cast<size_t>(MAX_MAP_DRAW_SURFS))
    surfaceState.surfaces.reserve(MAX_MAP_DRAW_SURFS);
  if (NumMapDrawSurfs() >= MAX_MAP_DRAW_SURFS) Error("MAX_MAP_DRAW_SURFS");
  surfaceState.surfaces.emplace_back();
  return surfaceState.surfaces.back();
}
