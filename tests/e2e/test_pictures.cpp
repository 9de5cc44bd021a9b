// End-to-end runs of the picture run on compiled rooms and on levels the
// tests write: console lines, the PNG files as libpng reads them, the
// feedback files and the refusals of bad input.
#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "base/output.h"
#include "formats/bspfile.h"
#include "formats/entities.h"
#include "formats/linfile.h"
#include "level_fixture.h"
#include "map_text.h"
#include "test_png.h"
#include "test_support.h"

namespace {

// A room of inner size 256 with a light; with a gap, a hole in the +X wall.
std::string RoomMap(bool gap) {
  // Five slabs, each 16 units thick, close the floor, the ceiling and the sides at -X, -Y and +Y.
  // They are the same in both variants, so a difference between the two runs can come only from
  // the +X side.
  std::vector<Box> boxes = {
      {{-16, -16, -16}, {272, 272, 0}}, {{-16, -16, 256}, {272, 272, 272}}, {{-16, -16, 0}, {0, 272, 256}},
      {{0, -16, 0}, {256, 0, 256}},     {{0, 256, 0}, {256, 272, 256}},
  };
  if (gap) {
    // The two pieces leave y 112 to 144 open over the full height, a slot 32 units wide. The
    // player start at y 128 faces its middle, which lets the inside of the room reach the void.
    boxes.push_back({{256, -16, 0}, {272, 112, 256}});
    boxes.push_back({{256, 144, 0}, {272, 272, 256}});
  } else {
    boxes.push_back({{256, -16, 0}, {272, 272, 256}});
  }
  std::string text = "{\n\"classname\" \"worldspawn\"\n";
  for (const Box& box : boxes) text += BrushText(box);
  text += "}\n{\n\"classname\" \"info_player_start\"\n\"origin\" \"128 128 32\"\n}\n";
  text += "{\n\"classname\" \"light\"\n\"origin\" \"64 192 128\"\n}\n";
  return text;
}

// The function returns void because the ASSERT macros need that. A fatal failure here returns to
// the calling test, which then continues with its next statement.
void CompileRoom(const TempDir& dir, bool gap) {
  WriteFile(dir.File("game/baseorl/scripts/shaderlist.txt"), "base\n");
  WriteFile(dir.File("game/baseorl/scripts/base.shader"), "textures/base/wall\n{\n}\n");
  WriteFile(dir.File("room.map"), RoomMap(gap));
  CommandResult run = RunBrask({"-fs_basepath", dir.File("game"), "room"}, dir.path());
  ASSERT_EQ(run.exitCode, 0) << run.output;
  // The leak file must exist exactly when the room has a gap, so this also catches a sealed room
  // that is wrongly reported as leaking.
  ASSERT_EQ(FileExists(dir.File("room.lin")), gap);
}

// The newline belongs to the expected text, so a search for it also proves that nothing follows
// the size on that line.
std::string WroteLine(const std::string& path, int width, int height) {
  return FormatString("Wrote %s (%i x %i pixels)\n", path.c_str(), width, height);
}

int CountColour(const DecodedPng& png, uint8_t r, uint8_t g, uint8_t b) {
  int count = 0;
  // IsColour counts as 0 or 1 in the sum, so the result is the number of pixels with exactly this
  // colour; near shades do not count.
  for (int y = 0; y < png.height; y++)
    for (int x = 0; x < png.width; x++) count += png.IsColour(x, y, r, g, b);
  return count;
}

// Names in the directory that end in .png or .tmp.
std::vector<std::string> PictureFiles(const std::string& directory) {
  std::vector<std::string> names;
  DIR* dir = opendir(directory.c_str());
  // A directory that cannot be opened gives an empty list, the same result as one without
  // pictures.
  if (!dir) return names;
  while (dirent* entry = readdir(dir)) {
    std::string name = entry->d_name;
    // The length test comes first because size() - 4 would wrap around for a shorter name. Files
    // and directories both count, and readdir promises no order, so callers compare a number of
    // names or a list of at most one.
    if (name.size() > 4 && (name.compare(name.size() - 4, 4, ".png") == 0 || name.compare(name.size() - 4, 4, ".tmp") == 0))
      names.push_back(name);
  }
  closedir(dir);
  return names;
}

// Gives the compiled room that many lightmap pages, each texel a pattern.
void SetRoomPages(const TempDir& dir, int pages) {
  // The level passes through the global bsp: it is read, its light bytes are replaced and it is
  // saved again, so the room's geometry stays as compiled. Since the old light bytes are dropped
  // each time, the function can be called repeatedly on one directory with growing or shrinking
  // page counts.
  ReadBspFile(dir.File("room.bsp"));
  TestLevel pattern;
  pattern.pages = pages;
  pattern.FillPattern();
  // The level's light data gets its new size before the copy, which writes through bsp.lightBytes
  // and does no bounds check of its own.
  SetLightBytes(pages * LIGHTMAP_PAGE_BYTES);
  std::copy(pattern.lightBytes.begin(), pattern.lightBytes.end(), bsp.lightBytes);
  SaveBspFile(dir.File("room.bsp"));
  // The global level is emptied again, so nothing from this room carries over into a later read or
  // test in the same process.
  ResetBspFile();
}

TEST(PicturesE2E, SealedAndLeakingRoomsGiveTheirPicturesAndOnlyTheLeakIsRed) {
  for (bool gap : {false, true}) {
    TempDir dir;
    CompileRoom(dir, gap);
    CommandResult run = RunBrask({"-pictures", "-v", "room"}, dir.path());
    const std::string& out = run.output;
    ASSERT_EQ(run.exitCode, 0) << out;
    double scale = 0, minX = 0, maxY = 0, inset = 0;
    // The frame line tells how world units map to pixels. The search finds a part from its middle,
    // and rfind then steps back to the start of that line; if there were no earlier newline, npos
    // + 1 wraps to 0, the start of the output.
    const size_t frameLine = out.find(" pixels a unit; x ");
    ASSERT_NE(frameLine, std::string::npos) << out;
    ASSERT_EQ(std::sscanf(out.c_str() + out.rfind('\n', frameLine) + 1,
                          "%lf pixels a unit; x %lf on the left edge, y %lf on the top edge, %lf pixels in", &scale,
                          &minX, &maxY, &inset),
              4);
    EXPECT_NE(out.find("---- Pictures ----\n"), std::string::npos);
    EXPECT_EQ(out.find("WARNING"), std::string::npos) << out;
    EXPECT_NE(out.find("The lightmaps are all black: the level has not been lit yet\n"), std::string::npos);
    // Comparing with gap checks both directions: the leak file is read when it is there and not
    // mentioned when the room is sealed.
    EXPECT_EQ(out.find("Reading " + dir.File("room.lin")) != std::string::npos, gap) << out;

    DecodedPng sheet = DecodePngFile(dir.File("room_lightmaps.png"));
    ASSERT_TRUE(sheet.ok) << sheet.error;
    EXPECT_NE(out.find(WroteLine(dir.File("room_lightmaps.png"), sheet.width, sheet.height)), std::string::npos)
        << out;
    // The point lies inside the first page, which covers pixels 0 to 255 both ways, so it cannot
    // fall on the space between pages.
    EXPECT_TRUE(sheet.IsColour(100, 200, 0, 0, 0));  // an unlit page is black

    DecodedPng overview = DecodePngFile(dir.File("room_overview.png"));
    ASSERT_TRUE(overview.ok) << overview.error;
    EXPECT_EQ(std::max(overview.width, overview.height), 1024);
    EXPECT_NE(out.find(WroteLine(dir.File("room_overview.png"), overview.width, overview.height)),
              std::string::npos)
        << out;
    // With a gap there must be a clear line of red pixels, not a few stray ones. The check after
    // the block tightens the sealed case to no red pixel at all.
    EXPECT_EQ(CountColour(overview, 255, 0, 0) > 500, gap);
    if (gap) {
      // Points along each segment of the leak line are red.
      std::vector<Vec3> line;
      ASSERT_TRUE(LoadLeakLine(dir.File("room.lin"), &line));
      ASSERT_GE(line.size(), 2u);
      for (size_t i = 0; i + 1 < line.size(); i++)
        for (double t : {0.2, 0.5, 0.8}) {
          const double x = line[i][0] + (line[i + 1][0] - line[i][0]) * t;
          const double y = line[i][1] + (line[i + 1][1] - line[i][1]) * t;
          // World x grows to the right, but rows count downwards from maxY, so y is subtracted.
          // With an inset of 8, a scale of 2, minX -16 and maxY 272, the point (128, 200) lands on
          // pixel 8 + 144 * 2 = 296 and row 8 + 72 * 2 = 152.
          const int px = static_cast<int>(inset + (x - minX) * scale);
          const int py = static_cast<int>(inset + (maxY - y) * scale);
          // The bounds are a fatal check because the next line reads the pixel at this position.
          ASSERT_TRUE(px >= 0 && py >= 0 && px < overview.width && py < overview.height);
          EXPECT_TRUE(overview.IsColour(px, py, 255, 0, 0)) << x << " " << y;
        }
    }
    EXPECT_EQ(CountColour(overview, 255, 0, 0) == 0, !gap);
    EXPECT_GT(CountColour(overview, 255, 214, 40), 10);  // the light's mark

    EXPECT_TRUE(IsWellFormedXml(dir.File("PicturesLOG.xml")));
    EXPECT_NE(ReadFile(dir.File("PicturesLOG.xml")).find("room_overview.png ("), std::string::npos);
    EXPECT_NE(out.find("\xC0> Writing file: PicturesLOG.xml\n"), std::string::npos);
    // Exactly the sheet and the overview remain; a leftover .tmp file would raise the count.
    EXPECT_EQ(PictureFiles(dir.path()).size(), 2u);
  }
}

// The sheet's size follows the page count, its pixels are the lump's
// texels, and -page writes that page alone.
TEST(PicturesE2E, SheetsOfOneThreeAndFortyPagesAndOnePageAlone) {
  // A page takes 256 pixels with 2 pixels between neighbours, so n pages in a row need n * 258 -
  // 2. Three pages fill a grid of 2 by 2, giving 514 both ways; forty fill 7 columns and 6 rows,
  // giving 1804 by 1546.
  struct Case {
    int pages, width, height;
  } cases[] = {{1, 256, 256}, {3, 514, 514}, {40, 1804, 1546}};
  TempDir dir;
  CompileRoom(dir, false);
  for (const Case& c : cases) {
    SetRoomPages(dir, c.pages);
    CommandResult run = RunBrask({"-pictures", "room.bsp"}, dir.path());
    ASSERT_EQ(run.exitCode, 0) << run.output;
    EXPECT_EQ(run.output.find("all black"), std::string::npos);
    DecodedPng sheet = DecodePngFile(dir.File("room_lightmaps.png"));
    ASSERT_TRUE(sheet.ok) << sheet.error;
    EXPECT_EQ(sheet.width, c.width);
    EXPECT_EQ(sheet.height, c.height);
    EXPECT_NE(run.output.find(WroteLine(dir.File("room_lightmaps.png"), c.width, c.height)), std::string::npos);
    // This inverts the width formula: (1804 + 2) / 258 is 7 columns. The last of forty pages,
    // number 39, is then in column 4 and row 5, with its corner at 1032, 1290. Testing the last
    // page proves the order of all the steps before it.
    const int columns = (c.width + 2) / 258;
    const int last = c.pages - 1;
    const int left = (last % columns) * 258, top = (last / columns) * 258;
    for (int texel : {0, 1, 77, 127}) {
      // s and t differ for each sample, so swapped axes or a flipped page would show: texel 77
      // gives s 77 and t 89.
      const int s = texel, t = 127 - texel / 2;
      uint8_t expected[3];
      TestLevel::PatternTexel(last, s, t, expected);
      // Each texel covers 2 by 2 pixels. This reads the right pixel of the upper row, while the
      // single page below is read at the left pixel of the lower row.
      EXPECT_TRUE(sheet.IsColour(left + 2 * s + 1, top + 2 * t, expected[0], expected[1], expected[2]))
          << c.pages << " " << s << " " << t;
    }
  }
  // Three pages again, then page 2 alone and nothing else.
  SetRoomPages(dir, 3);
  // The older pictures go first, so that the list at the end shows what the -page run itself
  // wrote.
  for (const std::string& name : PictureFiles(dir.path())) std::remove(dir.File(name).c_str());
  CommandResult run = RunBrask({"-pictures", "-page", "2", "room"}, dir.path());
  ASSERT_EQ(run.exitCode, 0) << run.output;
  DecodedPng page = DecodePngFile(dir.File("room_lightmap_2.png"));
  ASSERT_TRUE(page.ok) << page.error;
  EXPECT_NE(run.output.find(WroteLine(dir.File("room_lightmap_2.png"), 256, 256)), std::string::npos);
  // Mismatches are counted and checked once, since an expectation for each of the 16384 texels
  // could flood the log.
  int mismatches = 0;
  for (int t = 0; t < 128; t++)
    for (int s = 0; s < 128; s++) {
      uint8_t expected[3];
      TestLevel::PatternTexel(2, s, t, expected);
      mismatches += !page.IsColour(2 * s, 2 * t + 1, expected[0], expected[1], expected[2]);
    }
  EXPECT_EQ(mismatches, 0);
  EXPECT_EQ(PictureFiles(dir.path()), std::vector<std::string>{"room_lightmap_2.png"});
}

TEST(PicturesE2E, SizeSwitchNamingAndTheSameLevelGivesTheSameBytes) {
  TempDir dir;
  CompileRoom(dir, true);
  std::string first;
  for (int i = 0; i < 2; i++) {
    // The level is named as for the other runs, with or without an extension.
    CommandResult run = RunBrask({"-pictures", "-size", "300", i == 0 ? "room" : "room.map"}, dir.path());
    ASSERT_EQ(run.exitCode, 0) << run.output;
    DecodedPng overview = DecodePngFile(dir.File("room_overview.png"));
    ASSERT_TRUE(overview.ok) << overview.error;
    EXPECT_EQ(std::max(overview.width, overview.height), 300);
    std::string bytes = ReadFile(dir.File("room_overview.png"));
    if (i == 0) first = bytes;
    // The strings are compared inside EXPECT_TRUE so that a failure does not print the binary PNG
    // data. The first pass compares the bytes with themselves; the second is the real test.
    EXPECT_TRUE(bytes == first);
  }
}

// Nothing to show gets a message and no picture, and the run still succeeds.
TEST(PicturesE2E, LevelWithoutLightmapsOrSurfacesGetsAMessageAndNoPicture) {
  TempDir dir;
  TestLevel empty;
  empty.Install();
  SaveBspFile(dir.File("empty.bsp"));
  TestLevel floorOnly;
  floorOnly.AddQuad(0, 0, 128, 64, 0, true);
  floorOnly.Install();
  SaveBspFile(dir.File("floor.bsp"));
  // Install and SaveBspFile work on global state, which is cleared once both files are on disk.
  ResetBspFile();
  ResetEntities();

  CommandResult run = RunBrask({"-pictures", "empty"}, dir.path());
  EXPECT_EQ(run.exitCode, 0) << run.output;
  EXPECT_NE(run.output.find("No lightmaps in " + dir.File("empty.bsp") + ": no lightmap picture written\n"),
            std::string::npos)
      << run.output;
  EXPECT_NE(run.output.find("No surfaces in the world model of " + dir.File("empty.bsp") + ": no overview written\n"),
            std::string::npos)
      << run.output;
  EXPECT_TRUE(PictureFiles(dir.path()).empty());

  run = RunBrask({"-pictures", "floor"}, dir.path());
  EXPECT_EQ(run.exitCode, 0) << run.output;
  EXPECT_NE(run.output.find("No lightmaps in "), std::string::npos);
  EXPECT_EQ(PictureFiles(dir.path()), std::vector<std::string>{"floor_overview.png"});
  DecodedPng overview = DecodePngFile(dir.File("floor_overview.png"));
  ASSERT_TRUE(overview.ok);
  // The quad is 128 by 64, so the longer side, which gets the default 1024 pixels, is the width.
  EXPECT_EQ(overview.width, 1024);
}

// Each bad input ends the run through the error path, with no picture and
// no temporary file left, and an older picture untouched.
TEST(PicturesE2E, BadInputEndsWithAClearErrorAndNoHalfWrittenFile) {
  struct Case {
    const char* name;
    std::vector<std::string> arguments;
    std::string message;  // after the directory's path, when it starts with '/'
  } cases[] = {
      {"truncated", {"-pictures", "room"}, ""},
      {"nan", {"-pictures", "room"}, "/room.lin line 2: a coordinate is not a finite number"},
      {"blocked", {"-pictures", "room"}, "Error opening /room_lightmaps.png.tmp"},
      {"page", {"-pictures", "-page", "5", "room"}, "-page 5: /room.bsp has 1 lightmap page, numbered 0 to 0"},
      {"size", {"-pictures", "-size", "8", "room"}, "Invalid value \"8\" after \"-size\": use a whole number from 16 to 8192"},
      {"unknown", {"-pictures", "-sizes", "8", "room"}, "Unknown switch: \"-sizes\""},
      {"missing", {"-pictures", "nothere"}, "Error opening /nothere.bsp"},
      {"nofile", {"-pictures", "-size", "64"}, "Missing value after the switch \"-size\""},
      // -game, the run's own or the general switch before the mode, fixes the version.
      {"game", {"-pictures", "-game", "fennic", "room"}, "/room.bsp is version 46, not 47"},
      {"game first", {"-game", "vorthex", "-pictures", "room"}, "/room.bsp is version 46, not 48"},
      {"no game", {"-pictures", "-game", "orlanx", "room"}, "Unknown game \"orlanx\" after \"-game\""},
  };
  TempDir source;
  CompileRoom(source, false);
  SetRoomPages(source, 1);
  // The level is compiled and given its one page once, and every case starts from these same bytes
  // in a directory of its own.
  const std::string level = ReadFile(source.File("room.bsp"));
  for (const Case& c : cases) {
    TempDir dir;
    // The names are compared as std::string because == on two char pointers would compare
    // addresses.
    WriteFile(dir.File("room.bsp"), c.name == std::string("truncated") ? level.substr(0, 600) : level);
    WriteFile(dir.File("room_overview.png"), "older picture");
    if (c.name == std::string("nan")) WriteFile(dir.File("room.lin"), "0 0 0\nnan 0 0\n");
    if (c.name == std::string("blocked")) {
      // A directory with the temporary file's name makes opening that file for writing fail for
      // every user, root included.
      ASSERT_EQ(mkdir(dir.File("room_lightmaps.png.tmp").c_str(), 0755), 0);
    }
    CommandResult run = RunBrask(c.arguments, dir.path());
    EXPECT_EQ(run.exitCode, 1) << c.name << "\n" << run.output;
    EXPECT_NE(run.output.find("************ ERROR ************\n"), std::string::npos) << c.name;
    if (!c.message.empty()) {
      std::string message = c.message;
      // The directory's path goes in after the blank of each " /", so "-page 5: /room.bsp" names
      // the full path. The search resumes at at + 2 because an absolute path itself starts with a
      // slash behind that blank and would be found again without end.
      for (size_t at = message.find(" /"); at != std::string::npos; at = message.find(" /", at + 2))
        message.insert(at + 1, dir.path());
      if (message[0] == '/') message = dir.path() + message;
      EXPECT_NE(run.output.find(message + "\n"), std::string::npos) << c.name << "\n" << run.output;
    }
    EXPECT_TRUE(FileExists(dir.File("ErrorLOG.xml"))) << c.name;
    std::vector<std::string> left = PictureFiles(dir.path());
    // The test made this directory itself, so it is taken out before the list is compared.
    if (c.name == std::string("blocked")) std::erase(left, "room_lightmaps.png.tmp");
    EXPECT_EQ(left, std::vector<std::string>{"room_overview.png"}) << c.name;
    EXPECT_EQ(ReadFile(dir.File("room_overview.png")), "older picture") << c.name;
  }
}

// A directory the run may not write to; root may write anywhere, so the
// case runs only for other users (the blocked case above covers root).
TEST(PicturesE2E, UnwritableDirectoryEndsWithAnError) {
  if (geteuid() == 0) GTEST_SKIP() << "root writes to any directory";
  TempDir source;
  CompileRoom(source, false);
  TempDir dir;
  WriteFile(dir.File("room.bsp"), ReadFile(source.File("room.bsp")));
  // The mode allows reading and searching but no new files, so the level has to be written before
  // this call.
  ASSERT_EQ(chmod(dir.path().c_str(), 0555), 0);
  CommandResult run = RunBrask({"-pictures", "room"}, dir.path());
  // Write permission comes back before the checks, because files in the directory cannot be
  // deleted without it.
  chmod(dir.path().c_str(), 0755);
  EXPECT_EQ(run.exitCode, 1) << run.output;
  EXPECT_NE(run.output.find("Error opening " + dir.File("room_lightmaps.png.tmp")), std::string::npos);
  EXPECT_TRUE(PictureFiles(dir.path()).empty());
}

TEST(PicturesE2E, HelpListsTheSwitchesAndSavesItsFile) {
  TempDir dir;
  CommandResult run = RunBrask({"-pictures", "-help"}, dir.path());
  EXPECT_EQ(run.exitCode, 0);
  EXPECT_NE(run.output.find("---- Pictures help ----\nUsage: brask -pictures <switches> <bspfile>\n"),
            std::string::npos)
      << run.output;
  for (const char* entry : {"-page <n>", "-size <n>", "-game <config>"})
    EXPECT_NE(run.output.find(entry), std::string::npos) << entry;
  EXPECT_TRUE(IsWellFormedXml(dir.File("PicturesHELP.xml")));
  EXPECT_NE(run.output.find("\n\xC0> Writing file: PicturesHELP.xml\n"), std::string::npos);
}

}  // namespace
