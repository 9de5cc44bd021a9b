// Fog volumes in whole compile runs: a sealed room whose lower part is fog,
// with a curved wall dipping into it; the fogs lump and the fog numbers of the
// written surfaces read back.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/output.h"
#include "formats/bspfile.h"
#include "map_text.h"
#include "test_support.h"

namespace {

// A 3 x 3 patch standing at x 128, its columns climbing from z 32 to 128
// across the fog's top at 64, its rows bowed out to x 160 in the middle.
std::string ArchPatch() {
  std::string text = "{\npatchDef2\n{\nbase/curve\n( 3 3 0 0 0 )\n(\n";
  const int z[3] = {32, 80, 128};
  for (int i = 0; i < 3; i++) {
    text += "( ";
    for (int j = 0; j < 3; j++)
      text += FormatString("( %d %d %d %d %d ) ", j == 1 ? 160 : 128, 96 + 32 * j, z[i], i, j);
    text += ")\n";
  }
  return text + ")\n}\n}\n";
}

// A room from 0 to 256 whose lower 64 units are a fog brush.
std::string FoggedRoom(bool arch) {
  const std::vector<Box> brushes = {
      {{-16, -16, -16}, {272, 272, 0}}, {{-16, -16, 256}, {272, 272, 272}}, {{-16, -16, 0}, {0, 272, 256}},
      {{256, -16, 0}, {272, 272, 256}}, {{0, -16, 0}, {256, 0, 256}},        {{0, 256, 0}, {256, 272, 256}},
      {{0, 0, 0}, {256, 256, 64}, "base/fog"},
  };
  std::string text = "{\n\"classname\" \"worldspawn\"\n";
  for (const Box& b : brushes) text += BrushText(b);
  if (arch) text += ArchPatch();
  return text + "}\n{\n\"classname\" \"info_player_start\"\n\"origin\" \"64 64 96\"\n}\n";
}

CommandResult Compile(const TempDir& dir, const std::string& map, const std::vector<std::string>& switches) {
  WriteFile(dir.File("game/baseorl/scripts/shaderlist.txt"), "base\n");
  WriteFile(dir.File("game/baseorl/scripts/base.shader"),
            "textures/base/wall\n{\n}\ntextures/base/curve\n{\n}\n"
            "textures/base/fog\n{\nsurfaceparm fog\nsurfaceparm trans\nsurfaceparm nonsolid\n"
            "fogparms ( 0.5 0.6 0.7 ) 200\n}\n");
  WriteFile(dir.File("room.map"), map);
  std::vector<std::string> arguments = {"-fs_basepath", dir.File("game")};
  arguments.insert(arguments.end(), switches.begin(), switches.end());
  arguments.push_back("room");
  return RunBrask(arguments, dir.path());
}

void SurfaceRange(const BspDrawSurface& s, float& low, float& high) {
  low = 1e9f;
  high = -1e9f;
  for (int k = 0; k < s.vertCount; k++) {
    const float z = bsp.drawVerts[s.vertStart + k].position[2];
    low = std::min(low, z);
    high = std::max(high, z);
  }
}

TEST(FogE2E, AFogBrushFogsWhatLiesInsideIt) {
  TempDir dir;
  CommandResult run = Compile(dir, FoggedRoom(true), {"-v"});
  ASSERT_EQ(run.exitCode, 0) << run.output;
  EXPECT_EQ(run.output.find("multiple visible sides"), std::string::npos) << run.output;
  EXPECT_NE(run.output.find("----- FogDrawsurfs -----\n    1 fogs\n"), std::string::npos) << run.output;
  EXPECT_NE(run.output.find("\n    1 fog patch fragments\n"), std::string::npos);

  ResetBspFile();
  ReadBspFile(dir.File("room.bsp"));
  ASSERT_EQ(bsp.numFogs, 1);
  const BspFog& fog = bsp.fogs[0];
  EXPECT_EQ(BspName(fog.shaderName), "textures/base/fog");
  EXPECT_EQ(fog.sideIndex, 5);  // the top: every other side lies against a wall or the floor
  ASSERT_GE(fog.brushIndex, 0);
  ASSERT_LT(fog.brushIndex, bsp.numBrushes);
  const BspBrush& brush = bsp.brushes[fog.brushIndex];
  EXPECT_EQ(BspName(bsp.shaders[brush.shaderIndex].shaderName), "textures/base/fog");
  const BspPlane& top = bsp.planes[bsp.brushSides[brush.sideStart + fog.sideIndex].planenum];
  EXPECT_EQ(top.normal[2], 1.0f);
  EXPECT_EQ(top.distance, 64.0f);

  int fogFaces = 0, foggedFogFaces = 0, patches = 0;
  for (int i = 0; i < bsp.numDrawSurfaces; i++) {
    const BspDrawSurface& s = bsp.drawSurfaces[i];
    float low, high;
    SurfaceRange(s, low, high);
    const std::string shader = BspName(bsp.shaders[s.shaderIndex].shaderName);
    if (shader == "textures/base/fog") {
      // The two faces of the fog's top: only the one seen from inside is fogged.
      fogFaces++;
      foggedFogFaces += s.fogIndex == 0;
      EXPECT_EQ(low, 64.0f);
      EXPECT_EQ(high, 64.0f);
      continue;
    }
    if (s.kind == KIND_PATCH) {
      patches++;
      EXPECT_EQ(s.fogIndex, high <= 64.0f ? 0 : -1) << low << " " << high;
      EXPECT_TRUE(high <= 64.0f || low >= 64.0f) << low << " " << high;
      continue;
    }
    // Walls are cut at the fog's top: every piece lies wholly on one side.
    EXPECT_TRUE(high <= 64.0f || low >= 64.0f) << shader << " " << low << " " << high;
    EXPECT_EQ(s.fogIndex, high <= 64.0f ? 0 : -1) << low << " " << high;
  }
  EXPECT_EQ(fogFaces, 2);
  EXPECT_EQ(foggedFogFaces, 1);
  EXPECT_EQ(patches, 2);
  ResetBspFile();

  TempDir plain;
  run = Compile(plain, FoggedRoom(false), {"-nofog"});
  ASSERT_EQ(run.exitCode, 0) << run.output;
  ReadBspFile(plain.File("room.bsp"));
  EXPECT_EQ(bsp.numFogs, 0);
  for (int i = 0; i < bsp.numDrawSurfaces; i++) EXPECT_EQ(bsp.drawSurfaces[i].fogIndex, -1);
  ResetBspFile();
}

}  // namespace
