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

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <deque>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "cipher/qvcrypto.h"
#include "server/client_messages.h"
#include "server/metrics.h"
#include "server/patch_file.h"
#include "session/protocol.h"

namespace tolvane::patchd {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// How long "DONE-" waits for silence after the last block is acknowledged, and how often it
// looks again while the client's side still has bytes to take (see Settle). The wait is four
// times the longest pause seen between two reads with a REDY- on this connection, within these
// bounds: a client that answers each arrival after handling it cannot take longer over its last
// one than that pause allowed for any before, so a fast client need not wait 100 ms at every end.
constexpr auto kCompletionQuiet = 100ms;
constexpr auto kShortestCompletionQuiet = 20ms;
constexpr int kCompletionQuietFactor = 4;
constexpr auto kCompletionPoll = 10ms;
// After a deliberate close, how long the client gets to read what was sent.
constexpr auto kCloseLinger = 2s;
constexpr auto kAcceptRetry = 100ms;
// How often the patch path is looked at for a new version, besides at each connection.
constexpr auto kPublishCheck = 1s;
// A metrics scrape is small; one that takes longer than this is dropped.
constexpr auto kScrapeTimeout = 5s;
constexpr std::size_t kMaxScrapes = 16;
constexpr std::size_t kMaxScrapeRequest = 8192;
// Requests waiting while a block is sent; beyond this the client's bytes stay in the socket.
constexpr std::size_t kMaxQueuedRequests = 16;
constexpr std::size_t kReadChunk = 4096;

constexpr std::uint64_t kListenKey = 0;
constexpr std::uint64_t kSignalKey = 1;
constexpr std::uint64_t kPublishKey = 2;
constexpr std::uint64_t kMetricsKey = 3;
constexpr std::uint64_t kFirstKey = 16;

// The kernel's smoothed round trip of the connection; 0 when it cannot tell.
std::int64_t RoundTripMicroseconds(int fd) {
  tcp_info info{};
  socklen_t length = sizeof info;
  if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &length) != 0) return 0;
  return info.tcpi_rtt;
}

// Where a connection is in its conversation. Control messages ("HASH-", "SIZE-", "DONE-") go out
// in any phase but kStalled and kLingering; content only in kSending.
enum class Phase {
  kTalking,    // answering requests; no content under way
  kSending,    // writing a block
  kPaused,     // between the pieces of a block (a test fault)
  kEnding,     // content exhausted; "DONE-" waits for the last block's acknowledgement
  kSettling,   // acknowledged; "DONE-" waits for the client to have taken everything
  kDone,       // "DONE-" sent: the client closes
  kStalled,    // answers nothing more, stays open (a test fault)
  kLingering,  // write side shut; the client reads what it was sent, then it is closed
  kClosed,
};

const char* PhaseName(Phase phase) {
  switch (phase) {
    case Phase::kTalking:
      return "talking";
    case Phase::kSending:
      return "sending";
    case Phase::kPaused:
      return "paused";
    case Phase::kEnding:
      return "ending";
    case Phase::kSettling:
      return "settling";
    case Phase::kDone:
      return "done";
    case Phase::kStalled:
      return "stalled";
    case Phase::kLingering:
      return "lingering";
    case Phase::kClosed:
      return "closed";
  }
  return "?";
}

struct Connection {
  explicit Connection(const MessageTable& table) : reader(table) {}

  std::uint64_t key = 0;
  std::uint64_t serial = 0;  // order of acceptance, for the log
  int fd = -1;
  std::string peer;
  std::shared_ptr<const PatchFile> file;
  std::unique_ptr<ConnectionFaults> faults;  // null: behaves
  MessageReader reader;
  struct Queued {
    Request request;
    std::uint64_t read;  // which read brought it
  };
  std::deque<Queued> requests;
  std::uint64_t reads = 0;

  Phase phase = Phase::kTalking;
  CloseReason linger_reason = CloseReason::kCut;  // kLingering: why it ends

  std::string control;  // a control message being sent
  std::size_t control_sent = 0;

  std::int64_t block_offset = 0;  // the part of the current block still to write
  std::int64_t block_left = 0;
  std::int64_t piece_left = 0;  // of block_left, what may be written before a pause
  std::chrono::milliseconds pause{0};

  std::int64_t block_size = 0;   // chosen at the first block, 0 before
  std::int64_t next_offset = 0;  // where the next REDY-'s block starts
  std::int64_t content_sent = 0;
  std::uint64_t content_end_read = 0;  // reads done when the last block was written
  bool asked_for_content = false;      // a download has begun on this connection
  std::optional<Clock::time_point> last_ready_read;
  Clock::duration longest_ready_gap{0};
  bool ready_gap_seen = false;

  Clock::time_point wake = Clock::time_point::max();  // pause end, completion, linger end
  Clock::time_point last_activity;
  Clock::time_point timer_at = Clock::time_point::max();
  std::uint32_t events = 0;

  bool closed() const { return phase == Phase::kClosed; }
  bool output_idle() const { return control.empty() && block_left == 0; }
};

// Every byte of the patch from where this connection's download began is written.
bool ContentSent(const Connection& c) {
  return c.asked_for_content && c.file && c.next_offset >= c.file->size && c.block_left == 0;
}

// A scrape of the metrics endpoint: one request, one response, closed.
struct Scrape {
  int fd = -1;
  std::string request;
  std::string response;
  std::size_t sent = 0;
  Clock::time_point started;
};

class Server {
 public:
  Server(const Options& options, PatchPublisher& publisher, const MessageTable& table,
         FaultPlan* faults)
      : options_(options), publisher_(publisher), table_(table), faults_(faults) {}
  ~Server();

  bool Start();
  void Run();

 private:
  void Log(const Connection* c, const char* format, ...) __attribute__((format(printf, 3, 4)));
  std::string Encode(std::string_view plain) const;

  // Setting up.
  bool SetUpEventLoop();
  int Listen(const std::string& host, int port, std::uint64_t key, int& bound_port);
  void Watch(int fd, std::uint64_t key);

  // The loop's sources.
  void OnSignal();
  void BeginDrain();
  void OnPublished();
  void Housekeeping(Clock::time_point now);

  // Connections.
  void Accept();
  void Welcome(int fd, const sockaddr_storage& address);
  void Transition(Connection& c, Phase to);
  void OnEvent(Connection& c, std::uint32_t events);
  void OnTimer(Connection& c, Clock::time_point now);
  void Read(Connection& c);
  void Serve(Connection& c);
  void Answer(Connection& c, const Request& request, std::uint64_t read);
  void Advance(Connection& c, std::uint64_t read);
  void Settle(Connection& c, Clock::time_point now);
  void StartBlock(Connection& c);
  void Write(Connection& c);
  bool SendControl(Connection& c);
  bool SendContent(Connection& c);
  bool WithinAllowance(Connection& c, std::int64_t& count);
  ssize_t WriteContent(Connection& c, std::int64_t count);
  void Update(Connection& c);
  void Close(Connection& c, CloseReason reason, const char* detail);
  void Finish(Connection& c, CloseReason reason, const char* detail);
  void Sweep(std::uint64_t key);

  // Metrics.
  void AcceptScrape();
  void OnScrape(std::uint64_t key, std::uint32_t events);
  void EndScrape(std::uint64_t key);

  const Options& options_;
  PatchPublisher& publisher_;
  const MessageTable& table_;
  FaultPlan* faults_;

  int epoll_ = -1;
  int listen_ = -1;
  int signal_ = -1;
  int metrics_listen_ = -1;
  bool accepting_ = true;
  Clock::time_point accept_retry_ = Clock::time_point::max();
  Clock::time_point next_check_ = Clock::time_point::max();
  bool draining_ = false;
  Clock::time_point drain_end_ = Clock::time_point::max();
  bool stop_ = false;
  bool use_sendfile_ = true;
  std::vector<char> scratch_;
  std::string file_error_;
  Metrics metrics_;

  std::uint64_t accepted_ = 0;
  std::uint64_t next_key_ = kFirstKey;
  std::unordered_map<std::uint64_t, std::unique_ptr<Connection>> connections_;
  std::set<std::pair<Clock::time_point, std::uint64_t>> timers_;
  std::unordered_map<std::uint64_t, Scrape> scrapes_;
};

Server::~Server() {
  for (auto& [key, c] : connections_) {
    if (c->fd >= 0) ::close(c->fd);
  }
  for (auto& [key, scrape] : scrapes_) ::close(scrape.fd);
  for (int fd : {listen_, metrics_listen_, signal_, epoll_}) {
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

// How the log describes a file's signature: nothing with a fixed --id.
std::string SignedNote(const PatchFile& file, const Options& options) {
  if (options.id) return "";
  if (!file.signed_version) return ", unsigned";
  return ", signed version " + std::to_string(*file.signed_version);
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

// ---- Setting up --------------------------------------------------------------------------------

bool Server::Start() {
  if (!SetUpEventLoop()) return false;
  int bound_port = 0;
  listen_ = Listen(options_.bind, options_.port, kListenKey, bound_port);
  if (listen_ < 0) return false;
  if (!options_.metrics.empty()) {
    std::string host;
    int port = 0;
    int metrics_port = 0;
    SplitHostPort(options_.metrics, host, port);
    metrics_listen_ = Listen(host, port, kMetricsKey, metrics_port);
    if (metrics_listen_ < 0) return false;
  }
  Watch(publisher_.wake_fd(), kPublishKey);
  next_check_ = Clock::now() + kPublishCheck;
  OnPublished();

  if (!options_.ready_file.empty() && !WriteReadyFile(options_.ready_file, bound_port)) {
    std::fprintf(stderr, "tolvane-patchd: cannot write %s: %s\n", options_.ready_file.c_str(),
                 std::strerror(errno));
    return false;
  }
  Log(nullptr, "listening on %s port %d", options_.bind.c_str(), bound_port);
  return true;
}

bool Server::SetUpEventLoop() {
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
  // Blocked in every thread, the publisher's worker included: only signalfd takes them.
  ::pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  signal_ = ::signalfd(-1, &stop_signals, SFD_NONBLOCK | SFD_CLOEXEC);
  if (epoll_ < 0 || signal_ < 0) {
    std::fprintf(stderr, "tolvane-patchd: cannot set up the event loop: %s\n",
                 std::strerror(errno));
    return false;
  }
  Watch(signal_, kSignalKey);
  return true;
}

void Server::Watch(int fd, std::uint64_t key) {
  epoll_event event{EPOLLIN, {.u64 = key}};
  ::epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &event);
}

// A listening socket watched under `key`, or -1 (said why on stderr).
int Server::Listen(const std::string& host, int port, std::uint64_t key, int& bound_port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICHOST | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(port);
  if (const int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found); rc != 0) {
    std::fprintf(stderr, "tolvane-patchd: bad address %s: %s\n", host.c_str(), ::gai_strerror(rc));
    return -1;
  }
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> address(found, ::freeaddrinfo);
  const int fd = ::socket(found->ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  const int on = 1;
  if (fd < 0 || ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
      ::bind(fd, found->ai_addr, found->ai_addrlen) != 0 || ::listen(fd, 1024) != 0) {
    std::fprintf(stderr, "tolvane-patchd: cannot listen on %s port %d: %s\n", host.c_str(), port,
                 std::strerror(errno));
    if (fd >= 0) ::close(fd);
    return -1;
  }
  sockaddr_storage bound{};
  socklen_t bound_size = sizeof bound;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &bound_size);
  bound_port = ntohs(bound.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6&>(bound).sin6_port
                                                 : reinterpret_cast<sockaddr_in&>(bound).sin_port);
  Watch(fd, key);
  return fd;
}

// ---- The loop --------------------------------------------------------------------------------

void Server::Run() {
  std::vector<epoll_event> events(256);
  while (!stop_) {
    const Clock::time_point now = Clock::now();
    Clock::time_point next = std::min({accept_retry_, next_check_, drain_end_});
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
    for (int i = 0; i < count && !stop_; ++i) {
      const std::uint64_t key = events[i].data.u64;
      if (key == kListenKey) {
        Accept();
      } else if (key == kSignalKey) {
        OnSignal();
      } else if (key == kPublishKey) {
        OnPublished();
      } else if (key == kMetricsKey) {
        AcceptScrape();
      } else if (scrapes_.contains(key)) {
        OnScrape(key, events[i].events);
      } else if (auto it = connections_.find(key); it != connections_.end()) {
        OnEvent(*it->second, events[i].events);
        Sweep(key);
      }
    }

    const Clock::time_point after = Clock::now();
    Housekeeping(after);
    while (!timers_.empty() && timers_.begin()->first <= after) {
      const std::uint64_t key = timers_.begin()->second;
      timers_.erase(timers_.begin());
      auto it = connections_.find(key);
      if (it == connections_.end()) continue;
      it->second->timer_at = Clock::time_point::max();
      OnTimer(*it->second, after);
      Sweep(key);
    }
    if (draining_ && connections_.empty()) stop_ = true;
  }
  Log(nullptr, "stopping, %zu connections open", connections_.size());
}

void Server::Housekeeping(Clock::time_point now) {
  if (!accepting_ && !draining_ && now >= accept_retry_) {
    accepting_ = true;
    accept_retry_ = Clock::time_point::max();
    epoll_event listen_event{EPOLLIN, {.u64 = kListenKey}};
    ::epoll_ctl(epoll_, EPOLL_CTL_MOD, listen_, &listen_event);
  }
  if (now >= next_check_) {
    publisher_.Check();
    next_check_ = now + kPublishCheck;
    for (auto it = scrapes_.begin(); it != scrapes_.end();) {
      const std::uint64_t key = (it++)->first;
      if (now - scrapes_[key].started >= kScrapeTimeout) EndScrape(key);
    }
  }
  if (now >= drain_end_) {
    drain_end_ = Clock::time_point::max();
    Log(nullptr, "drain time over, closing %zu connections", connections_.size());
    for (auto& [key, c] : connections_) {
      if (c->phase != Phase::kLingering) Finish(*c, CloseReason::kDrained, "drained");
      Update(*c);
    }
  }
}

void Server::OnSignal() {
  signalfd_siginfo info{};
  while (::read(signal_, &info, sizeof info) == sizeof info) {
    // SIGINT, a second SIGTERM, or no drain time: stop at once.
    if (info.ssi_signo == SIGTERM && !draining_ && options_.drain_seconds > 0) {
      BeginDrain();
    } else {
      stop_ = true;
    }
  }
}

// Stops accepting (a balancer then sends new connections elsewhere) and lets the downloads in
// flight finish; the rest are closed when the drain time is over, and resume elsewhere.
void Server::BeginDrain() {
  draining_ = metrics_.draining = true;
  ::close(listen_);
  listen_ = -1;
  drain_end_ = Clock::now() + std::chrono::seconds(options_.drain_seconds);
  std::fprintf(stderr, "tolvane-patchd: draining %zu connections for up to %d s\n",
               connections_.size(), options_.drain_seconds);
}

void Server::OnPublished() {
  const PatchPublisher::Outcome outcome = publisher_.Collect();
  if (!outcome.error.empty()) {
    std::fprintf(stderr, "tolvane-patchd: %s; serving the previous file\n", outcome.error.c_str());
  }
  if (!outcome.notice.empty()) std::fprintf(stderr, "tolvane-patchd: %s\n", outcome.notice.c_str());
  const std::shared_ptr<const PatchFile> file = publisher_.current();
  if (!file) return;  // no signed file yet: the metrics say so already
  if (outcome.switched) {
    std::fprintf(stderr, "tolvane-patchd: now serving %s: %lld bytes, id %s (hashed in %.2f s)%s\n",
                 options_.file.c_str(), static_cast<long long>(file->size), file->id.c_str(),
                 publisher_.hash_time().count(), SignedNote(*file, options_).c_str());
  }
  metrics_.patch = {true,
                    file->id,
                    file->size,
                    file->signed_version.has_value(),
                    file->signed_version.value_or(0),
                    publisher_.published(),
                    publisher_.hash_time()};
}

// ---- Connections -----------------------------------------------------------------------------

void Server::Accept() {
  while (listen_ >= 0) {
    sockaddr_storage address{};
    socklen_t size = sizeof address;
    const int fd = ::accept4(listen_, reinterpret_cast<sockaddr*>(&address), &size,
                             SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd >= 0) {
      Welcome(fd, address);
      continue;
    }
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
}

// A new connection is announced the version that is ready now.
void Server::Welcome(int fd, const sockaddr_storage& address) {
  publisher_.Check();
  ++metrics_.connections_accepted;
  if (!publisher_.current()) {
    // Only with --require-signature, before any signed file: nothing may be announced.
    Log(nullptr, "#%llu %s: closed at once: no signed patch yet",
        static_cast<unsigned long long>(++accepted_), PeerName(address).c_str());
    ++metrics_.connections_closed[static_cast<std::size_t>(CloseReason::kNoSignedPatch)];
    ::close(fd);
    return;
  }
  auto owned = std::make_unique<Connection>(table_);
  Connection& c = *owned;
  c.key = next_key_++;
  c.fd = fd;
  c.peer = PeerName(address);
  c.file = publisher_.current();
  c.last_activity = Clock::now();
  c.serial = ++accepted_;
  if (faults_) c.faults = faults_->ForConnection(c.serial);
  ++metrics_.connections_open;
  // The download is a ping-pong of small messages and blocks: never hold a write back.
  const int on = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  c.control = Encode(std::string(kAnnouncementPrefix) + c.file->id);

  epoll_event event{0, {.u64 = c.key}};
  ::epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &event);
  connections_.emplace(c.key, std::move(owned));
  Log(&c, "connected, %lld bytes, id %s", static_cast<long long>(c.file->size), c.file->id.c_str());
  Write(c);
  if (!c.closed()) Update(c);
  Sweep(c.key);
}

// Every change of phase goes through here.
void Server::Transition(Connection& c, Phase to) {
  if (c.phase == to) return;
  Log(&c, "%s -> %s", PhaseName(c.phase), PhaseName(to));
  c.phase = to;
}

void Server::Sweep(std::uint64_t key) {
  auto it = connections_.find(key);
  if (it != connections_.end() && it->second->closed()) connections_.erase(it);
}

void Server::OnEvent(Connection& c, std::uint32_t events) {
  if (events & (EPOLLIN | EPOLLHUP | EPOLLERR)) Read(c);
  if (!c.closed() && (events & EPOLLOUT)) Write(c);
  if (!c.closed()) Serve(c);
  if (!c.closed()) Update(c);
}

void Server::OnTimer(Connection& c, Clock::time_point now) {
  if (now >= c.wake) {
    c.wake = Clock::time_point::max();
    switch (c.phase) {
      case Phase::kLingering:
        Close(c, c.linger_reason, "closed after lingering");
        return;
      case Phase::kPaused:
        c.piece_left = c.block_left;
        Transition(c, Phase::kSending);
        Write(c);
        break;
      case Phase::kSettling:
        Settle(c, now);
        break;
      default:
        break;
    }
  }
  if (!c.closed() && options_.idle_timeout_seconds > 0 &&
      now - c.last_activity >= std::chrono::seconds(options_.idle_timeout_seconds)) {
    Close(c, CloseReason::kIdle, "idle");
  }
  if (!c.closed()) Serve(c);
  if (!c.closed()) Update(c);
}

void Server::Read(Connection& c) {
  char buffer[kReadChunk];
  const ssize_t got = ::recv(c.fd, buffer, sizeof buffer, 0);
  if (got == 0) {
    // A connection the server was ending counts under the reason it ended it for.
    CloseReason reason = c.phase == Phase::kLingering ? c.linger_reason
                         : c.phase == Phase::kDone    ? CloseReason::kDone
                                                      : CloseReason::kClient;
    // A client may leave as soon as it holds the last byte, without waiting for "DONE-".
    const char* detail = "closed by the client";
    if (reason == CloseReason::kClient && ContentSent(c)) {
      reason = CloseReason::kDone;
      ++metrics_.downloads_completed;
      detail = "complete, closed by the client after the last byte";
    }
    Close(c, reason, detail);
    return;
  }
  if (got < 0) {
    if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
      Close(c, CloseReason::kError, std::strerror(errno));
    }
    return;
  }
  c.last_activity = Clock::now();
  if (c.phase == Phase::kLingering) return;  // only waiting for the client to close
  std::vector<Request> requests;
  std::string reason;
  if (!c.reader.Feed(std::string_view(buffer, static_cast<std::size_t>(got)), requests, reason)) {
    const std::string why = "bad input: " + reason;
    Close(c, CloseReason::kBadInput, why.c_str());
    return;
  }
  if (c.phase == Phase::kStalled) return;  // a stalled server answers nothing
  ++c.reads;
  for (const Request& request : requests) c.requests.push_back({request, c.reads});
  const bool ready = std::any_of(requests.begin(), requests.end(),
                                 [](const Request& r) { return r.kind == RequestKind::kReady; });
  if (ready) {
    if (c.last_ready_read) {
      c.longest_ready_gap = std::max(c.longest_ready_gap, c.last_activity - *c.last_ready_read);
      c.ready_gap_seen = true;
    }
    c.last_ready_read = c.last_activity;
  }
}

// Takes queued requests one at a time, each once the answer to the one before is written.
void Server::Serve(Connection& c) {
  const auto answering = [&c] {
    return (c.phase == Phase::kTalking || c.phase == Phase::kEnding ||
            c.phase == Phase::kSettling || c.phase == Phase::kDone) &&
           c.output_idle() && !c.requests.empty();
  };
  while (answering()) {
    const auto [request, read] = c.requests.front();
    c.requests.pop_front();
    Answer(c, request, read);
    if (c.closed()) return;
    Write(c);
  }
}

void Server::Answer(Connection& c, const Request& request, std::uint64_t read) {
  switch (request.kind) {
    case RequestKind::kSize:
      c.control = Encode(std::string(kSizePrefix) + std::to_string(c.file->size));
      return;
    case RequestKind::kResume:
      if (request.offset > c.file->size) {
        Close(c, CloseReason::kBadInput, "bad input: resume past the end");
        return;
      }
      Log(&c, "resume from %lld", static_cast<long long>(request.offset));
      ++metrics_.downloads_resumed;
      c.asked_for_content = true;
      c.next_offset = request.offset;
      // Nothing is in flight: this request itself is the client's last word.
      c.content_end_read = read - 1;
      Advance(c, read);
      return;
    case RequestKind::kReady:
      if (c.phase == Phase::kDone) return;  // the client closes once it has "DONE-"
      if (!c.asked_for_content) {
        c.asked_for_content = true;
        ++metrics_.downloads_started;
      }
      Advance(c, read);
      return;
  }
}

// The next block, or the way to "DONE-" once the content is exhausted.
void Server::Advance(Connection& c, std::uint64_t read) {
  if (c.next_offset < c.file->size) {
    StartBlock(c);
    return;
  }
  if (read > c.content_end_read) {
    Transition(c, Phase::kSettling);
    // Every further acknowledgement restarts the wait.
    Clock::duration quiet = kCompletionQuiet;
    if (c.ready_gap_seen) {
      quiet = std::clamp<Clock::duration>(c.longest_ready_gap * kCompletionQuietFactor,
                                          kShortestCompletionQuiet, kCompletionQuiet);
    }
    c.wake = Clock::now() + quiet;
  } else if (c.phase != Phase::kSettling) {
    Transition(c, Phase::kEnding);
  }
}

// When "DONE-" may be sent. The client takes each arrival as one message, so "DONE-" must
// arrive on its own, never stuck behind the last block. A REDY- is no proof that the client has
// read that block: one that came in two arrivals earns two REDY-. So "DONE-" waits for a REDY-
// read after the last block was written (kEnding -> kSettling), then until the client's side
// has taken every byte and no REDY- came for the quiet time (see kCompletionQuiet).
void Server::Settle(Connection& c, Clock::time_point now) {
  int unsent = 0;
  if (::ioctl(c.fd, SIOCOUTQ, &unsent) == 0 && unsent > 0) {
    c.wake = now + kCompletionPoll;
    return;
  }
  c.control = Encode(kCompletionPrefix);
  Transition(c, Phase::kDone);
  ++metrics_.downloads_completed;
  Log(&c, "complete, %lld content bytes sent", static_cast<long long>(c.content_sent));
  Write(c);
}

void Server::StartBlock(Connection& c) {
  const std::int64_t size = c.file->size;
  if (c.block_size == 0) {
    const std::int64_t round_trip = RoundTripMicroseconds(c.fd);
    c.block_size = BlockSizeFor(options_, size, round_trip);
    Log(&c, "blocks of %lld bytes (round trip %lld us)", static_cast<long long>(c.block_size),
        static_cast<long long>(round_trip));
  }
  const std::int64_t block = c.block_size;
  std::int64_t length = std::min(block, size - c.next_offset);
  if (c.faults && c.faults->MergeWithNextReady() && !c.requests.empty() &&
      c.requests.front().request.kind == RequestKind::kReady && c.next_offset + length < size) {
    c.requests.pop_front();
    length += std::min(block, size - c.next_offset - length);
  }
  // The client takes an arrival that starts like a control message for one. Where the next
  // block would start so, move the boundary by a byte: the control prefixes all end in "-",
  // which none of their other letters is, so a shifted block cannot start like one again.
  const std::int64_t end = c.next_offset + length;
  char head[kAnnouncementPrefix.size()];
  if (end < size && ::pread(c.file->fd, head, sizeof head, end) == sizeof head) {
    const std::string_view next(head, sizeof head);
    if (next == kAnnouncementPrefix || next == kSizePrefix || next == kCompletionPrefix) {
      length += length > 1 ? -1 : 1;
    }
  }
  c.block_offset = c.next_offset;
  c.block_left = length;
  c.piece_left = length;
  c.pause = 0ms;
  if (c.faults) {
    const ConnectionFaults::Pieces pieces = c.faults->Split(length);
    c.piece_left = pieces.first;
    c.pause = pieces.pause;
  }
  c.next_offset += length;
  Transition(c, Phase::kSending);
}

void Server::Write(Connection& c) {
  while (!c.closed()) {
    if (!c.control.empty()) {
      if (!SendControl(c)) return;
    } else if (c.phase == Phase::kSending) {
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
    if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
      Close(c, CloseReason::kError, std::strerror(errno));
    }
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

// Writes what the socket takes of the current piece; false when nothing more can go now.
bool Server::SendContent(Connection& c) {
  std::int64_t count = c.piece_left;
  if (!WithinAllowance(c, count)) return false;
  const ssize_t sent = WriteContent(c, count);
  if (sent < 0) {
    if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
      Close(c, CloseReason::kError, std::strerror(errno));
    }
    return false;
  }
  if (sent == 0) {
    Close(c, CloseReason::kError, "file shrank");
    return false;
  }
  c.last_activity = Clock::now();
  c.block_offset += sent;
  c.block_left -= sent;
  c.piece_left -= sent;
  c.content_sent += sent;
  metrics_.content_bytes_sent += static_cast<std::uint64_t>(sent);
  if (c.block_left == 0) {
    if (c.next_offset == c.file->size) c.content_end_read = c.reads;
    Transition(c, Phase::kTalking);
  } else if (c.piece_left == 0) {
    c.wake = Clock::now() + c.pause;
    Transition(c, Phase::kPaused);
    return false;
  }
  return true;
}

// Trims `count` to what the connection's faults allow; false when they end the sending.
bool Server::WithinAllowance(Connection& c, std::int64_t& count) {
  if (!c.faults) return true;
  count = std::min(count, c.faults->Allowance(c.content_sent));
  if (count > 0) return true;
  const ConnectionFaults::AtLimit limit = c.faults->LimitReached();
  if (limit.cut) {
    Finish(c, CloseReason::kCut, limit.reason.c_str());
  } else {
    Log(&c, "%s", limit.reason.c_str());
    c.block_left = c.piece_left = 0;
    c.requests.clear();
    Transition(c, Phase::kStalled);
  }
  return false;
}

// Bytes written to the socket, or -1 with errno (0: the file ended early).
ssize_t Server::WriteContent(Connection& c, std::int64_t count) {
  if (use_sendfile_) {
    off_t offset = c.block_offset;
    const ssize_t sent = ::sendfile(c.fd, c.file->fd, &offset, static_cast<std::size_t>(count));
    if (sent >= 0 || (errno != EINVAL && errno != ENOSYS)) return sent;
    use_sendfile_ = false;
  }
  // One scratch buffer serves every connection: what the socket does not take now is read
  // from the file again next time.
  scratch_.resize(std::size_t{1} << 16);
  const auto want = std::min<std::size_t>(scratch_.size(), static_cast<std::size_t>(count));
  const ssize_t got = ::pread(c.file->fd, scratch_.data(), want, c.block_offset);
  if (got <= 0) return got;
  return ::send(c.fd, scratch_.data(), static_cast<std::size_t>(got), MSG_NOSIGNAL);
}

void Server::Update(Connection& c) {
  if (c.closed()) return;
  std::uint32_t events = 0;
  if (c.requests.size() < kMaxQueuedRequests) events |= EPOLLIN;
  if (!c.control.empty() || (c.phase == Phase::kSending && c.piece_left > 0)) {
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

void Server::Close(Connection& c, CloseReason reason, const char* detail) {
  Log(&c, "closed (%s), %lld content bytes sent", detail, static_cast<long long>(c.content_sent));
  ::close(c.fd);  // also leaves the epoll set
  c.fd = -1;
  timers_.erase({c.timer_at, c.key});
  ++metrics_.connections_closed[static_cast<std::size_t>(reason)];
  --metrics_.connections_open;
  Transition(c, Phase::kClosed);
}

// Ends the connection so that the client still reads everything written so far.
void Server::Finish(Connection& c, CloseReason reason, const char* detail) {
  Log(&c, "%s after %lld content bytes", detail, static_cast<long long>(c.content_sent));
  ::shutdown(c.fd, SHUT_WR);
  c.control.clear();
  c.block_left = c.piece_left = 0;
  c.requests.clear();
  c.linger_reason = reason;
  c.wake = Clock::now() + kCloseLinger;
  Transition(c, Phase::kLingering);
}

// ---- Metrics ---------------------------------------------------------------------------------

void Server::AcceptScrape() {
  for (;;) {
    const int fd = ::accept4(metrics_listen_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;
    }
    if (scrapes_.size() >= kMaxScrapes) {
      ::close(fd);
      continue;
    }
    const std::uint64_t key = next_key_++;
    scrapes_[key] = Scrape{fd, {}, {}, 0, Clock::now()};
    Watch(fd, key);
  }
}

void Server::OnScrape(std::uint64_t key, std::uint32_t events) {
  Scrape& scrape = scrapes_[key];
  if (scrape.response.empty()) {
    char buffer[kReadChunk];
    const ssize_t got = ::recv(scrape.fd, buffer, sizeof buffer, 0);
    if (got <= 0) {
      if (got == 0 || (errno != EAGAIN && errno != EINTR)) EndScrape(key);
      return;
    }
    scrape.request.append(buffer, static_cast<std::size_t>(got));
    if (scrape.request.find("\r\n\r\n") == std::string::npos) {
      if (scrape.request.size() > kMaxScrapeRequest) EndScrape(key);
      return;
    }
    std::string status = "404 Not Found";
    std::string body = "Not found: the metrics are at /metrics\n";
    const std::string_view line(scrape.request.data(), scrape.request.find("\r\n"));
    if (line.starts_with("GET /metrics ") || line.starts_with("GET /metrics?")) {
      status = "200 OK";
      body = metrics_.Render();
    } else if (!line.starts_with("GET ")) {
      status = "405 Method Not Allowed";
      body = "Only GET\n";
    }
    scrape.response = "HTTP/1.1 " + status +
                      "\r\nContent-Type: text/plain; version=0.0.4; charset=utf-8\r\n"
                      "Content-Length: " +
                      std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
    epoll_event event{EPOLLOUT, {.u64 = key}};
    ::epoll_ctl(epoll_, EPOLL_CTL_MOD, scrape.fd, &event);
    events |= EPOLLOUT;
  }
  if (events & EPOLLOUT) {
    const ssize_t sent = ::send(scrape.fd, scrape.response.data() + scrape.sent,
                                scrape.response.size() - scrape.sent, MSG_NOSIGNAL);
    if (sent > 0) scrape.sent += static_cast<std::size_t>(sent);
    const bool failed = sent < 0 && errno != EAGAIN && errno != EINTR;
    if (failed || scrape.sent == scrape.response.size()) EndScrape(key);
  }
}

void Server::EndScrape(std::uint64_t key) {
  ::close(scrapes_[key].fd);
  scrapes_.erase(key);
}

}  // namespace

int RunServer(const Options& options, FaultPlan* faults) {
  PublisherSettings settings{options.file, options.id, "", options.require_signature};
  if (!options.id) {
    settings.signature_path = options.signature.empty() ? options.file + ".sig" : options.signature;
  } else if (const std::string beside = options.file + ".sig"; FileStamp::AtPath(beside).exists) {
    std::fprintf(stderr, "tolvane-patchd: ignoring %s: --id gives the identifier\n",
                 beside.c_str());
  }
  PatchPublisher publisher(std::move(settings));
  PatchPublisher::Outcome outcome;
  if (!publisher.LoadNow(outcome)) {
    std::fprintf(stderr, "tolvane-patchd: %s\n", outcome.error.c_str());
    return 1;
  }
  if (!outcome.notice.empty()) std::fprintf(stderr, "tolvane-patchd: %s\n", outcome.notice.c_str());
  if (const auto file = publisher.current(); file && file->signed_version) {
    std::fprintf(stderr, "tolvane-patchd: serving %s: %lld bytes, id %s%s\n", options.file.c_str(),
                 static_cast<long long>(file->size), file->id.c_str(),
                 SignedNote(*file, options).c_str());
  }
  const MessageTable table(kProtocolKey);
  if (!table.PrefixFree()) {
    // Merged messages could not be told apart.
    std::fprintf(stderr, "tolvane-patchd: the cipher texts of the requests are ambiguous\n");
    return 1;
  }
  Server server(options, publisher, table, faults);
  if (!server.Start()) return 1;
  server.Run();
  return 0;
}

int ServerMain(int argc, char** argv, const std::vector<ExtraOption>& extra,
               const char* extra_usage,
               const std::function<std::unique_ptr<FaultPlan>()>& make_faults) {
  const ParsedCommandLine parsed =
      ParseCommandLine(std::vector<std::string>(argv + 1, argv + argc), extra);
  if (parsed.help) {
    std::fputs((UsageText() + extra_usage).c_str(), stdout);
    return 0;
  }
  if (!parsed.error.empty()) {
    std::fprintf(stderr, "tolvane-patchd: %s (see --help)\n", parsed.error.c_str());
    return 2;
  }
  const std::unique_ptr<FaultPlan> faults = make_faults ? make_faults() : nullptr;
  return RunServer(parsed.options, faults.get());
}

}  // namespace tolvane::patchd
