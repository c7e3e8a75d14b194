// tolvane.exe: wires the Windows layer into Form1 and runs the window's message loop.
//
// Environment, for operators and tests (it does not change the registered gateway list):
//   TOLVANE_PATCH_HOST  connect to this host instead of the built-in default patch server.
#include "platform/win32/connector.h"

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

// Time comes from the performance counter; the sleep blocks the calling thread.
class Win32Clock final : public Clock {
 public:
  std::int64_t NowMilliseconds() override { return SteadyMilliseconds(); }
  void SleepMilliseconds(int milliseconds) override { Sleep(static_cast<DWORD>(milliseconds)); }
};

std::string Environment(const char* name) {
  char value[512];
  const DWORD length = GetEnvironmentVariableA(name, value, sizeof(value));
  // Empty when the variable is unset or empty. It is also empty when the value needs 512
  // characters or more, because the call then returns the size it needs instead.
  if (length == 0 || length >= sizeof(value)) return {};
  return std::string(value, length);
}

std::u16string UserDecimalSeparator() {
  wchar_t separator[8] = {};
  // A result of 1 or less means failure or only the terminator was written, so "." is used
  // instead.
  if (GetLocaleInfoW(LOCALE_USER_DEFAULT, LOCALE_SDECIMAL, separator, 8) <= 1) return u".";
  return std::u16string(separator, separator + wcslen(separator));
}

}  // namespace

int RunConnector(HINSTANCE instance, const ConnectorHooks& hooks) {
  // Registers the common control classes before any window is created.
  INITCOMMONCONTROLSEX controls{sizeof(controls), ICC_WIN95_CLASSES};
  InitCommonControlsEx(&controls);

  // Locals are destroyed in reverse order, so form1, declared last, goes before the ports it was
  // given.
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
  // Without a main window the program exits with status 1.
  if (window.handle() == nullptr) return 1;

  // The variable's value, which is empty when it is unset or too long, is passed to PatchHost.
  const std::string host = PatchHost(Environment("TOLVANE_PATCH_HOST"));
  const Form1Ports ports{*registry, socket,    speed_counter, timeouter, reconnecter,
                         files,     launcher,  window,        clock,     measurer,
                         hasher,    code_page, verifier,      kPatchKeys};
  Form1 form1(ports, host, UserDecimalSeparator());

  // The lambda captures the window by reference, so reports appear as critical message boxes on
  // the main window.
  QVcrypto::SetInvalidTextReporter([&window](std::u16string_view title, std::u16string_view text) {
    window.ShowMessageBox(std::u16string(title), std::u16string(text), MessageBoxKind::kOkCritical);
  });
  window.SetActions(MainWindowActions{
      .ok_click = [&form1] { form1.btnOK_Click(); },
      .close_click = [&form1] { form1.btnClose_Click(); },
      .close_request = [&form1] { return form1.Form_Unload(); },
  });
  window.SetState(&form1.Window());

  // Only a test build supplies this hook.
  if (hooks.after_disk_step) form1.AfterDiskStep = hooks.after_disk_step;

  // Form_Load runs before the window is shown; if it ends the program, the function returns 0
  // without showing the window or entering the loop.
  form1.Form_Load();
  if (form1.Ended()) return 0;

  window.Show();
  // The window redraws after each dispatched message, not on every state change.
  loop.SetAfterEvent([&window] { window.RepaintIfDirty(); });
  return loop.Run();
}

}  // namespace tolvane
