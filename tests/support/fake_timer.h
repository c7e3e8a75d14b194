#pragma once

#include <functional>
#include <vector>

#include "platform/ports/timer.h"

namespace tolvane::testing {

// A timer that only ticks when the test says so; it remembers every interval it was given.
class ManualTimer : public Timer {
 public:
  void SetEvents(std::function<void()> tick) override { tick_ = std::move(tick); }
  // Ticks now, as the platform would once the interval has passed.
  void Tick() {
    if (tick_) tick_();
  }
  void SetInterval(int milliseconds) override {
    interval_ = milliseconds;
    history.push_back(milliseconds);
  }
  int Interval() const override { return interval_; }

  std::vector<int> history;

 private:
  int interval_ = 0;
  std::function<void()> tick_;
};

}  // namespace tolvane::testing
