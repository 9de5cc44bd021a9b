// The light a texel gets from each light kind, the translucency filter, and
// the finishing of lightmaps: gap fill and the conversion to bytes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "base/output.h"
#include "base/settings.h"
#include "formats/bspfile.h"
#include "formats/shaders.h"
#include "vlight/facets.h"
#include "vlight/finish.h"
#include "vlight/lightportals.h"
#include "vlight/texels.h"
#include "vlight/vlightdata.h"
#include "vlight/volumes.h"
#include "vlight_fixture.h"

namespace {

TEST(LightContribution, SpotEdgesFalloffsAndThresholds) {
  LightSource spot;
  spot.kind = VL_SPOT_LIGHT;
  spot.origin = Vec3(0, 0, 200);
  spot.normal = Vec3(0, 0, -1);
  spot.radiusByDistance = 0.5f;  // R = 100 on the floor
  spot.photons = 1.0e7f;
  const Vec3 up(0, 0, 1);
  float inner = 0, edge = 0, c = 0;
  ASSERT_TRUE(LightContribution(spot, Vec3(68, 0, 0), up, inner));  // r = R - 32
  ASSERT_TRUE(LightContribution(spot, Vec3(84, 0, 0), up, edge));   // half way through the edge
  EXPECT_FALSE(LightContribution(spot, Vec3(100, 0, 0), up, c));
  EXPECT_FALSE(LightContribution(spot, Vec3(0, 0, 300), up, c));  // behind the spot
  float full = 0;
  LightSource point = spot;
  point.kind = VL_POINT_LIGHT;
  ASSERT_TRUE(LightContribution(point, Vec3(84, 0, 0), up, full));
  EXPECT_NEAR(edge / full, 0.5f, 1e-4);
  EXPECT_GT(inner, 0.0f);

  // Inverse square: photons / D^2; 1 or less is no light.
  LightSource weak;
  weak.origin = Vec3(0, 0, 100);
  weak.photons = 10000.0f;
  EXPECT_FALSE(LightContribution(weak, Vec3(0, 0, 0), up, c));
  weak.photons = 10001.0f * 1.0001f;
  EXPECT_TRUE(LightContribution(weak, Vec3(0, 0, 0), up, c));
  // No falloff never exceeds 1, so it never adds to lightmaps.
  weak.distanceFalloff = 2;
  weak.photons = 1.0e9f;
  EXPECT_FALSE(LightContribution(weak, Vec3(0, 0, 0), up, c));
}

TEST(LightContribution, SurfaceLightsUseTheFormFactorOnTheirFrontSide) {
  LightSource panel;
  panel.kind = VL_SURFACE_LIGHT;
  panel.winding.numpoints = 4;
  // A 10 x 10 panel 100 above the point, its points clockwise seen from below.
  panel.winding.points[0] = Vec3(5, 5, 100);
  panel.winding.points[1] = Vec3(-5, 5, 100);
  panel.winding.points[2] = Vec3(-5, -5, 100);
  panel.winding.points[3] = Vec3(5, -5, 100);
  float c = 0;
  ASSERT_TRUE(LightContribution(panel, Vec3(0, 0, 0), Vec3(0, 0, 1), c));
  EXPECT_NEAR(c, 100.0f / (MathPi * 100.0f * 100.0f), 2e-5);
  // Seen from above it lies behind the point's normal: nothing, unless two-sided.
  EXPECT_FALSE(LightContribution(panel, Vec3(0, 0, 200), Vec3(0, 0, -1), c) && c > 0.0f && !panel.twoSided);
  float back = 0;
  EXPECT_FALSE(LightContribution(panel, Vec3(0, 0, 0), Vec3(0, 0, -1), back));
  panel.twoSided = true;
  ASSERT_TRUE(LightContribution(panel, Vec3(0, 0, 0), Vec3(0, 0, -1), back));
  EXPECT_NEAR(back, 100.0f / (MathPi * 100.0f * 100.0f), 2e-5);
}

class Finishing : public ::testing::Test {
 protected:
  void SetUp() override {
    vlightfixture::Quad q;
    q.corners[0] = Vec3(16, 16, 0);
    q.corners[1] = Vec3(16, 32, 0);
    q.corners[2] = Vec3(128, 32, 0);
    q.corners[3] = Vec3(128, 16, 0);
    vlightfixture::BuildLevel({q});
    ResetVLight();
    const std::string text = vlightfixture::TwoClusterPortals();
    LoadLightPortalText(text.data(), text.size());
    AllocateTexelTables();
    BuildFacets();
    bsp.drawSurfaces[0].lmWidth = 8;
    bsp.drawSurfaces[0].lmHeight = 1;
  }
  void TearDown() override {
    ResetVLight();
    ResetBspFile();
    ResetShaders();
    ResetOutput();
    settings.samplesize = 16;
  }
  static int64_t Index(int x) { return bsp.drawSurfaces[0].lmLeft + x; }
};

TEST_F(Finishing, ARowFillsItsGapsAndEndsFromTheCoveredTexels) {
  // Covered texels at columns 2 and 5 only, coloured 10 and 50.
  vlight.texelArea[static_cast<size_t>(Index(2))] = 256.0f;
  vlight.texelArea[static_cast<size_t>(Index(5))] = 256.0f;
  SetTexelLight(3 * Index(2), 10.0f);
  SetTexelLight(3 * Index(5), 50.0f);
  FillSurfaceLightmap(0);
  // The gap takes each end's colour from its side; the ends take the nearest covered colour.
  const float expected[8] = {10, 10, 10, 10, 50, 50, 50, 50};
  for (int x = 0; x < 8; x++) EXPECT_EQ(TexelLightValue(3 * Index(x)), expected[x]) << x;
}

TEST_F(Finishing, StoringScalesBrightTexelsDownAndAddsTheAmbient) {
  for (int x = 0; x < 8; x++) vlight.texelArea[static_cast<size_t>(Index(x))] = 256.0f;
  SetTexelLight(3 * Index(0) + 0, 255.0f);
  SetTexelLight(3 * Index(0) + 1, 510.0f);
  SetTexelLight(3 * Index(0) + 2, 255.0f);
  vlight.settings.nostitching = true;
  StoreLightmaps();
  const uint8_t* t = &bsp.lightBytes[3 * Index(0)];
  EXPECT_EQ(t[0], 127);
  EXPECT_EQ(t[1], 255);
  EXPECT_EQ(t[2], 127);
  vlight.ambient = Vec3(2, 3, 4);
  StoreLightmaps();
  const uint8_t* other = &bsp.lightBytes[3 * Index(1)];
  EXPECT_EQ(other[0], 2);
  EXPECT_EQ(other[1], 3);
  EXPECT_EQ(other[2], 4);
}

TEST_F(Finishing, TexelAreasCountOnlyWhatLiesOnFacetsAndOutsideSolidBrushes) {
  bsp.drawSurfaces[0].lmHeight = 2;
  vlight.settings.nostitching = false;
  ComputeTexelAreas();
  // Texel (0, 0) is centred on the quad's corner (16, 16): a quarter of it lies on the quad.
  EXPECT_FLOAT_EQ(vlight.texelArea[static_cast<size_t>(Index(0))], 64.0f);
  EXPECT_FLOAT_EQ(vlight.texelArea[static_cast<size_t>(Index(3))], 128.0f);
  // Lowered into the solid box, the same squares are hidden.
  for (int i = 0; i < 4; i++) bsp.drawVerts[i].position[2] = -300.0f;
  bsp.drawSurfaces[0].lmOrigin[2] = -300.0f;
  ResetVLight();
  const std::string text = vlightfixture::TwoClusterPortals();
  LoadLightPortalText(text.data(), text.size());
  AllocateTexelTables();
  BuildFacets();
  ComputeTexelAreas();
  EXPECT_EQ(vlight.texelArea[static_cast<size_t>(Index(3))], 0.0f);
  vlight.settings.nostitching = true;
  ComputeTexelAreas();
  EXPECT_FLOAT_EQ(vlight.texelArea[static_cast<size_t>(Index(3))], 128.0f);
}

}  // namespace

namespace {

class Stitching : public ::testing::Test {
 protected:
  void TearDown() override {
    ResetVLight();
    ResetBspFile();
    ResetShaders();
    ResetOutput();
  }
};

// Two floors side by side share the edge x = 80, the left one lit at 100, the
// right one dark. Surfaces stitch in order: the left floor's edge texels take
// 0.7 of the right's and keep 0.3 of their own (30); then the right floor's
// take 0.7 of those (21).
TEST_F(Stitching, TexelsOnAnEdgeSharedWithANeighbourTakeMostOfItsLight) {
  std::vector<vlightfixture::Quad> quads(2);
  const float xs[2][2] = {{16, 80}, {80, 144}};
  for (int k = 0; k < 2; k++) {
    quads[static_cast<size_t>(k)].corners[0] = Vec3(xs[k][0], 16, 0);
    quads[static_cast<size_t>(k)].corners[1] = Vec3(xs[k][0], 80, 0);
    quads[static_cast<size_t>(k)].corners[2] = Vec3(xs[k][1], 80, 0);
    quads[static_cast<size_t>(k)].corners[3] = Vec3(xs[k][1], 16, 0);
  }
  vlightfixture::BuildLevel(quads);
  ResetVLight();
  const std::string text = vlightfixture::TwoClusterPortals();
  LoadLightPortalText(text.data(), text.size());
  AllocateTexelTables();
  BuildFacets();
  for (int k = 0; k < 2; k++) {
    bsp.drawSurfaces[k].lmWidth = 5;
    bsp.drawSurfaces[k].lmHeight = 5;
  }
  ComputeTexelAreas();
  auto index = [](int surface, int x, int y) {
    const BspDrawSurface& s = bsp.drawSurfaces[surface];
    return int64_t(s.lmTop + y) * 128 + s.lmLeft + x;
  };
  for (int y = 0; y < 5; y++)
    for (int x = 0; x < 5; x++)
      for (int c = 0; c < 3; c++) SetTexelLight(3 * index(0, x, y) + c, 100.0f);
  StoreLightmaps();
  for (int y = 1; y < 4; y++) {
    EXPECT_EQ(bsp.lightBytes[3 * index(0, 4, y)], 30) << y;
    EXPECT_EQ(bsp.lightBytes[3 * index(1, 0, y)], 21) << y;
    EXPECT_EQ(bsp.lightBytes[3 * index(1, 1, y)], 0) << y;
    EXPECT_EQ(bsp.lightBytes[3 * index(0, 3, y)], 100) << y;
  }
}

}  // namespace

namespace {

// Texel light is kept in whole steps, rounded half away from zero exactly as
// llround rounds, so that the bytes do not depend on how the rounding is done.
TEST(TexelLightSteps, RoundLikeLlroundAndClampAtTheLimit) {
  auto reference = [](float value) -> int64_t {
    if (!(value == value)) return 0;
    double v = static_cast<double>(value);
    v = std::min(std::max(v, -MAX_TEXEL_LIGHT), MAX_TEXEL_LIGHT);
    return std::llround(v * TEXEL_LIGHT_STEPS);
  };
  const float half = static_cast<float>(0.5 / TEXEL_LIGHT_STEPS);
  const float cases[] = {0.0f,  -0.0f, half, -half, 3 * half, -3 * half, std::nextafter(half, 0.0f),
                         std::nextafter(half, 1.0f), 1.0f, -1.0f, 123.456f, -987.654f, 1.0e9f, -1.0e9f,
                         1.0e10f, -1.0e10f, INFINITY, -INFINITY, NAN, 1.0e-30f, 4.0e6f + 0.5f};
  for (float value : cases) EXPECT_EQ(TexelLightSteps(value), reference(value)) << value;
  EXPECT_EQ(TexelLightSteps(half), 1);
  EXPECT_EQ(TexelLightSteps(-half), -1);
  // A sweep of magnitudes, with every low bit pattern near the halves.
  uint32_t state = 12345;
  for (int i = 0; i < 200000; i++) {
    state = state * 1664525u + 1013904223u;
    const float value = std::ldexp(static_cast<float>(state >> 8) / 16777216.0f, static_cast<int>(state % 60) - 30) *
                        ((state & 0x80) ? -1.0f : 1.0f);
    ASSERT_EQ(TexelLightSteps(value), reference(value)) << value;
  }
}

}  // namespace
