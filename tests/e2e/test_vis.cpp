// End-to-end -vis runs: a compiled level whose rooms round a corner, hand-made
// portal files, and broken ones that must leave the level as it was.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "formats/bspfile.h"
#include "map_text.h"
#include "test_support.h"
#include "vis/vis_fixture.h"
#include "vis_check.h"

namespace {

// Room A and room B joined by a corridor that turns a corner, so that no line
// of sight runs from one room into the other. Solid brushes fill the rest of
// the level's box, one for every cell of the grid the spaces' edges make.
std::string CornerLevel() {
  // Both rooms are 256 high and both corridors 128. The second corridor starts at x 512 where the
  // first ends, and it meets room B at y 512, so the way from A to B runs along x and then along
  // y.
  const Box rooms[] = {{{0, 0, 0}, {256, 256, 256}}, {{416, 512, 0}, {672, 768, 256}}};
  const Box corridors[] = {{{256, 96, 0}, {512, 160, 128}}, {{512, 96, 0}, {576, 512, 128}}};
  // Every x and y edge of the four spaces is in these lists, between outer values 16 units beyond
  // them. No space edge therefore runs through the middle of a cell, which is what lets one test
  // at the cell's centre decide for the whole cell. A space that is moved or added needs its edges
  // added here too.
  const int xs[] = {-16, 0, 256, 416, 512, 576, 672, 688};
  const int ys[] = {-16, 0, 96, 160, 256, 512, 768, 784};
  // Compares x and y alone; the height of a space is handled by the layer loop. The strict
  // comparisons cost nothing, since a cell's centre does not lie on a listed edge.
  auto inside = [](const Box& box, double x, double y) {
    return x > box.mins[0] && x < box.maxs[0] && y > box.mins[1] && y < box.maxs[1];
  };
  std::string world = "{\n\"classname\" \"worldspawn\"\n";
  world += BrushText({{-16, -16, -16}, {688, 784, 0}});
  world += BrushText({{-16, -16, 256}, {688, 784, 272}});
  // The split at z 128 is the corridors' ceiling. The lower layer leaves rooms and corridors open,
  // while the upper one leaves just the rooms open and so puts solid brushes above the corridors.
  for (int layer = 0; layer < 2; layer++) {
    const int z0 = layer ? 128 : 0, z1 = layer ? 256 : 128;
    for (int i = 0; i + 1 < 8; i++)
      for (int j = 0; j + 1 < 8; j++) {
        // For i = 2 and j = 2 the cell spans x 256 to 416 and y 96 to 160, with its centre at
        // (336, 128). That is inside the first corridor, so the cell stays open in layer 0 and
        // becomes a brush in layer 1.
        const double x = (xs[i] + xs[i + 1]) / 2.0, y = (ys[j] + ys[j + 1]) / 2.0;
        bool open = inside(rooms[0], x, y) || inside(rooms[1], x, y);
        if (!layer) open = open || inside(corridors[0], x, y) || inside(corridors[1], x, y);
        if (!open) world += BrushText({{xs[i], ys[j], z0}, {xs[i + 1], ys[j + 1], z1}});
      }
  }
  world += "}\n";
  return world + "{\n\"classname\" \"info_player_start\"\n\"origin\" \"128 128 32\"\n}\n";
}

// The shader list names base, which makes base.shader part of the game folder; its one shader has
// an empty body. Runs reach it by passing the game folder as -fs_basepath.
void WriteGame(const TempDir& dir) {
  WriteFile(dir.File("game/baseorl/scripts/shaderlist.txt"), "base\n");
  WriteFile(dir.File("game/baseorl/scripts/base.shader"), "textures/base/wall\n{\n}\n");
}

// The cluster of model 0's leaf that holds the point.
int ClusterOfPoint(double x, double y, double z) {
  // Walks down from node 0 in the global bsp, so a level must be loaded first. A point exactly on
  // a plane goes to the front child.
  int node = 0;
  while (node >= 0) {
    const BspNode& n = bsp.nodes[node];
    const BspPlane& p = bsp.planes[n.planenum];
    const double d = x * p.normal[0] + y * p.normal[1] + z * p.normal[2] - p.distance;
    node = d >= 0 ? n.child[0] : n.child[1];
  }
  // A negative child stands for a leaf as -(leaf + 1): -1 is leaf 0 and -5 is leaf 4.
  return bsp.leafs[-(node + 1)].cluster;
}

// The visibility data holds the cluster count in bytes 0 to 3, the row length in bytes 4 to 7, and
// the rows from byte 8. With 8-byte rows, from 2 and to 11 read byte 8 + 16 + 1 = 25, bit 3. Both
// arguments must be real cluster numbers, as a negative one would read outside the rows.
bool Sees(int from, int to) {
  int32_t rowBytes;
  std::memcpy(&rowBytes, bsp.visData + 4, 4);
  return (bsp.visData[8 + from * rowBytes + (to >> 3)] >> (to & 7)) & 1;
}

TEST(VisE2E, RoomsRoundACornerOfACompiledLevelDoNotSeeEachOther) {
  TempDir dir;
  WriteGame(dir);
  WriteFile(dir.File("room.map"), CornerLevel());
  CommandResult compile = RunBrask({"-fs_basepath", dir.File("game"), "room"}, dir.path());
  ASSERT_EQ(compile.exitCode, 0) << compile.output;
  ASSERT_TRUE(FileExists(dir.File("room.prt")));

  // The switch -saveprt keeps room.prt, which the second -vis run below needs as its input.
  CommandResult run = RunBrask({"-fs_basepath", dir.File("game"), "-vis", "-saveprt", "-threads", "1", "room"}, dir.path());
  ASSERT_EQ(run.exitCode, 0) << run.output;
  EXPECT_NE(run.output.find("---- Vis ----\n"), std::string::npos);
  EXPECT_NE(run.output.find("Total visible clusters: "), std::string::npos);
  EXPECT_TRUE(FileExists(dir.File("room.prt")));
  EXPECT_TRUE(IsWellFormedXml(dir.File("VisLOG.xml")));
  // The one-thread result is the reference for the run with 15 threads.
  const std::string single = ReadFile(dir.File("room.bsp"));

  ResetBspFile();
  ReadBspFile(dir.File("room.bsp"));
  int32_t clusters;
  std::memcpy(&clusters, bsp.visData, 4);
  // Four or more clusters are demanded before the rows are looked at, because a level with very
  // few clusters could not separate the rooms from the corridor.
  ASSERT_GT(clusters, 3);
  for (int c = 0; c < clusters; c++) EXPECT_TRUE(Sees(c, c)) << c;
  // The points in the rooms lie in far corners at z 200, above the corridors' ceiling; the
  // corridor point is halfway along the first leg.
  const int roomA = ClusterOfPoint(32, 32, 200);
  const int corridor = ClusterOfPoint(384, 128, 64);
  const int roomB = ClusterOfPoint(640, 740, 200);
  ASSERT_GE(roomA, 0);
  ASSERT_GE(roomB, 0);
  EXPECT_TRUE(Sees(roomA, corridor));
  EXPECT_TRUE(Sees(roomB, corridor));
  // Each direction has its own row, so both are tested.
  EXPECT_FALSE(Sees(roomA, roomB));
  EXPECT_FALSE(Sees(roomB, roomA));
  ResetBspFile();
  // Hidden rooms are half of the answer: rows that hide too much would pass the checks above, so
  // sampled sight lines must also find no fault. Requiring some lines between clusters keeps that
  // result from being empty.
  const VisCheckResult check = CheckVisConservative(dir.File("room.bsp"), 20000);
  EXPECT_TRUE(check.error.empty() && check.faults == 0 && check.crossCluster > 0) << DescribeVisCheck(check);

  // The same level at another thread count; without -saveprt the portal file goes.
  WriteFile(dir.File("room.bsp"), single);
  run = RunBrask({"-fs_basepath", dir.File("game"), "-vis", "-threads", "15", "room"}, dir.path());
  ASSERT_EQ(run.exitCode, 0) << run.output;
  EXPECT_EQ(ReadFile(dir.File("room.bsp")), single);
  EXPECT_FALSE(FileExists(dir.File("room.prt")));
}

// A level with one plane, a leaf for each cluster and no rows yet, beside a portal file.
void WriteLevel(const TempDir& dir, const std::string& portals, int clusters = 4) {
  // The level is built in the global bsp, saved, and cleared again so that nothing carries over
  // into the caller. The portal text is written as given, so its cluster count need not match the
  // level's.
  ResetBspFile();
  bsp.numPlanes = 1;
  bsp.planes[0] = {{0, 0, 1}, 8};
  visfixture::AddClusterLeaves(clusters);
  SaveBspFile(dir.File("room.bsp"));
  ResetBspFile();
  WriteFile(dir.File("room.prt"), portals);
}

TEST(VisE2E, FlowsAndSwitchesOnTheLShapedLevel) {
  TempDir dir;
  struct Case {
    const char* flow;
    uint8_t rows[4];
  };
  // Bit n of a row stands for cluster n. 0x07 lets cluster 0 see 0, 1 and 2, and 0x0e lets cluster
  // 3 see 1, 2 and 3: the two ends of the L are hidden from each other. With -fast every cluster
  // sees all four.
  const Case cases[] = {{"-threads", {0x07, 0x0f, 0x0f, 0x0e}},
                        {"-nopassage", {0x07, 0x0f, 0x0f, 0x0e}},
                        {"-passageonly", {0x07, 0x0f, 0x0f, 0x0e}},
                        {"-merge", {0x07, 0x0f, 0x0f, 0x0e}},
                        {"-fast", {0x0f, 0x0f, 0x0f, 0x0f}}};
  for (const Case& c : cases) {
    // Each flow needs a fresh pair of files, since the run before it filled in the rows and
    // removed the portal file.
    WriteLevel(dir, visfixture::LShapedLevel());
    std::vector<std::string> args = {"-vis", c.flow};
    // Of these switches -threads is the one followed by a value here; without it the file name
    // would be taken as the count.
    if (!std::strcmp(c.flow, "-threads")) args.push_back("4");
    args.push_back("room.bsp");
    CommandResult run = RunBrask(args, dir.path());
    ASSERT_EQ(run.exitCode, 0) << run.output;
    EXPECT_FALSE(FileExists(dir.File("room.prt")));
    ResetBspFile();
    ReadBspFile(dir.File("room.bsp"));
    // The 40 bytes are 8 of header and four rows of 8 bytes. Four clusters would fit in one byte,
    // so this also pins the padding of the rows, and the loop below steps by 8.
    ASSERT_EQ(bsp.visDataSize, 40) << c.flow;
    for (int k = 0; k < 4; k++) EXPECT_EQ(bsp.visData[8 + 8 * k], c.rows[k]) << c.flow << " " << k;
    ResetBspFile();
  }
}

TEST(VisE2E, BrokenPortalFilesEndTheRunAndLeaveTheLevel) {
  TempDir dir;
  // All 65 points have finite coordinates in the plane x = 0, which leaves their number as the
  // reason for refusal.
  std::string points65;
  for (int i = 0; i < 65; i++) points65 += "(0 " + std::to_string(i) + " " + std::to_string(i * i % 7) + " ) ";
  const std::string square = "(0 0 0 ) (0 0 64 ) (0 64 64 ) (0 64 0 )\n";
  struct Case {
    std::string text;
    const char* message;
  };
  // None of these files declares the four clusters that WriteLevel gives the level, so their own
  // errors have to be reported ahead of a mismatch in cluster counts. Several sit just past a
  // limit: 16385 portals against 16384, or cluster 2 where two clusters are numbered 0 and 1.
  // 4294967296 is 2 to the power 32, which would wrap to 0 in 32 bits.
  const Case cases[] = {
      {"PRT1\n2\n1\n0\n65 0 1 0 " + points65 + "\n", "Load Portals: portal 0 has too many points"},
      {"PRT1\n2\n1\n0\n2 0 1 0 (0 0 0 ) (0 0 64 )\n", "Load Portals: portal 0 has 2 points, fewer than 3"},
      {"PRT1\n2\n1\n0\n4 0 2 0 " + square, "Load Portals: reading portal 0"},
      {"PRT1\n2\n1\n0\n4 1 1 0 " + square, "Load Portals: portal 0 leads from cluster 1 into itself"},
      {"PRT1\n2\n1\n0\n4 0 1 0 (0 0 0 ) (0 nan 64 ) (0 64 64 ) (0 64 0 )\n",
       "Load Portals: portal 0 has a coordinate that is not a finite number"},
      {"PRT1\n2\n2\n0\n4 0 1 0 " + square + "4 0 1 0 (0 0 0 ) (0 0", "Load Portals: reading portal 1"},
      {"PRT1\n2\n16385\n0\n", "Load Portals: 16385 numportals is outside 0 to 16384"},
      {"PRT1\n4096\n0\n0\n", "MAX_MAP_VISIBILITY exceeded"},
      {"PRT1\n2\n1\n2147483647\n4 0 1 0 " + square, "more than the file's"},
      {"PRT1\n2\n4294967296\n0\n", "Load Portals: failed to read header"},
  };
  for (const Case& c : cases) {
    WriteLevel(dir, c.text);
    const std::string level = ReadFile(dir.File("room.bsp"));
    CommandResult run = RunBrask({"-vis", "room"}, dir.path());
    EXPECT_EQ(run.exitCode, 1) << c.message;
    EXPECT_NE(run.output.find("************ ERROR ************\n"), std::string::npos) << run.output;
    EXPECT_NE(run.output.find(c.message), std::string::npos) << run.output;
    EXPECT_EQ(ReadFile(dir.File("room.bsp")), level) << c.message;
    // Unlike a successful run without -saveprt, a failed one must keep the portal file.
    EXPECT_TRUE(FileExists(dir.File("room.prt"))) << c.message;
    EXPECT_TRUE(IsWellFormedXml(dir.File("ErrorLOG.xml")));
  }
}

// A portal file for another cluster count would give the level rows of the
// wrong size: -vis refuses it and leaves both files as they were.
TEST(VisE2E, APortalFileOfAnotherLevelIsRefused) {
  TempDir dir;
  const std::string game = std::string(EXAMPLES_DIR) + "/game";
  WriteFile(dir.File("box.map"), ReadFile(std::string(EXAMPLES_DIR) + "/box.map"));
  ASSERT_EQ(RunBrask({"-fs_basepath", game, "box"}, dir.path()).exitCode, 0);
  const std::string level = ReadFile(dir.File("box.bsp"));
  // The text "PRT1" and its newline take five characters, so the second line, the cluster count,
  // runs from offset 5 to the next newline.
  const std::string clusters = ReadFile(dir.File("box.prt")).substr(5, ReadFile(dir.File("box.prt")).find('\n', 5) - 5);
  // The replacement file declares one cluster; a level that also had one would match it and the
  // refusal could not be tested.
  ASSERT_NE(clusters, "1");
  WriteFile(dir.File("box.prt"), "PRT1\n1\n0\n0\n");
  CommandResult run = RunBrask({"-vis", "box"}, dir.path());
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_NE(run.output.find(dir.File("box.prt") + " has 1 clusters but " + dir.File("box.bsp") + " has " + clusters +
                            ": the portal file belongs to another compile of the level"),
            std::string::npos)
      << run.output;
  EXPECT_EQ(ReadFile(dir.File("box.bsp")), level);
  EXPECT_EQ(ReadFile(dir.File("box.prt")), "PRT1\n1\n0\n0\n");
}

// A compile that stops on an error after its clusters are numbered writes no
// portal file, so the old level and a new portal file never meet in -vis.
TEST(VisE2E, ACompileThatFailsLeavesNoPortalFileBesideTheOldLevel) {
  TempDir dir;
  WriteGame(dir);
  WriteFile(dir.File("room.map"), CornerLevel());
  // This first compile succeeds and leaves both a level and a portal file. The second must remove
  // that older portal file as well as write none of its own.
  ASSERT_EQ(RunBrask({"-fs_basepath", dir.File("game"), "room"}, dir.path()).exitCode, 0);
  const std::string level = ReadFile(dir.File("room.bsp"));
  ASSERT_TRUE(FileExists(dir.File("room.prt")));
  // The map is the same but for a model entity whose angle is not a number, which is what makes
  // the compile fail.
  WriteFile(dir.File("room.map"), CornerLevel() +
                                      "{\n\"classname\" \"misc_model\"\n\"model\" \"models/a.md3\"\n"
                                      "\"origin\" \"64 64 64\"\n\"angle\" \"nan\"\n}\n");
  CommandResult run = RunBrask({"-fs_basepath", dir.File("game"), "room"}, dir.path());
  ASSERT_EQ(run.exitCode, 1) << run.output;
  EXPECT_NE(run.output.find("\"angle\" \"nan\" is not a finite number"), std::string::npos) << run.output;
  EXPECT_FALSE(FileExists(dir.File("room.prt")));
  EXPECT_FALSE(FileExists(dir.File("room.prt.tmp")));
  EXPECT_EQ(ReadFile(dir.File("room.bsp")), level);
  run = RunBrask({"-vis", "room"}, dir.path());
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_NE(run.output.find("LoadPortals: couldn't read " + dir.File("room.prt")), std::string::npos) << run.output;
  EXPECT_EQ(ReadFile(dir.File("room.bsp")), level);
}

// The name of the level is missing as well as the thread count, so the run has nothing to process
// and ends with the usual hint.
TEST(VisE2E, AValueSwitchWithoutItsValueLeavesNoFile) {
  TempDir dir;
  CommandResult run = RunBrask({"-vis", "-threads"}, dir.path());
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_NE(run.output.find("No file to process. Run with -? (or -h, -help) for help"), std::string::npos)
      << run.output;
  run = RunBrask({"-vis", "-help"}, dir.path());
  EXPECT_EQ(run.exitCode, 0);
  EXPECT_TRUE(IsWellFormedXml(dir.File("VisHELP.xml")));
}

}  // namespace
