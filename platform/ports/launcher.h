#pragma once

#include <string>

namespace tolvane {

// Why the program ends, and the exit status that says it, the same on both builds. (The Linux
// build ends with 128 + the signal's number instead when SIGINT or SIGTERM closed it.)
enum class EndReason { kGameStarted, kGameNotStarted, kUsage, kAnotherInstance, kClosed };

constexpr int ExitStatus(EndReason reason) {
  switch (reason) {
    case EndReason::kGameStarted:
      return 0;
    case EndReason::kGameNotStarted:
      return 1;
    case EndReason::kUsage:
      return 2;
    case EndReason::kAnotherInstance:
      return 3;
    case EndReason::kClosed:
      return 4;
  }
  return 1;
}

// The process around the connector: its arguments, the single-instance rule, the game's start and
// the program's end.
class Launcher {
 public:
  virtual ~Launcher() = default;
  // True when another instance holds the single-instance claim; otherwise claims it.
  virtual bool AnotherInstanceRunning() = 0;
  // The argument part of the program's own command line, exactly as Windows would give it.
  virtual std::string Arguments() = 0;
  // Starts a process from a command text ("game.exe -a"), shown normally, not waited for.
  virtual bool Start(const std::string& command_text) = 0;
  // Ends the program at once. A test double records the call and returns; callers return at once
  // after calling it and nothing of theirs runs afterwards.
  virtual void EndProgram(int exit_code) = 0;
};

}  // namespace tolvane
