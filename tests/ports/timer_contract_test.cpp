#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/ports/contract_fixture.h"

namespace tolvane::port_contract {
namespace {

using namespace std::chrono_literals;
using Ticks = std::vector<std::string>;

using TimerContract = PortContract;

TEST_P(TimerContract, TicksOnTheLoopUntilSetToZero) {
  int ticks = 0;
  bool on_loop_thread = true;
  const auto loop_thread = std::this_thread::get_id();
  auto timer = platform().NewTimer([&] {
    ++ticks;
    if (std::this_thread::get_id() != loop_thread) on_loop_thread = false;
  });
  EXPECT_EQ(timer->Interval(), 0);
  platform().RunFor(100ms);
  EXPECT_EQ(ticks, 0);  // no interval, no ticks

  timer->SetInterval(20);
  EXPECT_EQ(timer->Interval(), 20);
  ASSERT_TRUE(platform().RunUntil([&] { return ticks >= 3; }));
  EXPECT_TRUE(on_loop_thread);

  for (int stop : {0, -5}) {
    timer->SetInterval(20);
    ASSERT_TRUE(platform().RunUntil([&, from = ticks] { return ticks > from; }));
    timer->SetInterval(stop);
    EXPECT_EQ(timer->Interval(), 0);
    const int stopped_at = ticks;
    platform().RunFor(150ms);
    EXPECT_EQ(ticks, stopped_at) << "after SetInterval(" << stop << ")";
  }
}

TEST_P(TimerContract, ATickMayEndItsOwnTimer) {
  for (const bool destroy : {false, true}) {
    SCOPED_TRACE(destroy ? "destroyed" : "stopped");
    int ticks = 0;
    std::unique_ptr<Timer> timer;
    timer = platform().NewTimer([&] {
      ++ticks;
      if (destroy) {
        timer.reset();
      } else {
        timer->SetInterval(0);
      }
    });
    bool later = false;
    auto witness = platform().NewTimer([&] { later = true; });
    timer->SetInterval(5);
    witness->SetInterval(150);
    ASSERT_TRUE(platform().RunUntil([&] { return later; }));
    EXPECT_EQ(ticks, 1);
    if (timer) {
      EXPECT_EQ(timer->Interval(), 0);
    }
  }
}

TEST_P(TimerContract, TimersTickInTheOrderTheyFallDue) {
  Ticks ticks;
  auto slow = platform().NewTimer([&] { ticks.push_back("100"); });
  auto fast = platform().NewTimer([&] { ticks.push_back("20"); });
  auto middle = platform().NewTimer([&] { ticks.push_back("60"); });
  slow->SetInterval(100);
  fast->SetInterval(20);
  middle->SetInterval(60);
  ASSERT_TRUE(platform().RunUntil(
      [&] { return std::find(ticks.begin(), ticks.end(), "100") != ticks.end(); }));
  ASSERT_GE(ticks.size(), 3u);
  EXPECT_EQ(ticks[0], "20");
  EXPECT_EQ(ticks.back(), "100");
  EXPECT_EQ(std::count(ticks.begin(), ticks.end(), "60"), 1);
}

TEST_P(TimerContract, AShortIntervalIsNotStretched) {
  // Some systems' window timers stretch anything under 10 ms to 10 ms; the request window waits
  // a few milliseconds on fast links and must not wait that long.
  Ticks ticks;
  std::unique_ptr<Timer> nine, two;
  nine = platform().NewTimer([&] {
    ticks.push_back("9");
    nine->SetInterval(0);
  });
  two = platform().NewTimer([&] {
    ticks.push_back("2");
    two->SetInterval(0);
  });
  nine->SetInterval(9);
  two->SetInterval(2);
  ASSERT_TRUE(platform().RunUntil([&] { return ticks.size() >= 2; }));
  EXPECT_EQ(ticks, (Ticks{"2", "9"}));
}

TEST_P(TimerContract, SettingTheIntervalAgainRestartsTheCount) {
  // A 100 ms timer is restarted at 60 ms with another interval (or the same): it must tick at the
  // new due time, before or after a witness that falls due between the two. The order holds
  // however late the loop runs, since a restart counts from the moment of the call.
  struct Case {
    int restart_ms;  // the due time is 60 + this
    int witness_ms;
    Ticks order;
  };
  const Case cases[] = {
      {100, 130, {"trigger", "witness", "restarted"}},  // the same interval
      {90, 130, {"trigger", "witness", "restarted"}},   // shorter, yet due after the first tick
      {130, 170, {"trigger", "witness", "restarted"}},  // longer
      {10, 95, {"trigger", "restarted", "witness"}},    // due before the first tick
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("restarted with " + std::to_string(c.restart_ms) + " ms");
    Ticks ticks;
    std::unique_ptr<Timer> restarted;
    restarted = platform().NewTimer([&] {
      ticks.push_back("restarted");
      restarted->SetInterval(0);
    });
    auto witness = platform().NewTimer([&] { ticks.push_back("witness"); });
    std::unique_ptr<Timer> trigger;
    trigger = platform().NewTimer([&] {
      ticks.push_back("trigger");
      restarted->SetInterval(c.restart_ms);
      trigger->SetInterval(0);
    });
    restarted->SetInterval(100);
    witness->SetInterval(c.witness_ms);
    trigger->SetInterval(60);
    ASSERT_TRUE(platform().RunUntil([&] { return ticks.size() >= 3; }));
    EXPECT_EQ(ticks, c.order);
  }
}

INSTANTIATE_TEST_SUITE_P(Platform, TimerContract, ::testing::ValuesIn(PlatformKinds()), KindName);

}  // namespace
}  // namespace tolvane::port_contract
