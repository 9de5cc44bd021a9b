// The lightmap layout on draw surfaces made by hand: rectangle sizes and
// vectors, packing into pages, shader groups and the failures.
#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <limits>
#include <string>
#include <vector>

#include "base/output.h"
#include "base/settings.h"
#include "compile/brushes.h"
#include "compile/lightmaps.h"
#include "compile/map.h"
#include "compile/surfaces.h"
#include "formats/entities.h"
#include "formats/shaders.h"
#include "test_support.h"

namespace {

// Compares each component within 1e-4, because the vectors come out of float arithmetic. The label
// and index in the message tell which vector of a test or table row failed.
void ExpectVec(const Vec3& actual, const Vec3& expected, const char* what) {
  for (int i = 0; i < 3; i++) EXPECT_NEAR(actual[i], expected[i], 1e-4f) << what << " [" << i << "]";
}

// The code under test keeps its surfaces, pages, settings and messages in global state, so the
// fixture clears it on both sides of a test and no result depends on the tests run before.
class LightmapTest : public ::testing::Test {
 protected:
  void SetUp() override { ResetAll(); }
  void TearDown() override { ResetAll(); }
  // Static and free of side effects on the fixture's own members: shaders and world survive it.
  // Tests that call it between cases can therefore go on using a ShaderInfo pointer they already
  // have.
  static void ResetAll() {
    ResetSurfaces();
    ResetLightmaps();
    ResetSettings();
    ResetMap();
    ResetOutput();
  }

  ShaderInfo* Shader(const char* name, int surfaceFlags = 0) {
    // The pointer returned below stays valid while more shaders are added, because a deque does
    // not move its elements when it grows at the end.
    ShaderInfo& si = shaders.emplace_back();
    std::snprintf(si.shaderName, sizeof(si.shaderName), "%s", name);
    si.surfaceFlags = surfaceFlags;
    return &si;
  }

  // A planar surface through the points, on the plane (normal, dist).
  int AddSurface(ShaderInfo* shader, const std::vector<Vec3>& points, const Vec3& normal, float dist) {
    // The plane is written straight into the surface and nothing is added to the plane table, so a
    // test may pass a normal no real plane would have, such as the zero vector in Failures.
    DrawSurface& ds = AllocDrawSurface();
    ds.shaderInfo = shader;
    ds.planeNum = 0;
    ds.plane.normal = normal;
    ds.plane.dist = dist;
    for (const Vec3& p : points) {
      // Value-initialised, so lightmapCoord is zero until the layout writes it.
      DrawVert v{};
      std::memcpy(v.position, p.v, sizeof(v.position));
      ds.verts.push_back(v);
    }
    // The new surface is the last one, so its index is the count less one. Callers keep the index
    // and fetch the surface again with MapDrawSurf.
    return NumMapDrawSurfs() - 1;
  }
  // A floor at height z from (x0, y0) to (x1, y1).
  int AddFloor(ShaderInfo* shader, float x0, float y0, float x1, float y1, float z = 0) {
    // The corner order matters to callers: verts[0] is (x0, y0), verts[1] is (x1, y0) and verts[2]
    // is the far corner (x1, y1). With a +Z normal the plane distance is simply z.
    return AddSurface(shader, {{x0, y0, z}, {x1, y0, z}, {x1, y1, z}, {x0, y1, z}}, Vec3(0, 0, 1), z);
  }

  // Turns the fatal error into a string to compare. A layout that wrongly succeeds gives "no
  // error", which then shows up as a plain mismatch.
  std::string LayOutError() {
    try {
      AllocateLightmaps(&world);
    } catch (const FatalError& e) {
      return e.what();
    }
    return "no error";
  }

  std::deque<ShaderInfo> shaders;
  // Its firstDrawSurface starts at 0, so the layout covers every surface unless a test raises it.
  Entity world{};
};

// A side of 64 units at 16 units per texel has 64 / 16 = 4 steps and needs one texel more than
// steps, hence 5.
TEST_F(LightmapTest, FloorGetsFiveByFiveTexelsAtSixteenUnits) {
  DrawSurface& ds = MapDrawSurf(AddFloor(Shader("floor"), 0, 0, 64, 64, 8));
  AllocateSurfaceLightmap(&ds);
  EXPECT_EQ(ds.lightmapNum, 0);
  EXPECT_EQ(ds.lightmapX, 0);
  EXPECT_EQ(ds.lightmapY, 0);
  EXPECT_EQ(ds.lightmapWidth, 5);
  EXPECT_EQ(ds.lightmapHeight, 5);
  ExpectVec(ds.lightmapVecs[0], Vec3(16, 0, 0), "vecs0");
  ExpectVec(ds.lightmapVecs[1], Vec3(0, 16, 0), "vecs1");
  ExpectVec(ds.lightmapVecs[2], Vec3(0, 0, 1), "normal");
  ExpectVec(ds.lightmapOrigin, Vec3(0, 0, 8), "origin on the plane");
  // Texel centres: a vertex on a multiple of 16 sits at the centre of its texel.
  EXPECT_FLOAT_EQ(ds.verts[0].lightmapCoord[0], 0.5f / 128);
  // The far corner lies 64 / 16 = 4 texels in; half a texel is added to reach the centre, and 4.5
  // is divided by the page width of 128.
  EXPECT_FLOAT_EQ(ds.verts[2].lightmapCoord[0], 4.5f / 128);
  EXPECT_FLOAT_EQ(ds.verts[2].lightmapCoord[1], 4.5f / 128);
  EXPECT_EQ(lightmapState.exactTexels, 25);
}

// Each case gives the expected rectangle and the world-space step of one texel along its two axes.
// A shaderSampleSize of 0 leaves the default of 16 in force. In the last case 64 / 32 + 1 = 3, and
// a downward normal gets the same axes as an upward one.
TEST_F(LightmapTest, AxisVectorsAndClamping) {
  struct Case {
    const char* name;
    std::vector<Vec3> points;
    Vec3 normal;
    int shaderSampleSize;
    int width, height;
    Vec3 vecs0, vecs1;
  };
  const float r = 0.70710678f;
  const Case cases[] = {
      // A tie between x and y picks x: width along y, height along z, both pushed into the plane.
      {"diagonal wall", {{0, 0, 0}, {32, -32, 0}, {32, -32, 32}, {0, 0, 32}}, Vec3(r, r, 0), 0, 3, 3,
       Vec3(-16, 16, 0), Vec3(0, 0, 16)},
      // 257 texels wide: 128 texels at 4096/127.5 units each.
      {"long wall", {{0, 0, 0}, {4096, 0, 0}, {4096, 0, 64}, {0, 0, 64}}, Vec3(0, 1, 0), 0, 128, 5,
       Vec3(16.0f * 257 / 128, 0, 0), Vec3(0, 0, 16)},
      {"shader sample size", {{0, 0, 0}, {64, 0, 0}, {64, 64, 0}, {0, 64, 0}}, Vec3(0, 0, -1), 32, 3, 3,
       Vec3(32, 0, 0), Vec3(0, 32, 0)},
  };
  for (const Case& c : cases) {
    ResetAll();
    ShaderInfo* shader = Shader(c.name);
    shader->lightmapsamplesize = c.shaderSampleSize;
    // Distance 0 fits all the cases, since each polygon's plane passes through the origin.
    DrawSurface& ds = MapDrawSurf(AddSurface(shader, c.points, c.normal, 0));
    AllocateSurfaceLightmap(&ds);
    EXPECT_EQ(ds.lightmapWidth, c.width) << c.name;
    EXPECT_EQ(ds.lightmapHeight, c.height) << c.name;
    ExpectVec(ds.lightmapVecs[0], c.vecs0, c.name);
    ExpectVec(ds.lightmapVecs[1], c.vecs1, c.name);
  }
}

// The clamped wall's texels stretch so that its far end reaches the rectangle's far edge.
TEST_F(LightmapTest, LongWallCoversItsClampedRectangle) {
  DrawSurface& ds =
      MapDrawSurf(AddSurface(Shader("wall"), {{0, 0, 0}, {4096, 0, 0}, {4096, 0, 64}, {0, 0, 64}}, Vec3(0, 1, 0), 0));
  AllocateSurfaceLightmap(&ds);
  // One texel spans 16 * 257 / 128 = 32.125 units, so x = 4096 is about 127.5 texels in. With the
  // half texel added that is 128 / 128 = 1, the right edge of the page.
  EXPECT_NEAR(ds.verts[1].lightmapCoord[0], (127.5f + 0.5f) / 128, 1e-4f);
}

TEST_F(LightmapTest, RectanglesPackLeftToRightAndFullPagesAreLeftBehind) {
  struct Case {
    int width, height;
    int page, x, y;
  };
  // The rows run in order on the same pages, so each depends on those above. After three rows the
  // columns are filled to 10 (0-19), 5 (20-39) and 0. A rectangle 110 wide can start at columns 0
  // to 18, and each choice covers a column filled to 10, so it lands at y = 10 and x = 0. The 120
  // high one would then need 13 + 120 = 133 rows.
  const Case cases[] = {
      {10, 10, 0, 0, 0},
      {10, 10, 0, 10, 0},
      {20, 5, 0, 20, 0},
      {110, 3, 0, 0, 10},    // ties keep the leftmost column
      {128, 120, 1, 0, 0},   // does not fit in page 0
      {10, 10, 2, 0, 0},     // page 0 has room, but only the newest page is filled
  };
  int64_t texels = 0;
  for (const Case& c : cases) {
    DrawSurface& ds = AllocDrawSurface();
    PlaceLightmapRectangle(&ds, c.width, c.height);
    texels += c.width * c.height;
    EXPECT_EQ(ds.lightmapNum, c.page) << c.width << "x" << c.height;
    EXPECT_EQ(ds.lightmapX, c.x) << c.width << "x" << c.height;
    EXPECT_EQ(ds.lightmapY, c.y) << c.width << "x" << c.height;
    EXPECT_EQ(ds.lightmapWidth, c.width);
    EXPECT_EQ(ds.lightmapHeight, c.height);
  }
  EXPECT_EQ(LightmapPageCount(), 3);
  // exactTexels counts the rectangles' own areas, not the pages they occupy.
  EXPECT_EQ(lightmapState.exactTexels, texels);

  int x = -1, y = -1;
  // An empty size, or one above 128 either way, is refused by returning false, and the output
  // positions are left as they were: x is still -1 afterwards.
  EXPECT_FALSE(AllocLightmapBlock(0, 1, &x, &y));
  EXPECT_FALSE(AllocLightmapBlock(1, 129, &x, &y));
  EXPECT_FALSE(AllocLightmapBlock(129, 1, &x, &y));
  EXPECT_EQ(x, -1);
}

// A width of 129 exceeds the 128 texel page, so opening a new page cannot help and the placement
// has to end in a fatal error.
TEST_F(LightmapTest, ARectangleNoPageHoldsNamesItsBrush) {
  Brush* brush = AllocBrush(1);
  brush->entityNum = 2;
  brush->brushNum = 7;
  DrawSurface& ds = AllocDrawSurface();
  ds.mapBrush = brush;
  // Captures ds by reference, so the second call sees the cleared brush pointer.
  auto placeError = [&] {
    try {
      PlaceLightmapRectangle(&ds, 129, 4);
    } catch (const FatalError& e) {
      return std::string(e.what());
    }
    return std::string("no error");
  };
  EXPECT_EQ(placeError(), "Entity 2, brush 7: Lightmap allocation failed");
  // A surface without a brush still has to give a message; -1 stands in for both numbers.
  ds.mapBrush = nullptr;
  EXPECT_EQ(placeError(), "Entity -1, brush -1: Lightmap allocation failed");
  FreeBrush(brush);
}

// Surfaces sharing a shader are chained through nextSameShader from newest to oldest, and a whole
// chain is placed before the next shader's. So s2 and s0 come first, at x = 0 and 5, and s1
// follows at 10 although it was added between them.
TEST_F(LightmapTest, SurfacesOfAShaderAreLaidOutTogetherNewestFirst) {
  ShaderInfo* a = Shader("a");
  ShaderInfo* b = Shader("b");
  ShaderInfo* none = Shader("none", SURF_NOLIGHTMAP);
  ShaderInfo* point = Shader("point", SURF_POINTLIGHT);
  const int before = AddFloor(a, 0, 0, 64, 64);  // another model's surface
  // Moves the start of the entity's surfaces past index 0, so the surface called before must be
  // neither placed nor chained.
  world.firstDrawSurface = 1;
  const int s0 = AddFloor(a, 0, 0, 64, 64);
  const int s1 = AddFloor(b, 0, 0, 64, 64);
  const int s2 = AddFloor(a, 0, 0, 64, 64);
  const int empty = AddFloor(a, 0, 0, 64, 64);
  MapDrawSurf(empty).verts.clear();
  const int soup = AddFloor(a, 0, 0, 64, 64);
  MapDrawSurf(soup).miscModel = 1;
  const int unlit = AddFloor(none, 0, 0, 64, 64);
  // A marker value: the layout must not overwrite the coordinates of a surface that gets no
  // lightmap.
  MapDrawSurf(unlit).verts[2].lightmapCoord[0] = 0.25f;
  const int vertexLit = AddFloor(point, 0, 0, 64, 64);

  // A brush face's normal comes from its side's plane, even without a lightmap.
  BrushSide side{};
  // The side is a local that the surface only points to, so it has to live until AllocateLightmaps
  // has run.
  side.planenum = LookupPlane(Vec3(0, 0, 1), 0);
  MapDrawSurf(unlit).side = &side;

  settings.verbose = true;
  ConsoleCapture console;
  AllocateLightmaps(&world);
  // The four shaders are a, b, none and point; shaders without lightmaps count too. Three
  // rectangles of 5 x 5 make 75 exact texels, and the one page they share makes 128 * 128 = 16384
  // block texels.
  EXPECT_NE(console.Text().find("    4 unique shaders\n"), std::string::npos) << console.Text();
  EXPECT_NE(console.Text().find("       75 exact lightmap texels\n"), std::string::npos);
  EXPECT_NE(console.Text().find("    16384 block lightmap texels\n"), std::string::npos);

  EXPECT_EQ(MapDrawSurf(s2).lightmapX, 0);
  EXPECT_EQ(MapDrawSurf(s0).lightmapX, 5);
  EXPECT_EQ(MapDrawSurf(s1).lightmapX, 10);
  EXPECT_EQ(MapDrawSurf(s2).nextSameShader, s0);
  EXPECT_EQ(MapDrawSurf(s0).nextSameShader, -1);
  EXPECT_EQ(MapDrawSurf(s1).nextSameShader, -1);
  // These three must drop out before the chains are built. The empty and misc model surfaces use
  // shader a and are newer than s2, yet s2 still gets the first place.
  for (int skipped : {before, empty, soup}) {
    EXPECT_EQ(MapDrawSurf(skipped).lightmapWidth, 0) << skipped;
    EXPECT_EQ(MapDrawSurf(skipped).nextSameShader, -1) << skipped;
  }
  EXPECT_EQ(MapDrawSurf(unlit).lightmapNum, -1);
  EXPECT_EQ(MapDrawSurf(unlit).verts[2].lightmapCoord[0], 0.25f);
  EXPECT_EQ(MapDrawSurf(unlit).lightmapWidth, 0);
  ExpectVec(MapDrawSurf(unlit).lightmapVecs[2], Vec3(0, 0, 1), "side normal");
  // Point-lit surfaces are marked with -3 and those without a lightmap with -1; neither takes
  // space on a page.
  EXPECT_EQ(MapDrawSurf(vertexLit).lightmapNum, -3);
  EXPECT_EQ(MapDrawSurf(vertexLit).lightmapWidth, 0);
  EXPECT_EQ(lightmapState.exactTexels, 75);
}

// A patch with planeNum -2 is laid out as a flat surface, but its two texel vectors go into
// planarPatchIndexes instead of lightmapVecs. The 7s and 9s show that the first two rows are not
// touched.
TEST_F(LightmapTest, FlatPatchKeepsItsVectorsInTheIndexWords) {
  DrawSurface& ds = MapDrawSurf(AddFloor(Shader("patch"), 0, 0, 64, 64));
  ds.patch = 1;
  ds.planeNum = -2;
  ds.lightmapScale = 0.5f;  // only curved patches use it
  ds.lightmapVecs[0] = Vec3(7, 7, 7);
  ds.lightmapVecs[1] = Vec3(9, 9, 9);
  AllocateLightmaps(&world);

  float words[6];
  // The index words hold the bits of six floats, so they are copied as bytes; converting them as
  // integers would give other numbers.
  std::memcpy(words, ds.planarPatchIndexes, sizeof(words));
  const float expected[6] = {16, 0, 0, 0, 16, 0};
  for (int i = 0; i < 6; i++) EXPECT_FLOAT_EQ(words[i], expected[i]) << i;
  ExpectVec(ds.lightmapVecs[0], Vec3(7, 7, 7), "row 0 left alone");
  ExpectVec(ds.lightmapVecs[1], Vec3(9, 9, 9), "row 1 left alone");
  ExpectVec(ds.lightmapVecs[2], Vec3(0, 0, 1), "normal");
  // With the scale applied the sample size would be 8 and the width 64 / 8 + 1 = 9; 5 shows that
  // it was ignored.
  EXPECT_EQ(ds.lightmapWidth, 5);
  EXPECT_EQ(ds.sampleSize, 0);
  EXPECT_EQ(lightmapState.planarPatchCount, 1);
}

// A non-zero shader size replaces the option, a non-zero scale multiplies the result if applyScale
// is set, and the outcome is held within 1 and 32767. For example 16 * 0.5 = 8 passes unchanged,
// while 16 * 0.01 = 0.16 is raised to 1 with a warning.
TEST_F(LightmapTest, SampleSizeIsClampedOncePerShaderWithAWarning) {
  struct Case {
    int option;
    int shaderSize;
    float scale;
    bool applyScale;
    int expected;
    bool warns;
  };
  const Case cases[] = {
      {16, 0, 0.5f, true, 8, false},
      {16, 0, 0.5f, false, 16, false},
      {16, 24, 0.0f, true, 24, false},
      {16, 0, 0.01f, true, 1, true},
      {16, -5, 0.0f, false, 1, true},
      {16, 0, 1e30f, true, 32767, true},
      {16, 100000, 0.0f, false, 32767, true},
      {0, 0, 0.0f, false, 1, true},
  };
  for (const Case& c : cases) {
    ResetAll();
    settings.samplesize = c.option;
    ShaderInfo* shader = Shader("textures/odd/size");
    shader->lightmapsamplesize = c.shaderSize;
    DrawSurface& ds = MapDrawSurf(AddFloor(shader, 0, 0, 64, 64));
    ds.lightmapScale = c.scale;
    ConsoleCapture console;
    EXPECT_EQ(LightmapSampleSize(&ds, c.applyScale), c.expected) << c.shaderSize << " " << c.scale;
    // Asked a second time on purpose: the size must be the same, but the shader must not be warned
    // about again.
    EXPECT_EQ(LightmapSampleSize(&ds, c.applyScale), c.expected);
    const std::string text = console.Text();
    const size_t warning = text.find("WARNING: lightmap sample size");
    EXPECT_EQ(warning != std::string::npos, c.warns) << text;
    if (c.warns) {
      EXPECT_NE(text.find("textures/odd/size"), std::string::npos) << text;
      EXPECT_EQ(text.find("WARNING", warning + 1), std::string::npos) << "warned twice: " << text;
    }
  }
  // A clamped size still gives a real rectangle.
  ResetAll();
  ShaderInfo* shader = Shader("negative");
  // The size -16 is raised to 1 unit per texel, so 4 x 2 units give 5 x 3 texels.
  shader->lightmapsamplesize = -16;
  DrawSurface& ds = MapDrawSurf(AddFloor(shader, 0, 0, 4, 2));
  AllocateSurfaceLightmap(&ds);
  EXPECT_EQ(ds.lightmapWidth, 5);
  EXPECT_EQ(ds.lightmapHeight, 3);
}

TEST_F(LightmapTest, Failures) {
  ShaderInfo* shader = Shader("s");
  // With a zero normal no axis is the largest, so no projection can be chosen.
  AddSurface(shader, {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}}, Vec3(0, 0, 0), 0);
  EXPECT_EQ(LayOutError(), "Chose a 0 valued axis");

  ResetAll();
  const int curved = AddFloor(shader, 0, 0, 64, 64);
  MapDrawSurf(curved).patch = 1;  // a curved patch whose grid does not match its four vertices
  EXPECT_EQ(LayOutError(), "MeshForControlGrid: bad control grid size 0 x 0");

  ResetAll();
  AddFloor(shader, 0, 0, 64, 64);
  // An infinite vertex would make the extents infinite, so it is reported with the surface's index
  // before any rectangle is sized.
  MapDrawSurf(0).verts[1].position[0] = std::numeric_limits<float>::infinity();
  EXPECT_EQ(LayOutError(), "AllocateSurfaceLightmap: draw surface 0 has a non-finite vertex");

  ResetAll();
  // The loop makes one shader more than the limit. They all have the same name, so it is separate
  // ShaderInfo objects that are counted, not names.
  for (int i = 0; i <= MAX_MAP_SHADERS; i++) AddFloor(Shader("many"), 0, 0, 16, 16);
  EXPECT_EQ(LayOutError(), "MAX_MAP_SHADERS");
}

// Too many pages is a warning and not a fatal error. Exactly 170 pages are silent; the next one
// triggers it.
TEST_F(LightmapTest, WarnsWhenMorePagesThanTheLevelFileHolds) {
  ConsoleCapture console;
  while (LightmapPageCount() < 170) NewLightmapPage();
  WarnAboutLightmapPages();
  EXPECT_EQ(console.Text(), "");
  NewLightmapPage();
  WarnAboutLightmapPages();
  EXPECT_NE(console.Text().find("WARNING: 171 lightmap pages"), std::string::npos) << console.Text();
}

}  // namespace
