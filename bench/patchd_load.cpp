// Many connectors at once against tolvane-patchd: each connection downloads the whole patch the
// way the connector does (HASH- -> SIZE- -> REDY- per arrival -> DONE-), counting the content
// instead of writing it.
//
//   patchd_load --port N [--host 127.0.0.1] [--clients 200] [--time-limit 300]
//
// Prints key=value lines: clients, completed, failed, bytes, seconds, mb_per_s, and the fastest,
// median and slowest client's time. Exits 1 unless every client completed with the announced
// size. Gives up after --time-limit seconds.
//
// One thread and one epoll set for all connections, so that a thousand clients cost this program
// no more per event than ten and leave the cores to the server under test. The open-files limit
// is raised to what the clients need, or the run refuses to start.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "session/protocol.h"

namespace {

using Clock = std::chrono::steady_clock;
using tolvane::ArrivalClass;

constexpr std::size_t kReadBuffer = 1 << 20;
constexpr int kReadyVariants = 16;

enum class Phase { kConnecting, kAnnouncement, kSize, kContent, kCompletion, kDone, kFailed };

struct Client {
  int fd = -1;
  std::uint32_t watched = 0;  // the events the epoll set holds for fd
  Phase phase = Phase::kConnecting;
  std::string pending;  // a control message that came in pieces
  std::int64_t size = 0;
  std::int64_t received = 0;
  std::string outgoing;
  Clock::time_point started;
  double seconds = 0;
  std::string failure;
};

// The salted cipher makes every REDY- different; a few precomputed ones keep this client's CPU
// for the server under test while the server still deciphers each.
std::vector<std::string> g_ready;
std::size_t g_next_ready = 0;

void Queue(Client& c, const std::string& message) {
  c.outgoing += message;
}

void Flush(Client& c) {
  while (!c.outgoing.empty()) {
    const ssize_t sent = ::send(c.fd, c.outgoing.data(), c.outgoing.size(), MSG_NOSIGNAL);
    if (sent < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return;
      c.failure = std::string("send: ") + std::strerror(errno);
      c.phase = Phase::kFailed;
      return;
    }
    c.outgoing.erase(0, static_cast<std::size_t>(sent));
  }
}

void Fail(Client& c, const std::string& why) {
  c.failure = why;
  c.phase = Phase::kFailed;
}

// One arrival, handled as the connector handles it.
void OnArrival(Client& c, std::string_view bytes) {
  if (c.phase == Phase::kContent) {
    const auto count =
        static_cast<std::size_t>(std::min<std::int64_t>(c.size - c.received, bytes.size()));
    c.received += static_cast<std::int64_t>(count);
    bytes.remove_prefix(count);
    Queue(c, g_ready[g_next_ready++ % g_ready.size()]);
    if (c.received == c.size) c.phase = Phase::kCompletion;
    if (bytes.empty()) return;
  }
  c.pending.append(bytes);
  const tolvane::Arrival arrival = tolvane::RecognizeArrival(c.pending);
  switch (c.phase) {
    case Phase::kAnnouncement:
      if (arrival.kind != ArrivalClass::kAnnouncement) return;  // wait for the rest
      Queue(c, tolvane::SizeRequest());
      c.phase = Phase::kSize;
      break;
    case Phase::kSize:
      if (arrival.kind != ArrivalClass::kSize) return;
      c.size = arrival.size;
      Queue(c, tolvane::ReadyMessage());
      c.phase = c.size > 0 ? Phase::kContent : Phase::kCompletion;
      break;
    case Phase::kCompletion:
      if (arrival.kind != ArrivalClass::kCompletion) {
        if (c.pending.size() > 4096) Fail(c, "bytes beyond the announced size");
        return;
      }
      c.seconds = std::chrono::duration<double>(Clock::now() - c.started).count();
      c.phase = Phase::kDone;
      ::close(c.fd);
      c.fd = -1;
      break;
    default:
      break;
  }
  c.pending.clear();
}

// Room for every client's socket plus a few for the program itself.
bool EnsureDescriptors(int clients) {
  const auto needed = static_cast<rlim_t>(clients) + 32;
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return false;
  if (limit.rlim_cur >= needed) return true;
  if (limit.rlim_max != RLIM_INFINITY && limit.rlim_max < needed) {
    std::fprintf(stderr, "patchd_load: %d clients need %llu open files, the limit is %llu\n",
                 clients, static_cast<unsigned long long>(needed),
                 static_cast<unsigned long long>(limit.rlim_max));
    return false;
  }
  limit.rlim_cur = needed;
  return ::setrlimit(RLIMIT_NOFILE, &limit) == 0;
}

// Level-triggered: readable while the client expects anything, writable while it has something to
// send or is still connecting.
void Watch(int epoll, Client& c) {
  if (c.phase == Phase::kDone || c.phase == Phase::kFailed) {
    // A closed socket has left the set by itself.
    if (c.watched != 0 && c.fd >= 0) ::epoll_ctl(epoll, EPOLL_CTL_DEL, c.fd, nullptr);
    c.watched = 0;
    return;
  }
  std::uint32_t wanted = c.phase == Phase::kConnecting ? EPOLLOUT : EPOLLIN;
  if (!c.outgoing.empty()) wanted |= EPOLLOUT;
  if (wanted == c.watched) return;
  epoll_event event{};
  event.events = wanted;
  event.data.ptr = &c;
  ::epoll_ctl(epoll, c.watched == 0 ? EPOLL_CTL_ADD : EPOLL_CTL_MOD, c.fd, &event);
  c.watched = wanted;
}

double Median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  std::string host = "127.0.0.1";
  int port = 0;
  int clients = 200;
  int time_limit = 300;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string arg = argv[i];
    if (arg == "--host") {
      host = argv[i + 1];
    } else if (arg == "--port") {
      port = std::atoi(argv[i + 1]);
    } else if (arg == "--clients") {
      clients = std::atoi(argv[i + 1]);
    } else if (arg == "--time-limit") {
      time_limit = std::atoi(argv[i + 1]);
    } else {
      std::fprintf(stderr, "patchd_load: unknown argument %s\n", arg.c_str());
      return 2;
    }
  }
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  if (port <= 0 || clients <= 0 || ::inet_pton(AF_INET, host.c_str(), &address.sin_addr) != 1 ||
      (ntohl(address.sin_addr.s_addr) >> 24) != 127) {
    std::fprintf(stderr, "patchd_load: needs --port and a loopback --host\n");
    return 2;
  }
  for (int i = 0; i < kReadyVariants; ++i) g_ready.push_back(tolvane::ReadyMessage());

  if (!EnsureDescriptors(clients)) return 1;
  const int epoll = ::epoll_create1(EPOLL_CLOEXEC);
  if (epoll < 0) {
    std::perror("patchd_load: epoll_create1");
    return 1;
  }

  const Clock::time_point start = Clock::now();
  const Clock::time_point deadline = start + std::chrono::seconds(time_limit);
  std::vector<Client> all(static_cast<std::size_t>(clients));
  int active = 0;
  for (Client& c : all) {
    c.started = Clock::now();
    c.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (c.fd < 0) {
      Fail(c, std::string("socket: ") + std::strerror(errno));
      continue;
    }
    const int on = 1;
    ::setsockopt(c.fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    if (::connect(c.fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 &&
        errno != EINPROGRESS) {
      Fail(c, std::string("connect: ") + std::strerror(errno));
      continue;
    }
    Watch(epoll, c);
    ++active;
  }

  std::vector<char> buffer(kReadBuffer);
  std::vector<epoll_event> events(256);
  while (active > 0) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) {
      for (Client& c : all) {
        if (c.phase != Phase::kDone && c.phase != Phase::kFailed) Fail(c, "time limit");
      }
      break;
    }
    const int ready = ::epoll_wait(epoll, events.data(), static_cast<int>(events.size()),
                                   static_cast<int>(std::min<std::int64_t>(left.count(), 1000)));
    if (ready < 0) {
      if (errno == EINTR) continue;
      std::perror("patchd_load: epoll_wait");
      return 1;
    }
    for (int i = 0; i < ready; ++i) {
      Client& c = *static_cast<Client*>(events[i].data.ptr);
      const std::uint32_t revents = events[i].events;
      if (c.phase == Phase::kConnecting) {
        int error = 0;
        socklen_t length = sizeof error;
        ::getsockopt(c.fd, SOL_SOCKET, SO_ERROR, &error, &length);
        if (error != 0) {
          Fail(c, std::string("connect: ") + std::strerror(error));
        } else {
          c.phase = Phase::kAnnouncement;
        }
      }
      if (c.phase != Phase::kFailed && (revents & EPOLLOUT)) Flush(c);
      if (c.phase != Phase::kFailed && (revents & (EPOLLIN | EPOLLHUP | EPOLLERR))) {
        const ssize_t got = ::recv(c.fd, buffer.data(), buffer.size(), 0);
        if (got > 0) {
          OnArrival(c, std::string_view(buffer.data(), static_cast<std::size_t>(got)));
          if (c.phase != Phase::kDone && c.phase != Phase::kFailed) Flush(c);
        } else if (got == 0) {
          Fail(c, "closed by the server");
        } else if (errno != EAGAIN && errno != EINTR) {
          Fail(c, std::strerror(errno));
        }
      }
      const bool was_active = c.watched != 0;
      Watch(epoll, c);
      if (was_active && c.watched == 0) --active;
    }
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();

  int completed = 0;
  int failed = 0;
  std::int64_t bytes = 0;
  std::vector<double> times;
  for (Client& c : all) {
    bytes += c.received;
    if (c.phase == Phase::kDone && c.received == c.size) {
      ++completed;
      times.push_back(c.seconds);
    } else {
      ++failed;
      if (failed <= 5) std::fprintf(stderr, "patchd_load: client failed: %s\n", c.failure.c_str());
    }
    if (c.fd >= 0) ::close(c.fd);
  }
  std::printf("clients=%d\ncompleted=%d\nfailed=%d\nbytes=%lld\nseconds=%.3f\nmb_per_s=%.1f\n",
              clients, completed, failed, static_cast<long long>(bytes), seconds,
              static_cast<double>(bytes) / 1e6 / seconds);
  if (!times.empty()) {
    std::printf("client_seconds_min=%.3f\nclient_seconds_median=%.3f\nclient_seconds_max=%.3f\n",
                *std::min_element(times.begin(), times.end()), Median(times),
                *std::max_element(times.begin(), times.end()));
  }
  return failed == 0 ? 0 : 1;
}
