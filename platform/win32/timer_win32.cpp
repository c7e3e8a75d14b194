#include "platform/win32/timer_win32.h"

#include <utility>

namespace tolvane {

Win32Timer::Win32Timer(Win32MessageWindow& window, std::function<void()> on_tick)
    : window_(window), on_tick_(std::move(on_tick)) {
  id_ = window_.AddTimer([this] {
    // A tick generated just before KillTimer may still be dispatched.
    if (interval_ > 0 && on_tick_) on_tick_();
  });
}

Win32Timer::~Win32Timer() {
  window_.RemoveTimer(id_);
}

void Win32Timer::SetInterval(int milliseconds) {
  if (milliseconds <= 0) {
    interval_ = 0;
    KillTimer(window_.handle(), id_);
    return;
  }
  interval_ = SetTimer(window_.handle(), id_, static_cast<UINT>(milliseconds), nullptr) != 0
                  ? milliseconds
                  : 0;
}

}  // namespace tolvane
