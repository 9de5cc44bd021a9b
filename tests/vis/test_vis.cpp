// The -vis run in-process: its switches, help and messages, and what it
// reads, writes and deletes.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/output.h"
#include "base/settings.h"
#include "formats/bspfile.h"
#include "test_support.h"
#include "vis/vis.h"
#include "vis/vis_fixture.h"
#include "vis/visdata.h"

namespace {

// Each test starts from a saved four-cluster level and its matching portal file. The level tables,
// settings and vis state are globals, so they are reset on both sides of every test.
class VisRunTest : public ::testing::Test {
 protected:
  TempDir dir{true};
  ConsoleCapture console;

  void SetUp() override {
    ResetSettings();
    ResetOutput();
    ResetBspFile();
    bsp.numPlanes = 1;
    bsp.planes[0] = {{0, 0, 1}, 16};
    // The portal file written below names 4 clusters. Leaves 0 to 3 give the level the same count,
    // without which the run refuses the pair.
    visfixture::AddClusterLeaves(4);
    SaveBspFile(dir.File("room.bsp"));
    // Empties the tables after saving, so a run has to get the level from disk.
    ResetBspFile();
    WriteFile(dir.File("room.prt"), visfixture::LShapedLevel());
  }
  void TearDown() override {
    ResetVis();
    ResetSettings();
    ResetOutput();
    ResetBspFile();
  }

  // Runs VisMain with "-vis" put in front as argv[0]. A FatalError passes through to the caller.
  int Vis(std::vector<std::string> args) {
    args.insert(args.begin(), "-vis");
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    // Moving the vector hands over its buffer, so the strings stay where they are and the pointers
    // in argv remain valid. Copying it would leave them pointing into args, which dies on return.
    storage = std::move(args);
    return VisMain(static_cast<int>(argv.size()), argv.data());
  }
  std::string VisError(const std::vector<std::string>& args) {
    try {
      Vis(args);
    } catch (const FatalError& error) {
      return error.what();
    }
    // A run that unexpectedly succeeds yields this text, which matches no expected message, so the
    // comparison fails.
    return "(no error)";
  }
  std::vector<std::string> storage;
};

TEST_F(VisRunTest, WritesTheRowsAndDeletesThePortalFile) {
  const std::string before = ReadFile(dir.File("room.bsp"));
  EXPECT_EQ(Vis({"-threads", "2", "room"}), 0);
  const std::string text = console.Text();
  const std::string expected[] = {
      "---- Vis ----\n",
      "2 threads\n",
      "Reading " + dir.File("room.bsp") + "\n",
      "Reading " + dir.File("room.prt") + "\n",
      "     4 portalclusters\n     3 numportals\n",
      "     6 active portals\n     0 hint portals\n--- Vis Data Size: 40 ---\n",
      "Creating leaf vis...\nTotal visible clusters: 14\nAverage clusters visible: 3\n",
      "Writing " + dir.File("room.bsp") + "\n",
      "*** Vis process duration: ",
  };
  // Each search starts where the last match ended, so the lines must come in this order, though
  // other output may stand between them.
  size_t at = 0;
  for (const std::string& line : expected) {
    const size_t found = text.find(line, at);
    // Must stop the test here: adding to npos would wrap round and restart the search near the
    // beginning.
    ASSERT_NE(found, std::string::npos) << line << "\n----\n" << text;
    at = found + line.size();
  }
  EXPECT_FALSE(FileExists(dir.File("room.prt")));
  EXPECT_FALSE(FileExists(dir.File("room.bsp.tmp")));
  EXPECT_TRUE(IsWellFormedXml(dir.File("VisLOG.xml")));

  // Clears the tables the run left behind, so the checks below see what was written to disk.
  ResetBspFile();
  ReadBspFile(dir.File("room.bsp"));
  EXPECT_EQ(bsp.numPlanes, 1);
  // Rows start at byte 8 and are 8 bytes each, so four clusters take 8 + 4 * 8 = 40. The assert
  // also guards the indexing below.
  ASSERT_EQ(bsp.visDataSize, 40);
  // Bit n of a row stands for cluster n. 0x07 is clusters 0 to 2 and 0x0e is 1 to 3, since the two
  // end rooms cannot see each other. The bits add up to 3 + 4 + 4 + 3 = 14, and 14 / 4 is reported
  // as 3.
  const uint8_t rows[4] = {0x07, 0x0f, 0x0f, 0x0e};
  for (int c = 0; c < 4; c++) EXPECT_EQ(bsp.visData[8 + 8 * c], rows[c]) << c;
  EXPECT_NE(ReadFile(dir.File("room.bsp")), before);
}

TEST_F(VisRunTest, EverySwitchIsReadAndReported) {
  EXPECT_EQ(Vis({"-fast", "-merge", "-nopassage", "-passageonly", "-level", "4", "-v", "-nosort", "-saveprt",
                 "-tmpout", "-threads", "1", "room.bsp"}),
            0);
  const std::string text = console.Text();
  EXPECT_NE(text.find("fastvis = true\nmerge = true\nnopassage = true\npassageonly = true\ntestlevel = 4\n"
                      "verbose = true\nnosort = true\nsaveprt = true\n1 thread\n"),
            std::string::npos)
      << text;
  EXPECT_TRUE(vis.fastvis && vis.merge && vis.nopassage && vis.passageonly && vis.nosort && vis.saveprt);
  EXPECT_EQ(settings.outputBase, "/tmp");
  EXPECT_NE(text.find("     0 leaves merged\n     0 portals merged\n"), std::string::npos);
  // With these switches cluster 0 counts all four clusters, one more than the 3 in its row after a
  // plain run.
  EXPECT_NE(text.find("Cluster    0 :    4 visible\n"), std::string::npos);
  EXPECT_TRUE(FileExists(dir.File("room.prt")));
}

TEST_F(VisRunTest, VerboseFullFlowPrintsOneLinePerSide) {
  EXPECT_EQ(Vis({"-v", "-nopassage", "-threads", "4", "room"}), 0);
  const std::string text = console.Text();
  // Three portals have two sides each, so 5 is the last number. A side leading into an end room
  // finds no further portal there, hence the zeros.
  EXPECT_NE(text.find("portal:   5  mightsee:   0  cansee:   0 (1 chains)\n"), std::string::npos) << text;
  EXPECT_NE(text.find("Cluster    3 :    3 visible\n"), std::string::npos) << text;
}

TEST_F(VisRunTest, HelpIsPrintedWithoutReadingAnything) {
  for (const std::vector<std::string>& args : {std::vector<std::string>{"-help"}, {"-threads", "2", "room", "-h"}, {"-?"}}) {
    // Drops the previous pass's output, so each spelling has to print the help itself.
    console.Clear();
    EXPECT_EQ(Vis(args), 0);
    const std::string text = console.Text();
    EXPECT_EQ(text.find("Reading"), std::string::npos);
    EXPECT_NE(text.find("---- Vis help ----\nUsage: brask -vis <switches> <bspfile>\n\n**** SWITCHES ****\n"
                        "-?            // Displays this help\n" +
                        std::string(79, '-') +
                        "\n-threads <n>  // Sets the number of threads used to compile the map\n" +
                        std::string(18, ' ') + "(1 for 1 CPU - default 1)\n-fast         // Calculates"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("-tmpout       // Outputs files to a folder called \"tmp\"\n"), std::string::npos);
    EXPECT_TRUE(IsWellFormedXml(dir.File("VisHELP.xml")));
  }
}

TEST_F(VisRunTest, BadCommandLinesAreRefused) {
  const char* const noFile = "No file to process. Run with -? (or -h, -help) for help";
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  // The level name must be the last argument. A switch that takes a value uses up the one after
  // it, so "-threads 2" leaves no name.
  const Case cases[] = {
      {{}, noFile},
      {{"room", "-fast"}, noFile},
      {{"room", "other"}, noFile},
      {{"-fast"}, noFile},
      {{"-threads"}, noFile},
      {{"-level"}, noFile},
      {{"-threads", "2"}, noFile},
      {{"-quick", "room"}, "Unknown switch: \"-quick\""},
      {{"-threads", "0", "room"}, "Invalid thread count 0: use 1 to 64 threads"},
      {{"missing"}, "Error opening " + dir.File("missing.bsp")},
  };
  for (const Case& c : cases) {
    // Settings read in one case must not carry over into the next.
    ResetSettings();
    EXPECT_EQ(VisError(c.args), c.message) << (c.args.empty() ? "" : c.args[0]);
  }
}

TEST_F(VisRunTest, AFailedRunLeavesTheLevelAndThePortalFile) {
  const std::string level = ReadFile(dir.File("room.bsp"));
  // A directory where the temporary level would go makes the write fail.
  std::filesystem::create_directory(dir.File("room.bsp.tmp"));
  EXPECT_NE(VisError({"room"}).find("Error opening"), std::string::npos);
  EXPECT_EQ(ReadFile(dir.File("room.bsp")), level);
  EXPECT_TRUE(FileExists(dir.File("room.prt")));
  // With the directory gone, the failures that follow can only come from the portal file.
  std::filesystem::remove(dir.File("room.bsp.tmp"));

  // The portal promises 4 points but lists 3. The file also names 2 clusters against the level's
  // 4, yet the read error is the one expected, so parsing fails before the counts are compared.
  WriteFile(dir.File("room.prt"), "PRT1\n2\n1\n0\n4 0 1 0 (0 0 0 ) (0 0 64 ) (0 64 64 )\n");
  EXPECT_EQ(VisError({"room"}), "Load Portals: reading portal 0");
  EXPECT_EQ(ReadFile(dir.File("room.bsp")), level);
  std::filesystem::remove(dir.File("room.prt"));
  EXPECT_EQ(VisError({"room"}), "LoadPortals: couldn't read " + dir.File("room.prt"));
}

// The level's count is its largest leaf cluster + 1, opaque leaves (-1) and
// repeated clusters included; the portal file must give the same.
TEST_F(VisRunTest, APortalFileForAnotherClusterCountIsRefused) {
  struct Case {
    std::vector<int> leafClusters;
    const char* counts;
  };
  // The last case is the largest int: its count, 2147483648, only comes out right if the 1 is
  // added in a wider type.
  const Case cases[] = {{{}, "4 clusters but %s has 0"},
                        {{0, -1, 2, 1, 2}, "4 clusters but %s has 3"},
                        {{0, 1, 2, 3, 4}, "4 clusters but %s has 5"},
                        {{2147483647}, "4 clusters but %s has 2147483648"}};
  for (const Case& c : cases) {
    ResetBspFile();
    bsp.numPlanes = 1;
    bsp.planes[0] = {{0, 0, 1}, 16};
    for (int cluster : c.leafClusters) bsp.leafs[bsp.numLeafs++].cluster = cluster;
    SaveBspFile(dir.File("room.bsp"));
    ResetBspFile();
    const std::string level = ReadFile(dir.File("room.bsp"));
    EXPECT_EQ(VisError({"room"}), dir.File("room.prt") + " has " + FormatString(c.counts, dir.File("room.bsp").c_str()) +
                                      ": the portal file belongs to another compile of the level; compile the map again");
    EXPECT_EQ(ReadFile(dir.File("room.bsp")), level);
    // The next pass reuses this portal file, which is written only once, in SetUp.
    EXPECT_TRUE(FileExists(dir.File("room.prt")));
    ResetVis();
  }
}

}  // namespace
