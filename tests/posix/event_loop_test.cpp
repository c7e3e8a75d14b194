/*
 * Tests the POSIX event loop directly: posted callbacks and the hook after each, a mailbox
 * outliving its loop, and pipe watches removed or suspended from inside handlers. A PosixTimer
 * gives the loop further turns, so RunLoopUntil checks the state only after the loop has had
 * chances to run a handler wrongly.
 */
#include "platform/posix/event_loop_posix.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/posix/timer_posix.h"
#include "tests/posix/loop_helpers.h"

namespace tolvane {
namespace {

using ::testing::ElementsAre;

TEST(EventLoop, PostedCallbacksRunOnTheLoopThreadFollowedByTheHook) {
  EventLoop loop;
  std::vector<std::string> seen;
  std::thread::id loop_thread = std::this_thread::get_id();
  bool on_loop_thread = false;
  loop.SetAfterEventHook([&] {
    seen.push_back("hook");
    if (seen.size() >= 4) loop.Stop();
  });
  std::thread poster([&loop, &seen, &on_loop_thread, loop_thread] {
    loop.Post([&seen, &on_loop_thread, loop_thread] {
      on_loop_thread = std::this_thread::get_id() == loop_thread;
      seen.push_back("first");
    });
    loop.Post([&seen] { seen.push_back("second"); });
  });
  loop.Run();
  poster.join();
  EXPECT_TRUE(on_loop_thread);
  // The expected order shows that the hook runs after each posted callback, not once per batch.
  // The hook stops the loop on its second run, when seen holds four entries.
  EXPECT_THAT(seen, ElementsAre("first", "hook", "second", "hook"));
}

TEST(EventLoop, MailboxOutlivesTheLoop) {
  std::shared_ptr<EventLoop::Mailbox> mailbox;
  {
    EventLoop loop;
    // The mailbox is shared, so this pointer keeps it alive after the loop is destroyed; Post must
    // then return false and not run the callback.
    mailbox = loop.mailbox();
    EXPECT_TRUE(mailbox->Post([] {}));
  }
  EXPECT_FALSE(mailbox->Post([] { ADD_FAILURE() << "ran after the loop was gone"; }));
}

TEST(EventLoop, HandlerThatRemovesAnotherReadyWatchKeepsItFromRunning) {
  // Both pipes are readable in the same turn; the first handler to run removes the other watch,
  // as closing a socket inside a handler does. The removed handler must not run on stale news.
  EventLoop loop;
  int first[2];
  int second[2];
  ASSERT_EQ(pipe(first), 0);
  ASSERT_EQ(pipe(second), 0);
  // One byte in each pipe makes both read ends readable before the loop's first turn.
  ASSERT_EQ(write(first[1], "x", 1), 1);
  ASSERT_EQ(write(second[1], "x", 1), 1);
  int handled = 0;
  EventLoop::Id a = 0;
  EventLoop::Id b = 0;
  a = loop.Watch(first[0], POLLIN, [&](short) {
    ++handled;
    loop.Unwatch(a);
    loop.Unwatch(b);
  });
  b = loop.Watch(second[0], POLLIN, [&](short) {
    ++handled;
    loop.Unwatch(a);
    loop.Unwatch(b);
  });
  bool settled = false;
  // The timer gives the loop a turn after the pipes' turn, so the count is checked once each
  // handler has had its chance.
  PosixTimer settle(loop, [&] { settled = true; });
  settle.SetInterval(20);
  ASSERT_TRUE(RunLoopUntil(loop, [&] { return settled; }));
  EXPECT_EQ(handled, 1);
  for (int fd : {first[0], first[1], second[0], second[1]}) close(fd);
}

TEST(EventLoop, SuspendedWatchIsNotPolled) {
  EventLoop loop;
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  ASSERT_EQ(write(fds[1], "x", 1), 1);
  int handled = 0;
  EventLoop::Id id = 0;
  id = loop.Watch(fds[0], POLLIN, [&](short) {
    ++handled;
    loop.SetWatchEvents(id, 0);  // the byte stays unread
  });
  int ticks = 0;
  PosixTimer counter(loop, [&] { ++ticks; });
  // The ticks keep the loop turning. With the byte still unread, a watch that was still polled
  // would fire on each turn.
  counter.SetInterval(5);
  ASSERT_TRUE(RunLoopUntil(loop, [&] { return ticks >= 3; }));
  EXPECT_EQ(handled, 1);
  // Turning the watch back on with the byte still pending must give the second call.
  loop.SetWatchEvents(id, POLLIN);
  ASSERT_TRUE(RunLoopUntil(loop, [&] { return handled == 2; }));
  close(fds[0]);
  close(fds[1]);
}

}  // namespace
}  // namespace tolvane
