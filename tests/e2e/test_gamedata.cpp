// End-to-end runs that read game data: mount order, shader scripts.
#include <gtest/gtest.h>

#include <string>

#include "test_support.h"

namespace {

// The mod directory is never created, so its mount must fail with a warning while the base
// directory still mounts, even with a pak0.bnd that is no archive. The mod is tried first, which
// the order of the two messages shows. The base path "G" is relative to the directory the run
// works in.
TEST(GameDataE2E, MountOrderWithAModAndAMissingDirectory) {
  TempDir dir;
  WriteFile(dir.File("G/baseorl/scripts/shaderlist.txt"), "");
  WriteFile(dir.File("G/baseorl/pak0.bnd"), "not an archive");
  CommandResult run = RunBrask({"-fs_basepath", "G", "-fs_game", "mymod", "-leaktest", "room"}, dir.path());
  size_t mod = run.output.find("Initializing VFS: \"G/mymod/\"... FAILED!!\n*********** WARNING ***********\n"
                               "Invalid base path: \"G/mymod/\" not found\n");
  size_t base = run.output.find("Initializing VFS: \"G/baseorl/\"... OK!\n");
  ASSERT_NE(mod, std::string::npos) << run.output;
  ASSERT_NE(base, std::string::npos) << run.output;
  EXPECT_LT(mod, base);
  EXPECT_EQ(run.output.find("Missing general switch"), std::string::npos);
}

TEST(GameDataE2E, MissingBasePathWarns) {
  TempDir dir;
  CommandResult run = RunBrask({"-leaktest", "room"}, dir.path());
  EXPECT_NE(run.output.find("*********** WARNING ***********\nMissing general switch: \"-fs_basepath\"\n\n"),
            std::string::npos)
      << run.output;
}

// Scripts are entered in the order of shaderlist.txt, walls before sky. The counter then gives 3,
// two shaders from the first script and one from the second, and all of this comes before the map
// is mentioned.
TEST(GameDataE2E, VerboseCompileListsTheShaderScripts) {
  TempDir dir;
  WriteFile(dir.File("G/baseorl/scripts/shaderlist.txt"), "walls\nsky\n");
  WriteFile(dir.File("G/baseorl/scripts/walls.shader"), "textures/a/wall\n{\n}\ntextures/a/floor\n{\n}\n");
  WriteFile(dir.File("G/baseorl/scripts/sky.shader"), "textures/a/sky\n{\n\tsurfaceparm sky\n}\n");
  CommandResult run = RunBrask({"-v", "-fs_basepath", "G", "room"}, dir.path());
  size_t walls = run.output.find("Entering scripts/walls.shader\n");
  size_t sky = run.output.find("Entering scripts/sky.shader\n");
  size_t counter = run.output.find("    3 shaderInfo\n");
  size_t map = run.output.find("room.map");
  ASSERT_NE(walls, std::string::npos) << run.output;
  ASSERT_NE(sky, std::string::npos);
  ASSERT_NE(counter, std::string::npos) << run.output;
  EXPECT_LT(walls, sky);
  EXPECT_LT(sky, counter);
  EXPECT_LT(counter, map);
}

}  // namespace
