/*
 * Checks that text passed to the print, error and feedback calls reaches the console and the
 * in-memory XML document in the expected form, and that saving that document reports its outcome.
 * Tests compare the captured console text exactly and search the document for fragments, since it
 * holds more than the message under test. Messages pile up in the document until ResetOutput(),
 * and the settings are shared too, so state must be reset around a test. Tests that save or delete
 * feedback files work inside a TempDir and use bare file names.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <set>
#include <string>

#include "base/output.h"
#include "base/settings.h"
#include "test_support.h"

namespace {

class OutputTest : public testing::Test {
 protected:
  // Resetting before as well as after keeps a test independent of whatever ran earlier in the
  // process, including tests outside this fixture. The console member is already constructed when
  // this runs.
  void SetUp() override {
    ResetOutput();
    ResetSettings();
  }
  void TearDown() override {
    ResetOutput();
    ResetSettings();
  }
  ConsoleCapture console;
};

TEST_F(OutputTest, PercentSignsArePrintedAndStoredUnchanged) {
  // The text goes in as an argument, so its own "%s" and "% d" must come out as plain characters.
  // Using the formatted result as a format again would read arguments that do not exist.
  Print("%s", "100% done, 50%s left\n");
  EXPECT_EQ(console.Text(), "100% done, 50%s left\n");
  EXPECT_NE(FeedbackDocumentText().find("<message level=\"1\">100% done, 50%s left\n</message>"), std::string::npos);
}

TEST_F(OutputTest, VerboseAndConsoleOnlyLevels) {
  PrintVerbose("hidden\n");
  EXPECT_EQ(console.Text(), "");
  EXPECT_EQ(FeedbackDocumentText().find("hidden"), std::string::npos);
  // The same call is now let through, and goes to the document as level 0, where Print uses level
  // 1.
  settings.verbose = true;
  PrintVerbose("shown\n");
  PrintConsole("console only\n");
  EXPECT_EQ(console.Text(), "shown\nconsole only\n");
  std::string document = FeedbackDocumentText();
  EXPECT_NE(document.find("<message level=\"0\">shown\n</message>"), std::string::npos);
  EXPECT_EQ(document.find("console only"), std::string::npos);
}

TEST_F(OutputTest, MessagesLongerThanTheBufferStayWhole) {
  // The 10000 characters plus the "|end" marker show that a cut-off tail would be noticed, not
  // just a short middle.
  std::string big(10000, 'x');
  Print("%s|end", big.c_str());
  EXPECT_EQ(console.Text(), big + "|end");
}

// The last argument picks the outcome: false stores a level 2 select element and returns, true
// stores level 3 and throws FatalError. The two numbers appear twice, in the readable prefix and
// as the brush element, so 3 and 7 give "Entity 3, Brush 7" and "3 7".
TEST_F(OutputTest, SelectWarningAndError) {
  FeedbackSelect("Duplicate plane", 3, 7, false);
  EXPECT_EQ(console.Text(), "Entity 3, Brush 7: Duplicate plane\n");
  std::string document = FeedbackDocumentText();
  EXPECT_NE(document.find("<select level=\"2\">Entity 3, Brush 7: Duplicate plane<brush>3 7</brush></select>"),
            std::string::npos);

  try {
    FeedbackSelect("MAX_BUILD_SIDES", 1, 2, true);
    FAIL() << "no error";
  } catch (const FatalError& e) {
    EXPECT_STREQ(e.what(), "Entity 1, Brush 2: MAX_BUILD_SIDES");
  }
  document = FeedbackDocumentText();
  size_t select = document.find("<select level=\"3\">Entity 1, Brush 2: MAX_BUILD_SIDES<brush>1 2</brush>");
  size_t banner =
      document.find("<message level=\"3\">************ ERROR ************\nEntity 1, Brush 2: MAX_BUILD_SIDES\n");
  // Both positions must be checked before they are compared: npos is the largest size_t, so a
  // missing banner would otherwise satisfy the less-than test.
  ASSERT_NE(select, std::string::npos);
  ASSERT_NE(banner, std::string::npos);
  EXPECT_LT(select, banner);
}

TEST_F(OutputTest, WindingListsEveryPoint) {
  float points[64][3];
  for (int i = 0; i < 64; i++) {
    points[i][0] = static_cast<float>(i);
    points[i][1] = 0.5f;
    points[i][2] = -2.0f;
  }
  FeedbackWinding("WARNING: Node With Unbounded Volume", points, 64, false);
  EXPECT_EQ(console.Text(), "WARNING: Node With Unbounded Volume\n");
  // The winding text is the point count, a space, then the points with nothing between them,
  // starting "64 (0 0.5 -2)(1 0.5 -2)". The coordinates are exact in binary and print without
  // trailing zeros.
  std::string expected = "64 ";
  for (int i = 0; i < 64; i++) expected += "(" + std::to_string(i) + " 0.5 -2)";
  std::string document = FeedbackDocumentText();
  EXPECT_NE(document.find("<windingmsg level=\"3\">WARNING: Node With Unbounded Volume<winding>" + expected +
                          "</winding></windingmsg>"),
            std::string::npos);
  // With the last argument true the call throws. A count of 4 uses only the first points of the
  // array.
  EXPECT_THROW(FeedbackWinding("WindingFromDrawSurf failed: MAX_POINTS_ON_WINDING exceeded", points, 4, true),
               FatalError);
}

TEST_F(OutputTest, LeakPolyline) {
  // The tree is built from the inside out: points into the polyline, the polyline into the
  // message, and last the message into the document. Points here print with six decimals, unlike
  // the short form in a winding.
  _xmlNode* leak = FeedbackNewElement("message", "MAP LEAKED\n", "3");
  _xmlNode* polyline = FeedbackNewElement("polyline", "", nullptr);
  const float a[3] = {1, 2, 3}, b[3] = {-4, 5.5f, 0};
  FeedbackAddChild(polyline, FeedbackPoint(a));
  FeedbackAddChild(polyline, FeedbackPoint(b));
  FeedbackAddChild(leak, polyline);
  FeedbackAddNode(leak);
  EXPECT_NE(FeedbackDocumentText().find("<message level=\"3\">MAP LEAKED\n<polyline><point>1.000000 2.000000 "
                                        "3.000000</point><point>-4.000000 5.500000 0.000000</point></polyline>"),
            std::string::npos);
}

TEST_F(OutputTest, SaveKindsWriteTheirFilesAndLines) {
  TempDir dir(true);
  struct Case {
    int kind;
    const char* file;
    const char* line;
  };
  // Kinds outside the known range, 12 and -1 here, fall back to the compile log's name and line.
  // HalvoLOG.xml is therefore saved three times in this loop.
  const Case cases[] = {
      {FEEDBACK_COMPILE_LOG, "HalvoLOG.xml", "\xC0> Writing file: HalvoLOG.xml\n"},
      {FEEDBACK_INFO, "BSPInfo.xml", "\n\n\xC0> Writing file: BSPInfo.xml\n"},
      {FEEDBACK_COMPILE_HELP, "HalvoHELP.xml", "\n\xC0> Writing file: HalvoHELP.xml\n"},
      {FEEDBACK_VIS_HELP, "VisHELP.xml", "\n\xC0> Writing file: VisHELP.xml\n"},
      {FEEDBACK_LIGHT_HELP, "LightHELP.xml", "\n\xC0> Writing file: LightHELP.xml\n"},
      {FEEDBACK_VLIGHT_HELP, "VLightHELP.xml", "\n\xC0> Writing file: VLightHELP.xml\n"},
      {FEEDBACK_ERROR_LOG, "ErrorLOG.xml", "\n\xC0> Writing file: ErrorLOG.xml\n"},
      {FEEDBACK_VIS_LOG, "VisLOG.xml", "\xC0> Writing file: VisLOG.xml\n"},
      {FEEDBACK_LIGHT_LOG, "LightLOG.xml", "\xC0> Writing file: LightLOG.xml\n"},
      {FEEDBACK_VLIGHT_LOG, "VLightLOG.xml", "\xC0> Writing file: VLightLOG.xml\n"},
      {FEEDBACK_PICTURES_LOG, "PicturesLOG.xml", "\xC0> Writing file: PicturesLOG.xml\n"},
      {FEEDBACK_PICTURES_HELP, "PicturesHELP.xml", "\n\xC0> Writing file: PicturesHELP.xml\n"},
      {12, "HalvoLOG.xml", "\xC0> Writing file: HalvoLOG.xml\n"},
      {-1, "HalvoLOG.xml", "\xC0> Writing file: HalvoLOG.xml\n"},
  };
  Print("first\n");
  std::set<std::string> saved;
  for (const Case& c : cases) {
    // Removing the file first means the checks below read what this save wrote, not the result of
    // an earlier case with the same name.
    std::remove(c.file);
    console.Clear();
    SaveFeedback(c.kind);
    EXPECT_EQ(console.Text(), c.line) << c.kind;
    ASSERT_TRUE(IsWellFormedXml(c.file)) << c.file;
    std::string text = ReadFile(c.file);
    EXPECT_NE(text.find("<brask_feedback>"), std::string::npos);
    // The line is printed after the save, so the first file of a name does not hold it.
    if (saved.insert(c.file).second) {
      EXPECT_EQ(text.find(std::string("Writing file: ") + c.file), std::string::npos) << c.file;
    }
  }
}

TEST_F(OutputTest, UnwritableFeedbackFileWarns) {
  TempDir dir(true);
  // A directory under the final name lets the temporary file be written but cannot be replaced by
  // it, so the save fails at its last step and must still remove the temporary file.
  ASSERT_EQ(mkdir("HalvoLOG.xml", 0755), 0);
  SaveFeedback(FEEDBACK_COMPILE_LOG);
  EXPECT_EQ(console.Text(), "WARNING: could not write feedback file HalvoLOG.xml: Is a directory\n");
  EXPECT_FALSE(FileExists("HalvoLOG.xml.tmp"));
}

// A full disk: the save fails on its temporary file and the old log stays
// whole, instead of an empty file in its place.
TEST_F(OutputTest, AFailedSaveLeavesTheOldFeedbackFile) {
  TempDir dir(true);
  for (const char* name : {"ErrorLOG.xml", "VisLOG.xml"}) {
    WriteFile(name, "<?xml version=\"1.0\"?>\n<brask_feedback/>\n");
    // The save writes to the name plus ".tmp", so this link sends its output to /dev/full, where
    // writes fail with "No space left on device".
    ASSERT_EQ(symlink("/dev/full", (std::string(name) + ".tmp").c_str()), 0);
  }
  Print("message\n");
  console.Clear();
  SaveFeedback(FEEDBACK_ERROR_LOG);
  SaveFeedback(FEEDBACK_VIS_LOG);
  EXPECT_EQ(console.Text(),
            "WARNING: could not write feedback file ErrorLOG.xml: No space left on device\n"
            "WARNING: could not write feedback file VisLOG.xml: No space left on device\n");
  for (const char* name : {"ErrorLOG.xml", "VisLOG.xml"}) {
    EXPECT_EQ(ReadFile(name), "<?xml version=\"1.0\"?>\n<brask_feedback/>\n");
    // The link itself must be gone as well, or the next save would run into the full device again.
    EXPECT_FALSE(FileExists(std::string(name) + ".tmp"));
  }
  // Without the full disk the file is replaced.
  SaveFeedback(FEEDBACK_VIS_LOG);
  // The text printed before the failed saves is still in the document, so a failure does not lose
  // messages.
  EXPECT_NE(ReadFile("VisLOG.xml").find("message"), std::string::npos);
}

TEST_F(OutputTest, SavedDocumentIsWellFormedWhateverTheText) {
  TempDir dir(true);
  Print("a & b < c > d \"q\" 'a'\n");
  // The text ends in a cut-off three-byte UTF-8 sequence. Its bytes are converted one at a time
  // through code page 437: 0xE2 becomes a capital gamma (CE 93) and 0x82 an e with acute accent
  // (C3 A9).
  Print("corner \xC0 bell \x07 tab\t utf8 \xC3\xA9 broken \xE2\x82\n");
  SaveFeedback(FEEDBACK_COMPILE_LOG);
  ASSERT_TRUE(IsWellFormedXml("HalvoLOG.xml"));
  std::string saved = ReadFile("HalvoLOG.xml");
  EXPECT_NE(saved.find("a &amp; b &lt; c &gt; d"), std::string::npos);
  // 0xC0 read as code page 437, the bell replaced, valid UTF-8 kept.
  EXPECT_NE(saved.find("corner \xE2\x94\x94 bell ? tab\t utf8 \xC3\xA9 broken \xCE\x93\xC3\xA9"), std::string::npos);
  // The console receives the bytes unchanged.
  EXPECT_NE(console.Text().find("corner \xC0 bell \x07"), std::string::npos);
}

TEST_F(OutputTest, CleanFeedbackFiles) {
  TempDir dir(true);
  CleanFeedbackFiles();
  EXPECT_EQ(console.Text(), "---- XML Maintenance ----\nNone required!\n\n");
  // The content is not XML, so deletion must go by name alone. The report follows a fixed order,
  // not the order of creation: BSPInfo.xml is listed before HalvoLOG.xml.
  WriteFile("HalvoLOG.xml", "x");
  WriteFile("BSPInfo.xml", "x");
  WriteFile("VLightLOG.xml", "x");
  WriteFile("PicturesLOG.xml", "x");
  console.Clear();
  CleanFeedbackFiles();
  EXPECT_EQ(console.Text(),
            "---- XML Maintenance ----\nDeleting BSPInfo.xml\nDeleting HalvoLOG.xml\nDeleting VLightLOG.xml\n"
            "Deleting PicturesLOG.xml\n\n");
  EXPECT_FALSE(FileExists("HalvoLOG.xml"));
}

TEST_F(OutputTest, ErrorStoresTheBannerAndHandsTheMessageOn) {
  try {
    Error("bad thing %d", 42);
    // Reached only if Error() returns, which it must not do.
    FAIL();
  } catch (const FatalError& e) {
    // The exception carries the bare message; the banner and the closing newline are added only
    // for the console and the document.
    EXPECT_STREQ(e.what(), "bad thing 42");
  }
  EXPECT_EQ(console.Text(), "************ ERROR ************\nbad thing 42\n");
  EXPECT_NE(FeedbackDocumentText().find("<message level=\"3\">************ ERROR ************\nbad thing 42\n"),
            std::string::npos);
}

}  // namespace

namespace {

// A scope that mutes verbose lines opens and closes around part of a run; an
// error thrown inside it must not leave them muted.
TEST(VerboseScopeTest, MutesUntilClosedAndNestsAndSurvivesAnError) {
  // This test does not use the fixture, so it resets the settings itself here and at the end.
  ResetSettings();
  settings.verbose = true;
  ConsoleCapture console;
  {
    VerboseScope quiet(false);
    PrintVerbose("a\n");
    {
      VerboseScope inner(true);  // cannot turn on what an outer scope muted
      PrintVerbose("b\n");
    }
    // Closing the inner scope goes back to the outer scope's muting, so this line stays hidden.
    PrintVerbose("c\n");
  }
  PrintVerbose("d\n");
  try {
    VerboseScope quiet(false);
    // Unwinding destroys the scope before the handler runs, which is what makes "e" print
    // afterwards.
    throw FatalError("x");
  } catch (const FatalError&) {
  }
  PrintVerbose("e\n");
  EXPECT_EQ(console.Text(), "d\ne\n");
  {
    VerboseScope loud(true);
    // A verbose line needs both the setting and the open scopes to allow it, and the setting is
    // read at the time of printing, so a change inside the scope takes effect at once.
    settings.verbose = false;  // the scope never turns on what -v leaves off
    PrintVerbose("f\n");
  }
  EXPECT_EQ(console.Text(), "d\ne\n");
  ResetSettings();
}

}  // namespace
