/*
 * Checks the command-line side of the compiler: parsing of switches, the paths and leftover files
 * of a map, the layout of the help texts and the wording of durations. Settings are global, so the
 * fixture resets them around each test, and its console member captures what the code prints for
 * comparison. Parse hands a list of arguments to the switch parser as main would. Errors are
 * expected as FatalError with an exact message.
 */
#include <gtest/gtest.h>

#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "common/files.h"
#include "shell/driver.h"
#include "base/output.h"
#include "base/settings.h"
#include "test_support.h"

namespace {

class DriverTest : public testing::Test {
 protected:
  void SetUp() override {
    ResetSettings();
    ResetOutput();
  }
  void TearDown() override { ResetSettings(); }
  // Parses "brask <args>" and returns the index where parsing stopped.
  int Parse(std::vector<std::string> args) {
    // The program name takes index 0, so the caller's first argument is at index 1.
    args.insert(args.begin(), "brask");
    std::vector<char*> argv;
    // The pointers refer to the strings' own buffers, so they are taken after the insert above,
    // which may move the strings.
    for (auto& a : args) argv.push_back(a.data());
    // Moving the vector hands over its elements in place, so the pointers in argv stay valid and
    // the strings live on in the fixture after the call.
    storage = std::move(args);
    return ParseCompileSwitches(static_cast<int>(argv.size()), argv.data());
  }
  std::vector<std::string> storage;
  ConsoleCapture console;
};

TEST_F(DriverTest, EveryCompileSwitch) {
  // One switch with its value, a check that reads the global settings afterwards, and the whole
  // console output expected; an empty text means the switch must print nothing.
  struct Case {
    std::vector<std::string> args;
    std::function<bool()> isSet;
    const char* printed;
  };
  const Case cases[] = {
      {{"-tempname", "t.map"}, [] { return settings.tempMapPath == "t.map"; }, ""},
      {{"-threads", "3"}, [] { return settings.threads == 3; }, ""},
      {{"-glview"}, [] { return settings.glview; }, ""},
      {{"-v"}, [] { return settings.verbose; }, "verbose = true\n"},
      {{"-draw"}, [] { return settings.drawflag; }, "drawflag = true\n"},
      {{"-nowater"}, [] { return settings.nowater; }, "nowater = true\n"},
      {{"-noopt"}, [] { return settings.noopt; }, "noopt = true\n"},
      {{"-nofill"}, [] { return settings.nofill; }, "nofill = true\n"},
      {{"-nodetail"}, [] { return settings.nodetail; }, "nodetail = true\n"},
      {{"-fulldetail"}, [] { return settings.fulldetail; }, "fulldetail = true\n"},
      {{"-onlyents"}, [] { return settings.onlyents; }, "onlyents = true\n"},
      {{"-onlytextures"}, [] { return settings.onlytextures; }, "onlytextures = true\n"},
      {{"-micro", "2.5"}, [] { return settings.microvolume == 2.5f; }, "microvolume = 2.500000\n"},
      {{"-nofog"}, [] { return settings.nofog; }, "nofog = true\n"},
      {{"-nosubdivide"}, [] { return settings.nosubdivide; }, "nosubdivide = true\n"},
      {{"-leaktest"}, [] { return settings.leaktest; }, "leaktest = true\n"},
      {{"-verboseentities"}, [] { return settings.verboseentities; }, "verboseentities = true\n"},
      {{"-nocurves"}, [] { return settings.nocurves; }, "No curve brushes\n"},
      {{"-notjunc"}, [] { return settings.notjunc; }, "No tjunction fixing\n"},
      {{"-expand"}, [] { return settings.expand; }, "Writing expanded.map.\n"},
      {{"-showseams"}, [] { return settings.showseams; }, "Showing seams on terrain.\n"},
      {{"-tmpout"}, [] { return settings.outputBase == "/tmp"; }, ""},
      {{"-fakemap"}, [] { return settings.fakemap; }, "Will generate fakemap.map\n"},
      {{"-samplesize", "8"}, [] { return settings.samplesize == 8; }, "Lightmap sample size is 8x8 units\n"},
      {{"-samplesize", "0"}, [] { return settings.samplesize == 1; }, "Lightmap sample size is 1x1 units\n"},
      {{"-custinfoparms"}, [] { return settings.custinfoparms; }, "custinfoparms = true\n"},
      {{"-flares"}, [] { return settings.flares; }, "Emitting flare surfaces\n"},
      {{"-nopatchfix"}, [] { return settings.nopatchfix; }, "Not fixing planar patches\n"},
  };
  for (const Case& c : cases) {
    // Without the reset, a flag set by an earlier row could satisfy this one; the console is
    // cleared because its text is compared as a whole.
    ResetSettings();
    console.Clear();
    std::vector<std::string> args = c.args;
    args.push_back("room");
    // Parsing must stop at the map name. For -threads 3 room, with the program name in front, that
    // is index 3, the same as the number of arguments without it.
    EXPECT_EQ(Parse(args), static_cast<int>(args.size())) << c.args[0];
    EXPECT_TRUE(c.isSet()) << c.args[0];
    EXPECT_EQ(console.Text(), c.printed) << c.args[0];
  }
}

// Covers unknown switches, also after a valid one and in the wrong case, switches that lack their
// value, and the thread counts 0 and 65 just outside the range 1 to 64.
TEST_F(DriverTest, SwitchErrors) {
  struct Case {
    std::vector<std::string> args;
    const char* message;
  };
  const Case cases[] = {
      {{"-bogus", "room"}, "Unknown switch: \"-bogus\""},
      {{"-v", "-info", "room"}, "Unknown switch: \"-info\""},
      {{"-V", "room"}, "Unknown switch: \"-V\""},
      {{"-threads"}, "Missing value after the switch \"-threads\""},
      {{"-v", "-tempname"}, "Missing value after the switch \"-tempname\""},
      {{"-micro"}, "Missing value after the switch \"-micro\""},
      {{"-samplesize"}, "Missing value after the switch \"-samplesize\""},
      {{"-threads", "0", "room"}, "Invalid thread count \"0\" after \"-threads\": use 1 to 64"},
      {{"-threads", "65", "room"}, "Invalid thread count \"65\" after \"-threads\": use 1 to 64"},
  };
  for (const Case& c : cases) {
    try {
      Parse(c.args);
      // Reached only when nothing was thrown. It records the failure without ending the test, so
      // the remaining rows still run.
      ADD_FAILURE() << c.message;
    } catch (const FatalError& e) {
      EXPECT_STREQ(e.what(), c.message);
    }
  }
}

TEST_F(DriverTest, TheMapMustBeTheSingleLastArgument) {
  TempDir dir(true);
  struct Case {
    std::vector<std::string> args;
  };
  // A switch after the map, a second name, a switch without a map, and nothing at all: each must
  // end in the same message.
  const std::vector<std::vector<std::string>> cases = {{"room", "-v"}, {"room", "other"}, {"-v"}, {}};
  for (const auto& args : cases) {
    std::vector<std::string> full = args;
    // Done here because these rows go through CompileMain and not Parse; the empty row becomes an
    // argument count of 1.
    full.insert(full.begin(), "brask");
    std::vector<char*> argv;
    for (auto& a : full) argv.push_back(a.data());
    try {
      CompileMain(static_cast<int>(argv.size()), argv.data());
      ADD_FAILURE();
    } catch (const FatalError& e) {
      EXPECT_STREQ(e.what(), "No file to process. Run with -? (or -h, -help) for help");
    }
  }
}

TEST_F(DriverTest, CompilePathsAndStaleFiles) {
  TempDir dir(true);
  // The expected paths below are joined as cwd + "room" with no separator, so this text has to end
  // in a slash.
  std::string cwd = GetWorkingDirectory();
  for (const char* stale : {"room.prt", "room.lin", "room.reg", "room.bsp"}) WriteFile(stale, "old");
  SetCompilePaths("room");
  EXPECT_EQ(settings.sourcePath, cwd + "room");
  EXPECT_EQ(settings.mapPath, cwd + "room.map");
  // The portal file and leak line go only when a full compile starts (-onlyents keeps them).
  EXPECT_TRUE(FileExists("room.prt"));
  EXPECT_TRUE(FileExists("room.lin"));
  // Of the four leftover files, the region file is the one that setting the paths removes when the
  // map is given as plain "room".
  EXPECT_FALSE(FileExists("room.reg"));
  EXPECT_TRUE(FileExists("room.bsp"));

  // The call above deleted this file, so it is written again. Named as the input, it must be kept
  // and become the map path.
  WriteFile("room.reg", "region");
  SetCompilePaths("room.reg");
  EXPECT_EQ(settings.mapPath, cwd + "room.reg");
  EXPECT_TRUE(FileExists("room.reg"));

  // An absolute path gets no working directory in front, and the dot in the directory name must
  // not be taken for the start of an extension.
  SetCompilePaths("/abs/dir.v2/level");
  EXPECT_EQ(settings.sourcePath, "/abs/dir.v2/level");
  EXPECT_EQ(settings.mapPath, "/abs/dir.v2/level.map");
  // An overlong name must be refused with an error, not cut short.
  EXPECT_THROW(SetCompilePaths(std::string(1100, 'a')), FatalError);
}

// Sorts the printed lines by their first character: a dash starts a switch entry, a space
// continues the description above, and a line of 79 dashes is the rule.
TEST_F(DriverTest, HelpLayout) {
  PrintCompileHelp();
  std::istringstream lines(console.Text());
  std::string line;
  int entries = 0;
  bool sawRule = false;
  for (int number = 0; std::getline(lines, line); number++) {
    EXPECT_LE(line.size(), 79u) << line;
    if (line == std::string(79, '-')) sawRule = true;
    // The rule starts with a dash too, so it is kept out of the entry count.
    if (!line.empty() && line[0] == '-' && line != std::string(79, '-')) {
      // The switch and its value fill columns 0 to 20, as in "-threads <n>" with 12 characters and
      // 9 spaces.
      EXPECT_EQ(line.substr(21, 3), "// ") << line;
      entries++;
    }
    if (!line.empty() && line[0] == ' ') {
      EXPECT_EQ(line.find_first_not_of(' '), 25u) << line;
    }
  }
  EXPECT_TRUE(sawRule);
  // The sum of 31 has to follow when a switch is added to the help or dropped from it.
  EXPECT_EQ(entries, 3 + 1 + 27);
  std::string text = console.Text();
  // rfind with position 0 can match only at the start, so this tests how the text begins.
  EXPECT_EQ(text.rfind("Usage: brask <general switches> <switches> <mapfile>\n\n**** GENERAL SWITCHES ****\n", 0), 0u);
  for (const char* entry : {"-tempname <name>     // ", "-threads <n>         // ", "-micro <v>           // ",
                            "-samplesize <n>      // ", "-fs_basepath <dir>   // "})
    EXPECT_NE(text.find(entry), std::string::npos) << entry;
}

TEST_F(DriverTest, UsageTextLinesUp) {
  std::istringstream lines(UsageText());
  std::string line;
  std::getline(lines, line);
  // The first line sets the column of the comment marks that later lines are held to.
  size_t comment = line.find("// Bsps a map");
  // Stops the test here, since the comparisons below mean nothing without a column.
  ASSERT_NE(comment, std::string::npos);
  int modes = 0;
  while (std::getline(lines, line)) {
    if (line.find("//") == std::string::npos) continue;
    EXPECT_EQ(line.find("//"), comment) << line;
    EXPECT_EQ(line.find_first_not_of(' '), 13u) << line;
    modes++;
  }
  // The first line was read before the loop, so it is not among these seven.
  EXPECT_EQ(modes, 7);
  EXPECT_NE(UsageText().find("\n\nNB: You don't need to specify mapfile (or bspfile) extension"), std::string::npos);
}

TEST_F(DriverTest, DurationText) {
  // The rows fix the rounding rule: at most two neighbouring units appear, and a zero unit is left
  // out. 7261 seconds are 2 hours, 1 minute and 1 second and lose the second; 3659 are 1 hour, 0
  // minutes and 59 seconds and give just "1 hour". Zero itself prints in the singular.
  struct Case {
    double seconds;
    const char* text;
  };
  const Case cases[] = {
      {0, "0 second"},           {1, "1 second"},
      {45, "45 seconds"},         {59, "59 seconds"},
      {60, "1 minute"},           {61, "1 minute 1 second"},
      {64, "1 minute 4 seconds"}, {90, "1 minute 30 seconds"},
      {120, "2 minutes"},         {150, "2 minutes 30 seconds"},
      {3599, "59 minutes 59 seconds"}, {3600, "1 hour"},
      {3660, "1 hour 1 minute"},  {3720, "1 hour 2 minutes"},
      {3659, "1 hour"},           {7200, "2 hours"},
      {7261, "2 hours 1 minute"},
  };
  for (const Case& c : cases) EXPECT_EQ(DurationText(c.seconds), c.text) << c.seconds;
  PrintProcessDuration("Bsp", 120);
  EXPECT_EQ(console.Text(), "\n*** Bsp process duration: 2 minutes ***\n\n");
}

}  // namespace
