#pragma once

#include <windows.h>

#include <functional>

#include "platform/ports/timer.h"
#include "platform/win32/event_loop_win32.h"

namespace tolvane {

// A window timer (SetTimer) on the message window; ticks run on the UI thread.
class Win32Timer final : public Timer {
 public:
  Win32Timer(Win32MessageWindow& window, std::function<void()> on_tick);
  ~Win32Timer() override;
  Win32Timer(const Win32Timer&) = delete;
  Win32Timer& operator=(const Win32Timer&) = delete;

  // SetTimer with the same id restarts the count; 0 (or less) kills the timer.
  void SetInterval(int milliseconds) override;
  int Interval() const override { return interval_; }

 private:
  Win32MessageWindow& window_;
  std::function<void()> on_tick_;
  UINT_PTR id_ = 0;
  int interval_ = 0;
};

}  // namespace tolvane
