// The tracer against the plain walk on compiled levels: rooms with pillars,
// doorways, curved patches, tinting grates and glass and translucent water,
// and the example levels; random segments, many of them ending exactly on
// planes, must give the same bits either way, at any thread count.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstring>
#include <limits>
#include <initializer_list>
#include <random>
#include <string>
#include <vector>

#include "base/output.h"
#include "base/settings.h"
#include "base/threads.h"
#include "e2e/map_text.h"
#include "formats/bspfile.h"
#include "formats/shaders.h"
#include "formats/vfs.h"
#include "light/lightsettings.h"
#include "light/trace.h"
#include "light/trace_reference.h"
#include "support/test_support.h"

namespace {

// A 32-bit TGA whose alpha and colour run in stripes, so lookups land on differing texels.
std::string StripedTga(int size, bool colour) {
  // An uncompressed TGA: an 18-byte header, then 32-bit pixels in blue, green, red, alpha order.
  // Width and height are written in their low bytes alone, so size must stay below 256.
  std::string b(18, '\0');
  b[2] = 2;
  b[12] = char(size);
  b[14] = char(size);
  b[16] = 32;
  b[17] = 8;
  for (int row = 0; row < size; row++)
    for (int column = 0; column < size; column++) {
      // The stripe moves one texel along for every two rows. Row 0 runs k = 0, 1, 2, 3 and row 2
      // runs 1, 2, 3, 0, so neighbouring columns differ in every row, and rows differ too.
      const int k = (row / 2 + column) % 4;
      // Without colour the image is black and its alpha alone varies: 0, 128, 255, 60 for k = 0 to
      // 3. With colour the alpha stays 255 and red falls from 255 to 105 as blue rises from 0 to
      // 120.
      const uint8_t alpha = colour ? 255 : uint8_t(k == 0 ? 0 : k == 1 ? 128 : k == 2 ? 255 : 60);
      b += char(colour ? 40 * k : 0);   // blue
      b += char(colour ? 200 : 0);      // green
      b += char(colour ? 255 - 50 * k : 0);  // red
      b += char(alpha);
    }
  return b;
}

// The shader names must match the materials that RoomsLevel and PatchText put in the map text.
// Only the grate and the glass get images, one striped in alpha and the other in colour; both
// carry the surfaceparm that lets them change the light passing through.
void WriteGame(const TempDir& dir) {
  WriteFile(dir.File("game/baseorl/scripts/shaderlist.txt"), "base\n");
  WriteFile(dir.File("game/baseorl/scripts/base.shader"),
            "textures/base/wall\n{\n}\n"
            "textures/base/curve\n{\n}\n"
            "textures/base/grate\n{\nsurfaceparm alphashadow\nsurfaceparm trans\n}\n"
            "textures/base/glass\n{\nsurfaceparm lightfilter\nsurfaceparm trans\n}\n"
            "textures/base/water\n{\nsurfaceparm trans\nsurfaceparm water\nsurfaceparm nonsolid\n}\n");
  WriteFile(dir.File("game/baseorl/textures/base/grate.tga"), StripedTga(16, false));
  WriteFile(dir.File("game/baseorl/textures/base/glass.tga"), StripedTga(8, true));
}

// A 3 by 3 control grid standing upright: i steps up in z through 16, 80 and 144, and j steps
// along y by 48. Only the middle row is moved in x by bend, so the sheet bulges there. As a
// quadratic curve it reaches half the bend: 40 puts its middle 20 units out.
std::string PatchText(float x, float y, float bend) {
  std::string s = "{\npatchDef2\n{\nbase/curve\n( 3 3 0 0 0 )\n(\n";
  for (int i = 0; i < 3; i++) {
    s += "( ";
    for (int j = 0; j < 3; j++) {
      s += FormatString("( %g %g %g %g %g ) ", x + (i == 1 ? bend : 0.0f), y + 48 * j, 16.0f + 64 * i, 0.25f * j,
                        0.5f * i);
    }
    s += ")\n";
  }
  return s + ")\n}\n}\n";
}

// A wedge rising from x0 to x1, height h: a sloped face, so that the tree has
// planes off the axes. Each side's points run so that (p0 - p1) x (p2 - p1) faces out.
std::string WedgeText(int x0, int y0, int x1, int y1, int h) {
  // The list must hold exactly nine numbers, three points of three coordinates, as all nine are
  // read through the bare pointer.
  auto side = [](std::initializer_list<int> p) {
    const int* v = p.begin();
    return FormatString("( %d %d %d ) ( %d %d %d ) ( %d %d %d ) base/wall 0 0 0 0.5 0.5 0 0 0\n", v[0], v[1], v[2],
                        v[3], v[4], v[5], v[6], v[7], v[8]);
  };
  std::string text = "{\n";
  // Five sides close the wedge: bottom, the tall face at x1, the two triangular ends, and the
  // slope. There is no face at x0, where the slope meets the bottom. For this first side (p0 - p1)
  // x (p2 - p1) is (0, y1 - y0, 0) x (x1 - x0, 0, 0), which points down and so out. Swapping two
  // points of a side would turn it inward.
  text += side({x0, y1, 0, x0, y0, 0, x1, y0, 0});
  text += side({x1, y1, 0, x1, y0, 0, x1, y0, h});
  text += side({x1, y0, 0, x0, y0, 0, x0, y0, h});
  text += side({x0, y1, h, x0, y1, 0, x1, y1, 0});
  text += side({x1, y0, h, x0, y0, 0, x0, y1, 0});
  return text + "}\n";
}

// n x n rooms of 256 units, walls 16 thick with doorways between rooms.
std::string RoomsLevel(int n) {
  std::string world = "{\n\"classname\" \"worldspawn\"\n";
  // One room and one wall, 256 + 16. Room i covers i * 272 to i * 272 + 256 on its axis, and the
  // wall before it takes the 16 units below that.
  const int step = 272;
  const int extent = n * step + 16;
  world += BrushText(Box{{-16, -16, -16}, {extent, extent, 0}});
  world += BrushText(Box{{-16, -16, 192}, {extent, extent, 208}});
  for (int axis = 0; axis < 2; axis++)
    for (int line = 0; line <= n; line++) {
      const int w0 = line * step - 16, w1 = line * step;
      for (int cell = 0; cell < n; cell++) {
        // Each cell's stretch begins with the thickness of the crossing wall, so stretches meet
        // without a gap: -16 to 256, then 256 to 528.
        const int a0 = cell * step - 16, a1 = cell * step + 256;
        auto wall = [&](int lo, int hi, int z0, int z1) {
          Box box{{0, 0, z0}, {0, 0, z1}};
          box.mins[axis] = w0;
          box.maxs[axis] = w1;
          // axis ^ 1 turns 0 into 1 and 1 into 0, so one lambda builds the walls across x and
          // those across y.
          box.mins[axis ^ 1] = lo;
          box.maxs[axis ^ 1] = hi;
          world += BrushText(box);
        };
        // Outer lines have no doorways, which keeps the level closed at its sides.
        if (line == 0 || line == n) {
          wall(a0, a1, 0, 192);
        } else {
          // Two jambs and a lintel leave an opening 64 wide and 128 high in the middle of the
          // cell; in cell 0 it runs from 96 to 160.
          const int mid = cell * step + 128;
          wall(a0, mid - 32, 0, 192);
          wall(mid + 32, a1, 0, 192);
          wall(mid - 32, mid + 32, 128, 192);
        }
      }
    }
  std::string detail;
  for (int i = 0; i < n; i++)
    for (int j = 0; j < n; j++) {
      const int x = i * step, y = j * step;
      for (int p : {64, 176})
        world += BrushText(Box{{x + p, y + p, 0}, {x + p + 16, y + p + 16, 192}});
      // Length and height change with the room's place, so the slopes lie on many different
      // planes. Room (0, 0) rises 60 over 80 units, room (2, 1) 67 over 100.
      world += WedgeText(x + 20, y + 200, x + 100 + 10 * (i % 3), y + 250, 60 + 7 * j);
      // Chooses what the room holds: nothing, grate, glass or water. Even a 2 by 2 level has all
      // four: room (0, 0) gives 0, (1, 0) gives 1, (0, 1) gives 2 and (1, 1) gives 3. The first
      // room is thus free of water around the player start.
      const int kind = (i + 2 * j) % 4;
      if (kind == 1) world += BrushText(Box{{x + 120, y + 16, 0}, {x + 128, y + 240, 160}, "base/grate"});
      if (kind == 2) world += BrushText(Box{{x + 16, y + 120, 8}, {x + 240, y + 126, 150}, "base/glass"});
      if (kind == 3) world += BrushText(Box{{x + 8, y + 8, 0}, {x + 248, y + 248, 40}, "base/water"});
      world += PatchText(float(x + 200), float(y + 80), (i + j) % 2 ? 40.0f : -30.0f);
    }
  world += "}\n";
  return world + "{\n\"classname\" \"info_player_start\"\n\"origin\" \"32 32 32\"\n}\n";
}

// The settings, mounted files, shaders, level and trace tables are global, so they are reset
// before and after each test and nothing carries over from one to the next.
class TraceLevels : public testing::Test {
 protected:
  void SetUp() override {
    ResetSettings();
    ResetVfs();
    ResetShaders();
    ResetTrace();
    ResetLightSettings();
  }
  void TearDown() override {
    ResetTrace();
    ResetShaders();
    ResetVfs();
    ResetBspFile();
    ResetLightSettings();
    ResetSettings();
  }
  // The order matters: the scripts are read from the mounted directory, and InitTrace builds its
  // tables from the level already in bsp.
  void Load(const TempDir& dir, const std::string& game) {
    MountDirectory(game);
    ReadShaderScripts();
    ReadBspFile(dir.File("level.bsp"));
    InitTrace();
  }
  // The generated rooms level of n by n rooms, compiled and loaded.
  void LoadRooms(const TempDir& dir, int n) {
    WriteGame(dir);
    WriteFile(dir.File("level.map"), RoomsLevel(n));
    const CommandResult compile = RunBrask({"-fs_basepath", dir.File("game"), "level"}, dir.path());
    // A failed ASSERT returns from this helper only, not from the test. Callers therefore wrap the
    // call in ASSERT_NO_FATAL_FAILURE, or they would go on with no level loaded.
    ASSERT_EQ(compile.exitCode, 0) << compile.output;
    Load(dir, dir.File("game/baseorl"));
  }
  // A bundled example level, compiled and loaded with the bundled game.
  void LoadExample(const TempDir& dir, const std::string& name) {
    WriteFile(dir.File("level.map"), ReadFile(std::string(EXAMPLES_DIR) + "/" + name + ".map"));
    const CommandResult compile = RunBrask({"-fs_basepath", std::string(EXAMPLES_DIR) + "/game", "level"}, dir.path());
    ASSERT_EQ(compile.exitCode, 0) << compile.output;
    // A test may load several examples in one run of the fixture, so the tables, shaders and
    // mounts of the level before are dropped first.
    ResetTrace();
    ResetShaders();
    ResetVfs();
    Load(dir, std::string(EXAMPLES_DIR) + "/game/baseorl");
  }
};

struct Segment {
  Vec3 start, end;
};

// Points in the level's box, half of them on the 8-unit grid so that many
// lie exactly on planes.
std::vector<Segment> RandomSegments(int count, unsigned seed) {
  // One build repeats the same segments for a seed, but another compiler or standard library may
  // draw others, so tests on the tallies ask only for lower bounds well under the expected counts.
  std::mt19937 random(seed);
  const BspModel& world = bsp.models[0];
  auto coordinate = [&](int axis) {
    std::uniform_real_distribution<float> along(world.boundsMin[axis], world.boundsMax[axis]);
    return along(random);
  };
  auto point = [&](bool snap) {
    Vec3 p(coordinate(0), coordinate(1), coordinate(2));
    if (snap)
      for (int k = 0; k < 3; k++) p[k] = 8.0f * std::round(p[k] / 8.0f);
    return p;
  };
  std::vector<Segment> segments;
  std::uniform_real_distribution<float> offset(-240.0f, 240.0f);
  // The number of segments kept so far chooses the kind of the next one. A rejected start leaves
  // that number alone, so the same kind is tried again and the mix stays exact. The loop needs a
  // loaded level with open space in its box, or it would not end.
  while (static_cast<int>(segments.size()) < count) {
    const bool snap = segments.size() % 2 == 0;
    Vec3 start = point(snap);
    if (PointInSolid(start)) continue;
    Vec3 end;
    // One in three ends anywhere in the level; the others end within 240 units of the start on
    // each axis, about a room's width, so that many short segments occur as well as long ones.
    if (segments.size() % 3 == 0) {
      end = point(snap);
    } else {
      end = Vec3(start[0] + offset(random), start[1] + offset(random), start[2] + offset(random));
      if (snap)
        for (int k = 0; k < 3; k++) end[k] = 8.0f * std::round(end[k] / 8.0f);
    }
    // Some ends exactly one unit off the grid, and so off the axial planes
    // on it: the nearest distance at which a facet still counts.
    if (snap && segments.size() % 4 == 2) end[segments.size() / 4 % 3] += segments.size() % 8 == 2 ? 1.0f : -1.0f;
    segments.push_back({start, end});
  }
  return segments;
}

// Comparing bytes is stricter than ==: it tells 0 from -0 and accepts a NaN only against the same
// NaN. The fields are compared one by one, so padding between them cannot matter.
bool SameBits(const TraceResult& a, const TraceResult& b) {
  return a.blocked == b.blocked && a.opaque == b.opaque && std::memcmp(&a.filter, &b.filter, sizeof(Vec3)) == 0 &&
         std::memcmp(&a.hit, &b.hit, sizeof(Vec3)) == 0 &&
         std::memcmp(&a.hitFraction, &b.hitFraction, sizeof(float)) == 0;
}

std::string Describe(const Segment& s, const TraceResult& r) {
  // Nine significant digits are enough to give back the exact float, so a printed segment can be
  // traced again as it was.
  return FormatString("(%.9g %.9g %.9g) -> (%.9g %.9g %.9g): blocked %d opaque %d filter %.9g %.9g %.9g hit %.9g %.9g %.9g fraction %.9g",
                      s.start[0], s.start[1], s.start[2], s.end[0], s.end[1], s.end[2], r.blocked, r.opaque,
                      r.filter[0], r.filter[1], r.filter[2], r.hit[0], r.hit[1], r.hit[2], r.hitFraction);
}

// The first three split the traces between them, so they add up to four times the number of
// segments. surfaceHits is counted apart and overlaps them.
struct Tally {
  int blocked = 0, tinted = 0, open = 0, surfaceHits = 0;
};

Tally CompareWithReference(const std::vector<Segment>& segments) {
  Tally tally;
  TraceWork work;
  int mismatches = 0, miscounts = 0;
  for (int mode = 0; mode < 4; mode++) {
    // Bit 0 of mode is testAll and bit 1 is patchShadows, so modes 0 to 3 cover all four pairs;
    // mode 2 has patch shadows without testAll.
    const bool testAll = mode & 1;
    work.patchShadows = mode >> 1;
    for (const Segment& s : segments) {
      // The counters the run prints take each trace's count of surfaces tested.
      FlushTraceStatistics(work);
      const long long traces = traceStatistics.traceCount, surfaces = traceStatistics.totalSurfacesTested;
      TraceResult fast;
      TraceLine(s.start, s.end, fast, testAll, work);
      FlushTraceStatistics(work);
      ReferenceCount count;
      const TraceResult plain = ReferenceTrace(s.start, s.end, testAll, work.patchShadows != 0, &count);
      // The counter rises for every mismatch, but only the first five are printed; the check after
      // the loops still reports the full number.
      if (!SameBits(fast, plain) && mismatches++ < 5) {
        ADD_FAILURE() << "mode " << mode << "\n fast  " << Describe(s, fast) << "\n plain " << Describe(s, plain);
      }
      const long long countedTraces = traceStatistics.traceCount - traces;
      const long long countedSurfaces = traceStatistics.totalSurfacesTested - surfaces;
      // Some traces are not counted at all, and then the tracer must leave the trace count alone
      // too.
      if ((countedTraces != (count.counted ? 1 : 0) || countedSurfaces != count.surfaces) && miscounts++ < 5) {
        ADD_FAILURE() << "mode " << mode << " " << Describe(s, fast) << ": counted " << countedTraces << " trace(s), "
                      << countedSurfaces << " surfaces; plainly " << count.counted << ", " << count.surfaces;
      }
      if (fast.blocked) tally.blocked++;
      else if (fast.filter[0] < 1.0f || fast.filter[1] < 1.0f || fast.filter[2] < 1.0f) tally.tinted++;
      else tally.open++;
      if (fast.opaque) tally.surfaceHits++;
    }
  }
  EXPECT_EQ(mismatches, 0);
  EXPECT_EQ(miscounts, 0);
  // Point lookups do not depend on the mode, so once per segment is enough.
  for (const Segment& s : segments) {
    EXPECT_EQ(PointInSolid(s.start), ReferencePointInSolid(s.start));
    EXPECT_EQ(PointInSolid(s.end), ReferencePointInSolid(s.end));
  }
  return tally;
}

TEST_F(TraceLevels, RoomsMatchThePlainWalk) {
  TempDir dir;
  ASSERT_NO_FATAL_FAILURE(LoadRooms(dir, 7));
  ASSERT_GT(bsp.numDrawSurfaces, 1000);
  // 40000 segments in four modes make 160000 traces, against which the bounds below are set. They
  // show that the comparison was not passed by traces that all end alike.
  const Tally tally = CompareWithReference(RandomSegments(40000, 7));
  // Every way a trace can end is met many times.
  EXPECT_GT(tally.blocked, 10000);
  EXPECT_GT(tally.tinted, 1000);
  EXPECT_GT(tally.open, 10000);
  EXPECT_GT(tally.surfaceHits, 5000);
}

TEST_F(TraceLevels, ExampleLevelsMatchThePlainWalk) {
  for (const char* name : {"box", "halls"}) {
    SCOPED_TRACE(name);
    TempDir dir;
    ASSERT_NO_FATAL_FAILURE(LoadExample(dir, name));
    const Tally tally = CompareWithReference(RandomSegments(20000, 11));
    EXPECT_GT(tally.blocked, 1000);
    EXPECT_GT(tally.open, 1000);
  }
}

// Segments whose ends lie exactly on, within or just beyond the side epsilon
// of the planes of nodes that have an opaque child, where the walk's choice
// of child turns: the tracer takes runs of such nodes at once.
std::vector<Segment> SegmentsNearWallPlanes(int perPlane, unsigned seed) {
  // Needs InitTrace to have run, for the starts tested against solid here and for the node table
  // below.
  const std::vector<Segment> open = RandomSegments(perPlane * 4, seed);
  const float e = PlaneSideEpsilon;
  // The neighbouring floats on both sides of the epsilon catch a < used in place of <=, or a
  // rounding that differs in the last bit.
  const float offsets[] = {0.0f, e, -e, std::nextafter(e, 0.0f), -std::nextafter(e, 0.0f), std::nextafter(e, 1.0f),
                           -std::nextafter(e, 1.0f), 0.5f * e, -0.5f * e, 3.0f};
  std::vector<Segment> segments;
  const TraceNode* nodes = TraceNodes();
  for (int i = 0; i < TraceNodeCount(); i++) {
    const TraceNode& node = nodes[i];
    // A child counts only when it is both a leaf and opaque; either bit alone is not enough.
    const bool opaqueChild = ((static_cast<uint32_t>(node.children[0]) & TRACE_OPAQUE_BIT) &&
                              (static_cast<uint32_t>(node.children[0]) & TRACE_LEAF_BIT)) ||
                             ((static_cast<uint32_t>(node.children[1]) & TRACE_OPAQUE_BIT) &&
                              (static_cast<uint32_t>(node.children[1]) & TRACE_LEAF_BIT));
    if (!opaqueChild) continue;
    const Vec3 n(node.normal[0], node.normal[1], node.normal[2]);
    auto onPlane = [&](Vec3 p, float offset) {
      if (node.type < 3) {
        // Writing the coordinate directly keeps it as exact as a float allows. The normal's sign
        // covers planes facing down the axis: normal -1 and dist -64 mean the plane at 64, and
        // offset 3 gives -1 * (-64 + 3) = 61, which is 3 in front of it.
        p[node.type] = node.normal[node.type] * (node.dist + offset);
      } else {
        // Slides the point along the normal until its distance from the plane is offset, to within
        // rounding. This relies on the normal having unit length.
        const float d = Vec3Dot(p, n) - node.dist - offset;
        for (int c = 0; c < 3; c++) p[c] -= d * n[c];
      }
      return p;
    };
    for (int k = 0; k < perPlane; k++) {
      // Four nodes in a row use up the whole pool of perPlane * 4 segments, and the fifth starts
      // over with the first ones.
      const Segment& s = open[(i * perPlane + k) % open.size()];
      // The second offset moves one place ahead of the first with every ten steps: k = 3 pairs
      // offset 3 with itself, k = 13 pairs 3 with 4. A hundred steps meet every pair; 20 meet
      // equal and adjacent ones.
      const float o1 = offsets[k % 10], o2 = offsets[(k / 10 + k) % 10];
      // Either end, then both, are put at the plane. The moved points are not tested against solid
      // again, so a segment may start inside a wall, and there too the two walks must agree.
      segments.push_back({s.start, onPlane(s.end, o1)});
      segments.push_back({onPlane(s.start, o1), s.end});
      segments.push_back({onPlane(s.start, o1), onPlane(s.end, o2)});
    }
  }
  return segments;
}

TEST_F(TraceLevels, SegmentsEndingOnWallPlanesMatchThePlainWalk) {
  for (const char* name : {"box", "halls"}) {
    SCOPED_TRACE(name);
    TempDir dir;
    ASSERT_NO_FATAL_FAILURE(LoadExample(dir, name));
    const std::vector<Segment> segments = SegmentsNearWallPlanes(200, 5);
    // Each node found gives 600 segments, so this asks for at least six such nodes.
    ASSERT_GT(segments.size(), 3000u);
    const Tally tally = CompareWithReference(segments);
    EXPECT_GT(tally.blocked, 500);
    EXPECT_GT(tally.open, 500);
  }
}

// The same on rooms, whose pillars, sloped wedges and doorways give many
// more such nodes, on planes off the axes too.
TEST_F(TraceLevels, RoomSegmentsEndingOnWallPlanesMatchThePlainWalk) {
  TempDir dir;
  ASSERT_NO_FATAL_FAILURE(LoadRooms(dir, 3));
  const std::vector<Segment> segments = SegmentsNearWallPlanes(20, 9);
  // With 60 segments to a node, this needs at least 51 of them.
  ASSERT_GT(segments.size(), 3000u);
  const Tally tally = CompareWithReference(segments);
  EXPECT_GT(tally.blocked, 500);
  EXPECT_GT(tally.open, 100);
}

// The results and every counter are the same whatever the thread count.
TEST_F(TraceLevels, SameAtAnyThreadCount) {
  TempDir dir;
  ASSERT_NO_FATAL_FAILURE(LoadRooms(dir, 3));
  const std::vector<Segment> segments = RandomSegments(20000, 3);
  struct Run {
    std::vector<TraceResult> results;
    long long traces, total;
    int min, max;
  };
  auto trace = [&](int threads) {
    settings.threads = threads;
    // The tables are built again under the new thread count, so the setting must come first. The
    // counters read below are taken as this run's own totals.
    ResetTrace();
    InitTrace();
    Run run;
    // Sized before the work begins, so that each item writes to its own elements and the vector
    // never moves under the threads.
    run.results.resize(segments.size());
    constexpr int batch = 100;
    // 20000 segments make 200 items of 100. Each item has its own TraceWork, so no counters are
    // shared while tracing.
    RunWorkItems(static_cast<int>(segments.size() / batch), false, [&](int item) {
      TraceWork work;
      for (int i = item * batch; i < (item + 1) * batch; i++) {
        // The mode hangs on the segment's index alone, not on the thread or item order. All four
        // pairs of settings come up within every six segments.
        work.patchShadows = i % 2;
        TraceLine(segments[i].start, segments[i].end, run.results[i], i % 3 == 0, work);
      }
    });
    run.traces = traceStatistics.traceCount;
    run.total = traceStatistics.totalSurfacesTested;
    run.min = traceStatistics.minSurfacesTested;
    run.max = traceStatistics.maxSurfacesTested;
    return run;
  };
  const Run one = trace(1);
  const Run many = trace(8);
  EXPECT_EQ(one.traces, many.traces);
  EXPECT_EQ(one.total, many.total);
  EXPECT_EQ(one.min, many.min);
  EXPECT_EQ(one.max, many.max);
  // Equal counters would prove nothing if they had never moved; a spread between the smallest and
  // largest shows that traces were counted.
  EXPECT_GT(one.max, one.min);
  for (size_t i = 0; i < segments.size(); i++) ASSERT_TRUE(SameBits(one.results[i], many.results[i])) << i;
}

}  // namespace

namespace {

// Random damage to the records the tracer reads, in a compiled level: every
// damaged level is refused with an error naming the tracer, or traced without
// reading outside a table (the sanitizer build checks that).
TEST_F(TraceLevels, DamagedRecordsAreRefusedOrTracedSafely) {
  TempDir dir;
  WriteGame(dir);
  WriteFile(dir.File("level.map"), RoomsLevel(2));
  const CommandResult compile = RunBrask({"-fs_basepath", dir.File("game"), "level"}, dir.path());
  ASSERT_EQ(compile.exitCode, 0) << compile.output;
  MountDirectory(dir.File("game/baseorl"));
  ReadShaderScripts();
  const std::string level = dir.File("level.bsp");
  std::mt19937 random(5);
  auto pick = [&](int count) { return std::uniform_int_distribution<int>(0, count - 1)(random); };
  // Small steps try the ends of the tables, where an index is off by one; the others give
  // negative, extreme or arbitrary numbers.
  auto value = [&](int32_t old) -> int32_t {
    switch (pick(6)) {
      case 0: return -1;
      case 1: return old + 1;
      case 2: return old - 1;
      case 3: return old * 2 + 7;
      case 4: return std::numeric_limits<int32_t>::min();
      default: return static_cast<int32_t>(random());
    }
  };
  int refused = 0, traced = 0;
  for (int round = 0; round < 400; round++) {
    // Read afresh each round, so damage does not build up. Even rounds change one word, odd rounds
    // two.
    ReadBspFile(level);
    for (int damage = 0; damage <= round % 2; damage++) {
      int32_t* word = nullptr;
      switch (pick(5)) {
        // The offsets count 32-bit words from the start of a record, so they must follow any
        // change to the layout of these structs.
        case 0: word = reinterpret_cast<int32_t*>(&bsp.nodes[pick(bsp.numNodes)]) + pick(3); break;
        case 1: word = reinterpret_cast<int32_t*>(&bsp.leafs[pick(bsp.numLeafs)]) + (pick(2) ? 0 : 6 + pick(2)); break;
        case 2: word = &bsp.leafSurfaces[pick(bsp.numLeafSurfaces)]; break;
        case 3: word = reinterpret_cast<int32_t*>(&bsp.drawSurfaces[pick(bsp.numDrawSurfaces)]) +
                       std::array<int, 8>{0, 2, 3, 4, 5, 6, 24, 25}[pick(8)];
          break;
        default: word = &bsp.drawIndexes[pick(bsp.numDrawIndexes)]; break;
      }
      *word = value(*word);
    }
    try {
      ResetTrace();
      InitTrace();
    } catch (const FatalError& error) {
      // rfind from position 0 finds the text only at the very start, so this checks the prefix.
      EXPECT_EQ(std::string(error.what()).rfind("InitTrace: ", 0), 0u) << error.what();
      refused++;
      continue;
    }
    traced++;
    TraceWork work;
    work.patchShadows = round % 2;
    const BspModel& world = bsp.models[0];
    for (int i = 0; i < 200; i++) {
      Vec3 a, b;
      for (int k = 0; k < 3; k++) {
        // Reaches 64 units past the level's box, so some points lie outside the world altogether.
        std::uniform_real_distribution<float> along(world.boundsMin[k] - 64, world.boundsMax[k] + 64);
        a[k] = along(random);
        b[k] = along(random);
      }
      TraceResult result;
      TraceLine(a, b, result, i % 2 == 0, work);
      for (int k = 0; k < 3; k++) {
        EXPECT_TRUE(std::isfinite(result.filter[k]));
        EXPECT_TRUE(std::isfinite(result.hit[k]));
      }
      // The answer has no right value in a damaged level; the call is made for the tables it
      // walks.
      PointInSolid(a);
    }
  }
  // The two add up to 400. Asking for more than 50 of each keeps the test from passing with every
  // level refused, or with none.
  EXPECT_GT(refused, 50);
  EXPECT_GT(traced, 50);
}

}  // namespace
