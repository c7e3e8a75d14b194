#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/background_hasher.h"
#include "app/download_state.h"
#include "app/gateway_list.h"
#include "app/messages.h"
#include "app/window/layout.h"
#include "app/window/window_state.h"
#include "platform/ports/canvas.h"
#include "platform/ports/clock.h"
#include "platform/ports/code_page.h"
#include "platform/ports/files.h"
#include "platform/ports/hasher.h"
#include "platform/ports/launcher.h"
#include "platform/ports/registry_store.h"
#include "platform/ports/screen.h"
#include "platform/ports/signature_verifier.h"
#include "platform/ports/socket.h"
#include "platform/ports/timer.h"
#include "session/protocol.h"
#include "session/request_window.h"
#include "session/signed_identifier.h"

namespace tolvane {

// What Form1 talks through. Form1 binds the socket's events and each timer's tick to the handler
// of the same name (SpeedCounter_Timer, Timeouter_Timer, Reconnecter_Timer) itself.
struct Form1Ports {
  RegistryStore& registry;
  Socket& Winsck;
  Timer& SpeedCounter;
  Timer& Timeouter;
  // The timer of the session's deadlines (SessionDeadline), used one-shot: Form1 keeps their
  // table and, after every change and every tick, sets it to the earliest armed one or stops it.
  Timer& Reconnecter;
  Files& files;
  Launcher& launcher;
  Screen& screen;
  Clock& clock;
  const TextMeasurer& measurer;   // for PB1's caption
  Hasher& hasher;                 // checks a download whose identifier is its SHA-256
  const AnsiCodePage& code_page;  // for deciphered identifiers
  SignatureVerifier& verifier;
  // The operator's public keys. With any, only a patch signed by one of them is installed;
  // without, any identifier is taken as it comes.
  std::span<const EcPublicKey> patch_keys;
};

// The patch server's host: an operator's override (TOLVANE_PATCH_HOST, which each main reads from
// its environment) when it is set and not empty, else the built-in default.
std::string PatchHost(const std::optional<std::string>& override_host);

// The connector window's logic: start-up, launch and exit, meters and watchdog, and the patch
// session. Single-threaded but for the download's hash (BackgroundHasher, whose worker only hashes
// and reads the kept part): every handler runs to its end before the next event is taken. Once the
// program has been ended, every handler returns at once.
class Form1 final : public SocketEvents {
 public:
  // The game directory's files.
  static constexpr char kGameFile[] = "game.exe";
  static constexpr char kDownloadFile[] = "_Downloading.mpq";
  static constexpr char kPatchFile[] = "Patch_D2.mpq";
  static constexpr char kBackupFile[] = "Patch_D2.mpq.bak";

  // Registry, under HKEY_CURRENT_USER.
  static constexpr char kConfigKey[] = "Software\\Battle.net\\Configuration";
  static constexpr char kWowConfigKey[] = "Software\\Wow6432Node\\Battle.net\\Configuration";
  static constexpr char kGatewaysValue[] = "Diablo II Battle.net Gateways";
  static constexpr char kPatchInfoValue[] = "PatchInfo";
  static constexpr char kPatchStatusValue[] = "PatchStatus";
  // PatchStatus: nothing yet, a download begun (resumed by the next start), the patch installed.
  static constexpr char kStatusNone[] = "0";
  static constexpr char kStatusBegun[] = "1";
  static constexpr char kStatusInstalled[] = "2";

  // The meters' second (SpeedCounter's tick), which is also the watchdog's while content flows.
  static constexpr int kMeterSecondMs = GetElement("SpeedCounter").interval_ms;
  // The watchdog looks this often until content flows, and a failed session waits this long.
  static constexpr int kTimeoutIntervalMs = 5000;
  // Seconds in a row in which the speed shows 0 before the watchdog drops the connection.
  static constexpr int kIdleTicksBeforeStall = 3;
  // Failures of the download's file in a row, each leaving it no longer on disk, after which the
  // player is told and nothing more is tried in this run.
  static constexpr int kTriesWithoutProgress = 5;
  // While the disk stays full, each new try waits twice as long as the one before, up to this.
  static constexpr std::int64_t kLongestWaitForSpaceMs = 60'000;

  // Sets the window's initial state; SpeedCounter starts ticking once a second.
  explicit Form1(const Form1Ports& ports, std::string default_host = kDefaultPatchHost,
                 std::u16string decimal_separator = u".");
  ~Form1() override;

  Form1(const Form1&) = delete;
  Form1& operator=(const Form1&) = delete;

  // Window events.
  void Form_Load();
  void btnOK_Click();
  void btnClose_Click();
  // A request to close the window; the result is the cancel flag, and every request is refused.
  bool Form_Unload();
  void SpeedCounter_Timer();
  void Timeouter_Timer();
  void Reconnecter_Timer();

  // Socket events (register with Winsck.SetEvents(&form); the constructor does it).
  void OnSocketConnect() override;
  void OnSocketData(std::size_t pending) override;
  void OnSocketClose() override;
  void OnSocketError(int code, const std::string& description) override;

  // Operations the handlers share.
  void ResetMeters();
  void StartSession();
  void LaunchGame();
  // The file's size in bytes; 0 when it is missing, cannot be examined or exceeds 2147483647.
  std::int32_t QueryFileSize(const std::string& path);

  // What the platform draws.
  const WindowState& Window() const { return window_; }
  // True once the program has been ended; nothing of Form1 runs afterwards.
  bool Ended() const { return state_ == DownloadState::kEnded; }
  DownloadState State() const { return state_; }

  // The window state. The download file's number is derived from the open file: 1 while
  // _Downloading.mpq is open, 0 otherwise.
  std::int16_t DownloadFileNo() const { return download_file_ ? 1 : 0; }
  std::string CurPatchInfo;
  std::string CurPatchStatus;
  std::int32_t TotalBytes = 0;
  std::int32_t ReceivedBytes = 0;
  std::int32_t BytesThisSecond = 0;
  std::int16_t IdleTicks = 0;
  std::int16_t TimeoutInterval = 0;

  // For crash tests only, unset in normal runs: called with a short name after each step that
  // changes the download's files or its registry state, so that a test can stop the program there.
  std::function<void(std::string_view step)> AfterDiskStep;

 private:
  // The one transition: every change of state_ goes through here.
  void Enter(DownloadState next);
  const DownloadStateRules& Rules() const { return RulesOf(state_); }
  // The deadline table behind the Reconnecter timer.
  void Arm(SessionDeadline deadline, std::int64_t wait_ms);
  void Disarm(SessionDeadline deadline);
  std::optional<SessionDeadline> EarliestDeadline() const;
  void SetReconnecter();

  void EndProgram(EndReason reason);
  void Refresh();
  void ShowStatus(Status status);
  MessageBoxAnswer Tell(Message message, std::u16string_view detail = {});
  void DiskStep(std::string_view step);

  // Session steps.
  bool RequestConnection();
  void ConnectionFailed();
  void RetryLater();
  void TransferFailed(FileResult why);
  bool MayTryAgain(FileResult why);
  void WaitForSpace();
  bool DownloadGrewSince(std::int64_t& mark);
  void TakeContent(std::string_view bytes);
  void HandleMessage(std::string_view bytes);
  Arrival JoinHeldMessage(std::string_view bytes);
  void ForgetHeldMessage();
  void OnAnnouncement(const std::string& identifier);
  void OnSize(std::int32_t size);
  FileResult OpenFresh();
  FileResult OpenResumed();
  bool AppendContent(std::string_view block);
  void SendReady(int count);
  void WatchRequests();
  void OnCompletion();
  void CompleteDownload();
  bool DownloadMatchesIdentifier(std::int64_t length);
  void DownloadMismatch();
  std::optional<std::string> RefusalOfAnnouncement(
      const std::optional<SignedIdentifier>& announced) const;
  void RefusePatch(const std::string& why);
  void EndWithoutInstall();
  void GiveUp(Message message, std::u16string_view detail = {});
  void RestoreStoredState();
  FileResult RenameWithRetry(const std::string& from, const std::string& to);
  void CloseDownloadFile();
  void DropConnection();
  void EndTransfer();
  std::int64_t ExpectedContent() const;

  Form1Ports ports_;
  std::string default_host_;
  WindowState window_;
  std::unique_ptr<WritableFile> download_file_;
  DownloadState state_ = DownloadState::kIdle;
  // When each SessionDeadline is due, if armed.
  std::array<std::optional<std::int64_t>, kSessionDeadlines> deadlines_{};
  std::optional<std::int64_t> last_connect_ms_;
  // The bytes of the last whole second, as the speed shows them: the watchdog's measure.
  std::int32_t bytes_last_second_ = 0;
  // Arrivals that may be the start of an enciphered message whose rest has not come yet, and
  // where each of them begins in it.
  std::string held_message_;
  std::vector<std::size_t> held_starts_;
  // The latest arrival taken for an early completion, and the byte it came at.
  struct ShortArrival {
    std::int64_t at = 0;
    std::string bytes;
    bool operator==(const ShortArrival&) const = default;
  };
  std::optional<ShortArrival> last_early_completion_;
  RequestWindow requests_;
  // A download whose identifier is a SHA-256 is hashed as it is written, on a thread of its own;
  // only a match is installed. What the hasher has taken in (Fed) tells a resume whether it
  // follows _Downloading.mpq or must take the kept part from the file first.
  std::optional<Hasher::Digest> expected_digest_;
  BackgroundHasher hashing_{ports_.hasher, ports_.files};
  // The identifier PatchInfo holds beside PatchStatus. An identifier adopted in this run is stored
  // only with the status that describes it (at its size, at its install).
  std::string stored_patch_info_;
  std::string stored_patch_status_;
  // The stored pair as this run found it, put back when a patch is refused.
  std::string loaded_patch_info_;
  std::string loaded_patch_status_;
  // The announcement being downloaded, when it is signed.
  std::optional<SignedIdentifier> signed_;
  // The identifier this run found needed and has not installed yet.
  std::optional<std::string> wanted_identifier_;
  // Downloads of the current identifier found not to match it in this run.
  int mismatches_ = 0;
  // Failures of the download's file in a row that left it no longer, and its length at the last.
  int fruitless_tries_ = 0;
  std::int64_t fruitless_at_ = -1;
  // A full disk is told once; the wait before the next try, and the length it was measured at.
  bool told_disk_full_ = false;
  std::int64_t wait_for_space_ms_ = kTimeoutIntervalMs;
  std::int64_t full_at_ = -1;
};

}  // namespace tolvane
