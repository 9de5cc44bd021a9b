// Small levels for the lighting tests, made in the level tables: an open box
// of one cluster (opaque all round), floors with their lightmap rectangles,
// and entities, with every lighting table reset before and after.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "base/output.h"
#include "base/settings.h"
#include "formats/bspfile.h"
#include "formats/entities.h"
#include "formats/shaders.h"
#include "formats/vfs.h"
#include "light/light.h"
#include "light/lightlevel.h"
#include "light/lights.h"
#include "light/lightsettings.h"
#include "light/trace.h"
#include "light/trace_fixture.h"

class LightTest : public testing::Test {
 protected:
  void SetUp() override {
    ResetAll();
    level = LevelBuilder();
  }
  void TearDown() override { ResetAll(); }

  static void ResetAll() {
    ResetSettings();
    ResetVfs();
    ResetShaders();
    ResetLightRun();
    ResetEntities();
    ResetBspFile();
  }

  // The box from mins to maxs as one open leaf of the cluster, every side of it opaque.
  int OpenBox(const Vec3& mins, const Vec3& maxs, int cluster = 0) {
    const int open = level.Leaf(cluster);
    for (int i = 0; i < 3; i++) {
      bsp.leafs[open].boundsMin[i] = static_cast<int>(mins[i]);
      bsp.leafs[open].boundsMax[i] = static_cast<int>(maxs[i]);
    }
    const int first = bsp.numNodes;
    for (int axis = 0; axis < 3; axis++) {
      Vec3 normal;
      normal[axis] = 1.0f;
      const int low = level.Plane(normal, mins[axis]);
      const int high = level.Plane(normal, maxs[axis]);
      const int lowNode = first + 2 * axis, highNode = lowNode + 1;
      const int next = axis < 2 ? lowNode + 2 : LevelBuilder::LeafChild(open);
      level.Node(low, highNode, LevelBuilder::LeafChild(level.Leaf(-1)));
      level.Node(high, LevelBuilder::LeafChild(level.Leaf(-1)), next);
    }
    return open;
  }

  // A square floor at height z of side size from (x0, y0), with a lightmap of
  // width x height texels at (left, top) of page; 16 units a texel.
  int Floor(int shader, float x0, float y0, float z, float size, int page, int left, int top, int width, int height) {
    const int s = level.Rectangle(shader, {{x0, y0, z}}, {{x0, y0 + size, z}}, {{x0 + size, y0 + size, z}},
                                  {{x0 + size, y0, z}});
    BspDrawSurface& surface = bsp.drawSurfaces[s];
    surface.lmIndex = page;
    surface.lmLeft = left;
    surface.lmTop = top;
    surface.lmWidth = width;
    surface.lmHeight = height;
    surface.lmOrigin[0] = x0;
    surface.lmOrigin[1] = y0;
    surface.lmOrigin[2] = z;
    surface.lmVectors[0][0] = 16.0f;
    surface.lmVectors[1][1] = 16.0f;
    surface.lmVectors[2][2] = 1.0f;
    for (int v = 0; v < surface.vertCount; v++) bsp.drawVerts[surface.vertStart + v].normal[2] = 1.0f;
    return s;
  }

  // The world model around everything made so far.
  void WorldModel(const Vec3& mins, const Vec3& maxs) {
    BspModel& m = bsp.models[0];
    m = BspModel();
    for (int i = 0; i < 3; i++) {
      m.boundsMin[i] = mins[i];
      m.boundsMax[i] = maxs[i];
    }
    m.surfaceCount = bsp.numDrawSurfaces;
    if (bsp.numModels < 1) bsp.numModels = 1;
  }

  // Entities from their text, as the entity lump holds them.
  static void Entities(const std::string& text) {
    std::memcpy(bsp.entData, text.c_str(), text.size() + 1);
    bsp.entDataSize = static_cast<int>(text.size() + 1);
    ParseEntityLump();
  }

  // What the run does before its phases, on the level made so far.
  void PrepareRun() {
    AllocateSurfaceTables();
    InitTrace();
    SetModelOrigins();
    CountLightmaps();
    SetupClusters();
  }

  static const uint8_t* Texel(int page, int x, int y) {
    return bsp.lightBytes + ((static_cast<size_t>(page) * 128 + y) * 128 + x) * 3;
  }

  static std::string ErrorOf(void (*body)()) {
    try {
      body();
    } catch (const FatalError& error) {
      return error.what();
    }
    return "(accepted)";
  }

  LevelBuilder level;
};
