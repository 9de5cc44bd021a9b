// A level built in memory for the picture tests: flat quads in the world
// model, lightmap pages and entities, installed into the level tables (and
// saved, when a test needs the file). Header-only: its users link formats.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "formats/bspfile.h"
#include "formats/entities.h"

struct TestLevel {
  std::vector<DrawVert> verts;
  std::vector<int32_t> indexes;
  std::vector<BspDrawSurface> surfaces;
  std::string entities = "{\n\"classname\" \"worldspawn\"\n}\n";
  int pages = 0;
  std::vector<uint8_t> lightBytes;  // empty: pages of zeros

  // A rectangle at height z facing up or down. With a page, its lightmap
  // covers it from texel (0, 0) at one texel per 16 units.
  int AddQuad(float x0, float y0, float x1, float y1, float z, bool up, int lmIndex = -1,
              const uint8_t colour[3] = nullptr) {
    BspDrawSurface s;
    std::memset(&s, 0, sizeof(s));
    s.kind = KIND_PLANAR;
    s.fogIndex = -1;
    s.vertStart = static_cast<int32_t>(verts.size());
    s.vertCount = 4;
    s.indexStart = static_cast<int32_t>(indexes.size());
    s.indexCount = 6;
    s.lmIndex = lmIndex;
    if (lmIndex >= 0) {
      s.lmWidth = PackLightmapWidth(static_cast<int>(std::ceil((x1 - x0) / 16)), 0);
      s.lmHeight = static_cast<int>(std::ceil((y1 - y0) / 16));
    }
    s.lmVectors[2][2] = up ? 1.0f : -1.0f;
    const float corners[4][2] = {{x0, y0}, {x1, y0}, {x1, y1}, {x0, y1}};
    for (const auto& c : corners) {
      DrawVert v;
      std::memset(&v, 0, sizeof(v));
      v.position[0] = c[0];
      v.position[1] = c[1];
      v.position[2] = z;
      v.normal[2] = up ? 1.0f : -1.0f;
      v.lightmapCoord[0] = (c[0] - x0) / 16.0f / LIGHTMAP_WIDTH;
      v.lightmapCoord[1] = (c[1] - y0) / 16.0f / LIGHTMAP_HEIGHT;
      for (int i = 0; i < 3; i++) v.color[i] = colour ? colour[i] : 255;
      v.color[3] = 255;
      verts.push_back(v);
    }
    // Counter-clockwise seen from above for a floor, so the winding and the
    // stored normal agree as the compiler's surfaces do.
    const int32_t order[2][6] = {{0, 1, 2, 0, 2, 3}, {0, 2, 1, 0, 3, 2}};
    for (int32_t i : order[up ? 0 : 1]) indexes.push_back(i);
    surfaces.push_back(s);
    return static_cast<int>(surfaces.size()) - 1;
  }

  void AddLight(float x, float y, float z) {
    char text[160];
    std::snprintf(text, sizeof(text), "{\n\"classname\" \"light\"\n\"origin\" \"%g %g %g\"\n}\n", x, y, z);
    entities += text;
  }

  // Replaces the level tables with this level and parses its entities.
  void Install() const {
    ResetBspFile();
    bsp.numShaders = 1;
    std::memset(&bsp.shaders[0], 0, sizeof(BspShader));
    std::strcpy(bsp.shaders[0].shaderName, "textures/base/wall");
    AllocDrawVerts(static_cast<int>(verts.size()));
    if (!verts.empty()) std::memcpy(bsp.drawVerts, verts.data(), verts.size() * sizeof(DrawVert));
    AllocDrawSurfaces(static_cast<int>(surfaces.size()));
    if (!surfaces.empty()) std::memcpy(bsp.drawSurfaces, surfaces.data(), surfaces.size() * sizeof(BspDrawSurface));
    bsp.numDrawIndexes = static_cast<int>(indexes.size());
    std::copy(indexes.begin(), indexes.end(), bsp.drawIndexes);
    bsp.numModels = 1;
    BspModel& world = bsp.models[0];
    std::memset(&world, 0, sizeof(world));
    for (int i = 0; i < 3; i++) {
      world.boundsMin[i] = verts.empty() ? 0.0f : 99999.0f;
      world.boundsMax[i] = verts.empty() ? 0.0f : -99999.0f;
    }
    for (const DrawVert& v : verts)
      for (int i = 0; i < 3; i++) {
        world.boundsMin[i] = std::min(world.boundsMin[i], v.position[i]);
        world.boundsMax[i] = std::max(world.boundsMax[i], v.position[i]);
      }
    world.surfaceCount = static_cast<int32_t>(surfaces.size());
    SetLightBytes(pages * LIGHTMAP_PAGE_BYTES);
    if (!lightBytes.empty()) std::memcpy(bsp.lightBytes, lightBytes.data(), std::min<size_t>(lightBytes.size(), bsp.lightBytesSize));
    std::memcpy(bsp.entData, entities.c_str(), entities.size() + 1);
    bsp.entDataSize = static_cast<int>(entities.size()) + 1;
    EmptyEntityList();
    ParseEntityLump();
  }

  // A texel colour that differs between neighbours and pages.
  static void PatternTexel(int page, int s, int t, uint8_t out[3]) {
    out[0] = static_cast<uint8_t>(s * 2 + page * 40);
    out[1] = static_cast<uint8_t>(t * 2 + 1);
    out[2] = static_cast<uint8_t>((s * 7 + t * 3 + page * 11) | 1);
  }
  void FillPattern() {
    lightBytes.assign(static_cast<size_t>(pages) * LIGHTMAP_PAGE_BYTES, 0);
    for (int p = 0; p < pages; p++)
      for (int t = 0; t < LIGHTMAP_HEIGHT; t++)
        for (int s = 0; s < LIGHTMAP_WIDTH; s++)
          PatternTexel(p, s, t, &lightBytes[static_cast<size_t>(p) * LIGHTMAP_PAGE_BYTES + (t * LIGHTMAP_WIDTH + s) * 3]);
  }
};
