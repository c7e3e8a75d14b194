#include "platform/posix/launcher_posix.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <system_error>
#include <thread>

#include "platform/posix/command_line.h"

namespace tolvane {

PosixLauncher::PosixLauncher(std::vector<std::string> arguments, std::string lock_path)
    : arguments_(std::move(arguments)), lock_path_(std::move(lock_path)) {}

PosixLauncher PosixLauncher::FromMain(int argc, char** argv) {
  std::vector<std::string> arguments;
  for (int i = 1; i < argc; ++i) arguments.emplace_back(argv[i]);
  return PosixLauncher(std::move(arguments));
}

PosixLauncher::PosixLauncher(PosixLauncher&& other) noexcept
    : arguments_(std::move(other.arguments_)),
      lock_path_(std::move(other.lock_path_)),
      lock_fd_(other.lock_fd_) {
  other.lock_fd_ = -1;
}

PosixLauncher::~PosixLauncher() {
  if (lock_fd_ >= 0) close(lock_fd_);
}

std::string PosixLauncher::DefaultLockPath() {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime != nullptr && runtime[0] == '/') return std::string(runtime) + "/tolvane.lock";
  const char* temp = std::getenv("TMPDIR");
  std::string dir = temp != nullptr && temp[0] == '/' ? temp : "/tmp";
  return dir + "/tolvane-" + std::to_string(getuid()) + ".lock";
}

bool PosixLauncher::AnotherInstanceRunning() {
  if (lock_fd_ >= 0) return false;
  // O_NOFOLLOW: in a shared temporary directory the name could be a planted link. O_CLOEXEC: a
  // started game must not inherit the claim and keep the next connector from starting.
  int fd = open(lock_path_.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return false;  // no lock to be had: running twice beats not running at all
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    bool held = errno == EWOULDBLOCK;
    close(fd);
    return held;
  }
  lock_fd_ = fd;
  return false;
}

std::string PosixLauncher::Arguments() {
  return JoinWindowsArguments(arguments_);
}

bool PosixLauncher::Start(const std::string& command_text) {
  WindowsCommand command = ParseWindowsCommand(command_text);
  if (command.program.empty()) return false;
  std::string path = command.program;
  bool search_path = false;
  if (path.find('/') == std::string::npos) {
    // Windows looks in the current directory before the search path.
    if (access(path.c_str(), X_OK) == 0) {
      path = "./" + path;
    } else {
      search_path = true;
    }
  }

  std::vector<char*> argv;
  argv.push_back(command.program.data());
  for (std::string& word : command.arguments) argv.push_back(word.data());
  argv.push_back(nullptr);

  posix_spawnattr_t attributes;
  if (posix_spawnattr_init(&attributes) != 0) return false;
  sigset_t signals;
  sigemptyset(&signals);
  posix_spawnattr_setsigmask(&attributes, &signals);
  // The game belongs to no terminal of ours: it outlives the connector like a Windows program.
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK);
  pid_t pid = 0;
  int error = search_path
                  ? posix_spawnp(&pid, path.c_str(), nullptr, &attributes, argv.data(), environ)
                  : posix_spawn(&pid, path.c_str(), nullptr, &attributes, argv.data(), environ);
  posix_spawnattr_destroy(&attributes);
  if (error != 0) return false;
  try {
    std::thread([pid] { waitpid(pid, nullptr, 0); }).detach();
  } catch (const std::system_error&) {
    // Not reaped until this program ends, which it does right after starting the game.
  }
  return true;
}

void PosixLauncher::EndProgram(int exit_code) {
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);
  _exit(exit_code);
}

}  // namespace tolvane
