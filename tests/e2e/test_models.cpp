// End-to-end compile runs with misc_model entities and terrain: the triangle
// surfaces and terrain brushes as they are written to the level file.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "formats/bspfile.h"
#include "formats/model_files.h"
#include "test_support.h"

namespace {

// An axial box of six old-format sides.
std::string BoxText(const int lo[3], const int hi[3], const char* shader = "base/wall") {
  std::string text = "{\n";
  for (int axis = 0; axis < 3; axis++) {
    // a and b follow axis in cyclic order, so a x b points along +axis. With p0 stepped along a
    // and p2 along b, (p0 - p1) x (p2 - p1) points out of the upper face; the swap for sign -1
    // turns it round for the lower face. Without the swap both planes of an axis would face the
    // same way.
    int a = (axis + 1) % 3, b = (axis + 2) % 3;
    for (int sign : {1, -1}) {
      int p1[3] = {0, 0, 0};
      // p1 has to lie in the face's plane, not on the face itself, so the other two coordinates
      // stay 0. For the wall from x 512 to 528 the +X face gets p1 (528, 0, 0), p0 (528, 64, 0)
      // and p2 (528, 0, 64).
      p1[axis] = sign > 0 ? hi[axis] : lo[axis];
      int p0[3] = {p1[0], p1[1], p1[2]};
      int p2[3] = {p1[0], p1[1], p1[2]};
      p0[sign > 0 ? a : b] += 64;
      p2[sign > 0 ? b : a] += 64;
      char line[256];
      std::snprintf(line, sizeof(line), "( %d %d %d ) ( %d %d %d ) ( %d %d %d ) %s 0 0 0 0.5 0.5 0 0 0\n", p0[0], p0[1],
                    p0[2], p1[0], p1[1], p1[2], p2[0], p2[1], p2[2], shader);
      text += line;
    }
  }
  return text + "}\n";
}

// The walls, floor and ceiling around the room 0..512 x 0..512 x 0..256.
std::string RoomBrushes() {
  // Floor and ceiling reach 16 past the room on each side, the two X walls run from -16 to 528 in
  // Y, and the two Y walls fill just 0 to 512 between them. The boxes meet without gap or overlap,
  // which keeps the room sealed.
  const int walls[6][2][3] = {
      {{-16, -16, -16}, {528, 528, 0}}, {{-16, -16, 256}, {528, 528, 272}}, {{-16, -16, 0}, {0, 528, 256}},
      {{512, -16, 0}, {528, 528, 256}}, {{0, -16, 0}, {512, 0, 256}},       {{0, 512, 0}, {512, 528, 256}},
  };
  std::string text;
  for (const auto& w : walls) text += BoxText(w[0], w[1]);
  return text;
}

// The keys, and brush texts among them, must end in a newline, because the closing brace follows
// directly.
std::string Entity(const std::string& keys) { return "{\n" + keys + "}\n"; }
const char* const kPlayer = "\"classname\" \"info_player_start\"\n\"origin\" \"64 64 32\"\n";

// A 2 x 2 height grid of layer-0 grass.
std::string Grid(int x, int y, int z) {
  std::string text = "{\nterrainDef\n{\n2 2 64 64\n" + std::to_string(x) + " " + std::to_string(y) + " " +
                     std::to_string(z) + "\n";
  // One line for each of the 2 x 2 points. They are identical, so the grid is level at z; with a
  // spacing of 64, Grid(256, 256, 16) ends at x 320.
  for (int i = 0; i < 4; i++) text += "0 terrain/grass_0 0 0 0 0.5 0.5 0 0 0\n";
  return text + "}\n}\n";
}

// Each test gets its own temporary game folder with one MD3 and one ASE model, compiles a map in
// it with Compile, and then calls ReadLevel to load the result into the global bsp that the static
// helpers read. The helpers are meaningless before ReadLevel, and the exit code should be checked
// before it.
class ModelsE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    WriteFile(dir.File("game/baseorl/scripts/shaderlist.txt"), "base\n");
    WriteFile(dir.File("game/baseorl/scripts/base.shader"), "textures/base/wall\n{\n}\n");
    TestMd3Surface square = Md3Square("models/test/skin");
    // The normal lies in the ground plane so that a turn about Z shows in it; one pointing up
    // would come out the same whether or not it was rotated. There is one entry for each of the
    // square's four vertices.
    square.normals = {0x0040, 0x0040, 0x0040, 0x0040};  // +X
    WriteFile(dir.File("game/baseorl/models/square.md3"), BuildMd3({square}));
    // The texture is given by its full path on disk. The compiled shader name is expected to be
    // textures/test/rock, without the folders before it and without the extension.
    WriteFile(dir.File("game/baseorl/models/tri.ase"),
              AseTriangleText("Box01", dir.File("game/baseorl/textures/test/rock.tga")));
  }
  void TearDown() override { ResetBspFile(); }

  CommandResult Compile(const std::string& map, const std::vector<std::string>& switches = {}) {
    WriteFile(dir.File("room.map"), map);
    std::vector<std::string> arguments = {"-fs_basepath", dir.File("game")};
    arguments.insert(arguments.end(), switches.begin(), switches.end());
    // The map name comes last, after the switches, and has no extension: the same "room" stands
    // for the room.map written above and the room.bsp read later.
    arguments.push_back("room");
    return RunBrask(arguments, dir.path());
  }
  void ReadLevel() {
    // bsp is shared by the whole process, so what an earlier level left there is cleared before
    // reading.
    ResetBspFile();
    ReadBspFile(dir.File("room.bsp"));
  }
  // The drawsurfaces of a kind, with their shader names.
  static std::vector<const BspDrawSurface*> SurfacesOfKind(int kind) {
    // The pointers lead into the global bsp, so they describe this level only until the next
    // ReadLevel or reset.
    std::vector<const BspDrawSurface*> list;
    for (int i = 0; i < bsp.numDrawSurfaces; i++)
      if (bsp.drawSurfaces[i].kind == kind) list.push_back(&bsp.drawSurfaces[i]);
    return list;
  }
  static std::string ShaderOf(const BspDrawSurface* s) { return BspName(bsp.shaders[s->shaderIndex].shaderName); }
  static const DrawVert& Vert(const BspDrawSurface* s, int i) { return bsp.drawVerts[s->vertStart + i]; }
  static std::vector<int> Indexes(const BspDrawSurface* s) {
    // The values count from the surface's own vertStart, not from the start of bsp.drawVerts,
    // which is why both models below have indexes beginning at 0.
    return std::vector<int>(bsp.drawIndexes + s->indexStart, bsp.drawIndexes + s->indexStart + s->indexCount);
  }

  TempDir dir;
};

TEST_F(ModelsE2E, MiscModelsBecomeTriangleSurfacesOfTheWorld) {
  std::string map = Entity("\"classname\" \"worldspawn\"\n" + RoomBrushes()) + Entity(kPlayer) +
                    Entity("\"classname\" \"misc_model\"\n\"model\" \"models/square.md3\"\n\"origin\" \"128 128 64\"\n"
                           "\"angle\" \"90\"\n") +
                    Entity("\"classname\" \"misc_model\"\n\"model\" \"models/tri.ase\"\n\"origin\" \"300 100 64\"\n"
                           "\"angle\" \"90\"\n");
  CommandResult run = Compile(map);
  ASSERT_EQ(run.exitCode, 0) << run.output;
  // Four vertexes from the square and three from the triangle make 7.
  EXPECT_NE(run.output.find("        2 triangle surfaces\n        7 triangle vertexes\n"), std::string::npos)
      << run.output;
  ReadLevel();
  auto soups = SurfacesOfKind(KIND_TRIANGLES);
  ASSERT_EQ(soups.size(), 2u);
  // The surfaces are told apart by shader, so the test does not depend on the order in which the
  // models were written.
  const BspDrawSurface* md3 = ShaderOf(soups[0]) == "models/test/skin" ? soups[0] : soups[1];
  const BspDrawSurface* ase = md3 == soups[0] ? soups[1] : soups[0];
  EXPECT_EQ(ShaderOf(ase), "textures/test/rock");

  ASSERT_EQ(md3->vertCount, 4);
  EXPECT_EQ(Indexes(md3), (std::vector<int>{0, 1, 2, 0, 2, 3}));
  EXPECT_EQ(md3->lmIndex, -1);
  // The model's (64, 32, 0) turned a quarter: its X runs along world Y.
  const DrawVert& far = Vert(md3, 2);
  // A quarter turn takes (x, y) to (-y, x): (64, 32) becomes (-32, 64), and the origin (128, 128)
  // moves it to (96, 192). The tolerance allows for rounding in the sine and cosine; Z takes no
  // part in the turn and is compared exactly.
  EXPECT_NEAR(far.position[0], 128 - 32, 1e-3);
  EXPECT_NEAR(far.position[1], 128 + 64, 1e-3);
  EXPECT_EQ(far.position[2], 64.0f);
  EXPECT_NEAR(far.normal[0], 0.0f, 1e-6);
  EXPECT_NEAR(far.normal[1], 1.0f, 1e-6);
  for (int k = 0; k < 4; k++) EXPECT_EQ(far.color[k], 255);

  ASSERT_EQ(ase->vertCount, 3);
  EXPECT_EQ(Indexes(ase), (std::vector<int>{0, 1, 2}));
  // Moved, never turned: the reader's (-16, 0, 0) and (0, 8, 0) corners.
  EXPECT_EQ(Vert(ase, 1).position[0], 284.0f);
  // Had the entity's angle been applied, (-16, 0, 0) would have become (0, -16, 0) and this corner
  // would lie at (300, 84) instead of (284, 100).
  EXPECT_EQ(Vert(ase, 1).position[1], 100.0f);
  EXPECT_EQ(Vert(ase, 2).position[1], 108.0f);
  EXPECT_EQ(Vert(ase, 2).position[2], 64.0f);
}

TEST_F(ModelsE2E, AMissingModelWarnsAndAddsNothing) {
  std::string map = Entity("\"classname\" \"worldspawn\"\n" + RoomBrushes()) + Entity(kPlayer) +
                    Entity("\"classname\" \"misc_model\"\n\"model\" \"models/none.md3\"\n\"origin\" \"10 20 30\"\n");
  CommandResult run = Compile(map);
  ASSERT_EQ(run.exitCode, 0) << run.output;
  // Warning and counts are searched as one string, so the counts must follow the warning directly,
  // and both must be 0.
  EXPECT_NE(run.output.find("WARNING: misc_model at 10 20 30: model models/none.md3 not found\n"
                            "        0 triangle surfaces\n        0 triangle vertexes\n"),
            std::string::npos)
      << run.output;
  ReadLevel();
  EXPECT_TRUE(SurfacesOfKind(KIND_TRIANGLES).empty());
}

TEST_F(ModelsE2E, AHeightGridBecomesATerrainSurfaceOverDetailBrushes) {
  std::string map = Entity("\"classname\" \"worldspawn\"\n" + RoomBrushes() + Grid(256, 256, 16)) + Entity(kPlayer);
  CommandResult run = Compile(map);
  ASSERT_EQ(run.exitCode, 0) << run.output;
  ReadLevel();
  auto soups = SurfacesOfKind(KIND_TRIANGLES);
  ASSERT_EQ(soups.size(), 1u);
  EXPECT_EQ(ShaderOf(soups[0]), "textures/terrain/grass_0");
  EXPECT_EQ(soups[0]->vertCount, 4);
  // The grid's single cell is cut along the edge between vertexes 1 and 2, which both triangles
  // share.
  EXPECT_EQ(Indexes(soups[0]), (std::vector<int>{2, 0, 1, 3, 2, 1}));
  EXPECT_EQ(Vert(soups[0], 3).position[0], 320.0f);
  EXPECT_EQ(Vert(soups[0], 3).position[2], 16.0f);

  int terrainBrushes = 0;
  // Model 0 is the world; the range covers its brushes alone, not those of brush entities.
  const BspModel& world = bsp.models[0];
  for (int b = world.brushStart; b < world.brushStart + world.brushCount; b++) {
    if (BspName(bsp.shaders[bsp.brushes[b].shaderIndex].shaderName) == "textures/common/terrain") terrainBrushes++;
  }
  EXPECT_EQ(terrainBrushes, 2);
  // Detail: the structural tree is the room's alone, so no node splits on the grid's slanted planes.
  for (int n = 0; n < bsp.numNodes; n++) {
    const BspPlane& plane = bsp.planes[bsp.nodes[n].planenum];
    // The room's planes are axial, so at least one of X and Y is 0 in their normals. A plane
    // through the cell's diagonal has both nonzero and would fail here.
    EXPECT_TRUE(plane.normal[0] == 0 || plane.normal[1] == 0) << n;
  }
}

TEST_F(ModelsE2E, ABrushGroupWithAnAlphaMapBlendsItsLayers) {
  // 2 x 2 pixels, red 255 only at the bottom right: the corner (512, 0) is on layer 1.
  std::string tga(18, '\0');
  tga[2] = 2;
  tga[12] = tga[14] = 2;
  tga[16] = 24;
  // TGA pixels are stored blue, green, red, so the 255 at index 5 is the red of the second pixel
  // in the first row. The descriptor byte is left 0, which puts the bottom row first.
  const unsigned char bottomRowFirst[12] = {0, 0, 0, 0, 0, 255, 0, 0, 0, 0, 0, 0};
  // The length is passed because the data starts with zero bytes, at which a plain C string would
  // end.
  tga.append(reinterpret_cast<const char*>(bottomRowFirst), sizeof(bottomRowFirst));
  WriteFile(dir.File("game/baseorl/maps/alpha.tga"), tga);
  // A block on the floor of the room's far half, its faces all of a terrain shader.
  const int lo[3] = {256, 0, 0};
  const int hi[3] = {512, 256, 32};
  std::string map = Entity("\"classname\" \"worldspawn\"\n" + RoomBrushes()) + Entity(kPlayer) +
                    Entity("\"classname\" \"func_group\"\n\"terrain\" \"1\"\n\"shader\" \"terrain/base\"\n"
                           "\"layers\" \"2\"\n\"alphamap\" \"maps/alpha.tga\"\n" +
                           BoxText(lo, hi, "terrain/rock"));
  CommandResult run = Compile(map);
  ASSERT_EQ(run.exitCode, 0) << run.output;
  ReadLevel();
  const BspDrawSurface* blend = nullptr;
  // Triangles lying on one layer alone carry another shader name and are passed over; if no
  // surface blends layers 0 and 1, blend stays null and the assertion stops the test before it is
  // used.
  for (const BspDrawSurface* s : SurfacesOfKind(KIND_TRIANGLES))
    if (ShaderOf(s) == "textures/terrain/base_0to1") blend = s;
  ASSERT_NE(blend, nullptr);
  // Alpha is the share of layer 1: 255 at the red corner and 0 at the other three. Both counts are
  // checked after the loop, since a loop that met no top vertex would otherwise pass.
  int upper = 0, top = 0;
  for (int i = 0; i < blend->vertCount; i++) {
    const DrawVert& v = Vert(blend, i);
    if (v.position[2] != 32.0f) continue;
    top++;
    if (v.color[3] == 255) {
      upper++;
      EXPECT_EQ(v.position[0], 512.0f);
      EXPECT_EQ(v.position[1], 0.0f);
    } else {
      EXPECT_EQ(v.color[3], 0);
    }
    EXPECT_EQ(v.color[0], 255);
  }
  EXPECT_EQ(top, 4);
  EXPECT_EQ(upper, 1);
}

TEST_F(ModelsE2E, LevelsWithModelsAndTerrainAreTheSameOnEveryThreadCount) {
  std::string map = Entity("\"classname\" \"worldspawn\"\n" + RoomBrushes() + Grid(256, 256, 16)) + Entity(kPlayer) +
                    Entity("\"classname\" \"misc_model\"\n\"model\" \"models/square.md3\"\n\"origin\" \"128 128 64\"\n") +
                    Entity("\"classname\" \"misc_model\"\n\"model\" \"models/tri.ase\"\n\"origin\" \"300 100 64\"\n");
  std::string first;
  for (const char* threads : {"1", "4"}) {
    CommandResult run = Compile(map, {"-threads", threads});
    ASSERT_EQ(run.exitCode, 0) << run.output;
    std::string level = ReadFile(dir.File("room.bsp"));
    // The first run supplies the reference and is compared with itself; the real comparison is the
    // run with 4 threads.
    if (first.empty()) first = level;
    // The files are compared byte for byte, so a change in the order of surfaces or vertexes is
    // enough to fail. EXPECT_EQ would print both binary files on a mismatch.
    EXPECT_TRUE(level == first) << threads;
  }
}

}  // namespace
