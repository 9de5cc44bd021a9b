/*
 * Feeds short texts and files to the script tokenizer and checks the tokens, line numbers,
 * look-ahead, includes and error messages it produces. The tokenizer is a single global object:
 * opening a text or file sets it up, and reads then move it forward until it is exhausted. Because
 * of that shared state the fixture resets it, and the mounted directories, before and after each
 * test. Errors arrive as FatalError exceptions, which a small helper turns into strings for
 * comparison.
 */
#include "formats/tokenizer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "formats/vfs.h"
#include "base/output.h"
#include "test_support.h"

namespace {

// Both resets run at each end, so a test that stops in the middle of a script, or ends in an
// exception, leaves nothing behind for the next one.
class TokenizerTest : public testing::Test {
 protected:
  void SetUp() override {
    ResetTokenizer();
    ResetVfs();
  }
  void TearDown() override {
    ResetTokenizer();
    ResetVfs();
  }
};

// Every token of a text read with NextToken(true).
std::vector<std::string> Tokens(const std::string& text) {
  OpenScriptText(text.data(), static_cast<int>(text.size()));
  std::vector<std::string> tokens;
  while (NextToken(true)) tokens.push_back(tokenizer.token);
  return tokens;
}

// Runs the action and returns the text of its FatalError, or a marker that matches no expected
// message. It takes a plain function pointer, so the lambdas passed in cannot capture; texts they
// need are kept in static variables.
std::string FatalMessage(void (*action)()) {
  try {
    action();
  } catch (const FatalError& e) {
    return e.what();
  }
  return "(no error)";
}

using Strings = std::vector<std::string>;

TEST_F(TokenizerTest, SplitsTokensAndSkipsComments) {
  struct Case {
    std::string text;
    Strings tokens;
  } cases[] = {
      {"", {}},
      {"  \n\t ", {}},
      {"a b\nc", {"a", "b", "c"}},
      {"a;b\nc", {"a", "c"}},  // ";" ends a token and starts a comment
      {"a // x y\nb", {"a", "b"}},
      {"a # x y\nb", {"a", "b"}},
      {"a/b#c*d", {"a/b#c*d"}},  // comment marks inside a token are plain characters
      {"a /* x / y * z\n */ b", {"a", "b"}},
      {"a /* never closed", {"a"}},
      {"a // to the end", {"a"}},
      {"\"two words\" \"\" x", {"two words", "", "x"}},
      {"\"line\none\"", {"line\none"}},
      {"\"unterminated", {"unterminated"}},
      {"\"a;b // c\"", {"a;b // c"}},
      {std::string("one\xc8two"), {"one", "two"}},  // bytes of 128 or more separate like blanks
      {std::string("x\0y", 3), {"x", "y"}},
  };
  // An empty quoted token counts as a token, and an unclosed quote or comment ends quietly at the
  // end of the text.
  for (const Case& c : cases) EXPECT_EQ(Tokens(c.text), c.tokens) << "text: " << c.text;
}

TEST_F(TokenizerTest, EndOfTextKeepsReturningFalse) {
  std::string text = "only";
  OpenScriptText(text.data(), static_cast<int>(text.size()));
  // The flag goes up only when a read runs past the last token, not when that token is delivered.
  EXPECT_FALSE(tokenizer.exhausted);
  ASSERT_TRUE(NextToken(true));
  EXPECT_FALSE(NextToken(true));
  EXPECT_TRUE(tokenizer.exhausted);
  EXPECT_FALSE(NextToken(true));
  // Once the text is exhausted, even a read that requires a token on the line returns false
  // instead of raising the "incomplete" error.
  EXPECT_FALSE(NextToken(false));
  EXPECT_FALSE(TokenOnLine());
}

TEST_F(TokenizerTest, CountsLinesInCommentsButNotInQuotes) {
  std::string text = "a\n// c\n/* x\n y */ b \"q\nq\" c";
  OpenScriptText(text.data(), static_cast<int>(text.size()));
  ASSERT_TRUE(NextToken(true));
  EXPECT_EQ(tokenizer.line, 1);
  ASSERT_TRUE(NextToken(true));
  EXPECT_STREQ(tokenizer.token, "b");
  EXPECT_EQ(tokenizer.line, 4);
  ASSERT_TRUE(NextToken(true));
  ASSERT_TRUE(NextToken(true));
  EXPECT_STREQ(tokenizer.token, "c");
  // Still 4, although the quoted token before it contained a newline.
  EXPECT_EQ(tokenizer.line, 4);
}

TEST_F(TokenizerTest, TokenRequiredOnLineStopsAtNewlineCommentOrEnd) {
  // In the third text b does stand on the same line, but the comment in between already ends the
  // search.
  for (const char* text : {"a\nb", "a // c\nb", "a /* c */ b", "a ;c", "a"}) {
    OpenScriptText(text, static_cast<int>(std::strlen(text)));
    ASSERT_TRUE(NextToken(true));
    EXPECT_EQ(FatalMessage([] { NextToken(false); }), "Line 1 is incomplete\n") << text;
  }
  std::string text = "a\nb\nc d";
  OpenScriptText(text.data(), static_cast<int>(text.size()));
  // Reads a, b and c across line ends, leaving d as the one token that shares a line with its
  // predecessor.
  for (int i = 0; i < 3; i++) NextToken(true);
  ASSERT_TRUE(NextToken(false));
  EXPECT_STREQ(tokenizer.token, "d");
}

TEST_F(TokenizerTest, TokenOnLineLooksAheadWithoutConsuming) {
  std::string text = "a b\nc";
  OpenScriptText(text.data(), static_cast<int>(text.size()));
  ASSERT_TRUE(NextToken(true));
  EXPECT_TRUE(TokenOnLine());
  // The token seen by the look-ahead is handed out again here, so b is not lost.
  ASSERT_TRUE(NextToken(true));
  EXPECT_STREQ(tokenizer.token, "b");
  // The answer is no because c is on the next line, yet c must still be the next token read.
  EXPECT_FALSE(TokenOnLine());
  ASSERT_TRUE(NextToken(true));
  EXPECT_STREQ(tokenizer.token, "c");
  EXPECT_FALSE(TokenOnLine());
  EXPECT_FALSE(NextToken(true));
}

TEST_F(TokenizerTest, TokenLengthLimit) {
  for (bool quoted : {false, true}) {
    // 1023 characters is the longest token; the quotes around it do not count towards the limit.
    std::string fits(1023, 'x');
    std::string text = quoted ? "\"" + fits + "\"" : fits;
    EXPECT_EQ(Tokens(text), Strings{fits});
    std::string tooLong(1024, 'x');
    static std::string longText;
    longText = "a\n" + (quoted ? "\"" + tooLong + "\"" : tooLong);
    EXPECT_EQ(FatalMessage([] { Tokens(longText); }), "Token too large on line 2\n");
  }
}

TEST_F(TokenizerTest, MatchTokenAndRealLists) {
  std::string text = "( 1 2.5 -3 ) ( ( 1 2 ) ( 3 4 ) ) ( 1 2 3";
  OpenScriptText(text.data(), static_cast<int>(text.size()));
  float list[3];
  // The three reads continue in the same text, each starting where the one before stopped.
  ReadRealList(3, list);
  EXPECT_EQ(list[0], 1.0f);
  EXPECT_EQ(list[1], 2.5f);
  EXPECT_EQ(list[2], -3.0f);
  float grid[4];
  ReadRealGrid(2, 2, grid);
  EXPECT_EQ(grid[0], 1.0f);
  EXPECT_EQ(grid[3], 4.0f);
  // The last list holds three numbers but only two are requested, so the closing bracket is
  // expected where the 3 stands.
  EXPECT_EQ(FatalMessage([] {
              float values[2];
              ReadRealList(2, values);
            }),
            "MatchToken( \")\" ) failed at line 1 in file memory buffer");
}

TEST_F(TokenizerTest, FilesFromPlainPaths) {
  TempDir dir;
  std::string path = dir.File("a.txt");
  WriteFile(path, "x y\n");
  ConsoleCapture console;
  // Index -1 opens the name as a plain path, without going through the mounted directories.
  OpenScriptFile(path, -1);
  EXPECT_STREQ(CurrentScriptName(), path.c_str());
  EXPECT_EQ(console.Text(), "Entering " + path + "\n");
  EXPECT_TRUE(NextToken(true));
  EXPECT_TRUE(NextToken(true));
  // The buffer is released at the end; further reads must not touch it again.
  EXPECT_FALSE(NextToken(true));
  EXPECT_FALSE(NextToken(true));

  console.Clear();
  // A missing file is reported on the console but is no error: the tokenizer simply acts as if it
  // had reached the end.
  OpenScriptFile(dir.File("missing.txt"), -1);
  EXPECT_EQ(console.Text(), "Script file " + dir.File("missing.txt") + " was not found\n");
  EXPECT_FALSE(NextToken(true));
  EXPECT_TRUE(tokenizer.exhausted);
}

TEST_F(TokenizerTest, OverlongScriptNameIsRefused) {
  EXPECT_THROW(OpenScriptFile(std::string(1024, 'a'), -1), FatalError);
}

TEST_F(TokenizerTest, IncludeNamesMustStayInTheGame) {
  // Covers an absolute path, a leading and an inner step upwards, a drive letter, and the same
  // step written with backslashes.
  for (const char* text : {"$include /etc/passwd", "$include \"../x.shader\"", "$include scripts/../../x",
                           "$include c:\\x", "$include a\\..\\b"}) {
    static std::string current;
    current = text;
    std::string message = FatalMessage([] { Tokens(current); });
    EXPECT_NE(message.find("$include of"), std::string::npos) << text << ": " << message;
  }
  // The file name must stand on the directive's line.
  EXPECT_EQ(FatalMessage([] { Tokens("$include\nx"); }), "Line 1 is incomplete\n");
  // Quoted, it is an ordinary token.
  EXPECT_EQ(Tokens("\"$include\" x"), (Strings{"$include", "x"}));
}

// The include cases load through the game directories.
class TokenizerIncludeTest : public TokenizerTest {
 protected:
  void SetUp() override {
    // The base class must run first, because its ResetVfs would remove the directory mounted here.
    TokenizerTest::SetUp();
    ConsoleCapture quiet;
    MountDirectory(dir.path() + "/");
  }
  TempDir dir;
};

TEST_F(TokenizerIncludeTest, IncludesNestToTheLimit) {
  // The main text and six nested includes fit.
  for (int i = 1; i <= 6; i++) {
    // File n holds "in n", the include of file n + 1 and "out n"; the sixth has no include. The
    // "in" tokens thus come in rising order and the "out" tokens in falling order, which shows
    // that each script resumes right behind its directive.
    std::string n = std::to_string(i);
    WriteFile(dir.File("inc" + n + ".txt"),
              "in" + n + (i < 6 ? " $include inc" + std::to_string(i + 1) + ".txt" : "") + " out" + n + "\n");
  }
  Strings expected = {"top"};
  for (int i = 1; i <= 6; i++) expected.push_back("in" + std::to_string(i));
  for (int i = 6; i >= 1; i--) expected.push_back("out" + std::to_string(i));
  expected.push_back("end");
  ConsoleCapture console;
  EXPECT_EQ(Tokens("top $include inc1.txt end"), expected);
  std::string log = console.Text();
  EXPECT_NE(log.find("Entering inc1.txt\n"), std::string::npos);
  EXPECT_NE(log.find("Returning to inc1.txt\n"), std::string::npos);
  EXPECT_NE(log.find("Returning to memory buffer\n"), std::string::npos);

  // A seventh does not.
  WriteFile(dir.File("inc6.txt"), "in6 $include inc7.txt out6\n");
  WriteFile(dir.File("inc7.txt"), "in7\n");
  EXPECT_EQ(FatalMessage([] { Tokens("top $include inc1.txt end"); }), "Script file exceeded MAX_INCLUDES");
}

TEST_F(TokenizerIncludeTest, MissingIncludeContinuesAfterTheDirective) {
  ConsoleCapture console;
  // The directive and its file name are used up even though nothing was loaded, so b follows
  // directly.
  EXPECT_EQ(Tokens("a $include none.txt b"), (Strings{"a", "b"}));
  EXPECT_NE(console.Text().find("Script file none.txt was not found\n"), std::string::npos);
}

TEST_F(TokenizerIncludeTest, LookAheadAcrossAnIncludeBoundary) {
  WriteFile(dir.File("one.txt"), "x");
  ConsoleCapture quiet;
  std::string text = "a $include one.txt\nb";
  OpenScriptText(text.data(), static_cast<int>(text.size()));
  ASSERT_TRUE(NextToken(true));
  // x is on line 1 of another script: not on a's line.
  EXPECT_FALSE(TokenOnLine());
  ASSERT_TRUE(NextToken(true));
  EXPECT_STREQ(tokenizer.token, "x");
  // The include stays current after its last token; it is left only when a further token is asked
  // for.
  EXPECT_STREQ(CurrentScriptName(), "one.txt");
  // b is on line 2 of the main text after x at line 1 of the include.
  EXPECT_FALSE(TokenOnLine());
  ASSERT_TRUE(NextToken(true));
  EXPECT_STREQ(tokenizer.token, "b");
  EXPECT_FALSE(NextToken(true));
}

TEST_F(TokenizerIncludeTest, ResetClearsTheWholeState) {
  WriteFile(dir.File("one.txt"), "x\ny");
  ConsoleCapture quiet;
  // Stopped inside an include, with a token pushed back.
  std::string text = "a\n$include one.txt\nb";
  OpenScriptText(text.data(), static_cast<int>(text.size()));
  ASSERT_TRUE(NextToken(true));
  ASSERT_TRUE(NextToken(true));
  // The third read delivers y, the second token of the include, so the reset below has to unwind a
  // nested script.
  ASSERT_TRUE(NextToken(true));
  EXPECT_STREQ(tokenizer.token, "y");
  EXPECT_EQ(tokenizer.line, 2);
  PushBackToken();
  ResetTokenizer();
  EXPECT_STREQ(tokenizer.token, "");
  EXPECT_EQ(tokenizer.line, 0);
  EXPECT_EQ(tokenizer.depth, 0);
  EXPECT_FALSE(tokenizer.tokenPushedBack);
  EXPECT_STREQ(CurrentScriptName(), "");
  EXPECT_FALSE(NextToken(true));

  // An ended text is forgotten too: the next one reads from its start.
  Tokens("z");
  EXPECT_TRUE(tokenizer.exhausted);
  ResetTokenizer();
  EXPECT_FALSE(tokenizer.exhausted);
  // Without the cleared end mark, this text would yield nothing.
  EXPECT_EQ(Tokens("p q"), (Strings{"p", "q"}));
}

}  // namespace
