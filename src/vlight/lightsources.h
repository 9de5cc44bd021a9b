// The volume lighter's lights: entity point and spot lights, light-emitting
// surfaces cut into bounded pieces, autosprite lights, and sky faces.
#pragma once

#include "common/windings.h"
#include "vlight/vlightdata.h"

void CreateEntityLights();
void CreateSurfaceLights();
void CreateSkyLights();
// Makes the surface light pieces of w, which it takes over.
void SubdivideSurfaceLight(const ShaderInfo* shader, WindingPtr w, const Vec3& normal, float size, bool backsplash);
