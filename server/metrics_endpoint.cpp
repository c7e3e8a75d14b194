/*
 * Serves metrics scrapes on the server's event loop. Accept takes every pending connection,
 * registers it with the poller under a fresh key and records a Scrape. Handle reads until the
 * blank line that ends the headers, builds the whole response once, switches the socket to
 * EPOLLOUT and writes until everything has gone. End closes the socket and forgets it. Expire
 * drops scrapes older than the timeout and needs to be called from time to time.
 */
#include "server/metrics_endpoint.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace tolvane::patchd {
namespace {

using namespace std::chrono_literals;

// A scrape is small; one that takes longer than this is dropped.
constexpr auto kScrapeTimeout = 5s;
// Connections beyond this many open scrapes are closed at once.
constexpr std::size_t kMaxScrapes = 16;
// A request whose headers have not ended by this size is dropped.
constexpr std::size_t kMaxScrapeRequest = 8192;
constexpr std::size_t kReadChunk = 4096;

}  // namespace

MetricsEndpoint::~MetricsEndpoint() {
  for (auto& [key, scrape] : scrapes_) CloseDescriptor(scrape.fd);
}

void MetricsEndpoint::Accept(int listen_fd) {
  for (;;) {
    // Loops until accept reports nothing pending, so one readiness event takes every waiting
    // connection.
    const int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      // EINTR and ECONNABORTED retry; any other error except EAGAIN is logged before returning.
      if (errno == EINTR || errno == ECONNABORTED) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) Failed("accept (metrics)");
      return;
    }
    if (scrapes_.size() >= kMaxScrapes) {
      CloseDescriptor(fd);
      continue;
    }
    const std::uint64_t key = next_key_();
    if (!poller_.Add(fd, key, EPOLLIN)) {
      CloseDescriptor(fd);
      continue;
    }
    // `started` is what Expire measures the timeout from.
    scrapes_[key] = Scrape{fd, {}, {}, 0, std::chrono::steady_clock::now()};
  }
}

bool MetricsEndpoint::Handle(std::uint64_t key, std::uint32_t events) {
  const auto it = scrapes_.find(key);
  if (it == scrapes_.end()) return false;
  Scrape& scrape = it->second;
  // An empty response means the request is still being read. Respond always produces a status
  // line, so once it has run, later events go straight to writing.
  if (scrape.response.empty()) {
    char buffer[kReadChunk];
    const ssize_t got = ::recv(scrape.fd, buffer, sizeof buffer, 0);
    if (got <= 0) {
      // 0 means the peer closed; EAGAIN and EINTR wait for the next event.
      if (got == 0 || (errno != EAGAIN && errno != EINTR)) End(key);
      return true;
    }
    scrape.request.append(buffer, static_cast<std::size_t>(got));
    // Only the end of the headers is awaited; a request body is never read.
    if (scrape.request.find("\r\n\r\n") == std::string::npos) {
      if (scrape.request.size() > kMaxScrapeRequest) End(key);
      return true;
    }
    Respond(scrape);
    if (!poller_.Modify(scrape.fd, key, EPOLLOUT)) {
      End(key);
      return true;
    }
    // Tries the first write at once instead of waiting for the next EPOLLOUT event.
    events |= EPOLLOUT;
  }
  if (events & EPOLLOUT) {
    const ssize_t sent = ::send(scrape.fd, scrape.response.data() + scrape.sent,
                                scrape.response.size() - scrape.sent, MSG_NOSIGNAL);
    if (sent > 0) scrape.sent += static_cast<std::size_t>(sent);
    const bool failed = sent < 0 && errno != EAGAIN && errno != EINTR;
    // A partial write keeps the scrape open for the next EPOLLOUT; completion or a hard error ends
    // it.
    if (failed || scrape.sent == scrape.response.size()) End(key);
  }
  return true;
}

void MetricsEndpoint::Respond(Scrape& scrape) {
  std::string status = "404 Not Found";
  std::string body = "Not found: the metrics are at /metrics\n";
  // The request holds \r\n\r\n at this point, so the first \r\n is always found.
  const std::string_view line(scrape.request.data(), scrape.request.find("\r\n"));
  // Matches /metrics exactly or followed by a query; GET /metricsx gets the 404.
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
}

void MetricsEndpoint::Expire(std::chrono::steady_clock::time_point now) {
  for (auto it = scrapes_.begin(); it != scrapes_.end();) {
    // The iterator moves on before End erases this entry, and erasing one element leaves the other
    // iterators valid.
    const std::uint64_t key = (it++)->first;
    if (now - scrapes_[key].started >= kScrapeTimeout) End(key);
  }
}

void MetricsEndpoint::End(std::uint64_t key) {
  // Only called with a live key; operator[] would otherwise insert an empty entry.
  CloseDescriptor(scrapes_[key].fd);
  scrapes_.erase(key);
}

}  // namespace tolvane::patchd
