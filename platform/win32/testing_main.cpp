// tolvane-testing.exe: the connector with the hook of the crash and fault tests; never shipped.
// From the environment:
//   TOLVANE_TEST_STOP_AT_DISK_STEPS=1  write "tolvane: disk step: <name>" to standard error after
//                       each step of the download's files and registry state, then wait there for
//                       a line on standard input (end of input: go on for good), so that a test
//                       can kill it at that step.
#include <windows.h>

#include <string>
#include <string_view>

#include "platform/win32/connector.h"

namespace tolvane {
namespace {

std::string Environment(const char* name) {
  char value[512];
  const DWORD length = GetEnvironmentVariableA(name, value, sizeof(value));
  if (length == 0 || length >= sizeof(value)) return {};
  return std::string(value, length);
}

// Writes the step, then holds the whole program (as a stop would) until the test sends a line.
void StopAtDiskStep(std::string_view step) {
  const std::string line = "tolvane: disk step: " + std::string(step) + "\n";
  DWORD written = 0;
  WriteFile(GetStdHandle(STD_ERROR_HANDLE), line.data(), static_cast<DWORD>(line.size()), &written,
            nullptr);
  const HANDLE input = GetStdHandle(STD_INPUT_HANDLE);
  char c = 0;
  DWORD read = 0;
  while (ReadFile(input, &c, 1, &read, nullptr) && read == 1 && c != '\n') {
  }
}

}  // namespace
}  // namespace tolvane

int WINAPI WinMain(HINSTANCE instance, HINSTANCE, LPSTR, int) {
  tolvane::ConnectorHooks hooks;
  if (tolvane::Environment("TOLVANE_TEST_STOP_AT_DISK_STEPS") == "1") {
    hooks.after_disk_step = tolvane::StopAtDiskStep;
  }
  return tolvane::RunConnector(instance, hooks);
}
