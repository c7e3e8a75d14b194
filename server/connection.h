#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>

#include "server/client_messages.h"
#include "server/events.h"
#include "server/log.h"
#include "server/metrics.h"
#include "server/options.h"
#include "server/patch_file.h"
#include "server/send_path.h"

namespace tolvane::patchd {

using Clock = std::chrono::steady_clock;

// Where a connection is in its conversation. What each phase allows is the table kRules in
// connection.cpp, and every change of phase happens inside Step.
enum class Phase {
  kTalking,    // answering requests; no content under way
  kSending,    // writing a block (its send path may hold it until `wake`)
  kEnding,     // content exhausted; "DONE-" waits for the last block's acknowledgement
  kSettling,   // acknowledged; "DONE-" waits for the client to have taken everything
  kDone,       // "DONE-" sent: the client closes
  kLingering,  // write side shut; the client reads what it was sent, then it is closed
  kClosed,
};
const char* PhaseName(Phase phase);

// What a connection shares with every other: the server's settings and what it reports to.
struct Shared {
  const Options& options;
  Metrics& metrics;
  Log& log;
  Events& events;
};

// What happens to a connection. The event loop turns epoll readiness, the connection's time and
// the server's own state changes into these and hands them to Step.
enum class Event {
  kOpened,       // accepted and set up: the announcement goes out
  kReadable,     // the client sent something, or closed, or the socket failed
  kWritable,     // the socket takes bytes again
  kTimer,        // its time (`Wants::at`) has come
  kDrainOver,    // the drain after SIGTERM is over: end it, its bytes still read
  kUnwatchable,  // the event loop cannot watch its socket: close it
  kStop,         // the server stops now: close it
};

struct Connection {
  Connection(Shared& shared, const MessageTable& table) : shared(shared), reader(table) {}

  Shared& shared;
  std::uint64_t serial = 0;  // order of acceptance, from 1
  int fd = -1;
  std::string peer;
  std::shared_ptr<const PatchFile> file;
  SendPath* send = nullptr;
  std::unique_ptr<SendPath> own_send;  // the test build's wrapper, when this one has faults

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
  bool held = false;  // the send path holds the block until `wake`

  std::int64_t block_size = 0;   // chosen at the first block, 0 before
  std::int64_t next_offset = 0;  // where the next REDY-'s block starts
  std::int64_t content_sent = 0;
  std::uint64_t content_end_read = 0;  // reads done when the last block was written
  bool asked_for_content = false;      // a download has begun on this connection
  std::optional<Clock::time_point> last_ready_read;
  Clock::duration longest_ready_gap{0};
  bool ready_gap_seen = false;

  Clock::time_point wake = Clock::time_point::max();  // see the table's `at_wake`
  Clock::time_point last_activity = Clock::now();

  bool closed() const { return phase == Phase::kClosed; }
};

void Step(Connection& c, Event event);

// What the connection waits for; the event loop watches its socket and its time accordingly.
struct Wants {
  bool read = false;
  bool write = false;
  Clock::time_point at = Clock::time_point::max();  // kTimer then
};
Wants WantsOf(const Connection& c);

// Requests waiting while a block is sent; beyond this the client's bytes stay in the socket.
inline constexpr std::size_t kMaxQueuedRequests = 16;

}  // namespace tolvane::patchd
