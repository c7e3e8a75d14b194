#include "platform/posix/posix_launcher.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "tests/posix/temp_dir.h"

namespace tolvane {
namespace {

using Words = std::vector<std::string>;
using LauncherTest = InTempDir;

TEST(Launcher, ArgumentsAreTheTextWindowsWouldHaveGiven) {
  const struct {
    Words words;
    std::string text;
  } cases[] = {
      {{}, ""},
      {{"-local"}, "-local"},
      {{"-local", "-a"}, "-local -a"},
      {{"-name", "Hong Kong"}, "-name \"Hong Kong\""},
      {{"", "x"}, "\"\" x"},
  };
  for (const auto& c : cases) EXPECT_EQ(PosixLauncher(c.words, "unused").Arguments(), c.text);
}

// A stand-in game that records the words it received, one per NUL, written in one step.
void WriteStubGame(const std::string& name) {
  InTempDir::Write(name,
                   "#!/bin/sh\n"
                   "for word in \"$@\"; do printf '%s\\0' \"$word\"; done > received.tmp\n"
                   "mv received.tmp received\n");
  chmod(name.c_str(), 0755);
}

Words WaitForReceivedWords() {
  for (int i = 0; i < 1000 && !std::filesystem::exists("received"); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::string bytes = InTempDir::Read("received");
  Words words;
  std::size_t start = 0;
  for (std::size_t end; (end = bytes.find('\0', start)) != std::string::npos; start = end + 1) {
    words.push_back(bytes.substr(start, end - start));
  }
  std::filesystem::remove("received");
  return words;
}

TEST_F(LauncherTest, StartsTheGameInTheCurrentDirectoryWithItsWords) {
  WriteStubGame("game.exe");
  PosixLauncher launcher({}, "unused");
  const struct {
    std::string command;
    Words words;
  } cases[] = {
      {"game.exe ", {}},
      {"game.exe -local -a", {"-local", "-a"}},
      {R"(game.exe "Hong Kong" "" say\"hi\" C:\dir\)", {"Hong Kong", "", "say\"hi\"", "C:\\dir\\"}},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(launcher.Start(c.command)) << c.command;
    EXPECT_EQ(WaitForReceivedWords(), c.words) << c.command;
  }
}

TEST_F(LauncherTest, ArgumentsPassThroughUnchanged) {
  WriteStubGame("game.exe");
  Words original = {"-local", "two words", "quote\"d", "back\\slash\\", ""};
  PosixLauncher launcher(original, "unused");
  ASSERT_TRUE(launcher.Start("game.exe " + launcher.Arguments()));
  EXPECT_EQ(WaitForReceivedWords(), original);
}

TEST_F(LauncherTest, MissingGameFailsToStart) {
  PosixLauncher launcher({}, "unused");
  EXPECT_FALSE(launcher.Start("game.exe "));
  EXPECT_FALSE(launcher.Start(""));
}

// Runs the body in a child process and gives its exit status.
template <typename Body>
int InChild(Body body) {
  pid_t pid = fork();
  if (pid == 0) _exit(body());
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST_F(LauncherTest, OneInstanceAtATimeAcrossProcesses) {
  std::string lock = (dir_ / "tolvane.lock").string();
  auto other_sees_instance = [&] {
    return InChild([&] { return PosixLauncher({}, lock).AnotherInstanceRunning() ? 1 : 0; });
  };
  EXPECT_EQ(other_sees_instance(), 0);  // the child's claim ended with it
  {
    PosixLauncher first({}, lock);
    EXPECT_FALSE(first.AnotherInstanceRunning());
    EXPECT_FALSE(first.AnotherInstanceRunning());  // asking again keeps the claim
    EXPECT_EQ(other_sees_instance(), 1);
  }
  EXPECT_EQ(other_sees_instance(), 0);
}

TEST_F(LauncherTest, EndProgramFlushesOutputAndExitsWithTheCode) {
  int pipe_fds[2];
  ASSERT_EQ(pipe(pipe_fds), 0);
  int status = InChild([&] {
    close(pipe_fds[0]);
    dup2(pipe_fds[1], STDOUT_FILENO);
    std::printf("unflushed");
    PosixLauncher({}, "unused").EndProgram(7);
    return 99;
  });
  close(pipe_fds[1]);
  char buffer[64] = {};
  ssize_t got = read(pipe_fds[0], buffer, sizeof buffer - 1);
  close(pipe_fds[0]);
  EXPECT_EQ(status, 7);
  EXPECT_EQ(std::string(buffer, got > 0 ? got : 0), "unflushed");
}

}  // namespace
}  // namespace tolvane
