// End-to-end -light runs on small compiled levels: where the light falls,
// what shadows it, the light sources of every kind, the switches, and the
// same level bytes at every thread count.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "formats/bspfile.h"
#include "map_text.h"
#include "test_support.h"

namespace {

// The map text names these shaders without the "textures/" prefix. The grate and redglass entries
// go with the images of the same name from WriteGame, whose alpha and colour decide what light
// passes.
const char* const shaderScript =
    "textures/base/wall\n{\n}\n"
    "textures/base/glow\n{\nbrask_surfacelight 400\nbrask_lightrgb 1 1 1\n}\n"
    "textures/base/sky\n{\nsurfaceparm sky\nsurfaceparm noimpact\nbrask_sun 1 1 1 200 30 60\n}\n"
    "textures/base/dots\n{\nsurfaceparm pointlight\n}\n"
    "textures/base/grate\n{\nsurfaceparm trans\nsurfaceparm alphashadow\n}\n"
    "textures/base/redglass\n{\nsurfaceparm trans\nsurfaceparm lightfilter\n}\n"
    "textures/base/glass\n{\nsurfaceparm trans\n}\n";

// An uncompressed 32-bit TGA of one colour, rows from the top.
std::string TgaOfColour(int size, uint8_t r, uint8_t g, uint8_t b, uint8_t a) {
  // A TGA header is 18 bytes, and what stays zero means no image id and no colour map. Type 2 is
  // uncompressed true colour, sizes are stored low byte first, and 0x28 combines 8 alpha bits with
  // the top-left origin. A size of 8 gives 18 + 8 x 8 x 4 = 274 bytes.
  std::string tga(18, '\0');
  tga[2] = 2;
  tga[12] = static_cast<char>(size & 0xff);
  tga[13] = static_cast<char>(size >> 8);
  tga[14] = static_cast<char>(size & 0xff);
  tga[15] = static_cast<char>(size >> 8);
  tga[16] = 32;
  tga[17] = 0x28;
  for (int i = 0; i < size * size; i++) {
    // TGA stores the channels as blue, green, red, alpha.
    tga += static_cast<char>(b);
    tga += static_cast<char>(g);
    tga += static_cast<char>(r);
    tga += static_cast<char>(a);
  }
  return tga;
}

void WriteGame(const TempDir& dir) {
  WriteFile(dir.File("game/baseorl/scripts/shaderlist.txt"), "base\n");
  WriteFile(dir.File("game/baseorl/scripts/base.shader"), shaderScript);
  WriteFile(dir.File("game/baseorl/textures/base/grate.tga"), TgaOfColour(8, 255, 255, 255, 128));
  WriteFile(dir.File("game/baseorl/textures/base/redglass.tga"), TgaOfColour(8, 255, 0, 0, 255));
}

// A closed room of 16-unit slabs around the inside box; the ceiling's shader may differ.
std::string RoomBrushes(const Box& inside, const char* ceiling = "base/wall", const char* floor = "base/wall") {
  // Uses just the corners of inside, not its shader. Floor and ceiling overhang by 16 units, the X
  // walls take the corners and the Y walls fit between them, so the room is sealed without
  // overlaps. For bigRoom the floor slab runs from (-8, -8, -16) to (520, 520, 0).
  const int* a = inside.mins;
  const int* b = inside.maxs;
  std::string text;
  text += BrushText(Box{{a[0] - 16, a[1] - 16, a[2] - 16}, {b[0] + 16, b[1] + 16, a[2]}, floor});
  text += BrushText(Box{{a[0] - 16, a[1] - 16, b[2]}, {b[0] + 16, b[1] + 16, b[2] + 16}, ceiling});
  text += BrushText(Box{{a[0] - 16, a[1] - 16, a[2]}, {a[0], b[1] + 16, b[2]}});
  text += BrushText(Box{{b[0], a[1] - 16, a[2]}, {b[0] + 16, b[1] + 16, b[2]}});
  text += BrushText(Box{{a[0], a[1] - 16, a[2]}, {b[0], a[1], b[2]}});
  text += BrushText(Box{{a[0], b[1], a[2]}, {b[0], b[1] + 16, b[2]}});
  return text;
}

// The pairs must end in a newline, or the closing brace would share the last key's line.
std::string Entity(const std::string& pairs) { return "{\n" + pairs + "}\n"; }

std::string LightEntity(float x, float y, float z, const std::string& more = "") {
  // The extra keys follow the origin and need their own newlines. %g prints 128 as "128", without
  // decimals.
  return Entity(FormatString("\"classname\" \"light\"\n\"origin\" \"%g %g %g\"\n", x, y, z) + more);
}

// The player start at (40, 40, 40) has to lie inside the room of whatever level is built, or the
// compile finds no enclosed space around it. World keys go ahead of the brushes in the first
// entity.
std::string Level(const std::string& worldBrushes, const std::string& entities, const std::string& worldKeys = "") {
  return "{\n\"classname\" \"worldspawn\"\n" + worldKeys + worldBrushes + "}\n" +
         Entity("\"classname\" \"info_player_start\"\n\"origin\" \"40 40 40\"\n") + entities;
}

// Fixture for the usual order: Build compiles and vises a map once, Lit lights a copy of it as
// often as the test wants, and SurfaceAt and TexelAt then look into the result. That result lives
// in the global bsp, which Lit replaces, so surface references and pointers from before a call
// must not be used after it.
class LightE2E : public ::testing::Test {
 protected:
  void SetUp() override { WriteGame(dir); }
  // The level is global and outlives the fixture, so it is cleared for the next test.
  void TearDown() override { ResetBspFile(); }

  CommandResult Run(const std::vector<std::string>& arguments) {
    std::vector<std::string> all = {"-fs_basepath", dir.File("game")};
    all.insert(all.end(), arguments.begin(), arguments.end());
    return RunBrask(all, dir.path());
  }

  // Compiles and vises the map; leaves room.bsp unlit and keeps a copy.
  void Build(const std::string& map) {
    WriteFile(dir.File("room.map"), map);
    CommandResult compile = Run({"room"});
    ASSERT_EQ(compile.exitCode, 0) << compile.output;
    CommandResult vis = Run({"-vis", "room"});
    ASSERT_EQ(vis.exitCode, 0) << vis.output;
    // Taken after -vis, so the copy holds the visibility data as well.
    unlit = ReadFile(dir.File("room.bsp"));
  }

  // Lights a fresh copy of the unlit level and reads the result.
  CommandResult Lit(std::vector<std::string> switches = {}, bool read = true) {
    // Lighting overwrites room.bsp in place. Restoring the unlit bytes first keeps one run's light
    // and vertex colours out of the next.
    WriteFile(dir.File("room.bsp"), unlit);
    // With the prefix from Run the command becomes -fs_basepath, the game directory, -light, the
    // switches, room.
    switches.insert(switches.begin(), "-light");
    switches.push_back("room");
    CommandResult run = Run(switches);
    // A failed run, or one with read off, leaves bsp as it was. The tests that compare file bytes
    // or console text pass false.
    if (read && run.exitCode == 0) {
      ResetBspFile();
      ReadBspFile(dir.File("room.bsp"));
    }
    return run;
  }

  // The planar surface whose lightmap plane faces the normal and holds the point.
  int SurfaceAt(float x, float y, float z, int axis = 2, float sign = 1.0f) const {
    // Returns the first match in surface order, or -1, so callers check the index before using it.
    for (int i = 0; i < bsp.numDrawSurfaces; i++) {
      const BspDrawSurface& s = bsp.drawSurfaces[i];
      // The exact comparison works because the floors and ceilings looked for are axis-aligned,
      // with a normal component of exactly 1 or -1. A negative lmIndex means the surface has no
      // lightmap texels to read.
      if (s.kind != KIND_PLANAR || s.lmIndex < 0 || s.lmVectors[2][axis] != sign) continue;
      float mins[3] = {1e9f, 1e9f, 1e9f}, maxs[3] = {-1e9f, -1e9f, -1e9f};
      for (int v = 0; v < s.vertCount; v++)
        for (int k = 0; k < 3; k++) {
          // Tests against the bounding box of the vertices, not the outline, so a point in a notch
          // of the surface would match too.
          mins[k] = std::fmin(mins[k], bsp.drawVerts[s.vertStart + v].position[k]);
          maxs[k] = std::fmax(maxs[k], bsp.drawVerts[s.vertStart + v].position[k]);
        }
      const float p[3] = {x, y, z};
      bool inside = true;
      for (int k = 0; k < 3; k++)
        if (p[k] < mins[k] - 0.5f || p[k] > maxs[k] + 0.5f) inside = false;
      if (inside) return i;
    }
    return -1;
  }

  // Texel (x, y) of a surface's lightmap.
  static const uint8_t* Texel(int surface, int x, int y) {
    const BspDrawSurface& s = bsp.drawSurfaces[surface];
    // Pages are 128 x 128 texels of 3 bytes, stored one after another. Page 1, top 2, left 5 and
    // texel (1, 3) give ((128 + 2 + 3) x 128 + 5 + 1) x 3 = 51090. Nothing is checked here: the
    // surface needs an lmIndex of 0 or more and the texel must lie within its lightmap.
    return bsp.lightBytes + ((static_cast<size_t>(s.lmIndex) * 128 + s.lmTop + y) * 128 + s.lmLeft + x) * 3;
  }

  // The texel of a planar surface nearest a world point on it.
  static const uint8_t* TexelAt(int surface, float x, float y, float z) {
    const BspDrawSurface& s = bsp.drawSurfaces[surface];
    const float p[3] = {x - s.lmOrigin[0], y - s.lmOrigin[1], z - s.lmOrigin[2]};
    int t[2];
    for (int r = 0; r < 2; r++) {
      // The first two lightmap vectors are the world steps from one texel to the next. Projecting
      // on a step and dividing by its squared length gives a count of steps: an offset of 128
      // along a step of 16 is 128 x 16 / 256 = 8.
      const float* v = s.lmVectors[r];
      const float len2 = v[0] * v[0] + v[1] * v[1] + v[2] * v[2];
      t[r] = static_cast<int>(std::lround((p[0] * v[0] + p[1] * v[1] + p[2] * v[2]) / len2));
    }
    return Texel(surface, t[0], t[1]);
  }

  // Brightness as the sum of the three channels, from 0 to 765.
  static int Sum(const uint8_t* t) { return t[0] + t[1] + t[2]; }

  static bool AllPagesBlack() {
    for (int i = 0; i < bsp.lightBytesSize; i++)
      if (bsp.lightBytes[i]) return false;
    return true;
  }

  TempDir dir;
  std::string unlit;
};

// The console without the seconds each phase took (" (12)\n" becomes "\n").
std::string WithoutSeconds(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); i++) {
    if (text[i] == ' ' && i + 1 < text.size() && text[i + 1] == '(') {
      size_t j = i + 2;
      while (j < text.size() && std::isdigit(static_cast<unsigned char>(text[j]))) j++;
      // Needs at least one digit and a line end after the bracket, so text such as " (bounce 1 of
      // 2)" stays.
      if (j > i + 2 && j + 1 < text.size() && text[j] == ')' && text[j + 1] == '\n') {
        // Leaves i on the closing bracket. The loop's own step then moves on to the newline, which
        // is kept.
        i = j;
        continue;
      }
    }
    out += text[i];
  }
  return out;
}

// The sides lie 8 units off the 16-unit texel grid. Column 0 of the floor's lightmap is therefore
// at x 0, inside the wall, and column 1 at x 16, inside the room.
const Box bigRoom{{8, 8, 0}, {504, 504, 256}};

TEST_F(LightE2E, PointLightBrightensTheFloorTowardsItAndFillsTexelsInSolid) {
  Build(Level(RoomBrushes(bigRoom), LightEntity(128, 128, 64, "\"spawnflags\" \"1\"\n")));
  CommandResult run = Lit({"-threads", "1"});
  ASSERT_EQ(run.exitCode, 0) << run.output;
  EXPECT_NE(run.output.find("----- Lighting ----\n"), std::string::npos);
  EXPECT_NE(run.output.find("1 point lights\n"), std::string::npos);
  EXPECT_NE(run.output.find("\n*** Light process duration: "), std::string::npos);
  EXPECT_TRUE(IsWellFormedXml(dir.File("LightLOG.xml")));
  const int floor = SurfaceAt(256, 256, 0);
  ASSERT_GE(floor, 0);
  const BspDrawSurface& s = bsp.drawSurfaces[floor];
  // The floor snaps to whole texels, so its first column and row lie in the walls.
  ASSERT_EQ(s.lmOrigin[0], 0.0f);
  // Starts above the largest possible sum of 765, so the first texel passes.
  int previous = 1000;
  // Walks the row at y 128 away from the light: column 8 is x 128, straight below it, so
  // brightness may not rise from there on. The last column is left out because it lies in the
  // wall.
  for (int x = 8; x < LightmapWidthOf(s) - 1; x++) {
    const int value = Sum(TexelAt(floor, 16.0f * static_cast<float>(x), 128, 0));
    EXPECT_LE(value, previous) << "x " << x;
    previous = value;
  }
  EXPECT_GT(Sum(TexelAt(floor, 128, 128, 0)), 3 * Sum(TexelAt(floor, 480, 480, 0)));
  // Texels in the wall take their lit neighbours' light instead of staying black.
  const uint8_t* inWall = Texel(floor, 0, 8);
  const uint8_t* inside = Texel(floor, 1, 8);
  // Columns 0 and 1 of row 8 are neighbours across the wall's face, so the filled texel should be
  // close to the lit one. The fixed 3 allows for rounding when the values are small.
  EXPECT_GT(Sum(inWall), 0);
  EXPECT_NEAR(Sum(inWall), Sum(inside), Sum(inside) / 4 + 3);
  const size_t occluded = run.output.find(" occluded samples\n");
  ASSERT_NE(occluded, std::string::npos);
  // Steps back to the start of the line that holds the text and reads the number there; stoi skips
  // the padding in front of it.
  EXPECT_GT(std::stoi(run.output.substr(run.output.rfind('\n', occluded) + 1)), 0);
}

TEST_F(LightE2E, LinearAndInverseSquareLightsMatchTheirFalloffTexelByTexel) {
  // With the game's spawnflag variant 1, spawnflags 0 makes a linear light and 1 an inverse-square one.
  struct Case {
    const char* spawnflags;
    bool linear;
  };
  for (const Case& c : {Case{"0", true}, Case{"1", false}}) {
    SCOPED_TRACE(c.spawnflags);
    Build(Level(RoomBrushes(bigRoom), LightEntity(256, 256, 100, FormatString("\"spawnflags\" \"%s\"\n", c.spawnflags))));
    // Tracing is off, so the texels hold the bare falloff without shadows.
    ASSERT_EQ(Lit({"-notrace", "-threads", "1"}).exitCode, 0);
    const int floor = SurfaceAt(256, 256, 0);
    ASSERT_GE(floor, 0);
    const BspDrawSurface& s = bsp.drawSurfaces[floor];
    for (int x = 2; x < LightmapWidthOf(s) - 2; x += 3) {
      const float px = s.lmOrigin[0] + static_cast<float>(x) * s.lmVectors[0][0];
      const float py = s.lmOrigin[1] + 8.0f * s.lmVectors[1][1];
      // The light is at height 100 and the expected values are taken 1 unit above the floor.
      const float dz = 100.0f - 1.0f;
      const float dist = std::sqrt((256 - px) * (256 - px) + (256 - py) * (256 - py) + dz * dz);
      // At 16-unit texels from origin 0, column 14 of row 8 is (224, 128), about 165 units from
      // the light. The linear light gives 281.25 - 165 = 116, without an angle term. The other
      // gives 2250000 / 27209 x 99 / 165, about 50.
      float expected = c.linear ? 2250000.0f * 0.000125f - dist : 2250000.0f / (dist * dist) * (dz / dist);
      expected = std::fmax(0.0f, std::fmin(255.0f, expected));
      // A contribution of 1 or less is expected to count as no light at all, not as a faint one.
      if (expected <= 1.0f) expected = 0.0f;
      EXPECT_NEAR(Texel(floor, x, 8)[0], expected, 1.5f) << "x " << x;
    }
  }
}

TEST_F(LightE2E, SpotLightLightsItsConeAndAMissingTargetLeavesAPointLight) {
  const std::string spot = LightEntity(256, 256, 200, "\"target\" \"down\"\n\"radius\" \"48\"\n\"spawnflags\" \"1\"\n");
  Build(Level(RoomBrushes(bigRoom), spot + Entity("\"classname\" \"info_null\"\n\"targetname\" \"down\"\n\"origin\" "
                                                  "\"256 256 0\"\n")));
  CommandResult run = Lit({"-threads", "1"});
  ASSERT_EQ(run.exitCode, 0) << run.output;
  EXPECT_EQ(run.output.find("missing target"), std::string::npos);
  int floor = SurfaceAt(256, 256, 0);
  ASSERT_GE(floor, 0);
  // The cone's radius on the floor is about (48 + 16) / 200 x 199.
  EXPECT_GT(Sum(TexelAt(floor, 256, 256, 0)), 0);
  // This point is 32 units from the cone's axis and so inside the radius of about 64. The two
  // below it are 96 and 181 units away and must stay black.
  EXPECT_GT(Sum(TexelAt(floor, 288, 256, 0)), 0);
  EXPECT_EQ(Sum(TexelAt(floor, 352, 256, 0)), 0);
  EXPECT_EQ(Sum(TexelAt(floor, 128, 128, 0)), 0);

  Build(Level(RoomBrushes(bigRoom), LightEntity(256, 256, 200, "\"target\" \"nowhere\"\n\"spawnflags\" \"1\"\n")));
  run = Lit({"-threads", "1"});
  ASSERT_EQ(run.exitCode, 0) << run.output;
  EXPECT_NE(run.output.find("WARNING: Light at (256 256 200) has missing target\n"), std::string::npos) << run.output;
  floor = SurfaceAt(256, 256, 0);
  // The same point was black under the spotlight. Light here shows that the entity now shines in
  // all directions.
  EXPECT_GT(Sum(TexelAt(floor, 128, 128, 0)), 0);
}

TEST_F(LightE2E, EmittingFloorsMakeSubdividedAreaLightsAndABacksplash) {
  struct Case {
    int size;
    const char* areaLights;
    const char* totalLights;
  };
  // The large floor is cut into 16 area lights, and the total shows nothing beyond them. The small
  // floor stays in one piece, and its total is one higher than its area lights.
  for (const Case& c : {Case{2000, "16 area lights\n", "16 total lights\n"}, Case{900, "1 area lights\n", "2 total lights\n"}}) {
    SCOPED_TRACE(c.size);
    const Box room{{0, 0, 0}, {c.size, c.size, 256}};
    Build(Level(RoomBrushes(room, "base/wall", "base/glow"), ""));
    CommandResult run = Lit({"-threads", "1"});
    ASSERT_EQ(run.exitCode, 0) << run.output;
    EXPECT_NE(run.output.find("        1 light emitting surfaces\n"), std::string::npos) << run.output;
    EXPECT_NE(run.output.find(c.areaLights), std::string::npos) << run.output;
    EXPECT_NE(run.output.find(c.totalLights), std::string::npos) << run.output;
    // The glowing floor lights the ceiling.
    const int ceiling = SurfaceAt(static_cast<float>(c.size / 2), static_cast<float>(c.size / 2), 256, 2, -1.0f);
    ASSERT_GE(ceiling, 0);
    EXPECT_GT(Sum(TexelAt(ceiling, static_cast<float>(c.size / 2), static_cast<float>(c.size / 2), 256)), 30);
  }
}

TEST_F(LightE2E, SunShinesThroughTheSkyButNotThroughARoof) {
  // The roof covers the west half of the room at mid height.
  const std::string roof = BrushText(Box{{8, 8, 120}, {256, 504, 136}});
  Build(Level(RoomBrushes(bigRoom, "base/sky") + roof, ""));
  CommandResult run = Lit({"-threads", "1"});
  ASSERT_EQ(run.exitCode, 0) << run.output;
  const int floor = SurfaceAt(400, 256, 0);
  ASSERT_GE(floor, 0);
  // The sun stands high in the east-north-east: the east wall shades the floor beside it.
  EXPECT_GT(Sum(TexelAt(floor, 300, 100, 0)), 200);
  EXPECT_EQ(Sum(TexelAt(floor, 480, 100, 0)), 0);
  EXPECT_EQ(Sum(TexelAt(floor, 64, 300, 0)), 0);
  // The roof's upper face is in the sun too.
  const int roofTop = SurfaceAt(128, 256, 136);
  ASSERT_GE(roofTop, 0);
  EXPECT_GT(Sum(TexelAt(roofTop, 128, 256, 136)), 60);
}

TEST_F(LightE2E, AlphaShadowDimsAndLightFilterTintsTheLight) {
  struct Case {
    const char* shader;
    double redRatio;  // against the same level with clear glass
    double greenRatio;
  };
  // The light crosses the top and the bottom face of the pane: alpha 128 lets
  // (127/255)^2 through, a red filter only red.
  const Case cases[] = {{"base/glass", 1.0, 1.0}, {"base/grate", 0.248, 0.248}, {"base/redglass", 1.0, 0.0}};
  // Kept outside the loop: the clear pane is the first case and fills it, and the later cases are
  // measured against it. The order of the cases therefore matters.
  int clear[3] = {0, 0, 0};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.shader);
    const std::string pane = BrushText(Box{{192, 192, 100}, {320, 320, 104}, c.shader});
    // The light key is set so that the clear reading falls between 100 and 255. A value cut off at
    // 255 would make the ratios below meaningless.
    Build(Level(RoomBrushes(bigRoom) + pane, LightEntity(256, 256, 200, "\"spawnflags\" \"1\"\n\"light\" \"600\"\n")));
    ASSERT_EQ(Lit({"-threads", "1"}).exitCode, 0);
    const int floor = SurfaceAt(256, 256, 0);
    ASSERT_GE(floor, 0);
    const uint8_t* t = TexelAt(floor, 256, 256, 0);
    if (c.redRatio == 1.0 && c.greenRatio == 1.0) {
      for (int k = 0; k < 3; k++) clear[k] = t[k];
      ASSERT_GT(clear[0], 100);
      ASSERT_LT(clear[0], 255);
    }
    // For the grate this means about a quarter of the clear value: a clear reading of 200 would
    // become 200 x 0.248, about 50.
    EXPECT_NEAR(t[0], clear[0] * c.redRatio, 3.0);
    EXPECT_NEAR(t[1], clear[1] * c.greenRatio, 3.0);
  }
}

// A 5 x 3 patch that bows up from the floor, with texture coordinates.
std::string BumpPatch() {
  // The rows run along x from 160 to 352, the columns along y from 192 to 320. Rows 1 and 3 are
  // raised to 96 and the others stay at 8, which makes two humps. The surface does not reach its
  // control points: the top of a hump is at (8 + 2 x 96 + 8) / 4 = 52.
  std::string s = "{\npatchDef2\n{\nbase/wall\n( 5 3 0 0 0 )\n(\n";
  for (int i = 0; i < 5; i++) {
    s += "( ";
    for (int j = 0; j < 3; j++)
      s += FormatString("( %d %d %d %d %d ) ", 160 + 48 * i, 192 + 64 * j, (i == 1 || i == 3) ? 96 : 8, i, j);
    s += ")\n";
  }
  return s + ")\n}\n}\n";
}

TEST_F(LightE2E, CurvedPatchGetsALightmapAtEveryDetailSetting) {
  Build(Level(RoomBrushes(bigRoom) + BumpPatch(), LightEntity(256, 256, 200, "\"spawnflags\" \"1\"\n")));
  for (const std::vector<std::string>& switches :
       {std::vector<std::string>{}, {"-extra"}, {"-extrawide"}, {"-smooth"}, {"-patchshadows"}}) {
    SCOPED_TRACE(switches.empty() ? "default" : switches[0]);
    CommandResult run = Lit(switches);
    ASSERT_EQ(run.exitCode, 0) << run.output;
    int patch = -1;
    // A patch drawn with 6 indices is just two triangles, so it is passed over in favour of the
    // curved one.
    for (int i = 0; i < bsp.numDrawSurfaces; i++)
      if (bsp.drawSurfaces[i].kind == KIND_PATCH && bsp.drawSurfaces[i].indexCount != 6) patch = i;
    ASSERT_GE(patch, 0);
    const BspDrawSurface& s = bsp.drawSurfaces[patch];
    ASSERT_GE(s.lmIndex, 0);
    const int w = LightmapWidthOf(s), h = s.lmHeight;
    int lit = 0;
    for (int y = 0; y < h; y++)
      for (int x = 0; x < w; x++) lit += Sum(Texel(patch, x, y)) > 0;
    // Edge texels may stay dark, so three quarters of the lightmap is enough.
    EXPECT_GT(lit, w * h * 3 / 4);
    // The crest faces the light and is brighter than the foot of the curve.
    EXPECT_GT(Sum(Texel(patch, w / 4, h / 2)), Sum(Texel(patch, 0, h / 2)));
  }
}

TEST_F(LightE2E, BrushModelWithAnOriginIsLitWhereItStands) {
  // A box in a far corner; the light stands beside it. The compile moves the
  // model's vertices by -origin, the lighting moves them back.
  const std::string model = "{\n\"classname\" \"func_door\"\n\"origin\" \"400 400 32\"\n" +
                            BrushText(Box{{368, 368, 0}, {432, 432, 64}}) + "}\n";
  // The light is 96 units above the top of the box, which is at height 64.
  Build(Level(RoomBrushes(bigRoom), model + LightEntity(400, 400, 160, "\"spawnflags\" \"1\"\n")));
  ASSERT_EQ(Lit({"-threads", "1"}).exitCode, 0);
  ASSERT_GE(bsp.numModels, 2);
  // Model 0 is the world, so the door is model 1.
  const BspModel& m = bsp.models[1];
  int top = -1;
  for (int i = m.surfaceStart; i < m.surfaceStart + m.surfaceCount; i++)
    if (bsp.drawSurfaces[i].lmVectors[2][2] == 1.0f) top = i;
  ASSERT_GE(top, 0);
  const BspDrawSurface& s = bsp.drawSurfaces[top];
  // In the file the vertices are relative to the model's origin: the top at 64 minus the origin's
  // 32 gives 32. Lighting must not leave the moved positions behind.
  EXPECT_EQ(bsp.drawVerts[s.vertStart].position[2], 32.0f);
  // Taken at their stored positions the vertices would lie around the world's origin, far from the
  // light, so bright colours show that the offset was applied.
  for (int v = 0; v < s.vertCount; v++) EXPECT_GT(bsp.drawVerts[s.vertStart + v].color[0], 100) << v;
  EXPECT_GT(Sum(Texel(top, LightmapWidthOf(s) / 2, s.lmHeight / 2)), 300);
}

TEST_F(LightE2E, PointLitSurfacesGetVertexColoursAndNoTexels) {
  Build(Level(RoomBrushes(bigRoom, "base/wall", "base/dots"), LightEntity(64, 64, 64, "\"spawnflags\" \"1\"\n")));
  CommandResult run = Lit({"-threads", "1"});
  ASSERT_EQ(run.exitCode, 0) << run.output;
  int dots = -1;
  for (int i = 0; i < bsp.numDrawSurfaces; i++)
    if (bsp.drawSurfaces[i].lmIndex == -3) dots = i;
  ASSERT_GE(dots, 0);
  // Copied as numbers because the level is reloaded twice below. The reloaded levels come from the
  // same unlit bytes, so the range still fits.
  const int vertStart = bsp.drawSurfaces[dots].vertStart, vertCount = bsp.drawSurfaces[dots].vertCount;
  ASSERT_GT(vertCount, 2);
  // The light stands near one corner: that vertex is bright, the far ones dim.
  int least = 255, most = 0;
  for (int v = vertStart; v < vertStart + vertCount; v++) {
    least = std::min<int>(least, bsp.drawVerts[v].color[0]);
    most = std::max<int>(most, bsp.drawVerts[v].color[0]);
  }
  EXPECT_GT(most, 100);
  EXPECT_LT(least, most / 4);

  // -novertex leaves every vertex colour as the compile wrote it.
  WriteFile(dir.File("room.bsp"), unlit);
  ResetBspFile();
  ReadBspFile(dir.File("room.bsp"));
  std::vector<uint8_t> before(bsp.numDrawVerts);
  for (int v = 0; v < bsp.numDrawVerts; v++) before[v] = bsp.drawVerts[v].color[0];
  ASSERT_EQ(Lit({"-novertex", "-threads", "1"}).exitCode, 0);
  for (int v = vertStart; v < vertStart + vertCount; v++) EXPECT_EQ(bsp.drawVerts[v].color[0], before[v]);
}

TEST_F(LightE2E, SwitchesChangeWhatTheRunWrites) {
  // The pillar reaches from floor to ceiling between the light at x 200 and the tested point at x
  // 420, both at y 256, so no light can pass over it.
  const std::string pillar = BrushText(Box{{300, 240, 0}, {332, 272, 256}});
  Build(Level(RoomBrushes(bigRoom) + pillar, LightEntity(200, 256, 64, "\"spawnflags\" \"1\"\n")));
  ASSERT_EQ(Lit({"-threads", "1"}).exitCode, 0);
  int floor = SurfaceAt(450, 256, 0);
  ASSERT_GE(floor, 0);
  // Behind the pillar, as seen from the light.
  EXPECT_EQ(Sum(TexelAt(floor, 420, 256, 0)), 0);
  // Copied out of bsp, since the next run replaces it. Its size is compared with the grid of the
  // -nogrid run below.
  std::vector<uint8_t> grid(reinterpret_cast<uint8_t*>(bsp.gridPoints),
                            reinterpret_cast<uint8_t*>(bsp.gridPoints + bsp.numGridPoints));
  ASSERT_GT(grid.size(), 0u);
  bool gridLit = false;
  for (uint8_t b : grid) gridLit = gridLit || b;
  EXPECT_TRUE(gridLit);
  const std::string plain = ReadFile(dir.File("room.bsp"));

  CommandResult run = Lit({"-notrace", "-threads", "1"});
  ASSERT_EQ(run.exitCode, 0);
  EXPECT_NE(run.output.find("No occlusion tracing\n"), std::string::npos);
  floor = SurfaceAt(450, 256, 0);
  // The same point behind the pillar is lit once nothing is traced.
  EXPECT_GT(Sum(TexelAt(floor, 420, 256, 0)), 0);

  run = Lit({"-nogrid", "-threads", "1"});
  ASSERT_EQ(run.exitCode, 0);
  EXPECT_NE(run.output.find("No grid lighting = true\n"), std::string::npos);
  EXPECT_EQ(run.output.find("--- Tracing Grid ---"), std::string::npos);
  // Without grid lighting the points, 8 bytes each, are still written in the same number, but
  // filled with zeros.
  EXPECT_EQ(bsp.numGridPoints * 8, static_cast<int>(grid.size()));
  for (int i = 0; i < bsp.numGridPoints * 8; i++) ASSERT_EQ(reinterpret_cast<uint8_t*>(bsp.gridPoints)[i], 0);

  run = Lit({"-border", "-threads", "1"});
  ASSERT_EQ(run.exitCode, 0);
  floor = SurfaceAt(450, 256, 0);
  const BspDrawSurface& s = bsp.drawSurfaces[floor];
  const int w = LightmapWidthOf(s), h = s.lmHeight;
  // The corners and two edge middles must be pure red.
  for (const auto& corner : {std::pair{0, 0}, {w - 1, 0}, {0, h - 1}, {w - 1, h - 1}, {w / 2, 0}, {0, h / 2}}) {
    const uint8_t* t = Texel(floor, corner.first, corner.second);
    EXPECT_EQ(t[0], 255);
    EXPECT_EQ(t[1], 0);
    EXPECT_EQ(t[2], 0);
  }
  // The light is white, so green in the middle shows that the border did not spread inwards.
  EXPECT_NE(Texel(floor, w / 2, h / 2)[1], 0);

  // -extra smooths the shadow's edge: the level differs, the light stays where it was.
  run = Lit({"-extra", "-threads", "1"});
  ASSERT_EQ(run.exitCode, 0);
  EXPECT_NE(run.output.find("Extra detail tracing\n"), std::string::npos);
  floor = SurfaceAt(450, 256, 0);
  // The flag alone would show just in the console, so the file is compared with the plain run's as
  // well.
  EXPECT_TRUE(ReadFile(dir.File("room.bsp")) != plain);
  EXPECT_GT(Sum(TexelAt(floor, 200, 300, 0)), 200);
  EXPECT_EQ(Sum(TexelAt(floor, 440, 256, 0)), 0);

  run = Lit({"-samplesize", "0", "-threads", "1"});
  ASSERT_EQ(run.exitCode, 0);
  // A sample size of 0 is raised to 1.
  EXPECT_NE(run.output.find("Lightmap sample size is 1x1 units\n"), std::string::npos);
}

TEST_F(LightE2E, SameLevelBytesAtEveryThreadCountAndOnRepeatedRuns) {
  const std::string pillar = BrushText(Box{{300, 240, 0}, {332, 272, 256}});
  const std::string pane = BrushText(Box{{64, 64, 100}, {160, 160, 104}, "base/grate"});
  // Puts the kinds of light and shadow together in one level: sky, glowing floor, pillar, alpha
  // pane, curved patch, two lights with different spawnflags, and ambient light with a colour.
  Build(Level(RoomBrushes(bigRoom, "base/sky", "base/glow") + pillar + pane + BumpPatch(),
              LightEntity(200, 256, 64) + LightEntity(400, 100, 200, "\"spawnflags\" \"1\"\n"), "\"_color\" \"1 0.5 0\"\n\"ambient\" \"8\"\n"));
  for (const std::vector<std::string>& switches :
       {std::vector<std::string>{}, {"-extrawide", "-smooth"}, {"-fast", "-cheap", "-patchshadows"}}) {
    SCOPED_TRACE(switches.empty() ? "default" : switches[0]);
    std::string first, firstConsole;
    // The repeated 15 compares two runs at the same count, where the threads may still be
    // scheduled differently.
    for (const char* threads : {"1", "8", "15", "15"}) {
      std::vector<std::string> all = switches;
      all.push_back("-threads");
      all.push_back(threads);
      all.push_back("-v");
      // The raw file is compared, so the level is not loaded.
      CommandResult run = Lit(all, false);
      ASSERT_EQ(run.exitCode, 0) << run.output;
      const std::string bytes = ReadFile(dir.File("room.bsp"));
      // Everything but the thread count line and the timing.
      std::string console = run.output.substr(run.output.find("Reading "));
      console = console.substr(0, console.find("*** Light process duration"));
      console = WithoutSeconds(console);
      // The first run, with one thread, becomes the reference for the others.
      if (first.empty()) {
        first = bytes;
        firstConsole = console;
      } else {
        EXPECT_TRUE(bytes == first) << threads;
        EXPECT_EQ(console, firstConsole) << threads;
      }
    }
  }
}

TEST_F(LightE2E, HelpBounceAndBadSwitchesEndAsTheyShould) {
  Build(Level(RoomBrushes(bigRoom), LightEntity(128, 128, 64)));
  CommandResult run = Lit({"-help"}, false);
  ASSERT_EQ(run.exitCode, 0);
  EXPECT_NE(run.output.find("---- Light help ----\nUsage: brask -light <switches> <bspfile>\n\n**** SWITCHES ****\n"
                            "-?               // Displays this help\n" +
                                std::string(76, '-') + "\n"),
            std::string::npos)
      << run.output;
  EXPECT_NE(run.output.find("-threads <n>     // Sets the number of threads used to compile the map\n" +
                            std::string(21, ' ') + "(1 for 1 CPU - default 1)\n"),
            std::string::npos);
  EXPECT_NE(run.output.find("-dump            // *Unused*\n"), std::string::npos);
  EXPECT_TRUE(IsWellFormedXml(dir.File("LightHELP.xml")));
  // Asking for help must not touch the level, even though its name is on the command line.
  EXPECT_EQ(ReadFile(dir.File("room.bsp")), unlit);

  run = Lit({"-bounce", "2"}, false);
  EXPECT_EQ(run.exitCode, 0) << run.output;
  EXPECT_NE(run.output.find("Radiosity enabled with 2 bounce(s)\n"), std::string::npos);
  EXPECT_NE(run.output.find("--- Radiosity (bounce 1 of 2) ---\n"), std::string::npos);
  EXPECT_NE(ReadFile(dir.File("room.bsp")), unlit);

  run = Lit({"-bouncegrid", "-bounce", "0", "-threads", "1"}, false);
  EXPECT_EQ(run.exitCode, 0) << run.output;
  // The grid switch has no effect when there are no bounces.
  EXPECT_EQ(run.output.find("Grid lighting with radiosity enabled"), std::string::npos);

  run = Lit({"-bright"}, false);
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_NE(run.output.find("Unknown switch: \"-bright\""), std::string::npos);
  // The switch takes the next argument, here "room", as its value, so no file name is left.
  run = Lit({"-threads"}, false);
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_NE(run.output.find("No file to process. Run with -? (or -h, -help) for help"), std::string::npos);
}

TEST(LightExampleE2E, TheReadmesFirstCommandLightsTheExampleLevel) {
  TempDir dir;
  // Works on a copy, so the files the commands write stay out of the examples directory.
  std::filesystem::copy(EXAMPLES_DIR, dir.path(), std::filesystem::copy_options::recursive);
  // The order matters: compile, vis and light build on the same halls.bsp, and -info reads the
  // finished level.
  const std::vector<std::vector<std::string>> steps = {
      {"-fs_basepath", "game", "halls"}, {"-vis", "halls"}, {"-fs_basepath", "game", "-light", "halls"}, {"-info", "halls.bsp"}};
  std::string light;
  for (const std::vector<std::string>& step : steps) {
    CommandResult run = RunBrask(step, dir.path());
    ASSERT_EQ(run.exitCode, 0) << run.output;
    // The size is checked first because the vis and info steps have just two arguments. In the
    // compile step the third one is the map name, so this keeps the lighting run's console.
    if (step.size() > 2 && step[2] == "-light") light = run.output;
  }
  EXPECT_NE(light.find("        1 light emitting surfaces\n"), std::string::npos) << light;
  EXPECT_NE(light.find("4 point lights\n1 area lights\n"), std::string::npos) << light;
  // This test has no fixture to clear the global level, so it does so before reading and again at
  // the end.
  ResetBspFile();
  ReadBspFile(dir.File("halls.bsp"));
  long long sum = 0;
  for (int i = 0; i < bsp.lightBytesSize; i++) sum += bsp.lightBytes[i];
  // A sum over the lightmap bytes well above zero shows that light reached the pages, whatever its
  // exact distribution.
  EXPECT_GT(sum, 100000);
  ResetBspFile();
}

}  // namespace
