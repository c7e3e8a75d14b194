// The Linux connector: the window's logic on the poll() loop; the window itself is shown as
// terminal text.
//
// Exit status: the core's reason (ExitStatus in platform/ports/launcher.h), or 130 or 143 when
// interrupted (SIGINT, SIGTERM: the close button's way out, the partial download is kept).
//
// Environment: TOLVANE_REGISTRY (the registry store's file), TOLVANE_PATCH_HOST (for operators
// and tests: connect to this host instead of the built-in default; the registered gateway list is
// unchanged), XDG_RUNTIME_DIR (where the single-instance lock lives).
#include "platform/posix/connector.h"

#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <clocale>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "app/form1.h"
#include "app/patch_keys.h"
#include "cipher/qvcrypto.h"
#include "platform/posix/clock_posix.h"
#include "platform/posix/code_page_utf8.h"
#include "platform/posix/event_loop_posix.h"
#include "platform/posix/files_posix.h"
#include "platform/posix/hasher_openssl.h"
#include "platform/posix/launcher_posix.h"
#include "platform/posix/registry_sqlite.h"
#include "platform/posix/signature_verifier_openssl.h"
#include "platform/posix/socket_posix.h"
#include "platform/posix/terminal_view.h"
#include "platform/posix/timer_posix.h"

namespace tolvane {
namespace {

// Opens the store on first use, so that the ways out before the first registry call (a second
// instance, the usage message) leave no store file behind.
class LazyRegistryStore final : public RegistryStore {
 public:
  RegStatus OpenKey(RegKey parent, const std::string& path, RegKey* key) override {
    return Store().OpenKey(parent, path, key);
  }
  RegStatus CreateKey(RegKey parent, const std::string& path, RegKey* key) override {
    return Store().CreateKey(parent, path, key);
  }
  RegStatus QueryValue(RegKey key, const std::string& name, std::uint32_t* type, std::uint8_t* data,
                       std::uint32_t* size) override {
    return Store().QueryValue(key, name, type, data, size);
  }
  RegStatus SetValue(RegKey key, const std::string& name, std::uint32_t type,
                     std::string_view data) override {
    return Store().SetValue(key, name, type, data);
  }
  RegStatus CloseKey(RegKey key) override { return Store().CloseKey(key); }

 private:
  SqliteRegistryStore& Store() {
    if (!store_) {
      store_ = OpenDefaultRegistryStore();
      // The window logic treats registry failures as silent; an operator still deserves a word.
      if (!store_->Ready()) {
        std::fprintf(stderr, "tolvane: registry store %s: %s\n", store_->Path().c_str(),
                     store_->Error().c_str());
      }
    }
    return *store_;
  }

  std::unique_ptr<SqliteRegistryStore> store_;
};

// Lets the view draw its last state first (the process ends at once, before any after-event
// repaint), and ends a run that a signal closed with 128 + the signal's number, as shells expect.
class ExitingLauncher final : public Launcher {
 public:
  ExitingLauncher(PosixLauncher inner, TerminalView& view)
      : inner_(std::move(inner)), view_(view) {}

  bool AnotherInstanceRunning() override { return inner_.AnotherInstanceRunning(); }
  std::string Arguments() override { return inner_.Arguments(); }
  bool Start(const std::string& command_text) override {
    view_.Finish();
    return inner_.Start(command_text);
  }
  void EndProgram(int exit_code) override {
    view_.Finish();
    inner_.EndProgram(interrupt_status_ != 0 ? interrupt_status_ : exit_code);
  }

  void SetInterrupted(int signal_number) { interrupt_status_ = 128 + signal_number; }

 private:
  PosixLauncher inner_;
  TerminalView& view_;
  int interrupt_status_ = 0;
};

// UTF-8 of the Basic Multilingual Plane to UTF-16; nothing for anything else.
std::optional<std::u16string> DecodeUtf8(std::string_view bytes) {
  std::u16string text;
  for (std::size_t i = 0; i < bytes.size();) {
    const unsigned char lead = static_cast<unsigned char>(bytes[i]);
    std::size_t extra = 0;
    std::uint32_t code = lead;
    if (lead >= 0xE0 && lead < 0xF0) {
      extra = 2;
      code = lead & 0x0F;
    } else if (lead >= 0xC2 && lead < 0xE0) {
      extra = 1;
      code = lead & 0x1F;
    } else if (lead >= 0x80) {
      return std::nullopt;
    }
    if (extra > 0 && i + extra >= bytes.size()) return std::nullopt;
    for (std::size_t k = 1; k <= extra; ++k) {
      const unsigned char next = static_cast<unsigned char>(bytes[i + k]);
      if ((next & 0xC0) != 0x80) return std::nullopt;
      code = (code << 6) | (next & 0x3F);
    }
    text.push_back(static_cast<char16_t>(code));
    i += extra + 1;
  }
  return text;
}

// The numeric locale's decimal separator (the locale is taken to speak UTF-8). The process keeps
// the "C" locale, so that no number it reads or writes itself changes form.
std::u16string LocaleDecimalSeparator() {
  std::u16string separator = u".";
  if (std::setlocale(LC_NUMERIC, "") != nullptr) {
    std::optional<std::u16string> decoded = DecodeUtf8(std::localeconv()->decimal_point);
    if (decoded && !decoded->empty()) separator = *decoded;
  }
  std::setlocale(LC_NUMERIC, "C");
  return separator;
}

}  // namespace

int RunConnector(int argc, char** argv, const ConnectorHooks& hooks) {
  // SIGINT and SIGTERM are read as events of the loop; SIGPIPE stays pending instead of killing
  // the program when its output pipe goes away. Blocked before any thread starts, so every thread
  // inherits the mask; the game is started with an empty mask.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  sigdelset(&signals, SIGPIPE);
  const int signal_fd = signalfd(-1, &signals, SFD_CLOEXEC | SFD_NONBLOCK);

  const std::u16string decimal_separator = LocaleDecimalSeparator();
  const char* host_override = std::getenv("TOLVANE_PATCH_HOST");
  const std::string host = PatchHost(
      host_override != nullptr ? std::optional<std::string>(host_override) : std::nullopt);

  EventLoop loop;
  PosixClock clock;
  TerminalView view(stdout, isatty(STDOUT_FILENO) == 1, clock);
  ExitingLauncher launcher(PosixLauncher::FromMain(argc, argv), view);
  LazyRegistryStore registry;
  PosixSocket socket(loop);
  PosixFiles files;
  FixedWidthMeasurer measurer;
  OpenSslHasher hasher;
  Utf8CodePage code_page;
  OpenSslSignatureVerifier verifier;

  PosixTimer speed_counter(loop);
  PosixTimer timeouter(loop);
  PosixTimer reconnecter(loop);

  Form1Ports ports{registry, socket, speed_counter, timeouter, reconnecter, files,    launcher,
                   view,     clock,  measurer,      hasher,    code_page,   verifier, kPatchKeys};
  Form1 form1(ports, host, decimal_separator);
  view.Attach(form1.Window());

  QVcrypto::SetInvalidTextReporter([&view](std::u16string_view title, std::u16string_view text) {
    view.ShowMessageBox(std::u16string(title), std::u16string(text), MessageBoxKind::kOkCritical);
  });

  if (signal_fd >= 0) {
    loop.Watch(signal_fd, POLLIN, [&](short) {
      signalfd_siginfo info{};
      if (read(signal_fd, &info, sizeof info) != sizeof info) return;
      // As the close button: the socket and the download file closed, the partial file kept.
      launcher.SetInterrupted(static_cast<int>(info.ssi_signo));
      form1.btnClose_Click();
    });
  }
  loop.SetAfterEventHook([&view] { view.Repaint(); });

  if (hooks.after_disk_step) form1.AfterDiskStep = hooks.after_disk_step;

  form1.Form_Load();
  view.Repaint();
  loop.Run();
  return 0;
}

}  // namespace tolvane
