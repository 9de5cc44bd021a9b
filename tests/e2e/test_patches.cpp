// Compile runs of rooms with curved patches: the patch surfaces in the level
// file, flat patches, level-of-detail groups, and the switches and warnings
// that drop patches.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "formats/bspfile.h"
#include "map_text.h"
#include "test_support.h"

namespace {

// The walls of a sealed room from 0 to 256 on every axis, 16 thick.
std::string RoomWalls() {
  std::string text;
  for (int axis = 0; axis < 3; axis++) {
    for (int side = 0; side < 2; side++) {
      // Each slab starts as the full outer cube and is cut to 16 thick along its own axis: axis 0,
      // side 0 gives x -16 to 0 with y and z from -16 to 272. The slabs overlap along the room's
      // edges, so no gap is left there. They are the world's brushes 0 to 5, a count the
      // degenerate patch test relies on.
      int mins[3] = {-16, -16, -16}, maxs[3] = {272, 272, 272};
      if (side == 0) maxs[axis] = 0;
      else mins[axis] = 256;
      text += BrushText(mins, maxs);
    }
  }
  return text;
}

// A 3 x 3 patch whose control point (i, j) is at (x0 + 16i, y0 + 16j, z0),
// the middle one raised by bump, with texture coordinates (i, j). The file
// lists the points column by column.
std::string Patch3(float x0, float y0, float z0, float bump) {
  std::string s = "{\npatchDef2\n{\nbase/curve\n( 3 3 0 0 0 )\n(\n";
  for (int i = 0; i < 3; i++) {
    s += "( ";
    for (int j = 0; j < 3; j++) {
      char point[128];
      std::snprintf(point, sizeof(point), "( %g %g %g %d %d ) ", x0 + 16 * i, y0 + 16 * j,
                    z0 + (i == 1 && j == 1 ? bump : 0.0f), i, j);
      s += point;
    }
    s += ")\n";
  }
  return s + ")\n}\n}\n";
}

std::string RoomMap(const std::string& worldPatches, const std::string& groupPatches = "") {
  std::string map = "{\n\"classname\" \"worldspawn\"\n" + RoomWalls() + worldPatches + "}\n";
  map += "{\n\"classname\" \"info_player_start\"\n\"origin\" \"200 200 32\"\n}\n";
  // Patches in the group are subject to its lightmapscale of 0.5, those in the world are not. With
  // no group patches the entity is left out altogether.
  if (!groupPatches.empty())
    map += "{\n\"classname\" \"func_group\"\n\"lightmapscale\" \"0.5\"\n" + groupPatches + "}\n";
  return map;
}

CommandResult Compile(const TempDir& dir, const std::string& map, const std::vector<std::string>& switches = {}) {
  WriteFile(dir.File("game/baseorl/scripts/shaderlist.txt"), "base\n");
  // Both shaders used by the maps, for walls and for curves, are defined here, since the game
  // folder starts empty.
  WriteFile(dir.File("game/baseorl/scripts/base.shader"), "textures/base/wall\n{\n}\ntextures/base/curve\n{\n}\n");
  WriteFile(dir.File("room.map"), map);
  std::vector<std::string> arguments = {"-fs_basepath", dir.File("game")};
  arguments.insert(arguments.end(), switches.begin(), switches.end());
  arguments.push_back("room");
  return RunBrask(arguments, dir.path());
}

std::vector<int> PatchSurfaces() {
  // Surface numbers are returned and not pointers, because the leaf lists refer to surfaces by
  // number.
  std::vector<int> found;
  for (int i = 0; i < bsp.numDrawSurfaces; i++)
    if (bsp.drawSurfaces[i].kind == KIND_PATCH) found.push_back(i);
  return found;
}

bool LeafListsSurface(int surface) {
  for (int i = 0; i < bsp.numLeafSurfaces; i++)
    if (bsp.leafSurfaces[i] == surface) return true;
  return false;
}

// Holds the temporary folder that the free function Compile writes into. ReadLevel loads the
// room.bsp of the latest Compile, replacing the previous level in the global bsp.
class PatchCompileE2E : public testing::Test {
 protected:
  void TearDown() override { ResetBspFile(); }
  void ReadLevel() {
    ResetBspFile();
    ReadBspFile(dir.File("room.bsp"));
  }
  TempDir dir;
};

TEST_F(PatchCompileE2E, ACurvedPatchInASealedRoom) {
  CommandResult run = Compile(dir, RoomMap("", Patch3(64, 64, 32, 16)), {"-v"});
  ASSERT_EQ(run.exitCode, 0) << run.output;
  EXPECT_NE(run.output.find("    1 patches\n    1 patch LOD groups\n"), std::string::npos) << run.output;
  ReadLevel();
  std::vector<int> patches = PatchSurfaces();
  ASSERT_EQ(patches.size(), 1u);
  const BspDrawSurface& s = bsp.drawSurfaces[patches[0]];
  EXPECT_EQ(s.patchColumns, 3);
  EXPECT_EQ(s.patchRows, 3);
  ASSERT_EQ(s.vertCount, 9);
  // A curved patch stores no indexes; the flat patch in the next test uses this range for other
  // data.
  EXPECT_EQ(s.indexCount, 0);
  EXPECT_GE(s.lmIndex, 0);
  // The sample size sits in the upper 16 bits of lmWidth and the width itself in the lower 16: 16
  // x 0.5 = 8.
  EXPECT_EQ(s.lmWidth >> 16, 8);      // lightmapscale 0.5 at the default 16 units
  EXPECT_EQ(s.lmWidth & 0xffff, 7);   // curve edges of 16 to 16.5 units: two texels between control points
  // Three control points plus two gaps of two texels: 3 + 2 x 2 = 7.
  EXPECT_EQ(s.lmHeight, 7);
  for (int v = 0; v < 9; v++) {
    const DrawVert& d = bsp.drawVerts[s.vertStart + v];
    // The map lists points column by column and the level row by row, so the order is transposed:
    // vertex 5 is point (2, 1), while the sixth point in the map is (1, 2).
    EXPECT_EQ(d.texCoord[0], static_cast<float>(v % 3)) << v;  // row by row
    EXPECT_EQ(d.texCoord[1], static_cast<float>(v / 3)) << v;
    EXPECT_NEAR(std::sqrt(d.normal[0] * d.normal[0] + d.normal[1] * d.normal[1] + d.normal[2] * d.normal[2]), 1.0,
                1e-6);
    for (int c = 0; c < 4; c++) EXPECT_EQ(d.color[c], 255);
    EXPECT_GT(d.lightmapCoord[0], 0.0f);
  }
  // Vertex 4 is the centre, at 32 + 16 = 48. The curve itself passes lower there, since the centre
  // point has a weight of 1/2 x 1/2: 32 + 16 / 4 = 36.
  EXPECT_EQ(bsp.drawVerts[s.vertStart + 4].position[2], 48.0f);  // the control point, not the curve
  EXPECT_TRUE(LeafListsSurface(patches[0]));
}

TEST_F(PatchCompileE2E, AFlatPatchIsLaidOutAsAPlaneUnlessNoPatchFix) {
  CommandResult run = Compile(dir, RoomMap("", Patch3(64, 64, 32, 0)));
  ASSERT_EQ(run.exitCode, 0) << run.output;
  ReadLevel();
  std::vector<int> patches = PatchSurfaces();
  ASSERT_EQ(patches.size(), 1u);
  const BspDrawSurface& flat = bsp.drawSurfaces[patches[0]];
  ASSERT_EQ(flat.indexCount, 6);
  float vecs[6];
  // The six index slots hold the bits of six floats, so they are copied out and not converted: two
  // vectors in the patch's plane, each 16 units long, the default sample size.
  std::memcpy(vecs, &bsp.drawIndexes[flat.indexStart], sizeof(vecs));
  const float expected[6] = {16, 0, 0, 0, 16, 0};
  for (int k = 0; k < 6; k++) EXPECT_EQ(vecs[k], expected[k]) << k;
  EXPECT_EQ(flat.lmWidth >> 16, 0);  // a flat patch ignores lightmapscale
  // The patch is 32 units wide, so samples 16 apart fall at 0, 16 and 32, which makes 3.
  EXPECT_EQ(flat.lmWidth & 0xffff, 3);
  EXPECT_EQ(flat.lmVectors[2][2], 1.0f);

  run = Compile(dir, RoomMap("", Patch3(64, 64, 32, 0)), {"-nopatchfix"});
  ASSERT_EQ(run.exitCode, 0) << run.output;
  ReadLevel();
  patches = PatchSurfaces();
  ASSERT_EQ(patches.size(), 1u);
  // With the switch the flat patch is treated like a curved one: no vectors among the indexes, and
  // the group's lightmapscale counts again. The surface is looked up afresh because bsp now holds
  // the second level.
  EXPECT_EQ(bsp.drawSurfaces[patches[0]].indexCount, 0);
  EXPECT_EQ(bsp.drawSurfaces[patches[0]].lmWidth >> 16, 8);
}

TEST_F(PatchCompileE2E, PatchesTouchingAtACornerCarryTheSameGroupBounds) {
  // The second starts 0.5 beyond the first's far corner; the third is apart.
  CommandResult run =
      Compile(dir, RoomMap(Patch3(32, 32, 32, 16) + Patch3(64.5f, 64.5f, 32.5f, 8) + Patch3(160, 160, 32, 16)), {"-v"});
  ASSERT_EQ(run.exitCode, 0) << run.output;
  EXPECT_NE(run.output.find("    3 patches\n    2 patch LOD groups\n"), std::string::npos) << run.output;
  ReadLevel();
  std::vector<int> patches = PatchSurfaces();
  ASSERT_EQ(patches.size(), 3u);
  int touching = 0;
  for (int index : patches) {
    const BspDrawSurface& s = bsp.drawSurfaces[index];
    // The first two lmVectors hold the lowest and highest corner of the group's bounds. Patches
    // are recognised by the lowest X, 32 or 160, so their order in the file does not matter.
    if (s.lmVectors[0][0] != 32.0f) {
      EXPECT_EQ(s.lmVectors[0][0], 160.0f);
      EXPECT_EQ(s.lmVectors[1][0], 192.0f);
      continue;
    }
    touching++;
    EXPECT_EQ(s.lmVectors[0][1], 32.0f);
    EXPECT_EQ(s.lmVectors[0][2], 32.0f);
    // The bounds join both patches: the second runs from 64.5 to 64.5 + 32 = 96.5. The top is the
    // higher of the two raised centre points, 32 + 16 = 48 against 32.5 + 8 = 40.5.
    EXPECT_EQ(s.lmVectors[1][0], 96.5f);
    EXPECT_EQ(s.lmVectors[1][1], 96.5f);
    EXPECT_EQ(s.lmVectors[1][2], 48.0f);
  }
  EXPECT_EQ(touching, 2);
}

TEST_F(PatchCompileE2E, DegeneratePatchesAndNoCurvesLeaveNoPatchSurface) {
  std::string line = "{\npatchDef2\n{\nbase/curve\n( 3 3 0 0 0 )\n(\n";
  for (int i = 0; i < 3; i++) {
    line += "( ";
    // X runs from 40 to 48 with Y and Z fixed at 100, so the nine points are distinct but lie on
    // one line and span no area.
    for (int j = 0; j < 3; j++) line += "( " + std::to_string(40 + 3 * i + j) + " 100 100 0 0 ) ";
    line += ")\n";
  }
  line += ")\n}\n}\n";
  CommandResult run = Compile(dir, RoomMap(line));
  ASSERT_EQ(run.exitCode, 0) << run.output;
  // The six walls are brushes 0 to 5 and patches share their numbering, so this one is 6. It is
  // reported and dropped, and the compile still succeeds.
  EXPECT_NE(run.output.find("Entity 0, Brush 6: degenerate patch\n"), std::string::npos) << run.output;
  ReadLevel();
  EXPECT_TRUE(PatchSurfaces().empty());

  run = Compile(dir, RoomMap(Patch3(64, 64, 32, 16), Patch3(128, 128, 32, 16)), {"-nocurves"});
  ASSERT_EQ(run.exitCode, 0) << run.output;
  ReadLevel();
  EXPECT_TRUE(PatchSurfaces().empty());
  // What remains is one surface for the inner side of each of the six walls.
  EXPECT_EQ(bsp.numDrawSurfaces, 6);
}

TEST_F(PatchCompileE2E, PatchesOfEverySizeAreTheSameAtAnyThreadCount) {
  std::string patches;
  for (int n = 0; n < 8; n++) {
    // The sizes are 3, 7, 11 and so on up to 31, always odd as patch dimensions must be.
    int size = 3 + 4 * n;
    std::string s = "{\npatchDef2\n{\nbase/curve\n( " + std::to_string(size) + " 3 0 0 0 )\n(\n";
    for (int i = 0; i < size; i++) {
      s += "( ";
      for (int j = 0; j < 3; j++) {
        char point[128];
        // Dividing by size - 1 places the first point at angle 0 and the last at half a turn, so
        // each patch is a half circle of radius 100 whatever its size.
        float angle = 3.14159f * static_cast<float>(i) / static_cast<float>(size - 1);
        std::snprintf(point, sizeof(point), "( %g %g %g 0 0 ) ", 128 + 100 * std::cos(angle), 128 + 100 * std::sin(angle),
                      16.0f + 28 * n + 8 * j);
        s += point;
      }
      s += ")\n";
    }
    patches += s + ")\n}\n}\n";
  }
  std::string first;
  for (const char* threads : {"1", "8"}) {
    CommandResult run = Compile(dir, RoomMap(patches), {"-threads", threads});
    ASSERT_EQ(run.exitCode, 0) << run.output;
    std::string level = ReadFile(dir.File("room.bsp"));
    if (first.empty()) first = level;
    EXPECT_TRUE(level == first) << threads;
  }
  ReadLevel();
  // This reads the level of the last run, with 8 threads. Equal files alone would not show that
  // the patches were kept.
  EXPECT_EQ(PatchSurfaces().size(), 8u);
}

}  // namespace
