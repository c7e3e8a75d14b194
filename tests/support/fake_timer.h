#pragma once

#include <vector>

#include "platform/ports/timer.h"

namespace tolvane::testing {

// A timer that only ticks when the test says so; it remembers every interval it was given.
class ManualTimer : public Timer {
 public:
  void SetInterval(int milliseconds) override {
    interval_ = milliseconds;
    history.push_back(milliseconds);
  }
  int Interval() const override { return interval_; }

  std::vector<int> history;

 private:
  int interval_ = 0;
};

}  // namespace tolvane::testing
