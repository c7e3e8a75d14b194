/*
 * Checks each platform's Launcher against real processes, using the ports_probe helper. Run
 * through RunProbe, the probe reports with exit code 0 or 1 whether it could claim an instance
 * name, and it exits with a code it is given. Copied into the current directory as game.exe and
 * started by a launcher, it leaves a record of the words it received, which WaitForProbeRecord
 * collects.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/ports/contract_fixture.h"

namespace tolvane::port_contract {
namespace {

using Words = std::vector<std::string>;

using LauncherContract = PortContract;

TEST_P(LauncherContract, OneInstanceAtATimeAcrossProcesses) {
  const std::string name = platform().NewInstanceName();
  // With no holder, the probe gets the claim and exits with 0.
  EXPECT_EQ(RunProbe({"--instance", name}), 0);
  {
    auto first = platform().NewLauncher(name);
    EXPECT_FALSE(first->AnotherInstanceRunning());
    EXPECT_FALSE(first->AnotherInstanceRunning());  // asking again keeps the claim
    // While first holds the claim, a separate process is refused it and exits with 1, and so is a
    // second launcher in this process.
    EXPECT_EQ(RunProbe({"--instance", name}), 1);
    EXPECT_TRUE(platform().NewLauncher(name)->AnotherInstanceRunning());
  }
  EXPECT_EQ(RunProbe({"--instance", name}), 0);  // released with its holder
}

TEST_P(LauncherContract, StartsTheGameInTheCurrentDirectoryWithExactlyItsWords) {
  // The probe copied in as game.exe is what Start runs from the current directory.
  std::filesystem::copy_file(ProbeProgram(), "game.exe");
  auto launcher = platform().NewLauncher(platform().NewInstanceName());
  const struct {
    std::string arguments;
    Words words;
    // The game's own Arguments() give the text back unchanged: the connector passes its
    // arguments on this way.
    bool given_back;
  } cases[] = {
      {"", {}, true},
      {"-local", {"-local"}, true},
      {"-local -a", {"-local", "-a"}, true},
      {"-name \"Hong Kong\"", {"-name", "Hong Kong"}, true},
      {"\"\" x", {"", "x"}, true},
      {R"("Hong Kong" "" say\"hi\" C:\dir\)", {"Hong Kong", "", "say\"hi\"", "C:\\dir\\"}, false},
      {R"("C:\Program Files\\" a\\\"b)", {"C:\\Program Files\\", "a\\\"b"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.arguments);
    // Each start leaves one record in the current directory, which WaitForProbeRecord reads and
    // removes before the next case.
    ASSERT_TRUE(launcher->Start("game.exe " + c.arguments));
    const ProbeRecord received = WaitForProbeRecord();
    EXPECT_EQ(received.words, c.words);
    if (c.given_back) {
      EXPECT_EQ(received.arguments, c.arguments);
    }
  }
}

TEST_P(LauncherContract, StartingAMissingProgramFails) {
  auto launcher = platform().NewLauncher(platform().NewInstanceName());
  // Both a program that does not exist and an empty command line must fail.
  EXPECT_FALSE(launcher->Start("no-such-game-here.exe -a"));
  EXPECT_FALSE(launcher->Start(""));
}

TEST_P(LauncherContract, EndProgramEndsTheProcessWithTheCode) {
  // The probe ends itself through its launcher with the given code, and that code must come back
  // as its exit status.
  EXPECT_EQ(RunProbe({"--end", "7"}), 7);
}

INSTANTIATE_TEST_SUITE_P(Platform, LauncherContract, ::testing::ValuesIn(PlatformKinds()),
                         KindName);

}  // namespace
}  // namespace tolvane::port_contract
