#include "platform/posix/launcher_posix.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>

namespace tolvane {
namespace {

// Runs the body in a child process and gives its exit status.
template <typename Body>
int InChild(Body body) {
  pid_t pid = fork();
  if (pid == 0) _exit(body());
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The terminal view and the message boxes write through stdio, so what they wrote must not be
// lost when the program ends at once.
TEST(Launcher, EndProgramFlushesOutputFirst) {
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
