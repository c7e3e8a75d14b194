#include "platform/win32/launcher_win32.h"

#include <utility>
#include <vector>

namespace tolvane {

std::string ArgumentText(std::string_view command_line) {
  // Anything up to the space counts as a blank here, as in the runtime's own WinMain start-up.
  auto blank = [](char c) { return static_cast<unsigned char>(c) <= ' '; };
  std::size_t i = 0;
  bool quoted = false;
  while (i < command_line.size() && command_line[i] != '\0' &&
         (quoted || !blank(command_line[i]))) {
    if (command_line[i] == '"') quoted = !quoted;
    ++i;
  }
  while (i < command_line.size() && command_line[i] != '\0' && blank(command_line[i])) ++i;
  std::string_view rest = command_line.substr(i);
  return std::string(rest.substr(0, rest.find('\0')));
}

Win32Launcher::Win32Launcher(std::string instance_name)
    : instance_name_(std::move(instance_name)) {}

Win32Launcher::~Win32Launcher() {
  if (instance_ != nullptr) CloseHandle(instance_);
}

bool Win32Launcher::AnotherInstanceRunning() {
  if (checked_) return another_;
  checked_ = true;
  const HANDLE mutex = CreateMutexA(nullptr, FALSE, instance_name_.c_str());
  const DWORD error = GetLastError();
  if (mutex == nullptr) {
    // A mutex made by another user's instance cannot be opened, but it exists.
    another_ = error == ERROR_ACCESS_DENIED;
    return another_;
  }
  if (error == ERROR_ALREADY_EXISTS) {
    CloseHandle(mutex);
    another_ = true;
    return true;
  }
  instance_ = mutex;
  return false;
}

std::string Win32Launcher::Arguments() {
  return ArgumentText(GetCommandLineA());
}

bool Win32Launcher::Start(const std::string& command_text) {
  // CreateProcessA may write into the command line, so it gets a copy of its own.
  std::vector<char> command(command_text.begin(), command_text.end());
  command.push_back('\0');
  STARTUPINFOA startup{};
  startup.cb = sizeof(startup);
  startup.dwFlags = STARTF_USESHOWWINDOW;
  startup.wShowWindow = SW_SHOWNORMAL;
  PROCESS_INFORMATION process{};
  if (!CreateProcessA(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                      &startup, &process)) {
    return false;
  }
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
  return true;
}

void Win32Launcher::EndProgram(int exit_code) {
  ExitProcess(static_cast<UINT>(exit_code));
}

}  // namespace tolvane
