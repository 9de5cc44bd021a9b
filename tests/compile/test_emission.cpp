#include <gtest/gtest.h>

#include <string>

#include "compile/emission.h"
#include "map_fixture.h"

namespace {

class EmissionTest : public MapFixture {};

TEST_F(EmissionTest, ModelNumbersAndLightStyles) {
  std::string text = World(OldBox(Vec3(-64, -64, -64), Vec3(64, 64, 0)));
  text += "{\n\"classname\" \"func_door\"\n" + OldBox(Vec3(0, 0, 0), Vec3(16, 16, 16)) + "}\n";
  text += "{\n\"classname\" \"light\"\n\"targetname\" \"hall\"\n\"origin\" \"0 0 32\"\n}\n";
  text += "{\n\"classname\" \"info_player_start\"\n\"origin\" \"0 0 8\"\n}\n";
  text += "{\n\"classname\" \"func_wall\"\n" + OldBox(Vec3(32, 0, 0), Vec3(48, 16, 16)) + "}\n";
  text += "{\n\"classname\" \"LIGHTspot\"\n\"targetname\" \"cellar\"\n}\n";
  text += "{\n\"classname\" \"light\"\n\"targetname\" \"hall\"\n}\n";
  text += "{\n\"classname\" \"light\"\n}\n";
  Load(text);
  SetModelNumbers();
  SetLightStyles();
  struct Expected {
    int entity;
    const char* model;
    const char* style;
  };
  const Expected expected[] = {{0, "", ""},   {1, "*1", ""}, {2, "", "32"}, {3, "", ""},
                               {4, "*2", ""}, {5, "", "33"}, {6, "", "32"}, {7, "", ""}};
  for (const Expected& e : expected) {
    EXPECT_STREQ(EntityKeyValue(&EntityAt(e.entity), "model"), e.model) << e.entity;
    EXPECT_STREQ(EntityKeyValue(&EntityAt(e.entity), "style"), e.style) << e.entity;
  }
}

TEST_F(EmissionTest, TooManySwitchedLights) {
  std::string text = World("");
  for (int i = 0; i <= MAX_SWITCHED_LIGHTS; i++)
    text += "{\n\"classname\" \"light\"\n\"targetname\" \"t" + std::to_string(i) + "\"\n}\n";
  Load(text);
  try {
    SetLightStyles();
    FAIL();
  } catch (const FatalError& e) {
    EXPECT_STREQ(e.what(), "stylenum == MAX_SWITCHED_LIGHTS");
  }
}

}  // namespace
