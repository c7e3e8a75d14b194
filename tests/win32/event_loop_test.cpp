/*
 * Runs the Win32 event loop over a message window. Posted messages must reach their registered
 * handler in posting order, with the after-event hook after each. A handler may remove itself
 * mid-call. Stop's code becomes Run's result, and a Stop inside RunUntil stays pending for the
 * next Run.
 */
#include "platform/win32/event_loop_win32.h"

#include <gtest/gtest.h>

#include <vector>

namespace tolvane {
namespace {

TEST(Win32EventLoopTest, DispatchesPostedMessagesInOrderWithTheHookAfterEach) {
  Win32MessageWindow window;
  Win32EventLoop loop;
  std::vector<int> seen;
  loop.SetAfterEvent([&] { seen.push_back(0); });
  const UINT first =
      window.AddHandler([&](WPARAM w, LPARAM) { seen.push_back(static_cast<int>(w)); });
  // A handler that removes itself while it runs.
  UINT second = 0;
  second = window.AddHandler([&](WPARAM w, LPARAM) {
    seen.push_back(static_cast<int>(w));
    window.RemoveHandler(second);
  });
  ASSERT_NE(first, 0u);
  ASSERT_NE(second, first);

  PostMessageW(window.handle(), first, 1, 0);
  PostMessageW(window.handle(), second, 2, 0);
  PostMessageW(window.handle(), second, 3, 0);  // reaches nobody: the handler is gone
  PostMessageW(window.handle(), first, 4, 0);
  EXPECT_TRUE(loop.RunUntil([&] { return seen.size() >= 7; }, 5000));
  // Message 3 runs no handler but still counts as an event, so the hook adds a lone 0 for it: 1,0
  // for the first, 2,0 for the second, 0 for the third, 4,0 for the last.
  EXPECT_EQ(seen, (std::vector<int>{1, 0, 2, 0, 0, 4, 0}));
}

TEST(Win32EventLoopTest, RunEndsWithTheCodeGivenToStop) {
  Win32MessageWindow window;
  Win32EventLoop loop;
  Win32EventLoop* stopper = &loop;
  const UINT message =
      window.AddHandler([stopper](WPARAM w, LPARAM) { stopper->Stop(static_cast<int>(w)); });
  PostMessageW(window.handle(), message, 7, 0);
  EXPECT_EQ(loop.Run(), 7);
}

TEST(Win32EventLoopTest, RunUntilLeavesAQuitForTheOuterLoop) {
  Win32MessageWindow window;
  Win32EventLoop loop;
  const UINT message = window.AddHandler([&loop](WPARAM, LPARAM) { loop.Stop(3); });
  PostMessageW(window.handle(), message, 0, 0);
  // RunUntil returns false because the stop ends it rather than its predicate, and the code 3
  // stays for Run to return.
  EXPECT_FALSE(loop.RunUntil([] { return false; }, 2000));
  EXPECT_EQ(loop.Run(), 3);
}

}  // namespace
}  // namespace tolvane
