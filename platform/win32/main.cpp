// tolvane.exe: wires the Windows layer into Form1 and runs the window's message loop.
//
// Environment, for operators and tests (neither changes the registered gateway list):
//   TOLVANE_PATCH_HOST  connect to this host instead of the built-in default patch server.
//   TOLVANE_TEST_STATE  freeze what the window shows, for screenshots: "start" (as start-up left
//                       it) or "midload" (a download at 45 % of 2.86 MB). The logic still runs
//                       underneath; only the drawing is fixed.
//
// For crash tests only: TOLVANE_TEST_STOP_AT_DISK_STEPS=1 makes the program write
// "tolvane: disk step: <name>" to standard error after each step of the download's files and
// registry state, then wait there for a line on standard input (end of input: go on for good),
// so that a test can kill it at that step.
#include <windows.h>
//
#include <commctrl.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/form1.h"
#include "app/patch_keys.h"
#include "cipher/qvcrypto.h"
#include "platform/win32/code_page_win32.h"
#include "platform/win32/event_loop_win32.h"
#include "platform/win32/files_win32.h"
#include "platform/win32/hasher_bcrypt.h"
#include "platform/win32/launcher_win32.h"
#include "platform/win32/registry_win32.h"
#include "platform/win32/signature_verifier_bcrypt.h"
#include "platform/win32/socket_win32.h"
#include "platform/win32/timer_win32.h"
#include "platform/win32/window_canvas.h"
#include "platform/win32/window_main.h"

namespace tolvane {
namespace {

class Win32Clock final : public Clock {
 public:
  std::int64_t NowMilliseconds() override { return SteadyMilliseconds(); }
  void SleepMilliseconds(int milliseconds) override { Sleep(static_cast<DWORD>(milliseconds)); }
};

std::string Environment(const char* name) {
  char value[512];
  const DWORD length = GetEnvironmentVariableA(name, value, sizeof(value));
  if (length == 0 || length >= sizeof(value)) return {};
  return std::string(value, length);
}

std::u16string UserDecimalSeparator() {
  wchar_t separator[8] = {};
  if (GetLocaleInfoW(LOCALE_USER_DEFAULT, LOCALE_SDECIMAL, separator, 8) <= 1) return u".";
  return std::u16string(separator, separator + wcslen(separator));
}

// Every test-only behaviour of this program, chosen from the environment (see the top of this
// file); nothing of it is active in a normal run.
struct TestHooks {
  bool stop_at_disk_steps = false;
  std::string frozen_state;  // "start", "midload" or nothing

  static TestHooks FromEnvironment() {
    return {Environment("TOLVANE_TEST_STOP_AT_DISK_STEPS") == "1",
            Environment("TOLVANE_TEST_STATE")};
  }
};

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

// What the screenshot hooks show instead of the live state.
std::optional<WindowState> FrozenState(const std::string& hook, const WindowState& live) {
  if (hook == "start") return live;
  if (hook == "midload") {
    WindowState shown = live;
    shown.ShowStatus(Status::kDownloading);
    shown.PB1.SetMaxValue(3000000);
    shown.PB1.SetValue(1350000);
    shown.lbSpeed.Caption = u"512";
    shown.lbRemain.Caption = u"3 sec";
    return shown;
  }
  return std::nullopt;
}

int Run(HINSTANCE instance) {
  INITCOMMONCONTROLSEX controls{sizeof(controls), ICC_WIN95_CLASSES};
  InitCommonControlsEx(&controls);

  Win32EventLoop loop;
  Win32MessageWindow messages;
  Win32Socket socket(messages);
  Win32Timer speed_counter(messages);
  Win32Timer timeouter(messages);
  Win32Timer reconnecter(messages);
  Win32Files files;
  std::unique_ptr<RegistryStore> registry = OpenDefaultRegistryStore();
  Win32Launcher launcher;
  Win32Clock clock;
  GdiTextMeasurer measurer;
  BcryptHasher hasher;
  Win32AnsiCodePage code_page;
  BcryptSignatureVerifier verifier;
  Win32MainWindow window(instance, measurer);
  if (window.handle() == nullptr) return 1;

  const TestHooks hooks = TestHooks::FromEnvironment();
  const std::string host = PatchHost(Environment("TOLVANE_PATCH_HOST"));
  const Form1Ports ports{*registry, socket,    speed_counter, timeouter, reconnecter,
                         files,     launcher,  window,        clock,     measurer,
                         hasher,    code_page, verifier,      kPatchKeys};
  Form1 form1(ports, host, UserDecimalSeparator());

  QVcrypto::SetInvalidTextReporter([&window](std::u16string_view title, std::u16string_view text) {
    window.ShowMessageBox(std::u16string(title), std::u16string(text), MessageBoxKind::kOkCritical);
  });
  window.SetActions(MainWindowActions{
      .ok_click = [&form1] { form1.btnOK_Click(); },
      .close_click = [&form1] { form1.btnClose_Click(); },
      .close_request = [&form1] { return form1.Form_Unload(); },
  });
  window.SetState(&form1.Window());

  if (hooks.stop_at_disk_steps) form1.AfterDiskStep = StopAtDiskStep;

  form1.Form_Load();
  if (form1.Ended()) return 0;

  const std::optional<WindowState> frozen = FrozenState(hooks.frozen_state, form1.Window());
  if (frozen) window.SetState(&*frozen);

  window.Show();
  loop.SetAfterEvent([&window] { window.RepaintIfDirty(); });
  return loop.Run();
}

}  // namespace
}  // namespace tolvane

int WINAPI WinMain(HINSTANCE instance, HINSTANCE, LPSTR, int) {
  return tolvane::Run(instance);
}
