/*
 * Runs a single-threaded poll() loop over a wake eventfd, watched descriptors and timers. Other
 * threads queue callbacks through a mutex-guarded Mailbox, which also writes the eventfd to wake
 * the loop. Each turn of Run rebuilds the pollfd list, waits no longer than the nearest timer,
 * then runs posted callbacks, ready handlers and due timers, calling the after-event hook after
 * each. Every dispatch step checks the atomic stop flag before each handler.
 */
#include "platform/posix/event_loop_posix.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <stdexcept>
#include <system_error>
#include <tuple>

namespace tolvane {

// Queues under the lock, then wakes only after releasing it, since Wake takes the same mutex.
// Returns false once Shut has run.
bool EventLoop::Mailbox::Post(Callback callback) {
  {
    std::lock_guard lock(mutex_);
    if (!open_) return false;
    queue_.push_back(std::move(callback));
  }
  Wake();
  return true;
}

// Checking open_ under the mutex means no write reaches the descriptor after the destructor's
// Shut, which runs before it is closed.
void EventLoop::Mailbox::Wake() {
  std::lock_guard lock(mutex_);
  if (!open_) return;
  std::uint64_t one = 1;
  // A full counter still leaves the descriptor readable, so a failed write loses nothing.
  [[maybe_unused]] ssize_t written = write(wake_fd_, &one, sizeof one);
}

std::vector<EventLoop::Callback> EventLoop::Mailbox::TakeAll() {
  std::lock_guard lock(mutex_);
  std::vector<Callback> taken;
  taken.swap(queue_);
  return taken;
}

// Puts the unrun callbacks ahead of any posted since, so their order holds. Writes the eventfd
// again because RunPosted has drained it.
void EventLoop::Mailbox::PutBack(std::vector<Callback> callbacks) {
  std::lock_guard lock(mutex_);
  if (!open_) return;
  callbacks.insert(callbacks.end(), std::make_move_iterator(queue_.begin()),
                   std::make_move_iterator(queue_.end()));
  queue_.swap(callbacks);
  std::uint64_t one = 1;
  [[maybe_unused]] ssize_t written = write(wake_fd_, &one, sizeof one);
}

// dropped is declared before the lock, so the callbacks are destroyed after the mutex is released
// and a destructor that posts cannot meet the held mutex.
void EventLoop::Mailbox::Shut() {
  std::vector<Callback> dropped;
  std::lock_guard lock(mutex_);
  open_ = false;
  dropped.swap(queue_);
}

EventLoop::EventLoop() {
  // Non-blocking, so the drain in RunPosted never waits, and close-on-exec keeps it out of started
  // programs.
  wake_fd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (wake_fd_ < 0) throw std::system_error(errno, std::generic_category(), "eventfd");
  mailbox_ = std::make_shared<Mailbox>(wake_fd_);
}

EventLoop::~EventLoop() {
  mailbox_->Shut();
  close(wake_fd_);
}

// The flag is set before the wake, so a poll() waiting with no timeout returns and the loop sees
// it.
void EventLoop::Stop() {
  stopping_ = true;
  mailbox_->Wake();
}

void EventLoop::Post(Callback callback) {
  mailbox_->Post(std::move(callback));
}

void EventLoop::SetAfterEventHook(Callback hook) {
  after_event_ = std::move(hook);
}

EventLoop::Id EventLoop::Watch(int fd, short events, ReadyHandler handler) {
  // Watches and timers draw from this one counter, so an id never names both.
  Id id = next_id_++;
  watches_[id] = std::make_shared<WatchEntry>(WatchEntry{fd, events, std::move(handler)});
  return id;
}

void EventLoop::SetWatchEvents(Id id, short events) {
  auto it = watches_.find(id);
  if (it != watches_.end()) it->second->events = events;
}

void EventLoop::Unwatch(Id id) {
  watches_.erase(id);
}

EventLoop::Id EventLoop::StartTimer(std::chrono::milliseconds interval, Callback tick) {
  Id id = next_id_++;
  // A zero interval would leave the timer due on every turn and the poll timeout at 0.
  interval = std::max(interval, std::chrono::milliseconds(1));
  timers_[id] =
      std::make_shared<TimerEntry>(TimerEntry{interval, Clock::now() + interval, std::move(tick)});
  return id;
}

void EventLoop::StopTimer(Id id) {
  timers_.erase(id);
}

int EventLoop::PollTimeoutMs() const {
  if (timers_.empty()) return -1;
  Clock::time_point earliest = Clock::time_point::max();
  for (const auto& [id, timer] : timers_) earliest = std::min(earliest, timer->due);
  auto now = Clock::now();
  if (earliest <= now) return 0;
  // Rounded up, so that the loop never wakes just before a tick is due and sleeps again.
  auto wait = std::chrono::ceil<std::chrono::milliseconds>(earliest - now).count();
  // Capped at a day so the count fits poll()'s int. For example, a tick 2.3 ms away gives a wait
  // of 3 ms.
  return static_cast<int>(std::min<std::int64_t>(wait, std::int64_t{24} * 3600 * 1000));
}

void EventLoop::AfterEvent() {
  if (after_event_) after_event_();
}

void EventLoop::RunPosted() {
  std::uint64_t count;
  // Drains the eventfd counter so that the next poll() blocks until a new post or wake.
  [[maybe_unused]] ssize_t got = read(wake_fd_, &count, sizeof count);
  // Callbacks posted by these callbacks wait for the next turn, so timers and sockets keep theirs.
  std::vector<Callback> posted = mailbox_->TakeAll();
  for (std::size_t i = 0; i < posted.size(); ++i) {
    if (stopping_) {
      // Kept for the next Run: a posted callback may carry a socket's only news.
      mailbox_->PutBack(std::vector<Callback>(std::make_move_iterator(posted.begin() + i),
                                              std::make_move_iterator(posted.end())));
      return;
    }
    posted[i]();
    AfterEvent();
  }
}

void EventLoop::DispatchReady(const std::vector<std::pair<Id, short>>& ready) {
  for (const auto& [id, revents] : ready) {
    if (stopping_) return;
    // An earlier handler of this turn may have removed or suspended the watch; a descriptor
    // number reused since then belongs to a new watch with a new id.
    auto it = watches_.find(id);
    if (it == watches_.end() || it->second->events == 0) continue;
    // Holding a copy keeps the handler alive even if it unwatches itself and the map entry is
    // erased.
    std::shared_ptr<WatchEntry> entry = it->second;
    // Errors and hang-ups always pass. For example, POLLIN|POLLHUP on a watch for POLLOUT hands
    // over POLLHUP alone.
    short relevant = revents & (entry->events | POLLERR | POLLHUP | POLLNVAL);
    if (relevant == 0) continue;
    entry->handler(relevant);
    AfterEvent();
  }
}

void EventLoop::FireDueTimers() {
  auto now = Clock::now();
  std::vector<std::tuple<Clock::time_point, Id, std::shared_ptr<TimerEntry>>> due;
  for (const auto& [id, timer] : timers_) {
    if (timer->due <= now) due.emplace_back(timer->due, id, timer);
  }
  // Earliest due first, with the id breaking ties, so timers with equal deadlines fire in the
  // order they were started.
  std::sort(due.begin(), due.end(), [](const auto& a, const auto& b) {
    return std::tie(std::get<0>(a), std::get<1>(a)) < std::tie(std::get<0>(b), std::get<1>(b));
  });
  for (auto& [when, id, timer] : due) {
    if (stopping_) return;
    auto it = timers_.find(id);
    if (it == timers_.end() || it->second != timer) continue;  // stopped by an earlier handler
    timer->due += timer->interval;
    // For example, with an interval of 100, due 1000 and now 1350, the sum gives 1100, still past,
    // so the next due is 1450.
    if (timer->due <= now) timer->due = now + timer->interval;
    timer->tick();
    AfterEvent();
  }
}

void EventLoop::Run() {
  std::vector<pollfd> fds;
  std::vector<Id> ids;
  std::vector<std::pair<Id, short>> ready;
  while (!stopping_) {
    fds.clear();
    ids.clear();
    // The wake descriptor is always index 0, and ids[i - 1] names the watch at fds[i].
    fds.push_back(pollfd{wake_fd_, POLLIN, 0});
    for (const auto& [id, watch] : watches_) {
      if (watch->events == 0) continue;
      fds.push_back(pollfd{watch->fd, watch->events, 0});
      ids.push_back(id);
    }
    int count = poll(fds.data(), fds.size(), PollTimeoutMs());
    if (count < 0) {
      // An interrupted poll() restarts the turn, which rebuilds the list.
      if (errno == EINTR) continue;
      throw std::system_error(errno, std::generic_category(), "poll");
    }
    ready.clear();
    for (std::size_t i = 1; i < fds.size(); ++i) {
      if (fds[i].revents != 0) ready.emplace_back(ids[i - 1], fds[i].revents);
    }
    if (fds[0].revents != 0) RunPosted();
    DispatchReady(ready);
    FireDueTimers();
  }
  // Cleared so that a later Run starts.
  stopping_ = false;
}

}  // namespace tolvane
