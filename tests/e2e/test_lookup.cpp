// End-to-end look-ups of game files through a texture folder holding links a
// and A back to itself: long names through them resolve at once, found or not.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "formats/bspfile.h"
#include "formats/model_files.h"
#include "map_text.h"
#include "test_support.h"

namespace {

// "a/A/a/..." with count components.
std::string Links(int count) {
  std::string text;
  for (int i = 0; i < count; i++) text += i % 2 ? "A/" : "a/";
  return text;
}

// A 2 x 2 grey TGA.
std::string SmallTga() {
  std::string tga(18, '\0');
  tga[2] = 2;
  tga[12] = tga[14] = 2;
  tga[16] = 24;
  return tga + std::string(12, '\x80');
}

TEST(LookupE2E, NamesThroughCaseTwinLinksResolveAtOnce) {
  TempDir dir;
  const std::string game = dir.File("game/baseorl/");
  WriteFile(game + "scripts/shaderlist.txt", "");
  WriteFile(game + "textures/Wall.tga", SmallTga());
  WriteFile(game + "textures/square.md3", BuildMd3({Md3Square()}));
  std::filesystem::create_directory_symlink(".", game + "textures/a");
  std::filesystem::create_directory_symlink(".", game + "textures/A");

  // Face names are "Textures/" plus the map's name, at most 63 characters: 27
  // components. The floor's image does not exist, the walls' only in another case.
  const std::string wall = Links(25) + "wall";
  const std::string gone = Links(25) + "gone";
  std::string world = "{\n\"classname\" \"worldspawn\"\n";
  const Box walls[6] = {
      {{-16, -16, -16}, {272, 272, 0}}, {{-16, -16, 256}, {272, 272, 272}}, {{-16, -16, 0}, {0, 272, 256}},
      {{256, -16, 0}, {272, 272, 256}}, {{0, -16, 0}, {256, 0, 256}},       {{0, 256, 0}, {256, 272, 256}},
  };
  for (int i = 0; i < 6; i++) {
    Box box = walls[i];
    box.shader = i == 0 ? gone.c_str() : wall.c_str();
    world += BrushText(box);
  }
  world += "}\n";
  // Model paths may be longer: 40 components, one found in another case, one missing.
  const std::string square = "textures/" + Links(38) + "SQUARE.md3";
  const std::string missing = "textures/" + Links(38) + "gone.md3";
  std::string map = world + "{\n\"classname\" \"info_player_start\"\n\"origin\" \"64 64 32\"\n}\n";
  map += "{\n\"classname\" \"misc_model\"\n\"model\" \"" + square + "\"\n\"origin\" \"128 128 64\"\n}\n";
  map += "{\n\"classname\" \"misc_model\"\n\"model\" \"" + missing + "\"\n\"origin\" \"10 20 30\"\n}\n";
  WriteFile(dir.File("room.map"), map);

  CommandResult run = RunBrask({"-fs_basepath", dir.File("game"), "room"}, dir.path());
  ASSERT_EQ(run.exitCode, 0) << run.output;
  EXPECT_NE(run.output.find("WARNING: Couldn't find image for shader \"Textures/" + gone + "\"\n"), std::string::npos)
      << run.output;
  EXPECT_EQ(run.output.find("Couldn't find image for shader \"Textures/" + wall + "\""), std::string::npos)
      << run.output;
  EXPECT_NE(run.output.find("WARNING: misc_model at 10 20 30: model " + missing + " not found\n"), std::string::npos)
      << run.output;
  EXPECT_NE(run.output.find("        1 triangle surfaces\n        4 triangle vertexes\n"), std::string::npos)
      << run.output;

  ResetBspFile();
  ReadBspFile(dir.File("room.bsp"));
  int triangles = 0;
  for (int i = 0; i < bsp.numDrawSurfaces; i++)
    if (bsp.drawSurfaces[i].kind == KIND_TRIANGLES) triangles++;
  EXPECT_EQ(triangles, 1);
  ResetBspFile();
}

}  // namespace
