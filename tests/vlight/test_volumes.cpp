// Light volumes: the geometric split, the leaf of a light near a plane, and
// casts on the in-memory level that light exactly what the volumes reach.
#include <gtest/gtest.h>

#include <cmath>
#include <pthread.h>

#include "base/output.h"
#include "formats/bspfile.h"
#include "formats/shaders.h"
#include "support/test_support.h"
#include "vlight/facets.h"
#include "vlight/finish.h"
#include "vlight/lightportals.h"
#include "vlight/texels.h"
#include "vlight/vlightdata.h"
#include "vlight/volumes.h"
#include "vlight_fixture.h"

namespace {

using vlightfixture::Quad;

// A volume whose cross-section is a regular polygon of n points on z = -100.
LightVolume Prism(int n) {
  LightVolume v;
  v.planeCount = n;
  for (int i = 0; i < n; i++) {
    const float a = -2.0f * MathPi * static_cast<float>(i) / static_cast<float>(n);
    v.points[i] = Vec3(100.0f * std::cos(a), 100.0f * std::sin(a), -100.0f);
    v.sidePlanes[i].normal = Vec3(static_cast<float>(i), 0, 0);  // a label to follow the edges
    v.sidePlanes[i].dist = static_cast<float>(i);
  }
  return v;
}

TEST(SplitLightVolume, EdgesKeepTheirPlanesAndTheCutGetsTheSplittingPlane) {
  LightVolume v = Prism(4), back;
  // Points at (100,0), (0,-100), (-100,0), (0,100); split by x = 0 through points 1 and 3.
  const PlaneEquation plane{Vec3(1, 0, 0), 0.0f};
  ASSERT_EQ(VL_SplitLightVolume(v, back, plane, 0.1f), VOLUME_SPLIT);
  ASSERT_EQ(v.planeCount, 3);
  ASSERT_EQ(back.planeCount, 3);
  // The points on the plane are in both pieces.
  EXPECT_FLOAT_EQ(v.points[1][1], -100.0f);
  EXPECT_FLOAT_EQ(back.points[0][1], -100.0f);
  // Front piece: 0 -> 1 keeps edge 0, 1 -> 3 is the cut, 3 -> 0 keeps edge 3.
  EXPECT_EQ(v.sidePlanes[0].dist, 0.0f);
  EXPECT_EQ(v.sidePlanes[1].normal[0], 1.0f);
  EXPECT_EQ(v.sidePlanes[1].dist, 0.0f);
  EXPECT_EQ(v.sidePlanes[2].dist, 3.0f);
  // Back piece: 1 -> 2, 2 -> 3 keep theirs, 3 -> 1 is the negated cut.
  EXPECT_EQ(back.sidePlanes[0].dist, 1.0f);
  EXPECT_EQ(back.sidePlanes[1].dist, 2.0f);
  EXPECT_EQ(back.sidePlanes[2].normal[0], -1.0f);

  LightVolume whole = Prism(4), unused;
  EXPECT_EQ(VL_SplitLightVolume(whole, unused, {Vec3(1, 0, 0), -200.0f}, 0.1f), VOLUME_FRONT);
  EXPECT_EQ(VL_SplitLightVolume(whole, unused, {Vec3(1, 0, 0), 200.0f}, 0.1f), VOLUME_BACK);
  EXPECT_EQ(whole.planeCount, 4);
}

TEST(SplitLightVolume, APieceOverFortyEightPointsWarnsAndLeavesTheVolumeInFront) {
  ConsoleCapture console;
  LightVolume v = Prism(48), back;
  const LightVolume before = v;
  EXPECT_EQ(VL_SplitLightVolume(v, back, {Vec3(-1, 0, 0), -99.5f}, 0.0f), VOLUME_FRONT);
  EXPECT_EQ(v.planeCount, 48);
  EXPECT_EQ(std::memcmp(v.points, before.points, sizeof(v.points)), 0);
  EXPECT_EQ(console.Text(), "WARNING: VL_SplitLightVolume -> MAX_POINTS_ON_FIXED_WINDING overflowed\n");
  ResetOutput();
}

class Casting : public ::testing::Test {
 protected:
  void Build(const std::vector<Quad>& quads) {
    vlightfixture::BuildLevel(quads);
    ResetVLight();
    const std::string text = vlightfixture::TwoClusterPortals();
    LoadLightPortalText(text.data(), text.size());
    AllocateTexelTables();
    vlight.settings.nostitching = true;
    BuildFacets();
    ComputeTexelAreas();
  }
  void TearDown() override {
    ResetVLight();
    ResetBspFile();
    ResetShaders();
    ResetOutput();
  }
  static float Texel(int surface, int x, int y, int channel = 0) {
    const BspDrawSurface& s = bsp.drawSurfaces[surface];
    return TexelLightValue(3 * ((s.lmTop + y) * 128 + s.lmLeft + x) + channel);
  }
};

Quad Floor(float x0, float y0, float x1, float y1, float z) {
  Quad q;
  q.corners[0] = Vec3(x0, y0, z);
  q.corners[1] = Vec3(x0, y1, z);
  q.corners[2] = Vec3(x1, y1, z);
  q.corners[3] = Vec3(x1, y0, z);
  return q;
}

TEST_F(Casting, ALightOnTheFloorPlaneIsFoundInTheOpenLeaf) {
  Build({});
  EXPECT_EQ(LightLeaf(Vec3(64, 0, -256.05f)), 0);
  EXPECT_EQ(LightLeaf(Vec3(64, 0, -300)), 2);
  LightSource inSolid;
  inSolid.origin = Vec3(64, 0, -300);
  inSolid.photons = 1.0e6f;
  CastLight(inSolid);
  EXPECT_TRUE(inSolid.inSolid);
  EXPECT_EQ(vlight.lightsInSolid.load(), 1);
}

TEST_F(Casting, AFloorIsLitOnlyWhereTheLightSeesIt) {
  // A floor, a small blocker above part of it, and the floor's far side
  // in the other cluster seen through the portal.
  Build({Floor(-112, -112, 112, 112, 0), Floor(48, -16, 80, 16, 64)});
  LightSource light;
  light.origin = Vec3(64, 0, 128);
  light.photons = 300.0f * 7500.0f;
  light.colour = Vec3(1, 1, 1);
  CastLight(light);
  EXPECT_FALSE(light.inSolid);
  // Straight below the blocker, at (64, 0): its shadow.
  EXPECT_EQ(Texel(0, 11, 7), 0.0f);
  // Beside it at (64, 80), and across the portal in the other cluster at (-64, 0).
  EXPECT_GT(Texel(0, 11, 12), 1.0f);
  EXPECT_GT(Texel(0, 3, 7), 1.0f);
  // The blocker's top is lit; its underside faces away from the light.
  EXPECT_GT(Texel(1, 1, 1), 1.0f);
}

TEST_F(Casting, AVolumeReachesAsFarAsItsPhotonsGive) {
  Build({Floor(-112, -112, 112, 112, 0)});
  LightSource light;
  light.origin = Vec3(64, 0, 80);
  light.photons = 90.0f * 90.0f;  // volumes end 90 units away along each axis
  light.colour = Vec3(1, 1, 1);
  EXPECT_FLOAT_EQ(VolumeLength(light), 90.0f);
  LightSource linear = light;
  linear.distanceFalloff = 1;
  EXPECT_FLOAT_EQ(VolumeLength(linear), 90.0f * 90.0f * LINEAR_SCALE);
  CastLight(light);
  EXPECT_GT(Texel(0, 11, 7), 1.0f);   // 80 units below the light
  EXPECT_EQ(Texel(0, 1, 7), 0.0f);    // 180 units away
  EXPECT_EQ(Texel(0, 11, 14), 0.0f);  // 136 units away
}

// A cast on a thread with a stack far smaller than any recursive flood of
// these volumes would need.
TEST_F(Casting, CastingRunsOnASmallStack) {
  std::vector<Quad> quads;
  for (int k = 0; k < 16; k++)
    quads.push_back(Floor(-256 + 32 * static_cast<float>(k), -128, -232 + 32 * static_cast<float>(k), 128,
                          static_cast<float>(8 * (k % 4))));
  Build(quads);
  LightSource light;
  light.origin = Vec3(8, 0, 200);
  light.photons = 1.0e7f;
  light.colour = Vec3(1, 1, 1);
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  pthread_attr_setstacksize(&attributes, 256 * 1024);
  pthread_t thread;
  ASSERT_EQ(pthread_create(&thread, &attributes, [](void* p) -> void* {
    CastLight(*static_cast<LightSource*>(p));
    return nullptr;
  }, &light), 0);
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attributes);
  EXPECT_GT(Texel(0, 0, 8), 0.0f);
  EXPECT_GT(DeepestVolumeStack(), 1);
}

}  // namespace

namespace {

// 70000 facets before the floor's: the volumes' facet sets must hold numbers
// past 65536 (the floor's facet is number 70000).
TEST_F(Casting, FacetNumbersPast65536AreHeldByTheVolumesSets) {
  const int triangles = 70000;
  vlightfixture::BuildLevel({Floor(-112, -112, 112, 112, 0), Floor(-112, -112, 112, 112, 0)});
  // Surface 0 becomes the triangles, all alike, far beyond the light's reach and without a lightmap.
  const DrawVert floorVerts[4] = {bsp.drawVerts[4], bsp.drawVerts[5], bsp.drawVerts[6], bsp.drawVerts[7]};
  AllocDrawVerts(3 * triangles + 4);
  for (int t = 0; t < triangles; t++) {
    const float corners[3][3] = {{300, -5, 60}, {300, 5, 60}, {300, -5, 70}};
    for (int i = 0; i < 3; i++)
      for (int a = 0; a < 3; a++) bsp.drawVerts[3 * t + i].position[a] = corners[i][a];
    for (int i = 0; i < 3; i++) bsp.drawIndexes[3 * t + i] = i;
  }
  for (int i = 0; i < 4; i++) bsp.drawVerts[3 * triangles + i] = floorVerts[i];
  BspDrawSurface& many = bsp.drawSurfaces[0];
  many.vertStart = 0;
  many.vertCount = 3;
  many.indexStart = 0;
  many.indexCount = 3 * triangles;
  many.lmIndex = -1;
  BspDrawSurface& floor = bsp.drawSurfaces[1];
  floor.vertStart = 3 * triangles;
  floor.indexStart = 3 * triangles;
  const int order[6] = {0, 1, 3, 3, 1, 2};
  for (int i = 0; i < 6; i++) bsp.drawIndexes[3 * triangles + i] = order[i];
  bsp.numDrawIndexes = 3 * triangles + 6;

  ResetVLight();
  const std::string text = vlightfixture::TwoClusterPortals();
  LoadLightPortalText(text.data(), text.size());
  AllocateTexelTables();
  vlight.settings.nostitching = true;
  BuildFacets();
  ComputeTexelAreas();
  ASSERT_EQ(vlight.facetCount, triangles + 1);
  EXPECT_EQ(vlight.litSurfaces[1]->facets[0].num, triangles);

  LightSource light;
  light.origin = Vec3(64, 0, 64);
  light.photons = 100.0f * 100.0f;
  light.colour = Vec3(1, 1, 1);
  CastLight(light);
  EXPECT_GT(Texel(1, 11, 7), 1.0f);  // (64, 0), straight below
  EXPECT_EQ(vlight.litSurfaces[0]->volumeHits.load(), 0);
}

}  // namespace
