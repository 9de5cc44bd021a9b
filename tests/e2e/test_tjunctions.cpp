// T-junction fixing in whole compile runs: the top of a platform gains the
// corners of a box standing on it, -notjunc leaves it, and a platform edge
// touched by 70 corners still goes into the tree.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "base/output.h"
#include "formats/bspfile.h"
#include "map_text.h"
#include "test_support.h"

namespace {

// A sealed room from 0 to size, with the boxes standing in it.
std::string Room(const int size[3], const std::vector<Box>& boxes) {
  const int x = size[0], y = size[1], z = size[2];
  const std::vector<Box> walls = {
      {{-16, -16, -16}, {x + 16, y + 16, 0}}, {{-16, -16, z}, {x + 16, y + 16, z + 16}},
      {{-16, -16, 0}, {0, y + 16, z}},        {{x, -16, 0}, {x + 16, y + 16, z}},
      {{0, -16, 0}, {x, 0, z}},               {{0, y, 0}, {x, y + 16, z}},
  };
  std::string text = "{\n\"classname\" \"worldspawn\"\n";
  for (const Box& b : walls) text += BrushText(b);
  for (const Box& b : boxes) text += BrushText(b);
  return text + "}\n{\n\"classname\" \"info_player_start\"\n\"origin\" \"200 200 32\"\n}\n";
}

CommandResult Compile(const TempDir& dir, const std::string& map, const std::vector<std::string>& switches) {
  WriteFile(dir.File("game/baseorl/scripts/shaderlist.txt"), "base\n");
  WriteFile(dir.File("game/baseorl/scripts/base.shader"), "textures/base/wall\n{\n}\ntextures/base/detail\n{\nsurfaceparm detail\n}\n");
  WriteFile(dir.File("room.map"), map);
  std::vector<std::string> arguments = {"-fs_basepath", dir.File("game")};
  arguments.insert(arguments.end(), switches.begin(), switches.end());
  arguments.push_back("room");
  return RunBrask(arguments, dir.path());
}

// The vertices of the written surface at height z that faces up.
std::vector<DrawVert> FloorVerts(const std::string& path, float z) {
  ResetBspFile();
  ReadBspFile(path);
  std::vector<DrawVert> floor;
  for (int i = 0; i < bsp.numDrawSurfaces; i++) {
    const BspDrawSurface& s = bsp.drawSurfaces[i];
    const DrawVert* v = bsp.drawVerts + s.vertStart;
    bool onFloor = s.vertCount > 0;
    for (int k = 0; k < s.vertCount && onFloor; k++) onFloor = v[k].position[2] == z && v[k].normal[2] == 1.0f;
    if (onFloor) floor.assign(v, v + s.vertCount);
  }
  ResetBspFile();
  return floor;
}

int CountAt(const std::vector<DrawVert>& verts, float x, float y) {
  int n = 0;
  for (const DrawVert& v : verts) n += v.position[0] == x && v.position[1] == y;
  return n;
}

// A platform from x 64 to 192, 32 high, with a detail box on its left half
// (so the tree does not cut the platform's top there): the box's sides start
// on the top's edges at x 128.
TEST(TJunctionE2E, APlatformGainsTheCornersOfTheBoxOnIt) {
  const int size[3] = {256, 256, 128};
  const std::string map = Room(size, {{{64, 64, 0}, {192, 128, 32}}, {{64, 64, 32}, {128, 128, 64}, "base/detail"}});
  TempDir dir;
  CommandResult run = Compile(dir, map, {"-v"});
  ASSERT_EQ(run.exitCode, 0) << run.output;
  std::vector<DrawVert> top = FloorVerts(dir.File("room.bsp"), 32);
  EXPECT_EQ(CountAt(top, 128, 64), 1);
  EXPECT_EQ(CountAt(top, 128, 128), 1);
  // The phase and its counters, in order, between the merge and the lightmaps.
  size_t at = run.output.find("----- MergeSides -----\n");
  ASSERT_NE(at, std::string::npos) << run.output;
  for (const char* line : {"----- FixTJunctions -----\n", "\n    31 axial edge lines\n", "\n     0 non-axial edge lines\n",
                           "\n     0 degenerate edges\n", "\n     4 verts added for tjunctions\n",
                           "\n    68 total verts\n", "\n    13 naturally ordered\n", "\n     3 rotated orders\n",
                           "\n     0 can't order\n", "\n     0 broken (degenerate) edges removed\n",
                           "--- AllocateLightmaps ---\n"}) {
    const size_t found = run.output.find(line, at);
    ASSERT_NE(found, std::string::npos) << line << run.output;
    at = found;
  }
  // The top gains both corners, the platform's two long sides one each.
  EXPECT_NE(run.output.find("\n     4 verts added for tjunctions\n"), std::string::npos) << run.output;
  EXPECT_EQ(top.size(), 6u);
  EXPECT_NE(run.output.find("\n     0 non-axial edge lines\n"), std::string::npos);

  TempDir plain;
  run = Compile(plain, map, {"-v", "-notjunc"});
  ASSERT_EQ(run.exitCode, 0) << run.output;
  EXPECT_EQ(run.output.find("FixTJunctions"), std::string::npos);
  top = FloorVerts(plain.File("room.bsp"), 32);
  EXPECT_EQ(top.size(), 4u);
  EXPECT_EQ(CountAt(top, 128, 64), 0);
}

// 35 detail boxes on a long platform end at its edge x = 64 and put 70
// corners on it: the platform's top has 74 points, more than a winding holds.
TEST(TJunctionE2E, APlatformEdgeTouchedBy70CornersIsStillFilteredIntoTheTree) {
  const int size[3] = {256, 1024, 128};
  std::vector<Box> boxes = {{{16, 16, 0}, {64, 1000, 32}}};
  for (int k = 0; k < 35; k++) boxes.push_back({{32, 30 + 28 * k, 32}, {64, 38 + 28 * k, 48}, "base/detail"});
  TempDir dir;
  CommandResult run = Compile(dir, Room(size, boxes), {});
  ASSERT_EQ(run.exitCode, 0) << run.output;
  const std::vector<DrawVert> top = FloorVerts(dir.File("room.bsp"), 32);
  int onEdge = 0;
  for (const DrawVert& v : top) onEdge += v.position[0] == 64.0f;
  EXPECT_EQ(onEdge, 72);  // the platform's two corners and the boxes' 70
  ResetBspFile();
  ReadBspFile(dir.File("room.bsp"));
  int floorRefs = 0;
  for (int i = 0; i < bsp.numDrawSurfaces; i++) {
    if (bsp.drawSurfaces[i].vertCount < 74) continue;
    for (int k = 0; k < bsp.numLeafSurfaces; k++) floorRefs += bsp.leafSurfaces[k] == i;
  }
  EXPECT_GT(floorRefs, 0);
  ResetBspFile();
}

// A detail strip with 100 detail studs on top: its top would need 402
// vertices. The compile warns about that surface, leaves its junctions
// unfixed, fixes the others and writes the level.
TEST(TJunctionE2E, ASurfaceThatWouldPassTheVertexLimitKeepsItsJunctions) {
  const int size[3] = {512, 256, 128};
  std::vector<Box> boxes = {{{16, 64, 0}, {424, 80, 16}, "base/detail"}};
  for (int k = 0; k < 100; k++) boxes.push_back({{20 + 4 * k, 64, 16}, {22 + 4 * k, 80, 24}, "base/detail"});
  TempDir dir;
  CommandResult run = Compile(dir, Room(size, boxes), {});
  ASSERT_EQ(run.exitCode, 0) << run.output;
  EXPECT_NE(run.output.find("WARNING: surface textures/base/detail at (16 64 16) would get more than 256 vertices "
                            "from T-junctions; its T-junctions are left unfixed\n"),
            std::string::npos)
      << run.output;
  EXPECT_EQ(FloorVerts(dir.File("room.bsp"), 16).size(), 4u);
  EXPECT_TRUE(IsWellFormedXml(dir.File("HalvoLOG.xml")));
}

}  // namespace

namespace {

// 6,000 floating detail cubes of varied size and height put their edges on
// more lines than the 65,536 a fixed table used to hold.
TEST(TJunctionE2E, ALevelOfMoreThan65536EdgeLinesCompiles) {
  TempDir dir;
  const int size[3] = {3200, 3200, 512};
  std::vector<Box> cubes;
  for (int k = 0; k < 6000; k++) {
    const int i = k % 78, j = k / 78;
    const int x = 32 + 40 * i + j % 8, y = 32 + 40 * j + i % 8, z = 32 + (k % 61) * 6 + k % 3, s = 16 + k % 5;
    cubes.push_back({{x, y, z}, {x + s, y + s, z + s}, "base/detail"});
  }
  const CommandResult result = Compile(dir, Room(size, cubes), {"-v"});
  ASSERT_EQ(result.exitCode, 0) << result.output.substr(result.output.size() > 2000 ? result.output.size() - 2000 : 0);
  const size_t at = result.output.find(" axial edge lines\n");
  ASSERT_NE(at, std::string::npos);
  const size_t start = result.output.rfind('\n', at) + 1;
  EXPECT_GT(std::stoi(result.output.substr(start, at - start)), 65536);
  EXPECT_TRUE(FileExists(dir.File("room.bsp")));
}

}  // namespace
