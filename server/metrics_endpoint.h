#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <unordered_map>

#include "server/metrics.h"
#include "server/poller.h"

namespace tolvane::patchd {

// The HTTP endpoint of --metrics: GET /metrics answers Metrics::Render(), one request per
// connection, then closed. Small and bounded: a few scrapes at a time, each short-lived.
class MetricsEndpoint {
 public:
  // `next_key` hands out the event loop's keys for the scrapes' sockets.
  MetricsEndpoint(const Metrics& metrics, Poller& poller, std::function<std::uint64_t()> next_key)
      : metrics_(metrics), poller_(poller), next_key_(std::move(next_key)) {}
  ~MetricsEndpoint();
  MetricsEndpoint(const MetricsEndpoint&) = delete;
  MetricsEndpoint& operator=(const MetricsEndpoint&) = delete;

  // The listening socket is readable.
  void Accept(int listen_fd);
  // Whether `key` is one of its scrapes; then handles `events` on it.
  bool Handle(std::uint64_t key, std::uint32_t events);
  // Drops scrapes that have taken too long.
  void Expire(std::chrono::steady_clock::time_point now);

 private:
  struct Scrape {
    int fd = -1;
    std::string request;
    std::string response;
    std::size_t sent = 0;
    std::chrono::steady_clock::time_point started;
  };
  void Respond(Scrape& scrape);
  void End(std::uint64_t key);

  const Metrics& metrics_;
  Poller& poller_;
  std::function<std::uint64_t()> next_key_;
  std::unordered_map<std::uint64_t, Scrape> scrapes_;
};

}  // namespace tolvane::patchd
