// End-to-end -light -bounce runs on a compiled room: light reflected onto the
// ceiling, the end of the bounces without diffuse light, the bounce files and
// the same bytes at any thread count.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "formats/bspfile.h"
#include "map_text.h"
#include "test_support.h"

namespace {

// A room 512 x 512 x 256 inside, its walls 16 thick, the floor and the rest
// with their own shaders, lit by one light low above the floor.
std::string Room(int lightZ = 32, const std::string& patches = "") {
  const int lo[3] = {0, 0, 0}, hi[3] = {512, 512, 256};
  // The floor and ceiling slabs reach 16 units past the room on each side, the X walls fill the
  // corners and the Y walls fit between them. The brushes touch without overlapping, which seals
  // the room.
  const Box walls[] = {
      {{lo[0] - 16, lo[1] - 16, lo[2] - 16}, {hi[0] + 16, hi[1] + 16, lo[2]}, "base/floor"},
      {{lo[0] - 16, lo[1] - 16, hi[2]}, {hi[0] + 16, hi[1] + 16, hi[2] + 16}, "base/wall"},
      {{lo[0] - 16, lo[1] - 16, lo[2]}, {lo[0], hi[1] + 16, hi[2]}, "base/wall"},
      {{hi[0], lo[1] - 16, lo[2]}, {hi[0] + 16, hi[1] + 16, hi[2]}, "base/wall"},
      {{lo[0], lo[1] - 16, lo[2]}, {hi[0], lo[1], hi[2]}, "base/wall"},
      {{lo[0], hi[1], lo[2]}, {hi[0], hi[1] + 16, hi[2]}, "base/wall"},
  };
  std::string text = "{\n\"classname\" \"worldspawn\"\n";
  for (const Box& b : walls) text += BrushText(b);
  // The patches are brushes of the world, so their text must come before the brace that closes the
  // worldspawn entity.
  text += patches + "}\n{\n\"classname\" \"info_player_start\"\n\"origin\" \"64 64 32\"\n}\n";
  text += FormatString("{\n\"classname\" \"light\"\n\"origin\" \"256 256 %d\"\n\"light\" \"300\"\n}\n", lightZ);
  return text;
}

// A curved 3 x 3 patch of 128 x 128 units lying on the floor, its middle raised.
std::string CurvedPatch() {
  std::string s = "{\npatchDef2\n{\nbase/floor\n( 3 3 0 0 0 )\n(\n";
  // Each point is written as x, y, z and two texture coordinates, with x and y running over 320,
  // 384 and 448. Only the middle point is raised, to 96; as a quadratic patch gives it a weight of
  // a quarter at the centre, the surface itself rises to 24.
  for (int i = 0; i < 3; i++) {
    s += "( ";
    for (int j = 0; j < 3; j++)
      s += FormatString("( %d %d %d %d %d ) ", 320 + 64 * i, 320 + 64 * j, i == 1 && j == 1 ? 96 : 0, i, j);
    s += ")\n";
  }
  return s + ")\n}\n}\n";
}

// A game whose floor and walls reflect with the given bounce values.
void WriteGame(const TempDir& dir, const char* floorBounce = "1", const char* wallBounce = "1") {
  // The bounce values are strings because they are pasted into the shader text. Calling this again
  // replaces the earlier shaders, but a level already compiled has to be compiled again by the
  // caller.
  WriteFile(dir.File("game/baseorl/scripts/shaderlist.txt"), "base\n");
  WriteFile(dir.File("game/baseorl/scripts/base.shader"),
            FormatString("textures/base/floor\n{\nbrask_bounce %s\n}\ntextures/base/wall\n{\nbrask_bounce %s\n}\n",
                         floorBounce, wallBounce));
}

// SetUp compiles the room and keeps its bytes in compiled. Each call of Light puts those bytes
// back before it runs, so several runs in one test start from the same unlit level and can be
// compared. CeilingLight loads the result into the global bsp, which TearDown empties.
class BounceE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    WriteGame(dir);
    Compile(Room());
  }
  void TearDown() override { ResetBspFile(); }

  void Compile(const std::string& map) {
    WriteFile(dir.File("room.map"), map);
    CommandResult compile = RunBrask({"-fs_basepath", dir.File("game"), "room"}, dir.path());
    ASSERT_EQ(compile.exitCode, 0) << compile.output;
    compiled = ReadFile(dir.File("room.bsp"));
  }
  // Lights a fresh copy of the compiled level with the switches.
  CommandResult Light(const std::vector<std::string>& switches) {
    WriteFile(dir.File("room.bsp"), compiled);
    // The order matters: the general switch and the mode come first, then the switches of the
    // light run, and the level's name last.
    std::vector<std::string> arguments = {"-fs_basepath", dir.File("game"), "-light"};
    arguments.insert(arguments.end(), switches.begin(), switches.end());
    arguments.push_back("room");
    return RunBrask(arguments, dir.path());
  }
  // The sum of the lightmap bytes of the surfaces facing down (the ceiling).
  long CeilingLight() {
    // The global level may still hold the result of an earlier run, so it is emptied before the
    // new file is read.
    ResetBspFile();
    ReadBspFile(dir.File("room.bsp"));
    long sum = 0;
    int surfaces = 0;
    for (int i = 0; i < bsp.numDrawSurfaces; i++) {
      const BspDrawSurface& s = bsp.drawSurfaces[i];
      // The third lightmap vector of a planar surface is its normal, and a z near -1 faces down.
      // Surfaces without a lightmap have a negative index and are skipped before it is used as a
      // page number.
      if (s.kind != KIND_PLANAR || s.lmIndex < 0 || s.lmVectors[2][2] > -0.99f) continue;
      surfaces++;
      // Pages are 128 by 128 texels of 3 bytes, stored one after another. On page 1, with lmTop 2,
      // y 3, lmLeft 4 and x 5, the texel starts at byte ((128 + 5) * 128 + 9) * 3 = 51099.
      for (int y = 0; y < s.lmHeight; y++)
        for (int x = 0; x < LightmapWidthOf(s); x++)
          for (int c = 0; c < 3; c++)
            sum += bsp.lightBytes[((s.lmIndex * 128 + s.lmTop + y) * 128 + s.lmLeft + x) * 3 + c];
    }
    // Without this check a level with no ceiling surface would give 0 and pass for a dark one. It
    // is an EXPECT because ASSERT cannot be used in a function that returns a value.
    EXPECT_GT(surfaces, 0);
    return sum;
  }

  TempDir dir;
  std::string compiled;
};

size_t Count(const std::string& text, const std::string& part) {
  size_t count = 0;
  // The search moves on by one character, so overlapping matches count too: "aa" is found twice in
  // "aaa".
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) count++;
  return count;
}

TEST_F(BounceE2E, CeilingGainsLightWithEachBounce) {
  std::vector<long> ceiling;
  for (const char* bounces : {"0", "1", "2"}) {
    CommandResult run = Light({"-threads", "4", "-bounce", bounces});
    ASSERT_EQ(run.exitCode, 0) << run.output;
    ceiling.push_back(CeilingLight());
  }
  // The sums must grow strictly, so a second bounce that adds nothing fails the test.
  EXPECT_GT(ceiling[1], ceiling[0]);
  EXPECT_GT(ceiling[2], ceiling[1]);
}

TEST_F(BounceE2E, FastBouncesAndLevelsWithoutVertexLightReflectToo) {
  // Without vertex light nothing is stored for vertices; the lightmaps still reflect.
  for (const char* option : {"-fastbounce", "-novertex"}) {
    // The run without a bounce uses the same option, so a brighter ceiling afterwards can come
    // only from the bounce.
    CommandResult run = Light({"-threads", "4", option});
    ASSERT_EQ(run.exitCode, 0) << run.output;
    const long direct = CeilingLight();
    run = Light({"-threads", "4", option, "-bounce", "1"});
    ASSERT_EQ(run.exitCode, 0) << run.output;
    EXPECT_EQ(run.output.find("No diffuse light"), std::string::npos) << option;
    EXPECT_GT(CeilingLight(), direct) << option;
  }
}

TEST_F(BounceE2E, CurvedPatchReflectsTheSameAtAnyThreadCount) {
  Compile(Room(32, CurvedPatch()));
  std::string first;
  for (const char* threads : {"1", "8"}) {
    CommandResult run = Light({"-v", "-threads", threads, "-bounce", "1"});
    ASSERT_EQ(run.exitCode, 0) << run.output;
    const size_t at = run.output.find(" patch diffuse lights\n");
    ASSERT_NE(at, std::string::npos) << run.output;
    // The number stands between the start of its line and the found text, so a line "12 patch
    // diffuse lights" yields 12. Zero would mean that the patch reflected nothing and the
    // comparison below proved little.
    const size_t start = run.output.rfind('\n', at) + 1;
    EXPECT_GT(std::stoi(run.output.substr(start, at - start)), 0);
    // The single-threaded run supplies the reference bytes for the run with eight threads.
    if (first.empty())
      first = ReadFile(dir.File("room.bsp"));
    else
      EXPECT_EQ(ReadFile(dir.File("room.bsp")), first);
  }
}

TEST_F(BounceE2E, BouncesPrintTheirHeadingsAndWriteTheLevelBeforeEach) {
  CommandResult run = Light({"-threads", "2", "-bounce", "2"});
  ASSERT_EQ(run.exitCode, 0) << run.output;
  EXPECT_NE(run.output.find("Radiosity enabled with 2 bounce(s)\n"), std::string::npos);
  const size_t first = run.output.find("\n--- Radiosity (bounce 1 of 2) ---\n");
  const size_t second = run.output.find("\n--- Radiosity (bounce 2 of 2) ---\n");
  ASSERT_NE(first, std::string::npos) << run.output;
  ASSERT_NE(second, std::string::npos) << run.output;
  EXPECT_LT(first, second);
  EXPECT_EQ(Count(run.output, " diffuse surfaces\n"), 2u);
  EXPECT_EQ(Count(run.output, "--- Bouncing Lightmaps ---\n"), 2u);
  // The grid is not bounced unless -bouncegrid is given, which the next test does.
  EXPECT_EQ(Count(run.output, "--- Bouncing Grid ---\n"), 0u);
  // Once before each bounce and once at the end.
  EXPECT_EQ(Count(run.output, "Writing " + dir.File("room.bsp") + "\n"), 3u);
  EXPECT_EQ(run.output.find("No diffuse light"), std::string::npos);
}

TEST_F(BounceE2E, BounceGridTracesTheGridOncePerBounce) {
  CommandResult run = Light({"-threads", "2", "-bounce", "2", "-bouncegrid"});
  ASSERT_EQ(run.exitCode, 0) << run.output;
  EXPECT_NE(run.output.find("Grid lighting with radiosity enabled\n"), std::string::npos);
  EXPECT_EQ(Count(run.output, "--- Bouncing Grid ---\n"), 2u);
}

TEST_F(BounceE2E, NoDiffuseLightEndsTheRadiosity) {
  // SetUp has already compiled the room with reflecting shaders, so both the shaders and the level
  // are made anew here.
  WriteGame(dir, "0", "0");
  Compile(Room());
  CommandResult run = Light({"-threads", "2", "-bounce", "2"});
  ASSERT_EQ(run.exitCode, 0) << run.output;
  const size_t heading = run.output.find("\n--- Radiosity (bounce 1 of 2) ---\n");
  const size_t end = run.output.find("No diffuse light to calculate, ending radiosity.\n");
  ASSERT_NE(heading, std::string::npos) << run.output;
  ASSERT_NE(end, std::string::npos) << run.output;
  EXPECT_LT(heading, end);
  EXPECT_EQ(run.output.find("bounce 2 of 2"), std::string::npos);
  EXPECT_EQ(run.output.find("--- Bouncing Lightmaps ---"), std::string::npos);
  // The one write is that at the end. The run stops before the write that would precede a bounce,
  // whereas two full bounces give three.
  EXPECT_EQ(Count(run.output, "Writing " + dir.File("room.bsp") + "\n"), 1u);
}

TEST_F(BounceE2E, DumpWritesOneBounceFilePerBounce) {
  CommandResult run = Light({"-threads", "2", "-bounce", "2", "-dump"});
  ASSERT_EQ(run.exitCode, 0) << run.output;
  // The file numbers start at 0 while the headings count bounces from 1, so bounce 2 writes number
  // 001 and no 002 may appear.
  for (const char* name : {"room_bounce_000.pfb", "room_bounce_001.pfb"}) {
    EXPECT_NE(run.output.find("Writing " + dir.File(name) + "...\n"), std::string::npos) << name;
    const std::string text = ReadFile(dir.File(name));
    // rfind with position 0 can match only at the very start, which makes this a test for a
    // prefix.
    EXPECT_EQ(text.rfind("{\n\"classname\" \"light\"\n\"light\" \"150\"\n\"origin\" \"", 0), 0u) << name;
    EXPECT_EQ(text.back(), '\n');
  }
  EXPECT_FALSE(FileExists(dir.File("room_bounce_002.pfb")));
}

TEST_F(BounceE2E, UnwritableBounceFileIsAWarningAndTheRunGoesOn) {
  // A directory where the bounce file should go.
  WriteFile(dir.File("room_bounce_000.pfb/keep"), "");
  // The bounce file is an extra output, so failing to open it must not change the exit code or
  // stop the bounce.
  CommandResult run = Light({"-threads", "2", "-bounce", "1", "-dump"});
  ASSERT_EQ(run.exitCode, 0) << run.output;
  EXPECT_NE(run.output.find("WARNING: Could not open " + dir.File("room_bounce_000.pfb") + " for writing"),
            std::string::npos)
      << run.output;
  EXPECT_NE(run.output.find("--- Bouncing Lightmaps ---"), std::string::npos);
}

TEST_F(BounceE2E, SameBytesAtAnyThreadCount) {
  // The two sets differ in their third switch, which is why switches[2] labels the failures.
  for (const std::vector<std::string>& switches :
       {std::vector<std::string>{"-bounce", "2", "-dump"}, std::vector<std::string>{"-bounce", "2", "-bouncegrid"}}) {
    std::vector<std::string> levels, dumps;
    for (const char* threads : {"1", "8", "15"}) {
      std::vector<std::string> arguments = {"-threads", threads};
      arguments.insert(arguments.end(), switches.begin(), switches.end());
      CommandResult run = Light(arguments);
      ASSERT_EQ(run.exitCode, 0) << run.output;
      levels.push_back(ReadFile(dir.File("room.bsp")));
      if (FileExists(dir.File("room_bounce_001.pfb"))) dumps.push_back(ReadFile(dir.File("room_bounce_001.pfb")));
    }
    EXPECT_EQ(levels[0], levels[1]) << switches[2];
    EXPECT_EQ(levels[0], levels[2]) << switches[2];
    // Three runs that all left the level unlit would also agree with each other, so the result
    // must differ from the compiled bytes.
    EXPECT_NE(levels[0], compiled);
    for (const std::string& dump : dumps) EXPECT_EQ(dump, dumps[0]);
  }
}

}  // namespace
