// End-to-end compile runs that write levels: a sealed room, a room with a door,
// two rooms joined by a corridor; the level and portal files read back.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "formats/bspfile.h"
#include "formats/entities.h"
#include "map_text.h"
#include "test_support.h"

namespace {

// The six walls around an open box, 16 thick.
std::vector<Box> HollowBox(const Box& inside) {
  // The slabs tile the shell without overlapping. Floor and ceiling reach 16 past the room in x
  // and y, the x walls fit between them in z, and the y walls fit between the x walls. For a room
  // from 0 to 256 the floor runs from -16 to 272 in x and y and from -16 to 0 in z. Changing one
  // bound alone opens a gap at an edge or makes two brushes overlap.
  const int* lo = inside.mins;
  const int* hi = inside.maxs;
  return {
      {{lo[0] - 16, lo[1] - 16, lo[2] - 16}, {hi[0] + 16, hi[1] + 16, lo[2]}},
      {{lo[0] - 16, lo[1] - 16, hi[2]}, {hi[0] + 16, hi[1] + 16, hi[2] + 16}},
      {{lo[0] - 16, lo[1] - 16, lo[2]}, {lo[0], hi[1] + 16, hi[2]}},
      {{hi[0], lo[1] - 16, lo[2]}, {hi[0] + 16, hi[1] + 16, hi[2]}},
      {{lo[0], lo[1] - 16, lo[2]}, {hi[0], lo[1], hi[2]}},
      {{lo[0], hi[1], lo[2]}, {hi[0], hi[1] + 16, hi[2]}},
  };
}

// The keys go in unchanged right after the opening brace, so each key line must bring its own
// quotes and newline. An entity without brushes is just its keys between braces. Entities are
// numbered by the order in which a map strings them together, so worldspawn has to come first to
// be entity 0.
std::string Entity(const std::string& keys, const std::vector<Box>& brushes = {}) {
  std::string text = "{\n" + keys;
  for (const Box& b : brushes) text += BrushText(b);
  return text + "}\n";
}

// The point lies in open space in SealedRoom, TwoRooms and PillarHall, whose first pillar only
// starts at x 96, y 96. New geometry has to keep clear of it.
const char* const kPlayer = "\"classname\" \"info_player_start\"\n\"origin\" \"64 64 32\"\n";

// Box names its shader without the leading textures/, while the script defines it with that
// prefix, so base/wall in a map is textures/base/wall here.
void WriteGame(const TempDir& dir) {
  WriteFile(dir.File("game/baseorl/scripts/shaderlist.txt"), "base\n");
  WriteFile(dir.File("game/baseorl/scripts/base.shader"),
            "textures/base/wall\n{\n}\ntextures/base/door\n{\n}\n"
            "textures/base/trigger\n{\nsurfaceparm nodraw\nsurfaceparm nonsolid\nsurfaceparm trans\n}\n");
}

// The switches go between the base path and the map name, which is passed last and without its
// extension. The run works in the temporary directory, so tests look for room.bsp, room.prt and
// the logs beside room.map. The result comes back unchecked; each test asserts the exit code
// itself.
CommandResult CompileMap(const TempDir& dir, const std::string& map, const std::vector<std::string>& switches = {}) {
  WriteGame(dir);
  WriteFile(dir.File("room.map"), map);
  std::vector<std::string> arguments = {"-fs_basepath", dir.File("game")};
  arguments.insert(arguments.end(), switches.begin(), switches.end());
  arguments.push_back("room");
  return RunBrask(arguments, dir.path());
}

std::string SealedRoom() {
  return Entity("\"classname\" \"worldspawn\"\n", HollowBox({{0, 0, 0}, {256, 256, 256}})) + Entity(kPlayer);
}

// Room A (x 0..256), a corridor (x 256..512, narrow), room B (x 512..768).
std::string TwoRooms() {
  // Floor and ceiling are single slabs under and over both rooms and the corridor, so the walls
  // only have to fill z 0 to 256 between them.
  std::vector<Box> walls;
  auto add = [&](const Box& b) { walls.push_back(b); };
  // Floors and ceilings.
  add({{-16, -16, -16}, {784, 272, 0}});
  add({{-16, -16, 256}, {784, 272, 272}});
  // Outer x walls.
  add({{-16, -16, 0}, {0, 272, 256}});
  add({{768, -16, 0}, {784, 272, 256}});
  // Room sides in y.
  add({{0, -16, 0}, {256, 0, 256}});
  // The sides of room A stop at x 256, where the corridor blocks take over. These blocks are
  // thicker in y and close the room's end except for the passage.
  add({{0, 256, 0}, {256, 272, 256}});
  add({{512, -16, 0}, {768, 0, 256}});
  add({{512, 256, 0}, {768, 272, 256}});
  // The corridor: solid around a 64-wide, 128-high passage at y 96..160.
  add({{256, -16, 0}, {512, 96, 256}});
  add({{256, 160, 0}, {512, 272, 256}});
  // The piece above the passage fills z 128 to 256 between the two side blocks. Without it the
  // opening would reach the ceiling instead of being 128 high.
  add({{256, 96, 128}, {512, 160, 256}});
  // The player stands in room A and the light at x 640 in room B, so each room holds one entity.
  return Entity("\"classname\" \"worldspawn\"\n", walls) + Entity(kPlayer) +
         Entity("\"classname\" \"light\"\n\"origin\" \"640 128 128\"\n");
}

struct Level {
  bool loaded = false;
};

// Loads into the global bsp and entityTable, which the tests then read directly. Both are reset
// first so that nothing of an earlier level remains, and the entity lump can only be parsed after
// the file has been read.
Level ReadLevel(const std::string& path) {
  ResetBspFile();
  ResetEntities();
  ReadBspFile(path);
  ParseEntityLump();
  return {true};
}

// The leaf of model 0's tree that holds the point.
int LeafOfPoint(const double point[3]) {
  // Node 0 is the root. A child number of zero or more is another node and a negative one is a
  // leaf, so the loop ends at the first negative number.
  int node = 0;
  while (node >= 0) {
    const BspNode& n = bsp.nodes[node];
    const BspPlane& p = bsp.planes[n.planenum];
    // Signed distance from the plane, positive on the side its normal points to. A point exactly
    // on the plane goes to the front child.
    double d = point[0] * p.normal[0] + point[1] * p.normal[1] + point[2] * p.normal[2] - p.distance;
    node = d >= 0 ? n.child[0] : n.child[1];
  }
  // Leaves are stored as -(leaf + 1), which keeps leaf 0 apart from node 0: -1 is leaf 0 and -5 is
  // leaf 4.
  return -(node + 1);
}

// One portal polygon and the two clusters it joins. The order of the clusters matters: the first
// is the one on the side the polygon's normal points to, as the portal line test checks.
struct PortalLine {
  int clusters[2];
  std::vector<std::array<double, 3>> points;
};

// Reads the portal lines of a .prt (the face lines are skipped).
std::vector<PortalLine> PortalLines(const std::string& text, int* clusterCount, int* faceCount) {
  // Reads by whitespace-separated tokens, so line breaks play no part. The header gives the magic
  // word, then the cluster, portal and face counts. The magic word is consumed but not checked
  // here.
  std::istringstream in(text);
  std::string magic;
  int portals = 0;
  in >> magic >> *clusterCount >> portals >> *faceCount;
  std::vector<PortalLine> lines;
  for (int i = 0; i < portals; i++) {
    PortalLine line;
    int count = 0, hint = 0;
    in >> count >> line.clusters[0] >> line.clusters[1] >> hint;
    // Each point is written like (256 96 0 ). The first token is then "(256", whose number starts
    // at its second character, and the closing bracket is read as a token of its own so that the
    // next point starts cleanly.
    for (int k = 0; k < count; k++) {
      std::string open, close;
      std::array<double, 3> p;
      in >> open;
      // "(" is its own token only when followed by a space; the writer puts it against the number.
      p[0] = std::stod(open.substr(1));
      in >> p[1] >> p[2] >> close;
      line.points.push_back(p);
    }
    lines.push_back(line);
  }
  return lines;
}

// Checks a whole successful run from three sides: the console and log, the level read back, and
// the header of the portal file.
TEST(CompileE2E, SealedRoomWritesALevelAndAPortalFile) {
  TempDir dir;
  WriteFile(dir.File("room.lin"), "0 0 0\n");  // from an earlier, leaking run
  CommandResult run = CompileMap(dir, SealedRoom(), {"-v"});
  ASSERT_EQ(run.exitCode, 0) << run.output;
  // A sealed map must also clear away the line file left from before, or it would still point at a
  // leak that no longer exists.
  EXPECT_FALSE(FileExists(dir.File("room.lin")));
  EXPECT_NE(run.output.find("Writing " + dir.File("room.prt") + "\n"), std::string::npos) << run.output;
  EXPECT_NE(run.output.find("Writing " + dir.File("room.bsp") + "\n"), std::string::npos);
  EXPECT_NE(run.output.find("*** Bsp process duration: "), std::string::npos);
  EXPECT_TRUE(IsWellFormedXml(dir.File("HalvoLOG.xml")));
  // Every phase of the world model, in order.
  size_t at = 0;
  // Each search starts where the previous phase was found, so a phase that is printed too early is
  // not found and the test fails.
  for (const char* phase :
       {"---------- Model 0 ----------\n", "--- FaceBSP ---\n", "--- FloodEntities ---\n", "----- ClipSidesIntoTree -----\n",
        "--- NumberClusters ---\n", "--- WritePortalFile ---\n", "----- SubdivideDrawSurfs -----\n",
        "--- AllocateLightmaps ---\n", "----- FilterDrawsurfsIntoTree -----\n", "    6 emited drawsurfs\n",
        "--- EndModel ---\n"}) {
    size_t found = run.output.find(phase, at);
    ASSERT_NE(found, std::string::npos) << phase << run.output;
    at = found;
  }

  ReadLevel(dir.File("room.bsp"));
  EXPECT_EQ(bsp.numModels, 1);
  // The six walls have 36 sides between them. Only the ones facing the room may survive as
  // surfaces.
  EXPECT_EQ(bsp.models[0].surfaceCount, 6);  // the six inner faces
  EXPECT_EQ(bsp.numDrawSurfaces, 6);
  EXPECT_EQ(bsp.numBrushes, 6);
  EXPECT_GT(bsp.numLeafs, 1);
  EXPECT_EQ(bsp.leafs[0].cluster, 0);  // leaf 0 is the reserved zero leaf
  EXPECT_EQ(bsp.leafs[0].leafBrushCount, 0);
  for (int i = 0; i < bsp.numDrawSurfaces; i++) {
    // Every face is an uncut rectangle: four corners, and two triangles of three indexes each. All
    // six share lightmap page 0, which is why the light data below is exactly one page long.
    const BspDrawSurface& s = bsp.drawSurfaces[i];
    EXPECT_EQ(s.kind, KIND_PLANAR);
    EXPECT_EQ(s.vertCount, 4);
    EXPECT_EQ(s.indexCount, 6);
    EXPECT_EQ(s.lmIndex, 0);
  }
  EXPECT_EQ(bsp.lightBytesSize, LIGHTMAP_PAGE_BYTES);

  std::string prt = ReadFile(dir.File("room.prt"));
  // Searching backwards from position 0 can only match at the very start, so this tests the prefix
  // of the file.
  EXPECT_EQ(prt.rfind("PRT1\n", 0), 0u) << prt;
  int clusters = 0, faces = 0;
  PortalLines(prt, &clusters, &faces);
  EXPECT_GE(clusters, 1);
  // The level lives in a global, so it is dropped before the next test runs in the same process.
  ResetBspFile();
}

// The entities are numbered 0 world, 1 player, 2 door and 3 trigger. The two with brushes get
// models 1 and 2 in that order, and their model keys become "*1" and "*2".
TEST(CompileE2E, DoorAndTriggerBecomeModelsOfTheirOwn) {
  TempDir dir;
  std::string map = Entity("\"classname\" \"worldspawn\"\n", HollowBox({{0, 0, 0}, {256, 256, 256}})) + Entity(kPlayer) +
                    Entity("\"classname\" \"func_door\"\n\"angle\" \"90\"\n", {{{96, 96, 0}, {160, 112, 128}, "base/door"}}) +
                    Entity("\"classname\" \"trigger_multiple\"\n", {{{16, 16, 0}, {48, 48, 64}, "base/trigger"}});
  CommandResult run = CompileMap(dir, map);
  ASSERT_EQ(run.exitCode, 0) << run.output;

  ReadLevel(dir.File("room.bsp"));
  ASSERT_EQ(bsp.numModels, 3);
  EXPECT_STREQ(EntityKeyValue(&entityTable.entities[2], "model"), "*1");
  EXPECT_STREQ(EntityKeyValue(&entityTable.entities[3], "model"), "*2");
  const BspModel& world = bsp.models[0];
  const BspModel& door = bsp.models[1];
  const BspModel& trigger = bsp.models[2];
  // The door's surfaces and brushes follow straight after the world's. The brush check below
  // compares with the world's count alone, which relies on the world's brushes starting at 0.
  EXPECT_EQ(door.surfaceStart, world.surfaceStart + world.surfaceCount);
  // The door stands on the floor at z 0, yet its bottom face is kept: the world does not hide the
  // faces of another model.
  EXPECT_EQ(door.surfaceCount, 6);
  EXPECT_EQ(door.brushCount, 1);
  EXPECT_EQ(door.brushStart, world.brushCount);
  EXPECT_EQ(door.boundsMin[0], 96.0f);
  EXPECT_EQ(door.boundsMax[2], 128.0f);
  for (int i = door.surfaceStart; i < door.surfaceStart + door.surfaceCount; i++) {
    const BspShader& shader = bsp.shaders[bsp.drawSurfaces[i].shaderIndex];
    EXPECT_EQ(BspName(shader.shaderName), "textures/base/door");
  }
  // A nodraw trigger has a brush but nothing to draw.
  EXPECT_EQ(trigger.surfaceCount, 0);
  EXPECT_EQ(trigger.brushCount, 1);
  // Both brush entities are one leaf each, after the world's leaves; the
  // leaf lists their brush.
  const BspLeaf& doorLeaf = bsp.leafs[bsp.numLeafs - 2];
  // The door's leaf is second to last because the trigger's leaf comes after it.
  EXPECT_EQ(doorLeaf.leafBrushCount, 1);
  // A leaf refers to its brushes through the leafBrushes list, so the start index has to be looked
  // up there before it can be compared with a brush number.
  EXPECT_EQ(bsp.leafBrushes[doorLeaf.leafBrushStart], door.brushStart);
  EXPECT_EQ(doorLeaf.leafSurfaceCount, 6);
  ResetBspFile();
}

// Recomputes each portal's normal from its points, steps off the polygon to both sides and
// compares the clusters found in the level's tree with the two numbers on the portal line.
TEST(CompileE2E, PortalLinesListTheClusterTheirNormalPointsToFirst) {
  TempDir dir;
  CommandResult run = CompileMap(dir, TwoRooms());
  ASSERT_EQ(run.exitCode, 0) << run.output;
  ReadLevel(dir.File("room.bsp"));
  int clusters = 0, faces = 0;
  std::vector<PortalLine> lines = PortalLines(ReadFile(dir.File("room.prt")), &clusters, &faces);
  // Two rooms and the corridor make at least three clusters, with at least one portal at each end
  // of the corridor. The tree may split them further, so these are lower bounds.
  EXPECT_GE(clusters, 3);
  ASSERT_GE(lines.size(), 2u);
  EXPECT_GT(faces, 0);
  for (const PortalLine& line : lines) {
    ASSERT_GE(line.points.size(), 3u);
    const auto& p0 = line.points[0];
    const auto& p1 = line.points[1];
    const auto& p2 = line.points[2];
    // The polygon's own plane: (p2 - p0) x (p1 - p0).
    double a[3] = {p2[0] - p0[0], p2[1] - p0[1], p2[2] - p0[2]};
    double b[3] = {p1[0] - p0[0], p1[1] - p0[1], p1[2] - p0[2]};
    // For the points (256 96 0), (256 160 0) and (256 160 128), a is (0 64 128) and b is (0 64 0),
    // so n is (-8192 0 0). The front is then the room A side, at x 255.
    double n[3] = {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
    double length = std::sqrt(n[0] * n[0] + n[1] * n[1] + n[2] * n[2]);
    // Three points on one line give a zero normal, which would make the division below
    // meaningless.
    ASSERT_GT(length, 0.0);
    // The average of the corners lies inside a convex polygon, so the steps below leave from its
    // interior and not from an edge shared with other leaves.
    double centre[3] = {0, 0, 0};
    for (const auto& p : line.points) {
      for (int k = 0; k < 3; k++) centre[k] += p[k] / static_cast<double>(line.points.size());
    }
    double front[3], back[3];
    for (int k = 0; k < 3; k++) {
      // One unit off the plane is enough to leave it, and little enough to stay in the leaves that
      // touch the portal.
      front[k] = centre[k] + n[k] / length;
      back[k] = centre[k] - n[k] / length;
    }
    EXPECT_EQ(bsp.leafs[LeafOfPoint(front)].cluster, line.clusters[0]);
    EXPECT_EQ(bsp.leafs[LeafOfPoint(back)].cluster, line.clusters[1]);
  }
  ResetBspFile();
}

// The console without the lines that name the thread count, the directory or the duration.
std::string StableLog(const std::string& output, const std::string& directory) {
  // Works line by line and keeps only lines that end in a newline, so an unfinished last line is
  // dropped. Lines with the directory have to go because every run gets a temporary directory of
  // its own.
  std::string kept;
  size_t start = 0;
  for (size_t end; (end = output.find('\n', start)) != std::string::npos; start = end + 1) {
    std::string line = output.substr(start, end - start);
    if (line.find("thread") != std::string::npos || line.find("duration") != std::string::npos ||
        line.find(directory) != std::string::npos)
      continue;
    kept += line + "\n";
  }
  return kept;
}

// A hall over 3 x 2 grid blocks with rows of pillars and floating crates:
// blocks of different sizes for the tree, and more leaves and surfaces than
// one work item of the portal file and the surface filter takes.
std::string PillarHall() {
  std::vector<Box> brushes = HollowBox({{0, 0, 0}, {2560, 1792, 256}});
  for (int i = 0; i < 12; i++) {
    for (int j = 0; j < 8; j++) {
      // Pillars stand 208 apart, and each row is shifted by 0, 24 or 48 in x so that the rows do
      // not share planes throughout. The last one ends at x 2464 and y 1584, inside the hall.
      const int x = 96 + i * 208 + (j % 3) * 24, y = 96 + j * 208;
      brushes.push_back({{x, y, 0}, {x + 32, y + 32, 256}});
      // Every third place gets a crate, 32 for the 96 pillars. It starts 32 past its pillar in x
      // and 16 past it in y, and rises with i: from z 64..112 at i 0 to z 152..200 at i 11,
      // touching neither floor nor ceiling.
      if ((i + j) % 3 == 0) brushes.push_back({{x + 64, y + 48, 64 + 8 * i}, {x + 112, y + 96, 112 + 8 * i}});
    }
  }
  return Entity("\"classname\" \"worldspawn\"\n", brushes) + Entity(kPlayer);
}

TEST(CompileE2E, OutputIsTheSameAtAnyThreadCountAndOnEveryRun) {
  for (const std::string& map : {TwoRooms(), PillarHall()}) {
    std::string firstBsp, firstPrt, firstLog;
    // The second "1" repeats a count already used, so differences between two equal runs show up
    // as well as differences between thread counts.
    for (const char* threads : {"1", "8", "1", "15"}) {
      TempDir dir;
      CommandResult run = CompileMap(dir, map, {"-v", "-threads", threads});
      ASSERT_EQ(run.exitCode, 0) << run.output;
      std::string level = ReadFile(dir.File("room.bsp"));
      std::string portals = ReadFile(dir.File("room.prt"));
      std::string log = StableLog(run.output, dir.path());
      // The first run of each map becomes the reference. It is then compared with itself, and the
      // later three runs with it.
      if (firstBsp.empty()) {
        firstBsp = level;
        firstPrt = portals;
        firstLog = log;
      }
      // The level is binary, so only the truth of the comparison is tested; a failure names the
      // thread count instead of printing both files.
      EXPECT_TRUE(level == firstBsp) << threads;
      EXPECT_EQ(portals, firstPrt) << threads;
      EXPECT_EQ(log, firstLog) << threads;
    }
  }
}

// A 3 x 3 patch lying flat on the floor.
const std::string kFlatPatch =
    "{\npatchDef2\n{\nbase/wall\n( 3 3 0 0 0 )\n(\n"
    "( ( 0 0 0 0 0 ) ( 0 64 0 0 0 ) ( 0 128 0 0 0 ) )\n"
    "( ( 64 0 0 0 0 ) ( 64 64 0 0 0 ) ( 64 128 0 0 0 ) )\n"
    "( ( 128 0 0 0 0 ) ( 128 64 0 0 0 ) ( 128 128 0 0 0 ) )\n)\n}\n}\n";

// Each map must end the run with exit code 1, the fitting message and no level file.
TEST(CompileE2E, MapsTheCompilerCannotTurnIntoALevelAreRefused) {
  struct Case {
    std::string map;
    std::vector<std::string> switches;
    const char* message;
  };
  const std::string player = Entity(kPlayer);
  // A brush of another entity does not count for the world, as the func_door case shows. The
  // detail cases cover both wordings, for one brush and for several, and water counts as detail
  // there because its shader is translucent.
  const Case cases[] = {
      {Entity("\"classname\" \"worldspawn\"\n") + player, {}, "The world (entity 0) has no brushes and no patches"},
      {Entity("\"classname\" \"worldspawn\"\n") +
           Entity("\"classname\" \"func_door\"\n", {{{0, 0, 0}, {64, 64, 64}}}),
       {},
       "The world (entity 0) has no brushes and no patches"},
      {Entity("\"classname\" \"worldspawn\"\n", {{{0, 0, 0}, {64, 64, 64}, "base/detail"}}) + player,
       {},
       "The world (entity 0) has no structural brush: its 1 brush is detail"},
      {Entity("\"classname\" \"worldspawn\"\n",
              {{{0, 0, 0}, {64, 64, 64}, "base/water"}, {{0, 0, 64}, {64, 64, 128}, "base/detail"}}) +
           player,
       {},
       "The world (entity 0) has no structural brush: its 2 brushes are all detail (a detail, translucent"},
      {"{\n\"classname\" \"worldspawn\"\n" + kFlatPatch + "}\n" + player,
       {},
       "The world (entity 0) has only patches and no brush: patches do not seal a level"},
      // -leaktest stops at the same check, before any tree is built.
      {"{\n\"classname\" \"worldspawn\"\n" + kFlatPatch + "}\n" + player,
       {"-leaktest"},
       "The world (entity 0) has only patches and no brush"},
  };
  for (const Case& c : cases) {
    TempDir dir;
    WriteGame(dir);
    // Replaces the script that WriteGame has just written, so it has to come second. CompileMap
    // cannot be used here, since it would call WriteGame again and remove the detail and water
    // shaders.
    WriteFile(dir.File("game/baseorl/scripts/base.shader"),
              "textures/base/wall\n{\n}\ntextures/base/detail\n{\nsurfaceparm detail\n}\n"
              "textures/base/water\n{\nsurfaceparm water\nsurfaceparm trans\n}\n");
    WriteFile(dir.File("room.map"), c.map);
    std::vector<std::string> arguments = {"-fs_basepath", dir.File("game")};
    arguments.insert(arguments.end(), c.switches.begin(), c.switches.end());
    arguments.push_back("room");
    CommandResult run = RunBrask(arguments, dir.path());
    EXPECT_EQ(run.exitCode, 1) << c.message;
    EXPECT_NE(run.output.find(c.message), std::string::npos) << run.output;
    EXPECT_FALSE(FileExists(dir.File("room.bsp")));
  }
}

}  // namespace

namespace {

// Moves on by one character after each match, so overlapping matches count too: "aa" occurs twice
// in "aaa".
size_t Occurrences(const std::string& text, const std::string& what) {
  size_t count = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) count++;
  return count;
}

// A floor wider than the world box makes every node along its ends
// unbounded: one warning for the portal build, with their count, instead of
// one for each node on the console and in the log.
TEST(CompileE2E, NodesWithUnboundedVolumeAreReportedOncePerPortalBuild) {
  TempDir dir;
  // The slab is 131072 units long in x. There are no walls and no player, and the run still has to
  // succeed with a warning.
  CommandResult run = CompileMap(dir, Entity("\"classname\" \"worldspawn\"\n", {{{-65536, -1024, -16}, {65536, 1024, 0}}}));
  ASSERT_EQ(run.exitCode, 0) << run.output;
  EXPECT_EQ(Occurrences(run.output, "Node With Unbounded Volume"), 1u) << run.output.substr(0, 2000);
  const size_t at = run.output.find("WARNING: Node With Unbounded Volume (");
  ASSERT_NE(at, std::string::npos);
  // The text searched for above is 37 characters long, so this reads the number right after the
  // bracket. It must exceed 1 to show that several nodes were gathered into one warning.
  EXPECT_GT(std::atoi(run.output.c_str() + at + 37), 1) << run.output.substr(at, 80);
  const std::string log = ReadFile(dir.File("HalvoLOG.xml"));
  EXPECT_EQ(Occurrences(log, "<windingmsg level=\"3\">WARNING: Node With Unbounded Volume ("), 1u);
  EXPECT_EQ(Occurrences(log, "Node With Unbounded Volume"), 2u);  // the winding message and the printed line
}

}  // namespace
