// Facets of planar surfaces: quads from triangle pairs, rejected slivers,
// lightmap matrices that match the compile run's layout, and cluster lists.
#include <gtest/gtest.h>

#include "base/output.h"
#include "formats/bspfile.h"
#include "formats/shaders.h"
#include "support/test_support.h"
#include "vlight/facets.h"
#include "vlight/lightportals.h"
#include "vlight/vlightdata.h"
#include "vlight_fixture.h"

namespace {

using vlightfixture::Quad;

Quad FloorQuad(float x0, float y0, float x1, float y1, float z) {
  Quad q;
  q.corners[0] = Vec3(x0, y0, z);
  q.corners[1] = Vec3(x0, y1, z);
  q.corners[2] = Vec3(x1, y1, z);
  q.corners[3] = Vec3(x1, y0, z);
  return q;
}

class Facets : public ::testing::Test {
 protected:
  void Build(const std::vector<Quad>& quads) {
    vlightfixture::BuildLevel(quads);
    ResetVLight();
    const std::string text = vlightfixture::TwoClusterPortals();
    LoadLightPortalText(text.data(), text.size());
  }
  void TearDown() override {
    ResetVLight();
    ResetBspFile();
    ResetShaders();
    ResetOutput();
  }
};

TEST_F(Facets, TwoTrianglesSharingAnEdgeMakeOneQuadOnlyInTheSharedOrder) {
  Build({FloorQuad(16, 16, 80, 80, 0)});
  ConsoleCapture console;
  BuildFacets();
  ASSERT_TRUE(vlight.litSurfaces[0]);
  ASSERT_EQ(vlight.litSurfaces[0]->facets.size(), 1u);
  const Facet& quad = vlight.litSurfaces[0]->facets[0];
  EXPECT_EQ(quad.numpoints, 4);
  EXPECT_FLOAT_EQ(quad.normal[2], 1.0f);
  EXPECT_EQ(console.Text().find("Bad lightmap matrix"), std::string::npos) << console.Text();
  EXPECT_NE(console.Text().find("     1 facets\n"), std::string::npos);
  // Borders face into the facet.
  for (int b = 0; b < 4; b++) EXPECT_GT(Vec3Dot(Vec3(48, 48, 0), quad.borders[b].normal) - quad.borders[b].dist, 0.0f);

  // The second triangle's first two indexes in the other order: two triangles.
  vlight.litSurfaces.clear();
  const int32_t swapped[6] = {0, 1, 3, 1, 3, 2};
  std::memcpy(bsp.drawIndexes, swapped, sizeof(swapped));
  BuildFacets();
  ASSERT_EQ(vlight.litSurfaces[0]->facets.size(), 2u);
  EXPECT_EQ(vlight.litSurfaces[0]->facets[0].numpoints, 3);
  EXPECT_EQ(vlight.facetCount, 2);
}

TEST_F(Facets, SliversAndBentQuadsAreNotMadeAsQuads) {
  Build({FloorQuad(16, 16, 80, 80, 0)});
  // The fourth vertex 0.2 off the plane: the first triangle alone, then the second.
  bsp.drawVerts[2].position[2] = 0.2f;
  BuildFacets();
  ASSERT_EQ(vlight.litSurfaces[0]->facets.size(), 2u);
  EXPECT_EQ(vlight.litSurfaces[0]->facets[0].numpoints, 3);

  // An edge of 0.05 makes no facet but uses its number.
  Build({FloorQuad(16, 16, 80, 80, 0)});
  bsp.drawVerts[1].position[0] = 16.0f;
  bsp.drawVerts[1].position[1] = 16.05f;
  bsp.drawIndexes[3] = 0;
  bsp.drawIndexes[4] = 3;
  bsp.drawIndexes[5] = 2;
  BuildFacets();
  ASSERT_EQ(vlight.litSurfaces[0]->facets.size(), 1u);
  EXPECT_EQ(vlight.litSurfaces[0]->facets[0].num, 1);
}

TEST_F(Facets, ALightmapMadeWithAnotherSampleSizeIsReported) {
  Build({FloorQuad(16, 16, 80, 80, 0)});
  for (int i = 0; i < 4; i++) bsp.drawVerts[i].lightmapCoord[0] *= 2.0f;
  ConsoleCapture console;
  BuildFacets();
  EXPECT_NE(console.Text().find("Bad lightmap matrix"), std::string::npos);
}

TEST_F(Facets, SurfacesAreListedInEveryClusterTheyReach) {
  // One floor in cluster 0 only, one across the plane x = 0, one on that plane.
  Quad onPlane;
  onPlane.corners[0] = Vec3(0, 0, 0);
  onPlane.corners[1] = Vec3(0, 0, 64);
  onPlane.corners[2] = Vec3(0, 64, 64);
  onPlane.corners[3] = Vec3(0, 64, 0);
  Build({FloorQuad(16, 16, 80, 80, 0), FloorQuad(-64, 16, 64, 80, 0), onPlane});
  BuildFacets();
  const LightCluster& c0 = vlight.clusters[0];
  const LightCluster& c1 = vlight.clusters[1];
  auto run = [](const LightCluster& c) {
    return std::vector<int>(vlight.clusterSurfaces.begin() + c.surfaceStart,
                            vlight.clusterSurfaces.begin() + c.surfaceStart + c.surfaceCount);
  };
  EXPECT_EQ(run(c0), std::vector<int>({0, 1, 2}));
  EXPECT_EQ(run(c1), std::vector<int>({1, 2}));
}

TEST(SolveThreeByThree, PivotsAndLeavesOutAZeroPivot) {
  const Vec3 rows[3] = {Vec3(0, 1, 0), Vec3(2, 0, 0), Vec3(0, 0, 4)};
  const float rhs[3] = {3, 4, 8};
  float x[3];
  SolveThreeByThree(rows, rhs, x);
  EXPECT_FLOAT_EQ(x[0], 2.0f);
  EXPECT_FLOAT_EQ(x[1], 3.0f);
  EXPECT_FLOAT_EQ(x[2], 2.0f);
  // Positions all on z = 0 leave the z column without a pivot.
  const Vec3 flat[3] = {Vec3(1, 0, 0), Vec3(0, 1, 0), Vec3(1, 1, 0)};
  const float s[3] = {1, 2, 3};
  SolveThreeByThree(flat, s, x);
  EXPECT_FLOAT_EQ(x[0], 1.0f);
  EXPECT_FLOAT_EQ(x[1], 2.0f);
  EXPECT_EQ(x[2], 0.0f);
}

TEST(PlanesMatch, UsesTheSpecifiedTolerances) {
  const PlaneEquation a{Vec3(0, 0, 1), 10.0f};
  EXPECT_TRUE(PlanesMatch(a, {Vec3(0.00009f, 0, 1), 10.019f}));
  EXPECT_FALSE(PlanesMatch(a, {Vec3(0.0002f, 0, 1), 10.0f}));
  EXPECT_FALSE(PlanesMatch(a, {Vec3(0, 0, 1), 10.03f}));
}

}  // namespace
