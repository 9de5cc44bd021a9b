// -onlyents: the entities of the map replace those of an existing level,
// every other lump stays as it was.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "formats/bspfile.h"
#include "formats/entities.h"
#include "base/output.h"
#include "base/settings.h"
#include "test_support.h"

namespace {

// The door, a cube from 0 to 16, is the one entity with a brush, so a matching level needs two
// models: the world and the door. Adding a brush entity here changes the counts in the tests
// below.
const char* const roomMap =
    "{\n\"classname\" \"worldspawn\"\n\"message\" \"new\"\n}\n"
    "{\n\"classname\" \"light\"\n\"targetname\" \"lamp\"\n\"origin\" \"0 0 64\"\n}\n"
    "{\n\"classname\" \"func_door\"\n{\n"
    "( 16 0 16 ) ( 16 16 0 ) ( 16 0 0 ) base/door 0 0 0 1 1\n"
    "( 0 16 0 ) ( 0 0 16 ) ( 0 0 0 ) base/door 0 0 0 1 1\n"
    "( 16 16 0 ) ( 0 16 16 ) ( 0 16 0 ) base/door 0 0 0 1 1\n"
    "( 0 0 16 ) ( 16 0 0 ) ( 0 0 0 ) base/door 0 0 0 1 1\n"
    "( 0 16 16 ) ( 16 0 16 ) ( 0 0 16 ) base/door 0 0 0 1 1\n"
    "( 16 0 0 ) ( 0 16 0 ) ( 0 0 0 ) base/door 0 0 0 1 1\n"
    "}\n}\n";

TEST(OnlyEntsE2E, ReplacesTheEntityLumpOnly) {
  TempDir dir;
  ResetBspFile();
  ResetSettings();
  const char oldText[] = "{\n\"classname\" \"worldspawn\"\n\"message\" \"old\"\n}\n";
  std::memcpy(bsp.entData, oldText, sizeof(oldText));
  // sizeof counts the terminating zero, so the lump stays a valid C string.
  bsp.entDataSize = sizeof(oldText);
  // The two planes have no counterpart in the map. Finding them again after the run shows that the
  // lump was kept and not compiled anew.
  bsp.numPlanes = 2;
  bsp.planes[0] = {{0, 0, 1}, 8};
  bsp.planes[1] = {{0, 0, -1}, -8};
  bsp.numModels = 2;  // the world and the door, with nothing in them
  std::memset(bsp.models, 0, 2 * sizeof(BspModel));
  SaveBspFile(dir.File("room.bsp"));
  WriteFile(dir.File("room.map"), roomMap);
  WriteFile(dir.File("room.prt"), "PRT1\n");
  WriteFile(dir.File("room.lin"), "0 0 0\n");

  CommandResult run = RunBrask({"-onlyents", "room"}, dir.path());
  EXPECT_EQ(run.exitCode, 0) << run.output;
  // The portal file and leak line of the compile stay for -vis and the editor.
  EXPECT_TRUE(FileExists(dir.File("room.prt")));
  EXPECT_TRUE(FileExists(dir.File("room.lin")));
  EXPECT_NE(run.output.find("onlyents = true\n"), std::string::npos);
  EXPECT_EQ(run.output.find("process duration"), std::string::npos);
  EXPECT_FALSE(FileExists(dir.File("HalvoLOG.xml")));

  // Without this reset the plane checks could be met by the values set in memory above instead of
  // those in the file.
  ResetBspFile();
  ReadBspFile(dir.File("room.bsp"));
  EXPECT_EQ(bsp.numPlanes, 2);
  EXPECT_EQ(bsp.planes[1].distance, -8);
  std::string text(bsp.entData);
  EXPECT_EQ(text.find("\"old\""), std::string::npos) << text;
  EXPECT_NE(text.find("\"message\" \"new\""), std::string::npos) << text;
  // The map gives the lamp no style; as a light with a targetname it is assigned 32 during the
  // run.
  EXPECT_NE(text.find("\"style\" \"32\""), std::string::npos) << text;
  // Model 0 is the world, so the first brush entity refers to *1.
  EXPECT_NE(text.find("\"model\" \"*1\""), std::string::npos) << text;
  ResetBspFile();
}

TEST(OnlyEntsE2E, BrushEntitiesThatNoLongerMatchTheModelsAreAnError) {
  TempDir dir;
  ResetBspFile();
  ResetSettings();
  bsp.numModels = 1;  // compiled before the door was added
  std::memset(bsp.models, 0, sizeof(BspModel));
  SaveBspFile(dir.File("room.bsp"));
  // The bytes are taken before the run, to show afterwards that the failed run left the level as
  // it was.
  std::string original = ReadFile(dir.File("room.bsp"));
  WriteFile(dir.File("room.map"), roomMap);
  CommandResult run = RunBrask({"-onlyents", "room"}, dir.path());
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_NE(run.output.find("-onlyents: the map has 1 brush entities but "), std::string::npos) << run.output;
  // Two are expected: the world plus the one door.
  EXPECT_NE(run.output.find(" has 1 models (2 expected); compile the map again"), std::string::npos) << run.output;
  EXPECT_EQ(ReadFile(dir.File("room.bsp")), original);
  ResetBspFile();
}

TEST(OnlyEntsE2E, MissingLevelIsAnError) {
  TempDir dir;
  // The map exists and the level does not, so the file that cannot be opened is room.bsp.
  WriteFile(dir.File("room.map"), roomMap);
  CommandResult run = RunBrask({"-onlyents", "room"}, dir.path());
  EXPECT_EQ(run.exitCode, 1);
  // The text is matched up to the file name, which depends on the temporary folder.
  EXPECT_NE(run.output.find("************ ERROR ************\nError opening "), std::string::npos) << run.output;
}

}  // namespace
