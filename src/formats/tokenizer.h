// The script tokenizer shared by maps, shader scripts, shader lists and the
// entity text: white-space separated tokens, quotes, comments, $include.
#pragma once

#include <string>

constexpr int MAX_INCLUDES = 8;
constexpr int MAX_TOKEN_LENGTH = 1024;  // buffer size: tokens of up to 1023 characters

// One script on the include stack.
struct ScriptText {
  std::string name;
  char* buffer = nullptr;  // owned (released at the end) unless fromMemory
  const char* cursor = nullptr;
  const char* end = nullptr;
  int line = 1;
  bool fromMemory = false;
  int serial = 0;  // tells apart scripts that reuse a stack slot
};

struct TokenizerState {
  char token[MAX_TOKEN_LENGTH] = {};  // the last token read, NUL-terminated
  int line = 0;                        // the line used in messages
  bool exhausted = false;              // the main text has ended
  // Slot 0 is never used: depth 1 is the main text.
  ScriptText stack[MAX_INCLUDES];
  int depth = 0;
  int nextSerial = 1;
  bool tokenPushedBack = false;
};

extern TokenizerState tokenizer;

void OpenScriptFile(const std::string& name, int index);
void OpenScriptText(const char* buffer, int length);
bool NextToken(bool allowNewLine);
void PushBackToken();
bool TokenOnLine();
void MatchToken(const char* expected);
void ReadRealList(int count, float* values);
void ReadRealGrid(int rows, int columns, float* values);
// The name of the script the cursor is in ("memory buffer" for text in memory).
const char* CurrentScriptName();
// Releases the include stack and clears the token, the line and the end mark.
void ResetTokenizer();
