// The plane table: the hash on snapped normal and distance finds the plane
// the plain walk of the table finds, for single equations near the hash's
// cell edges and for whole levels.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "compile/planes.h"
#include "map_fixture.h"

namespace {

struct Query {
  Vec3 normal;
  float dist;
};

// The plane numbers LookupPlane gives for the queries in order, from an empty table.
std::vector<int> Numbers(const std::vector<Query>& queries, bool plain) {
  ResetPlanes();
  planeTable.plainSearch = plain;
  std::vector<int> numbers;
  for (const Query& q : queries) numbers.push_back(LookupPlane(q.normal, q.dist));
  planeTable.plainSearch = false;
  return numbers;
}

Vec3 Unit(float x, float y, float z) {
  Vec3 v(x, y, z);
  Vec3Normalise(v, v);
  return v;
}

TEST(PlanesTest, HashFindsWhatThePlainWalkFinds) {
  std::vector<Query> queries;
  // Equations a little apart on each side of the cells' edges: normals by
  // steps of 1 / 16384 and distances by 1 / 8, each centred on whole values,
  // so some match one plane, some two (where the earlier order decides),
  // some none.
  const float normalSteps[] = {0.0f, 0.4e-5f, 0.9e-5f, 1.6e-5f, 3.0e-5f, 3.05e-5f, 3.1e-5f, 6.1e-5f};
  const float distSteps[] = {0.0f, 0.004f, 0.0062f, 0.0099f, 0.0125f, 0.0624f, 0.0626f, 0.0708f, 0.125f};
  const Vec3 bases[] = {Vec3(0, 0, 1), Vec3(0.6f, 0.8f, 0.0f), Unit(1, 2, 3), Unit(-3, 1, 7)};
  const float dists[] = {0.0f, 7.99f, 8.0f, 100.5f, -256.0f, 8192.0f, -8191.995f, 65536.0f};
  for (const Vec3& base : bases)
    for (float dist : dists)
      for (float dn : normalSteps)
        for (float dd : distSteps)
          for (float sign : {1.0f, -1.0f}) {
            queries.push_back({Vec3(base[0] + sign * dn, base[1] - dn, base[2]), dist + sign * dd});
            queries.push_back({Vec3(-base[0], -base[1] + sign * dn, -base[2]), -dist - dd});
          }
  // Terrain-like normals that differ in the last places.
  for (int i = 0; i < 2000; i++) {
    const float a = 0.001f * static_cast<float>(i % 97);
    const float b = 0.00001f * static_cast<float>(i % 13);
    queries.push_back({Unit(a, 0.3f - b, 1.0f), 16.0f * static_cast<float>(i % 31) + 0.003f * static_cast<float>(i % 7)});
  }
  const std::vector<int> hashed = Numbers(queries, false);
  const int hashedCount = planeTable.count;
  const std::vector<int> plain = Numbers(queries, true);
  EXPECT_EQ(hashedCount, planeTable.count);
  ASSERT_EQ(hashed.size(), plain.size());
  int mismatches = 0;
  for (size_t i = 0; i < hashed.size(); i++)
    if (hashed[i] != plain[i] && mismatches++ < 10)
      ADD_FAILURE() << "query " << i << ": hash " << hashed[i] << ", plain " << plain[i];
  ResetPlanes();
}

TEST(PlanesTest, OfTwoMatchingPlanesTheEarlierOrderTakesTheLowerBandThenTheNewest) {
  struct Case {
    float first, second, query;
    int expected;  // 0 or 2: the plane of the first pair or of the second
  };
  // Pairs made without a search, so that both lie within 0.01 of the query;
  // the band of a distance is |distance| / 8.
  const Case cases[] = {
      {100.3f, 100.315f, 100.307f, 2},   // one band: the newest
      {15.995f, 16.004f, 16.0f, 0},      // bands 1 and 2: the lower
      {16.004f, 15.995f, 16.0f, 2},      // the same, made the other way round
      {-15.995f, -16.004f, -16.0f, 0},   // bands by |distance|
  };
  const Vec3 normal = Unit(0.0f, 0.6f, 0.8f);
  for (const Case& c : cases)
    for (bool plain : {false, true}) {
      ResetPlanes();
      planeTable.plainSearch = plain;
      EXPECT_EQ(FloatPlane(normal, c.first), 0);
      EXPECT_EQ(FloatPlane(normal, c.second), 2);
      EXPECT_EQ(LookupPlane(normal, c.query), c.expected) << c.first << " " << c.second << " " << plain;
      planeTable.plainSearch = false;
    }
  ResetPlanes();
}

class PlaneLevelsTest : public MapFixture {
 protected:
  // The whole compile run of the map; the level file's bytes.
  std::string CompileBytes(const std::string& text, bool plain) {
    ResetAll();
    MountDirectory(dir.path());
    WriteFile(dir.File("level.map"), text);
    settings.mapPath = dir.File("level.map");
    settings.sourcePath = dir.File("level");
    planeTable.plainSearch = plain;
    {
      ConsoleCapture quiet;
      EXPECT_EQ(CompileRun(), CompileResult::Written);
    }
    planeTable.plainSearch = false;
    return ReadFile(dir.File("level.bsp"));
  }

  static std::string Room(float size, float height) {
    return OldBox(Vec3(-16, -16, -16), Vec3(size + 16, size + 16, 0)) +
           OldBox(Vec3(-16, -16, height), Vec3(size + 16, size + 16, height + 16)) +
           OldBox(Vec3(-16, -16, 0), Vec3(0, size + 16, height)) +
           OldBox(Vec3(size, -16, 0), Vec3(size + 16, size + 16, height)) +
           OldBox(Vec3(0, -16, 0), Vec3(size, 0, height)) + OldBox(Vec3(0, size, 0), Vec3(size, size + 16, height));
  }
  // The compile benchmark's level: rooms of 256 units on a 384-unit grid,
  // each with a 3 x 3 grid of pillars, joined by corridors through doorways.
  std::string RoomsLevel(int roomsX, int roomsY) {
    std::string brushes;
    auto add = [&](float x0, float y0, float z0, float x1, float y1, float z1) {
      brushes += OldBox(Vec3(x0, y0, z0), Vec3(x1, y1, z1));
      brushCount++;
    };
    for (int i = 0; i < roomsX; i++)
      for (int j = 0; j < roomsY; j++) {
        const float x0 = 384.0f * static_cast<float>(i), y0 = 384.0f * static_cast<float>(j);
        const float x1 = x0 + 256, y1 = y0 + 256, midX = x0 + 128, midY = y0 + 128;
        add(x0 - 16, y0 - 16, -16, x1 + 16, y1 + 16, 0);
        add(x0 - 16, y0 - 16, 192, x1 + 16, y1 + 16, 208);
        // Walls along Y (at x0 and x1) and along X (at y0 and y1), cut for doorways.
        const bool doors[4] = {i + 1 < roomsX, i > 0, j + 1 < roomsY, j > 0};
        for (int w = 0; w < 4; w++) {
          const bool alongY = w < 2;
          const float at = w == 0 ? x1 : w == 1 ? x0 - 16 : w == 2 ? y1 : y0 - 16;
          const float lo = alongY ? y0 - 16 : x0, hi = alongY ? y1 + 16 : x1, mid = alongY ? midY : midX;
          auto wall = [&](float a, float b, float z0, float z1) {
            if (alongY)
              add(at, a, z0, at + 16, b, z1);
            else
              add(a, at, z0, b, at + 16, z1);
          };
          if (!doors[w]) {
            wall(lo, hi, 0, 192);
          } else {
            wall(lo, mid - 32, 0, 192);
            wall(mid + 32, hi, 0, 192);
            wall(mid - 32, mid + 32, 128, 192);
          }
        }
        for (int a = 1; a <= 3; a++)
          for (int b = 1; b <= 3; b++) {
            const float px = x0 + 64.0f * static_cast<float>(a), py = y0 + 64.0f * static_cast<float>(b);
            add(px - 8, py - 8, 0, px + 8, py + 8, 192);
          }
        if (i + 1 < roomsX) {
          const float a = x1 + 16, b = x0 + 384 - 16;
          add(a, midY - 48, -16, b, midY + 48, 0);
          add(a, midY - 48, 128, b, midY + 48, 144);
          add(a, midY - 48, 0, b, midY - 32, 128);
          add(a, midY + 32, 0, b, midY + 48, 128);
        }
        if (j + 1 < roomsY) {
          const float a = y1 + 16, b = y0 + 384 - 16;
          add(midX - 48, a, -16, midX + 48, b, 0);
          add(midX - 48, a, 128, midX + 48, b, 144);
          add(midX - 48, a, 0, midX - 32, b, 128);
          add(midX + 32, a, 0, midX + 48, b, 128);
        }
      }
    return World(brushes) + "{\n\"classname\" \"info_player_start\"\n\"origin\" \"32 32 32\"\n}\n";
  }
  int brushCount = 0;

  static std::string Start() { return "{\n\"classname\" \"info_player_start\"\n\"origin\" \"8 8 8\"\n}\n"; }
};

TEST_F(PlaneLevelsTest, ATerrainLevelIsTheSameWithEitherSearch) {
  // 48 x 48 vertices of rolling ground: thousands of planes of nearly equal normals.
  std::string terrain = "{\nterrainDef\n{\n48 48 32 32\n64 64 32\n";
  for (int r = 0; r < 48; r++)
    for (int c = 0; c < 48; c++)
      terrain += FormatString("%g terrain/grass_0 0 0 0 0.5 0.5 0 0 0\n",
                              std::round(40.0f * (1.0f + std::sin(0.37f * c) * std::cos(0.23f * r)) * 8.0f) / 8.0f);
  terrain += "}\n}\n";
  const std::string text = World(Room(1664, 512) + terrain) + Start();
  const std::string hashed = CompileBytes(text, false);
  const std::string plain = CompileBytes(text, true);
  ASSERT_FALSE(hashed.empty());
  EXPECT_TRUE(hashed == plain);
}

TEST_F(PlaneLevelsTest, ATwentyThousandBrushLevelIsTheSameWithEitherSearch) {
  const std::string text = RoomsLevel(25, 26);
  ASSERT_GE(brushCount, 19000);
  const std::string hashed = CompileBytes(text, false);
  const std::string plain = CompileBytes(text, true);
  ASSERT_FALSE(hashed.empty());
  EXPECT_TRUE(hashed == plain);
}

}  // namespace
