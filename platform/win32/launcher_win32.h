#pragma once

#include <windows.h>

#include <string>
#include <string_view>

#include "platform/ports/launcher.h"

namespace tolvane {

// The argument part of a command line as a program's WinMain receives it: the program token
// (quotes group blanks, and a token ends at the first blank outside quotes) is skipped with the
// blanks after it; the rest stays exactly as it stands.
std::string ArgumentText(std::string_view command_line);

class Win32Launcher final : public Launcher {
 public:
  // The single-instance claim is a named mutex; the name is for tests.
  explicit Win32Launcher(std::string instance_name = kInstanceName);
  ~Win32Launcher() override;
  Win32Launcher(const Win32Launcher&) = delete;
  Win32Launcher& operator=(const Win32Launcher&) = delete;

  // Creates the mutex on the first call and keeps it while this object lives (the program's
  // life); a mutex that already existed means another instance holds it.
  bool AnotherInstanceRunning() override;
  std::string Arguments() override;
  // CreateProcessA with the text as the whole command line (the usual program search), shown
  // normally, not waited for.
  bool Start(const std::string& command_text) override;
  [[noreturn]] void EndProgram(int exit_code) override;

  static constexpr const char* kInstanceName = "Local\\Tolvane.Connector";

 private:
  std::string instance_name_;
  HANDLE instance_ = nullptr;
  bool checked_ = false;
  bool another_ = false;
};

}  // namespace tolvane
