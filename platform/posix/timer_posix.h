#pragma once

#include <functional>
#include <memory>

#include "platform/ports/timer.h"
#include "platform/posix/event_loop_posix.h"

namespace tolvane {

// A window timer on the event loop. Ticks run as loop events; a tick target that changes the
// interval inside its own tick restarts the count from that moment.
class PosixTimer : public Timer {
 public:
  explicit PosixTimer(EventLoop& loop, std::function<void()> tick = {});
  ~PosixTimer() override;
  PosixTimer(const PosixTimer&) = delete;
  PosixTimer& operator=(const PosixTimer&) = delete;

  void SetEvents(std::function<void()> tick) override { *tick_ = std::move(tick); }
  // Restarts the count, even for the same interval; 0 or less stops the timer.
  void SetInterval(int milliseconds) override;
  int Interval() const override { return interval_; }

 private:
  EventLoop& loop_;
  // Shared with the running loop timer, so a tick target may end its own timer.
  std::shared_ptr<std::function<void()>> tick_;
  int interval_ = 0;
  EventLoop::Id running_ = 0;
};

}  // namespace tolvane
