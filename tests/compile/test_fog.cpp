// Fog volumes on small maps loaded in-process: the fog record, faces cut by
// the fog brush, overlapping fogs, the fog brush's own faces, and patch meshes
// split along a column.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "compile/fog.h"
#include "compile/surfaces.h"
#include "map_fixture.h"

namespace {

class FogTest : public MapFixture {
 protected:
  void SetUp() override {
    MapFixture::SetUp();
    WriteFile(dir.File("scripts/shaderlist.txt"), "test\nfog\n");
    WriteFile(dir.File("scripts/fog.shader"),
              "textures/test/fog\n{\nsurfaceparm fog\nsurfaceparm trans\nsurfaceparm nonsolid\n"
              "fogparms ( 0.5 0.5 0.5 ) 256\n}\n"
              "textures/test/mist\n{\nsurfaceparm fog\nsurfaceparm trans\nsurfaceparm nonsolid\n}\n");
    ResetShaders();
    ReadShaderScripts();
    ResetSurfaces();
    ResetFog();
    ResetBspFile();
  }
  void TearDown() override {
    ResetSurfaces();
    ResetFog();
    ResetBspFile();
    MapFixture::TearDown();
  }

  static std::string Fog(const Vec3& lo, const Vec3& hi, const char* shader = "test/fog") {
    return OldBox(lo, hi, std::string(shader) + " 0 0 0 0.5 0.5");
  }
  // Loads the brushes into the world and numbers them as emission would, in list order.
  void LoadWorld(const std::string& brushes) {
    Load(World(brushes));
    int n = 0;
    for (Brush* b = WorldBrushes(); b; b = b->next) b->outputNumber = 100 + n++;
  }
  // The world brush whose box starts at the point.
  static Brush* BrushAt(const Vec3& mins) {
    for (Brush* b = WorldBrushes(); b; b = b->next) {
      if (b->mins[0] == mins[0] && b->mins[1] == mins[1] && b->mins[2] == mins[2]) return b;
    }
    return nullptr;
  }
  // The side of the brush on the axis plane facing the given way.
  static int SideFacing(const Brush* b, int axis, float sign) {
    for (int i = 0; i < b->numsides; i++) {
      if (PlaneAt(b->sides[i].planenum).normal[axis] == sign) return i;
    }
    return -1;
  }
  static int Face(Brush* b, int side) {
    DrawSurface* ds = DrawSurfaceForSide(b, &b->sides[side], b->sides[side].winding, Vec3(0, 0, 0));
    return IndexOfDrawSurf(ds);
  }
  static void BoundsOf(const DrawSurface& ds, Vec3& mins, Vec3& maxs) {
    ResetBounds(mins, maxs);
    for (const DrawVert& v : ds.verts) ExtendBounds(Vec3(v.position[0], v.position[1], v.position[2]), mins, maxs);
  }
};

TEST_F(FogTest, AFloorHalfInsideAFogBoxGivesOneFoggedAndOneClearPiece) {
  LoadWorld(OldBox(Vec3(0, 0, -16), Vec3(256, 256, 0)) + Fog(Vec3(128, -64, 0), Vec3(384, 320, 64)));
  Brush* floor = BrushAt(Vec3(0, 0, -16));
  Brush* fog = BrushAt(Vec3(128, -64, 0));
  ASSERT_TRUE(floor && fog);
  const int top = Face(floor, SideFacing(floor, 2, 1));
  settings.verbose = true;
  ConsoleCapture console;
  FogDrawSurfs();

  ASSERT_EQ(bsp.numFogs, 1);
  EXPECT_EQ(BspName(bsp.fogs[0].shaderName), "textures/test/fog");
  EXPECT_EQ(bsp.fogs[0].brushIndex, fog->outputNumber);
  EXPECT_EQ(bsp.fogs[0].sideIndex, -1);  // no face of the fog brush was made
  ASSERT_EQ(NumMapDrawSurfs(), 2);
  Vec3 mins, maxs;
  // The inside piece keeps the slot; the piece outside comes after.
  BoundsOf(MapDrawSurf(top), mins, maxs);
  EXPECT_EQ(MapDrawSurf(top).fogNum, 0);
  EXPECT_EQ(mins[0], 128.0f);
  EXPECT_EQ(maxs[0], 256.0f);
  BoundsOf(MapDrawSurf(1), mins, maxs);
  EXPECT_EQ(MapDrawSurf(1).fogNum, -1);
  EXPECT_EQ(mins[0], 0.0f);
  EXPECT_EQ(maxs[0], 128.0f);
  EXPECT_EQ(MapDrawSurf(1).mapBrush, floor);
  EXPECT_EQ(fogState.polygonFragments, 1);
  EXPECT_EQ(console.Text(),
            "----- FogDrawsurfs -----\n"
            "    1 fogs\n"
            "    1 fog polygon fragments\n"
            "    0 fog patch fragments\n"
            "    1 fogged drawsurfs\n");

  // The slot given back is a clean one when it is taken again.
  DrawSurface& fresh = AllocDrawSurface();
  EXPECT_EQ(IndexOfDrawSurf(&fresh), 2);
  EXPECT_EQ(fresh.mapBrush, nullptr);
  EXPECT_EQ(fresh.side, nullptr);
  EXPECT_TRUE(fresh.verts.empty());
  EXPECT_EQ(fresh.fogNum, -1);
}

TEST_F(FogTest, SurfacesOutsideOrOnTheFogSurfaceAreNotFogged) {
  LoadWorld(OldBox(Vec3(0, 0, -16), Vec3(64, 64, 0)) + OldBox(Vec3(0, 0, 64), Vec3(64, 64, 80)) +
            Fog(Vec3(0, 0, 0), Vec3(64, 64, 64)));
  Brush* fog = BrushAt(Vec3(0, 0, 0));
  Brush* floor = BrushAt(Vec3(0, 0, -16));
  Brush* lid = BrushAt(Vec3(0, 0, 64));
  // The lid's bottom face lies on the fog's top plane facing down, into the fog;
  // the fog's own top face lies on it facing up, out of it; the floor's bottom
  // face is far below.
  const int lidBottom = Face(lid, SideFacing(lid, 2, -1));
  const int fogTop = Face(fog, SideFacing(fog, 2, 1));
  const int floorBottom = Face(floor, SideFacing(floor, 2, -1));
  FogDrawSurfs();
  EXPECT_EQ(MapDrawSurf(lidBottom).fogNum, 0);
  EXPECT_EQ(MapDrawSurf(fogTop).fogNum, -1);
  EXPECT_EQ(MapDrawSurf(floorBottom).fogNum, -1);
  EXPECT_EQ(NumMapDrawSurfs(), 3);
  EXPECT_EQ(bsp.fogs[0].sideIndex, 5);
  EXPECT_EQ(fogState.foggedSurfaces, 1);
}

TEST_F(FogTest, ASecondVisibleFaceOfTheFogBrushIsReported) {
  LoadWorld(Fog(Vec3(0, 0, 0), Vec3(64, 64, 64)));
  Brush* fog = WorldBrushes();
  Face(fog, SideFacing(fog, 2, 1));
  Face(fog, SideFacing(fog, 0, -1));
  ConsoleCapture console;
  FogDrawSurfs();
  EXPECT_EQ(console.Text(), FormatString("Entity 0, Brush %i: fog brush has multiple visible sides\n", fog->brushNum));
  EXPECT_EQ(bsp.fogs[0].sideIndex, SideFacing(fog, 0, -1));
  EXPECT_NE(FeedbackDocumentText().find("fog brush has multiple visible sides"), std::string::npos);
}

// Fog 0 covers x 0..128, fog 1 x 64..192; the floor runs from 0 to 256.
TEST_F(FogTest, PiecesOfOverlappingFogsKeepTheEarlierFog) {
  LoadWorld(OldBox(Vec3(0, 0, -16), Vec3(256, 64, 0)) + Fog(Vec3(64, -16, 0), Vec3(192, 80, 64), "test/mist") +
            Fog(Vec3(0, -16, 0), Vec3(128, 80, 64)));
  // The list runs newest first: the brush written last is fog 0.
  ASSERT_EQ(WorldBrushes()->mins[0], 0.0f);
  Brush* floor = BrushAt(Vec3(0, 0, -16));
  Face(floor, SideFacing(floor, 2, 1));
  FogDrawSurfs();
  ASSERT_EQ(bsp.numFogs, 2);
  EXPECT_EQ(BspName(bsp.fogs[1].shaderName), "textures/test/mist");
  // Each piece by its x range: outside both, fog 0 only, both (the later fog wins), fog 1 only.
  struct Piece {
    float lo, hi;
    int fog;
  } expected[] = {{0, 64, 0}, {64, 128, 1}, {128, 192, 1}, {192, 256, -1}};
  ASSERT_EQ(NumMapDrawSurfs(), 4);
  for (const Piece& p : expected) {
    bool found = false;
    for (int s = 0; s < NumMapDrawSurfs(); s++) {
      Vec3 mins, maxs;
      BoundsOf(MapDrawSurf(s), mins, maxs);
      if (mins[0] != p.lo || maxs[0] != p.hi) continue;
      found = true;
      EXPECT_EQ(MapDrawSurf(s).fogNum, p.fog) << p.lo;
    }
    EXPECT_TRUE(found) << p.lo;
  }
}

TEST_F(FogTest, TriangleSoupsAreFoggedWholeAndSurfacesApartAreSkipped) {
  LoadWorld(Fog(Vec3(0, 0, 0), Vec3(64, 64, 64)));
  DrawSurface& soup = AllocDrawSurface();
  soup.miscModel = 1;
  DrawVert v{};
  v.position[0] = 60;
  soup.verts.push_back(v);
  v.position[0] = 200;
  soup.verts.push_back(v);
  DrawSurface& apart = AllocDrawSurface();
  apart.miscModel = 1;
  v.position[0] = 64.5f;
  apart.verts.push_back(v);
  AllocDrawSurface();  // empty: no bounds to touch
  FogDrawSurfs();
  EXPECT_EQ(MapDrawSurf(0).fogNum, 0);
  EXPECT_EQ(MapDrawSurf(0).verts.size(), 2u);
  EXPECT_EQ(MapDrawSurf(1).fogNum, -1);
  EXPECT_EQ(MapDrawSurf(2).fogNum, -1);
  EXPECT_EQ(fogState.foggedSurfaces, 1);
}

TEST_F(FogTest, TheFogTableStopsAt256) {
  std::string brushes;
  for (int i = 0; i <= MAX_MAP_FOGS; i++) brushes += Fog(Vec3(i * 16.0f, 0, 0), Vec3(i * 16.0f + 8, 8, 8));
  LoadWorld(brushes);
  try {
    FogDrawSurfs();
    FAIL() << "no error";
  } catch (const FatalError& e) {
    EXPECT_STREQ(e.what(), "MAX_MAP_FOGS");
  }
}

// ---- patches ----

DrawVert MeshVert(float x, float y, float z) {
  DrawVert v{};
  v.position[0] = x;
  v.position[1] = y;
  v.position[2] = z;
  v.texCoord[0] = x / 64;
  v.texCoord[1] = z / 64;
  v.normal[0] = 1;
  v.color[0] = v.color[3] = 255;
  return v;
}

// A 3-row mesh whose columns climb in z: column i of row j at (0, 32j, z[i] + tilt j).
MeshPtr ClimbingMesh(const std::vector<float>& z, float tilt = 0.0f) {
  MeshPtr m = NewMesh(static_cast<int>(z.size()), 3);
  for (int j = 0; j < 3; j++) {
    for (size_t i = 0; i < z.size(); i++) m->verts[j * m->width + static_cast<int>(i)] = MeshVert(0, 32.0f * j, z[i] + tilt * j);
  }
  return m;
}

TEST_F(FogTest, AMeshIsSplitAlongTheColumnWhereItCrossesThePlane) {
  MeshPtr front, back;
  // Columns at z 0, 64, 128 crossing z = 48: the split falls between columns 0 and 1.
  SplitMeshByPlane(ClimbingMesh({0, 64, 128}), Vec3(0, 0, 1), 48, front, back);
  ASSERT_TRUE(front && back);
  EXPECT_EQ(back->width, 3);  // column 0, then the crossing twice to keep the width odd
  EXPECT_EQ(front->width, 3);  // the crossing, columns 1 and 2
  EXPECT_EQ(back->height, 3);
  const DrawVert& mid = back->verts[1];
  EXPECT_EQ(mid.position[2], 48.0f);
  EXPECT_FLOAT_EQ(mid.texCoord[1], 0.75f);
  EXPECT_EQ(mid.color[0], 0);
  EXPECT_EQ(std::memcmp(&back->verts[1], &back->verts[2], sizeof(DrawVert)), 0);
  EXPECT_EQ(std::memcmp(&front->verts[0], &back->verts[1], sizeof(DrawVert)), 0);
  EXPECT_EQ(front->verts[1].position[2], 64.0f);

  // Rows that never cross are tried as columns; a mesh wholly on one side stays whole.
  MeshPtr turned = NewMesh(3, 3);
  for (int j = 0; j < 3; j++) {
    for (int i = 0; i < 3; i++) turned->verts[j * 3 + i] = MeshVert(0, 32.0f * i, 64.0f * j);
  }
  SplitMeshByPlane(std::move(turned), Vec3(0, 0, 1), 48, front, back);
  ASSERT_TRUE(front && back);
  EXPECT_EQ(back->width + front->width, 6);
  for (int k = 0; k < back->width * back->height; k++) EXPECT_LE(back->verts[k].position[2], 48.0f);
  SplitMeshByPlane(ClimbingMesh({0, 16, 32}), Vec3(0, 0, 1), 48, front, back);
  EXPECT_TRUE(!front && back);
  SplitMeshByPlane(ClimbingMesh({64, 96, 128}), Vec3(0, 0, 1), 48, front, back);
  EXPECT_TRUE(front && !back);
}

TEST_F(FogTest, ANormalBetweenTwoNormalsIsOfUnitLength) {
  MeshPtr m = ClimbingMesh({0, 64, 128});
  for (int k = 0; k < 9; k++) {
    m->verts[k].normal[0] = (k % 3 == 0) ? 1.0f : 0.0f;
    m->verts[k].normal[2] = (k % 3 == 0) ? 0.0f : 1.0f;
  }
  MeshPtr front, back;
  SplitMeshByPlane(std::move(m), Vec3(0, 0, 1), 32, front, back);
  ASSERT_TRUE(back);
  const float* n = back->verts[1].normal;
  EXPECT_FLOAT_EQ(n[0], n[2]);
  EXPECT_FLOAT_EQ(n[0] * n[0] + n[1] * n[1] + n[2] * n[2], 1.0f);
}

// The first control point lies on the plane and the mesh falls away below it:
// the piece that holds that point is the one in front.
TEST_F(FogTest, AMeshStartingOnThePlaneKeepsItsFirstColumnInFront) {
  MeshPtr front, back;
  SplitMeshByPlane(ClimbingMesh({64, 32, 0}, 8), Vec3(0, 0, 1), 64, front, back);
  ASSERT_TRUE(front && back);
  EXPECT_EQ(front->verts[0].position[2], 64.0f);
  for (int k = 0; k < back->width * back->height; k++) EXPECT_LE(back->verts[k].position[2], 64.0f);
  EXPECT_EQ(back->verts[back->width - 1].position[2], 0.0f);
}

TEST_F(FogTest, AMeshCrossingAtDifferentColumnsIsLeftWhole) {
  struct Case {
    const char* message;
    std::vector<float> z;
    float tilt;
  } cases[] = {{"differing crossing points for patch -- can't clip\n", {0, 32, 64, 96, 128}, 60},
               {"multiple crossing points for patch -- can't clip\n", {0, 96, 0, 96, 0}, 0}};
  for (const Case& c : cases) {
    ConsoleCapture console;
    MeshPtr front, back;
    SplitMeshByPlane(ClimbingMesh(c.z, c.tilt), Vec3(0, 0, 1), 48, front, back);
    EXPECT_TRUE(front && !back) << c.message;
    EXPECT_EQ(front->width, 5);
    EXPECT_NE(console.Text().find(c.message), std::string::npos) << console.Text();
  }
  // Only the first row dips back below the plane: it too must cross just once.
  MeshPtr m = ClimbingMesh({0, 96, 96, 96, 96});
  m->verts[3].position[2] = 0;
  m->verts[4].position[2] = 0;
  ConsoleCapture console;
  MeshPtr front, back;
  SplitMeshByPlane(std::move(m), Vec3(0, 0, 1), 48, front, back);
  EXPECT_TRUE(front && !back);
  EXPECT_EQ(console.Text(), "multiple crossing points for patch -- can't clip\n");
}

// A patch wall from z 0 to 128 inside a fog box 48 high, as a patch surface
// with level-of-detail bounds and an earlier fog.
TEST_F(FogTest, APatchCrossingTheFogTopIsCutAndOnlyItsLowerPieceFogged) {
  LoadWorld(Fog(Vec3(-32, -32, -16), Vec3(32, 96, 48)));
  MeshPtr m = ClimbingMesh({0, 64, 128});
  DrawSurface& patch = DrawSurfaceForMesh(*m, 0.5f);
  patch.lightmapVecs[0] = Vec3(-8, -8, -8);
  patch.lightmapVecs[1] = Vec3(8, 8, 8);
  patch.fogNum = 3;
  FogDrawSurfs();
  ASSERT_EQ(NumMapDrawSurfs(), 2);
  const DrawSurface& inside = MapDrawSurf(0);
  const DrawSurface& outside = MapDrawSurf(1);
  EXPECT_EQ(inside.fogNum, 0);
  EXPECT_EQ(outside.fogNum, 3);
  EXPECT_EQ(inside.patchWidth, 3);
  EXPECT_EQ(inside.verts.size(), 9u);
  Vec3 mins, maxs;
  BoundsOf(inside, mins, maxs);
  EXPECT_EQ(maxs[2], 48.0f);
  BoundsOf(outside, mins, maxs);
  EXPECT_EQ(mins[2], 48.0f);
  EXPECT_EQ(outside.patch, 1);
  EXPECT_EQ(outside.lightmapScale, 0.5f);
  EXPECT_EQ(outside.lightmapVecs[1][2], 8.0f);
  EXPECT_EQ(outside.shaderInfo, patch.shaderInfo);
  EXPECT_EQ(fogState.patchFragments, 1);
}

}  // namespace
