#include "platform/win32/timer_win32.h"

#include <algorithm>
#include <utility>

namespace tolvane {

namespace {

// A system tick this close before the due time counts as due: its own resolution is coarser.
constexpr std::int64_t kEarlyTickMs = 5;

}  // namespace

Win32Timer::Win32Timer(Win32MessageWindow& window, std::function<void()> on_tick)
    : window_(window), on_tick_(std::move(on_tick)) {
  id_ = window_.AddTimer([this] { OnTimer(false); });
  quick_message_ = window_.AddHandler([this](WPARAM, LPARAM) { OnTimer(true); });
}

Win32Timer::~Win32Timer() {
  if (quick_ != nullptr) {
    SetThreadpoolTimer(quick_, nullptr, 0, 0);
    WaitForThreadpoolTimerCallbacks(quick_, TRUE);
    CloseThreadpoolTimer(quick_);
  }
  // A tick already posted finds no handler: message numbers are not reused at once.
  window_.RemoveHandler(quick_message_);
  window_.RemoveTimer(id_);
}

void Win32Timer::SetInterval(int milliseconds) {
  if (milliseconds <= 0) {
    interval_ = 0;
    StopSystemTimer();
    StopQuickTimer();
    return;
  }
  interval_ = milliseconds;
  due_ = SteadyMilliseconds() + milliseconds;
  if (milliseconds < static_cast<int>(USER_TIMER_MINIMUM) || armed_ == 0 ||
      next_tick_ > due_ + kEarlyTickMs) {
    Arm(milliseconds);
  }
}

void Win32Timer::Arm(int milliseconds) {
  if (milliseconds < static_cast<int>(USER_TIMER_MINIMUM) && ArmQuick(milliseconds)) {
    StopSystemTimer();
    return;
  }
  StopQuickTimer();
  armed_ = SetTimer(window_.handle(), id_, static_cast<UINT>(milliseconds), nullptr) != 0
               ? milliseconds
               : 0;
  // Taken after the call, so that it is never earlier than the tick the system has planned.
  next_tick_ = SteadyMilliseconds() + std::max<std::int64_t>(armed_, USER_TIMER_MINIMUM);
  if (armed_ == 0) interval_ = 0;
}

bool Win32Timer::ArmQuick(int milliseconds) {
  if (quick_ == nullptr && quick_message_ != 0) {
    quick_ = CreateThreadpoolTimer(&PostQuickTick, this, nullptr);
  }
  if (quick_ == nullptr) return false;
  // Relative due times are negative, in units of 100 ns.
  ULARGE_INTEGER due;
  due.QuadPart = static_cast<ULONGLONG>(-10'000LL * milliseconds);
  FILETIME relative{due.LowPart, due.HighPart};
  SetThreadpoolTimer(quick_, &relative, 0, 0);
  quick_armed_ = true;
  return true;
}

void CALLBACK Win32Timer::PostQuickTick(PTP_CALLBACK_INSTANCE, PVOID self, PTP_TIMER) {
  auto* timer = static_cast<Win32Timer*>(self);
  PostMessageW(timer->window_.handle(), timer->quick_message_, 0, 0);
}

void Win32Timer::StopSystemTimer() {
  if (armed_ == 0) return;
  armed_ = 0;
  KillTimer(window_.handle(), id_);
}

void Win32Timer::StopQuickTimer() {
  if (!quick_armed_) return;
  quick_armed_ = false;
  SetThreadpoolTimer(quick_, nullptr, 0, 0);
}

void Win32Timer::OnTimer(bool quick) {
  // A tick generated just before the timer was stopped or changed may still be dispatched.
  if (interval_ <= 0 || (quick ? !quick_armed_ : armed_ == 0)) return;
  const std::int64_t now = SteadyMilliseconds();
  if (quick) {
    quick_armed_ = false;
  } else {
    // The system counts the next period from this tick's due time, which lies before now.
    next_tick_ = now + std::max<std::int64_t>(armed_, USER_TIMER_MINIMUM);
  }
  if (now + (quick ? 0 : kEarlyTickMs) < due_) {
    Arm(static_cast<int>(due_ - now));  // restarted since it was armed
    return;
  }
  due_ = now + interval_;
  if (quick || armed_ != interval_) Arm(interval_);
  if (on_tick_) on_tick_();
}

}  // namespace tolvane
