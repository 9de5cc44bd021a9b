/*
 * Checks how InitPaths takes the game and path switches out of the command line and turns them
 * into base paths, mod directories, mounted directories and the settings of the chosen game. Run
 * calls it on a private copy of the arguments and returns those left over, while the tests read
 * the outcome from global lists and the captured console. Those globals outlive a run, so the
 * fixture cleans them around each test and the table loops clean them again before each row.
 */
#include "shell/gamepaths.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "formats/vfs.h"
#include "base/output.h"
#include "base/settings.h"
#include "test_support.h"

namespace {

// Expected at the start of the output when no base path switch was given.
const char* const kMissingBasePath = "*********** WARNING ***********\nMissing general switch: \"-fs_basepath\"\n\n";

class GamePathsTest : public testing::Test {
 protected:
  void SetUp() override { Clean(); }
  void TearDown() override { Clean(); }
  // Does not touch the captured console, so tests that compare later output clear that themselves.
  static void Clean() {
    ResetVfs();
    ResetGamePaths();
    ResetSettings();
  }
  // Runs InitPaths on a copy of the arguments and returns what is left.
  std::vector<std::string> Run(std::vector<std::string> arguments) {
    std::vector<char*> argv;
    for (std::string& a : arguments) argv.push_back(a.data());
    // Ends the list with a null pointer as main's argv does; argc leaves it out.
    argv.push_back(nullptr);
    int argc = static_cast<int>(arguments.size());
    InitPaths(&argc, argv.data());
    // The list is shortened in place, so the null must have moved down to the new end.
    EXPECT_EQ(argv[static_cast<size_t>(argc)], nullptr);
    return std::vector<std::string>(argv.begin(), argv.begin() + argc);
  }
  // Lists the directories in mount order, which the tests compare as well.
  std::vector<std::string> Mounted() {
    std::vector<std::string> dirs;
    for (int i = 0; i < MountedDirCount(); i++) dirs.push_back(MountedDir(i));
    return dirs;
  }
  ConsoleCapture console;
};

TEST_F(GamePathsTest, ModsMountBeforeTheGameUnderEveryBasePath) {
  TempDir g;
  // two/mymod is not created, so one of the four mounts fails. That must give a warning and leave
  // the remaining mounts to go ahead.
  std::filesystem::create_directories(g.File("one/mymod"));
  std::filesystem::create_directories(g.File("one/baseorl"));
  std::filesystem::create_directories(g.File("two/baseorl"));
  std::string one = g.File("one"), two = g.File("two");
  EXPECT_EQ(Run({"brask", "-fs_basepath", one, "-fs_game", "mymod", "-fs_basepath", two, "room"}),
            (std::vector<std::string>{"brask", "room"}));
  // The mod is tried under both base paths before the game's own directory is tried under either.
  EXPECT_EQ(console.Text(), "Initializing VFS: \"" + one + "/mymod/\"... OK!\n"
                            "Initializing VFS: \"" + two + "/mymod/\"... FAILED!!\n"
                            "*********** WARNING ***********\nInvalid base path: \"" + two +
                            "/mymod/\" not found\n"
                            "Initializing VFS: \"" + one + "/baseorl/\"... OK!\n"
                            "Initializing VFS: \"" + two + "/baseorl/\"... OK!\n"
                            "\n");
  // No switch names baseorl; it is added after the mods given on the command line.
  EXPECT_EQ(ModDirs(), (std::vector<std::string>{"mymod", "baseorl"}));
}

TEST_F(GamePathsTest, GameSelectionSetsTheLevelVersion) {
  struct Case {
    std::vector<std::string> arguments;
    const char* game;
    int bspVersion;
    int variant;
  };
  // Names match whatever their case, an unknown name leaves the default game, an empty one keeps
  // the earlier choice, and of two valid names the last one counts.
  for (const Case& c : std::vector<Case>{
           {{"brask", "room"}, "orlan", 46, 1},
           {{"brask", "-game", "fennic", "room"}, "fennic", 47, 1},
           {{"brask", "-game", "VorThex", "room"}, "vorthex", 48, 0},
           {{"brask", "-game", "nosuchgame", "room"}, "orlan", 46, 1},
           {{"brask", "-game", "fennic", "-game", "", "room"}, "fennic", 47, 1},
           {{"brask", "-game", "fennic", "-game", "vorthex", "room"}, "vorthex", 48, 0},
       }) {
    SCOPED_TRACE(c.arguments.size() > 3 ? c.arguments[2] : "default");
    Clean();
    // Cleared so that the version checked below can only come from the run.
    settings.bspVersion = 0;
    std::vector<std::string> rest = Run(c.arguments);
    EXPECT_EQ(rest, (std::vector<std::string>{"brask", "room"}));
    EXPECT_STREQ(SelectedGame().name, c.game);
    EXPECT_EQ(settings.bspVersion, c.bspVersion);
    EXPECT_EQ(settings.lightSpawnflagVariant, c.variant);
  }
  // The game's own mod directory comes last, under the fallback base path.
  Clean();
  // The output of the rows above is still held, and the check below looks at the very start of the
  // text.
  console.Clear();
  Run({"brask", "-fs_game", "mine", "-game", "fennic"});
  // The fallback base path "../" already ends in a slash and another is added before the
  // directory, hence the double slash.
  EXPECT_EQ(Mounted(), (std::vector<std::string>{"..//mine/", "..//Main/"}));
  EXPECT_EQ(console.Text().substr(0, std::string(kMissingBasePath).size()), kMissingBasePath);
}

TEST_F(GamePathsTest, SwitchesAreRemovedWhereverTheyStand) {
  // The switch and its value go even when they follow the map name; -vis does not belong to this
  // step and stays.
  EXPECT_EQ(Run({"brask", "-vis", "room", "-game", "fennic"}), (std::vector<std::string>{"brask", "-vis", "room"}));
  // Matching is exact: other spellings stay for the run to judge.
  EXPECT_EQ(Run({"brask", "-GAME", "x", "-fs_basepath=/g", "room"}),
            (std::vector<std::string>{"brask", "-GAME", "x", "-fs_basepath=/g", "room"}));
  struct Case {
    const char* last;
    const char* message;
  };
  // Each switch stands last with no value after it, and each has its own message.
  for (const Case& c : std::vector<Case>{{"-game", "Out of arguments: no game specified after \"-game\""},
                                         {"-fs_basepath", "Out of arguments: no path specified after \"-fs_basepath\""},
                                         {"-fs_game", "Out of arguments: no path specified after \"-fs_game\""}}) {
    Clean();
    try {
      Run({"brask", "room", c.last});
      ADD_FAILURE() << c.last;
    } catch (const FatalError& e) {
      EXPECT_STREQ(e.what(), c.message);
    }
  }
}

// Backslashes are turned round both in the base path and in the mod name, and the mounted paths
// are built from the converted texts.
TEST_F(GamePathsTest, BasePathsUseForwardSlashes) {
  Run({"brask", "-fs_basepath", "C:\\games\\orl", "-fs_game", "my\\mod", "room"});
  EXPECT_EQ(BasePaths(), (std::vector<std::string>{"C:/games/orl"}));
  EXPECT_EQ(Mounted(), (std::vector<std::string>{"C:/games/orl/my/mod/", "C:/games/orl/baseorl/"}));
  EXPECT_EQ(console.Text().find("Missing general switch"), std::string::npos);
}

// With no base path switch, the path is taken from the first argument that has the game's
// directory name in it, cut at the end of that path component. So /opt/orlangame-1.2/brask gives
// /opt/orlangame-1.2, with the rest of the component and the original letter case kept.
TEST_F(GamePathsTest, InstallDirectoryIsFoundInTheArguments) {
  struct Case {
    std::vector<std::string> arguments;
    const char* basePath;
  };
  for (const Case& c : std::vector<Case>{
           {{"/opt/orlangame/tools/brask", "room"}, "/opt/orlangame"},
           {{"/opt/OrlanGame/brask", "room"}, "/opt/OrlanGame"},
           {{"C:\\Games\\orlangame\\bin\\brask.exe", "room"}, "C:/Games/orlangame"},
           {{"/opt/orlangame-1.2/brask", "room"}, "/opt/orlangame-1.2"},
           {{"/opt/orlangame/", "room"}, "/opt/orlangame"},
           {{"/opt/orlangame", "room"}, "../"},  // nothing after the name: no match
           {{"/usr/bin/brask", "/home/me/orlangame/maps/room"}, "/home/me/orlangame"},
           {{"/usr/bin/brask", "room"}, "../"},
       }) {
    SCOPED_TRACE(c.arguments[0] + " " + c.arguments[1]);
    Clean();
    Run(c.arguments);
    EXPECT_EQ(BasePaths(), (std::vector<std::string>{c.basePath}));
    EXPECT_EQ(Mounted(), (std::vector<std::string>{std::string(c.basePath) + "/baseorl/"}));
  }

  // The search reports each argument it looks at, and stops at the first find.
  Clean();
  // Set after Clean, which resets the settings and would turn it off again.
  settings.verbose = true;
  console.Clear();
  Run({"/usr/bin/brask", "/x/orlangame/a", "/y/orlangame/b"});
  std::string text = console.Text();
  EXPECT_NE(text.find("--- InitPaths ---\n"), std::string::npos);
  // The program path has no match, the next argument does, and mounting follows directly.
  EXPECT_NE(text.find("Searching for \"orlangame\" in \"/usr/bin/brask\" (0)...\n"
                      "Searching for \"orlangame\" in \"/x/orlangame/a\" (1)...\n"
                      "Initializing VFS: \"/x/orlangame/baseorl/\"... "),
            std::string::npos);
  // Argument 2 would match as well, so the absence of its line shows that the search ended at
  // argument 1.
  EXPECT_EQ(text.find("(2)"), std::string::npos);
}

// Null and empty texts must add nothing, or they would take up places among the ten. Of b0 to b11,
// the first ten stay and the last two are dropped, so the list ends in b9.
TEST_F(GamePathsTest, ListsIgnoreEmptyTextsAndStopAtTen) {
  AppendBasePath(nullptr);
  AppendBasePath("");
  AppendModDir("");
  for (int i = 0; i < 12; i++) {
    AppendBasePath(("b" + std::to_string(i)).c_str());
    AppendModDir(("m" + std::to_string(i)).c_str());
  }
  ASSERT_EQ(BasePaths().size(), 10u);
  ASSERT_EQ(ModDirs().size(), 10u);
  EXPECT_EQ(BasePaths().back(), "b9");
  SelectGame("vorthex");
  // Null and empty names must leave the earlier selection as it is.
  SelectGame(nullptr);
  SelectGame("");
  EXPECT_STREQ(SelectedGame().name, "vorthex");
}

}  // namespace
