/*
 * Checks the Win32 timer on a message window driven by the event loop. There are no ticks without
 * an interval and steady ticks once one is set. Ticks stop when the interval goes back to zero,
 * even when this is done from inside a tick. Setting the interval restarts the count, and two
 * timers tick independently.
 */
#include "platform/win32/timer_win32.h"

#include <gtest/gtest.h>

#include "platform/win32/event_loop_win32.h"

namespace tolvane {
namespace {

class Win32TimerTest : public ::testing::Test {
 protected:
  // Runs the loop for `ms` with a predicate that never ends it, so every tick due in that time is
  // delivered.
  void Idle(std::uint32_t ms) {
    loop.RunUntil([] { return false; }, ms);
  }

  Win32MessageWindow window;
  Win32EventLoop loop;
};

TEST_F(Win32TimerTest, TicksUntilSetToZero) {
  int ticks = 0;
  Win32Timer timer(window, [&] { ++ticks; });
  EXPECT_EQ(timer.Interval(), 0);
  Idle(200);
  EXPECT_EQ(ticks, 0);  // no interval, no ticks

  timer.SetInterval(20);
  EXPECT_EQ(timer.Interval(), 20);
  ASSERT_TRUE(loop.RunUntil([&] { return ticks >= 3; }, 10000));

  timer.SetInterval(0);
  EXPECT_EQ(timer.Interval(), 0);
  const int stopped_at = ticks;
  Idle(300);
  EXPECT_EQ(ticks, stopped_at);
}

TEST_F(Win32TimerTest, StoppingFromItsOwnTickEndsTheTicks) {
  int ticks = 0;
  Win32Timer* self = nullptr;
  Win32Timer timer(window, [&] {
    ++ticks;
    self->SetInterval(0);
  });
  // The callback reads `self` only when it ticks, and no tick can come before the interval is set
  // on the next line.
  self = &timer;
  timer.SetInterval(10);
  ASSERT_TRUE(loop.RunUntil([&] { return ticks >= 1; }, 10000));
  Idle(300);
  EXPECT_EQ(ticks, 1);
}

TEST_F(Win32TimerTest, SettingTheIntervalAgainRestartsTheCount) {
  int slow_ticks = 0;
  Win32Timer slow(window, [&] { ++slow_ticks; });
  // Re-set every 100 ms, an interval of 1500 ms never runs out; without the restart it would
  // tick about 1500 ms after the first setting.
  Win32Timer kicker(window, [&] { slow.SetInterval(1500); });
  slow.SetInterval(1500);
  kicker.SetInterval(100);
  Idle(2500);
  EXPECT_EQ(slow_ticks, 0);

  kicker.SetInterval(0);
  EXPECT_TRUE(loop.RunUntil([&] { return slow_ticks > 0; }, 10000));
}

TEST_F(Win32TimerTest, TimersTickIndependently) {
  int a = 0;
  int b = 0;
  Win32Timer first(window, [&] { ++a; });
  Win32Timer second(window, [&] { ++b; });
  first.SetInterval(15);
  second.SetInterval(25);
  EXPECT_TRUE(loop.RunUntil([&] { return a >= 2 && b >= 2; }, 10000));
}

}  // namespace
}  // namespace tolvane
