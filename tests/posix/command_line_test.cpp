/*
 * Tests the Windows command-line join, split and program-name parsing against tables of expected
 * text and words.
 */
#include "platform/posix/command_line.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tolvane {
namespace {

using Words = std::vector<std::string>;

struct RoundTrip {
  Words words;
  std::string text;
};

// Each case is checked both ways: joining the words must give exactly the text, and splitting that
// text must give the words back. Quotes appear only around spaces, tabs, quote marks and empty
// words. Trailing backslashes are doubled only inside quotes, as the two path cases show.
TEST(CommandLine, JoinQuotesOnlyWhatNeedsItAndSplitsBack) {
  const RoundTrip cases[] = {
      {{}, ""},
      {{"-local"}, "-local"},
      {{"-local", "-a"}, "-local -a"},
      {{"two words", "x"}, "\"two words\" x"},
      {{"tab\there"}, "\"tab\there\""},
      {{"say \"hi\""}, R"("say \"hi\"")"},
      {{"C:\\Games\\"}, R"(C:\Games\)"},
      {{"C:\\Program Files\\"}, R"("C:\Program Files\\")"},
      {{"a\\\"b"}, R"("a\\\"b")"},
      {{""}, "\"\""},
      {{"a", "", "b"}, "a \"\" b"},
      {{"\\\\server\\share"}, R"(\\server\share)"},
  };
  for (const auto& c : cases) {
    std::string joined = JoinWindowsArguments(c.words);
    EXPECT_EQ(joined, c.text);
    EXPECT_EQ(SplitWindowsCommandLine(joined), c.words) << joined;
  }
}

// These cases go one way only and include forms that joining never makes. Backslashes are literal
// unless a quote follows; then each pair gives one backslash. A doubled quote inside quotes gives
// a literal quote, and an unterminated quote runs to the end.
TEST(CommandLine, SplitFollowsTheMicrosoftRuntime) {
  const struct {
    std::string text;
    Words words;
  } cases[] = {
      {"", {}},
      {"  \t ", {}},
      {"  -local   -a  ", {"-local", "-a"}},
      {R"("a b c" d e)", {"a b c", "d", "e"}},
      {R"("ab\"c" "\\" d)", {"ab\"c", "\\", "d"}},
      {R"(a\\\b d"e f"g h)", {"a\\\\\\b", "de fg", "h"}},
      {R"(a\\\"b c d)", {"a\\\"b", "c", "d"}},
      {R"(a\\\\"b c" d e)", {"a\\\\b c", "d", "e"}},
      {R"(a"b"" c d)", {"ab\" c d"}},
      {R"("unterminated quote)", {"unterminated quote"}},
      {R"(trailing\)", {"trailing\\"}},
  };
  for (const auto& c : cases) EXPECT_EQ(SplitWindowsCommandLine(c.text), c.words) << c.text;
}

// The program name ends at the first blank or at its closing quote and keeps its backslashes as
// written. An empty line gives an empty program and no arguments.
TEST(CommandLine, ProgramNameIsReadWithoutBackslashRules) {
  const struct {
    std::string text;
    std::string program;
    Words arguments;
  } cases[] = {
      {"game.exe ", "game.exe", {}},
      {"game.exe -local -a", "game.exe", {"-local", "-a"}},
      {R"("my game.exe" "a b")", "my game.exe", {"a b"}},
      {R"(dir\game.exe\ x)", "dir\\game.exe\\", {"x"}},
      {"", "", {}},
  };
  for (const auto& c : cases) {
    WindowsCommand command = ParseWindowsCommand(c.text);
    EXPECT_EQ(command.program, c.program) << c.text;
    EXPECT_EQ(command.arguments, c.arguments) << c.text;
  }
}

}  // namespace
}  // namespace tolvane
