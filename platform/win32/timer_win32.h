#pragma once

#include <windows.h>

#include <cstdint>
#include <functional>

#include "platform/ports/timer.h"
#include "platform/win32/event_loop_win32.h"

namespace tolvane {

// A timer whose ticks run on the UI thread, through the message window.
//
// Intervals of USER_TIMER_MINIMUM and more use a window timer (SetTimer). Setting an interval
// restarts the count. The download restarts timers after every block, and each SetTimer is a
// call into the system, so a restart whose due time is no earlier than the running system timer's
// next tick only moves the due time: that tick, coming early, waits out the rest instead of
// running.
//
// SetTimer stretches shorter intervals to USER_TIMER_MINIMUM, which is several round trips on a
// fast link, so those run on a thread-pool timer that posts its tick to the window instead.
class Win32Timer final : public Timer {
 public:
  explicit Win32Timer(Win32MessageWindow& window, std::function<void()> on_tick = {});
  ~Win32Timer() override;
  Win32Timer(const Win32Timer&) = delete;
  Win32Timer& operator=(const Win32Timer&) = delete;

  void SetEvents(std::function<void()> on_tick) override { on_tick_ = std::move(on_tick); }
  // Restarts the count; 0 (or less) kills the timer.
  void SetInterval(int milliseconds) override;
  int Interval() const override { return interval_; }

 private:
  static void CALLBACK PostQuickTick(PTP_CALLBACK_INSTANCE, PVOID self, PTP_TIMER);
  void Arm(int milliseconds);
  bool ArmQuick(int milliseconds);
  void StopSystemTimer();
  void StopQuickTimer();
  void OnTimer(bool quick);

  Win32MessageWindow& window_;
  std::function<void()> on_tick_;
  UINT_PTR id_ = 0;
  UINT quick_message_ = 0;
  PTP_TIMER quick_ = nullptr;
  bool quick_armed_ = false;
  int interval_ = 0;
  int armed_ = 0;               // the period the system timer runs at, 0 when it is not running
  std::int64_t next_tick_ = 0;  // the system timer's next tick comes no later than this
  std::int64_t due_ = 0;
};

}  // namespace tolvane
