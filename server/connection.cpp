#include "server/connection.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <vector>

#include "cipher/qvcrypto.h"
#include "server/sockets.h"
#include "session/protocol.h"

namespace tolvane::patchd {
namespace {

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
constexpr std::size_t kReadChunk = 4096;

// What a connection's `wake` time is for, in each phase.
enum class AtWake {
  kNothing,
  kWrite,   // the send path's hold is over
  kSettle,  // "DONE-" may be due
  kClose,   // lingering is over
};

// What each phase allows: the one statement of it. Control messages ("HASH-", "SIZE-", "DONE-")
// are only ever queued in answering phases and by Settle.
struct Rules {
  Phase phase;
  const char* name;
  bool answers;        // takes the next queued request once the output is idle
  bool sends_control;  // writes a queued control message
  bool sends_content;  // writes the current block
  bool keeps_input;    // queues the client's requests; else reads only to see the client close
  AtWake at_wake;
  // What the client closing counts as; nullopt: the reason the server was ending it for.
  std::optional<CloseReason> client_close;
};

constexpr Rules kRules[] = {
    {Phase::kTalking, "talking", true, true, false, true, AtWake::kNothing, CloseReason::kClient},
    {Phase::kSending, "sending", false, true, true, true, AtWake::kWrite, CloseReason::kClient},
    {Phase::kEnding, "ending", true, true, false, true, AtWake::kNothing, CloseReason::kClient},
    {Phase::kSettling, "settling", true, true, false, true, AtWake::kSettle, CloseReason::kClient},
    {Phase::kDone, "done", true, true, false, true, AtWake::kNothing, CloseReason::kDone},
    {Phase::kLingering, "lingering", false, false, false, false, AtWake::kClose, std::nullopt},
    {Phase::kClosed, "closed", false, false, false, false, AtWake::kNothing, std::nullopt},
};

constexpr bool RowsInOrder() {
  for (std::size_t i = 0; i < std::size(kRules); ++i) {
    if (static_cast<std::size_t>(kRules[i].phase) != i) return false;
  }
  return std::size(kRules) == static_cast<std::size_t>(Phase::kClosed) + 1;
}
static_assert(RowsInOrder(), "kRules has one row per phase, in the order of Phase");

const Rules& RulesOf(Phase phase) {
  return kRules[static_cast<std::size_t>(phase)];
}

void Note(const Connection& c, const char* format, ...) __attribute__((format(printf, 2, 3)));
void Note(const Connection& c, const char* format, ...) {
  if (!c.shared.log.verbose()) return;
  char text[512];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  c.shared.log.Verbose("#%llu %s: %s", static_cast<unsigned long long>(c.serial), c.peer.c_str(),
                       text);
}

Events::Line Report(Connection& c, std::string_view event) {
  Events::Line line = c.shared.events.Event(event);
  line.Number("conn", c.serial);
  return line;
}

std::string Encode(const Connection& c, std::string_view plain) {
  if (c.shared.options.plain) return std::string(plain);
  return QVcrypto::EncipherBytes(plain, kProtocolKey);
}

bool HeldForGood(const Connection& c) {
  return c.held && c.wake == Clock::time_point::max();
}

bool OutputIdle(const Connection& c) {
  return c.control.empty() && c.block_left == 0;
}

// Every byte of the patch from where this connection's download began is written.
bool ContentSent(const Connection& c) {
  return c.asked_for_content && c.next_offset >= c.file->size && c.block_left == 0;
}

void Transition(Connection& c, Phase to) {
  if (c.phase == to) return;
  Note(c, "%s -> %s", PhaseName(c.phase), PhaseName(to));
  c.phase = to;
}

void Close(Connection& c, CloseReason reason, const char* detail, bool noted = true) {
  if (noted) {
    Note(c, "closed (%s), %lld content bytes sent", detail, static_cast<long long>(c.content_sent));
  }
  Report(c, "closed")
      .Text("reason", CloseReasonLabel(reason))
      .Text("detail", detail)
      .Number("sent", c.content_sent);
  CloseDescriptor(c.fd);  // which also leaves the epoll set
  c.fd = -1;
  ++c.shared.metrics.connections_closed[static_cast<std::size_t>(reason)];
  --c.shared.metrics.connections_open;
  Transition(c, Phase::kClosed);
}

// Ends the connection so that the client still reads everything written so far.
void Finish(Connection& c, CloseReason reason, const char* detail) {
  Note(c, "%s after %lld content bytes", detail, static_cast<long long>(c.content_sent));
  if (::shutdown(c.fd, SHUT_WR) != 0) {
    // The client is gone already: nothing is left for it to read.
    Close(c, reason, std::strerror(errno));
    return;
  }
  c.control.clear();
  c.block_left = 0;
  c.held = false;
  c.requests.clear();
  c.linger_reason = reason;
  c.wake = Clock::now() + kCloseLinger;
  Transition(c, Phase::kLingering);
}

// Acts on what the send path did with an attempt; true when bytes went out.
bool Wrote(Connection& c, const Sent& sent) {
  switch (sent.kind) {
    case Sent::Kind::kWrote:
      c.last_activity = Clock::now();
      return true;
    case Sent::Kind::kFull:
      return false;
    case Sent::Kind::kFailed:
      Close(c, CloseReason::kError, sent.why.c_str());
      return false;
    case Sent::Kind::kHeld:
      c.held = true;
      c.wake = sent.until;
      if (sent.until == Clock::time_point::max()) {
        // Held for good: nothing will be answered, so nothing read is kept (see Read).
        c.requests.clear();
        Note(c, "%s", sent.why.c_str());
        Report(c, "stalled").Number("sent", c.content_sent).Text("reason", sent.why);
      }
      return false;
    case Sent::Kind::kCut:
      Report(c, "cut").Number("sent", c.content_sent).Text("reason", sent.why);
      Finish(c, CloseReason::kCut, sent.why.c_str());
      return false;
  }
  return false;
}

// False when nothing more can be written now.
bool SendControl(Connection& c) {
  const std::string_view rest = std::string_view(c.control).substr(c.control_sent);
  const Sent sent = c.send->Control(c.fd, rest);
  if (!Wrote(c, sent)) return false;
  c.control_sent += static_cast<std::size_t>(sent.bytes);
  if (c.control_sent == c.control.size()) {
    c.control.clear();
    c.control_sent = 0;
  }
  return true;
}

// Writes what the socket takes of the current block; false when nothing more can go now.
bool SendContent(Connection& c) {
  const Sent sent = c.send->Content(c.fd, *c.file, c.block_offset, c.block_left);
  if (!Wrote(c, sent)) return false;
  c.block_offset += sent.bytes;
  c.block_left -= sent.bytes;
  c.content_sent += sent.bytes;
  c.shared.metrics.content_bytes_sent += static_cast<std::uint64_t>(sent.bytes);
  if (c.block_left == 0) {
    if (c.next_offset == c.file->size) c.content_end_read = c.reads;
    Report(c, "content").Number("offset", c.block_offset).Number("sent", c.content_sent);
    Transition(c, Phase::kTalking);
  }
  return true;
}

void Write(Connection& c) {
  while (!c.closed()) {
    const Rules& rules = RulesOf(c.phase);
    if (rules.sends_control && !c.control.empty()) {
      if (!SendControl(c)) return;
    } else if (rules.sends_content && c.block_left > 0 && !c.held) {
      if (!SendContent(c)) return;
    } else {
      return;
    }
  }
}

void StartBlock(Connection& c) {
  const std::int64_t size = c.file->size;
  if (c.block_size == 0) {
    const std::int64_t round_trip = RoundTripMicroseconds(c.fd);
    c.block_size = BlockSizeFor(c.shared.options, size, round_trip);
    Note(c, "blocks of %lld bytes (round trip %lld us)", static_cast<long long>(c.block_size),
         static_cast<long long>(round_trip));
    Report(c, "blocks").Number("size", c.block_size).Number("round_trip_us", round_trip);
  }
  const std::int64_t block = c.block_size;
  std::int64_t length = std::min(block, size - c.next_offset);
  if (c.send->MergesBlocks() && !c.requests.empty() &&
      c.requests.front().request.kind == RequestKind::kReady && c.next_offset + length < size) {
    c.requests.pop_front();
    length += std::min(block, size - c.next_offset - length);
  }
  // The client takes an arrival that starts like a control message for one. Where the next
  // block would start so, move the boundary by a byte: the control prefixes all end in "-",
  // which none of their other letters is, so a shifted block cannot start like one again.
  const std::int64_t end = c.next_offset + length;
  char head[kAnnouncementPrefix.size()];
  if (end < size) {
    const ssize_t got = ::pread(c.file->fd, head, sizeof head, end);
    if (got < 0) Failed("pread");  // then the block cannot be sent either, and says so
    const std::string_view next(head, got == sizeof head ? sizeof head : 0);
    if (next == kAnnouncementPrefix || next == kSizePrefix || next == kCompletionPrefix) {
      length += length > 1 ? -1 : 1;
    }
  }
  c.block_offset = c.next_offset;
  c.block_left = length;
  c.send->BlockStarts(length);
  c.next_offset += length;
  Transition(c, Phase::kSending);
}

// The next block, or the way to "DONE-" once the content is exhausted.
void Advance(Connection& c, std::uint64_t read) {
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
void Settle(Connection& c, Clock::time_point now) {
  const std::optional<int> unsent = UnsentBytes(c.fd);
  if (!unsent) {
    Failed("SIOCOUTQ");  // "DONE-" goes now, as it would with nothing unsent
  } else if (*unsent > 0) {
    c.wake = now + kCompletionPoll;
    return;
  }
  c.control = Encode(c, kCompletionPrefix);
  Transition(c, Phase::kDone);
  ++c.shared.metrics.downloads_completed;
  Note(c, "complete, %lld content bytes sent", static_cast<long long>(c.content_sent));
  Report(c, "complete").Number("sent", c.content_sent);
  Write(c);
}

void Answer(Connection& c, const Request& request, std::uint64_t read) {
  switch (request.kind) {
    case RequestKind::kSize:
      c.control = Encode(c, std::string(kSizePrefix) + std::to_string(c.file->size));
      return;
    case RequestKind::kResume:
      if (request.offset > c.file->size) {
        Close(c, CloseReason::kBadInput, "bad input: resume past the end");
        return;
      }
      Note(c, "resume from %lld", static_cast<long long>(request.offset));
      Report(c, "resume").Number("offset", request.offset);
      ++c.shared.metrics.downloads_resumed;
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
        ++c.shared.metrics.downloads_started;
      }
      Advance(c, read);
      return;
  }
}

// Takes queued requests one at a time, each once the answer to the one before is written.
void Serve(Connection& c) {
  while (RulesOf(c.phase).answers && OutputIdle(c) && !c.requests.empty()) {
    const auto [request, read] = c.requests.front();
    c.requests.pop_front();
    Answer(c, request, read);
    if (c.closed()) return;
    Write(c);
  }
}

void Read(Connection& c) {
  char buffer[kReadChunk];
  const ssize_t got = ::recv(c.fd, buffer, sizeof buffer, 0);
  if (got == 0) {
    // A connection the server was ending counts under the reason it ended it for.
    CloseReason reason = RulesOf(c.phase).client_close.value_or(c.linger_reason);
    // A client may leave as soon as it holds the last byte, without waiting for "DONE-".
    const char* detail = "closed by the client";
    if (reason == CloseReason::kClient && ContentSent(c)) {
      reason = CloseReason::kDone;
      ++c.shared.metrics.downloads_completed;
      detail = "complete, closed by the client after the last byte";
      Report(c, "complete").Number("sent", c.content_sent);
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
  if (!RulesOf(c.phase).keeps_input) return;
  std::vector<Request> requests;
  std::string reason;
  if (!c.reader.Feed(std::string_view(buffer, static_cast<std::size_t>(got)), requests, reason)) {
    const std::string why = "bad input: " + reason;
    Close(c, CloseReason::kBadInput, why.c_str());
    return;
  }
  // Output held for good (a stall of the test build): a client answering each arrival may have
  // sent more requests than a queue holds, and its leaving must still be seen.
  if (HeldForGood(c)) return;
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

void Open(Connection& c) {
  ++c.shared.metrics.connections_open;
  // The download is a ping-pong of small messages and blocks: never hold a write back.
  const int on = 1;
  if (::setsockopt(c.fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) != 0) Failed("TCP_NODELAY");
  c.control = Encode(c, std::string(kAnnouncementPrefix) + c.file->id);
  Note(c, "connected, %lld bytes, id %s", static_cast<long long>(c.file->size), c.file->id.c_str());
  Report(c, "connected").Text("peer", c.peer);
  Report(c, "announced").Text("id", c.file->id).Number("size", c.file->size);
  Write(c);
}

void OnTimer(Connection& c) {
  const Clock::time_point now = Clock::now();
  if (now >= c.wake) {
    c.wake = Clock::time_point::max();
    switch (RulesOf(c.phase).at_wake) {
      case AtWake::kNothing:
        break;
      case AtWake::kWrite:
        c.held = false;
        Write(c);
        break;
      case AtWake::kSettle:
        Settle(c, now);
        break;
      case AtWake::kClose:
        Close(c, c.linger_reason, "closed after lingering");
        return;
    }
  }
  const int idle = c.shared.options.idle_timeout_seconds;
  if (!c.closed() && idle > 0 && now - c.last_activity >= std::chrono::seconds(idle)) {
    Close(c, CloseReason::kIdle, "idle");
  }
}

}  // namespace

const char* PhaseName(Phase phase) {
  return RulesOf(phase).name;
}

void Step(Connection& c, Event event) {
  if (c.closed()) return;
  switch (event) {
    case Event::kOpened:
      Open(c);
      break;
    case Event::kReadable:
      Read(c);
      break;
    case Event::kWritable:
      Write(c);
      break;
    case Event::kTimer:
      OnTimer(c);
      break;
    case Event::kDrainOver:
      if (c.phase != Phase::kLingering) Finish(c, CloseReason::kDrained, "drained");
      break;
    case Event::kUnwatchable:
      Close(c, CloseReason::kError, "cannot watch its socket");
      return;
    case Event::kStop:
      // The server is going: only the events say so, one line each.
      Close(c, CloseReason::kStopped, "stopped", false);
      return;
  }
  if (!c.closed()) Serve(c);
}

Wants WantsOf(const Connection& c) {
  Wants wants;
  if (c.closed()) return wants;
  const Rules& rules = RulesOf(c.phase);
  // A lingering connection is read only to see the client close; it keeps nothing.
  wants.read = !rules.keeps_input || c.requests.size() < kMaxQueuedRequests;
  wants.write = (rules.sends_control && !c.control.empty()) ||
                (rules.sends_content && c.block_left > 0 && !c.held);
  wants.at = c.wake;
  if (c.shared.options.idle_timeout_seconds > 0) {
    wants.at = std::min(
        wants.at, c.last_activity + std::chrono::seconds(c.shared.options.idle_timeout_seconds));
  }
  return wants;
}

}  // namespace tolvane::patchd
