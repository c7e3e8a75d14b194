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
  size_sent_ms_ = now_ms;
}

void RequestWindow::SizeAnswered(std::int64_t now_ms) {
  if (size_sent_ms_) {
    const std::int64_t rtt = now_ms - *size_sent_ms_;
    rtt_ms_ = std::max(rtt_ms_, rtt);
    rtt_min_ms_ = rtt_min_ms_ < 0 ? rtt : std::min(rtt_min_ms_, rtt);
  }
  size_sent_ms_.reset();
}

void RequestWindow::Started(std::int64_t now_ms, std::int64_t remaining) {
  mode_ = Mode::kProbing;
  started_ms_ = now_ms;
  last_event_ms_ = now_ms;
  remaining_ = std::max<std::int64_t>(0, remaining);
  received_ = 0;
  block_ = window_ = sent_ = 0;
  sent_at_.clear();
  rate_mark_ms_ = rate_mark_bytes_ = 0;
  bytes_per_ms_ = 0;
  probe_sent_ = batch_ = batch_ms_ = 0;
  batch_in_silence_ = false;
  block_least_ = 0;
}

int RequestWindow::OnContent(std::int64_t now_ms, std::int64_t bytes) {
  const bool first = received_ == 0;
  received_ += bytes;
  if (mode_ != Mode::kProbing) last_event_ms_ = now_ms;
  switch (mode_) {
    case Mode::kProbing: {
      const std::int64_t gap = first ? 0 : now_ms - last_event_ms_;
      last_event_ms_ = now_ms;
      if (first) {
        const std::int64_t rtt = now_ms - started_ms_;
        rtt_ms_ = std::max(rtt_ms_, rtt);
        rtt_min_ms_ = rtt_min_ms_ < 0 ? rtt : std::min(rtt_min_ms_, rtt);
      }
      if (received_ >= remaining_) {
        // All of it came in the first answers: nothing is left to ask for.
        mode_ = Mode::kSingle;
        return 0;
      }
      if (probe_sent_ == 0) block_least_ = received_;
      // After a quiet, this is an answer to the requests sent last, and everything asked for
      // before them had come.
      if (gap >= QuietMs()) {
        received_ -= bytes;
        int count = QuietEnded(now_ms);
        return count + OnContent(now_ms, bytes);
      }
      // A further flight of what was asked for before, or an answer sooner than measured: the
      // two cannot be told apart, and only a quiet tells what a block is.
      batch_in_silence_ = false;
      return 0;
    }
    case Mode::kWindow: {
      MeasureRate(now_ms);
      std::int64_t bound = kMaxWindow;
      // A few round trips of what the link delivers: room to grow while it speeds up, and
      // requests never wait at the server for long.
      if (bytes_per_ms_ > 0) {
        bound = std::min(
            bound, std::max(kInitialWindow,
                            4 * bytes_per_ms_ * std::max<std::int64_t>(rtt_ms_, 1) + 2 * block_));
      }
      window_ = std::min(bound, window_ + bytes);
      const std::int64_t answered = RequestsAnswered();
      while (!sent_at_.empty() && sent_ - static_cast<std::int64_t>(sent_at_.size()) < answered) {
        sent_at_.pop_front();
      }
      if (received_ >= remaining_) return 0;
      return Fill(now_ms);
    }
    case Mode::kSingle:
      if (received_ >= remaining_) return 0;
      if (block_ == 0) return 1;
      // One block at a time: the next request when this one's answer is complete, so that a
      // block split over two arrivals does not bring two requests the server reads as one.
      if (received_ < single_until_) return 0;
      single_until_ = NextBlockEnd();
      return 1;
    case Mode::kIdle:
      break;
  }
  return 1;
}

void RequestWindow::MeasureRate(std::int64_t now_ms) {
  const std::int64_t span = now_ms - rate_mark_ms_;
  if (rate_mark_ms_ == 0 || span > 4 * std::max<std::int64_t>(rtt_ms_, 10)) {
    // The first arrival, or after a pause: start a new span.
    rate_mark_ms_ = now_ms;
    rate_mark_bytes_ = received_;
    return;
  }
  if (span >= std::max<std::int64_t>(rtt_ms_, 10)) {
    bytes_per_ms_ = std::max(bytes_per_ms_, (received_ - rate_mark_bytes_) / span);
    rate_mark_ms_ = now_ms;
    rate_mark_bytes_ = received_;
  }
}

std::optional<std::int64_t> RequestWindow::Deadline() const {
  if (received_ >= remaining_) return std::nullopt;  // nothing is left to ask for
  switch (mode_) {
    case Mode::kProbing:
      if (received_ == 0) return std::nullopt;  // the first answer is the watchdog's business
      // Requests ahead go when their answers can no longer arrive within the quiet, so that the
      // link does not idle while it is waited out.
      if (!batch_in_silence_ && ProbeBatch() > 0) {
        return last_event_ms_ + QuietMs() - AnswerDelayMs();
      }
      if (batch_in_silence_)
        return std::max(batch_ms_ + AnswerDelayMs(), last_event_ms_ + QuietMs());
      return last_event_ms_ + QuietMs();
    case Mode::kWindow: {
      if (sent_ <= RequestsAnswered()) return std::nullopt;
      std::int64_t due = last_event_ms_ + StallMs();
      // Answers that keep coming do not prove that every request is answered: a server that
      // takes one request per read answers some and drops the rest. A request that has waited
      // longer than the round trip and the window ahead of it take is not being answered.
      if (!sent_at_.empty() && bytes_per_ms_ > 0) {
        due = std::min(due,
                       sent_at_.front() + StallMs() + rtt_ms_ + (window_ + block_) / bytes_per_ms_);
      }
      return due;
    }
    case Mode::kSingle:
      return last_event_ms_ + StallMs();
    case Mode::kIdle:
      break;
  }
  return std::nullopt;
}

int RequestWindow::OnTimer(std::int64_t now_ms) {
  const std::optional<std::int64_t> due = Deadline();
  if (!due || now_ms < *due) return 0;
  // The quiet that measures the first block runs from its last arrival.
  if (mode_ != Mode::kProbing) last_event_ms_ = now_ms;
  switch (mode_) {
    case Mode::kProbing: {
      if (!batch_in_silence_) {
        const std::int64_t count = ProbeBatch();
        if (count > 0) {
          block_least_ = LeastBlock(probe_sent_);
          probe_sent_ += count;
          batch_ = count;
          batch_ms_ = now_ms;
          batch_in_silence_ = true;
          return static_cast<int>(count);
        }
      }
      return QuietEnded(now_ms);
    }
    case Mode::kWindow:
      // Requests went unanswered: this server does not take them in flight.
      mode_ = Mode::kSingle;
      [[fallthrough]];
    case Mode::kSingle:
      single_until_ = NextBlockEnd();
      return 1;
    case Mode::kIdle:
      break;
  }
  return 0;
}

// The soonest an answer to the requests sent ahead can arrive: a round trip after they went,
// less a little for a first answer slowed by the server.
std::int64_t RequestWindow::AnswerDelayMs() const {
  const std::int64_t rtt = std::max<std::int64_t>(rtt_min_ms_, 0);
  return rtt - rtt / 8;
}

// How many requests go ahead in this silence: while the block is not known, a block is taken to be
// its least, and a batch goes only when at that size every request out would be answered. About
// what the window would ask for, no more blocks than the content has, and a few in all, so that a
// server with large blocks never holds many of them.
std::int64_t RequestWindow::ProbeBatch() const {
  const std::int64_t least = LeastBlock(probe_sent_);
  if (least <= 0 || received_ < (1 + probe_sent_) * least) return 0;
  return std::max<std::int64_t>(0, std::min({kProbeRequests, kMostProbes - probe_sent_,
                                             CeilDiv(std::max(kInitialWindow, 2 * least), least),
                                             CeilDiv(remaining_ - received_, least),
                                             (kMaxWindow - probe_sent_ * least) / least}));
}

// What came answers the first request and `answered` more at most: a block is at least its share
// of it, and at least what came before each batch of requests ahead.
std::int64_t RequestWindow::LeastBlock(std::int64_t answered) const {
  return std::max(block_least_, received_ / (1 + answered));
}

// Quiet: everything asked for before the latest requests ahead has come, so a server that
// pipelines answered each of those requests with one block.
int RequestWindow::QuietEnded(std::int64_t now_ms) {
  const std::int64_t pending = batch_in_silence_ ? batch_ : 0;
  const std::int64_t answered = probe_sent_ - pending;
  return OpenWindow(now_ms, LeastBlock(answered), pending);
}

int RequestWindow::OpenWindow(std::int64_t now_ms, std::int64_t block, std::int64_t pending) {
  block_ = std::max<std::int64_t>(block, 1);
  // As large as what has come: it grows by every byte that arrives.
  window_ = std::min(kMaxWindow, std::max({kInitialWindow, 2 * block_, received_}));
  mode_ = Mode::kWindow;
  last_event_ms_ = now_ms;
  sent_ = probe_sent_;
  sent_at_.assign(static_cast<std::size_t>(pending), batch_ms_);
  return Fill(now_ms);
}

// Every answer is one block, so blocks end at multiples of the block from the first byte asked
// for; the next request waits for the end of the block that is coming in.
std::int64_t RequestWindow::NextBlockEnd() const {
  return block_ == 0 ? received_ : (received_ / block_ + 1) * block_;
}

std::int64_t RequestWindow::QuietMs() const {
  return rtt_ms_ + rtt_ms_ / 4 + kQuietMarginMs;
}

std::int64_t RequestWindow::StallMs() const {
  return std::min(kLongestStallMs, 2 * rtt_ms_ + kStallMarginMs);
}

// Requests after the first: one per block of the rest of the content.
std::int64_t RequestWindow::RequestsNeeded() const {
  return CeilDiv(remaining_ - block_, block_);
}

std::int64_t RequestWindow::RequestsAnswered() const {
  return (received_ - block_) / block_;
}

int RequestWindow::Fill(std::int64_t now_ms) {
  const std::int64_t rest = remaining_ - block_;
  const std::int64_t got = received_ - block_;
  const std::int64_t needed = RequestsNeeded();
  const std::int64_t answered = RequestsAnswered();
  int count = 0;
  while (sent_ < needed && sent_ - answered < kMaxRequests &&
         std::min(sent_ * block_, rest) - got < window_) {
    ++sent_;
    ++count;
    sent_at_.push_back(now_ms);
  }
  return count;
}

}  // namespace tolvane
