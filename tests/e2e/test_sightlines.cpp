// Visibility must never hide open space: compiled and vised levels (the
// bundled examples, a room whose portal once lost itself to a short edge, and
// halls with slanted brushes by their doorways) go through the sight-line
// checker of the test support.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "map_text.h"
#include "test_support.h"
#include "vis_check.h"

namespace {

constexpr int64_t kPairs = 20000;

void WriteGame(const TempDir& dir) {
  WriteFile(dir.File("game/baseorl/scripts/shaderlist.txt"), "base\n");
  WriteFile(dir.File("game/baseorl/scripts/base.shader"), "textures/base/wall\n{\n}\n");
}

// A box brush with one more side through three points; the side faces
// (p0 - p1) x (p2 - p1), and the brush lies behind it.
std::string CutBoxText(const Box& box, const double p[3][3]) {
  std::string text = BrushText(box);
  text.insert(2, FormatString("( %.3f %.3f %.3f ) ( %.3f %.3f %.3f ) ( %.3f %.3f %.3f ) base/wall 0 0 0 0.5 0.5 0 0 0\n",
                              p[0][0], p[0][1], p[0][2], p[1][0], p[1][1], p[1][2], p[2][0], p[2][1], p[2][2]));
  return text;
}

// Six brushes around the open box lo..hi, 16 thick.
std::string HullText(const int lo[3], const int hi[3]) {
  std::string text;
  for (int axis = 0; axis < 3; axis++) {
    for (int side = 0; side < 2; side++) {
      Box b{{lo[0] - 16, lo[1] - 16, lo[2] - 16}, {hi[0] + 16, hi[1] + 16, hi[2] + 16}};
      if (side == 0) {
        b.maxs[axis] = lo[axis];
      } else {
        b.mins[axis] = hi[axis];
      }
      text += BrushText(b);
    }
  }
  return text;
}

std::string PlayerStart(const char* origin) {
  return FormatString("{\n\"classname\" \"info_player_start\"\n\"origin\" \"%s\"\n}\n", origin);
}

// The room whose 144 x 128 opening beside the pillar had no portal: the
// node portal there got a 0.07-unit edge from the slanted brush and was
// dropped whole.
std::string ShortEdgeRoom() {
  const int lo[3] = {0, 0, 0}, hi[3] = {512, 512, 256};
  const double cut[3][3] = {{272.5, 171.2, 167.2}, {357.0, 102.4, 100.0}, {272.5, 81.7, 258.8}};
  std::string world = "{\n\"classname\" \"worldspawn\"\n" + HullText(lo, hi);
  world += BrushText({{352, 208, 0}, {368, 224, 128}});
  world += CutBoxText({{1, 1, 1}, {511, 511, 255}}, cut);
  return world + "}\n" + PlayerStart("150 450 200");
}

// Three halls in a row, joined by doorways, with slanted wedges and cut
// pillars by every doorway, at positions drawn from a fixed sequence.
std::string SlantedHalls(uint32_t seed) {
  auto next = [&seed]() {
    seed = seed * 1664525u + 1013904223u;
    return static_cast<double>(seed >> 8) / 16777216.0;
  };
  const int lo[3] = {0, 0, 0}, hi[3] = {768, 512, 256};
  std::string world = "{\n\"classname\" \"worldspawn\"\n" + HullText(lo, hi);
  for (int wall = 1; wall <= 2; wall++) {
    const int x = 256 * wall;
    const int door0 = 160 + 32 * wall, door1 = door0 + 96;
    world += BrushText({{x, 0, 0}, {x + 16, door0, 256}});
    world += BrushText({{x, door1, 0}, {x + 16, 512, 256}});
    world += BrushText({{x, door0, 160}, {x + 16, door1, 256}});
    // A wedge on each side of the doorway, its slope through three drawn points.
    for (int side = 0; side < 2; side++) {
      const Box box{{side ? x + 16 : x - 96, door0 - 48, 0}, {side ? x + 112 : x, door1 + 48, 192}};
      double p[3][3];
      for (int k = 0; k < 3; k++)
        for (int axis = 0; axis < 3; axis++)
          p[k][axis] = box.mins[axis] + (box.maxs[axis] - box.mins[axis]) * (0.2 + 0.6 * next());
      world += CutBoxText(box, p);
    }
    // A pillar with one corner cut off at a slant, just off the doorway.
    const int px = x - 64 - static_cast<int>(32 * next()), py = door1 + 24;
    const double cut[3][3] = {{px + 0.5, py + 24.25, 0.0}, {px + 0.5, py + 24.25, 64.0}, {px + 24.75, py - 0.5, 0.0}};
    world += CutBoxText({{px, py, 0}, {px + 32, py + 32, 224}}, cut);
  }
  return world + "}\n" + PlayerStart("64 64 64");
}

// Compiles and vises the map in dir, then checks its sight lines.
void ExpectConservative(const TempDir& dir, const std::string& game, const std::string& name) {
  CommandResult compile = RunBrask({"-fs_basepath", game, name}, dir.path());
  ASSERT_EQ(compile.exitCode, 0) << compile.output;
  CommandResult vis = RunBrask({"-vis", "-saveprt", name}, dir.path());
  ASSERT_EQ(vis.exitCode, 0) << vis.output;
  const VisCheckResult check = CheckVisConservative(dir.File(name + ".bsp"), kPairs);
  ASSERT_TRUE(check.error.empty()) << name << ": " << DescribeVisCheck(check);
  EXPECT_EQ(check.faults, 0) << name << ": " << DescribeVisCheck(check);
  // Enough sight lines between clusters that the check means something.
  EXPECT_GT(check.crossCluster, kPairs / 50) << name << ": " << DescribeVisCheck(check);
}

TEST(SightLinesE2E, TheBundledExamplesHideNoOpenSpace) {
  for (const char* name : {"halls", "box"}) {
    TempDir dir;
    WriteFile(dir.File(std::string(name) + ".map"), ReadFile(std::string(EXAMPLES_DIR) + "/" + name + ".map"));
    ExpectConservative(dir, std::string(EXAMPLES_DIR) + "/game", name);
  }
}

TEST(SightLinesE2E, GeneratedLevelsWithSlantedBrushesHideNoOpenSpace) {
  struct Case {
    const char* name;
    std::string map;
  };
  const Case cases[] = {{"shortedge", ShortEdgeRoom()},
                        {"slanted1", SlantedHalls(1)},
                        {"slanted2", SlantedHalls(2)},
                        {"slanted3", SlantedHalls(3)}};
  for (const Case& c : cases) {
    TempDir dir;
    WriteGame(dir);
    WriteFile(dir.File(std::string(c.name) + ".map"), c.map);
    ExpectConservative(dir, dir.File("game"), c.name);
  }
}

// Rows that keep only each cluster's own bit hide every other cluster: the
// checker must see it, or its silence on the levels above means nothing.
TEST(SightLinesE2E, TheCheckerFindsRowsThatHideOpenSpace) {
  TempDir dir;
  WriteFile(dir.File("halls.map"), ReadFile(std::string(EXAMPLES_DIR) + "/halls.map"));
  ASSERT_EQ(RunBrask({"-fs_basepath", std::string(EXAMPLES_DIR) + "/game", "halls"}, dir.path()).exitCode, 0);
  ASSERT_EQ(RunBrask({"-vis", "halls"}, dir.path()).exitCode, 0);
  std::string level = ReadFile(dir.File("halls.bsp"));
  auto word = [&](size_t at) {
    uint32_t v = 0;
    for (int i = 3; i >= 0; i--) v = (v << 8) | static_cast<uint8_t>(level[at + static_cast<size_t>(i)]);
    return v;
  };
  const size_t visOffset = word(8 + 8 * 16);
  const uint32_t clusters = word(visOffset), rowBytes = word(visOffset + 4);
  ASSERT_GT(clusters, 1u);
  for (uint32_t c = 0; c < clusters; c++)
    for (uint32_t d = 0; d < clusters; d++)
      if (d != c) level[visOffset + 8 + c * rowBytes + (d >> 3)] &= static_cast<char>(~(1 << (d & 7)));
  WriteFile(dir.File("halls.bsp"), level);
  const VisCheckResult check = CheckVisConservative(dir.File("halls.bsp"), kPairs);
  EXPECT_GT(check.faults, 0) << DescribeVisCheck(check);
  EXPECT_EQ(check.faults, check.crossCluster) << DescribeVisCheck(check);
  EXPECT_FALSE(check.examples.empty());

  // And a level without rows cannot be checked at all.
  ASSERT_EQ(RunBrask({"-fs_basepath", std::string(EXAMPLES_DIR) + "/game", "halls"}, dir.path()).exitCode, 0);
  EXPECT_EQ(CheckVisConservative(dir.File("halls.bsp"), kPairs).error, "the level has no cluster rows");
}

// The opening beside the pillar joins the two clusters on either side of
// y = 208 in its portal file, and each sees the other.
TEST(SightLinesE2E, AShortEdgeKeepsTheWideOpeningsPortal) {
  TempDir dir;
  WriteGame(dir);
  WriteFile(dir.File("room.map"), ShortEdgeRoom());
  CommandResult compile = RunBrask({"-fs_basepath", dir.File("game"), "-v", "room"}, dir.path());
  ASSERT_EQ(compile.exitCode, 0) << compile.output;
  EXPECT_NE(compile.output.find("        0 bad portals\n"), std::string::npos) << compile.output;
  const std::string portals = ReadFile(dir.File("room.prt"));
  EXPECT_NE(portals.find("(368 208 0 ) (512 208 0 ) (512 208 128 ) (368 208 128 ) \n"), std::string::npos)
      << portals;
}

}  // namespace
