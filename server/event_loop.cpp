/*
 * Runs the server's single thread: one epoll wait whose timeout is the earliest of the accept
 * retry, the publisher check, the drain end and the first connection timer, followed by dispatch
 * by the key each descriptor was registered with. Every connection event goes through the private
 * Step, which hands it to the connection's own Step, then re-registers the socket and its entry in
 * `timers_` from what WantsOf reports, and forgets the connection once it is closed. Housekeeping
 * runs after each wait to re-arm accepting, poll the publisher and end a drain. Start must succeed
 * before Run is called.
 */
#include "server/event_loop.h"

#include <signal.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "server/sockets.h"

namespace tolvane::patchd {
namespace {

using namespace std::chrono_literals;

// How long accepting pauses after accept fails with anything but EAGAIN, and how long between
// retries when re-arming fails.
constexpr auto kAcceptRetry = 100ms;
// How often the patch path is looked at for a new version, besides at each connection.
constexpr auto kPublishCheck = 1s;

// Fixed keys stay below kFirstKey; connections and the metrics endpoint's clients draw keys from
// `next_key_`, which starts at kFirstKey, so the two kinds never collide.
constexpr std::uint64_t kListenKey = 0;
constexpr std::uint64_t kSignalKey = 1;
constexpr std::uint64_t kPublishKey = 2;
constexpr std::uint64_t kMetricsKey = 3;
constexpr std::uint64_t kFirstKey = 16;

// How the log describes a file's signature: nothing with a fixed --id.
std::string SignedNote(const PatchFile& file, const Options& options) {
  // For a file signed at version 3 the note is ", signed version 3".
  if (options.id) return "";
  if (!file.signed_version) return ", unsigned";
  return ", signed version " + std::to_string(*file.signed_version);
}

}  // namespace

// The metrics endpoint draws keys through this lambda, so `next_key_` must be declared before
// `metrics_endpoint_`; members are initialised in declaration order.
EventLoop::EventLoop(Shared& shared, PatchPublisher& publisher, const MessageTable& table,
                     FaultPlan* faults)
    : shared_(shared),
      publisher_(publisher),
      table_(table),
      faults_(faults),
      next_key_(kFirstKey),
      metrics_endpoint_(shared.metrics, poller_, [this] { return next_key_++; }) {}

// Closes the sockets of connections still open at destruction, then the listening and signal
// descriptors.
EventLoop::~EventLoop() {
  for (auto& [key, watched] : connections_) {
    if (watched.connection->fd >= 0) CloseDescriptor(watched.connection->fd);
  }
  for (int fd : {listen_, metrics_listen_, signal_}) {
    if (fd >= 0) CloseDescriptor(fd);
  }
}

// ---- Setting up --------------------------------------------------------------------------------

bool EventLoop::Start() {
  // Each client holds a socket; allow as many as the hard limit lets us.
  rlimit limit{};
  // Only the soft limit is raised, up to the hard limit; if that fails the server runs anyway with
  // fewer descriptors.
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) Failed("setrlimit");  // fewer clients, then
  }
  // The poller must be open before SetUpSignals, which adds the signalfd to it.
  if (!poller_.Open() || !SetUpSignals()) {
    Say("cannot set up the event loop: %s", std::strerror(errno));
    return false;
  }
  int bound_port = 0;
  listen_ = Listen(shared_.options.bind, shared_.options.port, bound_port);
  if (listen_ < 0 || !poller_.Add(listen_, kListenKey, EPOLLIN)) return false;
  if (!shared_.options.metrics.empty()) {
    std::string host;
    int port = 0;
    int metrics_port = 0;
    SplitHostPort(shared_.options.metrics, host, port);
    metrics_listen_ = Listen(host, port, metrics_port);
    if (metrics_listen_ < 0 || !poller_.Add(metrics_listen_, kMetricsKey, EPOLLIN)) return false;
  }
  // A finished reload wakes this descriptor and arrives as kPublishKey.
  if (!poller_.Add(publisher_.wake_fd(), kPublishKey, EPOLLIN)) return false;
  next_check_ = Clock::now() + kPublishCheck;
  // Collects whatever the publisher already holds, so the metrics describe the file from the
  // start.
  OnPublished();
  if (const auto file = publisher_.current()) ReportPatch(*file);

  // The ready file is written only once the server is listening, so a reader that sees it can
  // connect.
  if (!shared_.options.ready_file.empty() &&
      !WriteReadyFile(shared_.options.ready_file, bound_port)) {
    Say("cannot write %s: %s", shared_.options.ready_file.c_str(), std::strerror(errno));
    return false;
  }
  shared_.log.Verbose("listening on %s port %d", shared_.options.bind.c_str(), bound_port);
  shared_.events.Event("listening").Number("port", bound_port);
  return true;
}

bool EventLoop::SetUpSignals() {
  // With SIGPIPE ignored, writing to a socket the client has closed returns EPIPE instead of
  // ending the process.
  if (::signal(SIGPIPE, SIG_IGN) == SIG_ERR) return false;
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGINT);
  // Blocked in every thread, the publisher's worker included: only signalfd takes them.
  if (const int rc = ::pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr); rc != 0) {
    // pthread_sigmask returns its error instead of setting errno, and Start prints errno.
    errno = rc;
    return false;
  }
  // Non-blocking, so OnSignal's read loop ends once no signal is pending.
  signal_ = ::signalfd(-1, &stop_signals, SFD_NONBLOCK | SFD_CLOEXEC);
  return signal_ >= 0 && poller_.Add(signal_, kSignalKey, EPOLLIN);
}

// ---- The loop --------------------------------------------------------------------------------

void EventLoop::Run() {
  std::vector<epoll_event> events(256);
  while (!stop_) {
    const Clock::time_point now = Clock::now();
    // time_point::max() means no deadline at all; the timeout then stays -1 and the wait blocks.
    Clock::time_point next = std::min({accept_retry_, next_check_, drain_end_});
    if (!timers_.empty()) next = std::min(next, timers_.begin()->first);
    int timeout = -1;
    if (next != Clock::time_point::max()) {
      // Rounding up keeps the wait from ending just short of a deadline and spinning: a deadline
      // 1.2 ms away gives 2 ms, one already past gives 0, anything past a minute gives 60000.
      const auto wait = std::chrono::ceil<std::chrono::milliseconds>(next - now).count();
      timeout = static_cast<int>(std::clamp<std::int64_t>(wait, 0, 60'000));
    }
    const int count =
        ::epoll_wait(poller_.fd(), events.data(), static_cast<int>(events.size()), timeout);
    // On EINTR the count is negative, so no event is handled and the loop goes straight on to the
    // timers.
    if (count < 0 && errno != EINTR) {
      Failed("epoll_wait");
      return;
    }
    // `stop_` is checked before each event, so once a signal asks to stop, the rest of the batch
    // is ignored.
    for (int i = 0; i < count && !stop_; ++i) {
      const std::uint64_t key = events[i].data.u64;
      const std::uint32_t ready = events[i].events;
      if (key == kListenKey) {
        Accept();
      } else if (key == kSignalKey) {
        OnSignal();
      } else if (key == kPublishKey) {
        OnPublished();
      } else if (key == kMetricsKey) {
        metrics_endpoint_.Accept(metrics_listen_);
      } else if (!metrics_endpoint_.Handle(key, ready)) {
        // Readable goes first, so a hangup or error reported together with EPOLLOUT reaches the
        // connection as kReadable; if that closes it, the writable Step finds no entry.
        if (ready & (EPOLLIN | EPOLLHUP | EPOLLERR)) Step(key, Event::kReadable);
        if (ready & EPOLLOUT) Step(key, Event::kWritable);
      }
    }

    // The time is read again after dispatch, so timers that fell due while events were handled
    // fire in this round.
    const Clock::time_point after = Clock::now();
    Housekeeping(after);
    while (!timers_.empty() && timers_.begin()->first <= after) {
      const std::uint64_t key = timers_.begin()->second;
      // The entry is erased and `timer_at` reset before Step, so Step sees a change and inserts a
      // fresh timer if the connection wants one.
      timers_.erase(timers_.begin());
      if (auto it = connections_.find(key); it != connections_.end()) {
        it->second.timer_at = Clock::time_point::max();
        Step(key, Event::kTimer);
      }
    }
    // Draining ends early once every connection has closed.
    if (draining_ && connections_.empty()) stop_ = true;
  }
  shared_.log.Verbose("stopping, %zu connections open", connections_.size());
  shared_.events.Event("stopping").Number("connections", connections_.size());
  // Keys are copied first because Step erases closed connections from the map.
  std::vector<std::uint64_t> keys;
  for (const auto& [key, watched] : connections_) keys.push_back(key);
  for (const std::uint64_t key : keys) Step(key, Event::kStop);
}

void EventLoop::Step(std::uint64_t key, Event event) {
  const auto it = connections_.find(key);
  if (it == connections_.end()) return;  // closed by an earlier event of the same wait
  Watched& watched = it->second;
  Connection& c = *watched.connection;
  tolvane::patchd::Step(c, event);
  if (!c.closed()) {
    const Wants wants = WantsOf(c);
    const std::uint32_t events = (wants.read ? EPOLLIN : 0u) | (wants.write ? EPOLLOUT : 0u);
    // epoll is touched only at the first Step (kOpened) or when the wanted mask changes.
    if (!watched.added || events != watched.events) {
      if (watched.added ? poller_.Modify(c.fd, key, events) : poller_.Add(c.fd, key, events)) {
        watched.added = true;
        watched.events = events;
      } else {
        // A socket epoll cannot watch is closed through the connection's own Step.
        tolvane::patchd::Step(c, Event::kUnwatchable);
      }
    }
  }
  const Clock::time_point at = c.closed() ? Clock::time_point::max() : WantsOf(c).at;
  if (at != watched.timer_at) {
    // Erasing the pair {max, key} when no timer was set simply erases nothing.
    timers_.erase({watched.timer_at, key});
    if (at != Clock::time_point::max()) timers_.emplace(at, key);
    watched.timer_at = at;
  }
  // Erased last, after its timer entry is gone, so `timers_` never keeps a key that was forgotten.
  if (c.closed()) connections_.erase(it);
}

void EventLoop::Housekeeping(Clock::time_point now) {
  // While draining the listening socket is closed, so accepting is never re-armed; if re-arming
  // fails, it is tried again after kAcceptRetry.
  if (!accepting_ && !draining_ && now >= accept_retry_) {
    accept_retry_ = Clock::time_point::max();
    accepting_ = poller_.Modify(listen_, kListenKey, EPOLLIN);
    if (!accepting_) accept_retry_ = now + kAcceptRetry;
  }
  if (now >= next_check_) {
    publisher_.Check();
    next_check_ = now + kPublishCheck;
    metrics_endpoint_.Expire(now);
  }
  // When the drain ends, every connection still open gets kDrainOver; keys are copied because Step
  // may erase entries.
  if (now >= drain_end_) {
    drain_end_ = Clock::time_point::max();
    shared_.log.Verbose("drain time over, closing %zu connections", connections_.size());
    std::vector<std::uint64_t> keys;
    for (const auto& [key, watched] : connections_) keys.push_back(key);
    for (const std::uint64_t key : keys) Step(key, Event::kDrainOver);
  }
}

void EventLoop::OnSignal() {
  signalfd_siginfo info{};
  while (::read(signal_, &info, sizeof info) == sizeof info) {
    // SIGINT, a second SIGTERM, or no drain time: stop at once.
    if (info.ssi_signo == SIGTERM && !draining_ && shared_.options.drain_seconds > 0) {
      BeginDrain();
    } else {
      stop_ = true;
    }
  }
}

// Stops accepting (a balancer then sends new connections elsewhere) and lets the downloads in
// flight finish; the rest are closed when the drain time is over, and resume elsewhere.
void EventLoop::BeginDrain() {
  draining_ = shared_.metrics.draining = true;
  // With `listen_` at -1, Accept's loop does not run and the destructor does not close the socket
  // a second time.
  CloseDescriptor(listen_);
  listen_ = -1;
  // With drain_seconds at 30, `drain_end_` is 30 s from now, and Run's timeout then counts it
  // among its deadlines.
  drain_end_ = Clock::now() + std::chrono::seconds(shared_.options.drain_seconds);
  Say("draining %zu connections for up to %d s", connections_.size(),
      shared_.options.drain_seconds);
  shared_.events.Event("draining")
      .Number("connections", connections_.size())
      .Number("seconds", shared_.options.drain_seconds);
}

void EventLoop::OnPublished() {
  const PatchPublisher::Outcome outcome = publisher_.Collect();
  if (!outcome.error.empty()) {
    Say("%s; serving the previous file", outcome.error.c_str());
    shared_.events.Event("reload_failed").Text("error", outcome.error);
  }
  if (!outcome.notice.empty()) {
    Say("%s", outcome.notice.c_str());
    shared_.events.Event("signature").Text("notice", outcome.notice);
  }
  const std::shared_ptr<const PatchFile> file = publisher_.current();
  // Returns before the metrics; a missing file is possible only while no signed file has been
  // accepted.
  if (!file) return;  // no signed file yet: the metrics say so already
  if (outcome.switched) {
    Say("now serving %s: %lld bytes, id %s (hashed in %.2f s)%s", shared_.options.file.c_str(),
        static_cast<long long>(file->size), file->id.c_str(), publisher_.hash_time().count(),
        SignedNote(*file, shared_.options).c_str());
    ReportPatch(*file);
  }
  // Refreshed on every call, whether or not the file was switched.
  shared_.metrics.patch = {true,
                           file->id,
                           file->size,
                           file->signed_version.has_value(),
                           file->signed_version.value_or(0),
                           publisher_.published(),
                           publisher_.hash_time()};
}

void EventLoop::ReportPatch(const PatchFile& file) {
  Events::Line line = shared_.events.Event("reloaded");
  line.Text("id", file.id).Number("size", file.size);
  if (file.signed_version) {
    line.Number("version", *file.signed_version);
  } else {
    line.Null("version");
  }
  line.Seconds("hash_seconds", publisher_.hash_time());
}

// ---- Connections -----------------------------------------------------------------------------

void EventLoop::Accept() {
  while (listen_ >= 0) {
    sockaddr_storage address{};
    socklen_t size = sizeof address;
    const int fd = ::accept4(listen_, reinterpret_cast<sockaddr*>(&address), &size,
                             SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd >= 0) {
      Welcome(fd, address);
      continue;
    }
    // A connection that went away before it could be accepted is skipped, and the next one is
    // tried.
    if (errno == EINTR || errno == ECONNABORTED) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      // Out of descriptors or memory: stop accepting for a moment rather than spin.
      Failed("accept");
      accepting_ = false;
      accept_retry_ = Clock::now() + kAcceptRetry;
      // An interest mask of 0 keeps the listening socket registered but silent until Housekeeping
      // sets EPOLLIN again.
      poller_.Modify(listen_, kListenKey, 0);  // said if it fails; then it spins until the retry
    }
    return;
  }
}

// A new connection is announced the version that is ready now.
void EventLoop::Welcome(int fd, const sockaddr_storage& address) {
  // Checking here means a new file on disk is noticed when each client connects, not only once a
  // second.
  publisher_.Check();
  ++shared_.metrics.connections_accepted;
  const std::uint64_t serial = ++accepted_;
  const std::string peer = PeerName(address);
  // Such a client still counts as accepted; its events are written here because no Connection is
  // made for it.
  if (!publisher_.current()) {
    // Only with --require-signature, before any signed file: nothing may be announced.
    shared_.log.Verbose("#%llu %s: closed at once: no signed patch yet",
                        static_cast<unsigned long long>(serial), peer.c_str());
    shared_.events.Event("connected").Number("conn", serial).Text("peer", peer);
    shared_.events.Event("closed")
        .Number("conn", serial)
        .Text("reason", CloseReasonLabel(CloseReason::kNoSignedPatch))
        .Text("detail", "closed at once: no signed patch yet")
        .Number("sent", 0);
    ++shared_.metrics.connections_closed[static_cast<std::size_t>(CloseReason::kNoSignedPatch)];
    CloseDescriptor(fd);
    return;
  }
  auto c = std::make_unique<Connection>(shared_, table_);
  c->serial = serial;
  c->fd = fd;
  c->peer = peer;
  // Each connection keeps its own pointer to the file, so a later switch leaves it on the version
  // it was announced.
  c->file = publisher_.current();
  if (faults_) c->own_send = faults_->ForConnection(serial, socket_send_);
  c->send = c->own_send ? c->own_send.get() : &socket_send_;
  // The key is separate from `serial`: serials count every accepted client, even those closed at
  // once, while keys are shared with the metrics endpoint.
  const std::uint64_t key = next_key_++;
  connections_.emplace(key, Watched{std::move(c)});
  // The kOpened Step is also what first adds the socket to epoll.
  Step(key, Event::kOpened);
}

}  // namespace tolvane::patchd
