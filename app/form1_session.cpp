// The patch session: the socket's handlers, the download, its resume and its installation.
//
// The download's states and what each allows are in app/download_state.h; Enter is the one place
// a state changes. The way through them:
//
//   idle -> connecting          Form_Load starts the session
//   connecting, resuming        "HASH-": not needed -> ended (the game starts); refused -> refused;
//                               needed -> "SIZE-" goes out, the state stays
//   connecting, resuming        "SIZE-" n: the file opened -> transferring
//   transferring -> resuming    a close, an error, a stall, a failed write
//   transferring, resuming      the last byte or "DONE-": the file checked -> installing -> ended,
//                               or short -> resuming, or not its SHA-256 -> resuming once, then
//                               refused
//   installing -> refused       the game holds Patch_D2.mpq: the download waits for the next start
//   any -> refused              the folder refuses writing; the download's file failed again and
//                               again without growing
//   any -> ended                OK (the game starts anyway) or Close
//
// A failed file operation says why (FileFailure): a folder that refuses writing ends the tries at
// once, a full disk waits for space at a slowing pace, anything else is tried again a few times.
//
// The download file is closed when it is complete, dropped or announced again, not on a close:
// the next announcement closes it before the resume opens it again.
//
// Framing. One arrival may hold several things, and TCP may split or glue them. Once the size is
// known on a connection, its bytes are content up to that size, whatever they look like, and what
// follows the last byte in the same arrival goes with the completion. The one exception is a
// short arrival that is a "DONE-": a server that ends early must not have its completion stored
// as patch bytes.

#include <algorithm>
#include <cstdint>
#include <limits>
#include <string>

#include "app/form1.h"
#include "cipher/qvcrypto.h"
#include "registry/registry.h"
#include "session/protocol.h"

namespace tolvane {
namespace {

constexpr char kLoopbackHost[] = "127.0.0.1";
constexpr char kLocalArguments[] = "-local";
// Two connection requests are at least this far apart, so a server that closes at once is not
// hammered.
constexpr std::int64_t kConnectSpacingMs = 1000;
// The most a window timer is asked to wait at once. Only the request window's deadline can be
// later, and it checks the clock when it is looked at early.
constexpr std::int64_t kLongestTimerWaitMs = 60'000;
// A rename that fails (a scanner or indexer holding the file for a moment) is tried again.
constexpr int kRenameAttempts = 5;
constexpr int kRenamePauseMs = 500;
// Longer arrivals are content while content is expected, even when they begin like "DONE-"
// (an enciphered "DONE-" is about 60 bytes).
constexpr std::size_t kLongestCompletion = 256;

// A download found not to match its identifier is started once more from nothing; when that one
// does not match either, the server's file is not the one it names and nothing is installed.
constexpr int kDownloadsPerIdentifier = 2;

std::int32_t SaturatingAdd(std::int32_t a, std::int64_t b) {
  std::int64_t sum = std::int64_t{a} + b;
  return static_cast<std::int32_t>(
      std::min<std::int64_t>(sum, std::numeric_limits<std::int32_t>::max()));
}

// An arrival that is no message of the protocol.
Arrival NothingKnown() {
  return Arrival{ArrivalClass::kContent, {}, 0};
}

}  // namespace

// The one transition. Entering a state disarms the deadlines it does not allow.
void Form1::Enter(DownloadState next) {
  if (next == state_) return;
  state_ = next;
  // Nothing more is downloaded here: the hash under way stops and lets go of the file.
  if (next == DownloadState::kRefused || next == DownloadState::kEnded) hashing_.Cancel();
  for (std::size_t i = 0; i < kSessionDeadlines; ++i) {
    const SessionDeadline deadline = static_cast<SessionDeadline>(i);
    if (!Allows(next, deadline)) Disarm(deadline);
  }
}

void Form1::Arm(SessionDeadline deadline, std::int64_t wait_ms) {
  if (!Allows(state_, deadline)) return;
  deadlines_[static_cast<std::size_t>(deadline)] = ports_.clock.NowMilliseconds() + wait_ms;
  SetReconnecter();
}

void Form1::Disarm(SessionDeadline deadline) {
  std::optional<std::int64_t>& due = deadlines_[static_cast<std::size_t>(deadline)];
  if (!due) return;
  due.reset();
  SetReconnecter();
}

std::optional<SessionDeadline> Form1::EarliestDeadline() const {
  std::optional<SessionDeadline> earliest;
  for (std::size_t i = 0; i < kSessionDeadlines; ++i) {
    const std::optional<std::int64_t>& due = deadlines_[i];
    if (due && (!earliest || *due < *deadlines_[static_cast<std::size_t>(*earliest)])) {
      earliest = static_cast<SessionDeadline>(i);
    }
  }
  return earliest;
}

// The timer waits for the earliest armed deadline, and stops when none is.
void Form1::SetReconnecter() {
  const std::optional<SessionDeadline> earliest = EarliestDeadline();
  if (!earliest) {
    ports_.Reconnecter.SetInterval(0);
    return;
  }
  const std::int64_t wait =
      *deadlines_[static_cast<std::size_t>(*earliest)] - ports_.clock.NowMilliseconds();
  ports_.Reconnecter.SetInterval(
      static_cast<int>(std::clamp<std::int64_t>(wait, 1, kLongestTimerWaitMs)));
}

// A tick is the earliest armed deadline's: the timer was set for it.
void Form1::Reconnecter_Timer() {
  if (Ended()) return;
  const std::optional<SessionDeadline> due = EarliestDeadline();
  if (!due) {
    ports_.Reconnecter.SetInterval(0);  // a window timer ticks again unless stopped
  } else {
    Disarm(*due);
    switch (*due) {
      case SessionDeadline::kConnectSpacing:
        RequestConnection();
        break;
      case SessionDeadline::kRetry:
        StartSession();
        break;
      case SessionDeadline::kRequests:
        SendReady(requests_.OnTimer(ports_.clock.NowMilliseconds()));
        WatchRequests();
        break;
    }
  }
  Refresh();
}

void Form1::StartSession() {
  if (Ended()) return;
  // A new session supersedes a connection request held back and a retry.
  EndTransfer();
  Disarm(SessionDeadline::kConnectSpacing);
  Disarm(SessionDeadline::kRetry);
  if (state_ == DownloadState::kIdle) Enter(DownloadState::kConnecting);

  std::string host = default_host_;
  if (ports_.launcher.Arguments() == kLocalArguments) host = kLoopbackHost;
  if (!ports_.Winsck.SetRemote(host, kPatchPort)) {
    ConnectionFailed();
    return;
  }
  if (!RequestConnection()) return;
  ports_.Timeouter.SetInterval(TimeoutInterval);
  ShowStatus(Status::kConnecting);
}

// Connects now, or holds the request back until a second has passed since the previous one.
// False when the request failed (the failure is already handled).
bool Form1::RequestConnection() {
  const std::int64_t now = ports_.clock.NowMilliseconds();
  if (last_connect_ms_ && now - *last_connect_ms_ < kConnectSpacingMs) {
    Arm(SessionDeadline::kConnectSpacing, kConnectSpacingMs - (now - *last_connect_ms_));
    return true;
  }
  last_connect_ms_ = now;
  requests_.Reset();
  ForgetHeldMessage();
  if (!ports_.Winsck.Connect()) {
    ConnectionFailed();
    return false;
  }
  return true;
}

void Form1::ConnectionFailed() {
  EndTransfer();
  ShowStatus(Status::kCannotConnect);
  window_.btnOK.Visible = true;
  RetryLater();
}

// A new session once TimeoutInterval has passed; it supersedes a held-back request.
void Form1::RetryLater() {
  Disarm(SessionDeadline::kConnectSpacing);
  Arm(SessionDeadline::kRetry, TimeoutInterval);
}

// The file or the disk failed under the transfer: give up this connection, keep status "1" and
// the bytes on disk, and resume from the file's real length later, unless trying again is useless.
void Form1::TransferFailed(FileResult why) {
  DropConnection();
  switch (why.failure()) {
    case FileFailure::kDenied:
      // Nothing more can be written, so the stored state goes back to what this run found; it
      // still describes the files, as nothing is installed before the download is complete.
      RestoreStoredState();
      GiveUp(Message::kFolderNotWritable, ports_.files.FolderName());
      return;
    case FileFailure::kDiskFull:
      WaitForSpace();
      return;
    default:
      if (MayTryAgain(why)) RetryLater();
      return;
  }
}

// True when the download on disk is longer than at `mark`, which then moves to its length.
bool Form1::DownloadGrewSince(std::int64_t& mark) {
  const std::int64_t length = ports_.files.Size(kDownloadFile).value_or(0);
  const bool grew = length > mark;
  mark = length;
  return grew;
}

// A failure of the download's file that another try may mend. Tries that end with the file no
// longer than before are counted; after a few, the player is told and the file kept as it is.
bool Form1::MayTryAgain(FileResult why) {
  if (DownloadGrewSince(fruitless_at_)) fruitless_tries_ = 0;
  if (++fruitless_tries_ < kTriesWithoutProgress) return true;
  GiveUp(why.failure() == FileFailure::kInUse ? Message::kDownloadHeld : Message::kDownloadStuck);
  return false;
}

// The disk is full: the download stays on disk under status "1" and goes on once there is room.
// Each try while it stays full comes later than the one before, so that the server is not asked
// for blocks that cannot be kept.
void Form1::WaitForSpace() {
  if (DownloadGrewSince(full_at_)) wait_for_space_ms_ = kTimeoutIntervalMs;
  Disarm(SessionDeadline::kConnectSpacing);
  Arm(SessionDeadline::kRetry, wait_for_space_ms_);
  wait_for_space_ms_ = std::min(wait_for_space_ms_ * 2, kLongestWaitForSpaceMs);
  if (told_disk_full_) return;
  told_disk_full_ = true;
  Refresh();
  // Last: the box is modal, and the session goes on meanwhile.
  Tell(Message::kDiskFull, ports_.files.DriveName());
}

// No more content on this connection; a download of this run stays for the next size to resume.
void Form1::EndTransfer() {
  if (state_ == DownloadState::kTransferring) Enter(DownloadState::kResuming);
}

// Ends the current connection: the download file closed, the socket closed, and nothing more
// expected or requested on it.
void Form1::DropConnection() {
  CloseDownloadFile();
  ports_.Winsck.Close();
  requests_.Reset();
  ForgetHeldMessage();
  EndTransfer();
}

void Form1::CloseDownloadFile() {
  if (download_file_) {
    download_file_->Close();
    download_file_.reset();
  }
}

std::int64_t Form1::ExpectedContent() const {
  if (!Rules().takes_content || !download_file_) return 0;
  return std::max<std::int64_t>(0, std::int64_t{TotalBytes} - ReceivedBytes);
}

void Form1::OnSocketConnect() {
  // The server speaks first.
}

void Form1::OnSocketData(std::size_t /*pending*/) {
  if (Ended()) return;
  ports_.Winsck.PeekAll();
  const std::string& bytes = ports_.Winsck.TakeAll();
  if (Rules().takes_content) {
    TakeContent(bytes);
  } else if (Rules().reads_messages) {
    HandleMessage(bytes);
  }
  Refresh();
}

// The framing rule (top of this file). Taken for a completion, a short file is resumed.
void Form1::TakeContent(std::string_view bytes) {
  if (bytes.size() <= kLongestCompletion &&
      RecognizeArrival(bytes, &ports_.code_page).kind == ArrivalClass::kCompletion) {
    // The last bytes of a file may look like "DONE-". Taken for a completion they leave the file
    // short and are asked for again; when exactly the same arrival then comes at the same byte,
    // as long as all that is missing, it is the file's end, not a server that ends early.
    const ShortArrival seen{ReceivedBytes, std::string(bytes)};
    const bool the_end_again = last_early_completion_ == seen &&
                               static_cast<std::int64_t>(bytes.size()) == ExpectedContent();
    if (!the_end_again) {
      last_early_completion_ = seen;
      CompleteDownload();
      return;
    }
  }
  if (bytes.empty()) return;
  const std::size_t count =
      static_cast<std::size_t>(std::min<std::int64_t>(ExpectedContent(), bytes.size()));
  if (!AppendContent(bytes.substr(0, count))) return;
  if (ExpectedContent() == 0) {
    // Every announced byte is in: what "DONE-" would confirm is known already, and waiting for it
    // would cost a round trip and the server's wait before it. What follows the last byte in the
    // same arrival is dropped.
    CompleteDownload();
    return;
  }
  SendReady(requests_.OnContent(ports_.clock.NowMilliseconds(), static_cast<std::int64_t>(count)));
  WatchRequests();
  ports_.Timeouter.SetInterval(kMeterSecondMs);
}

void Form1::ForgetHeldMessage() {
  held_message_.clear();
  held_starts_.clear();
}

// An enciphered message longer than a segment (a long identifier enciphers to over 1.5 KB) may
// come in several arrivals, none of which deciphers alone. Arrivals in the cipher alphabet that
// decipher to nothing known are kept, and each new one is read again together with those before
// it, from the oldest that may start a message; one that is a message by itself is never joined.
Arrival Form1::JoinHeldMessage(std::string_view bytes) {
  if (bytes.size() > QVcrypto::kMaxPositions || !InCipherAlphabet(bytes)) {
    ForgetHeldMessage();
    return NothingKnown();
  }
  held_starts_.push_back(held_message_.size());
  held_message_.append(bytes);
  while (held_message_.size() > QVcrypto::kMaxPositions) {
    // The oldest arrivals go first: no message of the protocol is that long.
    const std::size_t drop = held_starts_.size() > 1 ? held_starts_[1] : held_message_.size();
    held_message_.erase(0, drop);
    held_starts_.erase(held_starts_.begin());
    for (std::size_t& start : held_starts_) start -= drop;
  }
  // The newest arrival alone has been read already.
  for (std::size_t i = 0; i + 1 < held_starts_.size(); ++i) {
    const std::size_t start = held_starts_[i];
    Arrival joined =
        RecognizeArrival(std::string_view(held_message_).substr(start), &ports_.code_page);
    if (joined.kind != ArrivalClass::kContent) {
      ForgetHeldMessage();
      return joined;
    }
  }
  return NothingKnown();
}

void Form1::HandleMessage(std::string_view bytes) {
  Arrival arrival = RecognizeArrival(bytes, &ports_.code_page);
  if (arrival.kind == ArrivalClass::kContent) {
    arrival = JoinHeldMessage(bytes);
  } else {
    ForgetHeldMessage();
  }
  switch (arrival.kind) {
    case ArrivalClass::kAnnouncement:
      OnAnnouncement(arrival.identifier);
      break;
    case ArrivalClass::kSize:
      OnSize(arrival.size);
      break;
    case ArrivalClass::kCompletion:
      OnCompletion();
      break;
    case ArrivalClass::kContent:
    case ArrivalClass::kMalformedSize:
      // A malformed size, content before a size on this connection, and content beyond the
      // announced size are dropped; the watchdog or the user ends a session stuck on them.
      break;
  }
}

void Form1::OnAnnouncement(const std::string& identifier) {
  UpdateDecision decision = DecideUpdate(identifier, CurPatchInfo, CurPatchStatus,
                                         ports_.files.IsOrdinaryFile(kPatchFile));
  // Adopted with status "0", an identifier would look current on a reconnection that comes
  // before its size; it stays needed until it is installed.
  if (wanted_identifier_ == identifier) decision.needed = true;
  CurPatchStatus = decision.status;
  if (!decision.needed) {
    LaunchGame();
    return;
  }
  if (!ports_.patch_keys.empty()) {
    // Checked before anything is asked for or written: a refused identifier is never stored.
    std::optional<SignedIdentifier> announced = ParseSignedIdentifier(identifier);
    if (std::optional<std::string> refusal = RefusalOfAnnouncement(announced)) {
      RefusePatch(*refusal);
      return;
    }
    signed_ = std::move(announced);
  }
  // The resume opens the file again; it must not hold two handles.
  CloseDownloadFile();
  // What is stored is rewritten as it is: the identifier adopted by an earlier announcement of
  // this run has no status of its own until its size, and beside the old "2" it would call the
  // old patch the new one on every later start.
  SetRegString(ports_.registry, kHkeyCurrentUser, kConfigKey, kPatchInfoValue, stored_patch_info_);
  DiskStep("stored identifier kept");
  if (identifier != CurPatchInfo) {
    mismatches_ = 0;
    hashing_.Cancel();
  }
  CurPatchInfo = identifier;
  wanted_identifier_ = identifier;
  ports_.Winsck.Send(SizeRequest());
  requests_.Reset();
  requests_.SizeRequested(ports_.clock.NowMilliseconds());
  ports_.Timeouter.SetInterval(TimeoutInterval);
}

void Form1::OnSize(std::int32_t size) {
  if (!ports_.patch_keys.empty()) {
    // Only the size of an announcement that was accepted, and only the one it names.
    if (!signed_) return;
    if (size != signed_->size) {
      RefusePatch("the server sends " + std::to_string(size) + " bytes, the signed size is " +
                  std::to_string(signed_->size));
      return;
    }
  }
  requests_.SizeAnswered(ports_.clock.NowMilliseconds());
  TotalBytes = size;
  window_.PB1.SetMaxValue(size);
  ShowStatus(Status::kDownloading);
  CloseDownloadFile();

  // The order on disk keeps every interruption resumable: a stale file goes before status "1" can
  // vouch for it, and "1" is stored before the new identifier, so that the identifier never sits
  // beside an old "2" that would call the old patch current.
  const bool fresh = DecideStart(CurPatchStatus) == StartKind::kFresh;
  if (fresh && ports_.files.IsOrdinaryFile(kDownloadFile)) {
    hashing_.Cancel();  // a read of the file by the hasher would hold it in use
    if (const FileResult removed = ports_.files.Remove(kDownloadFile); !removed) {
      TransferFailed(removed);
      return;
    }
    DiskStep("stale download removed");
  }
  SetRegString(ports_.registry, kHkeyCurrentUser, kConfigKey, kPatchStatusValue, kStatusBegun);
  stored_patch_status_ = kStatusBegun;
  DiskStep("status 1 written");
  SetRegString(ports_.registry, kHkeyCurrentUser, kConfigKey, kPatchInfoValue, CurPatchInfo);
  stored_patch_info_ = CurPatchInfo;
  DiskStep("identifier written");

  expected_digest_ = IdentifiedDigest(CurPatchInfo);
  FileResult opened;
  if (fresh) {
    CurPatchStatus = std::string(kStatusBegun);
    opened = OpenFresh();
  } else {
    opened = OpenResumed();
  }
  if (!opened) {
    TransferFailed(opened);
    return;
  }
  DiskStep("download opened");
  Enter(DownloadState::kTransferring);
  ports_.Timeouter.SetInterval(TimeoutInterval);
  // An empty patch, or a resume that already holds all of it: nothing is left to ask for.
  if (ReceivedBytes >= TotalBytes) CompleteDownload();
}

// Starts the download file empty and asks for the content from its first byte.
FileResult Form1::OpenFresh() {
  // A hasher still reading the old file would keep it from going.
  hashing_.Cancel();
  FileResult removed;
  if (ports_.files.IsOrdinaryFile(kDownloadFile)) removed = ports_.files.Remove(kDownloadFile);
  ReceivedBytes = 0;
  AppendOpening opening = ports_.files.OpenForAppend(kDownloadFile);
  if (!opening.file) return opening.result;
  download_file_ = std::move(opening.file);
  // A stale file that could not be removed must not end up under the new content.
  std::optional<std::int64_t> size = ports_.files.Size(kDownloadFile);
  if (!size || *size != 0) {
    CloseDownloadFile();
    return removed ? FileResult(FileFailure::kOther) : removed;
  }
  if (expected_digest_) hashing_.Reset();
  if (TotalBytes > 0) ports_.Winsck.Send(ReadyMessage());
  requests_.Started(ports_.clock.NowMilliseconds(), TotalBytes);
  return {};
}

// Keeps the bytes on disk and asks for the content from where they end.
FileResult Form1::OpenResumed() {
  std::optional<std::int64_t> on_disk = ports_.files.Size(kDownloadFile);
  if (on_disk && *on_disk > TotalBytes) {
    // Longer than the file it is part of: it cannot be the start of it.
    hashing_.Cancel();
    ports_.files.Remove(kDownloadFile);
    return OpenFresh();
  }
  const std::int32_t held = QueryFileSize(kDownloadFile);
  // The hasher reads the kept part once, behind the download, unless it already holds exactly it
  // from an earlier connection of this run; the content that follows is hashed as it is written.
  if (expected_digest_ && hashing_.Fed() != held) hashing_.ResetFromFile(kDownloadFile, held);
  ReceivedBytes = held;
  if (held != 0) window_.PB1.SetValue(held);
  AppendOpening opening = ports_.files.OpenForAppend(kDownloadFile);
  if (!opening.file) return opening.result;
  download_file_ = std::move(opening.file);
  if (held < TotalBytes) ports_.Winsck.Send(ResumeMessage(held));
  requests_.Started(ports_.clock.NowMilliseconds(), std::int64_t{TotalBytes} - held);
  return {};
}

// Each request is a send of its own: a server may read one send as one message.
void Form1::SendReady(int count) {
  for (int i = 0; i < count; ++i) ports_.Winsck.Send(ReadyMessage());
}

// The request window's next look, if it wants one.
void Form1::WatchRequests() {
  const std::optional<std::int64_t> due = requests_.Deadline();
  if (!due) {
    Disarm(SessionDeadline::kRequests);
    return;
  }
  Arm(SessionDeadline::kRequests, *due - ports_.clock.NowMilliseconds());
}

bool Form1::AppendContent(std::string_view block) {
  if (const FileResult written = download_file_->Append(block); !written) {
    TransferFailed(written);
    return false;
  }
  hashing_.Update(block);
  ReceivedBytes = SaturatingAdd(ReceivedBytes, static_cast<std::int64_t>(block.size()));
  BytesThisSecond = SaturatingAdd(BytesThisSecond, static_cast<std::int64_t>(block.size()));
  window_.PB1.SetValue(ReceivedBytes);
  return true;
}

// A "DONE-" read as a message, before the size on this connection.
void Form1::OnCompletion() {
  if (!Rules().under_way) {
    // Only a download whose size this run has handled can be complete. Nothing else would
    // reconnect from here, so this counts as a failed connection.
    DropConnection();
    ConnectionFailed();
    return;
  }
  CompleteDownload();
}

void Form1::CompleteDownload() {
  FileResult on_disk;
  if (download_file_) {
    on_disk = download_file_->Flush();
    const FileResult closed = download_file_->Close();
    if (on_disk) on_disk = closed;
    download_file_.reset();
  }
  if (!on_disk) {
    TransferFailed(on_disk);
    return;
  }
  std::optional<std::int64_t> length = ports_.files.Size(kDownloadFile);
  if (!length || *length != TotalBytes) {
    // Not the announced file: keep it as a partial download and resume on a new connection.
    DropConnection();
    if (MayTryAgain(FileFailure::kOther)) StartSession();
    return;
  }
  if (expected_digest_ && !DownloadMatchesIdentifier(*length)) {
    DownloadMismatch();
    return;
  }

  DiskStep("download closed");

  Enter(DownloadState::kInstalling);
  ShowStatus(Status::kCompleted);
  // A backup counts in any form: a hidden or system one is kept as it is, as an ordinary one is,
  // and would block the rename anyway.
  const bool backup_exists = ports_.files.ExistsAsFile(kBackupFile);
  FileResult step;  // the install's last step; a failed one stops it
  if (!backup_exists && ports_.files.IsOrdinaryFile(kPatchFile)) {
    step = RenameWithRetry(kPatchFile, kBackupFile);
    if (step) DiskStep("old patch kept as backup");
  }
  // Only a patch that already has its backup may go; when the backup could not be made, the old
  // patch stays, nothing is installed and the next start tries again with the complete download.
  if (step && ports_.files.IsOrdinaryFile(kPatchFile) && ports_.files.ExistsAsFile(kBackupFile)) {
    step = ports_.files.Remove(kPatchFile);
    if (step) DiskStep("old patch removed");
  }
  if (step) {
    step = ports_.files.IsOrdinaryFile(kPatchFile) ? FileResult(FileFailure::kOther)
                                                   : RenameWithRetry(kDownloadFile, kPatchFile);
  }
  if (step) {
    DiskStep("download installed");
    SetRegString(ports_.registry, kHkeyCurrentUser, kConfigKey, kPatchInfoValue, CurPatchInfo);
    stored_patch_info_ = CurPatchInfo;
    DiskStep("identifier written");
    SetRegString(ports_.registry, kHkeyCurrentUser, kConfigKey, kPatchStatusValue,
                 kStatusInstalled);
    stored_patch_status_ = kStatusInstalled;
    DiskStep("status 2 written");
    CurPatchStatus = std::string(kStatusInstalled);
    wanted_identifier_.reset();
  } else if (step.failure() == FileFailure::kInUse || step.failure() == FileFailure::kDenied) {
    // The complete download stays beside status "1" and its identifier: the next start's
    // announcement of it resumes at its last byte and installs it without fetching anything.
    GiveUp(
        step.failure() == FileFailure::kInUse ? Message::kGameRunning : Message::kFolderNotWritable,
        ports_.files.FolderName());
    return;
  }
  LaunchGame();
}

// Whether the closed download of `length` bytes has the digest its identifier names: the one wait
// for the hasher. Normally it has followed every byte; otherwise (a read of the kept part that
// failed, a write that failed in part) the file is read once more from its start.
bool Form1::DownloadMatchesIdentifier(std::int64_t length) {
  std::optional<Hasher::Digest> digest;
  if (hashing_.Fed() == length) digest = hashing_.Finish();
  if (!digest) {
    hashing_.ResetFromFile(kDownloadFile, length);
    digest = hashing_.Finish();
  }
  return digest && *digest == *expected_digest_;
}

// The complete download is not the file its identifier names: a damaged resume, a damaged
// transfer, or a server that announces what it does not serve.
void Form1::DownloadMismatch() {
  ++mismatches_;
  DropConnection();
  const FileResult removed = ports_.files.Remove(kDownloadFile);
  if (removed) DiskStep("damaged download removed");
  if (removed && mismatches_ < kDownloadsPerIdentifier) {
    // Status "1" and no file: the new connection resumes from byte 0, a fresh download.
    StartSession();
    return;
  }
  // Nothing is installed: the old patch and the stored state stay, and the player may start the
  // game as it is.
  RestoreStoredState();
  RefusePatch(signed_ ? "the download does not match the signed SHA-256"
                      : "the download does not match the SHA-256 its identifier names");
}

// Why a needed announcement may not be downloaded by a connector built with keys; nothing when it
// may.
std::optional<std::string> Form1::RefusalOfAnnouncement(
    const std::optional<SignedIdentifier>& announced) const {
  if (!announced) return "the announced patch is not signed";
  if (!VerifiesUnderAnyKey(*announced, ports_.patch_keys, ports_.verifier)) {
    return "the announced patch is not signed by a known key";
  }
  // No going back: an older release, even one signed in its day, would undo a fix.
  const std::optional<SignedIdentifier> installed = stored_patch_status_ == kStatusInstalled
                                                        ? ParseSignedIdentifier(stored_patch_info_)
                                                        : std::nullopt;
  if (installed) {
    const bool same_content =
        announced->size == installed->size && announced->sha256 == installed->sha256;
    if (announced->version < installed->version ||
        (announced->version == installed->version && !same_content)) {
      return "version " + std::to_string(announced->version) +
             " is not newer than the installed version " + std::to_string(installed->version);
    }
  }
  return std::nullopt;
}

// Ends the session without installing anything: the old patch stays, the player may start the
// game as it is, and nothing reconnects to a server that offered this.
void Form1::RefusePatch(const std::string& why) {
  EndWithoutInstall();
  ports_.screen.Note("patch refused: " + why);
}

void Form1::EndWithoutInstall() {
  DropConnection();
  signed_.reset();
  Enter(DownloadState::kRefused);
  ShowStatus(Status::kFailed);
  window_.btnOK.Visible = true;
}

// A dead end the player must hear about: nothing more is tried in this run, what is on disk stays
// for the next start, and OK plays the game as it is.
void Form1::GiveUp(Message message, std::u16string_view detail) {
  EndWithoutInstall();
  Refresh();
  Tell(message, detail);  // last: the box is modal
}

// Puts back the stored identifier and status this run found, identifier first: an identifier
// beside a status that does not describe it must never vouch for the files.
void Form1::RestoreStoredState() {
  if (stored_patch_info_ == loaded_patch_info_ && stored_patch_status_ == loaded_patch_status_) {
    return;
  }
  SetRegString(ports_.registry, kHkeyCurrentUser, kConfigKey, kPatchInfoValue, loaded_patch_info_);
  stored_patch_info_ = loaded_patch_info_;
  DiskStep("identifier restored");
  const std::string status = loaded_patch_status_.empty() ? kStatusNone : loaded_patch_status_;
  SetRegString(ports_.registry, kHkeyCurrentUser, kConfigKey, kPatchStatusValue, status);
  stored_patch_status_ = loaded_patch_status_;
  DiskStep("status restored");
}

void Form1::DiskStep(std::string_view step) {
  if (AfterDiskStep) AfterDiskStep(step);
}

FileResult Form1::RenameWithRetry(const std::string& from, const std::string& to) {
  for (int attempt = 1;; ++attempt) {
    const FileResult renamed = ports_.files.Rename(from, to);
    if (renamed || attempt == kRenameAttempts) return renamed;
    ports_.clock.SleepMilliseconds(kRenamePauseMs);
  }
}

void Form1::OnSocketClose() {
  if (Ended() || !Rules().reconnects) return;
  ShowStatus(Status::kCannotConnect);
  window_.btnOK.Visible = true;
  StartSession();
  Refresh();
}

void Form1::OnSocketError(int /*code*/, const std::string& /*description*/) {
  if (Ended() || !Rules().reconnects) return;
  ConnectionFailed();
  Refresh();
}

}  // namespace tolvane
