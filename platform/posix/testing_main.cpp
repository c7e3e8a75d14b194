// tolvane-testing: the connector with the hooks of the crash and fault tests; never shipped.
//
// TOLVANE_TEST_STOP_AT_DISK_STEPS=1 makes the program write "tolvane: disk step: <name>" to
// standard error after each step of the download's files and registry state, and stop itself
// (SIGSTOP) there until it is continued or killed.
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "platform/posix/connector.h"

int main(int argc, char** argv) {
  tolvane::ConnectorHooks hooks;
  const char* stop_at_steps = std::getenv("TOLVANE_TEST_STOP_AT_DISK_STEPS");
  if (stop_at_steps != nullptr && std::string_view(stop_at_steps) == "1") {
    hooks.after_disk_step = [](std::string_view step) {
      std::fprintf(stderr, "tolvane: disk step: %.*s\n", static_cast<int>(step.size()),
                   step.data());
      raise(SIGSTOP);
    };
  }
  return tolvane::RunConnector(argc, argv, hooks);
}
