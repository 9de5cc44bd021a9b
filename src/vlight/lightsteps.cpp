/*
 * Fits steps of the lighting run to the volume lighter by passing settings and results between
 * vlight and the shared lightSettings and lightState. Most functions only forward a call.
 * LightGridAndVertices overwrites four shared settings, which stay changed after it returns.
 */
#include "vlight/lightsteps.h"

#include <cstdio>

#include "base/output.h"
#include "formats/bspfile.h"
#include "formats/entities.h"
#include "light/lightlevel.h"
#include "light/lightmaps.h"
#include "light/lightsettings.h"
#include "vlight/vlightdata.h"

void ReadGridSize() {
  if (entityTable.num_entities == 0) return;
  const char* text = EntityKeyValue(&entityTable.entities[0], "gridsize");
  if (!text[0]) return;
  Vec3& size = lightSettings.gridSize;
  // Numbers missing from the text leave their components as they were: "64 64" changes the first
  // two and keeps the third.
  std::sscanf(text, "%f %f %f", &size[0], &size[1], &size[2]);
  Print("Grid size = {%1.1f, %1.1f, %1.1f}\n", size[0], size[1], size[2]);
}

void CountVolumeLightmaps() { CountLightmaps(); }

void MarkModelOriginSurfaces() {
  AllocateSurfaceTables();
  SetModelOrigins();
  vlight.originMarked.assign(static_cast<size_t>(bsp.numDrawSurfaces), 0);
  for (int i = 0; i < bsp.numDrawSurfaces; i++)
    vlight.originMarked[static_cast<size_t>(i)] = lightState.surfaceHasOrigin[static_cast<size_t>(i)] != 0;
}

void LightGridAndVertices() {
  // The traced parts light with this run's switches.
  lightSettings.nogrid = vlight.settings.nogrid;
  lightSettings.novertex = vlight.settings.novertex;
  lightSettings.pointScale = vlight.settings.pointScale;
  lightSettings.areaScale = vlight.settings.areaScale;
  TraceVertexPass();
}

void TraceSurfaceLightmap(int surface) { TraceSurface(surface); }
