/*
 * Splits script text into tokens, one at a time, from a file or from memory, and follows $include
 * into further files. OpenScriptFile or OpenScriptText comes first: it resets the shared state and
 * pushes the main text at depth 1. NextToken then moves the top script's cursor, copies a token
 * into tokenizer.token, and pushes or pops included scripts on the way. TokenOnLine, MatchToken
 * and the number readers are built on it.
 */
#include "formats/tokenizer.h"

#include <cstdlib>
#include <cstring>

#include "common/files.h"
#include "formats/vfs.h"
#include "base/output.h"

TokenizerState tokenizer;

namespace {

constexpr const char* MEMORY_BUFFER_NAME = "memory buffer";

ScriptText* CurrentScript() { return tokenizer.depth > 0 ? &tokenizer.stack[tokenizer.depth] : nullptr; }

// Text from memory belongs to the caller and is not freed. Clearing the pointers makes a second
// release harmless, as when ResetTokenizer runs after the main text has ended.
void ReleaseScriptBuffer(ScriptText& script) {
  if (!script.fromMemory) std::free(script.buffer);
  script.buffer = nullptr;
  script.cursor = script.end = nullptr;
}

void ReleaseStack() {
  for (int i = 1; i <= tokenizer.depth; i++) ReleaseScriptBuffer(tokenizer.stack[i]);
  tokenizer.depth = 0;
}

ScriptText& PushScriptSlot(const std::string& name) {
  CheckPathLength(name, "Script file name");
  // With MAX_INCLUDES at 8 the deepest slot is 7: the main text and six nested includes.
  if (tokenizer.depth + 1 >= MAX_INCLUDES) Error("Script file exceeded MAX_INCLUDES");
  ScriptText& script = tokenizer.stack[++tokenizer.depth];
  script = ScriptText();
  script.name = name;
  script.serial = tokenizer.nextSerial++;
  return script;
}

void PushScriptFile(const std::string& name, int index) {
  ScriptText& script = PushScriptSlot(name);
  char* buffer = nullptr;
  int64_t length = LoadGameFile(name, &buffer, index);
  if (length < 0 || !buffer) {
    // A missing file still occupies its slot as an empty script, so the next read reaches its end
    // at once and goes back to the parent.
    std::free(buffer);
    Print("Script file %s was not found\n", name.c_str());
    buffer = nullptr;
    length = 0;
  } else if (index >= 1) {
    Print("Entering %s (%d)\n", name.c_str(), index + 1);
  } else {
    Print("Entering %s\n", name.c_str());
  }
  script.buffer = buffer;
  script.cursor = buffer;
  script.end = buffer ? buffer + length : nullptr;
  script.line = 1;
  tokenizer.line = 1;
}

// Included names stay inside the game directories.
void CheckIncludeName(const char* name) {
  size_t length = std::strlen(name);
  // The second character catches drive names such as "c:maps".
  bool absolute = name[0] == '/' || name[0] == '\\' || (length > 1 && name[1] == ':');
  if (absolute)
    Error("$include of \"%s\" on line %i: the name must be relative to the game directory", name, tokenizer.line);
  const char* part = name;
  while (*part) {
    size_t partLength = std::strcspn(part, "/\\");
    // Just a whole component of two dots is refused; "a..b" passes.
    if (partLength == 2 && part[0] == '.' && part[1] == '.')
      Error("$include of \"%s\" on line %i: the name must not contain \"..\"", name, tokenizer.line);
    part += partLength;
    if (*part) part++;
  }
}

inline bool IsBlank(unsigned char c) { return c < 33 || c >= 128; }

enum class EndResult { Exhausted, Resumed };

// The cursor reached the end of the current script: either the whole text is
// done or the parent of an included script takes over.
EndResult EndOfScript(bool allowNewLine) {
  if (!allowNewLine) Error("Line %i is incomplete\n", tokenizer.line);
  ScriptText* script = CurrentScript();
  // The main text keeps its slot, so CurrentScriptName still has a name for messages after the
  // end.
  if (script->fromMemory || tokenizer.depth == 1) {
    ReleaseScriptBuffer(*script);
    tokenizer.exhausted = true;
    return EndResult::Exhausted;
  }
  ReleaseScriptBuffer(*script);
  tokenizer.depth--;
  script = CurrentScript();
  // The parent's own line count stayed in its slot while the include was read.
  tokenizer.line = script->line;
  Print("Returning to %s\n", script->name.c_str());
  return EndResult::Resumed;
}

}  // namespace

void ResetTokenizer() {
  ReleaseStack();
  tokenizer.nextSerial = 1;
  tokenizer.tokenPushedBack = false;
  tokenizer.token[0] = 0;
  tokenizer.line = 0;
  tokenizer.exhausted = false;
}

void OpenScriptFile(const std::string& name, int index) {
  ResetTokenizer();
  PushScriptFile(name, index);
}

void OpenScriptText(const char* buffer, int length) {
  ResetTokenizer();
  ScriptText& script = PushScriptSlot(MEMORY_BUFFER_NAME);
  if (length < 0 || !buffer) length = 0;
  script.fromMemory = true;
  // The text is not copied, so it must outlive the reading. The cast only fits the field's type:
  // fromMemory keeps the buffer from being freed.
  script.buffer = const_cast<char*>(buffer);
  script.cursor = buffer;
  script.end = buffer ? buffer + length : nullptr;
  script.line = 1;
  tokenizer.line = 1;
}

const char* CurrentScriptName() {
  ScriptText* script = CurrentScript();
  return script ? script->name.c_str() : "";
}

bool NextToken(bool allowNewLine) {
  // The held-back token is still in tokenizer.token, so clearing the flag is enough. There is room
  // for one such token, and allowNewLine is not checked for it.
  if (tokenizer.tokenPushedBack) {
    tokenizer.tokenPushedBack = false;
    return true;
  }
  // After the end (or before any text) every read keeps failing; the main
  // buffer has been released exactly once.
  if (tokenizer.exhausted || tokenizer.depth == 0) return false;

  // A loop rather than recursion, so a text of many includes cannot grow the stack.
  for (;;) {
    ScriptText* script = CurrentScript();
    // A reference, so each step of p is stored in the script and survives an include.
    const char*& p = script->cursor;
    const char* end = script->end;

    bool ended = false;
    bool restart = false;
    while (!ended && !restart) {
      // Blanks.
      while (p < end && IsBlank(static_cast<unsigned char>(*p))) {
        if (*p++ == '\n') {
          if (!allowNewLine) Error("Line %i is incomplete\n", tokenizer.line);
          tokenizer.line = ++script->line;
        }
      }
      if (p >= end) {
        ended = true;
        break;
      }
      // Comments, recognised only where a token would start.
      bool lineComment = *p == ';' || *p == '#' || (*p == '/' && p + 1 < end && p[1] == '/');
      bool blockComment = *p == '/' && p + 1 < end && p[1] == '*';
      if (lineComment) {
        // A comment up to the line's end counts as a line break, so it is refused where the token
        // must be on the same line.
        if (!allowNewLine) Error("Line %i is incomplete\n", tokenizer.line);
        while (p < end && *p != '\n') p++;
        if (p >= end) {
          ended = true;
          break;
        }
        p++;
        tokenizer.line = ++script->line;
        continue;
      }
      if (blockComment) {
        if (!allowNewLine) Error("Line %i is incomplete\n", tokenizer.line);
        p += 2;
        while (p < end && !(*p == '*' && p + 1 < end && p[1] == '/')) {
          if (*p == '\n') tokenizer.line = ++script->line;
          p++;
        }
        if (p >= end) {
          ended = true;
          break;
        }
        p += 2;
        continue;
      }
      restart = true;  // a token starts here
    }
    if (ended) {
      if (EndOfScript(allowNewLine) == EndResult::Exhausted) return false;
      continue;
    }

    size_t length = 0;
    // Quotes keep blanks, semicolons and high bytes inside the token, and "" gives an empty token
    // with a true result.
    bool quoted = *p == '"';
    if (quoted) {
      p++;
      while (p < end && *p != '"') {
        if (length == MAX_TOKEN_LENGTH - 1) Error("Token too large on line %i\n", tokenizer.line);
        tokenizer.token[length++] = *p++;
      }
      if (p < end) p++;
    } else {
      while (p < end) {
        unsigned char c = static_cast<unsigned char>(*p);
        // The first character is neither blank nor a semicolon here, so the token has at least one
        // character. A slash does not end it: a//b is one token, while a;b stops after a.
        if (c <= 32 || c >= 128 || c == ';') break;
        if (length == MAX_TOKEN_LENGTH - 1) Error("Token too large on line %i\n", tokenizer.line);
        tokenizer.token[length++] = *p++;
      }
    }
    tokenizer.token[length] = 0;

    // In quotes the word is an ordinary token.
    if (!quoted && std::strcmp(tokenizer.token, "$include") == 0) {
      // The file name must follow on the same line.
      NextToken(false);
      CheckIncludeName(tokenizer.token);
      // The parent's cursor is already past the name, so reading resumes behind it once the
      // include ends. The loop must fetch the current script again, since the top of the stack has
      // changed.
      PushScriptFile(tokenizer.token, 0);
      continue;
    }
    return true;
  }
}

void PushBackToken() { tokenizer.tokenPushedBack = true; }

// Looks ahead by reading a token and holding it back, which overwrites tokenizer.token: use the
// current token before calling. The serial is compared too, because a token from another script
// may have the same line number.
bool TokenOnLine() {
  ScriptText* script = CurrentScript();
  if (!script || tokenizer.exhausted) return false;
  int serial = script->serial;
  int line = script->line;
  if (!NextToken(true)) return false;
  PushBackToken();
  script = CurrentScript();
  return script->serial == serial && script->line == line;
}

void MatchToken(const char* expected) {
  bool read = NextToken(true);
  if (!read || std::strcmp(tokenizer.token, expected) != 0)
    Error("MatchToken( \"%s\" ) failed at line %i in file %s", expected, tokenizer.line, CurrentScriptName());
}

void ReadRealList(int count, float* values) {
  MatchToken("(");
  for (int i = 0; i < count; i++) {
    // The numbers must follow the opening parenthesis on its line, while either parenthesis may
    // start a new one. Text that is not a number reads as 0.
    NextToken(false);
    values[i] = static_cast<float>(std::atof(tokenizer.token));
  }
  MatchToken(")");
}

void ReadRealGrid(int rows, int columns, float* values) {
  MatchToken("(");
  // Rows are stored one after another: with 3 columns, row 2 starts at values[6].
  for (int r = 0; r < rows; r++) ReadRealList(columns, values + r * columns);
  MatchToken(")");
}
