#include "vlight/lightsteps.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/output.h"
#include "formats/bspfile.h"
#include "formats/entities.h"
#include "light/lightsettings.h"
#include "vlight/vlightdata.h"

void ReadGridSize() {
  if (entityTable.num_entities == 0) return;
  const char* text = EntityKeyValue(&entityTable.entities[0], "gridsize");
  if (!text[0]) return;
  Vec3& size = lightSettings.gridSize;
  std::sscanf(text, "%f %f %f", &size[0], &size[1], &size[2]);
  Print("Grid size = {%1.1f, %1.1f, %1.1f}\n", size[0], size[1], size[2]);
}

void CountVolumeLightmaps() {
  int64_t largest = -1;
  for (int i = 0; i < bsp.numDrawSurfaces; i++)
    if (bsp.drawSurfaces[i].lmIndex > largest) largest = bsp.drawSurfaces[i].lmIndex;
  const int64_t bytes = (largest + 1) * LIGHTMAP_PAGE_BYTES;
  if (bytes > MAX_MAP_LIGHTING) Error("MAX_MAP_LIGHTING exceeded");
  SetLightBytes(static_cast<int>(bytes));
  if (bytes > 0) std::memset(bsp.lightBytes, 0, static_cast<size_t>(bytes));
}

void MarkModelOriginSurfaces() {
  vlight.originMarked.assign(static_cast<size_t>(bsp.numDrawSurfaces), 0);
  for (int i = 0; i < entityTable.num_entities; i++) {
    const Entity* e = &entityTable.entities[i];
    const char* model = EntityKeyValue(e, "model");
    if (model[0] != '*' || !EntityKeyValue(e, "origin")[0]) continue;
    const int number = std::atoi(model + 1);
    if (number < 0 || number >= bsp.numModels) continue;
    const BspModel& m = bsp.models[number];
    for (int s = 0; s < m.surfaceCount; s++) {
      const int surface = m.surfaceStart + s;
      if (surface >= 0 && surface < bsp.numDrawSurfaces) vlight.originMarked[static_cast<size_t>(surface)] = 1;
    }
  }
}

void LightGridAndVertices() {}

void TraceSurfaceLightmap(int) {}
