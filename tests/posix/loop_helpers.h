#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>

#include "platform/posix/event_loop.h"

namespace tolvane {

// Runs the loop until the condition holds after some event, or fails after a generous limit
// (a guard against hangs, not a speed check).
inline bool RunUntil(EventLoop& loop, const std::function<bool()>& done,
                     std::chrono::milliseconds limit = std::chrono::seconds(30)) {
  if (done()) return true;
  bool timed_out = false;
  loop.SetAfterEventHook([&] {
    if (done()) loop.Stop();
  });
  EventLoop::Id guard = loop.StartTimer(limit, [&] {
    timed_out = true;
    loop.Stop();
  });
  loop.Run();
  loop.StopTimer(guard);
  loop.SetAfterEventHook(nullptr);
  EXPECT_FALSE(timed_out) << "the loop did not reach its goal in time";
  return !timed_out;
}

}  // namespace tolvane
