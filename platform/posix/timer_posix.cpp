/*
 * Puts a window timer on the event loop. SetInterval replaces any running loop timer with a new
 * one whose callback calls the shared tick target; SetEvents can swap that target at any time.
 */
#include "platform/posix/timer_posix.h"

#include <chrono>

namespace tolvane {

PosixTimer::PosixTimer(EventLoop& loop, std::function<void()> tick)
    : loop_(loop), tick_(std::make_shared<std::function<void()>>(std::move(tick))) {}

PosixTimer::~PosixTimer() {
  if (running_ != 0) loop_.StopTimer(running_);
}

void PosixTimer::SetInterval(int milliseconds) {
  if (running_ != 0) loop_.StopTimer(running_);
  running_ = 0;
  interval_ = milliseconds > 0 ? milliseconds : 0;
  if (interval_ > 0) {
    running_ = loop_.StartTimer(std::chrono::milliseconds(interval_), [tick = tick_] {
      if (*tick) (*tick)();
    });
  }
}

}  // namespace tolvane
