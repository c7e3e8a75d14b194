#pragma once

#include <cstdint>
#include <vector>

#include "platform/ports/clock.h"

namespace tolvane::testing {

// Time moves only when a test advances it or the code under test sleeps.
class FakeClock : public Clock {
 public:
  std::int64_t NowMilliseconds() override { return now; }
  void SleepMilliseconds(int milliseconds) override {
    sleeps.push_back(milliseconds);
    now += milliseconds;
  }
  void Advance(std::int64_t milliseconds) { now += milliseconds; }

  std::int64_t now = 1'000'000;
  std::vector<int> sleeps;
};

}  // namespace tolvane::testing
