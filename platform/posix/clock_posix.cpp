/*
 * Backs the clock port with std::chrono::steady_clock, which never goes backwards, and sleeps the
 * calling thread.
 */
#include "platform/posix/clock_posix.h"

#include <chrono>
#include <thread>

namespace tolvane {

std::int64_t PosixClock::NowMilliseconds() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

void PosixClock::SleepMilliseconds(int milliseconds) {
  // Zero or negative pauses return at once.
  if (milliseconds > 0) std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

}  // namespace tolvane
