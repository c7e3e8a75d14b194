#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

namespace tolvane {

// The Linux user-interface thread: one poll() loop that dispatches descriptor readiness, timer
// ticks and posted callbacks. Each event's handler runs to its end before the next event is taken,
// and the after-event hook (the view repaints there) runs after every handler.
//
// Everything but Post, Stop and the Mailbox is for the loop's own thread.
class EventLoop {
 public:
  using Callback = std::function<void()>;
  using ReadyHandler = std::function<void(short revents)>;
  using Id = std::uint64_t;

  // A handle through which other threads post to the loop. It outlives the loop safely: once the
  // loop is gone, posts are dropped.
  class Mailbox {
   public:
    explicit Mailbox(int wake_fd) : wake_fd_(wake_fd) {}
    // False when the loop no longer exists.
    bool Post(Callback callback);

   private:
    friend class EventLoop;
    void Wake();
    std::vector<Callback> TakeAll();
    void PutBack(std::vector<Callback> callbacks);
    void Shut();

    std::mutex mutex_;
    int wake_fd_;
    bool open_ = true;
    std::vector<Callback> queue_;
  };

  EventLoop();
  ~EventLoop();
  EventLoop(const EventLoop&) = delete;
  EventLoop& operator=(const EventLoop&) = delete;

  // Runs until Stop() is called. Ready descriptors and due timers not yet handled then are seen
  // again by the next Run; posted callbacks stay queued.
  void Run();
  // From any thread.
  void Stop();
  // Runs on the loop thread as an event of its own. From any thread.
  void Post(Callback callback);
  std::shared_ptr<Mailbox> mailbox() const { return mailbox_; }

  void SetAfterEventHook(Callback hook);

  // Watches a descriptor for the poll() events given (POLLIN, POLLOUT); 0 suspends the watch
  // completely, errors and hang-ups included, so a suspended descriptor can never spin the loop.
  Id Watch(int fd, short events, ReadyHandler handler);
  void SetWatchEvents(Id id, short events);
  void Unwatch(Id id);

  // A periodic timer on the monotonic clock; the first tick comes one interval from now. Ticks
  // missed while a handler ran long are not made up.
  Id StartTimer(std::chrono::milliseconds interval, Callback tick);
  void StopTimer(Id id);

 private:
  using Clock = std::chrono::steady_clock;
  struct WatchEntry {
    int fd;
    short events;
    ReadyHandler handler;
  };
  struct TimerEntry {
    std::chrono::milliseconds interval;
    Clock::time_point due;
    Callback tick;
  };

  int PollTimeoutMs() const;
  void RunPosted();
  void DispatchReady(const std::vector<std::pair<Id, short>>& ready);
  void FireDueTimers();
  void AfterEvent();

  int wake_fd_ = -1;
  std::shared_ptr<Mailbox> mailbox_;
  std::atomic<bool> stopping_{false};
  Id next_id_ = 1;
  std::map<Id, std::shared_ptr<WatchEntry>> watches_;
  std::map<Id, std::shared_ptr<TimerEntry>> timers_;
  Callback after_event_;
};

}  // namespace tolvane
