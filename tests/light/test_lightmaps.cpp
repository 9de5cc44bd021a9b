// Lightmaps and vertex light on small levels made in the level tables: the
// texels of a floor, -extra and -border, the bounce sum, vertex-lit
// surfaces, the checks of every rectangle and patch, and the repair and
// stitching of vertex colours.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "light/light_fixture.h"
#include "light/lightcolor.h"
#include "light/lightmaps.h"
#include "support/test_support.h"

namespace {

// Runs the lighting code on boxes of a few surfaces and compares texels, vertex colours, counts
// and error texts with values worked out by hand. A lit test builds geometry, models and entities
// first, since PrepareRun works on the finished level; MakeEntityLights and SetupEnvelopes follow,
// because tracing culls a light that has no envelope. Results are read back from shared state: bsp
// for texels and vertex colours, lightState for counts, lightSources for the lights.
// FloorUnderALight does this setup for a floor whose lightmap starts at texel (5, 7) of page 0,
// and several tests then change a setting or field and trace or check again.
class Lightmaps : public LightTest {
 protected:
  // An open box over a floor of 3 x 3 texels (32 units) at z = 0, with one
  // light entity above its centre.
  int FloorUnderALight(int width = 3, int height = 3, const std::string& lightKeys = "\"spawnflags\" \"1\"\n") {
    OpenBox({-64, -64, -16}, {128, 128, 200});
    // Texels lie 16 units apart with the first and last on the floor's edges, so 3 texels span 16
    // x (3 - 1) = 32 units, and a width of 1 gives a floor of size 0.
    const int floor = Floor(level.Shader("floor"), 0, 0, 0, 16.0f * static_cast<float>(width - 1), 0, 5, 7, width,
                            height);
    level.SetLeafSurfaces(0, {floor});
    WorldModel({-64, -64, -16}, {128, 128, 200});
    // lightKeys goes in just before the closing brace, so it must be made of whole lines of key
    // and value.
    Entities("{\n\"classname\" \"worldspawn\"\n}\n{\n\"classname\" \"light\"\n\"origin\" \"16 16 100\"\n" +
             lightKeys + "}\n");
    PrepareRun();
    CheckLightSurfaces();
    MakeEntityLights();
    SetupEnvelopes(false, false);
    return floor;
  }
};

TEST_F(Lightmaps, ColoursBecomeBytesScaledDownByTheirLargestChannel) {
  struct Case {
    Vec3 color;
    uint8_t bytes[3];
  };
  // The first row is scaled by 255 / 510, so 255 becomes 127.5 and is cut to 127. The second needs
  // no scaling and shows the same cut: 100.9 gives 100. In the third, -5 and NaN both end as 0.
  const Case cases[] = {{{510, 255, 0}, {255, 127, 0}},
                        {{100.9f, 0.5f, 255}, {100, 0, 255}},
                        {{-5, NAN, 300}, {0, 0, 255}},
                        {{1020, 1020, 0}, {255, 255, 0}}};
  for (const Case& c : cases) {
    uint8_t bytes[3];
    ColorToBytes(c.color, bytes);
    for (int i = 0; i < 3; i++) EXPECT_EQ(bytes[i], c.bytes[i]) << c.color[0] << " " << i;
  }
}

TEST_F(Lightmaps, AFloorUnderOneLightIsLitEverywhereAndTheBorderIsRed) {
  const int floor = FloorUnderALight();
  TraceSurface(floor);
  // One sample per texel makes 3 x 3 = 9, and nothing stands between the floor and the lamp.
  EXPECT_EQ(lightState.visibleSamples, 9);
  EXPECT_EQ(lightState.occludedSamples, 0);
  std::vector<int> values;
  for (int y = 0; y < 3; y++)
    for (int x = 0; x < 3; x++) {
      const uint8_t* t = Texel(0, 5 + x, 7 + y);
      EXPECT_GT(t[0], 0) << x << " " << y;
      // The lamp has no "_color" key and is white, so its channels agree.
      EXPECT_EQ(t[0], t[2]);
      values.push_back(t[0]);
    }
  // The centre lies under the light, and the texels around the rectangle stay untouched.
  for (int k = 0; k < 9; k++) {
    // The values were pushed row by row, so index 4 is 1 * 3 + 1, the texel at (16, 16).
    if (k != 4) {
      EXPECT_LT(values[k], values[4]);
    }
  }
  // Columns 4 and 8 are the neighbours of the rectangle's columns 5 to 7.
  EXPECT_EQ(Texel(0, 4, 7)[0], 0);
  EXPECT_EQ(Texel(0, 8, 7)[0], 0);

  lightSettings.border = true;
  TraceSurface(floor);
  for (int y = 0; y < 3; y++)
    for (int x = 0; x < 3; x++) {
      const uint8_t* t = Texel(0, 5 + x, 7 + y);
      // A 3 x 3 rectangle has a ring of 8 border texels, which leaves (1, 1) as the one that keeps
      // its light. Its value is the same after the second trace because, outside a bounce, tracing
      // replaces the bytes instead of adding to them.
      if (x == 1 && y == 1) {
        EXPECT_EQ(t[0], values[4]);
        EXPECT_EQ(t[1], values[4]);
      } else {
        EXPECT_EQ(t[0], 255);
        EXPECT_EQ(t[1], 0);
        EXPECT_EQ(t[2], 0);
      }
    }
}

TEST_F(Lightmaps, ExtraTracesTwiceTheSamplesAQuarterTexelBack) {
  const int floor = FloorUnderALight(4, 4);
  lightSettings.extra = true;
  TraceSurface(floor);
  // 4 x 4 texels with 2 x 2 samples each give 8 x 8 = 64. The outermost samples lie 4 units beyond
  // the floor's edges, at -4 and 52, and still count as visible.
  EXPECT_EQ(lightState.visibleSamples, 64);
  // Each texel is the mean of four samples 8 units apart, starting 4 units before the corner.
  const Light& light = *lightSources.lights;
  for (int y = 0; y < 4; y++)
    for (int x = 0; x < 4; x++) {
      float sum = 0.0f;
      for (int j = 0; j < 2; j++)
        for (int i = 0; i < 2; i++) {
          // Along one axis, texel 1 averages samples at 12 and 20, whose middle is 16, the texel's
          // own place without -extra. Samples stand 1 unit above the surface, hence the z of 1.
          const Vec3 p(-4.0f + 8.0f * static_cast<float>(2 * x + i), -4.0f + 8.0f * static_cast<float>(2 * y + j), 1.0f);
          float strength = 0.0f;
          if (SampleAttenuation(light, p, {0, 0, 1}, strength)) sum += strength;
        }
      // Bytes are cut, not rounded, so the tolerance is a whole step.
      EXPECT_NEAR(Texel(0, 5 + x, 7 + y)[0], sum / 4.0f, 1.0f) << x << " " << y;
    }
}

TEST_F(Lightmaps, ExtraWideAveragesTwentySamplesInsideAndTwelveInACorner) {
  // Each texel's own four samples are 0 and all others 1.
  const int width = 4, height = 3;
  // Samples are stored row by row, 2 * width to a row. A width that differs from the height makes
  // a mix-up of the two show.
  std::vector<Vec3> samples(4 * width * height, Vec3(1, 1, 1));
  std::vector<Vec3> texels(width * height);
  for (int x = 0; x < width; x++)
    for (int y = 0; y < height; y++) {
      std::vector<Vec3> own = samples;
      for (int j = 0; j < 2; j++)
        for (int i = 0; i < 2; i++) own[(2 * y + j) * 2 * width + 2 * x + i] = Vec3();
      ReduceExtraSamples(own.data(), width, height, true, texels.data());
      const bool edgeX = x == 0 || x == width - 1, edgeY = y == 0 || y == height - 1;
      // The texel's own 4 samples are joined by 4 for each side that has a neighbour: 4 + 8 + 8 =
      // 20 inside, 16 on one edge, 12 in a corner. As its own are 0, the mean is the share of the
      // others, 16 / 20 inside and 8 / 12 in a corner.
      const int count = 4 + 4 * (edgeX ? 1 : 2) + 4 * (edgeY ? 1 : 2);
      EXPECT_FLOAT_EQ(texels[y * width + x][0], static_cast<float>(count - 4) / static_cast<float>(count)) << x << y;
      // Without the wide filter the mean is taken over the four zeros alone.
      ReduceExtraSamples(own.data(), width, height, false, texels.data());
      EXPECT_EQ(texels[y * width + x][0], 0.0f);
    }
}

TEST_F(Lightmaps, CheapStopsAtWhiteAndABounceAddsToTheBytesThere) {
  auto light = [](float x) {
    auto l = std::make_unique<Light>();
    l->flags = 0x1a;
    l->photons = 3000000;  // 300 at 100 units
    l->origin = Vec3(x, 0, 100);
    l->color = Vec3(1, 1, 1);
    return l;
  };
  const auto first = light(0), second = light(0);
  TraceWork work;
  work.lights = {first.get(), second.get()};
  Vec3 color;
  LightSample({0, 0, 0}, {0, 0, 1}, nullptr, color, false, false, work);
  EXPECT_FLOAT_EQ(color[0], 600.0f);
  lightSettings.cheap = true;
  LightSample({0, 0, 0}, {0, 0, 1}, nullptr, color, false, false, work);
  // The first light already brings the sum to 300, past 255, so the second is not added.
  EXPECT_FLOAT_EQ(color[0], 300.0f);
  lightSettings.cheap = false;

  // A texel already at (250, 10, 10) that receives (20, 20, 20) during a bounce.
  const int floor = FloorUnderALight(1, 1, "\"spawnflags\" \"1\"\n\"light\" \"26.6667\"\n");
  Light* lamp = lightSources.lights;
  // The sample stands 1 unit above the floor, so a lamp at 101 is 100 units away and gives 200000
  // / (100 x 100) = 20 per channel. SetupEnvelopes has to run again after these changes, or the
  // lamp would keep the envelope of its old origin; the flags go into createdFlags because that is
  // what a repeated setup works from.
  lamp->origin = Vec3(0, 0, 101);
  lamp->photons = 200000;
  lamp->createdFlags = 0x1a;
  SetupEnvelopes(false, false);
  // A page is 128 texels wide with 3 bytes to a texel; this is texel (5, 7), the single one of
  // this floor.
  uint8_t* texel = bsp.lightBytes + (7 * 128 + 5) * 3;
  texel[0] = 250;
  texel[1] = texel[2] = 10;
  lightSettings.bouncing = true;
  TraceSurface(floor);
  // 250 + 20 = 270 stops at 255 while the other channels keep their full 30. Scaling by the
  // largest channel, as ColorToBytes does, would have brought them down to 28.
  EXPECT_EQ(texel[0], 255);
  EXPECT_EQ(texel[1], 30);
  EXPECT_EQ(texel[2], 30);
}

TEST_F(Lightmaps, VertexLitSurfacesGetColoursAndNoTexels) {
  const int floor = FloorUnderALight();
  // Page -3 gives colours at the vertices, page -1 neither colours nor texels. Both passes must
  // come before the lightmapped trace at the end, since they expect the whole page to be zero.
  for (int page : {-3, -1}) {
    SCOPED_TRACE(page);
    bsp.drawSurfaces[floor].lmIndex = page;
    const BspDrawSurface& s = bsp.drawSurfaces[floor];
    // 7 is a marker: a vertex that still holds it was not written.
    for (int v = 0; v < s.vertCount; v++) bsp.drawVerts[s.vertStart + v].color[0] = 7;
    TraceSurface(floor);
    for (int i = 0; i < bsp.lightBytesSize; i++) ASSERT_EQ(bsp.lightBytes[i], 0);
    for (int v = 0; v < s.vertCount; v++) {
      const uint8_t c = bsp.drawVerts[s.vertStart + v].color[0];
      if (page == -3)
        EXPECT_GT(c, 7);
      else
        EXPECT_EQ(c, 7);
    }
  }
  // -novertex leaves a lightmapped surface's vertices alone.
  bsp.drawSurfaces[floor].lmIndex = 0;
  lightSettings.novertex = true;
  TraceSurface(floor);
  // The 7 left from the pass with page -1 is still there, while the texel checked next has been
  // lit.
  EXPECT_EQ(bsp.drawVerts[bsp.drawSurfaces[floor].vertStart].color[0], 7);
  EXPECT_GT(Texel(0, 6, 8)[0], 0);
}

TEST_F(Lightmaps, RectanglesOutsideTheirPageAndBadPatchesAreRefusedByName) {
  const int floor = FloorUnderALight();
  struct Case {
    int page, left, top, width, height;
    const char* message;
  };
  // Column 126 plus 3 texels ends at 129, past the 128 of a page. A side longer than a page gets
  // its own message instead of the one about the rectangle.
  const Case cases[] = {
      {0, 126, 0, 3, 3, "Draw surface 0: its lightmap of 3 x 3 texels at (126, 0) of page 0 does not lie within the "
                        "1 lightmap pages of the level"},
      {0, 0, 127, 3, 3, "Draw surface 0: its lightmap of 3 x 3 texels at (0, 127) of page 0 does not lie within the "
                        "1 lightmap pages of the level"},
      {0, -1, 0, 3, 3, "Draw surface 0: its lightmap of 3 x 3 texels at (-1, 0) of page 0 does not lie within the 1 "
                       "lightmap pages of the level"},
      {0, 0, 0, 0, 3, "Draw surface 0: its lightmap of 0 x 3 texels at (0, 0) of page 0 does not lie within the 1 "
                      "lightmap pages of the level"},
      {0, 0, 0, 129, 3, "Lightmap dimensions exceeded: (129 > 128 || 3 > 128)"},
  };
  for (const Case& c : cases) {
    BspDrawSurface& s = bsp.drawSurfaces[floor];
    s.lmIndex = c.page;
    s.lmLeft = c.left;
    s.lmTop = c.top;
    s.lmWidth = c.width;
    s.lmHeight = c.height;
    EXPECT_EQ(ErrorOf(CheckLightSurfaces), c.message);
    // The lambda captures nothing, so it names the floor by its index, 0. Tracing makes the same
    // check for itself and must fail with the same text.
    EXPECT_EQ(ErrorOf([] { TraceSurface(0); }), c.message);
  }
  // A page beyond the lump, for a level whose pages were counted before.
  bsp.drawSurfaces[floor] = BspDrawSurface(bsp.drawSurfaces[floor]);
  bsp.drawSurfaces[floor].lmLeft = bsp.drawSurfaces[floor].lmTop = 0;
  bsp.drawSurfaces[floor].lmWidth = bsp.drawSurfaces[floor].lmHeight = 3;
  // The level has page 0 alone, so page 1 is the first one past the end.
  bsp.drawSurfaces[floor].lmIndex = 1;
  EXPECT_EQ(ErrorOf([] { TraceSurface(0); }),
            "Draw surface 0: its lightmap of 3 x 3 texels at (0, 0) of page 1 does not lie within the 1 lightmap pages "
            "of the level");

  struct PatchCase {
    int columns, rows, verts;
  };
  // The first three have the right number of vertexes, such as 4 x 3 = 12, so that just a side is
  // wrong: even, below 3, above 127. The last has good sides but 8 vertexes for 9 points.
  for (const PatchCase& c : {PatchCase{4, 3, 12}, PatchCase{1, 9, 9}, PatchCase{129, 3, 387}, PatchCase{3, 3, 8}}) {
    BspDrawSurface& s = bsp.drawSurfaces[floor];
    s.kind = KIND_PATCH;
    s.lmIndex = -1;
    s.patchColumns = c.columns;
    s.patchRows = c.rows;
    s.vertCount = c.verts;
    // 400 vertexes cover the largest case, 387, which keeps the range check below from firing in
    // place of the patch check.
    AllocDrawVerts(400);
    EXPECT_EQ(ErrorOf(CheckLightSurfaces),
              FormatString("Draw surface 0 is a patch of %i x %i control points with %i vertexes; each side must be "
                           "odd, 3 to 127, and the vertexes one per point",
                           c.columns, c.rows, c.verts));
  }
  // The surface is still a 3 x 3 patch, and 500 vertexes break the patch rule as well. The text
  // expected here shows that the range is checked first.
  bsp.drawSurfaces[floor].vertCount = 500;
  EXPECT_EQ(ErrorOf(CheckLightSurfaces), "Draw surface 0 uses vertexes 0 to 499, outside the 400 of the level");
  // A range whose end lies past the largest int is named whole.
  bsp.drawSurfaces[floor].vertStart = 2147483647;
  bsp.drawSurfaces[floor].vertCount = 5;
  EXPECT_EQ(ErrorOf(CheckLightSurfaces),
            "Draw surface 0 uses vertexes 2147483647 to 2147483651, outside the 400 of the level");
  bsp.drawSurfaces[floor].vertStart = 0;
  bsp.drawSurfaces[floor].vertCount = 4;
  bsp.drawSurfaces[floor].kind = KIND_PLANAR;
  // The range is valid again and the surface is no longer a patch, so the check gets as far as the
  // positions.
  bsp.drawVerts[2].position[1] = INFINITY;
  EXPECT_EQ(ErrorOf(CheckLightSurfaces), "Draw surface 0: vertex 2 holds a number that is not finite");
}

TEST_F(Lightmaps, DarkVerticesTakeTheTexelsAroundThemAndNoTexelLeavesThemAlone) {
  const int floor = FloorUnderALight();
  BspDrawSurface& s = bsp.drawSurfaces[floor];
  // Every lightmap coordinate of the floor at texel (6, 8) of page 0.
  for (int v = 0; v < s.vertCount; v++) {
    DrawVert& vert = bsp.drawVerts[s.vertStart + v];
    // The half texel aims at the texel's middle: 6.5 / 128 lands in column 6 even after a small
    // rounding error.
    vert.lightmapCoord[0] = 6.5f / 128.0f;
    vert.lightmapCoord[1] = 8.5f / 128.0f;
    // Vertex 0 is black and due for repair; the others, at 90, count as lit and must stay as they
    // are.
    vert.color[0] = vert.color[1] = vert.color[2] = static_cast<uint8_t>(v == 0 ? 0 : 90);
  }
  uint8_t* texel = bsp.lightBytes + (8 * 128 + 6) * 3;
  texel[0] = 40;
  texel[1] = 50;
  texel[2] = 60;
  lightSettings.ambientColor = Vec3(0, 0, 0);
  FixVertexLight(floor);
  EXPECT_EQ(bsp.drawVerts[s.vertStart].color[0], 40);
  EXPECT_EQ(bsp.drawVerts[s.vertStart].color[2], 60);
  EXPECT_EQ(bsp.drawVerts[s.vertStart + 1].color[0], 90);

  // Coordinates off the page find no texel: the vertex keeps its colour.
  for (float u : {-0.5f, 1.5f, NAN}) {
    for (int v = 0; v < s.vertCount; v++) {
      bsp.drawVerts[s.vertStart + v].lightmapCoord[0] = u;
      bsp.drawVerts[s.vertStart + v].color[0] = 0;
    }
    FixVertexLight(floor);
    for (int v = 0; v < s.vertCount; v++) EXPECT_EQ(bsp.drawVerts[s.vertStart + v].color[0], 0) << u;
  }
}

TEST_F(Lightmaps, CoincidentVerticesShareTheirMeanColourUnlessTheyMoveApart) {
  OpenBox({-64, -64, -16}, {128, 128, 200});
  const int a = Floor(level.Shader("floor"), 0, 0, 0, 32, 0, 0, 0, 3, 3);
  const int b = Floor(level.Shader("floor"), 32, 0, 0, 32, 0, 3, 0, 3, 3);
  const int c = Floor(level.Shader("floor"), 32, 32, 0, 32, 0, 6, 0, 3, 3);
  WorldModel({-64, -64, -16}, {128, 128, 200});
  // Surfaces 0 and 1 stay with the world, and surface 2 goes to model 1, whose entity lifts it 8
  // units. Its stored corner (32, 32) equals one of a's and one of b's, yet in the level it lies
  // above them.
  bsp.numModels = 2;
  bsp.models[0].surfaceCount = 2;
  bsp.models[1] = BspModel();
  bsp.models[1].surfaceStart = 2;
  bsp.models[1].surfaceCount = 1;
  Entities("{\n\"classname\" \"worldspawn\"\n}\n{\n\"model\" \"*1\"\n\"origin\" \"0 0 8\"\n}\n");
  PrepareRun();
  // Floor a's corner (32, 0) meets b's; c is moved by its model's origin.
  auto vertexAt = [](int surface, float x, float y) {
    // Exact comparison works because the corners are small whole numbers. It is also why the nudge
    // of va has to come after the lookups.
    const BspDrawSurface& s = bsp.drawSurfaces[surface];
    for (int v = s.vertStart; v < s.vertStart + s.vertCount; v++)
      if (bsp.drawVerts[v].position[0] == x && bsp.drawVerts[v].position[1] == y) return v;
    return -1;
  };
  const int va = vertexAt(a, 32, 0), vb = vertexAt(b, 32, 0), vb2 = vertexAt(b, 32, 32), vc = vertexAt(c, 32, 32);
  ASSERT_GE(va, 0);
  ASSERT_GE(vc, 0);
  bsp.drawVerts[va].color[0] = 100;
  bsp.drawVerts[vb].color[0] = 51;
  bsp.drawVerts[vb2].color[0] = 10;
  bsp.drawVerts[vertexAt(a, 32, 32)].color[0] = 30;
  bsp.drawVerts[vc].color[0] = 200;
  bsp.drawVerts[va].position[0] += 0.0005f;  // within the tolerance
  {
    ConsoleCapture console;
    StitchVertexLight();
    EXPECT_EQ(console.Text(), "0...1...2...3...4...5...6...7...8...9... (0)\n");
  }
  // (100 + 51) / 2 = 75.5 is cut to 75; at the other shared corner (30 + 10) / 2 = 20.
  EXPECT_EQ(bsp.drawVerts[va].color[0], 75);
  EXPECT_EQ(bsp.drawVerts[vb].color[0], 75);
  EXPECT_EQ(bsp.drawVerts[vb2].color[0], 20);
  EXPECT_EQ(bsp.drawVerts[vc].color[0], 200);
}

// The stitching as a plain scan from every vertex, for comparison.
void StitchByScan(const std::vector<int>& owner) {
  std::vector<char> done(bsp.numDrawVerts, 0);
  // Vertices of a surface without a lightmap are marked done and take no part. Those of no surface
  // stay in and count as having a zero origin.
  for (int v = 0; v < bsp.numDrawVerts; v++)
    if (owner[v] < 0 || bsp.drawSurfaces[owner[v]].lmIndex < 0) done[v] = owner[v] >= 0;
  // A vertex that lies nowhere is left alone.
  for (int v = 0; v < bsp.numDrawVerts; v++)
    for (int k = 0; k < 3; k++)
      if (!std::isfinite(bsp.drawVerts[v].position[k])) done[v] = 1;
  for (int r = 0; r < bsp.numDrawVerts; r++) {
    if (done[r]) continue;
    const DrawVert& ref = bsp.drawVerts[r];
    const Vec3 origin = owner[r] < 0 ? Vec3() : lightState.surfaceOrigin[owner[r]];
    std::vector<int> found;
    // A group stops at 128 members. Vertices left over are not marked done, so they form a further
    // group around the next reference.
    for (int e = r; e < bsp.numDrawVerts && found.size() < 128; e++) {
      if (done[e]) continue;
      const DrawVert& other = bsp.drawVerts[e];
      const Vec3 o = owner[e] < 0 ? Vec3() : lightState.surfaceOrigin[owner[e]];
      if (!Vec3NearlyEqual({other.position[0], other.position[1], other.position[2]},
                           {ref.position[0], ref.position[1], ref.position[2]}) ||
          !Vec3NearlyEqual({other.normal[0], other.normal[1], other.normal[2]},
                           {ref.normal[0], ref.normal[1], ref.normal[2]}) ||
          o[0] != origin[0] || o[1] != origin[1] || o[2] != origin[2])
        continue;
      found.push_back(e);
    }
    Vec3 sum;
    for (int e : found) {
      // A marked vertex is not gathered again, so a colour that has been averaged does not enter a
      // second mean.
      done[e] = 1;
      for (int c = 0; c < 3; c++) sum[c] += static_cast<float>(bsp.drawVerts[e].color[c]);
    }
    if (found.size() <= 1) continue;
    Vec3Scale(sum, 1.0f / static_cast<float>(found.size()), sum);
    uint8_t bytes[3];
    ColorToBytes(sum, bytes);
    for (int e : found)
      for (int c = 0; c < 3; c++) bsp.drawVerts[e].color[c] = bytes[c];
  }
}

TEST_F(Lightmaps, StitchingByCellsMatchesAPlainScan) {
  // Vertices on a coarse lattice near the cells' sides, nudged within and
  // beyond the tolerance, some with a flipped normal, in surfaces of which
  // some have no lightmap and one is moved by its model's origin; one lattice
  // point holds more than 128 vertices.
  uint32_t seed = 12345;
  auto next = [&seed]() {
    // Unsigned arithmetic wraps by definition, so the fixed seed gives the same sequence in each
    // run. The lowest bits of such a generator repeat after few steps, so 8 of them are shifted
    // off.
    seed = seed * 1103515245u + 12345u;
    return (seed >> 8) & 0xffff;
  };
  const int surfaces = 40, perSurface = 60;
  AllocDrawSurfaces(surfaces);
  AllocDrawVerts(surfaces * perSurface + 200);
  std::vector<int> owner(bsp.numDrawVerts, -1);
  const float nudges[] = {0.0f, 0.0004f, -0.0009f, 0.0015f, 0.5f};
  for (int n = 0; n < surfaces; n++) {
    BspDrawSurface& s = bsp.drawSurfaces[n];
    s.vertStart = n * perSurface;
    s.vertCount = perSurface;
    // Surfaces 3, 10, 17, 24, 31 and 38 get no lightmap.
    s.lmIndex = n % 7 == 3 ? -3 : 0;
    for (int v = 0; v < perSurface; v++) {
      DrawVert& d = bsp.drawVerts[s.vertStart + v];
      // Coordinates come out near -0.5, 3.5, 7.5 and 11.5, and the nudge of 0.5 moves them onto
      // multiples of 4. The 2400 vertices share 4 x 4 x 4 = 64 lattice points, about 37 to each
      // before the nudge, so many coincide.
      for (int k = 0; k < 3; k++)
        d.position[k] = static_cast<float>(4 * (next() % 4)) - 0.5f + nudges[next() % 5];
      d.normal[2] = next() % 6 ? 1.0f : -1.0f;
      for (int c = 0; c < 3; c++) d.color[c] = static_cast<uint8_t>(next());
      owner[s.vertStart + v] = n;
    }
  }
  // These 200 keep the owner -1. Two are made non-finite below, and the 198 left are more than one
  // group of 128 can hold.
  for (int v = surfaces * perSurface; v < bsp.numDrawVerts; v++) {
    bsp.drawVerts[v].position[0] = 3.5f;
    bsp.drawVerts[v].normal[2] = 1.0f;
    bsp.drawVerts[v].color[0] = static_cast<uint8_t>(v);
  }
  // Vertices that no surface uses are not checked, and may hold anything.
  bsp.drawVerts[surfaces * perSurface + 7].position[1] = NAN;
  bsp.drawVerts[surfaces * perSurface + 8].position[2] = -INFINITY;
  // The tables must exist before an origin can be set in them. Surface 5 has a lightmap, so it
  // takes part, but its vertices may be joined with each other alone.
  AllocateSurfaceTables();
  lightState.surfaceOrigin[5] = Vec3(0, 0, 8);
  std::vector<DrawVert> before(bsp.drawVerts, bsp.drawVerts + bsp.numDrawVerts);
  StitchByScan(owner);
  std::vector<DrawVert> expected(bsp.drawVerts, bsp.drawVerts + bsp.numDrawVerts);
  // Both methods must start from the same colours, so the result of the scan is kept and the
  // original is put back.
  std::copy(before.begin(), before.end(), bsp.drawVerts);
  {
    ConsoleCapture console;
    StitchVertexLight();
  }
  int changed = 0;
  for (int v = 0; v < bsp.numDrawVerts; v++) {
    for (int c = 0; c < 4; c++) ASSERT_EQ(bsp.drawVerts[v].color[c], expected[v].color[c]) << v;
    changed += bsp.drawVerts[v].color[0] != before[v].color[0];
  }
  // Without this the test would also pass if neither method stitched anything.
  EXPECT_GT(changed, 100);
}

TEST_F(Lightmaps, BrushModelVerticesAreLitWhereTheirOriginPutsThem) {
  // The model's floor lies in the box's solid floor until its origin lifts it 24 units.
  OpenBox({-64, -64, 0}, {128, 128, 200});
  Floor(level.Shader("floor"), 0, 0, -16, 32, 0, 0, 0, 3, 3);
  WorldModel({-64, -64, 0}, {128, 128, 200});
  bsp.numModels = 2;
  bsp.models[0].surfaceCount = 0;
  bsp.models[1] = BspModel();
  bsp.models[1].surfaceCount = 1;
  Entities("{\n\"classname\" \"worldspawn\"\n}\n{\n\"model\" \"*1\"\n\"origin\" \"0 0 24\"\n}\n{\n\"classname\" "
           "\"light\"\n\"origin\" \"16 16 100\"\n\"spawnflags\" \"1\"\n}\n");
  // PrepareRun has to follow the entities, as the model's origin comes from their text. The floor
  // then lies at -16 + 24 = 8, in the open below the lamp at 100.
  PrepareRun();
  MakeEntityLights();
  SetupEnvelopes(false, false);
  TraceSurface(0);
  const BspDrawSurface& s = bsp.drawSurfaces[0];
  for (int v = 0; v < s.vertCount; v++) EXPECT_GT(bsp.drawVerts[s.vertStart + v].color[0], 0) << v;
  EXPECT_GT(Texel(0, 1, 1)[0], 0);
}

}  // namespace
