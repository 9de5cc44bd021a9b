// Writing surfaces into the level tables: strips and fans, the kinds of
// surface, flares and the references of the leaves.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "map_fixture.h"

namespace {

// Offers two ways in. PlanarRecord with EmitPlanarIndexes tests the triangles alone, without map
// or tree; OneLeaf with FilterDrawsurfsIntoTree runs the path from a map surface to its level
// record and the leaf's reference.
class FilterTest : public MapFixture {
 protected:
  // Puts the polygon's points into the drawverts lump and returns its record.
  static BspDrawSurface PlanarRecord(const std::vector<Vec3>& points) {
    BspDrawSurface out{};
    out.vertStart = bsp.numDrawVerts;
    out.vertCount = static_cast<int>(points.size());
    for (const Vec3& p : points) {
      // The count is raised first, so the new vertex is the one at numDrawVerts - 1.
      IncDrawVerts();
      DrawVert& v = bsp.drawVerts[bsp.numDrawVerts - 1];
      v = DrawVert{};
      for (int k = 0; k < 3; k++) v.position[k] = p[k];
      // The odd value 10 lets the fan test see that the added centre takes its colour from the
      // points.
      v.color[0] = 10;
      v.color[3] = 255;
    }
    return out;
  }
  static std::vector<int> Indexes(const BspDrawSurface& out) {
    return std::vector<int>(bsp.drawIndexes + out.indexStart, bsp.drawIndexes + out.indexStart + out.indexCount);
  }

  // A one-leaf tree, open unless asked otherwise.
  struct OneLeaf {
    // The tree points at the leaf inside the same object, so a OneLeaf must stay where it was
    // built and not be copied.
    Tree tree{};
    TreeNode leaf{};
    explicit OneLeaf(bool opaque = false) {
      leaf.planenum = -1;
      leaf.opaque = opaque;
      tree.headNode = &leaf;
    }
    // Filtering hangs heap references on the leaf, which are freed here; next is read before its
    // holder is deleted.
    ~OneLeaf() {
      for (DrawSurfRef* ref = leaf.drawSurfRefs; ref;) {
        DrawSurfRef* next = ref->next;
        delete ref;
        ref = next;
      }
    }
  };
};

TEST_F(FilterTest, AQuadOfLargeTrianglesIsAStrip) {
  BspDrawSurface out = PlanarRecord({Vec3(0, 0, 0), Vec3(0, 64, 0), Vec3(64, 64, 0), Vec3(64, 0, 0)});
  EmitPlanarIndexes(out);
  // The triangles 3-0-2 and 2-0-1 share the edge between 0 and 2 and turn the same way. Each has
  // an area of 2048, and a strip adds no vertex.
  EXPECT_EQ(Indexes(out), (std::vector<int>{3, 0, 2, 2, 0, 1}));
  EXPECT_EQ(filterState.stripFaces, 1);
  EXPECT_EQ(out.vertCount, 4);
}

TEST_F(FilterTest, APolygonWithAThinTriangleInEveryRotationIsAFan) {
  // A sliver: every triangle of every rotation has an area below 5.
  std::vector<Vec3> points = {Vec3(0, 0, 0), Vec3(0, 0.125f, 0), Vec3(64, 0.125f, 0), Vec3(64, 0, 0)};
  BspDrawSurface out = PlanarRecord(points);
  EmitPlanarIndexes(out);
  // The best triangles here have an area of 64 * 0.125 / 2 = 4. The fan adds a fifth vertex at the
  // mean of the corners, (32, 0.0625), and joins it to each edge, the last one wrapping from 3
  // back to 0: four triangles, 12 indexes.
  EXPECT_EQ(filterState.fanFaces, 1);
  EXPECT_EQ(out.vertCount, 5);
  EXPECT_EQ(Indexes(out), (std::vector<int>{4, 0, 1, 4, 1, 2, 4, 2, 3, 4, 3, 0}));
  const DrawVert& centre = bsp.drawVerts[out.vertStart + 4];
  EXPECT_EQ(centre.position[0], 32.0f);
  EXPECT_EQ(centre.position[1], 0.0625f);
  EXPECT_EQ(centre.color[0], 10);
}

TEST_F(FilterTest, EmptyAndHugeFaces) {
  // Two points span no triangle, so the record stays without indexes and no error is raised.
  BspDrawSurface two = PlanarRecord({Vec3(0, 0, 0), Vec3(1, 0, 0)});
  EmitPlanarIndexes(two);
  EXPECT_EQ(two.indexCount, 0);

  std::vector<Vec3> many;
  // Even without an added centre, 400 points need 398 triangles, or 1194 indexes, which is past
  // the limit.
  for (int i = 0; i < 400; i++) many.push_back(Vec3(static_cast<float>(i), 0, 0));
  BspDrawSurface huge = PlanarRecord(many);
  try {
    EmitPlanarIndexes(huge);
    FAIL();
  } catch (const FatalError& e) {
    EXPECT_STREQ(e.what(), "MAX_INDICES exceeded for surface");
  }
}

TEST_F(FilterTest, SurfaceKindsKeepOrSetTheirColoursAndReferenceTheOpenLeaf) {
  Load(World(OldBox(Vec3(0, 0, 0), Vec3(64, 64, 64))));
  OneLeaf open;
  Entity* world = &EntityAt(0);
  world->firstDrawSurface = 0;
  ShaderInfo* si = FindShaderInfo("textures/test/wall");

  DrawSurface& soup = AllocDrawSurface();
  soup.shaderInfo = si;
  soup.miscModel = 1;
  soup.lightmapWidth = 0x12345;  // copied unchanged
  // The points are (0, 0), (32, 0) and (64, 32). Red is left at 0 and alpha set to 128 to show
  // which of the two is overwritten.
  for (int i = 0; i < 3; i++) {
    DrawVert v{};
    v.position[0] = static_cast<float>(i * 32);
    v.position[1] = static_cast<float>(i == 2 ? 32 : 0);
    v.color[3] = 128;
    soup.verts.push_back(v);
  }
  soup.indexes = {0, 1, 2};

  Brush* brush = WorldBrushes();
  DrawSurface* face = DrawSurfaceForSide(brush, &brush->sides[0], brush->sides[0].winding, Vec3());
  ASSERT_NE(face, nullptr);
  // An alpha that the brush face must lose: it is written as 255, whereas the soup keeps its 128.
  for (DrawVert& v : face->verts) v.color[3] = 7;

  FilterDrawsurfsIntoTree(world, &open.tree);
  ASSERT_EQ(bsp.numDrawSurfaces, 2);
  const BspDrawSurface& soupOut = bsp.drawSurfaces[0];
  EXPECT_EQ(soupOut.kind, KIND_TRIANGLES);
  EXPECT_EQ(soupOut.lmWidth, 0x12345);
  EXPECT_EQ(bsp.drawVerts[soupOut.vertStart].color[3], 128);
  EXPECT_EQ(bsp.drawVerts[soupOut.vertStart].color[0], 255);
  const BspDrawSurface& faceOut = bsp.drawSurfaces[1];
  EXPECT_EQ(faceOut.kind, KIND_PLANAR);
  EXPECT_EQ(bsp.drawVerts[faceOut.vertStart].color[3], 255);
  // The leaf holds each surface once, newest first.
  ASSERT_NE(open.leaf.drawSurfRefs, nullptr);
  // The face was made after the soup, so it heads the list as number 1. The null after number 0
  // proves that several points in one leaf add no second reference.
  EXPECT_EQ(open.leaf.drawSurfRefs->outputNumber, 1);
  ASSERT_NE(open.leaf.drawSurfRefs->next, nullptr);
  EXPECT_EQ(open.leaf.drawSurfRefs->next->outputNumber, 0);
  EXPECT_EQ(open.leaf.drawSurfRefs->next->next, nullptr);
  EXPECT_EQ(filterState.emittedSurfaces, 2);
}

TEST_F(FilterTest, ASurfaceThatReachesNoOpenLeafIsWrittenButNotCounted) {
  Load(World(OldBox(Vec3(0, 0, 0), Vec3(64, 64, 64))));
  OneLeaf solid(true);
  Brush* brush = WorldBrushes();
  DrawSurfaceForSide(brush, &brush->sides[0], brush->sides[0].winding, Vec3());
  FilterDrawsurfsIntoTree(&EntityAt(0), &solid.tree);
  // The record is written all the same; what the opaque leaf prevents is the reference and the
  // count.
  EXPECT_EQ(bsp.numDrawSurfaces, 1);
  EXPECT_EQ(filterState.emittedSurfaces, 0);
  EXPECT_EQ(solid.leaf.drawSurfRefs, nullptr);
}

TEST_F(FilterTest, FlareShadersMakeFlaresThatOnlyFlaresWrites) {
  WriteFile(dir.File("scripts/shaderlist.txt"), "test\nflare\n");
  WriteFile(dir.File("scripts/flare.shader"),
            "textures/test/lamp\n{\nbrask_flare flares/round\nbrask_lightrgb 1 0.5 0\n}\n");
  ResetShaders();
  ReadShaderScripts();
  for (bool flares : {false, true}) {
    // Both runs share the global tables, so the first run's surfaces and records must go before
    // the map is loaded again. The shader scripts are read once, ahead of the loop, and serve
    // both.
    ResetSurfaces();
    ResetBspFile();
    ResetEmission();
    settings.flares = flares;
    Load(World(OldBox(Vec3(0, 0, 0), Vec3(64, 64, 64), "test/lamp 0 0 0 0.5 0.5")));
    OneLeaf open;
    Brush* brush = WorldBrushes();
    // The top face: its normal is +z.
    BrushSide* top = nullptr;
    for (int i = 0; i < brush->numsides; i++) {
      if (PlaneAt(brush->sides[i].planenum).normal[2] == 1.0f) top = &brush->sides[i];
    }
    ASSERT_NE(top, nullptr);
    DrawSurface* face = DrawSurfaceForSide(brush, top, top->winding, Vec3());
    // The flare is placed along this vector, so it is set to the top face's normal by hand.
    face->lightmapVecs[2] = Vec3(0, 0, 1);
    FilterDrawsurfsIntoTree(&EntityAt(0), &open.tree);
    // The map's own list holds the face and its flare in both runs; the setting only decides
    // whether the flare reaches the level file's table.
    ASSERT_EQ(NumMapDrawSurfs(), 2) << flares;
    const DrawSurface& flare = MapDrawSurf(1);
    EXPECT_EQ(flare.flare, 1);
    // The middle of the top face is (32, 32, 64), and the flare stands 2 units above it, at 66.
    EXPECT_EQ(flare.lightmapOrigin[2], 66.0f);
    EXPECT_EQ(flare.lightmapOrigin[0], 32.0f);
    // The first vector of a flare carries its colour: 0.5 is the green of brask_lightrgb.
    EXPECT_EQ(flare.lightmapVecs[0][1], 0.5f);
    ASSERT_EQ(bsp.numDrawSurfaces, flares ? 2 : 1);
    if (flares) {
      const BspDrawSurface& out = bsp.drawSurfaces[1];
      EXPECT_EQ(out.kind, KIND_FLARE);
      // A flare has no vertices, so its place travels in lmOrigin, and its shader is the one named
      // by brask_flare, not the lamp's.
      EXPECT_EQ(out.vertCount, 0);
      EXPECT_EQ(out.lmOrigin[2], 66.0f);
      EXPECT_EQ(BspName(bsp.shaders[out.shaderIndex].shaderName), "flares/round");
    }
  }
}

}  // namespace
