#include "platform/win32/timer_win32.h"

#include <algorithm>
#include <utility>

namespace tolvane {

namespace {

// A system tick this close before the due time counts as due: its own resolution is coarser.
constexpr ULONGLONG kEarlyTickMs = 5;

}  // namespace

Win32Timer::Win32Timer(Win32MessageWindow& window, std::function<void()> on_tick)
    : window_(window), on_tick_(std::move(on_tick)) {
  id_ = window_.AddTimer([this] { OnTimer(); });
}

Win32Timer::~Win32Timer() {
  window_.RemoveTimer(id_);
}

void Win32Timer::SetInterval(int milliseconds) {
  if (milliseconds <= 0) {
    interval_ = 0;
    armed_ = 0;
    KillTimer(window_.handle(), id_);
    return;
  }
  interval_ = milliseconds;
  due_ = GetTickCount64() + static_cast<ULONGLONG>(milliseconds);
  if (armed_ == 0 || next_tick_ > due_ + kEarlyTickMs) Arm(milliseconds);
}

void Win32Timer::Arm(int milliseconds) {
  armed_ = SetTimer(window_.handle(), id_, static_cast<UINT>(milliseconds), nullptr) != 0
               ? milliseconds
               : 0;
  // Taken after the call, so that it is never earlier than the tick the system has planned.
  next_tick_ = GetTickCount64() + std::max<ULONGLONG>(armed_, USER_TIMER_MINIMUM);
  if (armed_ == 0) interval_ = 0;
}

void Win32Timer::OnTimer() {
  // A tick generated just before KillTimer may still be dispatched.
  if (interval_ <= 0) return;
  const ULONGLONG now = GetTickCount64();
  // The system counts the next period from this tick's due time, which lies before now.
  next_tick_ = now + std::max<ULONGLONG>(armed_, USER_TIMER_MINIMUM);
  if (now + kEarlyTickMs < due_) {
    Arm(static_cast<int>(due_ - now));  // restarted since it was armed
    return;
  }
  due_ = now + static_cast<ULONGLONG>(interval_);
  if (armed_ != interval_) Arm(interval_);
  if (on_tick_) on_tick_();
}

}  // namespace tolvane
