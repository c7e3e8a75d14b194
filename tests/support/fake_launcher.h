/*
 * Stands in for the Launcher port by answering from public fields that tests set. It records every
 * command started and every exit code for later checks.
 */
#pragma once

#include <string>
#include <vector>

#include "platform/ports/launcher.h"

namespace tolvane::testing {

class FakeLauncher : public Launcher {
 public:
  bool AnotherInstanceRunning() override { return another_instance; }
  std::string Arguments() override { return arguments; }
  bool Start(const std::string& command_text) override {
    started.push_back(command_text);
    return start_result;
  }
  void EndProgram(int exit_code) override { end_codes.push_back(exit_code); }

  // True once EndProgram has been called at least once.
  bool ended() const { return !end_codes.empty(); }

  bool another_instance = false;
  std::string arguments;
  bool start_result = true;
  std::vector<std::string> started;
  std::vector<int> end_codes;
};

}  // namespace tolvane::testing
