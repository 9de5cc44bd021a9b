// Console output, fatal errors and the XML feedback document the level editor reads.
#pragma once

#include <cstddef>
#include <functional>
#include <stdexcept>
#include <string>

struct _xmlNode;

// Which file a save of the feedback document writes.
enum FeedbackKind {
  FEEDBACK_COMPILE_LOG = 0,
  FEEDBACK_INFO = 1,
  FEEDBACK_COMPILE_HELP = 2,
  FEEDBACK_VIS_HELP = 3,
  FEEDBACK_LIGHT_HELP = 4,
  FEEDBACK_VLIGHT_HELP = 5,
  FEEDBACK_ERROR_LOG = 6,
  FEEDBACK_VIS_LOG = 7,
  FEEDBACK_LIGHT_LOG = 8,
  FEEDBACK_VLIGHT_LOG = 9,
  FEEDBACK_PICTURES_LOG = 10,
  FEEDBACK_PICTURES_HELP = 11,
};
constexpr int FEEDBACK_KIND_LAST = FEEDBACK_PICTURES_HELP;

void Print(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Printed with -v, unless a VerboseScope without verbose output is open.
void PrintVerbose(const char* format, ...) __attribute__((format(printf, 1, 2)));
void PrintConsole(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Always printed and stored with the warning level, like a brush warning.
void PrintWarning(const char* format, ...) __attribute__((format(printf, 1, 2)));
[[noreturn]] void Error(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Runs body; a table of the standard library that cannot get its memory ends
// the run through Error like every other failure, instead of as an uncaught
// exception. Used around the main program and each worker thread.
int EndOutOfMemoryThroughError(const std::function<int()>& body);

// Turns the verbose lines of one part of a run off (verbose false) or leaves
// them as -v says, until the scope closes; -v itself is never changed.
class VerboseScope {
 public:
  explicit VerboseScope(bool verbose);
  ~VerboseScope();
  VerboseScope(const VerboseScope&) = delete;
  VerboseScope& operator=(const VerboseScope&) = delete;

 private:
  bool previous_;
};

// What follows "process duration: " for a run of that many seconds, and the
// duration line every processing run prints at its end.
std::string DurationText(double seconds);
void PrintProcessDuration(const char* name, double seconds);

// Formats like vsnprintf into a string of whatever length the message needs.
std::string FormatString(const char* format, ...) __attribute__((format(printf, 1, 2)));

void FeedbackSelect(const char* message, int entityNum, int brushNum, bool isError);
void FeedbackWinding(const char* message, const float (*points)[3], int count, bool isError);
_xmlNode* FeedbackPoint(const float point[3]);
// An unattached element with text and an optional "level" attribute, and a
// way to nest it, for reports such as the leak polyline.
_xmlNode* FeedbackNewElement(const char* name, const char* text, const char* level);
void FeedbackAddChild(_xmlNode* parent, _xmlNode* child);
void FeedbackAddNode(_xmlNode* node);
void SaveFeedback(int kind);
// When any argument is "-?", "-h" or "-help": prints the heading and the
// help, saves the help document of that kind and says so, so that a run's
// entry can end there.
// One line of a run's help: the switch padded to width, then "// " and the
// description.
void PrintSwitchHelp(const char* entry, size_t width, const char* description);
bool ServeHelp(int argc, char** argv, const char* heading, void (*printHelp)(), int kind);
void CleanFeedbackFiles();
const char* FeedbackFileName(int kind);

// The whole feedback document as it would be saved now (for tests).
std::string FeedbackDocumentText();
// Drops the document and output state, so a test starts clean.
void ResetOutput();

// Where console text goes; tests may capture it. Default: standard output.
using ConsoleSink = void (*)(const char* text, size_t length);
void SetConsoleSink(ConsoleSink sink);

// Error hands its message to the fatal handler after printing and storing the
// banner. The default handler saves ErrorLOG.xml, pauses and exits with 1;
// tests install ThrowOnFatal, which throws FatalError carrying the message.
struct FatalError : std::runtime_error {
  using std::runtime_error::runtime_error;
};
using FatalHandler = void (*)(const std::string& message);
void SetFatalHandler(FatalHandler handler);
void ThrowOnFatal(const std::string& message);

// Makes bytes from messages safe as XML text: valid UTF-8 is kept, other
// bytes are read as code page 437, and control characters become '?'.
std::string XmlSafeText(const std::string& text);
