// End-to-end runs of the information run on levels the tests write.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstring>
#include <string>
#include <vector>

#include "formats/bspfile.h"
#include "formats/entities.h"
#include "formats/tokenizer.h"
#include "base/output.h"
#include "test_support.h"

namespace {

// Each search resumes one character after the last match, so overlapping matches are counted as
// well.
size_t CountOf(const std::string& text, const std::string& part) {
  size_t count = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) count++;
  return count;
}

// Writes a level with the given number of entities, models and lightmap pages.
void WriteLevel(const std::string& path, int entityCount, int modelCount, int lightPages) {
  // The level is built in the global tables, saved and cleared again. Resetting first lets a test
  // write several levels in a row without one leaking into the next.
  ResetBspFile();
  ResetEntities();
  ResetTokenizer();
  // Entity 0 is the worldspawn and all others are lights. EntityBytes repeats this rule to predict
  // the size of the lump, so the two must change together.
  for (int i = 0; i < entityCount; i++) SetEntityKey(NewEntity(), "classname", i == 0 ? "worldspawn" : "light");
  WriteEntityLump();
  bsp.numModels = modelCount;
  // The fixed counts here, 6 planes, 5 vertexes and 1 surface, reappear as fixed rows in
  // ExpectedTable.
  bsp.numPlanes = 6;
  for (int i = 0; i < 5; i++) IncDrawVerts();
  AllocDrawSurfaces(1);
  bsp.drawSurfaces[0].kind = KIND_PLANAR;
  SetLightBytes(lightPages * LIGHTMAP_PAGE_BYTES);
  // The visibility data starts with two words, the number of clusters and the bytes per row. Two
  // clusters of one byte each follow, and the value 3 sets both bits, so each cluster sees both.
  // That makes 8 + 2 * 1 = 10 bytes.
  int32_t vis[2] = {2, 1};
  std::memcpy(bsp.visData, vis, sizeof(vis));
  bsp.visData[8] = 3;
  bsp.visData[9] = 3;
  bsp.visDataSize = 10;
  SaveBspFile(path);
  ResetBspFile();
  ResetEntities();
}

// Builds the table that the run must print, character for character, for a level from WriteLevel.
// It ends without a newline so that the caller can append the separator or the closing text
// directly.
std::string ExpectedTable(const std::string& name, size_t size, int entities, int entBytes, int models,
                          int lightPages) {
  return "---------- Info -----------\n" + FormatString("Mapfile: %s\nSize   : %zu bytes\n", name.c_str(), size) +
         "---------------------------\n"
         "| Qty |   Objects   |Bytes|\n"
         "---------------------------\n" +
         FormatString("%6i models       %7i\n", models, models * 40) +
         "     0 shaders            0\n"
         "     0 brushes            0\n"
         "     0 brushsides         0\n"
         "     0 fogs               0\n"
         "     6 planes            96\n" +
         FormatString("%6i entdata      %7i\n", entities, entBytes) +
         "\n"
         "     0 nodes              0\n"
         "     0 leafs              0\n"
         "     0 leafsurfaces       0\n"
         "     0 leafbrushes        0\n"
         "     5 drawverts        220\n"
         "     0 drawindexes        0\n"
         "     1 drawsurfaces     104\n" +
         FormatString("%6i lightmaps    %7i\n", lightPages, lightPages * LIGHTMAP_PAGE_BYTES) +
         "       visibility        10\n"
         "---------------------------";
}

// One byte more than the text itself. The worldspawn takes 29 bytes and each light 24, so three
// entities give 1 + 29 + 2 * 24 = 78.
int EntityBytes(int entityCount) {
  int bytes = 1;
  for (int i = 0; i < entityCount; i++) bytes += int(std::strlen(i == 0 ? "{\n\"classname\" \"worldspawn\"\n}\n"
                                                                   : "{\n\"classname\" \"light\"\n}\n"));
  return bytes;
}

// One level is named without its extension and one with it, and both must be listed with .bsp. The
// output from the first table on is compared as a whole, so stray text between the tables fails
// the test too.
TEST(InfoE2E, TwoLevelsPrintTheirTablesAndSeparator) {
  TempDir dir;
  WriteLevel(dir.File("a.bsp"), 3, 2, 2);
  WriteLevel(dir.File("b.bsp"), 1, 1, 0);
  CommandResult run = RunBrask({"-info", "a", "b.bsp"}, dir.path());
  EXPECT_EQ(run.exitCode, 0) << run.output;
  std::string expected = "2 maps to process\n";
  std::string a = ExpectedTable("a.bsp", ReadFile(dir.File("a.bsp")).size(), 3, EntityBytes(3), 2, 2);
  std::string b = ExpectedTable("b.bsp", ReadFile(dir.File("b.bsp")).size(), 1, EntityBytes(1), 1, 0);
  std::string separator = "\n***************************\n*-- Next file --------- #2\n***************************\n";
  size_t start = run.output.find("---------- Info");
  ASSERT_NE(start, std::string::npos) << run.output;
  EXPECT_NE(run.output.find(expected), std::string::npos);
  EXPECT_EQ(run.output.substr(start, a.size() + separator.size() + b.size()), a + separator + b) << run.output;
  EXPECT_EQ(CountOf(run.output, "Writing file: BSPInfo.xml"), 1u);
  // Saved once, after the last table.
  EXPECT_EQ(run.output.substr(start + a.size() + separator.size() + b.size()), "\n\n\xC0> Writing file: BSPInfo.xml\n");
  EXPECT_TRUE(IsWellFormedXml(dir.File("BSPInfo.xml")));
}

// The name already has an extension, so it is used as given and no .bsp is added. With a single
// level there is no separator either.
TEST(InfoE2E, OneLevelUsesTheSingularLine) {
  TempDir dir;
  WriteLevel(dir.File("room.level"), 1, 1, 1);
  CommandResult run = RunBrask({"-info", "room.level"}, dir.path());
  EXPECT_EQ(run.exitCode, 0) << run.output;
  EXPECT_NE(run.output.find("1 map to process\n"), std::string::npos);
  EXPECT_NE(run.output.find("Mapfile: room.level\n"), std::string::npos);
  EXPECT_EQ(run.output.find("Next file"), std::string::npos);
  EXPECT_TRUE(IsWellFormedXml(dir.File("BSPInfo.xml")));
}

// Every case starts from a valid level and breaks one thing, so each message can be tied to its
// own check.
TEST(InfoE2E, MalformedLevelsEndWithAnError) {
  TempDir dir;
  WriteLevel(dir.File("good.bsp"), 1, 1, 0);
  const std::string good = ReadFile(dir.File("good.bsp"));
  // Words are copied byte by byte because a position in a string need not be aligned for an
  // int32_t.
  auto setWord = [](std::string& b, size_t at, int32_t w) { std::memcpy(&b[at], &w, 4); };
  auto word = [](const std::string& b, size_t at) {
    int32_t w;
    std::memcpy(&w, &b[at], 4);
    return w;
  };
  struct Case {
    std::string bytes;
    std::string message;
  };
  std::vector<Case> cases;
  // Cut off inside the header, before the table of lumps is complete.
  cases.push_back({good.substr(0, 100), "bad.bsp is truncated: 100 bytes"});
  cases.push_back({"IBSP" + good.substr(4), "bad.bsp is not a ZBSP file"});
  std::string b = good;
  setWord(b, 4, 47);
  cases.push_back({b, "bad.bsp is version 47, not 46"});
  b = good;
  // Each lump has an offset at 8 + 8 * lump and a length at 12 + 8 * lump. A length equal to the
  // whole file runs past the end from any offset above 0.
  setWord(b, 12 + 8 * LUMP_PLANES, int32_t(good.size()));
  cases.push_back({b, "bad.bsp: the planes lump runs past the end of the file"});
  b = good;
  // A plane takes 16 bytes, so -16 is still a whole number of records and only the sign is wrong.
  setWord(b, 12 + 8 * LUMP_PLANES, -16);
  cases.push_back({b, "bad.bsp: the planes lump has a negative offset or length"});
  b = good;
  // One model takes 40 bytes, so 41 is not a whole number of records.
  setWord(b, 12 + 8 * LUMP_MODELS, 41);
  cases.push_back({b, "Load BSPFile: odd lump size"});
  b = good;
  // The file really grows by 1025 * 72 = 73800 bytes and the lump is pointed at them. It therefore
  // lies within the file and only the record limit is exceeded.
  b.resize(good.size() + 1025 * 72);
  setWord(b, 8 + 8 * LUMP_SHADERS, int32_t(good.size()));
  setWord(b, 12 + 8 * LUMP_SHADERS, 1025 * 72);
  cases.push_back({b, "bad.bsp: the shaders lump holds 1025 records, more than MAX_MAP_SHADERS (1024)"});
  b = good;
  // Follows the lump's offset and changes its first word from 2 clusters to 3. That needs 8 + 3 *
  // 1 = 11 bytes, one more than the lump has.
  setWord(b, size_t(word(good, 8 + 8 * LUMP_VISIBILITY)), 3);
  cases.push_back({b, "bad.bsp: the visibility lump (10 bytes) cannot hold 3 clusters of 1 bytes"});

  for (const Case& c : cases) {
    // A fresh directory for each case, so that ErrorLOG.xml and BSPInfo.xml can only come from
    // this run.
    TempDir run;
    WriteFile(run.File("bad.bsp"), c.bytes);
    CommandResult result = RunBrask({"-info", "bad"}, run.path());
    EXPECT_EQ(result.exitCode, 1) << c.message;
    EXPECT_NE(result.output.find("************ ERROR ************\n" + c.message), std::string::npos)
        << c.message << "\n" << result.output;
    EXPECT_TRUE(IsWellFormedXml(run.File("ErrorLOG.xml")));
    EXPECT_FALSE(FileExists(run.File("BSPInfo.xml")));
  }
}

TEST(InfoE2E, MissingLevel) {
  TempDir dir;
  ASSERT_EQ(mkdir(dir.File("adir.bsp").c_str(), 0755), 0);
  // Opening a FIFO for reading waits until something writes to it, and nothing does here. A run
  // that treated it as a plain file would hang instead of failing.
  ASSERT_EQ(mkfifo(dir.File("afifo.bsp").c_str(), 0644), 0);
  // A directory or a FIFO named as a level is no file: size 0, then the error.
  for (const char* name : {"none", "adir.bsp", "afifo.bsp"}) {
    // Only a name without a dot gets .bsp added, so "none" is reported as none.bsp and the other
    // two stay as they are.
    std::string file = std::string(name).find('.') == std::string::npos ? std::string(name) + ".bsp" : name;
    CommandResult run = RunBrask({"-info", name}, dir.path());
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_NE(run.output.find("Mapfile: " + file + "\nSize   : 0 bytes\n"), std::string::npos) << run.output;
    EXPECT_NE(run.output.find("************ ERROR ************\nError opening " + file), std::string::npos);
  }
}

}  // namespace
