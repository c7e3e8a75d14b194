#pragma once

#include <string>
#include <vector>

#include "platform/ports/launcher.h"

namespace tolvane {

// The process around the connector on Linux.
//
// Single instance: an exclusive flock on a lock file, held until the process ends (the kernel
// drops it then, also after a crash). The lock is per user: in $XDG_RUNTIME_DIR, else in the
// temporary directory under a name carrying the user id.
//
// Arguments: Linux hands over words, not a command line, so the text is rebuilt the way Windows
// would have passed it: the words joined by one blank, each quoted where needed so that Windows'
// own splitting gives the same words back.
//
// Start: no shell. The text is split by the Windows rules; the program name without a slash is
// looked up in the current directory first (as Windows does), then along PATH; the child is
// started in a session of its own and reaped by a detached thread, never waited for.
class PosixLauncher : public Launcher {
 public:
  // arguments: the program's words after its own name.
  explicit PosixLauncher(std::vector<std::string> arguments,
                         std::string lock_path = DefaultLockPath());
  static PosixLauncher FromMain(int argc, char** argv);
  ~PosixLauncher() override;
  PosixLauncher(PosixLauncher&& other) noexcept;
  PosixLauncher& operator=(PosixLauncher&&) = delete;
  PosixLauncher(const PosixLauncher&) = delete;

  static std::string DefaultLockPath();

  bool AnotherInstanceRunning() override;
  std::string Arguments() override;
  bool Start(const std::string& command_text) override;
  // Flushes stdout and stderr, then ends the process at once with the code.
  void EndProgram(int exit_code) override;

 private:
  std::vector<std::string> arguments_;
  std::string lock_path_;
  int lock_fd_ = -1;
};

}  // namespace tolvane
