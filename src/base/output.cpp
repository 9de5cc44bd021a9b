/*
 * Formats messages, sends them to the console sink and keeps a copy of most of them in one XML
 * document, which can be saved under a name chosen by kind. The print calls format first and then
 * pass through Emit, which writes and stores under a single lock, so console and document agree on
 * order. Structured reports are built as unattached nodes and then hung below the root. Error
 * stores its banner before it calls the fatal handler, so the default handler's save contains the
 * failure.
 */
#include "base/output.h"

#include <libxml/tree.h>
#include <libxml/xmlsave.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <stdexcept>
#include <string>
#include <thread>
#include <unistd.h>

#include "base/settings.h"
#include "base/threads.h"

namespace {

// The first four values double as the digits of the "level" attribute, so their order matters.
// LEVEL_CONSOLE has no digit: Emit returns before LevelDigit would index past its table.
enum OutputLevel { LEVEL_VERBOSE, LEVEL_NORMAL, LEVEL_WARNING, LEVEL_ERROR, LEVEL_CONSOLE };

void WriteStdout(const char* text, size_t length) { std::fwrite(text, 1, length, stdout); }

void DefaultFatal(const std::string& message);

// The document is made on first use by DocumentRoot and freed by ResetOutput. Sink and handler are
// never null, since their setters turn null into the default.
struct OutputState {
  xmlDocPtr document = nullptr;
  ConsoleSink sink = WriteStdout;
  FatalHandler fatalHandler = DefaultFatal;
  // Set by a VerboseScope on the main thread before workers read it.
  std::atomic<bool> verboseMuted{false};
};

OutputState output;
// Serializes console writes and the document across worker threads. It is
// recursive because a fatal error may be raised while it is held.
std::recursive_mutex outputMutex;
// Initialized before main runs, so it holds the id of the main thread; DefaultFatal compares
// against it.
const std::thread::id mainThread = std::this_thread::get_id();

bool VerboseOn() { return settings.verbose && !output.verboseMuted.load(std::memory_order_relaxed); }

// The first pass works on a copy because vsnprintf uses up its argument list and a long message
// needs a second pass. A text of 4095 characters still fits the buffer; one of 4096 takes the
// second pass, whose terminator lands on the string's own. A format failure gives an empty string.
std::string VFormat(const char* format, va_list args) {
  char small[4096];
  va_list copy;
  va_copy(copy, args);
  int length = std::vsnprintf(small, sizeof(small), format, copy);
  va_end(copy);
  if (length < 0) return std::string();
  if (static_cast<size_t>(length) < sizeof(small)) return std::string(small, length);
  std::string text(static_cast<size_t>(length), '\0');
  std::vsnprintf(text.data(), text.size() + 1, format, args);
  return text;
}

const char* LevelDigit(int level) {
  static const char* const digits[] = {"0", "1", "2", "3"};
  return digits[level];
}

// The node belongs to the caller until it is attached. A null level leaves the attribute out.
xmlNodePtr NewElement(const char* name, const std::string& text, const char* level) {
  xmlNodePtr node = xmlNewNode(nullptr, reinterpret_cast<const xmlChar*>(name));
  std::string safe = XmlSafeText(text);
  xmlNodeAddContentLen(node, reinterpret_cast<const xmlChar*>(safe.data()), static_cast<int>(safe.size()));
  if (level) xmlNewProp(node, reinterpret_cast<const xmlChar*>("level"), reinterpret_cast<const xmlChar*>(level));
  return node;
}

// Call with outputMutex held: two threads arriving first together would otherwise each create a
// document.
xmlNodePtr DocumentRoot() {
  if (!output.document) {
    output.document = xmlNewDoc(reinterpret_cast<const xmlChar*>("1.0"));
    xmlNodePtr root = xmlNewNode(nullptr, reinterpret_cast<const xmlChar*>("brask_feedback"));
    xmlDocSetRootElement(output.document, root);
  }
  return xmlDocGetRootElement(output.document);
}

void AppendToRoot(xmlNodePtr node) {
  std::lock_guard<std::recursive_mutex> guard(outputMutex);
  xmlAddChild(DocumentRoot(), node);
}

// The sink gets the raw bytes, while the document gets the text as XmlSafeText rewrites it.
void Emit(int level, const std::string& text) {
  if (level == LEVEL_VERBOSE && !VerboseOn()) return;
  std::lock_guard<std::recursive_mutex> guard(outputMutex);
  output.sink(text.data(), text.size());
  if (level == LEVEL_CONSOLE) return;
  xmlAddChild(DocumentRoot(), NewElement("message", text, LevelDigit(level)));
}

void DefaultFatal(const std::string&) {
  // Held until the process ends, so a second failing thread waits here.
  outputMutex.lock();
  // SaveFeedback locks outputMutex again on this thread, which works only because the mutex is
  // recursive.
  SaveFeedback(FEEDBACK_ERROR_LOG);
  std::fflush(stdout);
  SleepMilliseconds(1000);
  // std::exit runs StopWorkerPool, which joins the pool threads. That can finish only from outside
  // the pool and with no phase running, since a worker could be waiting for the mutex held here.
  if (std::this_thread::get_id() == mainThread && !WorkersRunning()) std::exit(1);
  // Other threads may still use the tables the exit handlers free.
  std::fflush(nullptr);
  std::_Exit(1);
}

// Code page 437, bytes 0x80 to 0xFF, as Unicode code points.
const unsigned short cp437High[128] = {
    0x00C7, 0x00FC, 0x00E9, 0x00E2, 0x00E4, 0x00E0, 0x00E5, 0x00E7, 0x00EA, 0x00EB, 0x00E8, 0x00EF, 0x00EE,
    0x00EC, 0x00C4, 0x00C5, 0x00C9, 0x00E6, 0x00C6, 0x00F4, 0x00F6, 0x00F2, 0x00FB, 0x00F9, 0x00FF, 0x00D6,
    0x00DC, 0x00A2, 0x00A3, 0x00A5, 0x20A7, 0x0192, 0x00E1, 0x00ED, 0x00F3, 0x00FA, 0x00F1, 0x00D1, 0x00AA,
    0x00BA, 0x00BF, 0x2310, 0x00AC, 0x00BD, 0x00BC, 0x00A1, 0x00AB, 0x00BB, 0x2591, 0x2592, 0x2593, 0x2502,
    0x2524, 0x2561, 0x2562, 0x2556, 0x2555, 0x2563, 0x2551, 0x2557, 0x255D, 0x255C, 0x255B, 0x2510, 0x2514,
    0x2534, 0x252C, 0x251C, 0x2500, 0x253C, 0x255E, 0x255F, 0x255A, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550,
    0x256C, 0x2567, 0x2568, 0x2564, 0x2565, 0x2559, 0x2558, 0x2552, 0x2553, 0x256B, 0x256A, 0x2518, 0x250C,
    0x2588, 0x2584, 0x258C, 0x2590, 0x2580, 0x03B1, 0x00DF, 0x0393, 0x03C0, 0x03A3, 0x03C3, 0x00B5, 0x03C4,
    0x03A6, 0x0398, 0x03A9, 0x03B4, 0x221E, 0x03C6, 0x03B5, 0x2229, 0x2261, 0x00B1, 0x2265, 0x2264, 0x2320,
    0x2321, 0x00F7, 0x2248, 0x00B0, 0x2219, 0x00B7, 0x221A, 0x207F, 0x00B2, 0x25A0, 0x00A0};

// Handles code points up to 0xFFFF, which covers the table above. For example 0x2592 becomes the
// bytes E2 96 92.
void AppendUtf8(std::string& out, unsigned codePoint) {
  if (codePoint < 0x80) {
    out += static_cast<char>(codePoint);
  } else if (codePoint < 0x800) {
    out += static_cast<char>(0xC0 | (codePoint >> 6));
    out += static_cast<char>(0x80 | (codePoint & 0x3F));
  } else {
    out += static_cast<char>(0xE0 | (codePoint >> 12));
    out += static_cast<char>(0x80 | ((codePoint >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (codePoint & 0x3F));
  }
}

// Length of the valid UTF-8 sequence at text[i], or 0 when there is none.
size_t Utf8SequenceLength(const std::string& text, size_t i) {
  // Reading past the end gives 0, which is no continuation byte, so a sequence cut off by the end
  // of the text is rejected.
  auto byte = [&](size_t k) -> unsigned { return k < text.size() ? static_cast<unsigned char>(text[k]) : 0u; };
  unsigned lead = byte(i);
  size_t length;
  // Bounds for the second byte only. The lead bytes E0 and F0 raise the lower one to exclude
  // overlong forms, ED lowers the upper one to exclude surrogates, and F4 lowers it to stay within
  // U+10FFFF.
  unsigned low = 0x80, high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  for (size_t k = 1; k < length; k++) {
    unsigned b = byte(i + k);
    unsigned lo = k == 1 ? low : 0x80, hi = k == 1 ? high : 0xBF;
    if (b < lo || b > hi) return 0;
  }
  if (length == 3 && lead == 0xEF && byte(i + 1) == 0xBF && byte(i + 2) >= 0xBE) return 0;  // U+FFFE, U+FFFF
  return length;
}

}  // namespace

// UTF-8 is tried first at each position: C3 A9 stays as it is, while a lone C0 is looked up at
// index 64 and becomes U+2514. Only one byte is consumed after a failed match, so the next byte
// gets its own try.
std::string XmlSafeText(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      bool allowed = c >= 0x20 || c == '\t' || c == '\n' || c == '\r';
      out += allowed ? static_cast<char>(c) : '?';
      i++;
      continue;
    }
    size_t length = Utf8SequenceLength(text, i);
    if (length) {
      out.append(text, i, length);
      i += length;
    } else {
      AppendUtf8(out, cp437High[c - 0x80]);
      i++;
    }
  }
  return out;
}

std::string FormatString(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::string text = VFormat(format, args);
  va_end(args);
  return text;
}

void Print(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::string text = VFormat(format, args);
  va_end(args);
  Emit(LEVEL_NORMAL, text);
}

void PrintVerbose(const char* format, ...) {
  // Checked before formatting, so muted lines cost little; Emit tests it again.
  if (!VerboseOn()) return;
  va_list args;
  va_start(args, format);
  std::string text = VFormat(format, args);
  va_end(args);
  Emit(LEVEL_VERBOSE, text);
}

void PrintWarning(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::string text = VFormat(format, args);
  va_end(args);
  Emit(LEVEL_WARNING, text);
}

void PrintConsole(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::string text = VFormat(format, args);
  va_end(args);
  Emit(LEVEL_CONSOLE, text);
}

// The banner goes to console and document, but the handler receives the bare message. Emit has
// released its lock by the time the handler runs.
void Error(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::string message = VFormat(format, args);
  va_end(args);
  Emit(LEVEL_ERROR, "************ ERROR ************\n" + message + "\n");
  output.fatalHandler(message);
  std::abort();  // a fatal handler must not return
}

int EndOutOfMemoryThroughError(const std::function<int()>& body) {
  try {
    // Must come before std::bad_alloc, its base class, which would otherwise catch it. A
    // FatalError thrown by the body matches none of these handlers and passes through.
    return body();
  } catch (const std::bad_array_new_length&) {
    Error("Out of memory: a table was asked for with an impossible length");
  } catch (const std::bad_alloc&) {
    // Which one is not known here; allocations through safe_malloc name
    // themselves, so this is a table or string of the standard library.
    Error("Out of memory: the system refused the memory for a table or string");
  } catch (const std::length_error&) {
    Error("Out of memory: a table grew beyond its largest size");
  }
}

// The node is attached before Error is called, so that a save by the fatal handler includes it.
// The warning path uses PrintConsole because the document already holds the text in the select
// element.
void FeedbackSelect(const char* message, int entityNum, int brushNum, bool isError) {
  std::string text = FormatString("Entity %i, Brush %i: %s", entityNum, brushNum, message);
  xmlNodePtr select = NewElement("select", text, isError ? "3" : "2");
  xmlAddChild(select, NewElement("brush", FormatString("%i %i", entityNum, brushNum), nullptr));
  AppendToRoot(select);
  if (isError) Error("%s", text.c_str());
  PrintConsole("%s\n", text.c_str());
}

void FeedbackWinding(const char* message, const float (*points)[3], int count, bool isError) {
  xmlNodePtr node = NewElement("windingmsg", message, "3");
  std::string list = FormatString("%i ", count);
  // Three points give a list such as "3 (0 0 0)(64 0 0)(64 64 0)".
  for (int i = 0; i < count; i++) list += FormatString("(%g %g %g)", points[i][0], points[i][1], points[i][2]);
  xmlAddChild(node, NewElement("winding", list, nullptr));
  AppendToRoot(node);
  if (isError) Error("%s", message);
  Print("%s", message);
  Print("\n");
}

// Returns an unattached node, which the caller must add to a parent or to the root.
_xmlNode* FeedbackPoint(const float point[3]) {
  return NewElement("point", FormatString("%f %f %f", point[0], point[1], point[2]), nullptr);
}

_xmlNode* FeedbackNewElement(const char* name, const char* text, const char* level) {
  return NewElement(name, text, level);
}

// Takes no lock, so finish building a subtree before FeedbackAddNode makes it part of the shared
// document.
void FeedbackAddChild(_xmlNode* parent, _xmlNode* child) { xmlAddChild(parent, child); }

void FeedbackAddNode(_xmlNode* node) { AppendToRoot(node); }

const char* FeedbackFileName(int kind) {
  // Indexed by FeedbackKind, so the order must follow the enum.
  static const char* const names[] = {"HalvoLOG.xml",   "BSPInfo.xml",  "HalvoHELP.xml", "VisHELP.xml",
                                      "LightHELP.xml",  "VLightHELP.xml", "ErrorLOG.xml",  "VisLOG.xml",
                                      "LightLOG.xml",   "VLightLOG.xml", "PicturesLOG.xml", "PicturesHELP.xml"};
  if (kind < 1 || kind > FEEDBACK_KIND_LAST) kind = FEEDBACK_COMPILE_LOG;
  return names[kind];
}

void PrintSwitchHelp(const char* entry, size_t width, const char* description) {
  std::string line = entry;
  // An entry longer than width is kept whole, with the slashes directly after it.
  if (line.size() < width) line.resize(width, ' ');
  Print("%s// %s\n", line.c_str(), description);
}

bool ServeHelp(int argc, char** argv, const char* heading, void (*printHelp)(), int kind) {
  for (int i = 1; i < argc; i++) {
    if (!std::strcmp(argv[i], "-?") || !std::strcmp(argv[i], "-h") || !std::strcmp(argv[i], "-help")) {
      Print("%s", heading);
      printHelp();
      // Print also stores its text in the document, so the saved file contains the heading and
      // whatever printHelp printed.
      SaveFeedback(kind);
      return true;
    }
  }
  return false;
}

void SaveFeedback(int kind) {
  if (kind < 1 || kind > FEEDBACK_KIND_LAST) kind = FEEDBACK_COMPILE_LOG;
  const char* name = FeedbackFileName(kind);
  // Through a temporary name, so a failed save leaves the old file or none,
  // never an empty one the level editor cannot read.
  const std::string temporary = std::string(name) + ".tmp";
  int written;
  int reason;
  {
    std::lock_guard<std::recursive_mutex> guard(outputMutex);
    DocumentRoot();
    // Cleared so that an older error is not reported as the cause; if it is still 0 after a
    // failure, the message names the XML writer instead.
    errno = 0;
    written = xmlSaveFormatFileEnc(temporary.c_str(), output.document, "UTF-8", 1);
    reason = errno;
  }
  if (written >= 0 && std::rename(temporary.c_str(), name) != 0) {
    written = -1;
    reason = errno;
  }
  if (written < 0) {
    std::remove(temporary.c_str());
    // Reported with Print, not Error: DefaultFatal calls this function, so a fatal error here
    // would start the same save again.
    Print("WARNING: could not write feedback file %s: %s\n", name,
          reason ? std::strerror(reason) : "the XML writer failed");
    return;
  }
  const char* lead = "\n";
  if (kind == FEEDBACK_INFO) lead = "\n\n";
  if (kind == FEEDBACK_COMPILE_LOG || kind == FEEDBACK_VIS_LOG || kind == FEEDBACK_LIGHT_LOG ||
      kind == FEEDBACK_VLIGHT_LOG || kind == FEEDBACK_PICTURES_LOG)
    lead = "";
  // Printed after the save, so this line is missing from the file just written. XmlSafeText stores
  // the \xC0 byte as U+2514.
  Print("%s\xC0> Writing file: %s\n", lead, name);
}

void CleanFeedbackFiles() {
  // Lists every FeedbackKind; a new kind must be added here too, or its file stays behind.
  static const int order[] = {FEEDBACK_INFO,       FEEDBACK_COMPILE_HELP, FEEDBACK_VIS_HELP,   FEEDBACK_LIGHT_HELP,
                              FEEDBACK_VLIGHT_HELP, FEEDBACK_ERROR_LOG,    FEEDBACK_COMPILE_LOG, FEEDBACK_VIS_LOG,
                              FEEDBACK_LIGHT_LOG,   FEEDBACK_VLIGHT_LOG,   FEEDBACK_PICTURES_LOG,
                              FEEDBACK_PICTURES_HELP};
  Print("---- XML Maintenance ----\n");
  int deleted = 0;
  for (int kind : order) {
    const char* name = FeedbackFileName(kind);
    // A file that does not exist makes remove fail and is passed over silently.
    if (std::remove(name) == 0) {
      Print("Deleting %s\n", name);
      deleted++;
    }
  }
  if (deleted == 0) Print("None required!\n");
  Print("\n");
}

std::string FeedbackDocumentText() {
  std::lock_guard<std::recursive_mutex> guard(outputMutex);
  // Ensures a root exists, so the text is a complete document even before the first message.
  DocumentRoot();
  xmlChar* memory = nullptr;
  int size = 0;
  xmlDocDumpFormatMemoryEnc(output.document, &memory, &size, "UTF-8", 1);
  std::string text(reinterpret_cast<const char*>(memory), size);
  xmlFree(memory);
  return text;
}

// Frees all attached nodes, so pointers to them become invalid. The sink and fatal handler stay
// installed.
void ResetOutput() {
  std::lock_guard<std::recursive_mutex> guard(outputMutex);
  if (output.document) xmlFreeDoc(output.document);
  output.document = nullptr;
  output.verboseMuted = false;
}

// Saving the earlier state lets scopes nest: an inner scope with verbose true does not unmute an
// outer one, and closing it restores what the outer one set. Scopes must close in reverse order.
VerboseScope::VerboseScope(bool verbose) : previous_(output.verboseMuted.load()) {
  if (!verbose) output.verboseMuted = true;
}

VerboseScope::~VerboseScope() { output.verboseMuted = previous_; }

// Changes the sink without the lock, so call it while no other thread prints.
void SetConsoleSink(ConsoleSink sink) { output.sink = sink ? sink : WriteStdout; }

void SetFatalHandler(FatalHandler handler) { output.fatalHandler = handler ? handler : DefaultFatal; }

void ThrowOnFatal(const std::string& message) { throw FatalError(message); }

std::string DurationText(double seconds) {
  auto plural = [](double value, const char* one, const char* many) { return value < 2 ? one : many; };
  if (seconds == 60) return "1 minute";
  // Needed because hours start only above 3600; without it this value would read "60 minutes".
  if (seconds == 3600) return "1 hour";
  if (seconds < 60) return FormatString("%.0lf %s", seconds, plural(seconds, "second", "seconds"));
  // Whole units by integer arithmetic: a floating-point split of the fraction
  // loses a unit to rounding for many durations (61 s, 3660 s).
  long long whole = static_cast<long long>(seconds);
  bool hours = seconds > 3600;
  long long unit = hours ? 3600 : 60;
  long long main = whole / unit;
  // Above an hour the leftover seconds are dropped: 7325 gives "2 hours 2 minutes", and 3630 gives
  // just "1 hour".
  long long rest = hours ? (whole % 3600) / 60 : whole % 60;
  const char* mainWord = main < 2 ? (hours ? "hour" : "minute") : (hours ? "hours" : "minutes");
  if (rest == 0) return FormatString("%.0lf %s", static_cast<double>(main), mainWord);
  const char* restWord = rest < 2 ? (hours ? "minute" : "second") : (hours ? "minutes" : "seconds");
  return FormatString("%.0lf %s %.0lf %s", static_cast<double>(main), mainWord, static_cast<double>(rest), restWord);
}

void PrintProcessDuration(const char* name, double seconds) {
  Print("\n*** %s process duration: %s ***\n\n", name, DurationText(seconds).c_str());
}
