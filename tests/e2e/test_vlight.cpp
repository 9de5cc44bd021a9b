// End-to-end -vlight runs on small compiled levels: where light goes and
// where it does not, the light kinds, translucency, patches, bounces, the
// same bytes at any thread count, and the runs that must leave the level alone.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "formats/bspfile.h"
#include "vlight_levels.h"

using namespace vlighttest;

namespace {

// The inside of the main room, shared by most levels below; the coordinates in the filters and the
// lights are chosen to fit it.
const int ROOM_MINS[3] = {0, 0, 0};
const int ROOM_MAXS[3] = {512, 256, 256};

// Two rooms behind one another split by a wall at x 256..272 with a doorway
// (y 96..160, z 0..128), and a sealed room beside them with a marker inside.
Level DoorwayLevel() {
  // The dividing wall is built from three brushes, one on each side of the doorway and one above
  // it, because a brush is convex and cannot have a hole. The sealed room begins at y 400, well
  // clear of the main room's wall at y 256.
  Level level;
  level.Room(ROOM_MINS, ROOM_MAXS);
  level.Add({{256, 0, 0}, {272, 96, 256}});
  level.Add({{256, 160, 0}, {272, 256, 256}});
  level.Add({{256, 96, 128}, {272, 160, 256}});
  const int sealedMins[3] = {0, 400, 0};
  const int sealedMaxs[3] = {256, 656, 256};
  level.Room(sealedMins, sealedMaxs);
  level.Entity("\"classname\" \"info_player_start\"\n\"origin\" \"64 64 32\"\n");
  level.Entity("\"classname\" \"info_player_deathmatch\"\n\"origin\" \"128 528 32\"\n");
  return level;
}

// The measuring helpers take no level as an argument and work on the global bsp. It has to be
// loaded again after every run whose result is to be measured, or the numbers would come from the
// state before.
void Load(const TempDir& dir, const std::string& name = "room") {
  ResetBspFile();
  ReadBspFile(dir.File(name + ".bsp"));
}

constexpr float BIG = 100000.0f;
// Floors (normal up) within an x range of the doorway level.
SurfaceFilter Floor(float x0, float x1, float y0 = -BIG, float y1 = BIG) {
  // The bounds from z -1 to 1 leave a little slack around the floor at z 0 and shut out higher
  // surfaces that also face up, such as the tops of brushes.
  return {{0, 0, 1}, {x0, y0, -1}, {x1, y1, 1}};
}

// The light stands at (128, 128) and the doorway's far edges are at x 272, y 96 and 160, so the
// beam widens by 32 units for every 144. At x 400 it covers about y 68 to 188, which leaves the
// point at y 24 in shadow.
TEST(VLightE2E, APointLightLightsItsRoomAndThroughTheDoorwayButNotBehindWallsOrTheSealedRoom) {
  TempDir dir;
  Level level = DoorwayLevel();
  level.Light(128, 128, 128, 300);
  CommandResult prep = CompileAndVis(dir, level);
  ASSERT_EQ(prep.exitCode, 0) << prep.output;
  CommandResult run = VolumeLight(dir, {"-threads", "2"});
  ASSERT_EQ(run.exitCode, 0) << run.output;
  EXPECT_NE(run.output.find("----- Vertex lighting ----\n"), std::string::npos);
  EXPECT_NE(run.output.find("      1 entity lights\n"), std::string::npos);
  EXPECT_NE(run.output.find("      0 lights in solid\n"), std::string::npos);
  Load(dir);

  // The floor under the light is bright.
  EXPECT_GT(TexelBrightnessAt(Floor(0, 512, 0, 256), 128, 128, 0), 100.0);
  // The far wall of the second room gets light only through the doorway.
  const Brightness farWall = MeasureSurfaces({{-1, 0, 0}, {512, 0, 0}, {512, 256, 256}});
  // By the same slope the beam reaches x 512 between about y 43 and 213. The light and the top of
  // the doorway are both at z 128, so it does not rise above that height. The brightest texel is
  // tested because much of this wall is dark.
  EXPECT_GT(farWall.max, 5.0);
  // The faces of the dividing wall that look into the second room stay dark.
  const Brightness backOfWall = MeasureSurfaces({{1, 0, 0}, {272, 0, 0}, {272, 256, 256}});
  // A filter that matched nothing would also report a maximum of 0, so the texel count is checked
  // before the darkness means anything.
  EXPECT_GT(backOfWall.texels, 0);
  EXPECT_EQ(backOfWall.max, 0.0);
  // So does the floor of the second room beside the doorway's beam, and the sealed room.
  EXPECT_EQ(TexelBrightnessAt(Floor(0, 512, 0, 256), 400, 24, 0), 0.0);
  const Brightness sealed = MeasureSurfaces(Floor(0, 256, 400, 656));
  EXPECT_GT(sealed.texels, 0);
  EXPECT_EQ(sealed.max, 0.0);
}

}  // namespace

namespace {

// One plain room with the given extra brushes and entities.
Level RoomLevel() {
  // Tests add their own brushes, lights and entities to this level before it is compiled.
  Level level;
  level.Room(ROOM_MINS, ROOM_MAXS);
  level.Entity("\"classname\" \"info_player_start\"\n\"origin\" \"64 64 32\"\n");
  return level;
}

TEST(VLightE2E, ASpotLightLightsOnlyInsideItsCone) {
  TempDir dir;
  Level level = RoomLevel();
  // The light aims at the entity whose targetname matches its target. That is the info_null
  // straight below on the floor, 240 units away, and radius gives the size of the cone at that
  // distance.
  level.Light(128, 128, 240, 300, "\"target\" \"spot\"\n\"radius\" \"32\"\n");
  level.Entity("\"classname\" \"info_null\"\n\"targetname\" \"spot\"\n\"origin\" \"128 128 0\"\n");
  ASSERT_EQ(CompileAndVis(dir, level).exitCode, 0);
  CommandResult run = VolumeLight(dir, {});
  ASSERT_EQ(run.exitCode, 0) << run.output;
  Load(dir);
  const SurfaceFilter floor = Floor(0, 512);
  EXPECT_GT(TexelBrightnessAt(floor, 128, 128, 0), 20.0);
  // radius 32 + 16 over 240 units: the cone is 48 units wide at the floor.
  EXPECT_EQ(TexelBrightnessAt(floor, 128 + 96, 128, 0), 0.0);
  // The two dark points lie 96 units from the axis along x and 80 along y, both well outside the
  // 48 units the cone reaches.
  EXPECT_EQ(TexelBrightnessAt(floor, 128, 128 + 80, 0), 0.0);
  // Nothing above the light.
  EXPECT_EQ(MeasureSurfaces({{0, 0, -1}, {0, 0, 256}, {512, 256, 256}}).max, 0.0);
}

TEST(VLightE2E, ALightEmittingCeilingPanelLightsTheFloorBelowIt) {
  TempDir dir;
  Level level = RoomLevel();
  // The panel hangs 16 units down from the ceiling. The level has no light entity, so whatever
  // reaches the floor comes from the lamp shader.
  level.Add({{96, 96, 240}, {160, 160, 256}, "base/lamp"});
  ASSERT_EQ(CompileAndVis(dir, level).exitCode, 0);
  CommandResult run = VolumeLight(dir, {});
  ASSERT_EQ(run.exitCode, 0) << run.output;
  // Counts are printed right-aligned in seven columns. The six spaces before the 0 keep a count
  // such as 10 from matching.
  EXPECT_EQ(run.output.find("      0 light emitting surfaces\n"), std::string::npos) << run.output;
  Load(dir);
  const SurfaceFilter floor = Floor(0, 512);
  EXPECT_GT(TexelBrightnessAt(floor, 128, 128, 0), 20.0);
  // The second point is in a far corner of the room, so the light must also fall off with distance
  // and angle instead of being spread evenly.
  EXPECT_GT(TexelBrightnessAt(floor, 128, 128, 0), TexelBrightnessAt(floor, 480, 16, 0));
}

TEST(VLightE2E, SkyLightFallsThroughASkyCeilingOntoTheFloor) {
  TempDir dir;
  Level level;
  // The shell is put together by hand here, since its ceiling needs the sky shader while the other
  // five sides keep the default one. Floor and ceiling reach 16 units past the room on each side
  // and cover the ends of the walls, which closes the level.
  const int t = 16;
  level.Add({{-t, -t, -t}, {512 + t, 256 + t, 0}});
  level.Add({{-t, -t, 256}, {512 + t, 256 + t, 256 + t}, "base/sky"});
  level.Add({{-t, -t, 0}, {0, 256 + t, 256}});
  level.Add({{512, -t, 0}, {512 + t, 256 + t, 256}});
  level.Add({{0, -t, 0}, {512, 0, 256}});
  level.Add({{0, 256, 0}, {512, 256 + t, 256}});
  level.Entity("\"classname\" \"info_player_start\"\n\"origin\" \"64 64 32\"\n");
  ASSERT_EQ(CompileAndVis(dir, level).exitCode, 0);
  CommandResult run = VolumeLight(dir, {});
  ASSERT_EQ(run.exitCode, 0) << run.output;
  EXPECT_EQ(run.output.find("      0 light emitting sky surfaces\n"), std::string::npos) << run.output;
  Load(dir);
  // No light entity exists in this level, so a lit floor can be explained by the sky alone.
  EXPECT_GT(MeasureSurfaces(Floor(0, 512)).max, 20.0);
}

// A room halved at x 256 by a grate of the alpha-shadowed shader whose
// image is half opaque red (alpha 200) and half clear; the light is on one side.
Level GrateLevel() {
  // The grate is 4 units thick and fills the whole cross-section of the room, so no direct light
  // gets round it.
  Level level = RoomLevel();
  level.Add({{256, 0, 0}, {260, 256, 256}, "base/grate"});
  level.Light(64, 128, 128, 600);
  return level;
}

TEST(VLightE2E, AnAlphaShadowedGrateTintsTheLightBehindIt) {
  TempDir dir;
  ASSERT_EQ(CompileAndVis(dir, GrateLevel()).exitCode, 0);
  CommandResult run = VolumeLight(dir, {});
  ASSERT_EQ(run.exitCode, 0) << run.output;
  Load(dir);
  const SurfaceFilter floor = Floor(0, 512);
  const Rgb before = TexelAt(floor, 128, 128, 0);
  EXPECT_GT(before.g, 10);
  // Equal red and green in front of the grate show that the light itself is not red, so a tint
  // behind it must come from the grate.
  EXPECT_EQ(before.g, before.r);
  int tinted = 0;
  // Sixteen floor points from y 8 to 248 are read at x 300, 40 units behind the grate. Green and
  // blue must be 0 at each of them.
  for (float y = 8; y < 256; y += 16) {
    const Rgb behind = TexelAt(floor, 300, y, 0);
    EXPECT_EQ(behind.g, 0) << y;
    EXPECT_EQ(behind.b, 0) << y;
    tinted += behind.r > 0;
  }
  // A floor that stayed black would pass the zero checks in the loop, so at least one point has to
  // show red.
  EXPECT_GT(tinted, 0) << run.output;
}

TEST(VLightE2E, WithoutColourShadingTheGrateBlocksItsOpaquePixelsAndPassesTheClearOnesUntinted) {
  TempDir dir;
  ASSERT_EQ(CompileAndVis(dir, GrateLevel()).exitCode, 0);
  CommandResult run = VolumeLight(dir, {"-nocolorshading"});
  ASSERT_EQ(run.exitCode, 0) << run.output;
  EXPECT_NE(run.output.find("Old style alpha shading = true\n"), std::string::npos);
  Load(dir);
  const SurfaceFilter floor = Floor(0, 512);
  int lit = 0, dark = 0;
  // The step is 8 here, giving 31 points, and each must be a pure grey.
  for (float y = 8; y < 256; y += 8) {
    const Rgb behind = TexelAt(floor, 300, y, 0);
    EXPECT_EQ(behind.g, behind.r) << y;
    EXPECT_EQ(behind.b, behind.r) << y;
    lit += behind.r > 0;
    dark += behind.r == 0;
  }
  // Both outcomes are needed: all lit would mean the opaque pixels block nothing, and all dark
  // would mean the clear ones let nothing through.
  EXPECT_GT(lit, 0);
  EXPECT_GT(dark, 0);
}

// Writes a patch of 3 by 3 control points 32 units apart, 64 units on a side. Raising the middle
// point by 24 lifts the surface's centre by 24 / 4 = 6 units, since that point has a weight of a
// quarter there, so the patch is curved and not flat.
std::string FloorPatch(float x0, float y0, float z0) {
  std::string s = "{\npatchDef2\n{\nbase/curve\n( 3 3 0 0 0 )\n(\n";
  for (int i = 0; i < 3; i++) {
    s += "( ";
    for (int j = 0; j < 3; j++)
      s += FormatString("( %g %g %g %d %d ) ", x0 + 32 * i, y0 + 32 * j, z0 + (i == 1 && j == 1 ? 24.0f : 0.0f), i, j);
    s += ")\n";
  }
  return s + ")\n}\n}\n";
}

TEST(VLightE2E, APatchGetsALitLightmap) {
  TempDir dir;
  Level level = RoomLevel();
  // The text is appended to the world string and not passed to Entity, so the patch becomes part
  // of the world, like the brushes.
  level.world += FloorPatch(96, 96, 8);
  level.Light(128, 128, 128, 300);
  ASSERT_EQ(CompileAndVis(dir, level).exitCode, 0);
  CommandResult run = VolumeLight(dir, {});
  ASSERT_EQ(run.exitCode, 0) << run.output;
  Load(dir);
  const Brightness patch = MeasureKind(KIND_PATCH);
  // The average has no meaning without texels, so the test stops here if the patch received no
  // lightmap.
  ASSERT_GT(patch.texels, 0);
  EXPECT_GT(patch.average, 10.0) << run.output;
}

// A bounce light gives photons / D^2 > 1 only near a very bright texel, so
// the floor is lit hard by a spot light just above it, under a low ceiling.
TEST(VLightE2E, ABounceBrightensACeilingThatOnlyTheLitFloorSees) {
  TempDir dir;
  Level level;
  const int mins[3] = {0, 0, 0};
  const int maxs[3] = {256, 256, 128};
  level.Room(mins, maxs);
  level.Entity("\"classname\" \"info_player_start\"\n\"origin\" \"32 32 32\"\n");
  // The spot light hangs at z 40 and points down, away from the ceiling at z 128. Direct light
  // therefore cannot reach the ceiling, and any brightness there has to come from a bounce.
  level.Light(128, 128, 40, 5000, "\"target\" \"down\"\n\"radius\" \"64\"\n");
  level.Entity("\"classname\" \"info_null\"\n\"targetname\" \"down\"\n\"origin\" \"128 128 0\"\n");
  ASSERT_EQ(CompileAndVis(dir, level).exitCode, 0);
  // The level before lighting is kept, because each run writes its result into room.bsp and the
  // next one has to start from the same bytes.
  const std::string vised = ReadFile(dir.File("room.bsp"));
  Load(dir);
  // A bounce pass prints the number of surfaces on a line of its own. The count is taken from the
  // loaded level, and the newline on either side stops the text from matching inside a longer
  // line.
  const std::string bounceLine = FormatString("\n%7i surfaces\n", bsp.numDrawSurfaces);
  const SurfaceFilter ceiling{{0, 0, -1}, {0, 0, 128}, {256, 256, 128}};
  CommandResult direct = VolumeLight(dir, {});
  ASSERT_EQ(direct.exitCode, 0) << direct.output;
  EXPECT_EQ(direct.output.find(bounceLine), std::string::npos);
  Load(dir);
  // This is the baseline: without bounces the ceiling is completely black.
  EXPECT_EQ(MeasureSurfaces(ceiling).max, 0.0);
  WriteFile(dir.File("room.bsp"), vised);
  CommandResult run = VolumeLight(dir, {"-radiosity", "1"});
  ASSERT_EQ(run.exitCode, 0) << run.output;
  EXPECT_NE(run.output.find("radiosity = 1\n"), std::string::npos);
  EXPECT_NE(run.output.find(bounceLine), std::string::npos) << run.output;
  Load(dir);
  const double once = MeasureSurfaces(ceiling).average;
  EXPECT_GT(MeasureSurfaces(ceiling).max, 5.0);
  // Two passes print two lines; the second adds light at half strength.
  WriteFile(dir.File("room.bsp"), vised);
  CommandResult twice = VolumeLight(dir, {"-radiosity", "2"});
  ASSERT_EQ(twice.exitCode, 0) << twice.output;
  const size_t first = twice.output.find(bounceLine);
  ASSERT_NE(first, std::string::npos);
  // The search resumes one character after the first match. The newline that ends the first line
  // is still ahead of it and can also begin the second, so two lines in direct succession are both
  // found.
  EXPECT_NE(twice.output.find(bounceLine, first + 1), std::string::npos);
  Load(dir);
  // Equality is allowed, as the weaker second pass may be too faint to change the stored bytes.
  EXPECT_GE(MeasureSurfaces(ceiling).average, once);
}

TEST(VLightE2E, TheSameLevelGivesTheSameBytesAtAnyThreadCountWithAndWithoutBounces) {
  TempDir dir;
  // The level mixes white and coloured point lights, an emitting surface, a translucent grate and
  // a patch. Work of each of these kinds is then shared out among the threads, and a result that
  // depended on their order could show up as different bytes.
  Level level = DoorwayLevel();
  level.Light(128, 128, 128, 300);
  level.Light(200, 60, 60, 200, "\"_color\" \"1 0.5 0.2\"\n");
  level.Light(400, 200, 100, 250);
  level.Add({{96, 96, 240}, {160, 160, 256}, "base/lamp"});
  level.Add({{380, 0, 0}, {384, 256, 256}, "base/grate"});
  level.world += FloorPatch(300, 100, 8);
  ASSERT_EQ(CompileAndVis(dir, level).exitCode, 0);
  const std::string vised = ReadFile(dir.File("room.bsp"));
  // The reference starts empty for each radiosity value, so runs with bounces are compared among
  // themselves and not with runs that have none. Two repeats of four thread counts make eight runs
  // for each value.
  for (const char* radiosity : {"0", "2"}) {
    std::string first;
    for (int repeat = 0; repeat < 2; repeat++)
      for (const char* threads : {"1", "2", "8", "15"}) {
        // Without this the run would light a level that the previous run had already lit.
        WriteFile(dir.File("room.bsp"), vised);
        CommandResult run = VolumeLight(dir, {"-threads", threads, "-radiosity", radiosity});
        ASSERT_EQ(run.exitCode, 0) << run.output;
        const std::string bytes = ReadFile(dir.File("room.bsp"));
        if (first.empty()) first = bytes;
        // The comparison is wrapped in a bool so that a failure prints the settings and not two
        // whole binary files.
        EXPECT_TRUE(bytes == first) << threads << " threads, radiosity " << radiosity << ", repeat " << repeat;
      }
  }
}

TEST(VLightE2E, TheRunPutsBackTheLightmapSizeBitsItSetsAside) {
  TempDir dir;
  Level level = DoorwayLevel();
  level.Light(128, 128, 128, 300);
  ASSERT_EQ(CompileAndVis(dir, level).exitCode, 0);
  Load(dir);
  // The sizes are recorded from the level as it stands before lighting, with every bit of both
  // fields. The low byte alone would not show whether the bits above it came back.
  std::vector<std::pair<int32_t, int32_t>> sizes;
  for (int i = 0; i < bsp.numDrawSurfaces; i++) sizes.emplace_back(bsp.drawSurfaces[i].lmWidth, bsp.drawSurfaces[i].lmHeight);
  ASSERT_EQ(VolumeLight(dir, {}).exitCode, 0);
  Load(dir);
  // The loop uses one index for both lists, so a different number of surfaces has to stop the test
  // first.
  ASSERT_EQ(bsp.numDrawSurfaces, static_cast<int>(sizes.size()));
  for (int i = 0; i < bsp.numDrawSurfaces; i++) {
    EXPECT_EQ(bsp.drawSurfaces[i].lmWidth, sizes[static_cast<size_t>(i)].first) << i;
    EXPECT_EQ(bsp.drawSurfaces[i].lmHeight, sizes[static_cast<size_t>(i)].second) << i;
  }
}

TEST(VLightE2E, WithoutThePortalFileTheRunEndsWithTheReadErrorAndLeavesTheLevel) {
  TempDir dir;
  Level level = DoorwayLevel();
  level.Light(128, 128, 128, 300);
  ASSERT_EQ(CompileAndVis(dir, level).exitCode, 0);
  // The lighting run reads room.prt, which CompileAndVis leaves beside the level; removing it is
  // the one change from a run that works.
  std::remove(dir.File("room.prt").c_str());
  const std::string before = ReadFile(dir.File("room.bsp"));
  CommandResult run = VolumeLight(dir, {});
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_NE(run.output.find("Load Portals: couldn't read " + dir.File("room.prt") + "\n"), std::string::npos)
      << run.output;
  EXPECT_TRUE(ReadFile(dir.File("room.bsp")) == before);
}

TEST(VLightE2E, APortalFileOfAnotherLevelIsRefusedBeforeAnythingIsWritten) {
  TempDir dir;
  Level level = DoorwayLevel();
  level.Light(128, 128, 128, 300);
  // The doorway level is compiled under another name in the same folder, which yields a valid
  // portal file that does not fit the plain room compiled next.
  ASSERT_EQ(CompileAndVis(dir, level, "other").exitCode, 0);
  Level single = RoomLevel();
  single.Light(128, 128, 128, 300);
  ASSERT_EQ(CompileAndVis(dir, single).exitCode, 0);
  WriteFile(dir.File("room.prt"), ReadFile(dir.File("other.prt")));
  const std::string before = ReadFile(dir.File("room.bsp"));
  CommandResult run = VolumeLight(dir, {});
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_NE(run.output.find("belongs to another level"), std::string::npos) << run.output;
  EXPECT_TRUE(ReadFile(dir.File("room.bsp")) == before);
}

TEST(VLightE2E, AHelpSwitchAnywherePrintsOnlyTheHelp) {
  TempDir dir;
  // The help switch comes last, after a value switch and a file name, and must still win. No level
  // exists in the folder, so an attempt to process one would fail and not return 0.
  CommandResult run = RunBrask({"-vlight", "-threads", "2", "room", "-h"}, dir.path());
  EXPECT_EQ(run.exitCode, 0);
  // The text is compared as one block, so any change to a switch, a default or the spacing of the
  // help has to be made here as well.
  const std::string help =
      "---- VLight help ----\n"
      "Usage: brask -vlight <switches> <bspfile>\n"
      "\n"
      "**** SWITCHES ****\n"
      "-?                  // Displays this help\n" +
      std::string(78, '-') +
      "\n"
      "-v                  // Outputs verbose information\n"
      "-threads <n>        // Sets the number of threads used to compile the map\n"
      "                        (1 for 1 CPU - default 1)\n"
      "-area <v>           // Scales the light intensity of area lights to v\n"
      "                        (default 0.25)\n"
      "-point <w>          // Scales the light intensity of point lights to w\n"
      "                        (default 7500)\n"
      "-samplesize <n>     // Sets the lightmap pixel size to nxn units\n"
      "                        (default 16x16)\n"
      "-novertex           // Do not calculate vertex lighting\n"
      "-nogrid             // Do not calculate light grid for dynamic model lighting\n"
      "-nostitching        // Do not stitch polygons before lighting\n"
      "-noalphashading     // Do not use alpha shading\n"
      "-nocolorshading     // Do not use colored alpha shading\n"
      "-nobackfaceculling  // ?\n"
      "-tracelight         // Uses the \"-light\" light algorithm for all surface\n"
      "                        unless a surface uses a shader with the shader option\n"
      "                        \"brask_vlight\"\n"
      "-radiosity <n>      // Bounces radiosity n times (default 0)\n"
      "\n";
  EXPECT_NE(run.output.find(help), std::string::npos) << run.output;
  EXPECT_EQ(run.output.find("Vertex lighting"), std::string::npos);
  EXPECT_FALSE(FileExists(dir.File("room.bsp")));
  EXPECT_TRUE(FileExists(dir.File("VLightHELP.xml")));
}

TEST(VLightE2E, SwitchesPrintTheirSettingsAndBadCommandLinesAreRefused) {
  TempDir dir;
  struct Case {
    std::vector<std::string> arguments;
    std::vector<std::string> expected;
    int exitCode;
  };
  // No level exists in this folder, so even the accepted switches end with exit code 1; what is
  // tested is the text printed before that. A sample size of 0 is raised to 1. Scales multiply:
  // -area 2 turns the default 0.25 into 0.5 and a second one makes it 1, while -point 2 turns 7500
  // into 15000. Two file names, or a switch without its value, leave no file to process.
  const Case cases[] = {
      {{"-samplesize", "0", "room"}, {"Lightmap sample size is 1x1 units\n"}, 1},
      {{"-area", "2", "-area", "2", "room"}, {"Area light scaling at 0.500000\n", "Area light scaling at 1.000000\n"}, 1},
      {{"-point", "2", "room"}, {"Point light scaling at 15000.000000\n"}, 1},
      {{"-nostitching", "-novertex", "-nogrid", "-noalphashading", "-nobackfaceculling", "-tracelight", "room"},
       {"No stitching = true\n", "No vertex lighting = true\n", "No grid lighting = true\n",
        "No alpha shading = true\n", "No backface culling = true\n", "Default trace light = true\n"},
       1},
      {{"-nostiching", "room"}, {"Unknown switch: \"-nostiching\""}, 1},
      {{"room", "extra"}, {"No file to process. Run with -? (or -h, -help) for help"}, 1},
      {{"-threads"}, {"No file to process. Run with -? (or -h, -help) for help"}, 1},
  };
  for (const Case& c : cases) {
    std::vector<std::string> arguments = {"-vlight"};
    arguments.insert(arguments.end(), c.arguments.begin(), c.arguments.end());
    CommandResult run = RunBrask(arguments, dir.path());
    EXPECT_EQ(run.exitCode, c.exitCode) << run.output;
    size_t at = 0;
    for (const std::string& text : c.expected) {
      // Each search starts at the previous match, so the expected texts must also appear in the
      // order listed. Once one is missing, the position is npos and the later ones fail too.
      at = run.output.find(text, at);
      EXPECT_NE(at, std::string::npos) << text << "\n" << run.output;
    }
  }
}

}  // namespace

namespace {

TEST(VLightE2E, TraceLightLightsEverySurfaceThroughTheTracerInstead) {
  TempDir dir;
  Level level = RoomLevel();
  level.Light(128, 128, 128, 300);
  ASSERT_EQ(CompileAndVis(dir, level).exitCode, 0);
  CommandResult run = VolumeLight(dir, {"-tracelight"});
  ASSERT_EQ(run.exitCode, 0) << run.output;
  EXPECT_NE(run.output.find("Default trace light = true\n"), std::string::npos);
  // With every surface handed to the tracer no light volume may be cast, and the zero count proves
  // that the other method did not produce the light measured below.
  EXPECT_NE(run.output.find("      0 light volumes casted\n"), std::string::npos) << run.output;
  Load(dir);
  EXPECT_GT(TexelBrightnessAt(Floor(0, 512), 128, 128, 0), 50.0);
}

// A pillar whose shader asks for the tracer, and a brush model with an
// origin: both are lit by the tracer while the room is lit by volumes.
TEST(VLightE2E, SurfacesThatAskForTheTracerAndModelsWithAnOriginAreTraced) {
  TempDir dir;
  Level level = RoomLevel();
  // The shader of this pillar is what selects the tracer, for its own surfaces; the room around it
  // keeps the default method.
  level.Add({{320, 96, 0}, {352, 160, 200}, "base/traced"});
  level.Light(128, 128, 128, 300);
  // The door's origin (200, 40, 40) is the middle of its brush, which spans 180 to 220 in x and 20
  // to 60 in y and z. The compile must turn this entity into a model of its own.
  level.Entity("\"classname\" \"func_door\"\n\"origin\" \"200 40 40\"\n" +
               BrushText(Box{{180, 20, 20}, {220, 60, 60}}));
  ASSERT_EQ(CompileAndVis(dir, level).exitCode, 0);
  CommandResult run = VolumeLight(dir, {});
  ASSERT_EQ(run.exitCode, 0) << run.output;
  // Some volumes must be cast, or the whole level would have been traced and the mix of both
  // methods would go untested.
  EXPECT_EQ(run.output.find("      0 light volumes casted\n"), std::string::npos) << run.output;
  Load(dir);
  // The pillar's face towards the light, and the door's top.
  EXPECT_GT(MeasureSurfaces({{-1, 0, 0}, {320, 96, 0}, {320, 160, 200}}).max, 20.0);
  // Model 0 is the world and model 1 the door. The count is checked first because models[1] is
  // read next.
  ASSERT_EQ(bsp.numModels, 2);
  double doorMax = 0.0;
  const BspModel& door = bsp.models[1];
  for (int i = door.surfaceStart; i < door.surfaceStart + door.surfaceCount; i++) {
    const BspDrawSurface& s = bsp.drawSurfaces[i];
    // The low byte of each size field is the number of texels. Lightmaps are pages of 128 by 128 =
    // 16384 texels with three bytes each: page 1, row 2, column 3 starts at (16384 + 256 + 3) * 3
    // = 49929. The first colour byte of each texel is enough here, and the brightest one over all
    // the door's surfaces is kept.
    for (int y = 0; y < (s.lmHeight & 0xff); y++)
      for (int x = 0; x < (s.lmWidth & 0xff); x++)
        doorMax = std::max<double>(doorMax, bsp.lightBytes[(s.lmIndex * 16384 + (s.lmTop + y) * 128 + s.lmLeft + x) * 3]);
  }
  EXPECT_GT(doorMax, 20.0);
  EXPECT_GT(TexelBrightnessAt(Floor(0, 512), 128, 128, 0), 50.0);
}

}  // namespace

namespace {

TEST(VLightE2E, AVolumeMayPassThirtyTwoTranslucentFacetsButNotThirtyThree) {
  for (int grates : {32, 33}) {
    TempDir dir;
    Level level = RoomLevel();
    // Each grate is 4 units thick with 8 units of air before the next. The 33rd starts at 64 + 12
    // * 32 = 448 and still fits in the 512-unit room.
    for (int k = 0; k < grates; k++) level.Add({{64 + 12 * k, 0, 0}, {68 + 12 * k, 256, 256}, "base/grate"});
    // The light stands at x 32, before the first grate, so a volume heading for the far wall has
    // to pass through all of them.
    level.Light(32, 128, 128, 3000);
    ASSERT_EQ(CompileAndVis(dir, level).exitCode, 0);
    CommandResult run = VolumeLight(dir, {"-threads", "1"});
    const bool refused = run.output.find("A light volume went through more than 32 translucent facets") != std::string::npos;
    // At 32 the run must succeed and at 33 it must fail, which fixes the limit exactly and means
    // that a grate counts as one facet, not one for each of its two large faces.
    EXPECT_EQ(run.exitCode, grates > 32 ? 1 : 0) << grates;
    EXPECT_EQ(refused, grates > 32) << run.output;
  }
}

}  // namespace
