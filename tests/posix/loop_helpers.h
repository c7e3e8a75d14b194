#pragma once

#include <chrono>
#include <functional>

#include "platform/posix/event_loop_posix.h"

namespace tolvane {

// Runs the loop until the condition holds after some event, or gives up after the limit (a guard
// against hangs, not a speed check); the condition's last answer.
inline bool RunLoopUntil(EventLoop& loop, const std::function<bool()>& done,
                         std::chrono::milliseconds limit = std::chrono::seconds(30)) {
  if (done()) return true;
  loop.SetAfterEventHook([&] {
    if (done()) loop.Stop();
  });
  EventLoop::Id guard = loop.StartTimer(limit, [&] { loop.Stop(); });
  loop.Run();
  loop.StopTimer(guard);
  loop.SetAfterEventHook(nullptr);
  return done();
}

}  // namespace tolvane
