// A grid point lit once directly and once by a bounce: the bounce adds its
// light once to the ambient and turns the direction toward the new light by
// the weight of each.
#include <gtest/gtest.h>

#include <cmath>

#include "base/output.h"
#include "base/settings.h"
#include "formats/bspfile.h"
#include "light/grid.h"
#include "light/light.h"
#include "light/lightlevel.h"
#include "light/lights.h"
#include "light/lightsettings.h"
#include "light/trace.h"

namespace {

class GridBounceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Reset();
    // One open leaf in cluster 0 behind a plane far below everything.
    bsp.numPlanes = 1;
    bsp.planes[0] = {{0, 0, 1}, -1000};
    bsp.numNodes = 1;
    bsp.nodes[0] = BspNode{0, {-1, -1}, {-1000, -1000, -1000}, {1000, 1000, 1000}};
    bsp.numLeafs = 1;
    bsp.leafs[0] = BspLeaf{};
    bsp.numModels = 1;
    bsp.models[0] = BspModel{{-100, -100, -10}, {100, 100, 200}, 0, 0, 0, 0};
    AllocDrawSurfaces(0);
    settings.threads = 1;
    AllocateSurfaceTables();
    InitTrace();
    SetupGrid();
  }
  void TearDown() override { Reset(); }
  static void Reset() {
    ResetLightRun();
    ResetBspFile();
    ResetSettings();
    ResetOutput();
  }

  // A point light that reaches grid point 0 at (-64, -64, 0) with 40 per channel.
  static void AddLight(const Vec3& offset) {
    Light* light = NewLight();
    light->type = LIGHT_POINT;
    light->flags = LIGHT_GRID;
    Vec3Add(Vec3(-64, -64, 0), offset, light->origin);
    light->photons = 400000;  // 40 at 100 units
    light->color = Vec3(1, 1, 1);
    light->envelope = 100000;
    light->envelopeSquared = light->envelope * light->envelope;
    light->mins = Vec3(-100000, -100000, -100000);
    light->maxs = Vec3(100000, 100000, 100000);
    light->cluster = 0;
  }
};

TEST_F(GridBounceTest, BounceAddsItsLightOnceAndBlendsTheDirection) {
  ASSERT_EQ(bsp.numGridPoints, 18);
  AddLight(Vec3(0, 0, 100));
  TraceGridPoint(0);
  const BspLightGridPoint direct = bsp.gridPoints[0];
  EXPECT_NEAR(direct.directed[0], 40, 1);  // truncated after a normalisation
  EXPECT_EQ(direct.ambient[0], 10);  // a quarter of the directed light
  uint8_t up[2];
  PackNormalLatLong(Vec3(0, 0, 1), up);
  EXPECT_EQ(direct.direction[0], up[0]);
  EXPECT_EQ(direct.direction[1], up[1]);

  // The bounce light comes from the side with the same strength.
  FreeLights();
  AddLight(Vec3(100, 0, 0));
  lightSettings.bouncing = true;
  TraceGridPoint(0);
  const BspLightGridPoint& bounced = bsp.gridPoints[0];
  EXPECT_NEAR(bounced.directed[0], 80, 1);
  EXPECT_NEAR(bounced.ambient[0], 20, 1);  // 10 stored, a quarter of the new 40
  const float r = std::sqrt(0.5f);
  uint8_t halfway[2];
  PackNormalLatLong(Vec3(r, 0, r), halfway);
  // The stored direction comes back from its bytes, within a step.
  EXPECT_NEAR(bounced.direction[0], halfway[0], 1);
  EXPECT_NEAR(bounced.direction[1], halfway[1], 1);
}

}  // namespace
