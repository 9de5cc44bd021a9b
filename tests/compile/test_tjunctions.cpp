// T-junction fixing on hand-made surfaces: vertices gained along shared
// edges, duplicates along a line, the second pass for diagonal edges, skipped
// surfaces, welding of broken edges, the counters, and the line index against
// a search of every line.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "base/output.h"
#include "base/settings.h"
#include "compile/surfaces.h"
#include "compile/tjunctions.h"
#include "formats/entities.h"
#include "formats/shaders.h"
#include "test_support.h"

namespace {

Vec3 Pos(const DrawVert& v) { return Vec3(v.position[0], v.position[1], v.position[2]); }

DrawVert Vert(const Vec3& p, float s = 0.0f, float t = 0.0f) {
  DrawVert v{};
  for (int k = 0; k < 3; k++) v.position[k] = p[k];
  v.texCoord[0] = s;
  v.texCoord[1] = t;
  v.normal[2] = 1.0f;
  return v;
}

class TJunctionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetSurfaces();
    ResetTJunctions();
    tjunctionState.linearSearch = false;
    ResetSettings();
    ResetOutput();
    world.firstDrawSurface = 0;
  }
  void TearDown() override {
    ResetSurfaces();
    ResetTJunctions();
    tjunctionState.linearSearch = false;
    ResetSettings();
    ResetOutput();
  }

  // A planar surface through the points; s runs with the point number.
  static int Face(const std::vector<Vec3>& points, ShaderInfo* shader = nullptr) {
    DrawSurface& ds = AllocDrawSurface();
    ds.shaderInfo = shader;
    for (size_t i = 0; i < points.size(); i++) ds.verts.push_back(Vert(points[i], static_cast<float>(i), 0.5f));
    return NumMapDrawSurfs() - 1;
  }
  static std::vector<Vec3> Positions(int surface) {
    std::vector<Vec3> out;
    for (const DrawVert& v : MapDrawSurf(surface).verts) out.push_back(Pos(v));
    return out;
  }
  static bool Has(const std::vector<Vec3>& points, const Vec3& p) {
    for (const Vec3& q : points) {
      if (q[0] == p[0] && q[1] == p[1] && q[2] == p[2]) return true;
    }
    return false;
  }

  Entity world{};
};

// The wall in the plane y = 0 from x 0 to 128 and z 0 to 64; the floor on
// top of it from x 0 to 64 puts its corner (64, 0, 64) on the wall's top edge.
TEST_F(TJunctionTest, AWallTopEdgeGainsTheCornerOfTheFloorAboveIt) {
  const int wall = Face({Vec3(128, 0, 64), Vec3(0, 0, 64), Vec3(0, 0, 0), Vec3(128, 0, 0)});
  const int floor = Face({Vec3(0, 0, 64), Vec3(64, 0, 64), Vec3(64, 64, 64), Vec3(0, 64, 64)});
  FixTJunctions(&world);

  const std::vector<Vec3> w = Positions(wall);
  ASSERT_EQ(w.size(), 5u);
  EXPECT_TRUE(Has(w, Vec3(64, 0, 64)));
  // The gained vertex lies on the first edge, so the fan starts from it.
  EXPECT_EQ(w[0][0], 64.0f);
  EXPECT_EQ(w[1][0], 0.0f);
  const DrawVert& added = MapDrawSurf(wall).verts[0];
  EXPECT_FLOAT_EQ(added.texCoord[0], 0.5f);  // halfway between s 0 and s 1
  EXPECT_FLOAT_EQ(added.texCoord[1], 0.5f);
  EXPECT_EQ(added.normal[2], 1.0f);
  EXPECT_EQ(Positions(floor).size(), 4u);

  EXPECT_EQ(tjunctionState.vertsAdded, 1);
  EXPECT_EQ(tjunctionState.totalVerts, 9);
  EXPECT_EQ(tjunctionState.rotatedOrders, 1);
  EXPECT_EQ(tjunctionState.naturallyOrdered, 1);
  EXPECT_EQ(tjunctionState.cantOrder, 0);
  EXPECT_EQ(tjunctionState.nonAxialEdgeLines, 0);
  EXPECT_EQ(tjunctionState.brokenSurfaces, 0);
}

TEST_F(TJunctionTest, ThePhasePrintsItsCountersInVerbose) {
  settings.verbose = true;
  Face({Vec3(128, 0, 64), Vec3(0, 0, 64), Vec3(0, 0, 0), Vec3(128, 0, 0)});
  Face({Vec3(0, 0, 64), Vec3(64, 0, 64), Vec3(64, 64, 64), Vec3(0, 64, 64)});
  Face({Vec3(0, 0, 0), Vec3(0, 0, 0.05f), Vec3(10, 10, 0)});  // one degenerate edge
  ConsoleCapture console;
  FixTJunctions(&world);
  // The wall and the floor share the line of the top edge; the triangle's
  // slanted edges wait for the second pass and then share one line.
  EXPECT_EQ(console.Text(),
            "----- FixTJunctions -----\n"
            "     7 axial edge lines\n"
            "     1 non-axial edge lines\n"
            "     1 degenerate edges\n"
            "     1 verts added for tjunctions\n"
            "    12 total verts\n"
            "     2 naturally ordered\n"
            "     1 rotated orders\n"
            "     0 can't order\n"
            "     0 broken (degenerate) edges removed\n");
}

TEST_F(TJunctionTest, PointsCloserThanAQuarterAlongALineCountOnce) {
  DrawVert a = Vert(Vec3(0, 0, 0)), b = Vert(Vec3(100, 0, 0));
  ASSERT_EQ(AddEdge(&a, &b, false), 0);
  EdgeLine& line = tjunctionState.lines[0];
  struct Case {
    float x;
    bool kept;
  } cases[] = {{50.0f, true},  {50.2f, false}, {49.8f, false}, {50.25f, true},
               {0.24f, false}, {99.9f, false}, {-5.0f, true},  {100.25f, true}};
  std::vector<float> expected = {0.0f, 100.0f};
  for (const Case& c : cases) {
    InsertPointOnEdge(Vec3(c.x, 0.1f, 0), line);
    if (c.kept) expected.push_back(c.x);
  }
  std::sort(expected.begin(), expected.end());
  ASSERT_EQ(line.chain.size(), expected.size());
  for (size_t i = 0; i < expected.size(); i++) {
    EXPECT_FLOAT_EQ(line.chain[i].intercept, expected[i]) << i;
    EXPECT_EQ(line.chain[i].xyz[0], expected[i]) << i;
  }
}

TEST_F(TJunctionTest, EdgeLinePlanesArePerpendicularAxesOfTheDirection) {
  DrawVert a = Vert(Vec3(8, 16, 0)), b = Vert(Vec3(8, 16, 64));
  ASSERT_EQ(AddEdge(&a, &b, false), 0);
  const EdgeLine& up = tjunctionState.lines[0];
  // The tangent axes of +Z: right (1, 0, 0) and up = right x forward = (0, -1, 0).
  EXPECT_EQ(up.plane1.normal[0], 1.0f);
  EXPECT_EQ(up.plane1.normal[1], 0.0f);
  EXPECT_EQ(up.plane2.normal[1], -1.0f);
  EXPECT_EQ(up.plane2.normal[0], 0.0f);
  EXPECT_EQ(up.plane1.dist, 8.0f);
  EXPECT_EQ(up.plane2.dist, -16.0f);

  DrawVert c = Vert(Vec3(1, 2, 3)), d = Vert(Vec3(41, 32, 3));
  ASSERT_EQ(AddEdge(&c, &d, true), 1);
  const EdgeLine& slant = tjunctionState.lines[1];
  Vec3 right, upAxis;
  BuildTangentAxes(slant.dir, right, upAxis);
  EXPECT_EQ(std::memcmp(&slant.plane1.normal, &right, sizeof right), 0);
  EXPECT_EQ(std::memcmp(&slant.plane2.normal, &upAxis, sizeof upAxis), 0);
  EXPECT_EQ(slant.plane1.dist, Vec3Dot(Pos(c), right));
  EXPECT_EQ(slant.plane2.dist, Vec3Dot(Pos(c), upAxis));
  EXPECT_FLOAT_EQ(slant.dir[0], 0.8f);
  EXPECT_FLOAT_EQ(slant.dir[1], 0.6f);
}

// Two triangles share the slanted line from (0, 0) to (64, 64); the long edge
// of one runs past the corner (32, 32) of two smaller ones on the other side.
TEST_F(TJunctionTest, ADiagonalEdgeMatchedInTheSecondPassGainsItsVertex) {
  const int big = Face({Vec3(0, 0, 0), Vec3(64, 64, 0), Vec3(64, 0, 0)});
  Face({Vec3(32, 32, 0), Vec3(0, 0, 0), Vec3(0, 64, 0)});
  Face({Vec3(64, 64, 0), Vec3(32, 32, 0), Vec3(0, 64, 0)});
  FixTJunctions(&world);
  const std::vector<Vec3> b = Positions(big);
  ASSERT_EQ(b.size(), 4u);
  EXPECT_TRUE(Has(b, Vec3(32, 32, 0)));
  // The shorter edges made the two slanted lines; the big triangle's edge joined one.
  EXPECT_EQ(tjunctionState.nonAxialEdgeLines, 2);
  EXPECT_EQ(tjunctionState.vertsAdded, 1);
}

TEST_F(TJunctionTest, DeferredEdgesJoinLinesShortestFirstAndTiesInOrder) {
  DrawVert v[6] = {Vert(Vec3(0, 0, 0)),   Vert(Vec3(30, 40, 0)), Vert(Vec3(0, 0, 10)),
                   Vert(Vec3(3, 4, 10)), Vert(Vec3(0, 0, 20)),  Vert(Vec3(3, 4, 20))};
  EXPECT_EQ(AddEdge(&v[0], &v[1], false), -1);
  EXPECT_EQ(AddEdge(&v[2], &v[3], false), -1);
  EXPECT_EQ(AddEdge(&v[4], &v[5], false), -1);
  ASSERT_EQ(tjunctionState.originalEdges.size(), 3u);
  EXPECT_EQ(tjunctionState.originalEdges[1].a, &v[2]);  // the surface's own vertex
  Face({Vec3(0, 0, 0), Vec3(30, 40, 0), Vec3(0, 40, 0)});
  Face({Vec3(0, 0, 10), Vec3(3, 4, 10), Vec3(0, 4, 10)});
  Face({Vec3(0, 0, 20), Vec3(3, 4, 20), Vec3(0, 4, 20)});
  FixTJunctions(&world);
  // The two edges of length 5 come first, in the order they were added.
  const EdgeLine& first = tjunctionState.lines[tjunctionState.axialEdgeLines];
  EXPECT_EQ(first.origin[2], 10.0f);
  EXPECT_EQ(tjunctionState.lines[tjunctionState.axialEdgeLines + 1].origin[2], 20.0f);
  EXPECT_EQ(MapDrawSurf(1).verts[0].lightmapCoord[0], static_cast<float>(tjunctionState.axialEdgeLines));
}

TEST_F(TJunctionTest, SkippedSurfacesKeepTheirVertices) {
  ShaderInfo notjunc, autosprite;
  notjunc.notjunc = 1;
  autosprite.autosprite = 1;
  struct Case {
    const char* name;
    ShaderInfo* shader;
    bool miscModel;
  } cases[] = {{"brask_notjunc", &notjunc, false}, {"autosprite", &autosprite, false}, {"triangle soup", nullptr, true}};
  for (const Case& c : cases) {
    SetUp();
    const int wall = Face({Vec3(128, 0, 64), Vec3(0, 0, 64), Vec3(0, 0, 0), Vec3(128, 0, 0)}, c.shader);
    MapDrawSurf(wall).miscModel = c.miscModel ? 1 : 0;
    for (DrawVert& v : MapDrawSurf(wall).verts) v.lightmapCoord[0] = 7.0f;
    const std::vector<DrawVert> before = MapDrawSurf(wall).verts;
    Face({Vec3(0, 0, 64), Vec3(64, 0, 64), Vec3(64, 64, 64), Vec3(0, 64, 64)});
    FixTJunctions(&world);
    ASSERT_EQ(MapDrawSurf(wall).verts.size(), before.size()) << c.name;
    EXPECT_EQ(std::memcmp(MapDrawSurf(wall).verts.data(), before.data(), sizeof(DrawVert) * before.size()), 0)
        << c.name;
  }
}

TEST_F(TJunctionTest, EmptySurfacesAndSurfacesOfOtherModelsAreSkipped) {
  const int other = Face({Vec3(128, 0, 64), Vec3(0, 0, 64), Vec3(0, 0, 0), Vec3(128, 0, 0)});
  world.firstDrawSurface = NumMapDrawSurfs();
  AllocDrawSurface();  // the emptied source of a subdivision
  const int wall = Face({Vec3(128, 0, 64), Vec3(0, 0, 64), Vec3(0, 0, 0), Vec3(128, 0, 0)});
  Face({Vec3(0, 0, 64), Vec3(64, 0, 64), Vec3(64, 64, 64), Vec3(0, 64, 64)});
  FixTJunctions(&world);
  EXPECT_EQ(MapDrawSurf(other).verts.size(), 4u);
  EXPECT_EQ(MapDrawSurf(world.firstDrawSurface).verts.size(), 0u);
  EXPECT_EQ(MapDrawSurf(wall).verts.size(), 5u);
  EXPECT_EQ(tjunctionState.brokenSurfaces, 0);
  EXPECT_EQ(tjunctionState.naturallyOrdered + tjunctionState.rotatedOrders + tjunctionState.cantOrder, 2);
}

TEST_F(TJunctionTest, StraightPatchBordersPutTheirCornersOnLines) {
  const int face = Face({Vec3(128, 0, 0), Vec3(0, 0, 0), Vec3(0, -64, 0), Vec3(128, -64, 0)});
  // A 3 x 3 patch from x 64 to 128 whose first row lies on the face's edge
  // and whose other rows bulge upwards.
  DrawSurface& patch = AllocDrawSurface();
  patch.patch = 1;
  patch.patchWidth = 3;
  patch.patchHeight = 3;
  for (int j = 0; j < 3; j++) {
    for (int i = 0; i < 3; i++) patch.verts.push_back(Vert(Vec3(64.0f + 32 * i, 32.0f * j, j == 1 ? 16.0f : 0.0f)));
  }
  const std::vector<DrawVert> before = patch.verts;
  FixTJunctions(&world);
  EXPECT_TRUE(Has(Positions(face), Vec3(64, 0, 0)));
  EXPECT_EQ(Positions(face).size(), 5u);
  ASSERT_EQ(patch.verts.size(), 9u);  // patches are never changed
  for (size_t k = 0; k < before.size(); k++) EXPECT_EQ(Pos(patch.verts[k])[2], Pos(before[k])[2]);
}

TEST_F(TJunctionTest, BrokenEdgesAreWelded) {
  // A pentagon whose vertices 2 and 3 are 0.05 apart.
  Face({Vec3(0, 0, 0), Vec3(0, 64, 0), Vec3(32, 80.02f, 0), Vec3(32.05f, 80.02f, 0), Vec3(64, 0, 0)});
  DrawSurface& ds = MapDrawSurf(0);
  ds.verts[3].normal[0] = 1.0f;
  ds.verts[3].normal[2] = 0.0f;
  EXPECT_FALSE(FixBrokenSurface(ds));
  ASSERT_EQ(ds.verts.size(), 4u);
  Vec3 welded;
  WeldPoint(Vec3(32, 80.02f, 0), Vec3(32.05f, 80.02f, 0), welded);
  EXPECT_EQ(Pos(ds.verts[2])[0], welded[0]);
  EXPECT_EQ(Pos(ds.verts[2])[1], welded[1]);
  EXPECT_FLOAT_EQ(ds.verts[2].normal[0], 0.70710678f);
  EXPECT_FLOAT_EQ(ds.verts[2].normal[2], 0.70710678f);
  EXPECT_FLOAT_EQ(ds.verts[2].texCoord[0], 2.5f);
  EXPECT_EQ(Pos(ds.verts[3])[0], 64.0f);

  // The last vertex next to vertex 0: the last one goes.
  Face({Vec3(0, 0, 0), Vec3(0, 64, 0), Vec3(64, 64, 0), Vec3(64, 0, 0), Vec3(0.02f, 0, 0)});
  EXPECT_FALSE(FixBrokenSurface(MapDrawSurf(1)));
  EXPECT_EQ(Positions(1).size(), 4u);
  EXPECT_EQ(Positions(1)[0][0], 0.0f);

  // Three vertices are left alone, fewer are broken, a clean surface is intact.
  Face({Vec3(0, 0, 0), Vec3(0, 0.01f, 0), Vec3(64, 0, 0)});
  EXPECT_TRUE(FixBrokenSurface(MapDrawSurf(2)));
  EXPECT_EQ(Positions(2).size(), 3u);
  Face({Vec3(0, 0, 0), Vec3(64, 0, 0)});
  EXPECT_FALSE(FixBrokenSurface(MapDrawSurf(3)));
  Face({Vec3(0, 0, 0), Vec3(0, 64, 0), Vec3(64, 64, 0), Vec3(64, 0, 0)});
  EXPECT_TRUE(FixBrokenSurface(MapDrawSurf(4)));
}

TEST_F(TJunctionTest, TablesStopAtTheirLimits) {
  // The line table ends at a limit far beyond any level's (tests lower it);
  // the deferred edges at theirs.
  struct Case {
    const char* message;
    bool axial;
    int count;
  } cases[] = {{"MAX_EDGE_LINES: more than 4096 edge lines", true, 4096},
               {"MAX_ORIGINAL_EDGES", false, MAX_ORIGINAL_EDGES}};
  for (const Case& c : cases) {
    SetUp();
    tjunctionState.lineLimit = c.axial ? c.count : MAX_EDGE_LINES;
    std::vector<DrawVert> verts;
    verts.reserve(2 * static_cast<size_t>(c.count) + 2);
    try {
      for (int i = 0; i <= c.count; i++) {
        const float y = static_cast<float>(i % 256), z = static_cast<float>(i / 256);
        verts.push_back(Vert(Vec3(0, y, z)));
        verts.push_back(Vert(c.axial ? Vec3(8, y, z) : Vec3(8, y + 8, z)));
        AddEdge(&verts[verts.size() - 2], &verts.back(), false);
      }
      ADD_FAILURE() << "no error";
    } catch (const FatalError& e) {
      EXPECT_STREQ(e.what(), c.message);
    }
    tjunctionState.lineLimit = MAX_EDGE_LINES;
  }
}

// 256 vertices fit; one more leaves the surface as it was, with a warning
// that names it.
TEST_F(TJunctionTest, ASurfaceThatWouldPass256VerticesKeepsItsJunctions) {
  for (int points : {253, 254, 300}) {
    SetUp();
    DrawVert a = Vert(Vec3(0, 0, 0)), b = Vert(Vec3(1000, 0, 0));
    ASSERT_EQ(AddEdge(&a, &b, false), 0);
    for (int i = 1; i <= points; i++) InsertPointOnEdge(Vec3(static_cast<float>(i), 0, 0), tjunctionState.lines[0]);
    Face({Vec3(0, 0, 0), Vec3(1000, 0, 0), Vec3(0, 100, 0)});
    MapDrawSurf(0).verts[0].lightmapCoord[0] = 0.0f;
    MapDrawSurf(0).verts[1].lightmapCoord[0] = -1.0f;
    MapDrawSurf(0).verts[2].lightmapCoord[0] = -1.0f;
    const std::vector<DrawVert> before = MapDrawSurf(0).verts;
    ConsoleCapture console;
    FixSurfaceJunctions(MapDrawSurf(0));
    if (points == 253) {
      EXPECT_EQ(MapDrawSurf(0).numVerts(), 256);
      EXPECT_EQ(console.Text(), "");
      continue;
    }
    EXPECT_EQ(MapDrawSurf(0).numVerts(), 3) << points;
    EXPECT_EQ(std::memcmp(MapDrawSurf(0).verts.data(), before.data(), 3 * sizeof(DrawVert)), 0);
    EXPECT_EQ(console.Text(), "WARNING: surface (no shader) at (0 0 0) would get more than 256 vertices from "
                              "T-junctions; its T-junctions are left unfixed\n");
    EXPECT_EQ(tjunctionState.unfixedSurfaces, 1);
  }
}

// Two lines a third of a unit apart both hold an edge between them; the
// first one made wins, however the lines are found.
TEST_F(TJunctionTest, AnEdgeHeldByTwoLinesJoinsTheLowerNumbered) {
  for (bool grid : {false, true}) {
    for (bool linear : {false, true}) {
      SetUp();
      tjunctionState.linearSearch = linear;
      if (grid) SetEdgeLineBounds(Vec3(-100, -100, -100), Vec3(100, 100, 100));
      DrawVert v[8] = {Vert(Vec3(0, 0, 0)),    Vert(Vec3(64, 0, 0)),     Vert(Vec3(0, 0.3f, 0)),
                       Vert(Vec3(64, 0.3f, 0)), Vert(Vec3(0, 0, 5)),      Vert(Vec3(30, 40, 5)),
                       Vert(Vec3(0, 0.6f, 5)),  Vert(Vec3(30, 40.6f, 5))};
      EXPECT_EQ(AddEdge(&v[0], &v[1], false), 0);
      EXPECT_EQ(AddEdge(&v[2], &v[3], false), 1);
      EXPECT_EQ(AddEdge(&v[4], &v[5], true), 2);
      EXPECT_EQ(AddEdge(&v[6], &v[7], true), 3);
      EXPECT_EQ(FindEdgeLine(Vec3(10, 0.15f, 0), Vec3(20, 0.15f, 0)), 0);
      EXPECT_EQ(FindEdgeLine(Vec3(10, 0.28f, 0), Vec3(20, 0.28f, 0)), 1);
      // 0.6 along y is 0.36 across the slanted lines.
      EXPECT_EQ(FindEdgeLine(Vec3(3, 4.3f, 5), Vec3(6, 8.3f, 5)), 2);
      EXPECT_EQ(FindEdgeLine(Vec3(3, 4.58f, 5), Vec3(6, 8.58f, 5)), 3);
      // A short edge across the first line lies within a quarter of it.
      EXPECT_EQ(FindEdgeLine(Vec3(10, -0.1f, 0.1f), Vec3(10, 0.1f, -0.1f)), 0);
      EXPECT_EQ(FindEdgeLine(Vec3(10, 0, 0.3f), Vec3(20, 0, 0)), -1);
      // Grid cells of this box meet at z = 11: a point just above is held by a line just below.
      DrawVert low[2] = {Vert(Vec3(0, 0, 10.9f)), Vert(Vec3(30, 40, 10.9f))};
      EXPECT_EQ(AddEdge(&low[0], &low[1], true), 4);
      EXPECT_EQ(FindEdgeLine(Vec3(3, 4, 11.1f), Vec3(6, 8, 11.1f)), 4);
    }
  }
}

// Rooms of boxes on a coarse grid, with some boxes nudged by less than a unit
// so nearby lines compete, slanted triangles, and short edges; the phase must
// give the same vertices whether lines are found through the index or by
// testing every one.
TEST_F(TJunctionTest, TheLineIndexGivesTheSameSurfacesAsTestingEveryLine) {
  auto build = [](unsigned seed) {
    std::mt19937 random(seed);
    auto pick = [&](int n) { return static_cast<int>(random() % static_cast<unsigned>(n)); };
    const float nudges[] = {0.0f, 0.0f, 0.0f, 0.125f, 0.25f, 0.375f, -0.125f, 0.5f};
    for (int k = 0; k < 600; k++) {
      const float x = 16.0f * pick(24) + nudges[pick(8)], y = 16.0f * pick(24) + nudges[pick(8)];
      const float z = 16.0f * pick(6);
      const float w = 16.0f * (1 + pick(6)), h = 16.0f * (1 + pick(4));
      switch (pick(5)) {
        case 0:  // floor
          Face({Vec3(x, y, z), Vec3(x, y + w, z), Vec3(x + w, y + w, z), Vec3(x + w, y, z)});
          break;
        case 1:  // wall facing -y
          Face({Vec3(x + w, y, z + h), Vec3(x, y, z + h), Vec3(x, y, z), Vec3(x + w, y, z)});
          break;
        case 2:  // wall facing +x
          Face({Vec3(x, y, z + h), Vec3(x, y + w, z + h), Vec3(x, y + w, z), Vec3(x, y, z)});
          break;
        case 3:  // slanted triangle with a 45 degree edge, split or not
          if (pick(2))
            Face({Vec3(x, y, z), Vec3(x + w, y + w, z), Vec3(x + w, y, z)});
          else
            Face({Vec3(x + w / 2, y + w / 2, z), Vec3(x, y, z), Vec3(x, y + w, z)});
          break;
        default:  // a sliver with edges a fraction of a unit long
          Face({Vec3(x, y, z), Vec3(x + 0.3f, y + 0.1f, z), Vec3(x + 0.2f, y + 0.4f, z + 0.2f)});
          break;
      }
    }
  };
  for (unsigned seed : {1u, 2u, 3u}) {
    std::vector<std::vector<DrawVert>> results[2];
    int counters[2][9];
    for (int mode = 0; mode < 2; mode++) {
      SetUp();
      build(seed);
      tjunctionState.linearSearch = mode == 1;
      FixTJunctions(&world);
      for (int s = 0; s < NumMapDrawSurfs(); s++) results[mode].push_back(MapDrawSurf(s).verts);
      const TJunctionState& t = tjunctionState;
      const int c[9] = {t.degenerateEdges, t.axialEdgeLines, t.nonAxialEdgeLines, t.vertsAdded,   t.totalVerts,
                        t.naturallyOrdered, t.rotatedOrders, t.cantOrder,         t.brokenSurfaces};
      std::memcpy(counters[mode], c, sizeof c);
    }
    EXPECT_GT(counters[0][3], 100) << "the level should gain vertices";
    EXPECT_GT(counters[0][2], 10) << "and have slanted lines";
    EXPECT_EQ(std::memcmp(counters[0], counters[1], sizeof counters[0]), 0) << seed;
    ASSERT_EQ(results[0].size(), results[1].size());
    for (size_t s = 0; s < results[0].size(); s++) {
      ASSERT_EQ(results[0][s].size(), results[1][s].size()) << seed << " surface " << s;
      EXPECT_EQ(std::memcmp(results[0][s].data(), results[1][s].data(), sizeof(DrawVert) * results[0][s].size()), 0)
          << seed << " surface " << s;
    }
  }
}

}  // namespace
