#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <vector>

namespace tolvane {

// How many "REDY-" to keep in flight on one connection, so that the link's bandwidth-delay product
// of content is always on its way instead of one block per round trip, whatever the block size.
//
// The server's block size is not announced, so the first content request goes out alone and its
// answer is measured: once nothing more has arrived for a little over a round trip, what came is
// one block. So that the link does not idle while that quiet is waited out, a few more requests
// go out in each silence, as soon as their answers can no longer arrive before a quiet would end.
// If anything arrives before it does (a further flight of the first block, or an answer sooner
// than measured), the next silence sends a few more, as long as every request out would be
// answered were a block the least it can be. At the first quiet, everything asked for before the
// latest of those requests has come: the block is what came, shared by the requests it answers,
// and at least what came before each batch of them. Behind a balancer, whose blocks are large,
// the arrivals come as one stream for longer than a round trip: the sender's congestion window
// then covers the link, and a silence after the stream as short as an idle gap in the window ends
// the measurement, without waiting out the quiet.
//
// From then on the window counts bytes: every request stands for a block's worth, and requests
// are sent while the bytes asked for and not yet received are below the window. The window starts
// small, grows by twice every byte that arrives, and is bounded by a few round trips of the rate
// measured and by kMaxInFlight. A server whose blocks vary (one that sends what a non-blocking
// send took) is noticed by what came not being a whole number of blocks; the block is then their
// mean, raised whenever more came than requests sent a round trip ago could have brought, and the
// last requests ask for more than the rest seems to need. Requests after the end only bring
// "DONE-", so asking too much costs nothing but those. A mean taken too large makes every request
// seem to owe more than it does, and the window stalls: a silence between arrivals shorter than a
// round trip, when no request went a round trip before it and one its end answers, means that the
// server had answered every request that reached it; the mean is then at most what came, shared by
// them. Before blocks are known to vary or not, less than that lets the requests out drain, and
// the quiet tells drops (which would otherwise go on answered one a round trip behind the
// requests counted as out) from blocks that vary.
//
// Each request is a send of its own, paced: one a millisecond at first, so that a server that
// takes one read as one message, reading promptly, sees them apart. A quiet while bytes are still
// owed means requests went unanswered (a server that drops glued requests, or answers one per
// read): with blocks of one size, the shortfall is what was dropped. Answers overdue while the
// requests keep coming mean the same once blocks are known to be of one size; before, the window
// lets the requests out drain, and the quiet tells. Those are asked for again,
// and the pacing doubles, down to kWidestGapMs or half a round trip; beyond that the connection
// falls back to one block at a time. If their answers come after all (a loss held them), the
// widening is undone. While the pace alone holds the delivery back and nothing was ever dropped
// at the next faster pace, the pacing tightens, up to a burst of 64 a millisecond.
//
// Pure: driven by the caller's millisecond clock and the byte counts of the arrivals.
class RequestWindow {
 public:
  static constexpr std::int64_t kInitialWindow = 64 * 1024;
  // The most content asked for and not yet received, by the block as measured: 1 Gbit/s at 500 ms.
  // What the receive buffer cannot take waits in the server's send queue and the network; the
  // server's memory, not ours, holds it.
  static constexpr std::int64_t kMaxInFlight = 64 * 1024 * 1024;
  static constexpr std::int64_t kMaxRequests = 16 * 1024;
  // Requests sent ahead while the block is measured, in all; with the first request, their blocks
  // stay within kProbeBound even at 1 MiB.
  static constexpr std::int64_t kProbeRequests = 3;
  static constexpr std::int64_t kProbeBound = 4 * 1024 * 1024;
  // Pace levels: a gap of 2^level ms between requests when level >= 0, else 2^-level requests in
  // each millisecond.
  static constexpr int kFirstPace = 0;
  static constexpr int kFastestPace = -6;
  static constexpr std::int64_t kWidestGapMs = 64;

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
  int pace() const { return pace_.level; }
  bool blocks_vary() const { return transfer_.varies; }

 private:
  std::int64_t QuietMs() const;
  std::int64_t IdleGapMs() const;
  std::optional<std::int64_t> StreamQuietAt() const;
  std::int64_t StreamAnswered() const;
  std::int64_t NextBlockEnd() const;
  std::int64_t StallMs() const;
  std::int64_t Owed() const;
  std::int64_t RequestsNeeded() const;
  int Fill(std::int64_t now_ms);
  std::int64_t AnswerDelayMs() const;
  std::int64_t LeastBlock(std::int64_t answered) const;
  std::int64_t ProbeBatch() const;
  int QuietEnded(std::int64_t now_ms);
  int OpenWindow(std::int64_t now_ms, std::int64_t block, std::int64_t answered);
  int WindowQuiet(std::int64_t now_ms);
  std::optional<std::int64_t> OverdueAt(std::size_t index) const;
  std::optional<std::int64_t> WindowQuietAt() const;
  bool Dropped(std::int64_t now_ms, std::int64_t requests, std::int64_t sent_ms);
  void Idled(std::int64_t now_ms, std::int64_t gap_ms, std::int64_t bytes);
  void Recount(std::int64_t now_ms);
  void MeasureRate(std::int64_t now_ms);
  int SendPaced(std::int64_t now_ms, std::int64_t wanted);
  std::int64_t PaceAllows(std::int64_t now_ms) const;
  std::int64_t PaceDue() const;
  void MaybeTighten(std::int64_t now_ms, bool held_back);

  // The connection's round trips, as measured so far: a new transfer on it keeps them.
  struct RoundTrip {
    std::optional<std::int64_t> size_sent_ms;
    std::int64_t rtt_ms = 0;
    std::int64_t rtt_min_ms = -1;  // the quickest answer seen, -1 before any
  };
  // How the connection's server takes requests sent apart: kept by a new transfer too.
  struct Pace {
    int level = kFirstPace;
    int fastest = kFastestPace;  // requests at the next faster pace were dropped
    std::optional<std::int64_t> last_ms;
    std::int64_t in_last_ms = 0;  // requests sent in that millisecond
    // The latest widening for drops, undone if the requests written off are answered after all.
    std::optional<int> undo_level;
    int undo_fastest = kFastestPace;
    std::int64_t changed_ms = 0;
  };
  // One transfer, from its first content request: Started begins a fresh one.
  struct Transfer {
    Mode mode = Mode::kIdle;
    std::int64_t started_ms = 0;
    std::int64_t remaining = 0;  // content to come after the first request went out
    std::int64_t received = 0;   // content received since then
    std::int64_t last_event_ms = 0;
    // While measuring: the requests sent ahead, those of them not yet out for the pace, the latest
    // batch of them, and the least a block can be by what came before each batch.
    std::int64_t probe_sent = 0;
    std::int64_t probe_queued = 0;
    std::int64_t batch = 0;
    std::int64_t batch_ms = 0;
    bool batch_in_silence = false;  // nothing has come since the latest batch went
    std::int64_t block_least = 0;
    // When each request ahead went, and when the arrivals began to come without a silence that
    // would mean an idle server (-1 before the first).
    std::vector<std::int64_t> probe_times;
    std::int64_t stream_from_ms = -1;
    // Window mode: the block (the mean block when they vary), the window, the requests after the
    // first that are counted as asked for, and those written off as dropped.
    std::int64_t block = 0;
    bool varies = false;
    // A quiet found what came to be whole blocks, over two answers or more.
    bool fixed = false;
    // Answers are overdue before either is known: nothing more is asked for until a quiet tells.
    bool draining = false;
    std::int64_t window = 0;
    std::int64_t sent = 0;
    std::int64_t written_off = 0;
    std::int64_t last_send_ms = 0;
    // Every request after the first that went out, and when each of those still young did: an
    // older one may have been answered by now.
    std::int64_t sent_total = 0;
    std::deque<std::int64_t> young;
    // When each request after the first went out, over the last two round trips.
    std::deque<std::int64_t> sends;
    // When each request counted as asked for and not yet answered went out, oldest first.
    std::deque<std::int64_t> sent_at;
    // The best delivery seen over a round trip, in bytes per millisecond.
    std::int64_t rate_mark_ms = 0;
    std::int64_t rate_mark_bytes = 0;
    std::int64_t bytes_per_ms = 0;
    // One block at a time: the next request goes when this much content is in.
    std::int64_t single_until = 0;
  };

  RoundTrip trip_;
  Pace pace_;
  Transfer transfer_;
};

}  // namespace tolvane
