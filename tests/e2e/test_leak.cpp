// End-to-end compile runs of a sealed and a leaking room: console counters,
// the leak banner, the .lin file, exit codes and the leak node of the log.
#include <gtest/gtest.h>

#include <libxml/parser.h>
#include <libxml/tree.h>

#include <algorithm>
#include <string>
#include <vector>

#include "map_text.h"
#include "test_support.h"

namespace {

// A room of inner size 256 with walls 16 thick; with a gap the +X wall has a
// 32-unit hole in its middle.
std::string RoomMap(bool gap) {
  // In each pair the first corner is the minimum and the second the maximum. Floor and ceiling
  // reach 16 units past the inside on every side, the -X wall runs the full length in y, and the
  // two Y walls fill just x 0 to 256, so the slabs touch without overlapping.
  std::vector<Box> boxes = {
      {{-16, -16, -16}, {272, 272, 0}}, {{-16, -16, 256}, {272, 272, 272}}, {{-16, -16, 0}, {0, 272, 256}},
      {{0, -16, 0}, {256, 0, 256}},     {{0, 256, 0}, {256, 272, 256}},
  };
  if (gap) {
    // The two pieces stop at y 112 and start again at y 144, which leaves a slot 32 wide from
    // floor to ceiling. Either branch closes the rest of the side, so the gap is the sole way out.
    boxes.push_back({{256, -16, 0}, {272, 112, 256}});
    boxes.push_back({{256, 144, 0}, {272, 272, 256}});
  } else {
    boxes.push_back({{256, -16, 0}, {272, 272, 256}});
  }
  std::string text = "{\n\"classname\" \"worldspawn\"\n";
  for (const Box& box : boxes) text += BrushText(box);
  // The player start stands inside the room. It is the entity from which a leak is found, and its
  // origin comes back as the last line of the .lin file.
  text += "}\n{\n\"classname\" \"info_player_start\"\n\"origin\" \"128 128 32\"\n}\n";
  return text;
}

void WriteGame(const TempDir& dir) {
  WriteFile(dir.File("game/baseorl/scripts/shaderlist.txt"), "base\n");
  WriteFile(dir.File("game/baseorl/scripts/base.shader"), "textures/base/wall\n{\n}\n");
}

// Builds the whole input in dir and runs there, so room.map is found by its bare name and the
// output files can be looked up through dir. The map name goes last, after the switches.
CommandResult Compile(const TempDir& dir, bool gap, const std::vector<std::string>& switches) {
  WriteGame(dir);
  WriteFile(dir.File("room.map"), RoomMap(gap));
  std::vector<std::string> arguments = {"-fs_basepath", dir.File("game")};
  arguments.insert(arguments.end(), switches.begin(), switches.end());
  arguments.push_back("room");
  return RunBrask(arguments, dir.path());
}

std::string Text(xmlNodePtr node) {
  // libxml2 hands back an allocated copy that the caller must release, so the text is copied into
  // the string before xmlFree. Null content gives an empty string.
  xmlChar* content = xmlNodeGetContent(node);
  std::string text = content ? reinterpret_cast<const char*>(content) : "";
  xmlFree(content);
  return text;
}

// A missing attribute and an empty one both give an empty string.
std::string Attribute(xmlNodePtr node, const char* name) {
  xmlChar* value = xmlGetProp(node, reinterpret_cast<const xmlChar*>(name));
  std::string text = value ? reinterpret_cast<const char*>(value) : "";
  xmlFree(value);
  return text;
}

bool IsElement(xmlNodePtr node, const char* name) {
  // The type is tested as well as the name, because libxml2 gives text nodes a name too.
  return node->type == XML_ELEMENT_NODE && std::string(reinterpret_cast<const char*>(node->name)) == name;
}

// The points of the polyline of each "MAP LEAKED" message node.
std::vector<std::vector<std::string>> LeakNodes(const std::string& path) {
  std::vector<std::vector<std::string>> leaks;
  xmlDocPtr doc = xmlReadFile(path.c_str(), nullptr, XML_PARSE_NONET | XML_PARSE_NOERROR);
  // An unreadable log gives an empty list, which the callers' check for exactly one leak then
  // reports.
  if (!doc) return leaks;
  for (xmlNodePtr n = xmlDocGetRootElement(doc)->children; n; n = n->next) {
    if (!IsElement(n, "message") || Attribute(n, "level") != "3") continue;
    std::vector<std::string> points;
    bool leak = false;
    for (xmlNodePtr c = n->children; c; c = c->next) {
      // The text must match in full, newline included. The result is accumulated with |= because
      // the message has several children and a later one must not clear an earlier match.
      if (c->type == XML_TEXT_NODE) leak |= Text(c) == "MAP LEAKED\n";
      if (!IsElement(c, "polyline")) continue;
      for (xmlNodePtr p = c->children; p; p = p->next) {
        if (IsElement(p, "point")) points.push_back(Text(p));
      }
    }
    // The points are gathered before it is known whether the text marks a leak, so the decision to
    // keep them waits until the children have been walked.
    if (leak) leaks.push_back(points);
  }
  xmlFreeDoc(doc);
  return leaks;
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  // Only text ended by a newline counts as a line: "a\nb\nc" gives "a" and "b", and the unfinished
  // "c" is dropped.
  for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
    lines.push_back(text.substr(start, end - start));
  }
  return lines;
}

const char* const kBanner =
    "**********************\n*------ Leaked ------*\n**********************\n";

TEST(LeakE2E, SealedRoomPrintsTheCountersAndFillsTheOutside) {
  TempDir dir;
  CommandResult run = Compile(dir, false, {"-v", "-leaktest"});
  const std::string& out = run.output;
  // The numbers follow from the room: 6 boxes of 6 sides give 36 faces. Their sides lie on 4
  // distinct positions per axis (-16, 0, 256, 272), so on 12 planes, and 24 when both facings are
  // counted.
  for (const char* expected :
       {"    6 total world brushes\n", "    0 boxbevels\n", "    0 edgebevels\n", "   24 planes\n",
        "Size: ", "--- FaceBSP ---\n", "   36 faces\n", "----- MakeTreePortals -----\n", "        0 tiny portals\n",
        "        0 bad portals\n", "    6 structural brushes\n", "--- FloodEntities ---\n", "    1 flooded leafs\n",
        "--- FillOutside ---\n", "   14 solid leafs\n", "   16 leafs filled\n", "    1 inside leafs\n"}) {
    EXPECT_NE(out.find(expected), std::string::npos) << expected << "\n" << out;
  }
  // The faces must be counted before the outside is filled, so the order of the two lines is
  // checked too.
  EXPECT_LT(out.find("   36 faces\n"), out.find("   16 leafs filled\n"));
  EXPECT_EQ(out.find("Leaked"), std::string::npos);
  EXPECT_EQ(out.find("leaktest ***"), std::string::npos);
  // A sealed map is compiled in full, -leaktest or not.
  EXPECT_EQ(run.exitCode, 0) << out;
  EXPECT_FALSE(FileExists(dir.File("room.lin")));
  EXPECT_TRUE(FileExists(dir.File("room.bsp")));
  EXPECT_TRUE(FileExists(dir.File("room.prt")));
}

TEST(LeakE2E, LeakTestOfALeakingRoomWritesTheLineAndTheLogAndSucceeds) {
  TempDir dir;
  CommandResult run = Compile(dir, true, {"-leaktest"});
  const std::string& out = run.output;
  EXPECT_EQ(run.exitCode, 0) << out;
  size_t banner = out.find(kBanner);
  ASSERT_NE(banner, std::string::npos) << out;
  // The search starts at the banner, so the abort message has to come after it.
  EXPECT_NE(out.find("*** Map is leaked, aborting leaktest ***\n", banner), std::string::npos);
  EXPECT_NE(out.find("\xC0> Writing file: HalvoLOG.xml\n"), std::string::npos);
  // A leak test ends before the fill, so neither the fill count nor a level or portal file may
  // appear.
  EXPECT_EQ(out.find("leafs filled"), std::string::npos);
  EXPECT_FALSE(FileExists(dir.File("room.bsp")));
  EXPECT_FALSE(FileExists(dir.File("room.prt")));

  ASSERT_TRUE(FileExists(dir.File("room.lin")));
  std::vector<std::string> lines = Lines(ReadFile(dir.File("room.lin")));
  // A line needs two ends. The check also keeps lines.back() from running on an empty vector.
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines.back(), "128.000000 128.000000 32.000000");

  ASSERT_TRUE(IsWellFormedXml(dir.File("HalvoLOG.xml")));
  std::vector<std::vector<std::string>> leaks = LeakNodes(dir.File("HalvoLOG.xml"));
  ASSERT_EQ(leaks.size(), 1u);
  EXPECT_EQ(leaks[0], lines);  // one point per line, in the same order
}

// Without -leaktest a leak does not stop the compile: the level is written and the exit code stays
// 0. The portal file is the one output held back.
TEST(LeakE2E, LeakingRoomWithoutLeakTestWritesTheLevelAndTheLineButNoPortalFile) {
  TempDir dir;
  CommandResult run = Compile(dir, true, {});
  EXPECT_EQ(run.exitCode, 0) << run.output;
  EXPECT_NE(run.output.find(kBanner), std::string::npos);
  EXPECT_EQ(run.output.find("leaktest ***"), std::string::npos);
  EXPECT_TRUE(FileExists(dir.File("room.lin")));
  EXPECT_TRUE(FileExists(dir.File("room.bsp")));
  EXPECT_FALSE(FileExists(dir.File("room.prt")));
  ASSERT_TRUE(IsWellFormedXml(dir.File("HalvoLOG.xml")));
  EXPECT_EQ(LeakNodes(dir.File("HalvoLOG.xml")).size(), 1u);
  EXPECT_FALSE(FileExists(dir.File("ErrorLOG.xml")));
}

TEST(LeakE2E, BadBlockSizeWarnsAndKeepsTheDefault) {
  TempDir dir;
  WriteGame(dir);
  std::string map = RoomMap(false);
  // The key line with its quotes, space and newline is 11 + 1 + 12 + 1 = 25 characters long, so
  // the new key lands on its own line right after the classname.
  map.insert(map.find("\"classname\" \"worldspawn\"\n") + 25, "\"_blocksize\" \"-64\"\n");
  WriteFile(dir.File("room.map"), map);
  // Runs the tool directly, since Compile would overwrite room.map with the unchanged room.
  CommandResult run = RunBrask({"-fs_basepath", dir.File("game"), "room"}, dir.path());
  // Both lines are matched as one string, so the block size must be printed directly after the
  // warning.
  EXPECT_NE(run.output.find("WARNING: _blocksize -64 is negative, using 1024\nBlock size = 1024\n"), std::string::npos)
      << run.output;
  // The room compiles as it does without the key.
  EXPECT_NE(run.output.find("   16 leafs filled\n"), std::string::npos) << run.output;
}

}  // namespace

namespace {

// The same map and switches give the same leak line, whatever the thread count.
// -leaktest stops after the brushes are split into the tree on the workers;
// the full compile of the leaking room also clips its sides into the unfilled
// tree on them, so its level is compared too.
TEST(LeakE2E, LeakLineAndLevelAreTheSameAtAnyThreadCount) {
  for (bool leakTest : {true, false}) {
    // Declared inside the outer loop, so the leak test and the full compile each get their own
    // reference from their first run.
    std::string firstLine, firstLevel;
    // The second "1" also catches a difference between two runs with the same thread count.
    for (const char* threads : {"1", "8", "1", "3"}) {
      TempDir dir;
      std::vector<std::string> switches = {"-threads", threads};
      if (leakTest) switches.push_back("-leaktest");
      CommandResult run = Compile(dir, true, switches);
      ASSERT_EQ(run.exitCode, 0) << run.output;
      std::string line = ReadFile(dir.File("room.lin"));
      // An empty line file would match another empty one, and firstLine.empty() below relies on
      // this check to recognise the first run.
      ASSERT_FALSE(line.empty());
      std::string level = leakTest ? std::string() : ReadFile(dir.File("room.bsp"));
      if (firstLine.empty()) {
        firstLine = line;
        firstLevel = level;
      }
      EXPECT_EQ(line, firstLine) << threads;
      // Compared as a condition, so a failure prints the thread count and not the binary level.
      EXPECT_TRUE(level == firstLevel) << threads;
      // A leak test leaves the string empty by construction, while a full compile must have
      // produced a level with content.
      EXPECT_EQ(level.empty(), leakTest);
    }
  }
}

}  // namespace
