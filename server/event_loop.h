#pragma once

#include <sys/socket.h>

#include <cstdint>
#include <memory>
#include <set>
#include <unordered_map>
#include <utility>

#include "server/client_messages.h"
#include "server/connection.h"
#include "server/metrics_endpoint.h"
#include "server/patch_file.h"
#include "server/poller.h"
#include "server/send_path.h"

namespace tolvane::patchd {

// The server's one thread: epoll over the listening sockets, the stop signals, the publisher's
// wake-up and every connection; the connections' times; accepting, draining and stopping. What
// a connection does is Step's (connection.h); the loop only tells it what happened and watches
// what it wants.
class EventLoop {
 public:
  EventLoop(Shared& shared, PatchPublisher& publisher, const MessageTable& table,
            FaultPlan* faults);
  ~EventLoop();
  EventLoop(const EventLoop&) = delete;
  EventLoop& operator=(const EventLoop&) = delete;

  // Listening, and the ready file written; false after saying why not.
  bool Start();
  // Until SIGTERM (after draining) or SIGINT.
  void Run();

 private:
  // A connection and how the loop watches it.
  struct Watched {
    std::unique_ptr<Connection> connection;
    bool added = false;  // to the epoll set
    std::uint32_t events = 0;
    Clock::time_point timer_at = Clock::time_point::max();
  };

  bool SetUpSignals();
  void OnSignal();
  void BeginDrain();
  void OnPublished();
  void ReportPatch(const PatchFile& file);
  void Housekeeping(Clock::time_point now);
  void Accept();
  void Welcome(int fd, const sockaddr_storage& address);
  // Hands `event` to the connection, then watches what it wants now; forgets it once closed.
  void Step(std::uint64_t key, Event event);

  Shared& shared_;
  PatchPublisher& publisher_;
  const MessageTable& table_;
  FaultPlan* faults_;

  Poller poller_;
  int listen_ = -1;
  int signal_ = -1;
  int metrics_listen_ = -1;
  std::uint64_t next_key_;
  MetricsEndpoint metrics_endpoint_;
  SocketSendPath socket_send_;

  bool accepting_ = true;
  Clock::time_point accept_retry_ = Clock::time_point::max();
  Clock::time_point next_check_ = Clock::time_point::max();
  bool draining_ = false;
  Clock::time_point drain_end_ = Clock::time_point::max();
  bool stop_ = false;

  std::uint64_t accepted_ = 0;
  std::unordered_map<std::uint64_t, Watched> connections_;
  std::set<std::pair<Clock::time_point, std::uint64_t>> timers_;
};

}  // namespace tolvane::patchd
