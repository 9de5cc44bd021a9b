// Draw surfaces of brush faces: culling, clipping into the tree, fog faces and
// subdivision, on small maps compiled in-process.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "map_fixture.h"

namespace {

// Tests write a map as text, then Load it and either call one stage, such as CullSides, or run
// CompileLoaded and look at the resulting surfaces. The shaders added in SetUp give the faces
// their special behaviour.
class SurfacesTest : public MapFixture {
 protected:
  void SetUp() override {
    MapFixture::SetUp();
    WriteFile(dir.File("scripts/shaderlist.txt"), "test\nextra\n");
    WriteFile(dir.File("scripts/extra.shader"),
              "textures/test/tess\n{\ntesssize 64\n}\n"
              "textures/test/tiny\n{\ntesssize 0.5\n}\n"
              "textures/test/nodraw\n{\nsurfaceparm nodraw\n}\n"
              "textures/test/fog\n{\nsurfaceparm fog\nsurfaceparm trans\nsurfaceparm nonsolid\n}\n");
    // The base fixture's SetUp has run already, so the shaders are cleared and the scripts read
    // again; both files must be written before that for the new shaders to be found.
    ResetShaders();
    ReadShaderScripts();
  }

  // The six walls, 16 thick, around the open box lo..hi.
  static std::string Room(const Vec3& lo, const Vec3& hi, const std::string& floor = "test/wall 0 0 0 0.5 0.5") {
    // The boxes meet without overlap. The floor text names the shader and its texture alignment,
    // and it goes on all sides of the first box, although its top alone faces the room.
    std::string s;
    s += OldBox(Vec3(lo[0] - 16, lo[1] - 16, lo[2] - 16), Vec3(hi[0] + 16, hi[1] + 16, lo[2]), floor);
    s += OldBox(Vec3(lo[0] - 16, lo[1] - 16, hi[2]), Vec3(hi[0] + 16, hi[1] + 16, hi[2] + 16));
    s += OldBox(Vec3(lo[0] - 16, lo[1] - 16, lo[2]), Vec3(lo[0], hi[1] + 16, hi[2]));
    s += OldBox(Vec3(hi[0], lo[1] - 16, lo[2]), Vec3(hi[0] + 16, hi[1] + 16, hi[2]));
    s += OldBox(Vec3(lo[0], lo[1] - 16, lo[2]), Vec3(hi[0], lo[1], hi[2]));
    s += OldBox(Vec3(lo[0], hi[1], lo[2]), Vec3(hi[0], hi[1] + 16, hi[2]));
    return s;
  }
  // The origin lies inside a room from 0 to 256, so the flood has an open leaf to start from.
  static std::string Player() { return "{\n\"classname\" \"info_player_start\"\n\"origin\" \"128 128 32\"\n}\n"; }

  // The culled flags of the sides of brush k of the world (in list order).
  static std::vector<int> Culled(int k) {
    // The world must have more than k brushes, as the walk does not look for the end of the list.
    // Bevel sides are left out because they are not faces of the map.
    Brush* b = WorldBrushes();
    for (int i = 0; i < k; i++) b = b->next;
    std::vector<int> flags;
    for (int i = 0; i < b->numsides; i++) {
      if (!b->sides[i].bevel) flags.push_back(b->sides[i].culled);
    }
    return flags;
  }
  static int CulledCount(int k) {
    int n = 0;
    for (int f : Culled(k)) n += f;
    return n;
  }
};

TEST_F(SurfacesTest, CullSidesRemovesSharedAndBuriedFaces) {
  const std::string wall = "test/wall 0 0 0 0.5 0.5";
  struct Case {
    const char* name;
    std::string brushes;  // the first brush in the file is the last in the list
    int culledOfLast;     // culled sides of the brush listed first (k = 1)
    int culledOfFirst;    // of the brush listed second (k = 0)
  };
  // In the first case the boxes meet at x = 64 and each loses that side. With glass as the second
  // box the glass loses its side, but the solid one stays visible through it and keeps its own.
  // "apart" leaves a gap of one unit, enough to keep both.
  const Case cases[] = {
      {"shared face", OldBox(Vec3(0, 0, 0), Vec3(64, 64, 64)) + OldBox(Vec3(64, 0, 0), Vec3(128, 64, 64)), 1, 1},
      {"trans brush behind keeps the face in front of it",
       OldBox(Vec3(0, 0, 0), Vec3(64, 64, 64)) + OldBox(Vec3(64, 0, 0), Vec3(128, 64, 64), "test/glass 0 0 0 0.5 0.5"),
       0, 1},
      {"buried brush", OldBox(Vec3(0, 0, 0), Vec3(128, 128, 128)) + OldBox(Vec3(32, 32, 32), Vec3(64, 64, 64)), 0, 6},
      {"buried in a trans brush", OldBox(Vec3(0, 0, 0), Vec3(128, 128, 128), "test/glass 0 0 0 0.5 0.5") +
                                      OldBox(Vec3(32, 32, 32), Vec3(64, 64, 64)),
       0, 0},
      {"buried in a brush with a nodraw side",
       "{\n" + OldSide(Vec3(-1, 0, 0), 0, "test/nodraw 0 0 0 0.5 0.5") + OldSide(Vec3(1, 0, 0), 128) +
           OldSide(Vec3(0, -1, 0), 0) + OldSide(Vec3(0, 1, 0), 128) + OldSide(Vec3(0, 0, -1), 0) +
           OldSide(Vec3(0, 0, 1), 128) + "}\n" + OldBox(Vec3(32, 32, 32), Vec3(64, 64, 64)),
       0, 0},
      {"apart", OldBox(Vec3(0, 0, 0), Vec3(64, 64, 64)) + OldBox(Vec3(65, 0, 0), Vec3(128, 64, 64)), 0, 0},
  };
  for (const Case& c : cases) {
    // Each case loads a map of its own, so the state of the one before, with its brushes and
    // culled flags, must go first.
    ResetAll();
    SetUp();
    Load(World(c.brushes));
    CullSides(&EntityAt(0));
    EXPECT_EQ(CulledCount(1), c.culledOfLast) << c.name;
    EXPECT_EQ(CulledCount(0), c.culledOfFirst) << c.name;
  }
}

TEST_F(SurfacesTest, BoundsSweepFindsTheSamePairsAsAllPairs) {
  std::string brushes;
  unsigned seed = 7;
  auto next = [&]() {
    seed = seed * 1103515245u + 12345u;
    // Gives multiples of 16 from 0 to 240. The coarse grid makes boxes share face planes often,
    // which is where a sweep over bounds could go wrong.
    return static_cast<int>((seed >> 16) % 16) * 16;
  };
  for (int i = 0; i < 60; i++) {
    Vec3 lo(static_cast<float>(next()), static_cast<float>(next()), static_cast<float>(next()));
    Vec3 size(static_cast<float>(16 + next() / 2), 16.0f + static_cast<float>(next() / 4), 32.0f);
    brushes += OldBox(lo, Vec3(lo[0] + size[0], lo[1] + size[1], lo[2] + size[2]));
  }
  Load(World(brushes));
  std::vector<Brush*> list;
  for (Brush* b = WorldBrushes(); b; b = b->next) list.push_back(b);
  std::vector<std::pair<int, int>> expected;
  for (size_t i = 0; i < list.size(); i++) {
    for (size_t j = i + 1; j < list.size(); j++) {
      bool touch = true;
      // The comparisons include equality, so boxes that just touch count as a pair: 0..16 and
      // 16..32 meet at 16. Shared faces are culled, so such pairs must not be lost.
      for (int k = 0; k < 3; k++) touch &= list[i]->mins[k] <= list[j]->maxs[k] && list[i]->maxs[k] >= list[j]->mins[k];
      if (touch) expected.emplace_back(static_cast<int>(i), static_cast<int>(j));
    }
  }
  // Makes sure that the random boxes really give pairs; two empty lists would be equal as well.
  EXPECT_GT(expected.size(), 20u);
  // Compares order as well as content: pairs sorted by first index, then by second, with the
  // smaller index first.
  EXPECT_EQ(CandidateCullPairs(list), expected);
}

TEST_F(SurfacesTest, RoomFacesBecomeOneSurfaceEach) {
  Load(World(Room(Vec3(0, 0, 0), Vec3(256, 256, 256))) + Player());
  // Six boxes have 36 sides, and 30 of them face walls or the outside and must give no surface.
  CompileLoaded();
  // Only the six inner faces see the open leaves.
  ASSERT_EQ(NumMapDrawSurfs(), 6);
  for (int i = 0; i < 6; i++) {
    const DrawSurface& ds = MapDrawSurf(i);
    EXPECT_EQ(ds.numVerts(), 4);
    EXPECT_EQ(ds.planeNum, ds.side->planenum);
    EXPECT_EQ(ds.fogNum, -1);
    for (const DrawVert& v : ds.verts) {
      for (int k = 0; k < 3; k++) {
        EXPECT_EQ(v.normal[k], ds.plane.normal[k]);
        // Snapped to 1/8 unit.
        EXPECT_EQ(v.position[k] * 8.0f, std::floor(v.position[k] * 8.0f));
      }
      // The smallest texture coordinate is moved to [0, 1).
      EXPECT_GE(v.texCoord[0], 0.0f);
      EXPECT_GE(v.texCoord[1], 0.0f);
    }
  }
  EXPECT_EQ(bsp.numDrawSurfaces, 6);
  EXPECT_EQ(filterState.emittedSurfaces, 6);
}

TEST_F(SurfacesTest, TessSizeCutsA256UnitFloorInto64UnitPiecesAndLeavesTheSourceEmpty) {
  Load(World(Room(Vec3(0, 0, 0), Vec3(256, 256, 256), "test/tess 0 0 0 0.5 0.5")) + Player());
  CompileLoaded();
  int empty = 0, pieces = 0;
  for (int i = 0; i < NumMapDrawSurfs(); i++) {
    const DrawSurface& ds = MapDrawSurf(i);
    // The source surface stays in the table with no vertices after it is cut up. It is skipped
    // before the bounds are taken, as bounds of no points mean nothing.
    if (ds.numVerts() == 0) {
      empty++;
      continue;
    }
    if (std::string(ds.shaderInfo->shaderName) != "textures/test/tess") continue;
    pieces++;
    Vec3 mins, maxs;
    ResetBounds(mins, maxs);
    for (const DrawVert& v : ds.verts) ExtendBounds(Vec3(v.position[0], v.position[1], v.position[2]), mins, maxs);
    EXPECT_EQ(maxs[0] - mins[0], 64.0f);
    EXPECT_EQ(maxs[1] - mins[1], 64.0f);
  }
  EXPECT_EQ(empty, 1);
  // 256 / 64 = 4 pieces along X and 4 along Y. The table thus holds 5 other faces, 1 empty source
  // and 16 pieces.
  EXPECT_EQ(pieces, 16);
  // The emptied source is not written.
  EXPECT_EQ(bsp.numDrawSurfaces, 5 + 16);
}

TEST_F(SurfacesTest, TessSizeBelowOneWarnsAndLeavesTheFaceWhole) {
  Load(World(Room(Vec3(0, 0, 0), Vec3(256, 256, 256), "test/tiny 0 0 0 0.5 0.5")) + Player());
  ConsoleCapture console;
  CompileLoaded();
  EXPECT_NE(console.Text().find("WARNING: shader textures/test/tiny has a tesssize of 0.5, below 1"),
            std::string::npos)
      << console.Text();
  // Six means that the floor was neither emptied nor cut: no source without vertices and no pieces
  // were added.
  EXPECT_EQ(NumMapDrawSurfs(), 6);
  EXPECT_EQ(bsp.numDrawSurfaces, 6);
}

TEST_F(SurfacesTest, FogFacesGiveTwoSurfacesFacingOppositeWays) {
  std::string text = World(Room(Vec3(0, 0, 0), Vec3(256, 256, 256))) + Player();
  text += "{\n\"classname\" \"func_static\"\n" +
          OldBox(Vec3(64, 64, 0), Vec3(128, 128, 64), "test/fog 0 0 0 0.5 0.5") + "}\n";
  Load(text);
  CompileLoaded();
  // The world is entity 0 and the player entity 1, so the fog box is entity 2. Its surfaces follow
  // those of the room.
  const int first = EntityAt(2).firstDrawSurface;
  ASSERT_EQ(NumMapDrawSurfs() - first, 12);
  // Six faces with two surfaces each make 12, stored as front and back in turn, hence the step of
  // 2.
  for (int i = first; i < NumMapDrawSurfs(); i += 2) {
    const DrawSurface& front = MapDrawSurf(i);
    const DrawSurface& back = MapDrawSurf(i + 1);
    // Opposite planes are stored as neighbours, so flipping the lowest bit turns a plane round: 6
    // becomes 7 and 7 becomes 6.
    EXPECT_EQ(back.planeNum, front.planeNum ^ 1);
    EXPECT_EQ(back.side->planenum, front.side->planenum ^ 1);
    // The back surface needs a side with the flipped plane, which the front's side cannot give, so
    // it owns one of its own.
    EXPECT_EQ(back.side, back.ownedSide.get());
    ASSERT_EQ(back.numVerts(), front.numVerts());
    // Tells something for the top and bottom faces; on the four upright ones both values are zero
    // and compare equal.
    EXPECT_EQ(back.verts[0].normal[2], -front.verts[0].normal[2]);
  }
  EXPECT_EQ(bsp.models[1].surfaceCount, 12);
}

TEST_F(SurfacesTest, AWindingOfSixtyFourPointsCannotBecomeAPolygon) {
  DrawSurface& ds = AllocDrawSurface();
  // 64 points are already one too many. The positions do not matter, since the count alone is to
  // be refused.
  ds.verts.resize(64);
  try {
    WindingFromDrawSurface(ds);
    FAIL();
  } catch (const FatalError& e) {
    EXPECT_STREQ(e.what(), "WindingFromDrawSurf failed: MAX_POINTS_ON_WINDING exceeded");
  }
}

TEST_F(SurfacesTest, TheSurfaceTableHasItsLimit) {
  // These calls stand outside the try block, so a limit that strikes too early also fails the
  // test. The table must take exactly MAX_MAP_DRAW_SURFS surfaces and refuse the next.
  for (int i = 0; i < MAX_MAP_DRAW_SURFS; i++) AllocDrawSurface();
  try {
    AllocDrawSurface();
    FAIL();
  } catch (const FatalError& e) {
    EXPECT_STREQ(e.what(), "MAX_MAP_DRAW_SURFS");
  }
}

}  // namespace
