// The lighting run's driver: its switches, the lightmap pages it sizes, the
// model origins and surface clusters, and the cluster look-ups.
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include "light/light_fixture.h"
#include "support/test_support.h"

namespace {

// Checks the lighting driver's set-up steps one at a time, on tiny levels written straight into
// the global level tables. A test fills bsp, lightSettings or the entity text, calls one driver
// function, then reads back the tables, the console text or the message of the FatalError it
// threw. That state is shared, so the fixture resets it around each test, while steps inside one
// test build on what earlier steps left. Order matters too: surfaces are allocated before their
// tables, and InitTrace runs before points are looked up.
class LightRun : public LightTest {
 protected:
  // Parses the switches of a command line that starts with "-light" and ends in a file.
  std::string Parse(std::vector<std::string> args) {
    // Both strings go in before any pointer is taken, because growing the vector afterwards could
    // move the strings and leave argv dangling.
    args.insert(args.begin(), "-light");
    args.push_back("level");
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    ConsoleCapture console;
    try {
      ParseLightSwitches(static_cast<int>(argv.size()), argv.data());
    } catch (const FatalError& error) {
      // A refused command line returns only its error; text printed by switches before it is
      // dropped.
      return std::string("ERROR ") + error.what();
    }
    return console.Text();
  }
};

TEST_F(LightRun, SwitchesSetTheSettingsAndSayWhatTheyDid) {
  // The factor multiplies the current scale instead of replacing it, so a repeated switch
  // compounds: 0.5 after the first 2, 1.0 after the second. Parse does not reset settings, so
  // later checks start from what earlier ones set.
  EXPECT_EQ(Parse({"-area", "2", "-area", "2"}), "Area light scaling at 0.500000\nArea light scaling at 1.000000\n");
  EXPECT_FLOAT_EQ(lightSettings.areaScale, 1.0f);
  EXPECT_EQ(Parse({"-point", "2"}), "Point light scaling at 15000.000000\n");
  // A negative bounce count is clamped to 0. The grid flag is still set, but neither switch
  // announces anything while there are no bounces to run.
  EXPECT_EQ(Parse({"-bouncegrid", "-bounce", "-3"}), "");
  EXPECT_TRUE(lightSettings.bounceGrid);
  EXPECT_EQ(lightSettings.bounceCount, 0);
  EXPECT_EQ(Parse({"-bounce", "2", "-bouncegrid"}),
            "Radiosity enabled with 2 bounce(s)\nGrid lighting with radiosity enabled\n");
  // Zero is raised to 1, the smallest sample size, and the message reports the value after
  // clamping.
  EXPECT_EQ(Parse({"-samplesize", "0"}), "Lightmap sample size is 1x1 units\n");
  EXPECT_EQ(settings.samplesize, 1);
  EXPECT_EQ(Parse({"-fast", "-cheap", "-extrawide", "-tempname", "x", "-v", "-threads", "3"}),
            "Fast mode enabled\nCheap mode enabled\nExtra wide detail tracing\n");
  // One switch can set several flags: -fast also covers grid and bounce lighting, -cheap the grid,
  // and -extrawide turns on extra. The -tempname, -v and -threads switches add nothing to the
  // console text.
  EXPECT_TRUE(lightSettings.fast && lightSettings.fastgrid && lightSettings.fastbounce);
  EXPECT_TRUE(lightSettings.cheap && lightSettings.cheapgrid);
  EXPECT_TRUE(lightSettings.extra && lightSettings.extrawide);
  EXPECT_TRUE(settings.verbose);
  EXPECT_EQ(settings.threads, 3);
  EXPECT_EQ(Parse({"-notrace", "-nogrid", "-novertex", "-border", "-nosurf", "-dump", "-smooth", "-patchshadows"}),
            "No occlusion tracing\nNo grid lighting = true\nNo vertex lighting = true\nAdding debug border to "
            "lightmaps\nNot tracing against surfaces\nDumping occlusion maps\nSmoothing enabled\nPatch shadow "
            "casting enabled\n");

  // Switch names are case-sensitive, so -Fast is unknown although -fast was accepted above.
  EXPECT_EQ(Parse({"-Fast"}), "ERROR Unknown switch: \"-Fast\"");
  EXPECT_EQ(Parse({"-area", "1e99"}), "ERROR The value of -area is not a finite number: \"1e99\"");
  // Calls the parser directly because Parse always appends a file name. The last argument is kept
  // for the file, so a switch standing there is not read as one and the run has nothing to
  // process.
  std::vector<std::string> noFile = {"-light", "-threads"};
  std::vector<char*> argv;
  for (std::string& a : noFile) argv.push_back(a.data());
  try {
    ParseLightSwitches(2, argv.data());
    ADD_FAILURE();
  } catch (const FatalError& error) {
    EXPECT_STREQ(error.what(), "No file to process. Run with -? (or -h, -help) for help");
  }
}

TEST_F(LightRun, LightmapPagesFollowTheLargestPageASurfaceNames) {
  struct Case {
    std::vector<int> pages;
    int bytes;
  };
  // A page is 128 x 128 texels of 3 bytes, 49152 in all. The highest page 2 needs three pages,
  // 147456 bytes, whatever order the surfaces come in. Negative pages ask for none, yet one zeroed
  // page is still made, as it is for a level without surfaces.
  for (const Case& c : {Case{{0, 2, 1}, 147456}, Case{{-3, -1}, 49152}, Case{{}, 49152}}) {
    ResetBspFile();
    AllocDrawSurfaces(static_cast<int>(c.pages.size()));
    for (size_t i = 0; i < c.pages.size(); i++) bsp.drawSurfaces[i].lmIndex = c.pages[i];
    CountLightmaps();
    EXPECT_EQ(bsp.lightBytesSize, c.bytes);
    for (int i = 0; i < bsp.lightBytesSize; i++) ASSERT_EQ(bsp.lightBytes[i], 0);
  }
  // Page 170 means 171 pages, or 8404992 bytes, which is over the limit. With INT_MAX even the
  // page count, one more than the page number, no longer fits an int, so the check must not wrap.
  for (int page : {170, INT_MAX}) {
    AllocDrawSurfaces(1);
    bsp.drawSurfaces[0].lmIndex = page;
    EXPECT_EQ(ErrorOf(CountLightmaps), "MAX_MAP_LIGHTING exceeded") << page;
  }
}

TEST_F(LightRun, ModelOriginsMoveTheirSurfacesAndBadModelsAreRefused) {
  AllocDrawSurfaces(5);
  bsp.numModels = 3;
  bsp.models[1].surfaceStart = 1;
  bsp.models[1].surfaceCount = 2;
  bsp.models[2].surfaceStart = 3;
  bsp.models[2].surfaceCount = 2;
  // Model 1 owns surfaces 1 and 2 and has an origin. Model 2 owns 3 and 4 but its entity gives no
  // origin, so they stay unmoved at zero.
  Entities("{\n\"classname\" \"worldspawn\"\n}\n{\n\"model\" \"*1\"\n\"origin\" \"8 16 -32\"\n}\n"
           "{\n\"model\" \"*2\"\n}\n");
  AllocateSurfaceTables();
  SetModelOrigins();
  const std::vector<int> moved = {0, 1, 1, 0, 0};
  for (int s = 0; s < 5; s++) {
    EXPECT_EQ(lightState.surfaceHasOrigin[s], moved[s]) << s;
    EXPECT_EQ(lightState.surfaceOrigin[s][2], moved[s] ? -32.0f : 0.0f) << s;
  }
  // The tables follow the level's surface count, far beyond any fixed size.
  AllocDrawSurfaces(200000);
  AllocateSurfaceTables();
  EXPECT_EQ(lightState.surfaceOrigin.size(), 200000u);

  struct Case {
    const char* entity;
    const char* message;
  };
  const Case cases[] = {
      {"\"model\" \"*9\"\n\"origin\" \"1 2 3\"", "Entity 1 names model \"*9\", not one of the 3 models of the level"},
      {"\"model\" \"*x\"\n\"origin\" \"1 2 3\"", "Entity 1 names model \"*x\", not one of the 3 models of the level"},
      {"\"model\" \"*1\"\n\"origin\" \"1e99 2 3\"", "Entity 1: its \"origin\" \"1e99 2 3\" is not made of finite numbers"},
  };
  // The world is entity 0, so the faulty entity is reported as 1. The cases are a model number
  // past the table, one that is not a number, and a coordinate too large for a float.
  for (const Case& c : cases) {
    ResetEntities();
    Entities(std::string("{\n\"classname\" \"worldspawn\"\n}\n{\n") + c.entity + "\n}\n");
    EXPECT_EQ(ErrorOf(SetModelOrigins), c.message);
  }
  ResetEntities();
  // The range ends at 3 + 300000 - 1 = 300002, past the 200000 surfaces allocated above.
  bsp.models[2].surfaceCount = 300000;
  Entities("{\n\"classname\" \"worldspawn\"\n}\n{\n\"model\" \"*2\"\n\"origin\" \"1 2 3\"\n}\n");
  EXPECT_EQ(ErrorOf(SetModelOrigins), "Model 2 lists draw surfaces 3 to 300002, outside the 200000 of the level");
  // Now start plus count exceeds the int range, so the end must be worked out in a wider type; a
  // wrapped negative sum could slip under the limit.
  bsp.models[2].surfaceStart = 2147483647;
  EXPECT_EQ(ErrorOf(SetModelOrigins),
            "Model 2 lists draw surfaces 2147483647 to 2147783646, outside the 200000 of the level");
}

TEST_F(LightRun, SurfaceClustersCountACluster0SurfaceSeenElsewhereAsSpanning) {
  AllocDrawSurfaces(5);
  bsp.numModels = 2;
  bsp.models[1].surfaceStart = 4;
  bsp.models[1].surfaceCount = 1;
  // Surface 0 is seen in cluster 0 and then in cluster 2; 1 only in cluster
  // 0; 2 in 2 and 2; 3 in no leaf; 4 belongs to a brush model.
  level.Leaf(0, {0, 1});
  level.Leaf(2, {0, 2, 4});
  level.Leaf(-1, {3});
  level.Leaf(2, {2});
  SetupClusters();
  // Surface 0 becomes -1 because two different clusters see it, while 2 keeps its cluster since
  // both leafs agree. Surface 3 is listed only by an opaque leaf, which does not count, and stays
  // 0. Surface 4 gets -1 as part of a brush model, without adding to the spanning count.
  EXPECT_EQ(lightState.surfaceClusters, (std::vector<int>{-1, 0, 2, 0, -1}));
  EXPECT_EQ(lightState.spanningSurfaces, 1);

  // Overwrites the last entry in the list, which belongs to leaf 3, the last leaf added.
  bsp.leafSurfaces[bsp.numLeafSurfaces - 1] = 7;
  EXPECT_EQ(ErrorOf(SetupClusters), "SetupClusters: leaf 3 lists draw surface 7, outside the 5 of the level");
}

TEST_F(LightRun, ClustersSeeEachOtherByTheVisibilityRows) {
  // With no visibility data loaded, open clusters see each other, but the opaque cluster -1
  // neither sees nor is seen.
  EXPECT_TRUE(ClusterVisible(0, 5));
  EXPECT_FALSE(ClusterVisible(-1, 0));
  EXPECT_FALSE(ClusterVisible(0, -1));
  // Three clusters of one byte: 0 sees 1, 1 sees 0, 2 sees only itself.
  const int32_t header[2] = {3, 1};
  // The header holds the cluster count and the bytes per row; rows start at byte 8, one bit per
  // cluster. 0x3 sets bits 0 and 1, and 0x4 sets bit 2 alone.
  std::memcpy(bsp.visData, header, 8);
  bsp.visData[8] = 0x3;
  bsp.visData[9] = 0x3;
  bsp.visData[10] = 0x4;
  bsp.visDataSize = 11;
  EXPECT_TRUE(ClusterVisible(0, 1));
  EXPECT_TRUE(ClusterVisible(1, 0));
  EXPECT_FALSE(ClusterVisible(0, 2));
  EXPECT_FALSE(ClusterVisible(2, 1));
  EXPECT_TRUE(ClusterVisible(2, 2));
  // Clusters the rows do not hold see nothing rather than read past them.
  EXPECT_FALSE(ClusterVisible(3, 0));
  // Read as a bit of row 0, cluster 9 would land on bit 1 of the next byte, the 0x3 of cluster 1,
  // and wrongly look visible. The cluster number therefore has to be checked against the count,
  // not just the data size.
  EXPECT_FALSE(ClusterVisible(0, 9));
}

TEST_F(LightRun, LeafClustersBeyondTheLevelsClustersAreRefused) {
  level.Leaf(-1);
  level.Leaf(0);
  level.Leaf(1);
  // Must not throw: without visibility rows, three leafs allow clusters up to 2, and these use -1,
  // 0 and 1.
  CheckLightLeafs();
  // Found by fuzzing: a cluster number near the int limit once sized a table by it.
  bsp.leafs[2].cluster = 0x7fffffff;
  EXPECT_EQ(ErrorOf(CheckLightLeafs), "Leaf 2 is in cluster 2147483647; the level's clusters are -1 (opaque) and 0 to 2");
  bsp.leafs[2].cluster = -2;
  EXPECT_EQ(ErrorOf(CheckLightLeafs), "Leaf 2 is in cluster -2; the level's clusters are -1 (opaque) and 0 to 2");
  // With visibility rows, their cluster count is the limit.
  const int32_t header[2] = {1, 1};
  std::memcpy(bsp.visData, header, 8);
  bsp.visData[8] = 1;
  bsp.visDataSize = 9;
  // Cluster 1 passed at the start of the test, but a header count of 1 leaves only cluster 0.
  bsp.leafs[2].cluster = 1;
  EXPECT_EQ(ErrorOf(CheckLightLeafs), "Leaf 2 is in cluster 1; the level's clusters are -1 (opaque) and 0 to 0");
}

TEST_F(LightRun, PointsOnAPlaneTakeTheBackLeafWhenTheFrontIsOpaque) {
  // x = 0 splits an opaque leaf in front from an open one behind it.
  const int plane = level.Plane({1, 0, 0}, 0);
  const int solid = level.Leaf(-1);
  const int open = level.Leaf(4);
  level.Node(plane, LevelBuilder::LeafChild(solid), LevelBuilder::LeafChild(open));
  // The lambda captures nothing, so it converts to the plain function pointer ErrorOf takes.
  EXPECT_EQ(ErrorOf([] { LeafForPoint(Vec3()); }), "LeafForPoint: the trace structures are not built");
  InitTrace();
  // A point 0.05 in front still counts as on the plane, so the opaque front leaf gives way to the
  // open one behind; at 0.2 the point is plainly in front and stays in the solid.
  EXPECT_EQ(LeafForPoint({0.05f, 0, 0}), open);
  EXPECT_EQ(LeafForPoint({0.2f, 0, 0}), solid);
  EXPECT_EQ(ClusterForPoint({-0.05f, 0, 0}), 4);
  EXPECT_EQ(ClusterForPoint({1, 0, 0}), -1);
  // A point in the opaque leaf has cluster -1 and sees nothing, even with no visibility rows
  // loaded.
  EXPECT_FALSE(PointSeesCluster({1, 0, 0}, 4));
  EXPECT_TRUE(PointSeesCluster({-1, 0, 0}, 4));
}

TEST_F(LightRun, WorldKeysGiveTheGridSizeAndTheAmbient) {
  struct Case {
    const char* keys;
    Vec3 ambient;
  };
  // Ambient is the strength times the colour, 20 x (1, 0.5, 0) = (20, 10, 0), and is black if
  // either key is absent. The last case follows a non-zero one, so it also shows that the old
  // value is overwritten.
  const Case cases[] = {{"\"ambient\" \"20\"\n", {0, 0, 0}},
                        {"\"ambient\" \"20\"\n\"_color\" \"1 0.5 0\"\n", {20, 10, 0}},
                        {"\"_color\" \"1 1 1\"\n", {0, 0, 0}}};
  for (const Case& c : cases) {
    ResetEntities();
    Entities(std::string("{\n\"classname\" \"worldspawn\"\n") + c.keys + "}\n");
    SetupAmbient();
    for (int i = 0; i < 3; i++) EXPECT_EQ(lightSettings.ambientColor[i], c.ambient[i]) << c.keys;
  }
  ResetEntities();
  Entities("{\n\"classname\" \"worldspawn\"\n\"gridsize\" \"32 32 64\"\n}\n");
  {
    ConsoleCapture console;
    ReadWorldGridSize();
    EXPECT_EQ(console.Text(), "Grid size = {32.0, 32.0, 64.0}\n");
  }
  EXPECT_EQ(lightSettings.gridSize[2], 64.0f);
  // In turn: a zero, a missing third number, a negative and a value that is not finite. Spacing
  // has to be at least 1 on each axis.
  for (const char* bad : {"0 32 64", "32 32", "32 -1 64", "1e99 32 32"}) {
    ResetEntities();
    Entities(std::string("{\n\"classname\" \"worldspawn\"\n\"gridsize\" \"") + bad + "\"\n}\n");
    EXPECT_EQ(ErrorOf(ReadWorldGridSize),
              std::string("The world's \"gridsize\" \"") + bad + "\" must hold three numbers of at least 1");
  }
}

}  // namespace
