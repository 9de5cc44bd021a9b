// Diffuse lights made from received light on small levels built by hand:
// subdivision, colours, the patch path, the splits and the bounce files.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "base/output.h"
#include "base/settings.h"
#include "formats/bspfile.h"
#include "formats/shaders.h"
#include "light/light.h"
#include "light/lightlevel.h"
#include "light/lights.h"
#include "light/lightsettings.h"
#include "light/radiosity.h"
#include "test_support.h"

namespace {

// Builds small levels in memory, turns the light their surfaces received into diffuse lights, and
// compares the results with values worked out by hand. The fixture gathers vertices and surfaces
// in its own vectors; Commit copies them into the global level tables, creates the radiosity
// stores and gives the vertices a received colour. After that a test runs one surface through
// Diffuse, or the whole level through the collecting functions, and reads the lights and the
// counters in radiosity. Edits to the vectors must therefore come before Commit, while stored
// colours and shader settings are changed after it. Clipping, texture lookup, bounce files and the
// grid direction blend are also called directly.
constexpr const char* FLOOR_SHADER = "textures/test/floor";

class RadiosityTest : public ::testing::Test {
 protected:
  void SetUp() override { ResetAll(); }
  void TearDown() override { ResetAll(); }
  // The level, shader, settings and radiosity state is global, so it is reset on both sides of a
  // test: nothing is inherited from an earlier test and nothing is left for a later one.
  static void ResetAll() {
    ResetLightRun();
    ResetBspFile();
    ResetShaders();
    ResetRadiosity();
    ResetLightSettings();
    ResetSettings();
    ResetOutput();
  }

  // Takes the next free slot of the level's shader table and returns its index, which surfaces use
  // as shaderIndex. The same name added twice gets two slots.
  int AddShader(const char* name) {
    BspShader& shader = bsp.shaders[bsp.numShaders];
    std::memset(&shader, 0, sizeof(shader));
    std::snprintf(shader.shaderName, sizeof(shader.shaderName), "%s", name);
    return bsp.numShaders++;
  }
  ShaderInfo* Shader(const char* name = FLOOR_SHADER) { return FindShaderInfo(name); }

  // Value initialisation leaves the lightmap coordinates at zero, so a test that samples a
  // lightmap has to set them itself.
  static DrawVert Vert(const Vec3& p, float s = 0, float t = 0, const Vec3& normal = Vec3(0, 0, 1)) {
    DrawVert v{};
    for (int k = 0; k < 3; k++) {
      v.position[k] = p[k];
      v.normal[k] = normal[k];
    }
    v.texCoord[0] = s;
    v.texCoord[1] = t;
    return v;
  }

  // A planar surface through the points; indexCount as the compile writes a
  // strip (3 (n - 2)) unless given.
  int AddPlanar(const std::vector<DrawVert>& points, int lmIndex = -3, int indexCount = -1, int shaderIndex = 0) {
    BspDrawSurface s{};
    s.shaderIndex = shaderIndex;
    s.kind = KIND_PLANAR;
    // Read before the points are appended, so it is the index of this surface's first vertex.
    s.vertStart = static_cast<int>(verts.size());
    s.vertCount = static_cast<int>(points.size());
    // Four points give 6 and five give 9. Only the count is set here; no index list is written to
    // the level, so planar tests depend on the count and the vertex order alone.
    s.indexCount = indexCount >= 0 ? indexCount : 3 * (s.vertCount - 2);
    s.lmIndex = lmIndex;
    verts.insert(verts.end(), points.begin(), points.end());
    surfaces.push_back(s);
    return static_cast<int>(surfaces.size()) - 1;
  }
  // Goes round the rectangle counter-clockwise seen from above. With lmIndex -3 the light's colour
  // comes from the vertex colours, not from a lightmap page.
  int AddFloor(float x0, float y0, float x1, float y1, float z = 0, int shaderIndex = 0) {
    return AddPlanar({Vert({x0, y0, z}), Vert({x1, y0, z}), Vert({x1, y1, z}), Vert({x0, y1, z})}, -3, -1,
                     shaderIndex);
  }
  // A patch of columns x rows control vertices over a square of the side,
  // raised by bend x u x v (a bilinear bend that the mesh keeps as one cell).
  int AddPatch(int columns, int rows, float side, float bend) {
    BspDrawSurface s{};
    s.kind = KIND_PATCH;
    s.vertStart = static_cast<int>(verts.size());
    s.vertCount = columns * rows;
    s.patchColumns = columns;
    s.patchRows = rows;
    s.lmIndex = -3;
    // Row by row, so control vertex (i, j) has index j * columns + i within the patch. Both sizes
    // must be at least 2, or the divisions below are by zero.
    for (int j = 0; j < rows; j++) {
      for (int i = 0; i < columns; i++) {
        const float u = static_cast<float>(i) / static_cast<float>(columns - 1);
        const float v = static_cast<float>(j) / static_cast<float>(rows - 1);
        // For 3 x 3 and a bend of 0.2 the middle row rises 0, 0.05, 0.1. Rows and columns stay
        // straight, and only the corner at u = v = 1 leaves the plane of the other three.
        verts.push_back(Vert({u * side, v * side, bend * u * v}));
      }
    }
    surfaces.push_back(s);
    return static_cast<int>(surfaces.size()) - 1;
  }

  // Copies the surfaces into the level and makes the stores, every vertex
  // having received the colour.
  void Commit(const Vec3& vertexColor = Vec3(255, 255, 255), int lightmapPages = 1) {
    // Surfaces default to shaderIndex 0, so slot 0 has to exist. A test that added its own shaders
    // keeps its slots unchanged.
    if (bsp.numShaders == 0) AddShader(FLOOR_SHADER);
    AllocDrawVerts(static_cast<int>(verts.size()));
    // An empty vector may return a null data pointer, which memcpy must not be given even for zero
    // bytes; one test commits a level without surfaces.
    if (!verts.empty()) std::memcpy(bsp.drawVerts, verts.data(), verts.size() * sizeof(DrawVert));
    AllocDrawSurfaces(static_cast<int>(surfaces.size()));
    if (!surfaces.empty()) std::memcpy(bsp.drawSurfaces, surfaces.data(), surfaces.size() * sizeof(BspDrawSurface));
    // The vertex and light lumps must have their sizes before the stores are created, because the
    // stores are sized from them.
    SetLightBytes(lightmapPages * LIGHTMAP_PAGE_BYTES);
    CreateRadiosityStores();
    // Has to follow the creation of the stores, since earlier writes are dropped. Tests that want
    // light at chosen vertices pass black and store those colours after Commit.
    for (int i = 0; i < bsp.numDrawVerts; i++) StoreVertexColor(i, vertexColor);
  }

  // Runs a single surface with no origin offset. The counters in radiosity add up over repeated
  // calls within a test.
  std::vector<DiffuseLight> Diffuse(int surfaceNum) {
    std::vector<DiffuseLight> out;
    RadDiffuseSurface(surfaceNum, Vec3(), out);
    return out;
  }

  // Sums the triangles of a fan from point 0, half the cross product's length each. A 256 x 256
  // square gives 32768 + 32768 = 65536. Fewer than three points give 0, and the sum is the true
  // area only for a convex outline.
  static float WindingArea(const std::vector<Vec3>& w) {
    float area = 0;
    for (size_t i = 2; i < w.size(); i++) {
      Vec3 d1, d2, cross;
      Vec3Sub(w[i - 1], w[0], d1);
      Vec3Sub(w[i], w[0], d2);
      Vec3Cross(d1, d2, cross);
      area += Vec3Length(cross) / 2;
    }
    return area;
  }

  std::vector<DrawVert> verts;
  std::vector<BspDrawSurface> surfaces;
};

void ExpectVec(const Vec3& actual, const Vec3& expected, float tolerance = 1e-4f) {
  for (int i = 0; i < 3; i++) EXPECT_NEAR(actual[i], expected[i], tolerance) << "component " << i;
}

TEST_F(RadiosityTest, WorkedPieceHasItsIntensityPhotonsAndBounceFileLine) {
  AddFloor(0, 0, 256, 256, 8);
  Commit(Vec3(255, 255, 255));
  std::vector<DiffuseLight> lights = Diffuse(0);
  ASSERT_EQ(lights.size(), 1u);
  const DiffuseLight& light = lights[0];
  EXPECT_EQ(light.areaIntensity, 150.0f);
  // The area is 256 x 256 = 65536 square units, and 50 photons for each make 3276800.
  EXPECT_EQ(light.photons, 3276800);
  EXPECT_EQ(light.flags, 0x1a);
  // The origin is lifted one unit along the normal, from z = 8 to 9, while dist below remains that
  // of the surface's own plane.
  ExpectVec(light.origin, Vec3(128, 128, 9));
  ExpectVec(light.normal, Vec3(0, 0, 1));
  EXPECT_EQ(light.dist, 8.0f);
  ExpectVec(light.color, Vec3(1, 1, 1));
  EXPECT_EQ(BounceFileText(lights),
            "{\n\"classname\" \"light\"\n\"light\" \"150\"\n\"origin\" \"128 128 9\"\n"
            "\"_color\" \"1.000 1.000 1.000\"\n}\n");
  EXPECT_EQ(radiosity.totalDiffuseLights, 1);
  EXPECT_EQ(radiosity.brushDiffuseLights, 1);
}

// The long side of 512 is cut at x = 256. The two halves stay whole because an evenly lit side of
// 256 needs no further cut.
TEST_F(RadiosityTest, EvenFloorOf512By256GivesTwoLightsOf256By256) {
  AddFloor(0, 0, 512, 256);
  Commit();
  std::vector<DiffuseLight> lights = Diffuse(0);
  ASSERT_EQ(lights.size(), 2u);
  // The front piece (x above the middle) comes first.
  ExpectVec(lights[0].origin, Vec3(384, 128, 1));
  ExpectVec(lights[1].origin, Vec3(128, 128, 1));
  for (const DiffuseLight& light : lights) {
    // Exact comparison works here because the coordinates and products are whole numbers that a
    // float holds without rounding.
    EXPECT_EQ(WindingArea(light.winding), 65536.0f);
    EXPECT_EQ(light.photons, 3276800);
  }
}

TEST_F(RadiosityTest, ShaderWithoutBounceMakesNoLightAndFlareIsCountedButMakesNone) {
  // AddShader runs before the floor is added, so the dull shader gets slot 0 and the floor shader
  // slot 1, and Commit adds no default.
  AddFloor(0, 0, 256, 256, 0, AddShader("textures/test/dull"));
  AddFloor(0, 0, 256, 256, 0, AddShader(FLOOR_SHADER));
  // Must be set before Commit, which copies the surface into the level.
  surfaces[1].kind = KIND_FLARE;
  Commit();
  Shader("textures/test/dull")->bounce = 0.0f;
  EXPECT_TRUE(Diffuse(0).empty());
  // A shader with zero bounce is skipped before the surface is counted, so the 1 expected further
  // down comes from the flare alone.
  EXPECT_EQ(radiosity.diffuseSurfaces, 0);
  EXPECT_TRUE(Diffuse(1).empty());
  EXPECT_EQ(radiosity.diffuseSurfaces, 1);
  EXPECT_EQ(radiosity.totalDiffuseLights, 0);
}

TEST_F(RadiosityTest, FogShaderLightsBothSidesAndBounceScalesIntensity) {
  AddFloor(0, 0, 128, 128);
  Commit();
  Shader()->contentsFlags |= CONTENTS_FOG;
  Shader()->bounce = 0.5f;
  std::vector<DiffuseLight> lights = Diffuse(0);
  ASSERT_EQ(lights.size(), 1u);
  EXPECT_EQ(lights[0].flags, 0x1a | 0x4);
  // Half the bounce halves 150 to 75, and the photons per square unit go from 50 to 25: 128 x 128
  // x 25 = 409600.
  EXPECT_EQ(lights[0].areaIntensity, 75.0f);
  EXPECT_EQ(lights[0].photons, 409600);
}

TEST_F(RadiosityTest, TexelColourTimesTextureColour) {
  // One small polygon whose lightmap coordinates all fall in texel (5, 7).
  const float s = 5.5f / 128, t = 7.5f / 128;
  std::vector<DrawVert> points = {Vert({0, 0, 0}), Vert({8, 0, 0}), Vert({8, 8, 0}), Vert({0, 8, 0})};
  for (DrawVert& v : points) {
    v.lightmapCoord[0] = s;
    v.lightmapCoord[1] = t;
  }
  AddPlanar(points, 0);
  // The vertices are black, so any colour found has to come from the lightmap texel.
  Commit(Vec3(0, 0, 0));
  StoreLightmapColor(0, 5, 7, Vec3(255, 128, 0));
  // RadSurfaceColor takes the winding as an argument, so the lightmap coordinates are repeated
  // here besides those in the level's vertices.
  RadWinding w;
  for (const DrawVert& v : points) {
    RadVert r;
    r.position = Vec3(v.position[0], v.position[1], v.position[2]);
    r.lightmapCoord[0] = s;
    r.lightmapCoord[1] = t;
    w.points.push_back(r);
  }
  ShaderInfo* shader = Shader();
  Vec3 color, range;
  // Two fan triangles of 125 samples each, stopped at 150.
  EXPECT_EQ(RadSurfaceColor(bsp.drawSurfaces[0], shader, w, color, range), 150);
  // Stored colours are divided by 255, so 128 becomes 0.50196. The untouched image leaves this
  // unchanged.
  ExpectVec(color, Vec3(1.0f, 0.50196f, 0.0f));
  // All samples read the same texel, so their spread is zero.
  ExpectVec(range, Vec3(0, 0, 0));

  ASSERT_NE(shader->imagePixels, nullptr);
  // Sets red, green and blue and leaves the fourth byte, alpha, as it was.
  for (int i = 0; i < shader->imageWidth * shader->imageHeight * 4; i++)
    if (i % 4 != 3) shader->imagePixels[i] = 128;
  RadSurfaceColor(bsp.drawSurfaces[0], shader, w, color, range);
  // The texture multiplies the received colour: 1 x 0.50196 for red, 0.50196 x 0.50196 = 0.25196
  // for green.
  ExpectVec(color, Vec3(0.50196f, 0.25196f, 0.0f));
}

TEST_F(RadiosityTest, TextureColourWrapsAndFallsBackToTheAverage) {
  // There are no surfaces; this only registers the floor shader and creates empty stores.
  Commit();
  ShaderInfo* shader = Shader();
  // The pixel offset and the coordinates below are worked out for a width of 64.
  ASSERT_EQ(shader->imageWidth, 64);
  shader->imagePixels[(3 * 64 + 62) * 4] = 10;  // red of pixel (62, 3)
  float rgba[4];
  // s of -2/64 lies two pixels left of the edge and wraps to column 62. t loses its 5 whole
  // repeats and lands in row 3.
  const float wrapped[2] = {-2.0f / 64, 3.5f / 64 + 5};
  RadTextureColor(shader, wrapped, rgba);
  EXPECT_EQ(rgba[0], 10.0f);
  EXPECT_EQ(rgba[3], 255.0f);
  // Values no image coordinate should have still land on a pixel.
  const float wild[2][2] = {{1e30f, -1e30f}, {std::numeric_limits<float>::quiet_NaN(), INFINITY}};
  for (const auto& st : wild) {
    RadTextureColor(shader, st, rgba);
    // The comparison is also false for NaN, so it checks that a real pixel value came back.
    EXPECT_GE(rgba[0], 0.0f);
  }
  // This shader has no image, so the average colour is returned with an alpha of 255.
  ShaderInfo plain;
  plain.averageColor = Vec3(10, 20, 30);
  RadTextureColor(&plain, wrapped, rgba);
  EXPECT_EQ(rgba[0], 10.0f);
  EXPECT_EQ(rgba[2], 30.0f);
  EXPECT_EQ(rgba[3], 255.0f);
}

TEST_F(RadiosityTest, PolygonWithoutLightmapSampleMakesNoLightAndNoNaN) {
  std::vector<DrawVert> points = {Vert({0, 0, 0}), Vert({256, 0, 0}), Vert({256, 256, 0}), Vert({0, 256, 0})};
  // s = 3 is column 384 of a page 128 wide, so no sample finds a texel.
  for (DrawVert& v : points) v.lightmapCoord[0] = 3.0f;  // beyond the page
  AddPlanar(points, 0);
  // The vertices do receive white, so a fallback to vertex colours would show up as a light below.
  Commit();
  RadWinding w;
  for (const DrawVert& v : points) {
    RadVert r;
    r.position = Vec3(v.position[0], v.position[1], v.position[2]);
    r.lightmapCoord[0] = v.lightmapCoord[0];
    w.points.push_back(r);
  }
  // Starting from 7 proves that the function writes zeros itself when it has no sample to average.
  Vec3 color(7, 7, 7), range(7, 7, 7);
  EXPECT_EQ(RadSurfaceColor(bsp.drawSurfaces[0], Shader(), w, color, range), 0);
  ExpectVec(color, Vec3(0, 0, 0));
  ExpectVec(range, Vec3(0, 0, 0));
  EXPECT_TRUE(Diffuse(0).empty());
}

TEST_F(RadiosityTest, NonFiniteReceivedLightNeverReachesALight) {
  AddFloor(0, 0, 64, 64);
  AddFloor(0, 0, 64, 64);
  Commit();
  // Vertex 0 belongs to the first floor and vertex 5 to the second, so each floor has one bad
  // corner, one infinite and one NaN.
  StoreVertexColor(0, Vec3(INFINITY, 0, 0));
  StoreVertexColor(5, Vec3(std::numeric_limits<float>::quiet_NaN(), 0, 0));
  for (int surface : {0, 1}) {
    // A surface may make no light at all here; the checks apply to those that do come out, which
    // must be finite and not black.
    for (const DiffuseLight& light : Diffuse(surface)) {
      for (int c = 0; c < 3; c++) EXPECT_TRUE(std::isfinite(light.color[c]));
      EXPECT_GT(light.color[0] + light.color[1] + light.color[2], 0.0f);
    }
  }
}

TEST_F(RadiosityTest, UnevenPolygonIsHalvedDownTo32) {
  // Light only at one corner: the colour test cuts as far as it may.
  AddFloor(0, 0, 256, 256);
  Commit(Vec3(0, 0, 0));
  // Vertex 0 is the corner at (0, 0). The steep fall in colour from there forces the cuts 256,
  // 128, 64, 32.
  StoreVertexColor(0, Vec3(255 * 4, 0, 0));
  std::vector<DiffuseLight> lights = Diffuse(0);
  ASSERT_FALSE(lights.empty());
  float smallest = 1e9f, total = 0;
  for (const DiffuseLight& light : lights) {
    Vec3 mins, maxs;
    ResetBounds(mins, maxs);
    for (const Vec3& p : light.winding) ExtendBounds(p, mins, maxs);
    smallest = std::min(smallest, maxs[0] - mins[0]);
    // The full square is too uneven to stay whole, so even the widest piece has been halved at
    // least once along x.
    EXPECT_LE(maxs[0] - mins[0], 128.0f);
    total += WindingArea(light.winding);
  }
  EXPECT_EQ(smallest, 32.0f);
  // Only an upper bound: pieces must not overlap, but unlit ones are allowed to make no light.
  EXPECT_LE(total, 65536.0f);
}

TEST_F(RadiosityTest, FanFaceDropsItsCentreVertex) {
  // An outline of four points and its centre, as the compile writes a fan.
  const std::vector<DrawVert> outline = {Vert({0, 0, 0}), Vert({100, 0, 0}), Vert({100, 60, 0}), Vert({0, 60, 0})};
  std::vector<DrawVert> fan = outline;
  fan.push_back(Vert({50, 30, 0}));
  // 12 indexes are four triangles around the centre, where a strip of five points would have 9.
  // The count is what marks this surface as a fan.
  AddPlanar(fan, -3, 12);
  // The same outline without a centre is the reference: both surfaces must give the same light.
  AddPlanar(outline, -3);
  Commit();
  std::vector<DiffuseLight> fanLights = Diffuse(0), plainLights = Diffuse(1);
  ASSERT_EQ(fanLights.size(), 1u);
  ASSERT_EQ(plainLights.size(), 1u);
  EXPECT_EQ(fanLights[0].winding.size(), 4u);
  EXPECT_EQ(fanLights[0].photons, plainLights[0].photons);
  ExpectVec(fanLights[0].origin, plainLights[0].origin);
}

TEST_F(RadiosityTest, FaceOfManyPointsBecomesLightsOfAtMost63Points) {
  // A square with T-junction points along its edges: 4 x 40 points.
  std::vector<DrawVert> points;
  const int perEdge = 40;
  // Points lie 5 units apart. Each loop stops short of its corner, which the next loop adds, so
  // the 160 points contain no duplicate.
  for (int k = 0; k < perEdge; k++) points.push_back(Vert({200.0f * k / perEdge, 0, 0}));
  for (int k = 0; k < perEdge; k++) points.push_back(Vert({200, 200.0f * k / perEdge, 0}));
  for (int k = 0; k < perEdge; k++) points.push_back(Vert({200 - 200.0f * k / perEdge, 200, 0}));
  for (int k = 0; k < perEdge; k++) points.push_back(Vert({0, 200 - 200.0f * k / perEdge, 0}));
  AddPlanar(points);
  Commit();
  std::vector<DiffuseLight> lights = Diffuse(0);
  // With an even colour and a side of 200 the square would otherwise stay whole; the number of
  // points is what forces the split.
  ASSERT_GE(lights.size(), 2u);
  float total = 0;
  for (const DiffuseLight& light : lights) {
    EXPECT_LE(light.winding.size(), size_t(RAD_MAX_LIGHT_POINTS));
    total += WindingArea(light.winding);
  }
  // The pieces together cover the 200 x 200 square without gaps or overlap; the tolerance leaves
  // room for rounding.
  EXPECT_NEAR(total, 40000.0f, 0.5f);
}

TEST_F(RadiosityTest, TriangleSurfaceMakesOneLightPerTriangle) {
  // vertStart and indexStart stay 0, which fits because this is the only surface and its indexes
  // are put at the start of the table.
  BspDrawSurface s{};
  s.kind = KIND_TRIANGLES;
  s.vertCount = 4;
  s.indexCount = 6;
  s.lmIndex = -1;
  surfaces.push_back(s);
  for (const Vec3& p : {Vec3(0, 0, 0), Vec3(0, 64, 0), Vec3(64, 64, 0), Vec3(64, 0, 0)}) verts.push_back(Vert(p));
  const int indexes[6] = {0, 1, 2, 0, 2, 3};
  // Written straight into the level, since Commit copies only vertices and surfaces.
  std::memcpy(bsp.drawIndexes, indexes, sizeof(indexes));
  bsp.numDrawIndexes = 6;
  Commit();
  EXPECT_EQ(Diffuse(0).size(), 2u);
  EXPECT_EQ(radiosity.triangleDiffuseLights, 2);

  // Breaks the second triangle. Indexes count from the surface's first vertex, so with 4 vertices
  // the highest valid one is 3.
  bsp.drawIndexes[4] = 9;
  try {
    Diffuse(0);
    FAIL() << "no error";
  } catch (const FatalError& e) {
    EXPECT_STREQ(e.what(), "RadTriangleSurface: surface 0 has index 9 outside its 4 vertices");
  }
}

TEST_F(RadiosityTest, BentPatchCellIsTwoTrianglesAndFlatCellOneQuad) {
  AddPatch(3, 3, 256, 0.0f);
  AddPatch(3, 3, 256, 0.2f);
  Commit();
  std::vector<DiffuseLight> flat = Diffuse(0);
  // The flat 3 x 3 grid reduces to one cell whose corners share a plane, so one four-sided light
  // is enough.
  ASSERT_EQ(flat.size(), 1u);
  EXPECT_EQ(flat[0].winding.size(), 4u);
  std::vector<DiffuseLight> bent = Diffuse(1);
  ASSERT_EQ(bent.size(), 2u);
  // (c0, c1, c2) and (c0, c2, c3) of the cell from (0, 0) to (256, 256).
  ASSERT_EQ(bent[0].winding.size(), 3u);
  ASSERT_EQ(bent[1].winding.size(), 3u);
  // Both triangles start at c0 = (0, 0, 0); c1 is the corner along y and c2 the raised one, so
  // they meet along the diagonal from c0 to c2.
  ExpectVec(bent[0].winding[1], Vec3(0, 256, 0));
  ExpectVec(bent[0].winding[2], Vec3(256, 256, 0.2f));
  ExpectVec(bent[1].winding[1], Vec3(256, 256, 0.2f));
  ExpectVec(bent[1].winding[2], Vec3(256, 0, 0));
  // One light from the flat patch and two from the bent one, added up over both calls.
  EXPECT_EQ(radiosity.patchDiffuseLights, 3);
}

TEST_F(RadiosityTest, PatchOfMoreThan256ControlVerticesTakesItsOwnColours) {
  // A flat 17 x 17 grid reduces to one cell with the corners 0, 16, 272, 288;
  // the low 8 bits of 272 and 288 would name 16 and 32.
  AddPatch(17, 17, 256, 0.0f);
  Commit(Vec3(0, 0, 0));
  // 272 cut to 8 bits would be 16, which is white as well. It is 288, cut to 32, that would bring
  // in a black vertex and spoil the colour.
  for (int corner : {0, 16, 272, 288}) StoreVertexColor(corner, Vec3(255, 255, 255));
  std::vector<DiffuseLight> lights = Diffuse(0);
  ASSERT_EQ(lights.size(), 1u);
  ExpectVec(lights[0].color, Vec3(1, 1, 1));
}

TEST_F(RadiosityTest, BadPatchSizeIsAnErrorNamingTheSurface) {
  AddFloor(0, 0, 64, 64);
  AddPatch(3, 3, 64, 0);
  // 4 x 3 needs 12 control vertices where the surface has 9. The floor added first makes this
  // surface 1, so the number in the message is tested too.
  surfaces[1].patchColumns = 4;
  Commit();
  try {
    Diffuse(1);
    FAIL() << "no error";
  } catch (const FatalError& e) {
    EXPECT_STREQ(e.what(), "RadPatchSurface: surface 1 has a bad patch size 4 x 3 for 9 vertices");
  }
}

// A 10 x 10 square whose edge at y = 0 has height z0 and whose edge at y = 10 has height z1.
// Texture s and red repeat x, lightmap t and blue repeat y, so an interpolated value can be read
// off against the position.
RadWinding Square(float z0, float z1) {
  RadWinding w;
  const float corners[4][2] = {{0, 0}, {10, 0}, {10, 10}, {0, 10}};
  for (int i = 0; i < 4; i++) {
    RadVert v;
    v.position = Vec3(corners[i][0], corners[i][1], i < 2 ? z0 : z1);
    v.texCoord[0] = corners[i][0];
    v.lightmapCoord[1] = corners[i][1];
    v.normal = Vec3(0, 0, 1);
    v.color = Vec3(corners[i][0], 0, corners[i][1]);
    w.points.push_back(v);
  }
  return w;
}

TEST_F(RadiosityTest, ClipKeepsAPolygonOnThePlaneInTheBackAndOneWithoutBackInTheFront) {
  RadWinding front, back;
  // Within 0.1 of the plane z = 0: whole into the back piece.
  RadClipWindingEpsilon(Square(0.05f, -0.05f), Vec3(0, 0, 1), 0, 0.1f, front, back);
  EXPECT_TRUE(front.points.empty());
  ASSERT_EQ(back.numpoints(), 4);
  // The points keep their own heights and are not moved onto the plane.
  EXPECT_EQ(back.points[0].position[2], 0.05f);
  // On the plane and in front, nothing behind: whole into the front piece.
  RadClipWindingEpsilon(Square(0, 5), Vec3(0, 0, 1), 0, 0.1f, front, back);
  // back still held the four points of the first call, so this also checks that the output
  // windings are cleared.
  EXPECT_TRUE(back.points.empty());
  EXPECT_EQ(front.numpoints(), 4);
}

TEST_F(RadiosityTest, ClipInterpolatesEveryValueOfANewPoint) {
  RadWinding front, back;
  RadClipWindingEpsilon(Square(0, 0), Vec3(1, 0, 0), 2.5f, 0.1f, front, back);
  ASSERT_EQ(front.numpoints(), 4);
  // Two original corners and the two crossings at x = 2.5 on either side.
  ASSERT_EQ(back.numpoints(), 4);
  // The crossing of the edge (0, 0) -> (10, 0) at x = 2.5.
  const RadVert& mid = back.points[1];
  ExpectVec(mid.position, Vec3(2.5f, 0, 0));
  // The crossing lies a quarter of the way along the edge, so a value running from 0 to 10 becomes
  // 2.5.
  EXPECT_EQ(mid.texCoord[0], 2.5f);
  ExpectVec(mid.color, Vec3(2.5f, 0, 0));
  ExpectVec(mid.normal, Vec3(0, 0, 1));
  // Corner 0 is behind the plane, so the front piece begins with the crossing.
  EXPECT_EQ(front.points[0].position[0], 2.5f);
}

TEST_F(RadiosityTest, ClipOfANonConvexPolygonIsAnErrorNamingTheSurface) {
  RadWinding zigzag;
  for (int i = 0; i < 10; i++) {
    RadVert v;
    // x alternates between -1 and 1, so all ten edges, the closing one included, cross x = 0. Each
    // side would collect 5 own points and 10 crossings, whereas a convex outline crosses a plane
    // at most twice.
    v.position = Vec3(i % 2 ? 1.0f : -1.0f, static_cast<float>(i), 0);
    zigzag.points.push_back(v);
  }
  RadWinding front, back;
  try {
    // The last argument is only the surface number for the message.
    RadClipWindingEpsilon(zigzag, Vec3(1, 0, 0), 0, 0.1f, front, back, 3);
    FAIL() << "no error";
  } catch (const FatalError& e) {
    EXPECT_STREQ(e.what(), "RadClipWindingEpsilon: points exceeded estimate on surface 3");
  }
}

TEST_F(RadiosityTest, StoresIgnoreIndexesOutsideTheLumpsAndWaitForTheirCreation) {
  AddFloor(0, 0, 64, 64);
  AddShader(FLOOR_SHADER);
  // The lumps are sized by hand because Commit would create the stores at once, and the writes
  // below must come before that.
  AllocDrawVerts(4);
  SetLightBytes(LIGHTMAP_PAGE_BYTES);
  StoreVertexColor(1, Vec3(1, 2, 3));
  StoreLightmapColor(0, 1, 1, Vec3(1, 2, 3));
  EXPECT_TRUE(radiosity.vertexColors.empty());
  CreateRadiosityStores();
  // Three floats for each of the 4 vertices.
  ASSERT_EQ(radiosity.vertexColors.size(), 12u);
  ASSERT_EQ(radiosity.lightmapColors.size(), size_t(LIGHTMAP_PAGE_BYTES));
  // The early write to vertex 1 was dropped, not kept until the store existed.
  for (float value : radiosity.vertexColors) EXPECT_EQ(value, 0.0f);
  StoreVertexColor(3, Vec3(1, 2, 3));
  // One past the last vertex; unchecked, it would write just beyond the 12 floats.
  StoreVertexColor(4, Vec3(9, 9, 9));
  StoreVertexColor(-1, Vec3(9, 9, 9));
  EXPECT_EQ(radiosity.vertexColors[9], 1.0f);
  EXPECT_EQ(radiosity.vertexColors[11], 3.0f);
  StoreLightmapColor(0, 127, 127, Vec3(4, 5, 6));
  // The last texel of a 128 x 128 page: (127 * 128 + 127) * 3 + 2 = 49151, the final float of the
  // store.
  EXPECT_EQ(radiosity.lightmapColors[size_t(LIGHTMAP_PAGE_BYTES - 1)], 6.0f);
  // Page, column and row. Column 128 matters most: without its own check it would land inside the
  // page, on the first texel of the next row.
  const int outside[5][3] = {{1, 0, 0}, {0, 128, 0}, {0, -1, 0}, {-1, 0, 0}, {0, 0, 128}};
  for (const auto& texel : outside) StoreLightmapColor(texel[0], texel[1], texel[2], Vec3(9, 9, 9));
  for (float value : radiosity.lightmapColors) EXPECT_NE(value, 9.0f);
}

TEST_F(RadiosityTest, LightListIsTheSameAtAnyThreadCountAndInSurfaceOrder) {
  // Floors start 600 apart and are at most 359 wide, so dividing x by 600 gives back the surface
  // number. Each is larger than 256 both ways and makes several lights, which gives threads a
  // chance to mix them up.
  for (int i = 0; i < 60; i++) AddFloor(static_cast<float>(i * 600), 0, static_cast<float>(i * 600 + 300 + i), 700);
  Commit();
  std::vector<std::string> texts;
  for (int threads : {1, 8}) {
    settings.threads = threads;
    std::vector<DiffuseLight> lights = RadCollectDiffuseLights({});
    texts.push_back(BounceFileText(lights));
    // Still 60 in the second round, so a collection starts its counters afresh instead of adding
    // to the last ones.
    EXPECT_EQ(radiosity.diffuseSurfaces, 60);
    EXPECT_EQ(radiosity.totalDiffuseLights, static_cast<int>(lights.size()));
    // Surface order: every light's x lies at or right of the one before.
    for (size_t k = 1; k < lights.size(); k++)
      EXPECT_LE(std::floor(lights[k - 1].origin[0] / 600), std::floor(lights[k].origin[0] / 600));
  }
  EXPECT_EQ(texts[0], texts[1]);
}

TEST_F(RadiosityTest, CollectionMovesLightsByTheSurfaceOriginAndNeedsTheStores) {
  AddFloor(0, 0, 64, 64);
  // Commit is avoided here because it would create the stores, and the first collection has to run
  // without them.
  AddShader(FLOOR_SHADER);
  AllocDrawVerts(4);
  std::memcpy(bsp.drawVerts, verts.data(), 4 * sizeof(DrawVert));
  AllocDrawSurfaces(1);
  bsp.drawSurfaces[0] = surfaces[0];
  settings.threads = 1;
  EXPECT_TRUE(RadCollectDiffuseLights({}).empty());
  CreateRadiosityStores();
  for (int i = 0; i < 4; i++) StoreVertexColor(i, Vec3(255, 0, 0));
  // The list holds one origin per surface. The floor's centre moves from x = 32 to 1032.
  std::vector<DiffuseLight> lights = RadCollectDiffuseLights({Vec3(1000, 0, 0)});
  ASSERT_EQ(lights.size(), 1u);
  ExpectVec(lights[0].origin, Vec3(1032, 32, 1));
  ExpectVec(lights[0].color, Vec3(1, 0, 0));
}

TEST_F(RadiosityTest, DiffuseLightsReplaceTheListInSurfaceOrder) {
  AddFloor(0, 0, 512, 256, 0, AddShader(FLOOR_SHADER));
  AddFloor(1000, 0, 1100, 100, 0, AddShader("textures/test/fog"));
  Commit();
  Shader("textures/test/fog")->contentsFlags |= CONTENTS_FOG;
  // surfaceOrigin, used on the next line, gets its space here, so this has to follow Commit, which
  // sets the number of surfaces.
  AllocateSurfaceTables();
  lightState.surfaceOrigin[1] = Vec3(0, 0, 64);
  settings.threads = 3;
  RadCreateDiffuseLights();
  std::vector<const Light*> list = LightListInOrder();
  ASSERT_EQ(list.size(), 3u);
  // The split floor comes first with its front half leading. The fog floor's z is its origin
  // offset of 64 plus the one-unit lift.
  const Vec3 origins[3] = {{384, 128, 1}, {128, 128, 1}, {1050, 50, 65}};
  for (int i = 0; i < 3; i++) {
    const Light& light = *list[size_t(i)];
    ExpectVec(light.origin, origins[i]);
    EXPECT_EQ(light.type, LIGHT_AREA);
    EXPECT_EQ(light.fade, 1.0f);
    EXPECT_EQ(light.areaIntensity, 150.0f);
    ASSERT_NE(light.winding, nullptr);
    EXPECT_EQ(light.winding->numpoints, 4);
  }
  EXPECT_EQ(list[0]->flags, 0x1a);
  EXPECT_EQ(list[2]->flags, 0x1a | 0x4);
  // 100 x 100 square units at 50 photons each.
  EXPECT_EQ(list[2]->photons, 500000);
  EXPECT_EQ(radiosity.bounceFileNumber, 1);
  FreeLights();
}

TEST_F(RadiosityTest, BounceFilesAreNumberedAndAnUnopenableOneIsAWarning) {
  EXPECT_EQ(BounceFileName("maps/test.bsp", 0), "maps/test_bounce_000.pfb");
  EXPECT_EQ(BounceFileName("maps/test.bsp", 1), "maps/test_bounce_001.pfb");
  TempDir dir;
  DiffuseLight light;
  // The intensity is written without its fraction, as 150, whereas the origin is rounded to the
  // nearest whole number: -2.6 becomes -3.
  light.areaIntensity = 150.7f;
  light.origin = Vec3(1.4f, -2.6f, 3);
  light.color = Vec3(0.5f, 0.25f, 1);
  ConsoleCapture console;
  DumpBounceFile(dir.File("test.bsp"), {light}, true);
  // Nothing is written, yet the number still advances, so the next file is 002 and 001 does not
  // exist.
  DumpBounceFile(dir.File("test.bsp"), {}, false);
  DumpBounceFile(dir.File("test.bsp"), {light, light}, true);
  EXPECT_EQ(ReadFile(dir.File("test_bounce_000.pfb")),
            "{\n\"classname\" \"light\"\n\"light\" \"150\"\n\"origin\" \"1 -3 3\"\n"
            "\"_color\" \"0.500 0.250 1.000\"\n}\n");
  EXPECT_FALSE(FileExists(dir.File("test_bounce_001.pfb")));
  EXPECT_EQ(ReadFile(dir.File("test_bounce_002.pfb")).size(), 2 * ReadFile(dir.File("test_bounce_000.pfb")).size());

  const std::string missing = dir.File("no/such/dir/test.bsp");
  DumpBounceFile(missing, {light}, true);
  const std::string name = dir.File("no/such/dir/test_bounce_003.pfb");
  // The progress line names the file even though opening it fails, and the warning follows without
  // stopping the run.
  EXPECT_NE(console.Text().find("Writing " + name + "...\n"), std::string::npos);
  EXPECT_NE(console.Text().find("WARNING: Could not open " + name + " for writing"), std::string::npos);
  // Four calls, counting the one that wrote nothing and the one that failed.
  EXPECT_EQ(radiosity.bounceFileNumber, 4);
}

// Needs no fixture: packing and blending work only on their arguments.
TEST(RadiosityGridTest, DirectionIsTheWeightedSumOfOldAndNew) {
  const Vec3 up(0, 0, 1), east(1, 0, 0);
  uint8_t packed[2];
  for (const Vec3& n : {up, east, Vec3(0, -1, 0), Vec3(0.6f, 0.0f, 0.8f)}) {
    PackNormalLatLong(n, packed);
    const Vec3 back = UnpackNormalLatLong(packed);
    EXPECT_GT(Vec3Dot(back, n), 0.995f);  // steps of 1.4 degrees
  }
  // The two lengths are the strengths of the stored and the new light, which weight their
  // directions.
  struct Case {
    Vec3 oldDirection;
    float oldLength;
    Vec3 newDirection;
    float newLength;
    Vec3 expected;
  };
  const float r = std::sqrt(0.5f);
  // For weights 30 and 90 the sum is (90, 0, 30) with length 94.87, which normalises to (0.9487,
  // 0, 0.3162).
  const Case cases[] = {
      {up, 100, east, 0, up},               // nothing new: stays
      {up, 0, east, 50, east},              // nothing stored: the new one
      {up, 50, east, 50, Vec3(r, 0, r)},    // equal weights: halfway
      {up, 30, east, 90, Vec3(0.9487f, 0, 0.3162f)},
      {up, 0, east, 0, up},                 // both dark: the stored bytes stay
  };
  for (const Case& c : cases) {
    PackNormalLatLong(c.oldDirection, packed);
    // Old light is put in red and new light in green, so the weight has to come from the whole
    // colour and not from one channel.
    BlendGridDirection(packed, Vec3(c.oldLength, 0, 0), c.newDirection, Vec3(0, c.newLength, 0));
    uint8_t expected[2];
    // The expected direction goes through the same packing, so the bytes can be compared exactly
    // despite the coarse steps.
    PackNormalLatLong(c.expected, expected);
    EXPECT_EQ(packed[0], expected[0]) << c.oldLength << " " << c.newLength;
    EXPECT_EQ(packed[1], expected[1]) << c.oldLength << " " << c.newLength;
  }
}

}  // namespace
