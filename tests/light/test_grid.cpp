// The light grid: where its points lie, how big it may grow, and how the
// lights that reach a point fold into its three values.
#include <gtest/gtest.h>

#include <string>

#include "light/grid.h"
#include "light/light_fixture.h"
#include "support/test_support.h"

namespace {

class Grid : public LightTest {};

TEST_F(Grid, PointsSnapInsideTheWorldAtTheGridSpacing) {
  struct Case {
    Vec3 spacing;
    Vec3 mins;
    int bounds[3];
  };
  const Case cases[] = {{{64, 64, 128}, {-64, -64, 0}, {3, 3, 2}}, {{32, 32, 64}, {-96, -96, 0}, {7, 7, 4}}};
  for (const Case& c : cases) {
    ResetLightRun();
    bsp.numModels = 1;
    bsp.models[0] = BspModel{{-100, -100, -10}, {100, 100, 200}, 0, 0, 0, 0};
    lightSettings.gridSize = c.spacing;
    ConsoleCapture console;
    SetupGrid();
    const int points = c.bounds[0] * c.bounds[1] * c.bounds[2];
    EXPECT_EQ(console.Text(), FormatString("%9d grid points\n", points));
    EXPECT_EQ(bsp.numGridPoints, points);
    for (int i = 0; i < 3; i++) {
      EXPECT_EQ(gridState.gridMins[i], c.mins[i]);
      EXPECT_EQ(gridState.gridBounds[i], c.bounds[i]);
    }
  }
  // More points than the lump holds, even where their count overflows an int.
  for (float spacing : {2.0f, 1.0f}) {
    bsp.models[0] = BspModel{{-60000, -60000, -60000}, {60000, 60000, 60000}, 0, 0, 0, 0};
    lightSettings.gridSize = Vec3(spacing, spacing, spacing);
    EXPECT_EQ(ErrorOf(SetupGrid), "MAX_MAP_LIGHTGRID");
  }
  bsp.numModels = 0;
  EXPECT_EQ(ErrorOf(SetupGrid), "SetupGrid: the level has no world model");
}

class GridPoint : public LightTest {
 protected:
  // One grid point at the origin of an open box, and point lights as given.
  const BspLightGridPoint& Trace(const std::vector<Vec3>& lights, const Vec3& point = Vec3()) {
    OpenBox({-128, -128, -128}, {128, 128, 128});
    WorldModel(point, point);
    lightSettings.gridSize = Vec3(1, 1, 1);
    PrepareRun();
    SetupGrid();
    for (const Vec3& origin : lights) {
      Light* l = NewLight();
      l->flags = 0x1a;
      l->photons = 1000000;  // 100 at 100 units
      l->origin = origin;
      l->color = Vec3(1, 1, 1);
    }
    SetupEnvelopes(true, false);
    TraceGridPoint(0);
    return bsp.gridPoints[0];
  }
};

TEST_F(GridPoint, OneLightStraightAboveGivesItsColourFromStraightUp) {
  lightSettings.ambientColor = Vec3(8, 4, 0);
  const BspLightGridPoint& p = Trace({{0, 0, 100}});
  EXPECT_EQ(bsp.numGridPoints, 1);
  for (int c = 0; c < 3; c++) EXPECT_EQ(p.directed[c], 100);
  EXPECT_EQ(p.ambient[0], 33);
  EXPECT_EQ(p.ambient[1], 29);
  EXPECT_EQ(p.ambient[2], 25);
  EXPECT_EQ(p.direction[0], 0);
  EXPECT_EQ(p.direction[1], 0);
}

TEST_F(GridPoint, OpposedLightsCancelTheirDirection) {
  const BspLightGridPoint& p = Trace({{100, 0, 0}, {-100, 0, 0}});
  for (int c = 0; c < 3; c++) {
    EXPECT_EQ(p.directed[c], 0);
    EXPECT_EQ(p.ambient[c], 50);
  }
}

TEST_F(GridPoint, APointInSolidWithNoClusterNearStaysBlack) {
  // 30 units below the box: the corners 9 and 18 units away are solid too.
  const BspLightGridPoint& p = Trace({{0, 0, 100}}, {0, 0, -158});
  for (int c = 0; c < 3; c++) {
    EXPECT_EQ(p.ambient[c], 0);
    EXPECT_EQ(p.directed[c], 0);
  }
  // 10 units below the floor, a corner 18 units up finds the box.
  ResetAll();
  level = LevelBuilder();
  const BspLightGridPoint& q = Trace({{0, 0, 100}}, {0, 0, -138});
  EXPECT_GT(q.directed[0], 0);
}

}  // namespace
