#include "session/request_window.h"

#include <algorithm>

namespace tolvane {
namespace {

// A little over a round trip: a server that is still in slow start sends a block in flights a
// round trip apart, and the gap between two of them must not pass for the end of the block.
constexpr std::int64_t kQuietMarginMs = 5;
// Losses and a busy server delay answers too; only a silence well beyond the round trips counts as
// unanswered, and still well before the watchdog gives up on the connection.
constexpr std::int64_t kStallMarginMs = 200;
constexpr std::int64_t kLongestStallMs = 1500;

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
  if (transfer_.mode != Mode::kProbing) transfer_.last_event_ms = now_ms;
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
        return 0;
      }
      if (transfer_.probe_sent == 0) transfer_.block_least = transfer_.received;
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
      return 0;
    }
    case Mode::kWindow: {
      MeasureRate(now_ms);
      std::int64_t bound = kMaxWindow;
      // A few round trips of what the link delivers: room to grow while it speeds up, and
      // requests never wait at the server for long.
      if (transfer_.bytes_per_ms > 0) {
        bound = std::min(
            bound, std::max(kInitialWindow,
                            4 * transfer_.bytes_per_ms * std::max<std::int64_t>(trip_.rtt_ms, 1) +
                                2 * transfer_.block));
      }
      transfer_.window = std::min(bound, transfer_.window + bytes);
      const std::int64_t answered = RequestsAnswered();
      while (!transfer_.sent_at.empty() &&
             transfer_.sent - static_cast<std::int64_t>(transfer_.sent_at.size()) < answered) {
        transfer_.sent_at.pop_front();
      }
      if (transfer_.received >= transfer_.remaining) return 0;
      return Fill(now_ms);
    }
    case Mode::kSingle:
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

std::optional<std::int64_t> RequestWindow::Deadline() const {
  if (transfer_.received >= transfer_.remaining) return std::nullopt;  // nothing is left to ask for
  switch (transfer_.mode) {
    case Mode::kProbing:
      if (transfer_.received == 0)
        return std::nullopt;  // the first answer is the watchdog's business
      // Requests ahead go when their answers can no longer arrive within the quiet, so that the
      // link does not idle while it is waited out.
      if (!transfer_.batch_in_silence && ProbeBatch() > 0) {
        return transfer_.last_event_ms + QuietMs() - AnswerDelayMs();
      }
      if (transfer_.batch_in_silence)
        return std::max(transfer_.batch_ms + AnswerDelayMs(), transfer_.last_event_ms + QuietMs());
      return transfer_.last_event_ms + QuietMs();
    case Mode::kWindow: {
      if (transfer_.sent <= RequestsAnswered()) return std::nullopt;
      std::int64_t due = transfer_.last_event_ms + StallMs();
      // Answers that keep coming do not prove that every request is answered: a server that
      // takes one request per read answers some and drops the rest. A request that has waited
      // longer than the round trip and the window ahead of it take is not being answered.
      if (!transfer_.sent_at.empty() && transfer_.bytes_per_ms > 0) {
        due = std::min(due, transfer_.sent_at.front() + StallMs() + trip_.rtt_ms +
                                (transfer_.window + transfer_.block) / transfer_.bytes_per_ms);
      }
      return due;
    }
    case Mode::kSingle:
      return transfer_.last_event_ms + StallMs();
    case Mode::kIdle:
      break;
  }
  return std::nullopt;
}

int RequestWindow::OnTimer(std::int64_t now_ms) {
  const std::optional<std::int64_t> due = Deadline();
  if (!due || now_ms < *due) return 0;
  // The quiet that measures the first block runs from its last arrival.
  if (transfer_.mode != Mode::kProbing) transfer_.last_event_ms = now_ms;
  switch (transfer_.mode) {
    case Mode::kProbing: {
      if (!transfer_.batch_in_silence) {
        const std::int64_t count = ProbeBatch();
        if (count > 0) {
          transfer_.block_least = LeastBlock(transfer_.probe_sent);
          transfer_.probe_sent += count;
          transfer_.batch = count;
          transfer_.batch_ms = now_ms;
          transfer_.batch_in_silence = true;
          return static_cast<int>(count);
        }
      }
      return QuietEnded(now_ms);
    }
    case Mode::kWindow:
      // Requests went unanswered: this server does not take them in flight.
      transfer_.mode = Mode::kSingle;
      [[fallthrough]];
    case Mode::kSingle:
      transfer_.single_until = NextBlockEnd();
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
                                          (kMaxWindow - transfer_.probe_sent * least) / least}));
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
  return OpenWindow(now_ms, LeastBlock(answered), pending);
}

int RequestWindow::OpenWindow(std::int64_t now_ms, std::int64_t block, std::int64_t pending) {
  transfer_.block = std::max<std::int64_t>(block, 1);
  // As large as what has come: it grows by every byte that arrives.
  transfer_.window =
      std::min(kMaxWindow, std::max({kInitialWindow, 2 * transfer_.block, transfer_.received}));
  transfer_.mode = Mode::kWindow;
  transfer_.last_event_ms = now_ms;
  transfer_.sent = transfer_.probe_sent;
  transfer_.sent_at.assign(static_cast<std::size_t>(pending), transfer_.batch_ms);
  return Fill(now_ms);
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

std::int64_t RequestWindow::StallMs() const {
  return std::min(kLongestStallMs, 2 * trip_.rtt_ms + kStallMarginMs);
}

// Requests after the first: one per block of the rest of the content.
std::int64_t RequestWindow::RequestsNeeded() const {
  return CeilDiv(transfer_.remaining - transfer_.block, transfer_.block);
}

std::int64_t RequestWindow::RequestsAnswered() const {
  return (transfer_.received - transfer_.block) / transfer_.block;
}

int RequestWindow::Fill(std::int64_t now_ms) {
  const std::int64_t rest = transfer_.remaining - transfer_.block;
  const std::int64_t got = transfer_.received - transfer_.block;
  const std::int64_t needed = RequestsNeeded();
  const std::int64_t answered = RequestsAnswered();
  int count = 0;
  while (transfer_.sent < needed && transfer_.sent - answered < kMaxRequests &&
         std::min(transfer_.sent * transfer_.block, rest) - got < transfer_.window) {
    ++transfer_.sent;
    ++count;
    transfer_.sent_at.push_back(now_ms);
  }
  return count;
}

}  // namespace tolvane
