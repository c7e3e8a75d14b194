#include "session/request_window.h"

#include <algorithm>

namespace tolvane {
namespace {

// A little over a round trip: a server that is still in slow start sends a block in flights a
// round trip apart, and the gap between two of them must not pass for the end of the block.
constexpr std::int64_t kQuietMarginMs = 5;
// Once requests are in flight, a quiet counts as unanswered requests a little later still: a
// server busy with another client, a small loss. A longer one (a retransmission timeout) may pass
// for drops; the requests asked again then only ask for more, and the widening is undone.
constexpr std::int64_t kDropMarginMs = 25;
// One block at a time, a block that does not end where one was expected is waited out this long
// beyond the round trips, and still well before the watchdog gives up on the connection.
constexpr std::int64_t kStallMarginMs = 200;
constexpr std::int64_t kLongestStallMs = 1500;
// A pacing gap of this much is always tried before falling back, however short the round trip.
constexpr std::int64_t kGapAlwaysTriedMs = 4;
// Arrivals this far apart, or a quarter of a round trip, mean that the server had nothing to send.
constexpr std::int64_t kIdleGapMs = 10;

std::int64_t CeilDiv(std::int64_t a, std::int64_t b) {
  return (a + b - 1) / b;
}

}  // namespace

void RequestWindow::Reset() {
  *this = RequestWindow{};
}

void RequestWindow::SizeRequested(std::int64_t now_ms) {
  trip_.size_sent_ms = now_ms;
}

void RequestWindow::SizeAnswered(std::int64_t now_ms) {
  if (trip_.size_sent_ms) {
    const std::int64_t rtt = now_ms - *trip_.size_sent_ms;
    trip_.rtt_ms = std::max(trip_.rtt_ms, rtt);
    trip_.rtt_min_ms = trip_.rtt_min_ms < 0 ? rtt : std::min(trip_.rtt_min_ms, rtt);
  }
  trip_.size_sent_ms.reset();
}

void RequestWindow::Started(std::int64_t now_ms, std::int64_t remaining) {
  transfer_ = Transfer{};
  transfer_.mode = Mode::kProbing;
  transfer_.started_ms = now_ms;
  transfer_.last_event_ms = now_ms;
  transfer_.remaining = std::max<std::int64_t>(0, remaining);
}

int RequestWindow::OnContent(std::int64_t now_ms, std::int64_t bytes) {
  const bool first = transfer_.received == 0;
  transfer_.received += bytes;
  switch (transfer_.mode) {
    case Mode::kProbing: {
      const std::int64_t gap = first ? 0 : now_ms - transfer_.last_event_ms;
      transfer_.last_event_ms = now_ms;
      if (first) {
        const std::int64_t rtt = now_ms - transfer_.started_ms;
        trip_.rtt_ms = std::max(trip_.rtt_ms, rtt);
        trip_.rtt_min_ms = trip_.rtt_min_ms < 0 ? rtt : std::min(trip_.rtt_min_ms, rtt);
      }
      if (transfer_.received >= transfer_.remaining) {
        // All of it came in the first answers: nothing is left to ask for.
        transfer_.mode = Mode::kSingle;
        transfer_.probe_queued = 0;
        return 0;
      }
      if (transfer_.probe_sent == 0) transfer_.block_least = transfer_.received;
      if (first || gap >= IdleGapMs()) transfer_.stream_from_ms = now_ms;
      // After a quiet, this is an answer to the requests sent last, and everything asked for
      // before them had come.
      if (gap >= QuietMs()) {
        transfer_.received -= bytes;
        int count = QuietEnded(now_ms);
        return count + OnContent(now_ms, bytes);
      }
      // A further flight of what was asked for before, or an answer sooner than measured: the
      // two cannot be told apart, and only a quiet tells what a block is.
      transfer_.batch_in_silence = false;
      return SendPaced(now_ms, transfer_.probe_queued);
    }
    case Mode::kWindow: {
      if (!transfer_.fixed) Idled(now_ms, now_ms - transfer_.last_event_ms, bytes);
      transfer_.last_event_ms = now_ms;
      MeasureRate(now_ms);
      std::int64_t bound = kMaxInFlight;
      // A few round trips of what the link delivers: room to grow while it speeds up, and
      // requests never wait at the server for long.
      if (transfer_.bytes_per_ms > 0) {
        bound = std::min(
            bound, std::max(kInitialWindow,
                            4 * transfer_.bytes_per_ms * std::max<std::int64_t>(trip_.rtt_ms, 1) +
                                2 * transfer_.block));
      }
      // Growing by twice what arrives, it stays ahead of the sender's congestion window in slow
      // start, which would not grow while the requests were what held the link back.
      transfer_.window = std::min(bound, transfer_.window + 2 * bytes);
      Recount(now_ms);
      if (transfer_.received >= transfer_.remaining) return 0;
      return Fill(now_ms);
    }
    case Mode::kSingle:
      transfer_.last_event_ms = now_ms;
      if (transfer_.received >= transfer_.remaining) return 0;
      if (transfer_.block == 0) return 1;
      // One block at a time: the next request when this one's answer is complete, so that a
      // block split over two arrivals does not bring two requests the server reads as one.
      if (transfer_.received < transfer_.single_until) return 0;
      transfer_.single_until = NextBlockEnd();
      return 1;
    case Mode::kIdle:
      break;
  }
  return 1;
}

void RequestWindow::MeasureRate(std::int64_t now_ms) {
  const std::int64_t span = now_ms - transfer_.rate_mark_ms;
  if (transfer_.rate_mark_ms == 0 || span > 4 * std::max<std::int64_t>(trip_.rtt_ms, 10)) {
    // The first arrival, or after a pause: start a new span.
    transfer_.rate_mark_ms = now_ms;
    transfer_.rate_mark_bytes = transfer_.received;
    return;
  }
  if (span >= std::max<std::int64_t>(trip_.rtt_ms, 10)) {
    transfer_.bytes_per_ms =
        std::max(transfer_.bytes_per_ms, (transfer_.received - transfer_.rate_mark_bytes) / span);
    transfer_.rate_mark_ms = now_ms;
    transfer_.rate_mark_bytes = transfer_.received;
  }
}

// Nothing came for a while before these `bytes`: if the server had been sending, they would have
// come sooner, so it had answered every request that reached it, and those sent a round trip ago
// had reached it. What came before is all their answers: blocks that are not whole there vary, and
// their mean is at most its share. A window that stalls because the block was taken too large
// finds it here, long before its answers would be overdue.
void RequestWindow::Idled(std::int64_t now_ms, std::int64_t gap_ms, std::int64_t bytes) {
  Transfer& t = transfer_;
  // A longer silence is a quiet's to judge.
  if (gap_ms < IdleGapMs() || gap_ms > trip_.rtt_ms) {
    return;
  }
  // A request that reached the server while nothing came would have been answered at once: if one
  // went at such a time, the server was holding what it had (a congestion window, a split write).
  const std::int64_t margin = kQuietMarginMs + trip_.rtt_ms / 16;
  const std::int64_t idle_from =
      now_ms - gap_ms - std::max<std::int64_t>(trip_.rtt_min_ms, 0) + margin;
  const std::int64_t idle_to = now_ms - trip_.rtt_ms - margin;
  if (idle_from > idle_to) return;
  // And what comes now answers a request that reached it in the quiet.
  const std::int64_t answer_from = now_ms - trip_.rtt_ms - margin;
  const std::int64_t answer_to = now_ms - std::max<std::int64_t>(trip_.rtt_min_ms, 0) + margin;
  std::int64_t later = 0;
  bool answers = false;
  for (const std::int64_t at : t.sends) {
    if (at >= idle_from && at <= idle_to) return;
    if (at > idle_to) ++later;
    answers = answers || (at >= answer_from && at <= answer_to);
  }
  if (!answers) return;
  // Every request sent before reached it and was answered with what came before this arrival.
  const std::int64_t answered = 1 + t.sent_total - later;
  const std::int64_t before = t.received - bytes;
  if (before >= answered * t.block) return;
  if (!t.varies) {
    // Whole blocks: requests were dropped, and may go on being answered one a round trip behind
    // the ones counted as out, never overdue. Not whole: blocks vary, unless the server held part
    // of one back (slow start, a split write), which looks the same from here. Either way nothing
    // more is asked for until a quiet tells.
    t.draining = true;
    return;
  }
  // Blocks that vary, their mean taken too large: every request counted at it owes less.
  t.block = std::max<std::int64_t>(1, before / answered);
}

// What came, against the requests that could have brought it.
void RequestWindow::Recount(std::int64_t now_ms) {
  Transfer& t = transfer_;
  const std::int64_t delay = AnswerDelayMs();
  while (!t.young.empty() && t.young.front() <= now_ms - delay) t.young.pop_front();
  // Only requests older than an answer takes can have been answered: if what came is more than
  // they bring at this block, blocks are larger than that.
  const std::int64_t old = t.sent_total - static_cast<std::int64_t>(t.young.size());
  const std::int64_t least = t.received / (1 + old);
  if (least > t.block) {
    t.block = least;
    t.varies = true;
    t.draining = false;
  }
  // More came than was counted as asked for: requests written off as dropped were answered after
  // all, later than a quiet allowed. They were not dropped, so the pace they widened returns.
  const std::int64_t answered = std::max<std::int64_t>(0, t.received / t.block - 1);
  while (static_cast<std::int64_t>(t.sent_at.size()) >
         std::max<std::int64_t>(0, t.sent - answered)) {
    t.sent_at.pop_front();
  }
  const std::int64_t over = t.received - (1 + t.sent) * t.block;
  if (over > 0 && t.written_off > 0) {
    const std::int64_t back = std::min(t.written_off, CeilDiv(over, t.block));
    t.sent += back;
    t.written_off -= back;
    if (pace_.undo_level) {
      pace_.level = *pace_.undo_level;
      pace_.fastest = pace_.undo_fastest;
      pace_.undo_level.reset();
    }
  }
}

std::optional<std::int64_t> RequestWindow::Deadline() const {
  const Transfer& t = transfer_;
  if (t.received >= t.remaining) return std::nullopt;  // nothing is left to ask for
  switch (t.mode) {
    case Mode::kProbing: {
      if (t.received == 0) return std::nullopt;  // the first answer is the watchdog's business
      std::int64_t due = t.last_event_ms + QuietMs();
      // Requests ahead go when their answers can no longer arrive within the quiet, so that the
      // link does not idle while it is waited out.
      if (!t.batch_in_silence && ProbeBatch() > 0) {
        due = t.last_event_ms + QuietMs() - AnswerDelayMs();
      } else if (t.batch_in_silence) {
        due = std::max(t.batch_ms + AnswerDelayMs(), due);
      }
      if (t.probe_queued > 0) due = std::min(due, PaceDue());
      if (const std::optional<std::int64_t> stream_quiet = StreamQuietAt()) {
        due = std::min(due, *stream_quiet);
      }
      return due;
    }
    case Mode::kWindow: {
      std::optional<std::int64_t> due = WindowQuietAt();
      if (const std::optional<std::int64_t> overdue = OverdueAt(0)) {
        due = due ? std::min(*due, *overdue) : *overdue;
      }
      // The window has room the pace holds back.
      const std::int64_t outstanding = 1 + t.sent - t.received / t.block;
      if (!t.draining && t.sent < RequestsNeeded() && outstanding < kMaxRequests &&
          std::min((1 + t.sent) * t.block, t.remaining) - t.received < t.window) {
        due = due ? std::min(*due, PaceDue()) : PaceDue();
      }
      return due;
    }
    case Mode::kSingle:
      return t.last_event_ms + StallMs();
    case Mode::kIdle:
      break;
  }
  return std::nullopt;
}

int RequestWindow::OnTimer(std::int64_t now_ms) {
  const std::optional<std::int64_t> due = Deadline();
  if (!due || now_ms < *due) return 0;
  Transfer& t = transfer_;
  switch (t.mode) {
    case Mode::kProbing: {
      if (const std::optional<std::int64_t> stream_quiet = StreamQuietAt();
          stream_quiet && now_ms >= *stream_quiet) {
        const std::int64_t answered = StreamAnswered();
        return OpenWindow(now_ms, LeastBlock(answered), answered);
      }
      if (t.probe_queued > 0 && PaceAllows(now_ms) > 0) return SendPaced(now_ms, t.probe_queued);
      // The quiet that measures the first block runs from its last arrival.
      if (now_ms < t.last_event_ms + QuietMs() - AnswerDelayMs()) return 0;
      if (!t.batch_in_silence) {
        const std::int64_t count = ProbeBatch();
        if (count > 0) {
          t.block_least = LeastBlock(t.probe_sent);
          t.probe_sent += count;
          t.probe_queued += count;
          t.batch = count;
          t.batch_ms = now_ms;
          t.batch_in_silence = true;
          return SendPaced(now_ms, t.probe_queued);
        }
      }
      if (now_ms < std::max(t.batch_in_silence ? t.batch_ms + AnswerDelayMs() : 0,
                            t.last_event_ms + QuietMs())) {
        return 0;
      }
      return QuietEnded(now_ms);
    }
    case Mode::kWindow: {
      const std::optional<std::int64_t> quiet = WindowQuietAt();
      if (quiet && now_ms >= *quiet) return WindowQuiet(now_ms);
      // Answers keep coming, but not to these: a server that takes one request per read answers
      // one and drops the rest.
      std::size_t overdue = 0;
      while (OverdueAt(overdue).value_or(now_ms + 1) <= now_ms) ++overdue;
      if (overdue > 0 && !t.fixed) {
        t.draining = true;
      } else if (overdue > 0) {
        const std::int64_t newest = t.sent_at[overdue - 1];
        t.sent_at.erase(t.sent_at.begin(),
                        t.sent_at.begin() + static_cast<std::ptrdiff_t>(overdue));
        if (!Dropped(now_ms, static_cast<std::int64_t>(overdue), newest)) {
          t.mode = Mode::kSingle;
          t.single_until = NextBlockEnd();
          t.last_event_ms = now_ms;
          return 1;
        }
      }
      return Fill(now_ms);
    }
    case Mode::kSingle:
      t.last_event_ms = now_ms;
      t.single_until = NextBlockEnd();
      return 1;
    case Mode::kIdle:
      break;
  }
  return 0;
}

// The soonest an answer to the requests sent ahead can arrive: a round trip after they went,
// less a little for a first answer slowed by the server.
std::int64_t RequestWindow::AnswerDelayMs() const {
  const std::int64_t rtt = std::max<std::int64_t>(trip_.rtt_min_ms, 0);
  return rtt - rtt / 8;
}

// How many requests go ahead in this silence: while the block is not known, a block is taken to be
// its least, and a batch goes only when at that size every request out would be answered. About
// what the window would ask for, no more blocks than the content has, and a few in all, so that a
// server with large blocks never holds many of them.
std::int64_t RequestWindow::ProbeBatch() const {
  const std::int64_t least = LeastBlock(transfer_.probe_sent);
  if (least <= 0 || transfer_.received < (1 + transfer_.probe_sent) * least) return 0;
  return std::max<std::int64_t>(0,
                                std::min({kProbeRequests - transfer_.probe_sent,
                                          CeilDiv(std::max(kInitialWindow, 2 * least), least),
                                          CeilDiv(transfer_.remaining - transfer_.received, least),
                                          (kProbeBound - transfer_.probe_sent * least) / least}));
}

// What came answers the first request and `answered` more at most: a block is at least its share
// of it, and at least what came before each batch of requests ahead.
std::int64_t RequestWindow::LeastBlock(std::int64_t answered) const {
  return std::max(transfer_.block_least, transfer_.received / (1 + answered));
}

// Quiet: everything asked for before the latest requests ahead has come, so a server that
// pipelines answered each of those requests with one block.
int RequestWindow::QuietEnded(std::int64_t now_ms) {
  const std::int64_t pending = transfer_.batch_in_silence ? transfer_.batch : 0;
  const std::int64_t answered = transfer_.probe_sent - pending;
  return OpenWindow(now_ms, LeastBlock(answered), answered);
}

int RequestWindow::OpenWindow(std::int64_t now_ms, std::int64_t block, std::int64_t answered) {
  Transfer& t = transfer_;
  // Requests of the latest batch still held by the pace never go: the window asks from here.
  const std::int64_t out = t.probe_sent - t.probe_queued;
  t.probe_queued = 0;
  t.block = std::max<std::int64_t>(block, 1);
  t.mode = Mode::kWindow;
  t.last_event_ms = now_ms;
  t.sent = out;
  t.sent_total = out;
  t.young.assign(static_cast<std::size_t>(std::max<std::int64_t>(0, out - answered)), t.batch_ms);
  t.sent_at = t.young;
  if (t.received < t.remaining) {
    // Blocks of one size answer in whole blocks; what came is fewer of them than were answered
    // when some were dropped.
    const std::int64_t answers = 1 + std::min(answered, out);
    if (t.received % t.block != 0) {
      t.varies = true;
      t.block = std::max<std::int64_t>(1, t.received / answers);
    } else if (t.received >= answers * t.block) {
      t.fixed = answers >= 2;
    } else if (t.received < answers * t.block &&
               !Dropped(now_ms, answers - t.received / t.block, t.batch_ms)) {
      t.mode = Mode::kSingle;
      t.single_until = NextBlockEnd();
      return 1;
    }
  }
  // As large as what has come: it grows by twice every byte that arrives.
  t.window = std::min(kMaxInFlight, std::max({kInitialWindow, 2 * t.block, t.received}));
  return Fill(now_ms);
}

// When nothing having come means that every request out was answered or dropped.
std::optional<std::int64_t> RequestWindow::WindowQuietAt() const {
  if (!transfer_.draining && Owed() <= 0) return std::nullopt;
  return std::max(transfer_.last_event_ms, transfer_.last_send_ms) + QuietMs() + kDropMarginMs;
}

// When the request `index` places after the oldest unanswered one, if it is not answered by then,
// was dropped: it waits for a round trip and for the window ahead of it at the rate measured. Only
// blocks of one size tell which request an arrival answers.
std::optional<std::int64_t> RequestWindow::OverdueAt(std::size_t index) const {
  const Transfer& t = transfer_;
  if (t.varies || t.draining || t.bytes_per_ms <= 0 || index >= t.sent_at.size()) {
    return std::nullopt;
  }
  return t.sent_at[index] + QuietMs() + kDropMarginMs + t.window / t.bytes_per_ms;
}

// Nothing came for longer than the requests out can take: every one was answered or dropped.
int RequestWindow::WindowQuiet(std::int64_t now_ms) {
  Transfer& t = transfer_;
  t.last_event_ms = now_ms;
  t.sent_at.clear();
  t.draining = false;
  if (Owed() <= 0) {
    // Everything asked for came: whole blocks tell that they are of one size.
    if (!t.varies && t.received % t.block == 0) t.fixed = t.fixed || t.received >= 2 * t.block;
    return Fill(now_ms);
  }
  if (!t.varies && t.received % t.block == 0) {
    t.fixed = t.fixed || t.received >= 2 * t.block;
    if (!Dropped(now_ms, CeilDiv(Owed(), t.block), t.last_send_ms)) {
      t.mode = Mode::kSingle;
      t.single_until = NextBlockEnd();
      return 1;
    }
  } else {
    // Blocks vary and were smaller than taken: what came is their mean.
    t.varies = true;
    t.block = std::max<std::int64_t>(1, t.received / (1 + t.sent));
  }
  return Fill(now_ms);
}

// `requests` went unanswered, the latest of them sent at `sent_ms`: asked for again, and sent
// further apart from now on unless they went before the pace last changed. False when they are as
// far apart as pacing goes.
bool RequestWindow::Dropped(std::int64_t now_ms, std::int64_t requests, std::int64_t sent_ms) {
  transfer_.sent -= requests;
  transfer_.written_off += requests;
  if (sent_ms < pace_.changed_ms) return true;
  pace_.undo_level = pace_.level;
  pace_.undo_fastest = pace_.fastest;
  pace_.changed_ms = now_ms;
  ++pace_.level;
  pace_.fastest = std::max(pace_.fastest, pace_.level);
  const std::int64_t widest = std::min(kWidestGapMs, std::max(kGapAlwaysTriedMs, trip_.rtt_ms / 2));
  return pace_.level <= 0 || (std::int64_t{1} << pace_.level) <= widest;
}

// How many requests the pace lets go now.
std::int64_t RequestWindow::PaceAllows(std::int64_t now_ms) const {
  if (pace_.level >= 0) {
    return !pace_.last_ms || now_ms - *pace_.last_ms >= (std::int64_t{1} << pace_.level) ? 1 : 0;
  }
  const std::int64_t burst = std::int64_t{1} << -pace_.level;
  return pace_.last_ms && *pace_.last_ms == now_ms ? burst - pace_.in_last_ms : burst;
}

std::int64_t RequestWindow::PaceDue() const {
  if (!pace_.last_ms) return 0;
  return *pace_.last_ms + (pace_.level >= 0 ? std::int64_t{1} << pace_.level : 1);
}

int RequestWindow::SendPaced(std::int64_t now_ms, std::int64_t wanted) {
  const std::int64_t count = std::min(wanted, PaceAllows(now_ms));
  if (count <= 0) return 0;
  if (pace_.last_ms && *pace_.last_ms == now_ms) {
    pace_.in_last_ms += count;
  } else {
    pace_.last_ms = now_ms;
    pace_.in_last_ms = count;
  }
  if (transfer_.mode == Mode::kProbing) {
    transfer_.probe_queued -= count;
    transfer_.probe_times.insert(transfer_.probe_times.end(), static_cast<std::size_t>(count),
                                 now_ms);
  }
  std::deque<std::int64_t>& sends = transfer_.sends;
  while (!sends.empty() && sends.front() < now_ms - 2 * trip_.rtt_ms - kIdleGapMs)
    sends.pop_front();
  sends.insert(sends.end(), static_cast<std::size_t>(count), now_ms);
  return static_cast<int>(count);
}

// The pace is tightened, once a round trip at most, while it holds back requests the window wants
// and the link delivers about all that it lets through.
void RequestWindow::MaybeTighten(std::int64_t now_ms, bool held_back) {
  const Transfer& t = transfer_;
  const std::int64_t pace_rate =
      pace_.level >= 0 ? t.block / (std::int64_t{1} << pace_.level) : t.block << -pace_.level;
  if (!held_back || pace_.level <= pace_.fastest || 8 * t.bytes_per_ms < 7 * pace_rate) return;
  if (now_ms - pace_.changed_ms < std::max<std::int64_t>(trip_.rtt_ms, 10)) return;
  --pace_.level;
  pace_.changed_ms = now_ms;
  pace_.undo_level.reset();
}

// Every answer is one block, so blocks end at multiples of the block from the first byte asked
// for; the next request waits for the end of the block that is coming in.
std::int64_t RequestWindow::NextBlockEnd() const {
  return transfer_.block == 0 ? transfer_.received
                              : (transfer_.received / transfer_.block + 1) * transfer_.block;
}

std::int64_t RequestWindow::QuietMs() const {
  return trip_.rtt_ms + trip_.rtt_ms / 4 + kQuietMarginMs;
}

// Arrivals this far apart mean that the server had nothing to send, once its congestion window
// covers the link.
std::int64_t RequestWindow::IdleGapMs() const {
  return std::max<std::int64_t>(kIdleGapMs, trip_.rtt_ms / 4);
}

// When the measurement may end early: after a stream of arrivals for longer than a round trip, an
// idle gap; never when a request ahead went too near the stream's end to tell whether it was
// answered in it.
std::optional<std::int64_t> RequestWindow::StreamQuietAt() const {
  const Transfer& t = transfer_;
  if (t.stream_from_ms < 0 || t.last_event_ms - t.stream_from_ms <= trip_.rtt_ms + kQuietMarginMs ||
      StreamAnswered() < 0) {
    return std::nullopt;
  }
  return t.last_event_ms + IdleGapMs();
}

// The requests ahead that reached the server before it ran out of content to send, or -1 when one
// may or may not have: a request answered comes back within a round trip of the stream's end.
std::int64_t RequestWindow::StreamAnswered() const {
  const Transfer& t = transfer_;
  const std::int64_t margin = kQuietMarginMs + trip_.rtt_ms / 16;
  const std::int64_t answered_before = t.last_event_ms - trip_.rtt_ms - margin;
  const std::int64_t unanswered_after =
      t.last_event_ms - std::max<std::int64_t>(trip_.rtt_min_ms, 0) + margin;
  std::int64_t answered = 0;
  for (const std::int64_t at : t.probe_times) {
    if (at <= answered_before) {
      ++answered;
    } else if (at < unanswered_after) {
      return -1;
    }
  }
  return answered;
}

std::int64_t RequestWindow::StallMs() const {
  return std::min(kLongestStallMs, 2 * trip_.rtt_ms + kStallMarginMs);
}

// Content asked for and not yet come, by the block.
std::int64_t RequestWindow::Owed() const {
  return std::min((1 + transfer_.sent) * transfer_.block, transfer_.remaining) - transfer_.received;
}

// Requests after the first: one per block of the rest of the content. When blocks vary, the mean
// is a guess that the blocks still to come may fall short of by a few percent: a quarter of what
// is still to come more is asked for, and three blocks, so that the end seldom waits a quiet for
// a shortfall, at the cost of some "DONE-" that go unread.
std::int64_t RequestWindow::RequestsNeeded() const {
  const Transfer& t = transfer_;
  const std::int64_t margin = t.varies ? 3 * t.block + (t.remaining - t.received) / 4 : 0;
  return CeilDiv(t.remaining + margin, t.block) - 1;
}

int RequestWindow::Fill(std::int64_t now_ms) {
  Transfer& t = transfer_;
  const std::int64_t needed = RequestsNeeded();
  const std::int64_t answered = t.received / t.block - 1;
  const std::int64_t allowed = PaceAllows(now_ms);
  std::int64_t wanted = 0;
  // One past what the pace allows tells whether it holds requests back.
  while (!t.draining && wanted <= allowed && t.sent + wanted < needed &&
         t.sent + wanted - answered < kMaxRequests &&
         std::min((1 + t.sent + wanted) * t.block, t.remaining) - t.received < t.window) {
    ++wanted;
  }
  const int count = SendPaced(now_ms, wanted);
  for (int i = 0; i < count; ++i) {
    t.young.push_back(now_ms);
    t.sent_at.push_back(now_ms);
  }
  t.sent += count;
  t.sent_total += count;
  if (count > 0) t.last_send_ms = now_ms;
  MaybeTighten(now_ms, wanted > count);
  return count;
}

}  // namespace tolvane
