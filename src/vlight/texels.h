// Lighting the texels of a facet that a light volume ends on.
#pragma once

#include "vlight/volumes.h"

// Adds the light's contribution to the texels of the facet inside the volume.
void VL_LightSurfaceWithVolume(int surface, int facetIndex, const LightSource& light, const LightVolume& volume);
// Colour filter for light reaching point through the volume's translucent facets.
Vec3 TranslucencyFilter(const LightSource& light, const LightVolume& volume, const Vec3& point);
// The light's contribution at a point with that normal; false when the light's rule rejects it.
bool LightContribution(const LightSource& light, const Vec3& point, const Vec3& normal, float& c);
// True when the volume lighter leaves the surface to the tracer.
bool SurfaceIsTraced(int surface);
