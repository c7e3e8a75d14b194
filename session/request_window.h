#pragma once

#include <cstdint>
#include <deque>
#include <optional>

namespace tolvane {

// How many "REDY-" to keep in flight on one connection, so that about a round trip's worth of
// content is always on its way instead of one block per round trip.
//
// The server's block size is not announced, so the first content request goes out alone and its
// answer is measured: once nothing more has arrived for a little over a round trip, what came is
// one block. So that the link does not idle while that quiet is waited out, a few more requests
// go out in each silence, as soon as their answers can no longer arrive before a quiet would end.
// If anything arrives before it does (a further flight of the first block, or an answer sooner
// than measured), the next silence sends a few more, as long as every request out would be
// answered were a block the least it can be. At the first quiet, everything asked for before the
// latest of those requests has come: the block is what came, shared by the requests it answers,
// and at least what came before each batch of them. From then on every request stands for one
// such block, and requests are sent while the bytes asked for and not yet received are below the
// window. The window starts small and grows by every byte that arrives, up to a bound that keeps
// the server's queue to a few MiB. Never more requests go out than the rest of the content needs,
// but for those sent before the block was known; once the last byte is in, nothing is asked for.
//
// A server that answers one request at a time, or drops requests that reach it glued together,
// leaves requests unanswered: when nothing arrives for longer than the measured round trips allow
// while an answer is owed, or the oldest request waits longer than the round trip and the window
// ahead of it take, the connection falls back to one block at a time, and a request unanswered
// that long is asked again.
//
// Pure: driven by the caller's millisecond clock and the byte counts of the arrivals.
class RequestWindow {
 public:
  static constexpr std::int64_t kInitialWindow = 64 * 1024;
  static constexpr std::int64_t kMaxWindow = 4 * 1024 * 1024;
  static constexpr std::int64_t kMaxRequests = 1024;
  // Requests sent ahead in one silence while the block is measured, and in all: with the first
  // request, their blocks stay within kMaxWindow even at 1 MiB.
  static constexpr std::int64_t kProbeRequests = 3;

  enum class Mode { kIdle, kProbing, kWindow, kSingle };

  // A new connection: nothing is known about it.
  void Reset();

  // The size request went out, and its answer came: one round trip with nothing else queued.
  void SizeRequested(std::int64_t now_ms);
  void SizeAnswered(std::int64_t now_ms);

  // The first content request ("REDY-" or "RESM-") went out; `remaining` bytes of content are
  // still to come on this connection.
  void Started(std::int64_t now_ms, std::int64_t remaining);

  // Content of `bytes` arrived, in order. The result is the number of "REDY-" to send now.
  int OnContent(std::int64_t now_ms, std::int64_t bytes);

  // When OnTimer is next due, if at all.
  std::optional<std::int64_t> Deadline() const;
  // The deadline passed: the number of "REDY-" to send now.
  int OnTimer(std::int64_t now_ms);

  Mode mode() const { return transfer_.mode; }
  std::int64_t block() const { return transfer_.block; }
  std::int64_t window() const { return transfer_.window; }
  std::int64_t rtt() const { return trip_.rtt_ms; }

 private:
  std::int64_t QuietMs() const;
  std::int64_t NextBlockEnd() const;
  std::int64_t StallMs() const;
  std::int64_t RequestsNeeded() const;
  std::int64_t RequestsAnswered() const;
  int Fill(std::int64_t now_ms);
  std::int64_t AnswerDelayMs() const;
  std::int64_t LeastBlock(std::int64_t answered) const;
  std::int64_t ProbeBatch() const;
  int QuietEnded(std::int64_t now_ms);
  int OpenWindow(std::int64_t now_ms, std::int64_t block, std::int64_t pending);
  void MeasureRate(std::int64_t now_ms);

  // The connection's round trips, as measured so far: a new transfer on it keeps them.
  struct RoundTrip {
    std::optional<std::int64_t> size_sent_ms;
    std::int64_t rtt_ms = 0;
    std::int64_t rtt_min_ms = -1;  // the quickest answer seen, -1 before any
  };
  // One transfer, from its first content request: Started begins a fresh one.
  struct Transfer {
    Mode mode = Mode::kIdle;
    std::int64_t started_ms = 0;
    std::int64_t remaining = 0;  // content to come after the first request went out
    std::int64_t received = 0;   // content received since then
    std::int64_t last_event_ms = 0;
    // While measuring: the requests sent ahead, the latest batch of them, and the least a block
    // can be by what came before each batch.
    std::int64_t probe_sent = 0;
    std::int64_t batch = 0;
    std::int64_t batch_ms = 0;
    bool batch_in_silence = false;  // nothing has come since the latest batch went
    std::int64_t block_least = 0;
    // Window mode: the measured block, the window, and the requests sent after the first.
    std::int64_t block = 0;
    std::int64_t window = 0;
    std::int64_t sent = 0;
    std::deque<std::int64_t> sent_at;  // when each unanswered one of them went out
    // The best delivery seen over a round trip, in bytes per millisecond.
    std::int64_t rate_mark_ms = 0;
    std::int64_t rate_mark_bytes = 0;
    std::int64_t bytes_per_ms = 0;
    // One block at a time: the next request goes when this much content is in.
    std::int64_t single_until = 0;
  };

  RoundTrip trip_;
  Transfer transfer_;
};

}  // namespace tolvane
