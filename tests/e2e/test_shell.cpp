// End-to-end runs of brask for the mode driver: texts, exit codes, files.
#include <gtest/gtest.h>

#include <libxml/parser.h>
#include <libxml/tree.h>

#include <string>

#include "test_support.h"

namespace {

// The version test checks that none of these names appears, so a new feedback file has to be added
// here to be covered.
const char* const feedbackFiles[] = {"HalvoLOG.xml", "BSPInfo.xml", "HalvoHELP.xml", "VisHELP.xml",
                                     "LightHELP.xml", "VLightHELP.xml", "ErrorLOG.xml", "VisLOG.xml",
                                     "LightLOG.xml", "VLightLOG.xml"};

// The root name and the level of the last "message" node of a feedback file.
struct FeedbackSummary {
  // The defaults also stand for a file that could not be parsed: an empty root name, no level and
  // no messages.
  std::string root;
  std::string lastLevel;
  int messages = 0;
};

FeedbackSummary Summarise(const std::string& path) {
  FeedbackSummary summary;
  // The flags keep libxml2 off the network and stop it from printing parse errors into the test's
  // output.
  xmlDocPtr doc = xmlReadFile(path.c_str(), nullptr, XML_PARSE_NONET | XML_PARSE_NOERROR);
  if (!doc) return summary;
  xmlNodePtr root = xmlDocGetRootElement(doc);
  summary.root = reinterpret_cast<const char*>(root->name);
  for (xmlNodePtr n = root->children; n; n = n->next) {
    // Whitespace between elements appears as text nodes, which are skipped. Only direct children
    // of the root are looked at.
    if (n->type != XML_ELEMENT_NODE || std::string(reinterpret_cast<const char*>(n->name)) != "message") continue;
    // xmlGetProp returns a new string that the caller must free, or null when the attribute is
    // missing. The value is copied before it is freed, and each message overwrites the one before,
    // which leaves the last.
    xmlChar* level = xmlGetProp(n, reinterpret_cast<const xmlChar*>("level"));
    summary.lastLevel = level ? reinterpret_cast<const char*>(level) : "";
    xmlFree(level);
    summary.messages++;
  }
  // The root's name belongs to the document, so it had to be copied into the summary before this
  // call.
  xmlFreeDoc(doc);
  return summary;
}

TEST(ShellE2E, NoArgumentsPrintsTheUsageAsAnError) {
  TempDir dir;
  CommandResult run = RunBrask({}, dir.path());
  EXPECT_EQ(run.exitCode, 1);
  // The match is allowed only at position 0, so the banner and the error heading must be the first
  // things printed.
  EXPECT_EQ(run.output.rfind("Halvo v1.0r\n\n************ ERROR ************\nUsage: brask <general switches>", 0), 0u)
      << run.output;
  EXPECT_NE(run.output.find("NB: You don't need to specify mapfile (or bspfile) extension\n"), std::string::npos);
  EXPECT_NE(run.output.find("\n\xC0> Writing file: ErrorLOG.xml\n"), std::string::npos);
  ASSERT_TRUE(IsWellFormedXml(dir.File("ErrorLOG.xml")));
  FeedbackSummary summary = Summarise(dir.File("ErrorLOG.xml"));
  EXPECT_EQ(summary.root, "brask_feedback");
  EXPECT_EQ(summary.lastLevel, "3");
}

TEST(ShellE2E, VersionWritesNoFeedback) {
  for (const char* flag : {"-version", "-ver"}) {
    TempDir dir;
    CommandResult run = RunBrask({flag}, dir.path());
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_NE(run.output.find("---- Version ----\n"), std::string::npos);
    EXPECT_NE(run.output.find("Src date: Jan 29 2002\nBuild date: Apr  6 2002 11:59:53\n"), std::string::npos);
    EXPECT_NE(run.output.find("- FULL command line help added\n\n"), std::string::npos);
    for (const char* file : feedbackFiles) EXPECT_FALSE(FileExists(dir.File(file))) << file;
  }
}

TEST(ShellE2E, HelpAnywhereOnACompileLine) {
  // Help is asked for first, after another switch and after the level's name. Each time it must
  // win over the compile, so the Bsp heading may not appear.
  const std::vector<std::vector<std::string>> lines = {{"-help"}, {"-h"}, {"-v", "-?", "room"}, {"room", "-help"}};
  for (const auto& args : lines) {
    TempDir dir;
    CommandResult run = RunBrask(args, dir.path());
    EXPECT_EQ(run.exitCode, 0) << args[0];
    EXPECT_NE(run.output.find("---- Halvo help ----\nUsage: brask"), std::string::npos);
    EXPECT_NE(run.output.find("\n\xC0> Writing file: HalvoHELP.xml\n"), std::string::npos);
    EXPECT_TRUE(IsWellFormedXml(dir.File("HalvoHELP.xml")));
    EXPECT_EQ(run.output.find("---- Bsp ----"), std::string::npos);
  }
}

TEST(ShellE2E, FatalCommandLines) {
  struct Case {
    std::vector<std::string> args;
    const char* message;
  };
  // The position of a word decides its meaning: -info selects its mode when it comes first, but
  // after -v it is refused as an unknown switch.
  const Case cases[] = {
      {{"room", "-v"}, "No file to process. Run with -? (or -h, -help) for help"},
      {{"-bogus", "room"}, "Unknown switch: \"-bogus\""},
      {{"-v", "-info", "room"}, "Unknown switch: \"-info\""},
      {{"-info"}, "Out of arguments: no file(s) to process"},
      {{"-fs_basepath", "/nowhere"}, "Out of arguments: no file to process"},
      {{"-onlytextures", "room"}, "-onlytextures isn't working now..."},
      {{"-threads"}, "Missing value after the switch \"-threads\""},
  };
  for (const Case& c : cases) {
    TempDir dir;
    CommandResult run = RunBrask(c.args, dir.path());
    EXPECT_EQ(run.exitCode, 1) << c.message;
    // The message must follow directly on the error heading and end its line, so extra text before
    // or after it fails.
    EXPECT_NE(run.output.find(std::string("************ ERROR ************\n") + c.message + "\n"), std::string::npos)
        << run.output;
    EXPECT_TRUE(IsWellFormedXml(dir.File("ErrorLOG.xml"))) << c.message;
  }
}

TEST(ShellE2E, InfoWithoutFilesCountsNone) {
  TempDir dir;
  CommandResult run = RunBrask({"-info"}, dir.path());
  // The count is printed before the run ends with the error that FatalCommandLines expects for the
  // same arguments.
  EXPECT_NE(run.output.find("0 map to process\n"), std::string::npos);
}

TEST(ShellE2E, CompileSwitchesThreadsAndStaleFiles) {
  TempDir dir;
  for (const char* stale : {"room.prt", "room.lin", "room.reg"}) WriteFile(dir.File(stale), "old");
  WriteFile(dir.File("HalvoLOG.xml"), "<old/>");
  // No room.map is written here, so the exit code is left unchecked; the test looks at what
  // happens before the map is needed. A sample size of 0 is raised to 1, hence the "1x1" in the
  // output.
  CommandResult run = RunBrask({"-threads", "4", "-samplesize", "0", "room"}, dir.path());
  EXPECT_NE(run.output.find("---- XML Maintenance ----\nDeleting HalvoLOG.xml\n\n---- Bsp ----\n"),
            std::string::npos)
      << run.output;
  EXPECT_NE(run.output.find("Lightmap sample size is 1x1 units\n4 threads\n"), std::string::npos) << run.output;
  for (const char* stale : {"room.prt", "room.lin", "room.reg"}) EXPECT_FALSE(FileExists(dir.File(stale))) << stale;
}

TEST(ShellE2E, ErrorLogIsWellFormedWhateverTheArguments) {
  TempDir dir;
  CommandResult run = RunBrask({"-a&b<c>\xC0\x01", "room"}, dir.path());
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_NE(run.output.find("Unknown switch: \"-a&b<c>\xC0\x01\""), std::string::npos);
  ASSERT_TRUE(IsWellFormedXml(dir.File("ErrorLOG.xml")));
  std::string saved = ReadFile(dir.File("ErrorLOG.xml"));
  // The console shows the raw bytes, but the log has to be valid XML. Markup characters become
  // entities, byte C0 becomes the UTF-8 form of U+2514, and byte 01, which XML 1.0 does not allow,
  // becomes a question mark.
  EXPECT_NE(saved.find("-a&amp;b&lt;c&gt;\xE2\x94\x94?"), std::string::npos) << saved;
}

TEST(ShellE2E, OverlongArgumentsAreRefused) {
  TempDir dir;
  CommandResult run = RunBrask({std::string(1500, 'm')}, dir.path());
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_NE(run.output.find("is too long"), std::string::npos);
}

}  // namespace
