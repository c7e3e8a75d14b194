/*
 * Form1's window-side handlers. Form_Load checks for another instance and for the game file,
 * writes the gateway list under both registry keys, loads the stored patch pair and starts the
 * session. SpeedCounter_Timer turns each second's byte count into the speed and time-left captions
 * and passes that count on to Timeouter_Timer, whose watchdog restarts the session after enough
 * idle ticks. Once the program has ended, every handler returns at once.
 */
#include "app/form1.h"

#include <charconv>
#include <cstdint>
#include <limits>
#include <string>

#include "app/messages.h"
#include "app/window/layout.h"
#include "registry/registry.h"

namespace tolvane {
namespace {

// "31,30,00" -> "10\0": each comma-separated piece is one byte code in hexadecimal.
std::string DecodeHexList(std::string_view hex) {
  std::string text;
  while (!hex.empty()) {
    std::size_t comma = hex.find(',');
    std::string_view piece = hex.substr(0, comma);
    unsigned code = 0;
    // When from_chars cannot parse a piece it leaves code at 0, so that piece becomes a zero byte;
    // a code above 255 is cut to its low byte by the cast.
    std::from_chars(piece.data(), piece.data() + piece.size(), code, 16);
    text.push_back(static_cast<char>(code));
    if (comma == std::string_view::npos) break;
    hex.remove_prefix(comma + 1);
  }
  return text;
}

constexpr int kStatusTop = GetElement("stapic").top;
constexpr std::int64_t kBytesPerKilobyte = 1024;
constexpr std::int64_t kHundredths = 100;
constexpr std::int64_t kSecondsPerMinute = 60;

std::u16string Decimal(std::int64_t value) {
  std::string digits = std::to_string(value);
  return std::u16string(digits.begin(), digits.end());
}

std::int64_t FloorDivide(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  // Rounds toward minus infinity: for (-7, 2), q is -3 and the remainder is -1, the signs differ,
  // so q becomes -4.
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

// Kilobytes cut to two decimals, then rounded to a whole number with halves going to even.
std::int64_t ShownSpeed(std::int64_t bytes) {
  // Example: 512 bytes give 51200 / 1024 = 50 hundredths, so whole is 0 and rest is exactly half;
  // 0 is even, so the speed shows 0 and the watchdog counts that second as idle. 1536 bytes give
  // 150 hundredths, which rounds to the even 2.
  std::int64_t hundredths = FloorDivide(bytes * kHundredths, kBytesPerKilobyte);
  std::int64_t whole = FloorDivide(hundredths, kHundredths);
  std::int64_t rest = hundredths - whole * kHundredths;
  const std::int64_t half = kHundredths / 2;
  if (rest > half || (rest == half && whole % 2 != 0)) ++whole;
  return whole;
}

}  // namespace

std::string PatchHost(const std::optional<std::string>& override_host) {
  return override_host && !override_host->empty() ? *override_host : kDefaultPatchHost;
}

Form1::Form1(const Form1Ports& ports, std::string default_host, std::u16string decimal_separator)
    : ports_(ports),
      default_host_(std::move(default_host)),
      window_(ports.measurer, std::move(decimal_separator)) {
  // The destructor unbinds these same four, so no event or tick reaches a destroyed Form1.
  ports_.Winsck.SetEvents(this);
  ports_.SpeedCounter.SetEvents([this] { SpeedCounter_Timer(); });
  ports_.Timeouter.SetEvents([this] { Timeouter_Timer(); });
  ports_.Reconnecter.SetEvents([this] { Reconnecter_Timer(); });
  ports_.SpeedCounter.SetInterval(kMeterSecondMs);
}

Form1::~Form1() {
  ports_.Winsck.SetEvents(nullptr);
  for (Timer* timer : {&ports_.SpeedCounter, &ports_.Timeouter, &ports_.Reconnecter}) {
    timer->SetInterval(0);
    timer->SetEvents({});
  }
}

void Form1::EndProgram(EndReason reason) {
  // The state becomes ended before the launcher is asked to end, so any handler that still runs
  // afterwards returns at once.
  Enter(DownloadState::kEnded);
  ports_.launcher.EndProgram(ExitStatus(reason));
}

void Form1::Refresh() {
  if (!Ended()) ports_.screen.Invalidate();
}

void Form1::ShowStatus(Status status) {
  window_.ShowStatus(status);
}

MessageBoxAnswer Form1::Tell(Message message, std::u16string_view detail) {
  const MessageText& shown = MessageOf(message);
  return ports_.screen.ShowMessageBox(std::u16string(shown.title), MessageBody(message, detail),
                                      shown.kind);
}

void Form1::Form_Load() {
  if (Ended()) return;
  ResetMeters();
  if (ports_.launcher.AnotherInstanceRunning()) {
    EndProgram(EndReason::kAnotherInstance);
    return;
  }
  if (!ports_.files.IsOrdinaryFile(kGameFile)) {
    Tell(Message::kUsage);
    EndProgram(EndReason::kUsage);
    return;
  }

  const std::string gateways = DecodeHexList(GatewayListHex);
  SetRegMultiString(ports_.registry, kHkeyCurrentUser, kConfigKey, kGatewaysValue, gateways);
  SetRegMultiString(ports_.registry, kHkeyCurrentUser, kWowConfigKey, kGatewaysValue, gateways);

  CurPatchInfo = GetRegValue(ports_.registry, kHkeyCurrentUser, kConfigKey, kPatchInfoValue);
  // The loaded copies stay as this run found them, so a refusal can put them back. An empty status
  // becomes "0" only in CurPatchStatus.
  stored_patch_info_ = loaded_patch_info_ = CurPatchInfo;
  CurPatchStatus = GetRegValue(ports_.registry, kHkeyCurrentUser, kConfigKey, kPatchStatusValue);
  stored_patch_status_ = loaded_patch_status_ = CurPatchStatus;
  if (CurPatchStatus.empty())
    CurPatchStatus = std::string(kStatusNone);  // not from a literal: GCC 12 -Wrestrict misfires

  StartSession();
  Refresh();
}

void Form1::ResetMeters() {
  window_.stapic.Top = kStatusTop;
  ReceivedBytes = 0;
  BytesThisSecond = 0;
  IdleTicks = 0;
  TimeoutInterval = kTimeoutIntervalMs;
}

void Form1::btnOK_Click() {
  if (Ended()) return;
  MessageBoxAnswer answer = Tell(Message::kConfirm);
  // The box is modal, and the session may have ended the program while it was open.
  if (Ended()) return;
  if (answer == MessageBoxAnswer::kYes) LaunchGame();
}

void Form1::LaunchGame() {
  if (Ended()) return;
  ports_.Winsck.Close();
  // The game gets this program's own arguments after a space.
  const bool started =
      ports_.launcher.Start(std::string(kGameFile) + " " + ports_.launcher.Arguments());
  EndProgram(started ? EndReason::kGameStarted : EndReason::kGameNotStarted);
}

void Form1::btnClose_Click() {
  if (Ended()) return;
  // Closes the download file and the socket before ending, so the bytes on disk stay for the next
  // start to resume.
  DropConnection();
  EndProgram(EndReason::kClosed);
}

bool Form1::Form_Unload() {
  return true;
}

void Form1::SpeedCounter_Timer() {
  if (Ended()) return;
  window_.lbSpeed.Caption = Decimal(ShownSpeed(BytesThisSecond));
  if (BytesThisSecond <= 0) {
    window_.lbRemain.Caption = u"-----";
  } else {
    // Example: 10000 bytes left at 100 bytes a second is 100 seconds, more than 60, so it shows "1
    // min"; exactly 60 shows "60 sec".
    std::int64_t left = std::int64_t{TotalBytes} - ReceivedBytes;
    std::int64_t seconds = FloorDivide(left, BytesThisSecond);
    window_.lbRemain.Caption = seconds > kSecondsPerMinute
                                   ? Decimal(seconds / kSecondsPerMinute) + u" min"
                                   : Decimal(seconds) + u" sec";
  }
  // The watchdog reads this saved count, because the live one is zeroed on the next line.
  bytes_last_second_ = BytesThisSecond;
  BytesThisSecond = 0;
  ports_.SpeedCounter.SetInterval(kMeterSecondMs);
  Refresh();
}

// The watchdog. It counts the ticks whose last second showed a speed of 0, over the whole download.
void Form1::Timeouter_Timer() {
  if (Ended()) return;
  if (Rules().under_way) {
    if (IdleTicks >= kIdleTicksBeforeStall) {
      // Stalled: drop the connection and resume from what the file holds.
      IdleTicks = 0;
      DropConnection();
      StartSession();
    } else if (ShownSpeed(bytes_last_second_) == 0) {
      ++IdleTicks;
    }
  }
  Refresh();
}

std::int32_t Form1::QueryFileSize(const std::string& path) {
  std::optional<std::int64_t> size = ports_.files.Size(path);
  // A missing file and an empty one both come back as 0.
  if (!size || *size < 0 || *size > std::numeric_limits<std::int32_t>::max()) return 0;
  return static_cast<std::int32_t>(*size);
}

}  // namespace tolvane
