// The model loop of the compile: the -leaktest stop, and how verbose each
// model's phases are.
#include <gtest/gtest.h>

#include <string>

#include "map_fixture.h"

namespace {

class ModelsTest : public MapFixture {
 protected:
  // A room of inner size 256 with walls 16 thick and a door in its middle;
  // with a gap the +X wall has a 32-unit hole.
  static std::string Room(bool gap) {
    std::string walls = OldBox(Vec3(-16, -16, -16), Vec3(272, 272, 0)) +
                        OldBox(Vec3(-16, -16, 256), Vec3(272, 272, 272)) +
                        OldBox(Vec3(-16, -16, 0), Vec3(0, 272, 256)) + OldBox(Vec3(0, -16, 0), Vec3(256, 0, 256)) +
                        OldBox(Vec3(0, 256, 0), Vec3(256, 272, 256));
    if (gap) {
      walls += OldBox(Vec3(256, -16, 0), Vec3(272, 112, 256)) + OldBox(Vec3(256, 144, 0), Vec3(272, 272, 256));
    } else {
      walls += OldBox(Vec3(256, -16, 0), Vec3(272, 272, 256));
    }
    return World(walls) + "{\n\"classname\" \"func_door\"\n" + OldBox(Vec3(96, 96, 0), Vec3(160, 160, 64)) + "}\n" +
           "{\n\"classname\" \"info_player_start\"\n\"origin\" \"64 64 32\"\n}\n";
  }

  CompileResult CompileRoom(bool gap) {
    Load(Room(gap));
    settings.sourcePath = dir.File("test");
    SetModelNumbers();
    SetLightStyles();
    return ProcessModels();
  }
};

// A leak under -leaktest ends the model loop with a result; the process and
// the caller's tail go on.
TEST_F(ModelsTest, LeakTestReturnsAtTheLeakAndCompilesASealedMapInFull) {
  settings.leaktest = true;
  {
    ConsoleCapture console;
    EXPECT_EQ(CompileRoom(true), CompileResult::LeakTestStopped);
    EXPECT_NE(console.Text().find("*** Map is leaked, aborting leaktest ***\n"), std::string::npos);
    EXPECT_EQ(console.Text().find("---------- Model 1"), std::string::npos);
    EXPECT_TRUE(FileExists(dir.File("test.lin")));
    EXPECT_FALSE(FileExists(dir.File("test.prt")));
  }
  ResetCompileState();
  EXPECT_EQ(CompileRoom(false), CompileResult::Written);
  EXPECT_EQ(bsp.numModels, 2);
  // The portal file waits for the level file, which the caller writes.
  EXPECT_FALSE(FileExists(dir.File("test.prt")));
  SaveHeldPortalFile();
  EXPECT_TRUE(FileExists(dir.File("test.prt")));
}

// -v shows the world's phases; a brush entity's only with -verboseentities,
// and the -v setting itself stays as given.
TEST_F(ModelsTest, SubModelsAreVerboseOnlyWithVerboseEntities) {
  for (bool verboseEntities : {false, true}) {
    ResetCompileState();
    settings.verbose = true;
    settings.verboseentities = verboseEntities;
    ConsoleCapture console;
    ASSERT_EQ(CompileRoom(false), CompileResult::Written);
    const std::string text = console.Text();
    const size_t model1 = text.find("---------- Model 1 ----------\n");
    EXPECT_NE(text.find("---------- Model 0 ----------\n"), std::string::npos);
    EXPECT_EQ(model1 != std::string::npos, verboseEntities) << text;
    // The sub-model's own phase headers follow its line only when shown.
    const size_t clip = text.rfind("----- ClipSidesIntoTree -----\n");
    EXPECT_EQ(model1 != std::string::npos && clip > model1, verboseEntities);
    EXPECT_TRUE(settings.verbose);
    // What comes after the models is as verbose as -v says.
    console.Clear();
    PrintVerbose("after\n");
    EXPECT_EQ(console.Text(), "after\n");
  }
}

}  // namespace
