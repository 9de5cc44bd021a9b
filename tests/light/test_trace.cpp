// The occlusion tracer on small levels made in the level tables: the tree
// walk and its early stop, which surfaces cast shadows, facets and their
// texture lookups, the one-unit rule, and every record it refuses.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "base/output.h"
#include "base/settings.h"
#include "formats/bspfile.h"
#include "formats/shaders.h"
#include "formats/vfs.h"
#include "light/lightsettings.h"
#include "light/trace.h"
#include "light/trace_fixture.h"
#include "support/test_support.h"

namespace {

class Trace : public testing::Test {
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
    ResetBspFile();
    ResetLightSettings();
  }

  // Open space between x = 0 and x = 256 (two leaves split at x = 128),
  // opaque beyond; the leaves' surface lists are set by each test.
  void Corridor() {
    const int x0 = level.Plane({1, 0, 0}, 0);
    const int x256 = level.Plane({1, 0, 0}, 256);
    const int x128 = level.Plane({1, 0, 0}, 128);
    solidBack = level.Leaf(-1);
    solidFront = level.Leaf(-1);
    nearLeaf = level.Leaf(0);
    farLeaf = level.Leaf(0);
    level.Node(x0, 1, LevelBuilder::LeafChild(solidBack));
    level.Node(x256, LevelBuilder::LeafChild(solidFront), 2);
    level.Node(x128, LevelBuilder::LeafChild(farLeaf), LevelBuilder::LeafChild(nearLeaf));
  }
  // A square on the plane x = at, y and z from -64 to 64, texture s = y / 64 and t = z / 64 + 0.5.
  int Wall(int shader, float at) {
    auto corner = [&](float y, float z) { return LevelVert{{at, y, z}, y / 64.0f, z / 64.0f + 0.5f}; };
    return level.Rectangle(shader, corner(-64, -64), corner(-64, 64), corner(64, 64), corner(64, -64));
  }
  TraceResult Trace1(const Vec3& start, const Vec3& end, bool testAll = false) {
    TraceResult result;
    TraceLine(start, end, result, testAll, work);
    return result;
  }

  // The shared counters with this work area's traces in them.
  const TraceStatistics& Counted() {
    FlushTraceStatistics(work);
    return traceStatistics;
  }

  LevelBuilder level;
  TraceWork work;
  int solidBack = 0, solidFront = 0, nearLeaf = 0, farLeaf = 0;
};

std::string InitError() {
  try {
    InitTrace();
  } catch (const FatalError& error) {
    return error.what();
  }
  return "(accepted)";
}

TEST_F(Trace, OpenSegmentPassesAndAWallStopsIt) {
  Corridor();
  SetShader("wall", 0, CONTENTS_SOLID);
  const int wall = Wall(level.Shader("wall"), 64);
  level.SetLeafSurfaces(nearLeaf, {wall});
  InitTrace();

  TraceResult open = Trace1({32, 100, 0}, {200, 100, 0});
  EXPECT_EQ(open.blocked, 0);
  EXPECT_EQ(open.opaque, 0);
  EXPECT_EQ(open.filter[0], 1.0f);
  EXPECT_EQ(open.hitFraction, 1.0f);
  EXPECT_EQ(open.hit[0], 200.0f);

  // The hit lies 0.1 in front of the wall, whichever side the segment comes from.
  for (const auto& [from, to] : {std::pair<float, float>{32, 200}, {200, 32}}) {
    TraceResult shut = Trace1({from, 0, 0}, {to, 0, 0});
    EXPECT_EQ(shut.blocked, 1);
    EXPECT_EQ(shut.opaque, 1);
    EXPECT_EQ(shut.filter[0], 0.0f);
    const float d1 = from - 64.0f, d2 = to - 64.0f;
    EXPECT_EQ(shut.hitFraction, (d1 - 0.1f) / (d1 - d2));
    EXPECT_NEAR(shut.hit[0], 64.1f, 1e-3);
  }
  EXPECT_EQ(Counted().traceCount, 3);
  EXPECT_EQ(Counted().totalSurfacesTested, 3);
}

// An end inside an opaque leaf stops the walk at its entry; only testAll goes
// on to the surfaces, and then the hit point is the surface hit or the end.
TEST_F(Trace, EndInsideOpaqueLeaf) {
  Corridor();
  SetShader("wall", 0, CONTENTS_SOLID);
  const int wall = Wall(level.Shader("wall"), 64);
  level.SetLeafSurfaces(nearLeaf, {wall});
  InitTrace();

  TraceResult first = Trace1({32, 0, 0}, {300, 0, 0});
  EXPECT_EQ(first.blocked, 1);
  EXPECT_EQ(first.opaque, 0);
  EXPECT_EQ(first.filter[0], 1.0f);
  EXPECT_NEAR(first.hit[0], 256.0f, 1e-3);
  EXPECT_EQ(Counted().traceCount, 0);

  TraceResult all = Trace1({32, 0, 0}, {300, 0, 0}, true);
  EXPECT_EQ(all.blocked, 1);
  EXPECT_EQ(all.opaque, 1);
  EXPECT_NEAR(all.hit[0], 64.1f, 1e-3);

  TraceResult past = Trace1({32, 100, 0}, {300, 100, 0}, true);
  EXPECT_EQ(past.blocked, 1);
  EXPECT_EQ(past.opaque, 0);
  EXPECT_EQ(past.hit[0], 300.0f);
  EXPECT_EQ(Counted().traceCount, 2);

  // Starting in solid is the same: the entry is the start itself.
  TraceResult inside = Trace1({-10, 0, 0}, {32, 0, 0});
  EXPECT_EQ(inside.blocked, 1);
  EXPECT_EQ(inside.hit[0], -10.0f);
}

TEST_F(Trace, WhichSurfacesCastShadows) {
  struct Case {
    int contents;
    int surfaceFlags;
    bool shadows;
  };
  const Case cases[] = {
      {CONTENTS_SOLID, 0, true},
      {CONTENTS_WATER, 0, true},
      {CONTENTS_TRANSLUCENT, 0, false},
      {CONTENTS_TRANSLUCENT | CONTENTS_WATER, 0, false},
      {CONTENTS_TRANSLUCENT, SURF_ALPHASHADOW, true},
      {CONTENTS_TRANSLUCENT, SURF_LIGHTFILTER, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "contents " << c.contents << " flags " << c.surfaceFlags);
    ResetShaders();
    level = LevelBuilder();
    Corridor();
    ShaderInfo* shader = SetShader("glass", c.surfaceFlags, c.contents);
    FillImage(shader, 0, 0, 0, 255);
    const int wall = Wall(level.Shader("glass"), 64);
    level.SetLeafSurfaces(nearLeaf, {wall});
    InitTrace();
    EXPECT_EQ(SurfaceTestFor(wall) != nullptr, c.shadows);
    const TraceResult result = Trace1({32, 0, 0}, {200, 0, 0});
    EXPECT_EQ(result.filter[0], c.shadows ? 0.0f : 1.0f);
  }
}

// A curved patch blocks light only for a receiver with patch shadows.
TEST_F(Trace, PatchShadowsOnlyWhenAsked) {
  Corridor();
  SetShader("curve", 0, CONTENTS_SOLID);
  std::vector<LevelVert> points;
  for (int row = 0; row < 3; row++)
    for (int column = 0; column < 3; column++) {
      const float y = -64.0f + 64.0f * column, z = -64.0f + 64.0f * row;
      const float x = 180.0f + (column == 1 ? 24.0f : 0.0f);
      points.push_back({{x, y, z}, y / 64.0f, z / 64.0f + 0.5f});
    }
  const int patch = level.Patch(level.Shader("curve"), 3, 3, points);
  level.SetLeafSurfaces(farLeaf, {patch});
  InitTrace();
  const SurfaceTest* test = SurfaceTestFor(patch);
  ASSERT_NE(test, nullptr);
  EXPECT_EQ(test->patch, 1);
  EXPECT_GT(test->facets.size(), 2u);

  work.patchShadows = 0;
  EXPECT_EQ(Trace1({150, 0, 0}, {250, 0, 0}).blocked, 0);
  EXPECT_EQ(Counted().totalSurfacesTested, 0);
  work.patchShadows = 1;
  const TraceResult shadowed = Trace1({150, 0, 0}, {250, 0, 0});
  EXPECT_EQ(shadowed.blocked, 1);
  // The middle column bulges to x = 192 on the curve (control point 204).
  EXPECT_NEAR(shadowed.hit[0], 192.0f, 1.5f);
}

// An end point closer than one unit to a facet's plane is never shadowed by it.
TEST_F(Trace, OneUnitFromTheFacet) {
  Corridor();
  SetShader("wall", 0, CONTENTS_SOLID);
  const int wall = Wall(level.Shader("wall"), 64);
  level.SetLeafSurfaces(nearLeaf, {wall});
  InitTrace();
  struct Case {
    float start;
    float end;
    int blocked;
  };
  const Case cases[] = {
      {63.01f, 200, 0}, {62.99f, 200, 1}, {32, 64.99f, 0}, {32, 65.01f, 1}, {64.5f, 32, 0}, {65.5f, 32, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.start << " to " << c.end);
    EXPECT_EQ(Trace1({c.start, 0, 0}, {c.end, 0, 0}).blocked, c.blocked);
  }
}

TEST_F(Trace, AlphaShadowAndLightFilterTint) {
  struct Case {
    int flags;
    uint8_t rgba[4];
    float filter[3];
  };
  const Case cases[] = {
      {SURF_ALPHASHADOW, {9, 9, 9, 0}, {1, 1, 1}},
      {SURF_ALPHASHADOW, {9, 9, 9, 128}, {127 / 255.0f, 127 / 255.0f, 127 / 255.0f}},
      {SURF_ALPHASHADOW, {9, 9, 9, 255}, {0, 0, 0}},
      {SURF_LIGHTFILTER, {255, 128, 0, 7}, {1, 128 / 255.0f, 0}},
      {SURF_LIGHTFILTER | SURF_ALPHASHADOW, {255, 51, 0, 128}, {127 / 255.0f, 51 / 255.0f * (127 / 255.0f), 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "flags " << c.flags << " alpha " << int(c.rgba[3]));
    ResetShaders();
    level = LevelBuilder();
    Corridor();
    ShaderInfo* shader = SetShader("grate", c.flags, CONTENTS_SOLID);
    FillImage(shader, c.rgba[0], c.rgba[1], c.rgba[2], c.rgba[3]);
    const int wall = Wall(level.Shader("grate"), 64);
    level.SetLeafSurfaces(nearLeaf, {wall});
    InitTrace();
    const TraceResult result = Trace1({32, 0, 0}, {200, 0, 0});
    EXPECT_EQ(result.blocked, 0);
    EXPECT_EQ(result.opaque, 0);
    EXPECT_EQ(result.hitFraction, 1.0f);
    for (int k = 0; k < 3; k++) EXPECT_FLOAT_EQ(result.filter[k], c.filter[k]);
  }
}

// Two tinting walls in a row multiply; an opaque one behind them still blocks.
TEST_F(Trace, FiltersMultiplyAlongTheSegment) {
  Corridor();
  ShaderInfo* half = SetShader("half", SURF_ALPHASHADOW, CONTENTS_SOLID);
  FillImage(half, 0, 0, 0, 128);
  SetShader("wall", 0, CONTENTS_SOLID);
  const int a = Wall(level.Shader("half"), 40);
  const int b = Wall(level.Shader("half"), 100);
  const int c = Wall(level.Shader("wall"), 200);
  level.SetLeafSurfaces(nearLeaf, {a, b});
  level.SetLeafSurfaces(farLeaf, {c});
  InitTrace();
  const float pass = 127 / 255.0f;
  TraceResult two = Trace1({20, 0, 0}, {150, 0, 0});
  EXPECT_EQ(two.blocked, 0);
  EXPECT_FLOAT_EQ(two.filter[1], pass * pass);
  TraceResult three = Trace1({20, 0, 0}, {250, 0, 0});
  EXPECT_EQ(three.blocked, 1);
  EXPECT_EQ(three.filter[1], 0.0f);
  EXPECT_NEAR(three.hit[0], 200.1f, 1e-3);  // on the side the wall faces
}

// The texel comes from the facet's texture matrix, wrapping both ways.
TEST_F(Trace, FilterTexelFollowsTheTexture) {
  Corridor();
  ShaderInfo* shader = SetShader("bars", SURF_ALPHASHADOW, CONTENTS_SOLID);
  ASSERT_EQ(shader->imageWidth, 64);
  for (int row = 0; row < 64; row++)
    for (int column = 0; column < 64; column++) shader->imagePixels[4 * (row * 64 + column) + 3] = column < 32 ? 255 : 0;
  const int wall = Wall(level.Shader("bars"), 64);
  level.SetLeafSurfaces(nearLeaf, {wall});
  InitTrace();
  struct Case {
    float y;
    float filter;
  };
  for (const Case& c : {Case{16, 0}, Case{48, 1}, Case{-16, 1}, Case{-48, 0}}) {
    SCOPED_TRACE(c.y);
    EXPECT_EQ(Trace1({32, c.y, 8}, {200, c.y, 8}).filter[0], c.filter);
  }
  const TraceFacet& facet = SurfaceTestFor(wall)->facets[0];
  EXPECT_NEAR(facet.textureMatrix[0][1], 1 / 64.0f, 1e-7);
  int column = -1, row = -1;
  // Just below a whole texture coordinate the fraction rounds up to 1: it wraps to column 0.
  FacetTexel(facet, *shader, {64, -1e-7f, 0}, column, row);
  EXPECT_EQ(column, 0);
}

// A facet on a plane through the origin has no texture solution: it still
// shadows, and its lookups use texel (0, 0).
TEST_F(Trace, SingularTextureMatrixUsesTheFirstTexel) {
  Corridor();
  ShaderInfo* shader = SetShader("bars", SURF_ALPHASHADOW, CONTENTS_SOLID);
  FillImage(shader, 0, 0, 0, 0);
  shader->imagePixels[3] = 255;
  auto corner = [](float x, float z) { return LevelVert{{x, 0, z}, x / 64.0f + 0.3f, z / 32.0f}; };
  const int wall = level.Rectangle(level.Shader("bars"), corner(16, -64), corner(16, 64), corner(112, 64), corner(112, -64));
  level.SetLeafSurfaces(nearLeaf, {wall});
  InitTrace();
  const SurfaceTest* test = SurfaceTestFor(wall);
  ASSERT_NE(test, nullptr);
  ASSERT_EQ(test->facets.size(), 1u);
  for (const auto& row : test->facets[0].textureMatrix)
    for (float m : row) EXPECT_EQ(m, 0.0f);
  for (float x : {20.0f, 50.0f, 100.0f}) {
    const TraceResult result = Trace1({x, -50, 10}, {x, 50, 10});
    EXPECT_EQ(result.filter[0], 0.0f);
    EXPECT_EQ(result.blocked, 0);
  }
}

TEST_F(Trace, QuadOrTwoTriangles) {
  struct Case {
    float bend;          // of the last corner, off the plane
    bool consecutive;    // the second triangle starts with the first's last two points, reversed
    size_t facets;
    int boundaries;
  };
  const Case cases[] = {
      {0.0f, true, 1, 4}, {0.05f, true, 1, 4}, {0.2f, true, 2, 3}, {0.0f, false, 2, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "bend " << c.bend << " consecutive " << c.consecutive);
    ResetShaders();
    level = LevelBuilder();
    Corridor();
    SetShader("wall", 0, CONTENTS_SOLID);
    const std::vector<LevelVert> verts = {
        {{64, -64, -64}}, {{64, -64, 64}}, {{64.0f + c.bend, 64, 64}}, {{64, 64, -64}}};
    const std::vector<int> indexes = c.consecutive ? std::vector<int>{0, 1, 3, 3, 1, 2} : std::vector<int>{0, 1, 3, 1, 2, 3};
    const int wall = level.Surface(KIND_PLANAR, level.Shader("wall"), verts, indexes);
    level.SetLeafSurfaces(nearLeaf, {wall});
    InitTrace();
    const SurfaceTest* test = SurfaceTestFor(wall);
    ASSERT_NE(test, nullptr);
    ASSERT_EQ(test->facets.size(), c.facets);
    EXPECT_EQ(test->facets[0].boundaryCount, c.boundaries);
    // Either way the whole square shadows, and nothing beside it.
    for (float y : {-60.0f, 60.0f}) EXPECT_EQ(Trace1({32, y, y}, {200, y, y}).blocked, 1);
    EXPECT_EQ(Trace1({32, 70, 0}, {200, 70, 0}).blocked, 0);
  }
}

TEST_F(Trace, PointOnAPlaneIsSolidWhenEitherSideIs) {
  Corridor();
  InitTrace();
  struct Case {
    float x;
    int solid;
  };
  for (const Case& c : {Case{-1, 1}, Case{0, 1}, Case{0.001f, 0}, Case{128, 0}, Case{255.9f, 0}, Case{256, 1}, Case{300, 1}}) {
    SCOPED_TRACE(c.x);
    EXPECT_EQ(PointInSolid({c.x, 5, 5}), c.solid);
  }
}

// Records are numbered as a recursive build from node 0 takes them, front
// subtree first, whatever the order of the level's nodes.
TEST_F(Trace, TreeRecordsInDepthFirstOrder) {
  const int a = level.Plane({1, 0, 0}, 0);
  const int b = level.Plane({0, 1, 0}, 0);
  const int c = level.Plane({0.6f, 0.8f, 0}, 10);
  const int open = level.Leaf(3);
  const int solid = level.Leaf(-1);
  level.Node(a, 2, 1);
  level.Node(b, LevelBuilder::LeafChild(open), LevelBuilder::LeafChild(solid));
  level.Node(c, LevelBuilder::LeafChild(solid), LevelBuilder::LeafChild(open));
  InitTrace();
  ASSERT_EQ(TraceNodeCount(), 3);
  const TraceNode* nodes = TraceNodes();
  EXPECT_EQ(nodes[0].planeNum, a);
  EXPECT_EQ(nodes[0].children[0], 1);
  EXPECT_EQ(nodes[0].children[1], 2);
  EXPECT_EQ(nodes[1].planeNum, c);
  EXPECT_EQ(nodes[1].type, static_cast<int>(PlaneType::NonAxial));
  EXPECT_EQ(static_cast<uint32_t>(nodes[1].children[0]), TRACE_LEAF_BIT | TRACE_OPAQUE_BIT | uint32_t(solid));
  EXPECT_EQ(static_cast<uint32_t>(nodes[1].children[1]), TRACE_LEAF_BIT | uint32_t(open));
  EXPECT_EQ(nodes[2].planeNum, b);
  EXPECT_EQ(nodes[2].type, static_cast<int>(PlaneType::AxialY));
  EXPECT_EQ(TraceOpenLeafCapacity(), 4);
}

// A node plane facing down an axis is walked on its own side.
TEST_F(Trace, NegativeAxialPlane) {
  const int flipped = level.Plane({-1, 0, 0}, -100);  // front: x < 100
  const int open = level.Leaf(0);
  const int solid = level.Leaf(-1);
  level.Node(flipped, LevelBuilder::LeafChild(open), LevelBuilder::LeafChild(solid));
  InitTrace();
  EXPECT_EQ(PointInSolid({50, 0, 0}), 0);
  EXPECT_EQ(PointInSolid({150, 0, 0}), 1);
  const TraceResult result = Trace1({50, 0, 0}, {150, 0, 0});
  EXPECT_EQ(result.blocked, 1);
  EXPECT_NEAR(result.hit[0], 100.0f, 1e-3);
}

TEST_F(Trace, NoSurfSkipsSurfaces) {
  Corridor();
  SetShader("wall", 0, CONTENTS_SOLID);
  const int wall = Wall(level.Shader("wall"), 64);
  level.SetLeafSurfaces(nearLeaf, {wall});
  InitTrace();
  lightSettings.nosurf = true;
  const TraceResult result = Trace1({32, 0, 0}, {200, 0, 0});
  EXPECT_EQ(result.blocked, 0);
  EXPECT_EQ(result.hit[0], 200.0f);
  EXPECT_EQ(Trace1({32, 0, 0}, {300, 0, 0}).blocked, 1);
}

// A surface listed in several leaves is tested once a trace; the extremes
// take every count, in whatever order the traces come.
TEST_F(Trace, SurfacesTestedOnceAndCounted) {
  Corridor();
  SetShader("wall", 0, CONTENTS_SOLID);
  const int wall = Wall(level.Shader("wall"), 64);
  const int other = Wall(level.Shader("wall"), 200);
  level.SetLeafSurfaces(nearLeaf, {wall, wall, other});
  level.SetLeafSurfaces(farLeaf, {other});
  InitTrace();
  const std::pair<Vec3, Vec3> rays[] = {{{32, 100, 0}, {250, 100, 0}}, {{150, 100, 0}, {250, 100, 0}}};
  for (int order = 0; order < 2; order++) {
    ResetTrace();
    InitTrace();
    for (int i = 0; i < 2; i++) Trace1(rays[i ^ order].first, rays[i ^ order].second);
    EXPECT_EQ(Counted().traceCount, 2);
    EXPECT_EQ(Counted().totalSurfacesTested, 3);
    EXPECT_EQ(Counted().minSurfacesTested, 1);
    EXPECT_EQ(Counted().maxSurfacesTested, 2);
  }
  // The second trace of a work area starts with no surface marked.
  EXPECT_EQ(Trace1({32, 0, 0}, {250, 0, 0}).blocked, 1);
  EXPECT_EQ(Trace1({32, 0, 0}, {250, 0, 0}).blocked, 1);
}

// A work area's counts reach the shared counters once: when it ends, or is
// flushed; a copy starts afresh and a move takes them along.
TEST_F(Trace, WorkCountsReachTheStatisticsOnce) {
  Corridor();
  InitTrace();
  auto traceWith = [](TraceWork& w, int times) {
    TraceResult result;
    for (int i = 0; i < times; i++) TraceLine({32, 0, 0}, {200, 0, 0}, result, false, w);
  };
  {
    TraceWork first;
    traceWith(first, 2);
    TraceWork copy = first;
    traceWith(copy, 3);
    TraceWork moved = std::move(first);
    traceWith(moved, 4);
    EXPECT_EQ(traceStatistics.traceCount, 0);
    FlushTraceStatistics(copy);
    EXPECT_EQ(traceStatistics.traceCount, 3);
  }
  EXPECT_EQ(traceStatistics.traceCount, 9);
  // Counts made before the structures were built again are not added to the new ones.
  TraceWork stale;
  traceWith(stale, 5);
  ResetTrace();
  InitTrace();
  FlushTraceStatistics(stale);
  EXPECT_EQ(traceStatistics.traceCount, 0);
}

TEST_F(Trace, LevelWithoutNodesIsOneLeaf) {
  level.Leaf(0);
  InitTrace();
  EXPECT_EQ(PointInSolid({1, 2, 3}), 0);
  EXPECT_EQ(Trace1({0, 0, 0}, {100, 0, 0}).blocked, 0);
}

TEST_F(Trace, RefusesBrokenRecords) {
  struct Case {
    const char* what;
    void (*breakIt)(int wall, int patch);
    const char* message;
  };
  const Case cases[] = {
      {"node child", [](int, int) { bsp.nodes[2].child[0] = 7; },
       "InitTrace: node 2 leads to node 7, outside the 3 of the level"},
      {"node loop", [](int, int) { bsp.nodes[2].child[0] = 1; },
       "InitTrace: node 1 is reached twice; the level's nodes do not form a tree"},
      {"leaf child", [](int, int) { bsp.nodes[1].child[0] = -9; },
       "InitTrace: node 1 leads to leaf 8, outside the 4 of the level"},
      {"plane", [](int, int) { bsp.nodes[0].planenum = 40; },
       "InitTrace: node 0 names plane 40, outside the 3 of the level"},
      {"infinite plane", [](int, int) { bsp.planes[2].distance = INFINITY; },
       "InitTrace: plane 2 of node 2 is not made of finite numbers"},
      {"leaf surfaces", [](int, int) { bsp.leafs[2].leafSurfaceCount = 50; },
       "InitTrace: leaf 2 lists leaf surfaces 0 to 49, outside the 2 of the level"},
      {"leaf surfaces past the integers",
       [](int, int) {
         bsp.leafs[2].leafSurfaceStart = 2147483647;
         bsp.leafs[2].leafSurfaceCount = 5;
       },
       "InitTrace: leaf 2 lists leaf surfaces 2147483647 to 2147483651, outside the 2 of the level"},
      {"leaf surface", [](int, int) { bsp.leafSurfaces[1] = 5; },
       "InitTrace: leaf 3 lists draw surface 5, outside the 2 of the level"},
      {"shader", [](int wall, int) { bsp.drawSurfaces[wall].shaderIndex = 3; },
       "InitTrace: draw surface 0 names shader 3, outside the 1 of the level"},
      {"vertexes", [](int wall, int) { bsp.drawSurfaces[wall].vertCount = 1000; },
       "InitTrace: draw surface 0 uses vertexes 0 to 999, outside the 13 of the level"},
      {"index", [](int wall, int) { bsp.drawIndexes[bsp.drawSurfaces[wall].indexStart + 4] = 4; },
       "InitTrace: draw surface 0 has index 4, outside its 4 vertexes"},
      {"indexes", [](int wall, int) { bsp.drawSurfaces[wall].indexStart = 3; },
       "InitTrace: draw surface 0 uses draw indexes 3 to 8, outside the 6 of the level"},
      {"vertex", [](int wall, int) { bsp.drawVerts[bsp.drawSurfaces[wall].vertStart].position[1] = NAN; },
       "InitTrace: draw surface 0 has a vertex position that is not a finite number"},
      {"patch size", [](int, int patch) { bsp.drawSurfaces[patch].patchColumns = 4; },
       "InitTrace: draw surface 1 is a patch of 4 x 3 control points with 9 vertexes; each side must be odd, 3 to "
       "127, and the vertexes one per point"},
      {"patch count", [](int, int patch) { bsp.drawSurfaces[patch].vertCount = 8; },
       "InitTrace: draw surface 1 is a patch of 3 x 3 control points with 8 vertexes; each side must be odd, 3 to "
       "127, and the vertexes one per point"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ResetShaders();
    ResetTrace();
    level = LevelBuilder();
    Corridor();
    SetShader("wall", 0, CONTENTS_SOLID);
    const int wall = Wall(level.Shader("wall"), 64);
    std::vector<LevelVert> points;
    for (int i = 0; i < 9; i++) points.push_back({{180.0f + (i % 3 == 1 ? 10.0f : 0.0f), float(i % 3) * 10, float(i / 3) * 10}});
    const int patch = level.Patch(0, 3, 3, points);
    level.SetLeafSurfaces(nearLeaf, {wall});
    level.SetLeafSurfaces(farLeaf, {patch});
    EXPECT_EQ(InitError(), "(accepted)");
    c.breakIt(wall, patch);
    EXPECT_EQ(InitError(), c.message);
  }
}

}  // namespace
