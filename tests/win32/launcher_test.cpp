#include "platform/win32/launcher_win32.h"

#include <gtest/gtest.h>

#include "tests/win32/test_support.h"

namespace tolvane {
namespace {

using testing::ProgramDirectory;
using testing::ReadWholeFile;
using testing::RunAndWait;
using testing::ScratchDirectory;

// The quoted path of the helper process, then the given arguments.
std::string ProbeCommand(const std::string& rest) {
  std::string command(1, '"');
  command.append(ProgramDirectory()).append("win32_probe.exe\"").append(rest);
  return command;
}

TEST(ArgumentTextTest, SkipsTheProgramTokenAndTheBlanksAfterIt) {
  const struct {
    const char* command_line;
    const char* arguments;
  } cases[] = {
      {"tolvane.exe", ""},
      {"tolvane.exe -local", "-local"},
      {"tolvane.exe -local -a", "-local -a"},
      {"\"C:\\Games\\Diablo II\\tolvane.exe\" -local -a", "-local -a"},
      // Only the separating blanks go; the rest stays as it was typed.
      {"tolvane.exe \t  -local   -a  ", "-local   -a  "},
      {"tolvane.exe \"a b\" c", "\"a b\" c"},
      {"tolvane.exe   ", ""},
      // Quotes inside the token group blanks too; a token ends only at a blank outside them.
      {"C:\\Diablo\" II\"\\tolvane.exe -a", "-a"},
      {"\"C:\\D2\\tolvane.exe\"-local -a", "-a"},
      {"\"unterminated -local", ""},
      {"", ""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(ArgumentText(c.command_line), c.arguments) << c.command_line;
}

TEST(Win32LauncherTest, ArgumentsAreWhatTheProcessWasGiven) {
  ScratchDirectory scratch;
  const std::string out = scratch.path() + "\\arguments.txt";
  SetEnvironmentVariableA("TOLVANE_PROBE_OUT", out.c_str());
  ASSERT_EQ(RunAndWait(ProbeCommand("  \t arguments  -local \"a  b\" ")), 0);
  EXPECT_EQ(ReadWholeFile(out), "arguments  -local \"a  b\" ");
  SetEnvironmentVariableA("TOLVANE_PROBE_OUT", nullptr);
}

TEST(Win32LauncherTest, TheSingleInstanceClaimIsSeenByAnotherProcess) {
  const std::string name = "Local\\Tolvane.Test." + std::to_string(GetCurrentProcessId());
  const std::string probe = ProbeCommand(" instance " + name);
  {
    Win32Launcher first(name);
    EXPECT_FALSE(first.AnotherInstanceRunning());
    EXPECT_FALSE(first.AnotherInstanceRunning());  // asking again keeps the claim
    EXPECT_EQ(RunAndWait(probe), 1);
    Win32Launcher second(name);
    EXPECT_TRUE(second.AnotherInstanceRunning());
  }
  // Released with its holder.
  EXPECT_EQ(RunAndWait(probe), 0);
}

TEST(Win32LauncherTest, StartsTheGameWithExactlyTheCommandText) {
  ScratchDirectory scratch;
  const std::string record = scratch.path() + "\\record.txt";
  SetEnvironmentVariableA("TOLVANE_STUB_RECORD", record.c_str());
  Win32Launcher launcher;
  // "game.exe" is found beside this test program, the first place the search looks.
  ASSERT_TRUE(launcher.Start("game.exe -local -a"));
  std::string text;
  for (int i = 0; i < 300 && text.find("end\n") == std::string::npos; ++i) {
    Sleep(100);
    text = ReadWholeFile(record);
  }
  SetEnvironmentVariableA("TOLVANE_STUB_RECORD", nullptr);
  EXPECT_EQ(text,
            "command game.exe -local -a\n"
            "argc 3\n"
            "argv0 game.exe\n"
            "argv1 -local\n"
            "argv2 -a\n"
            "end\n");
}

TEST(Win32LauncherTest, StartOfAMissingProgramFails) {
  ScratchDirectory scratch;
  Win32Launcher launcher;
  EXPECT_FALSE(launcher.Start("no-such-game-here.exe -a"));
  EXPECT_FALSE(launcher.Start(""));
}

}  // namespace
}  // namespace tolvane
