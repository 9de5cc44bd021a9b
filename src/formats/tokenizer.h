// The script tokenizer shared by maps, shader scripts, shader lists and the
// entity text: white-space separated tokens, quotes, comments, $include.
#pragma once

#include <string>

constexpr int MAX_INCLUDES = 8;
constexpr int MAX_TOKEN_LENGTH = 1024;  // buffer size: tokens of up to 1023 characters

struct TokenizerState;  // defined in tokenizer.cpp

// The last token read (NUL-terminated), and the line used in messages.
extern char currentToken[MAX_TOKEN_LENGTH];
extern int messageLine;
extern bool textExhausted;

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
void ResetTokenizer();
