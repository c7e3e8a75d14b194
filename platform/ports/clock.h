#pragma once

#include <cstdint>

namespace tolvane {

// A monotonic clock, for spacing reconnections and pausing between retries of a file operation.
class Clock {
 public:
  virtual ~Clock() = default;
  // Milliseconds since an arbitrary fixed moment; never goes backwards.
  virtual std::int64_t NowMilliseconds() = 0;
  // Blocks the calling thread; only used for pauses of a fraction of a second.
  virtual void SleepMilliseconds(int milliseconds) = 0;
};

}  // namespace tolvane
