#pragma once

#include <cstdint>

#include "platform/ports/clock.h"

namespace tolvane {

// The monotonic clock (CLOCK_MONOTONIC through std::chrono::steady_clock).
class PosixClock final : public Clock {
 public:
  std::int64_t NowMilliseconds() override;
  void SleepMilliseconds(int milliseconds) override;
};

}  // namespace tolvane
