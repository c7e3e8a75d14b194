#include "server/server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/sockios.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/sendfile.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <deque>
#include <memory>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "cipher/qvcrypto.h"
#include "server/client_messages.h"
#include "server/patch_file.h"
#include "session/protocol.h"

namespace tolvane::patchd {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Between the two halves of a block under --split-writes.
constexpr auto kSplitPause = 20ms;
// "DONE-" must reach the client as an arrival of its own, never stuck behind the last block. A
// client that got a block in two arrivals sends two REDY-, so a REDY- is not proof that it has
// read the last block. Completion waits for a REDY- read after the last block was sent, then
// until the client's side has taken every byte and no REDY- came for this long.
constexpr auto kCompletionQuiet = 100ms;
constexpr auto kCompletionPoll = 10ms;
// After a deliberate close, how long the client gets to read what was sent.
constexpr auto kCloseLinger = 2s;
constexpr auto kAcceptRetry = 100ms;
// Requests waiting while a block is sent; beyond this the client's bytes stay in the socket.
constexpr std::size_t kMaxQueuedRequests = 16;
constexpr std::size_t kReadChunk = 4096;

constexpr std::uint64_t kListenKey = 0;
constexpr std::uint64_t kSignalKey = 1;

struct Connection {
  explicit Connection(const MessageTable& table) : reader(table) {}

  std::uint64_t key = 0;
  std::uint64_t serial = 0;  // order of acceptance, for the log
  int fd = -1;
  std::string peer;
  std::shared_ptr<const PatchFile> file;
  MessageReader reader;
  struct Queued {
    Request request;
    std::uint64_t read;  // which read brought it
  };
  std::deque<Queued> requests;
  std::uint64_t reads = 0;

  std::string control;  // a control message being sent
  std::size_t control_sent = 0;
  std::int64_t block_offset = 0;  // the part of a block still to send
  std::int64_t block_left = 0;
  std::int64_t held_back = 0;  // --split-writes: the second half, sent after a pause
  bool paused = false;

  std::int64_t next_offset = 0;  // where the next REDY-'s block starts
  std::int64_t content_sent = 0;
  std::int64_t fault_limit = -1;  // content bytes before the injected fault, -1: none
  bool fault_cuts = false;        // cut the connection (else stall it)
  bool stalled = false;
  bool completing = false;             // the content is exhausted, "DONE-" is due
  bool acknowledged = false;           // a REDY- came after the last block was sent
  std::uint64_t content_end_read = 0;  // reads done when the last block was sent
  bool done_sent = false;
  bool closing = false;  // write side shut, draining until the client closes
  bool dead = false;

  Clock::time_point wake = Clock::time_point::max();  // pause end, completion, linger end
  Clock::time_point last_activity;
  Clock::time_point timer_at = Clock::time_point::max();
  std::uint32_t events = 0;
};

class Server {
 public:
  Server(const Options& options, PatchFileSource& source, const MessageTable& table)
      : options_(options), source_(source), table_(table) {}
  ~Server();

  bool Start();
  void Run();

 private:
  void Log(const Connection* c, const char* format, ...) __attribute__((format(printf, 3, 4)));
  std::string Encode(std::string_view plain) const;

  void Accept();
  void OnEvent(Connection& c, std::uint32_t events);
  void OnTimer(Connection& c, Clock::time_point now);
  void Read(Connection& c);
  void Serve(Connection& c);
  void StartBlock(Connection& c);
  void Write(Connection& c);
  bool SendControl(Connection& c);
  bool SendContent(Connection& c);
  void Update(Connection& c);
  void Close(Connection& c, const char* reason);
  void Finish(Connection& c, const char* reason);
  bool OutputIdle(const Connection& c) const {
    return c.control.empty() && c.block_left == 0 && !c.paused;
  }

  const Options& options_;
  PatchFileSource& source_;
  const MessageTable& table_;
  std::string file_error_;

  int epoll_ = -1;
  int listen_ = -1;
  int signal_ = -1;
  bool accepting_ = true;
  Clock::time_point accept_retry_ = Clock::time_point::max();
  bool stop_ = false;
  bool use_sendfile_ = true;
  std::vector<char> scratch_;

  std::uint64_t accepted_ = 0;
  std::uint64_t next_key_ = 2;
  std::unordered_map<std::uint64_t, std::unique_ptr<Connection>> connections_;
  std::set<std::pair<Clock::time_point, std::uint64_t>> timers_;
};

Server::~Server() {
  for (auto& [key, c] : connections_) {
    if (c->fd >= 0) ::close(c->fd);
  }
  for (int fd : {listen_, signal_, epoll_}) {
    if (fd >= 0) ::close(fd);
  }
}

void Server::Log(const Connection* c, const char* format, ...) {
  if (!options_.verbose) return;
  char text[512];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  if (c) {
    std::fprintf(stderr, "tolvane-patchd: #%llu %s: %s\n",
                 static_cast<unsigned long long>(c->serial), c->peer.c_str(), text);
  } else {
    std::fprintf(stderr, "tolvane-patchd: %s\n", text);
  }
}

std::string Server::Encode(std::string_view plain) const {
  if (options_.plain) return std::string(plain);
  return QVcrypto::EncipherBytes(plain, kProtocolKey);
}

std::string PeerName(const sockaddr_storage& address) {
  char host[INET6_ADDRSTRLEN] = "?";
  int port = 0;
  if (address.ss_family == AF_INET) {
    const auto& in = reinterpret_cast<const sockaddr_in&>(address);
    ::inet_ntop(AF_INET, &in.sin_addr, host, sizeof host);
    port = ntohs(in.sin_port);
  } else if (address.ss_family == AF_INET6) {
    const auto& in6 = reinterpret_cast<const sockaddr_in6&>(address);
    ::inet_ntop(AF_INET6, &in6.sin6_addr, host, sizeof host);
    port = ntohs(in6.sin6_port);
  }
  return std::string(host) + ":" + std::to_string(port);
}

bool WriteReadyFile(const std::string& path, int port) {
  // Written whole under another name first: a reader never sees half a number.
  const std::string temporary = path + ".tmp";
  FILE* out = std::fopen(temporary.c_str(), "w");
  if (!out) return false;
  const bool written = std::fprintf(out, "%d\n", port) > 0;
  if (std::fclose(out) != 0 || !written) return false;
  return std::rename(temporary.c_str(), path.c_str()) == 0;
}

bool Server::Start() {
  // Each client holds a socket; allow as many as the hard limit lets us.
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
  }
  ::signal(SIGPIPE, SIG_IGN);

  epoll_ = ::epoll_create1(EPOLL_CLOEXEC);
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGINT);
  ::sigprocmask(SIG_BLOCK, &stop_signals, nullptr);
  signal_ = ::signalfd(-1, &stop_signals, SFD_NONBLOCK | SFD_CLOEXEC);
  if (epoll_ < 0 || signal_ < 0) {
    std::fprintf(stderr, "tolvane-patchd: cannot set up the event loop: %s\n",
                 std::strerror(errno));
    return false;
  }

  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICHOST | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  const std::string port = std::to_string(options_.port);
  if (const int rc = ::getaddrinfo(options_.bind.c_str(), port.c_str(), &hints, &found); rc != 0) {
    std::fprintf(stderr, "tolvane-patchd: bad --bind address %s: %s\n", options_.bind.c_str(),
                 ::gai_strerror(rc));
    return false;
  }
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> address(found, ::freeaddrinfo);
  listen_ = ::socket(found->ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  const int on = 1;
  if (listen_ < 0 || ::setsockopt(listen_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
      ::bind(listen_, found->ai_addr, found->ai_addrlen) != 0 || ::listen(listen_, 1024) != 0) {
    std::fprintf(stderr, "tolvane-patchd: cannot listen on %s port %d: %s\n", options_.bind.c_str(),
                 options_.port, std::strerror(errno));
    return false;
  }
  sockaddr_storage bound{};
  socklen_t bound_size = sizeof bound;
  ::getsockname(listen_, reinterpret_cast<sockaddr*>(&bound), &bound_size);
  const int bound_port =
      ntohs(bound.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6&>(bound).sin6_port
                                        : reinterpret_cast<sockaddr_in&>(bound).sin_port);

  epoll_event listen_event{EPOLLIN, {.u64 = kListenKey}};
  epoll_event signal_event{EPOLLIN, {.u64 = kSignalKey}};
  ::epoll_ctl(epoll_, EPOLL_CTL_ADD, listen_, &listen_event);
  ::epoll_ctl(epoll_, EPOLL_CTL_ADD, signal_, &signal_event);

  if (!options_.ready_file.empty() && !WriteReadyFile(options_.ready_file, bound_port)) {
    std::fprintf(stderr, "tolvane-patchd: cannot write %s: %s\n", options_.ready_file.c_str(),
                 std::strerror(errno));
    return false;
  }
  Log(nullptr, "listening on %s port %d", options_.bind.c_str(), bound_port);
  return true;
}

void Server::Run() {
  std::vector<epoll_event> events(256);
  while (!stop_) {
    const Clock::time_point now = Clock::now();
    Clock::time_point next = accept_retry_;
    if (!timers_.empty()) next = std::min(next, timers_.begin()->first);
    int timeout = -1;
    if (next != Clock::time_point::max()) {
      const auto wait = std::chrono::ceil<std::chrono::milliseconds>(next - now).count();
      timeout = static_cast<int>(std::clamp<std::int64_t>(wait, 0, 60'000));
    }
    const int count = ::epoll_wait(epoll_, events.data(), static_cast<int>(events.size()), timeout);
    if (count < 0 && errno != EINTR) {
      std::fprintf(stderr, "tolvane-patchd: epoll_wait: %s\n", std::strerror(errno));
      return;
    }
    for (int i = 0; i < count; ++i) {
      const std::uint64_t key = events[i].data.u64;
      if (key == kListenKey) {
        Accept();
      } else if (key == kSignalKey) {
        signalfd_siginfo info{};
        while (::read(signal_, &info, sizeof info) == sizeof info) stop_ = true;
      } else if (auto it = connections_.find(key); it != connections_.end()) {
        OnEvent(*it->second, events[i].events);
        if (it->second->dead) connections_.erase(it);
      }
    }

    const Clock::time_point after = Clock::now();
    if (!accepting_ && after >= accept_retry_) {
      accepting_ = true;
      accept_retry_ = Clock::time_point::max();
      epoll_event listen_event{EPOLLIN, {.u64 = kListenKey}};
      ::epoll_ctl(epoll_, EPOLL_CTL_MOD, listen_, &listen_event);
    }
    while (!timers_.empty() && timers_.begin()->first <= after) {
      const std::uint64_t key = timers_.begin()->second;
      timers_.erase(timers_.begin());
      auto it = connections_.find(key);
      if (it == connections_.end()) continue;
      it->second->timer_at = Clock::time_point::max();
      OnTimer(*it->second, after);
      if (it->second->dead) connections_.erase(it);
    }
  }
  Log(nullptr, "stopping, %zu connections open", connections_.size());
}

void Server::Accept() {
  for (;;) {
    sockaddr_storage address{};
    socklen_t size = sizeof address;
    const int fd = ::accept4(listen_, reinterpret_cast<sockaddr*>(&address), &size,
                             SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) {
        // Out of descriptors or memory: stop accepting for a moment rather than spin.
        std::fprintf(stderr, "tolvane-patchd: accept: %s\n", std::strerror(errno));
        accepting_ = false;
        accept_retry_ = Clock::now() + kAcceptRetry;
        epoll_event none{0, {.u64 = kListenKey}};
        ::epoll_ctl(epoll_, EPOLL_CTL_MOD, listen_, &none);
      }
      return;
    }

    std::string error;
    auto file = source_.Current(error);
    if (error != file_error_) {
      // Once per change: every connection meets the same problem.
      if (!error.empty()) {
        std::fprintf(stderr, "tolvane-patchd: %s; serving the previous file\n", error.c_str());
      }
      file_error_ = error;
    }

    auto owned = std::make_unique<Connection>(table_);
    Connection& c = *owned;
    c.key = next_key_++;
    c.fd = fd;
    c.peer = PeerName(address);
    c.file = std::move(file);
    c.last_activity = Clock::now();
    c.serial = ++accepted_;
    if (c.serial <= static_cast<std::uint64_t>(options_.cut_connections)) {
      if (options_.cut_after) {
        c.fault_limit = *options_.cut_after;
        c.fault_cuts = true;
      } else if (options_.stall_after) {
        c.fault_limit = *options_.stall_after;
      }
    }
    // The download is a ping-pong of small messages and blocks: never hold a write back.
    const int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    c.control = Encode("HASH-" + c.file->id);

    epoll_event event{0, {.u64 = c.key}};
    ::epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &event);
    connections_.emplace(c.key, std::move(owned));
    Log(&c, "connected, %lld bytes, id %s", static_cast<long long>(c.file->size),
        c.file->id.c_str());
    Write(c);
    if (c.dead) {
      connections_.erase(c.key);
    } else {
      Update(c);
    }
  }
}

void Server::OnEvent(Connection& c, std::uint32_t events) {
  if (events & (EPOLLIN | EPOLLHUP | EPOLLERR)) Read(c);
  if (!c.dead && (events & EPOLLOUT)) Write(c);
  if (!c.dead) Serve(c);
  if (!c.dead) Update(c);
}

void Server::OnTimer(Connection& c, Clock::time_point now) {
  if (now >= c.wake) {
    c.wake = Clock::time_point::max();
    if (c.closing) {
      Close(c, "closed after the fault");
      return;
    }
    if (c.paused) {
      c.paused = false;
      Write(c);
    } else if (c.completing && c.acknowledged) {
      int unsent = 0;
      if (::ioctl(c.fd, SIOCOUTQ, &unsent) == 0 && unsent > 0) {
        c.wake = now + kCompletionPoll;
      } else {
        c.completing = c.acknowledged = false;
        c.done_sent = true;
        c.control = Encode("DONE-");
        Log(&c, "complete, %lld content bytes sent", static_cast<long long>(c.content_sent));
        Write(c);
      }
    }
  }
  if (!c.dead && options_.idle_timeout_seconds > 0 &&
      now - c.last_activity >= std::chrono::seconds(options_.idle_timeout_seconds)) {
    Close(c, "idle");
  }
  if (!c.dead) Serve(c);
  if (!c.dead) Update(c);
}

void Server::Read(Connection& c) {
  char buffer[kReadChunk];
  const ssize_t got = ::recv(c.fd, buffer, sizeof buffer, 0);
  if (got == 0) {
    Close(c, "closed by the client");
    return;
  }
  if (got < 0) {
    if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
      Close(c, std::strerror(errno));
    }
    return;
  }
  c.last_activity = Clock::now();
  if (c.closing) return;  // draining
  std::vector<Request> requests;
  std::string reason;
  if (!c.reader.Feed(std::string_view(buffer, static_cast<std::size_t>(got)), requests, reason)) {
    const std::string why = "bad input: " + reason;
    Close(c, why.c_str());
    return;
  }
  if (c.stalled) return;  // a stalled server answers nothing
  ++c.reads;
  for (const Request& request : requests) c.requests.push_back({request, c.reads});
}

void Server::Serve(Connection& c) {
  while (!c.dead && !c.closing && !c.stalled && OutputIdle(c) && !c.requests.empty()) {
    const auto [request, read] = c.requests.front();
    c.requests.pop_front();
    const std::int64_t size = c.file->size;
    switch (request.kind) {
      case RequestKind::kSize:
        c.control = Encode("SIZE-" + std::to_string(size));
        break;
      case RequestKind::kResume:
        if (request.offset > size) {
          Close(c, "bad input: resume past the end");
          return;
        }
        Log(&c, "resume from %lld", static_cast<long long>(request.offset));
        c.next_offset = request.offset;
        c.done_sent = false;
        c.completing = c.acknowledged = false;
        // Nothing is in flight: this request itself is the client's last word.
        c.content_end_read = read - 1;
        [[fallthrough]];
      case RequestKind::kReady:
        if (c.done_sent) break;  // the client closes once it has "DONE-"
        if (c.next_offset < size) {
          StartBlock(c);
        } else {
          c.completing = true;
          if (read > c.content_end_read) c.acknowledged = true;
          // Every further acknowledgement restarts the wait.
          if (c.acknowledged) c.wake = Clock::now() + kCompletionQuiet;
        }
        break;
    }
    Write(c);
  }
}

void Server::StartBlock(Connection& c) {
  const std::int64_t size = c.file->size;
  std::int64_t length = std::min(options_.block_size, size - c.next_offset);
  if (options_.merge_writes && !c.requests.empty() &&
      c.requests.front().request.kind == RequestKind::kReady && c.next_offset + length < size) {
    c.requests.pop_front();
    length += std::min(options_.block_size, size - c.next_offset - length);
  }
  // The client takes an arrival that starts like a control message for one. Where the next
  // block would start so, move the boundary by a byte: the control prefixes all end in "-",
  // which none of their other letters is, so a shifted block cannot start like one again.
  const std::int64_t end = c.next_offset + length;
  char head[5];
  if (end < size && ::pread(c.file->fd, head, sizeof head, end) == sizeof head) {
    const std::string_view next(head, sizeof head);
    if (next == "HASH-" || next == "SIZE-" || next == "DONE-") length += length > 1 ? -1 : 1;
  }
  c.completing = c.acknowledged = false;
  c.block_offset = c.next_offset;
  c.block_left = length;
  c.held_back = options_.split_writes ? length / 2 : 0;
  c.next_offset += length;
}

void Server::Write(Connection& c) {
  while (!c.dead) {
    if (!c.control.empty()) {
      if (!SendControl(c)) return;
    } else if (c.block_left > c.held_back && !c.paused) {
      if (!SendContent(c)) return;
    } else {
      return;
    }
  }
}

// False when nothing more can be written now.
bool Server::SendControl(Connection& c) {
  const ssize_t sent = ::send(c.fd, c.control.data() + c.control_sent,
                              c.control.size() - c.control_sent, MSG_NOSIGNAL);
  if (sent < 0) {
    if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) Close(c, std::strerror(errno));
    return false;
  }
  c.last_activity = Clock::now();
  c.control_sent += static_cast<std::size_t>(sent);
  if (c.control_sent == c.control.size()) {
    c.control.clear();
    c.control_sent = 0;
  }
  return true;
}

bool Server::SendContent(Connection& c) {
  std::int64_t count = c.block_left - c.held_back;
  if (c.fault_limit >= 0) {
    count = std::min(count, c.fault_limit - c.content_sent);
    if (count <= 0) {
      if (c.fault_cuts) {
        Finish(c, "cut by --cut-after");
      } else {
        Log(&c, "stalled by --stall-after");
        c.stalled = true;
        c.block_left = c.held_back = 0;
        c.requests.clear();
      }
      return false;
    }
  }

  ssize_t sent = -1;
  if (use_sendfile_) {
    off_t offset = c.block_offset;
    sent = ::sendfile(c.fd, c.file->fd, &offset, static_cast<std::size_t>(count));
    if (sent < 0 && (errno == EINVAL || errno == ENOSYS)) use_sendfile_ = false;
  }
  if (!use_sendfile_) {
    // One scratch buffer serves every connection: what the socket does not take now is read
    // from the file again next time.
    scratch_.resize(std::min<std::size_t>(static_cast<std::size_t>(options_.block_size), 1 << 16));
    const auto want = std::min<std::size_t>(scratch_.size(), static_cast<std::size_t>(count));
    const ssize_t got = ::pread(c.file->fd, scratch_.data(), want, c.block_offset);
    if (got <= 0) {
      Close(c, got == 0 ? "file shrank" : std::strerror(errno));
      return false;
    }
    sent = ::send(c.fd, scratch_.data(), static_cast<std::size_t>(got), MSG_NOSIGNAL);
  }
  if (sent < 0) {
    if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) Close(c, std::strerror(errno));
    return false;
  }
  if (sent == 0) {
    Close(c, "file shrank");
    return false;
  }
  c.last_activity = Clock::now();
  c.block_offset += sent;
  c.block_left -= sent;
  c.content_sent += sent;
  if (c.block_left == 0 && c.next_offset == c.file->size) c.content_end_read = c.reads;
  if (c.held_back > 0 && c.block_left == c.held_back) {
    c.paused = true;
    c.held_back = 0;
    c.wake = Clock::now() + kSplitPause;
    return false;
  }
  return true;
}

void Server::Update(Connection& c) {
  std::uint32_t events = 0;
  if (c.requests.size() < kMaxQueuedRequests) events |= EPOLLIN;
  if (!c.control.empty() || (c.block_left > c.held_back && !c.paused && !c.stalled)) {
    events |= EPOLLOUT;
  }
  if (events != c.events) {
    epoll_event event{events, {.u64 = c.key}};
    ::epoll_ctl(epoll_, EPOLL_CTL_MOD, c.fd, &event);
    c.events = events;
  }

  Clock::time_point at = c.wake;
  if (options_.idle_timeout_seconds > 0) {
    at = std::min(at, c.last_activity + std::chrono::seconds(options_.idle_timeout_seconds));
  }
  if (at != c.timer_at) {
    timers_.erase({c.timer_at, c.key});
    if (at != Clock::time_point::max()) timers_.emplace(at, c.key);
    c.timer_at = at;
  }
}

void Server::Close(Connection& c, const char* reason) {
  Log(&c, "closed (%s), %lld content bytes sent", reason, static_cast<long long>(c.content_sent));
  ::close(c.fd);  // also leaves the epoll set
  c.fd = -1;
  timers_.erase({c.timer_at, c.key});
  c.dead = true;
}

// Ends the connection so that the client still reads everything sent so far.
void Server::Finish(Connection& c, const char* reason) {
  Log(&c, "%s after %lld content bytes", reason, static_cast<long long>(c.content_sent));
  ::shutdown(c.fd, SHUT_WR);
  c.closing = true;
  c.control.clear();
  c.block_left = c.held_back = 0;
  c.paused = c.completing = c.acknowledged = false;
  c.requests.clear();
  c.wake = Clock::now() + kCloseLinger;
}

}  // namespace

int RunServer(const Options& options) {
  PatchFileSource source(options.file, options.id);
  std::string error;
  if (!source.Current(error)) {
    std::fprintf(stderr, "tolvane-patchd: %s\n", error.c_str());
    return 1;
  }
  const MessageTable table(kProtocolKey);
  if (!table.PrefixFree()) {
    // Merged messages could not be told apart.
    std::fprintf(stderr, "tolvane-patchd: the cipher texts of the requests are ambiguous\n");
    return 1;
  }
  Server server(options, source, table);
  if (!server.Start()) return 1;
  server.Run();
  return 0;
}

}  // namespace tolvane::patchd
