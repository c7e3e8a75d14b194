#include "platform/win32/launcher_win32.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "tests/ports/platform_driver.h"

namespace tolvane {
namespace {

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

TEST(Win32LauncherTest, ArgumentsAreExactlyTheTextThatFollowsTheProgram) {
  // Blanks inside the text stay as typed; Linux, which receives words, cannot show this.
  auto scratch = port_contract::PlatformKinds().front().make();
  std::filesystem::copy_file(port_contract::ProbeProgram(), "game.exe");
  Win32Launcher launcher;
  ASSERT_TRUE(launcher.Start("game.exe  \t arguments  -local \"a  b\" "));
  EXPECT_EQ(port_contract::WaitForProbeRecord().arguments, "arguments  -local \"a  b\" ");
}

}  // namespace
}  // namespace tolvane
