#include "shell/overview.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <limits>
#include <vector>

#include "base/output.h"
#include "formats/bspfile.h"
#include "level_fixture.h"

namespace {

class OverviewTest : public testing::Test {
 protected:
  void SetUp() override { ResetOutput(); }
  void TearDown() override {
    ResetBspFile();
    ResetEntities();
    ResetOutput();
  }

  RgbImage Draw(int size, const std::vector<Vec3>& leak = {}) {
    EXPECT_EQ(CheckOverview(), OVERVIEW_OK);
    return DrawOverview(size, leak, &frame, &stats);
  }
  const uint8_t* PixelAt(const RgbImage& image, double x, double y) const {
    const int px = static_cast<int>(std::floor(frame.PixelX(x)));
    const int py = static_cast<int>(std::floor(frame.PixelY(y)));
    EXPECT_TRUE(px >= 0 && py >= 0 && px < image.width && py < image.height) << x << " " << y;
    return image.At(std::clamp(px, 0, image.width - 1), std::clamp(py, 0, image.height - 1));
  }
  static bool Same(const uint8_t* p, const uint8_t* q) { return p[0] == q[0] && p[1] == q[1] && p[2] == q[2]; }
  static bool IsRed(const uint8_t* p) { return p[0] == 255 && p[1] == 0 && p[2] == 0; }
  static int RedPixels(const RgbImage& image) {
    int red = 0;
    for (int y = 0; y < image.height; y++)
      for (int x = 0; x < image.width; x++) red += IsRed(image.At(x, y));
    return red;
  }

  OverviewFrame frame;
  OverviewStats stats;
};

// A room's floor, a raised platform and the ceiling above both: from above
// the ceiling is seen from behind and left out, the platform hides the floor
// under it whatever the order of the surfaces, and it is lighter, being higher.
TEST_F(OverviewTest, ShowsTheTopmostSurfaceFacingUpInAnyOrder) {
  RgbImage pictures[2];
  for (int order = 0; order < 2; order++) {
    TestLevel level;
    if (order == 0) level.AddQuad(0, 0, 256, 128, 0, true);
    level.AddQuad(64, 32, 128, 96, 32, true);
    if (order == 1) level.AddQuad(0, 0, 256, 128, 0, true);
    level.AddQuad(0, 0, 256, 128, 128, false);
    level.Install();
    pictures[order] = Draw(512);
    EXPECT_EQ(stats.surfaces, 3);
    EXPECT_EQ(stats.triangles, 4);
    EXPECT_FALSE(stats.lit);
  }
  EXPECT_TRUE(pictures[0].pixels == pictures[1].pixels);
  const RgbImage& image = pictures[0];
  // The longer side is the size asked for; the other keeps the proportions.
  EXPECT_EQ(image.width, 512);
  EXPECT_NEAR(image.height, 2 * frame.margin + 1 + 128 * frame.scale, 1.0);
  const uint8_t* floor = PixelAt(image, 200, 64);
  const uint8_t* platform = PixelAt(image, 96, 64);
  const uint8_t* outside = image.At(1, 1);
  EXPECT_FALSE(Same(floor, outside));
  EXPECT_FALSE(Same(floor, platform));
  EXPECT_GT(platform[0] + platform[1] + platform[2], floor[0] + floor[1] + floor[2]);
}

// Once the level is lit, a surface shows its lightmap texel under each
// point, and a vertex-lit surface its vertex colour.
TEST_F(OverviewTest, LitLevelShowsLightmapTexelsAndVertexColours) {
  TestLevel level;
  level.pages = 1;
  level.FillPattern();
  level.AddQuad(0, 0, 256, 256, 0, true, 0);
  const uint8_t green[3] = {10, 200, 30};
  level.AddQuad(300, 0, 400, 100, 0, true, -3, green);
  level.Install();
  RgbImage image = Draw(1024);
  EXPECT_TRUE(stats.lit);
  int mismatches = 0;
  for (int j = 0; j < 16; j++)
    for (int i = 0; i < 16; i++) {
      uint8_t texel[3];
      TestLevel::PatternTexel(0, i, j, texel);
      mismatches += !Same(PixelAt(image, 8 + 16 * i, 8 + 16 * j), texel);
    }
  EXPECT_EQ(mismatches, 0);
  EXPECT_TRUE(Same(PixelAt(image, 350, 50), green));
}

// The leak line runs in red between its points, from a dot at its start to
// a ring round its end; without one the overview holds no red at all.
TEST_F(OverviewTest, LeakLineIsRedAndOnlyWhenThereIsOne) {
  TestLevel level;
  level.AddQuad(0, 0, 256, 256, 0, true);
  level.Install();
  EXPECT_EQ(RedPixels(Draw(400)), 0);

  const std::vector<Vec3> leak = {{-64, 128, 64}, {128, 128, 64}, {128, 200, 32}};
  RgbImage image = Draw(400, leak);
  EXPECT_LT(frame.PixelX(-64), frame.PixelX(0));  // the start widens the frame
  for (size_t i = 0; i + 1 < leak.size(); i++)
    for (double t : {0.25, 0.5, 0.75}) {
      const double x = leak[i][0] + (leak[i + 1][0] - leak[i][0]) * t;
      const double y = leak[i][1] + (leak[i + 1][1] - leak[i][1]) * t;
      EXPECT_TRUE(IsRed(PixelAt(image, x, y))) << x << " " << y;
    }
  EXPECT_TRUE(IsRed(PixelAt(image, -64, 128)));
  // The ring leaves room round the entity: beside the last segment, which
  // runs along y into it, the floor shows inside the ring and red on it.
  const double radius = std::max(1.0, 400 / 512.0) / frame.scale;
  EXPECT_FALSE(IsRed(PixelAt(image, 128 - 2 * radius, 200)));
  EXPECT_TRUE(IsRed(PixelAt(image, 128 - 3.75 * radius, 200)));
  EXPECT_GT(RedPixels(image), 100);
}

TEST_F(OverviewTest, LightsAreMarked) {
  TestLevel level;
  level.AddQuad(0, 0, 256, 256, 0, true);
  level.AddLight(64, 192, 100);
  level.AddLight(1e30f, 0, 0);  // far off the picture: no mark, no fault
  level.Install();
  RgbImage image = Draw(256);
  EXPECT_EQ(stats.lights, 2);
  const uint8_t yellow[3] = {255, 214, 40};
  EXPECT_TRUE(Same(PixelAt(image, 64, 192), yellow));
  EXPECT_FALSE(Same(PixelAt(image, 192, 64), yellow));
}

// Surfaces whose ranges leave the tables are left out and counted; broken
// numbers draw nothing; the rest of the level is still drawn.
TEST_F(OverviewTest, BrokenSurfacesAreLeftOutAndCounted) {
  TestLevel level;
  level.AddQuad(0, 0, 256, 256, 0, true);
  level.AddQuad(0, 0, 64, 64, 10, true);
  level.AddQuad(0, 0, 64, 64, 20, true);
  level.AddQuad(0, 0, 64, 64, 30, true);
  level.AddQuad(0, 0, 64, 64, 40, true);
  level.surfaces[1].vertStart = 1 << 30;
  level.indexes[level.surfaces[2].indexStart + 1] = 7;  // past its 4 vertices
  level.surfaces[3].indexCount = 5;
  level.verts[level.surfaces[4].vertStart].position[0] = std::numeric_limits<float>::quiet_NaN();
  level.Install();
  bsp.models[0].surfaceCount += 2;  // two beyond the level's surfaces
  RgbImage image = Draw(256);
  EXPECT_EQ(stats.badSurfaces, 5);
  EXPECT_EQ(stats.surfaces, 2);
  EXPECT_EQ(image.width, 256);
  const uint8_t* corner = PixelAt(image, 32, 32);
  EXPECT_TRUE(Same(corner, PixelAt(image, 200, 200)));  // only the floor shows there
}

TEST_F(OverviewTest, NothingToDrawIsReported) {
  ResetBspFile();
  EXPECT_EQ(CheckOverview(), OVERVIEW_NO_WORLD_MODEL);
  TestLevel empty;
  empty.Install();
  EXPECT_EQ(CheckOverview(), OVERVIEW_NO_SURFACES);
  TestLevel flares;
  flares.AddQuad(0, 0, 64, 64, 0, true);
  flares.surfaces[0].kind = KIND_FLARE;
  flares.Install();
  EXPECT_EQ(CheckOverview(), OVERVIEW_NO_SURFACES);
  EXPECT_THROW(FrameOverview(256, {}), FatalError);
}

}  // namespace

namespace {

// The frame puts the level's edges on pixel centres; a floor cut into a fan
// of thin triangles, as T-junction fixing leaves it, must still be filled
// along its whole border.
TEST_F(OverviewTest, BorderOnPixelCentresHasNoHoles) {
  for (float extent : {256.0f, 237.3f, 1000.7f})
    for (int size : {701, 1024}) {
      TestLevel level;
      level.AddQuad(0, 0, extent, extent, 0, true);
      BspDrawSurface fan = level.surfaces[0];
      fan.vertStart = static_cast<int32_t>(level.verts.size());
      fan.indexStart = static_cast<int32_t>(level.indexes.size());
      DrawVert corner = level.verts[0];
      // The far corner, then points along y = 0 and x = 0.
      corner.position[0] = corner.position[1] = extent;
      level.verts.push_back(corner);
      std::vector<std::array<float, 2>> rim;
      for (int i = 0; i <= 37; i++) rim.push_back({extent - extent * i / 37.0f, 0.0f});
      for (int i = 1; i <= 37; i++) rim.push_back({0.0f, extent * i / 37.0f});
      for (const auto& p : rim) {
        DrawVert v = corner;
        v.position[0] = p[0];
        v.position[1] = p[1];
        level.verts.push_back(v);
      }
      fan.vertCount = static_cast<int32_t>(rim.size()) + 1;
      fan.indexCount = 0;
      for (int i = 1; i + 1 <= static_cast<int>(rim.size()); i++) {
        for (int k : {0, i + 1, i}) level.indexes.push_back(k);
        fan.indexCount += 3;
      }
      level.surfaces[0] = fan;
      level.Install();
      RgbImage image = Draw(size);
      const uint8_t* inside = PixelAt(image, extent / 2, extent / 2);
      const int left = static_cast<int>(frame.PixelX(0)), bottom = static_cast<int>(frame.PixelY(0));
      int holes = 0;
      for (int k = left; k < static_cast<int>(frame.PixelX(extent)); k++) holes += !Same(image.At(k, bottom), inside);
      for (int k = static_cast<int>(frame.PixelY(extent)) + 1; k <= bottom; k++)
        holes += !Same(image.At(left, k), inside);
      EXPECT_EQ(holes, 0) << extent << " " << size;
    }
}

}  // namespace

namespace {

// Found by fuzzing: a level less than a unit across came out as a few
// pixels. Whatever the level's extent, even none, the longer side is the
// size asked for.
TEST_F(OverviewTest, LongerSideIsTheSizeForTinyAndFlatLevels) {
  struct Case {
    float x1, y1;
    int width, height;
  } cases[] = {{0.0625f, 0.03125f, 300, 0}, {0.03125f, 0.0625f, 0, 300}, {0, 0, 300, 0}, {0, 1e-6f, 0, 300}};
  for (const Case& c : cases) {
    TestLevel level;
    level.AddQuad(0, 0, c.x1, c.y1, 0, true);
    level.Install();
    RgbImage image = Draw(300);
    if (c.width) {
      EXPECT_EQ(image.width, c.width) << c.x1 << " " << c.y1;
    }
    if (c.height) {
      EXPECT_EQ(image.height, c.height) << c.x1 << " " << c.y1;
    }
    EXPECT_LE(std::max(image.width, image.height), 300);
    EXPECT_GE(std::min(image.width, image.height), 1);
  }
}

}  // namespace
