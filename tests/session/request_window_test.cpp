#include "session/request_window.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <deque>
#include <map>
#include <string>
#include <vector>

namespace tolvane {
namespace {

// How a server takes the requests that one read brings it.
enum class ServerKind {
  kPlain,       // every request is answered with the next block
  kVarying,     // the same, with blocks of 1/8 to all of the block, as a non-blocking send takes
  kOneAtATime,  // one read, one answer, whatever else the read held
  kDropsGlued,  // a read holding two or more requests is dropped whole
};

struct Scenario {
  const char* name;
  ServerKind server;
  std::int64_t block;
  std::int64_t one_way_ms;
  std::int64_t content;
  // The server sends a block's second half this much later (a split write, or slow start).
  std::int64_t split_gap_ms = 0;
  // The server reads every this many ms: requests that reach it in between are read together.
  std::int64_t read_every_ms = 1;
  std::int64_t bytes_per_ms = 12'500;  // 100 Mbit/s
  std::uint32_t seed = 12345;          // the varying server's block sizes
};

struct Outcome {
  bool done = false;
  std::int64_t finished_ms = 0;
  std::int64_t content_sent = 0;   // bytes of content the server sent
  std::int64_t content_taken = 0;  // bytes the client counted
  std::int64_t most_owed = 0;      // the most content the server owed at once
  std::int64_t requests = 0;       // requests the client sent
  RequestWindow::Mode mode = RequestWindow::Mode::kIdle;
};

// A millisecond-stepped link: a piece the server writes reaches the client one_way_ms after its
// last byte left, as one arrival, and pieces that arrive in the same millisecond are read together;
// requests that reach the server between two of its reads are read together, so requests sent
// together reach it glued.
Outcome Simulate(const Scenario& s, bool window) {
  const std::int64_t kBytesPerMs = s.bytes_per_ms;
  constexpr std::int64_t kLimitMs = 600'000;
  std::uint32_t random = s.seed;
  RequestWindow w;
  std::map<std::int64_t, int> requests_in;          // arrival ms at the server -> count
  std::map<std::int64_t, std::int64_t> content_in;  // arrival ms at the client -> bytes
  std::map<std::int64_t, int> done_in;              // arrival ms at the client -> "DONE-"s
  struct Piece {
    std::int64_t bytes;  // -1: "DONE-"
    std::int64_t not_before;
  };
  std::deque<Piece> out;          // the server's queue
  std::int64_t next = 0;          // the server's next content byte
  std::int64_t link_free_us = 0;  // when the link has sent everything written so far
  Outcome o;
  auto send = [&](std::int64_t now, int count) {
    if (count > 0) requests_in[now + s.one_way_ms] += count;
    o.requests += count;
  };

  // The size exchange, then the first content request.
  w.SizeRequested(0);
  std::int64_t now = 2 * s.one_way_ms;
  w.SizeAnswered(now);
  w.Started(now, s.content);
  send(now, 1);

  for (; now < kLimitMs && !o.done; ++now) {
    // The server reads what reached it.
    int read = 0;
    if (now % s.read_every_ms == 0) {
      while (!requests_in.empty() && requests_in.begin()->first <= now) {
        read += requests_in.begin()->second;
        requests_in.erase(requests_in.begin());
      }
    }
    if (read > 0) {
      int answered = read;
      if (s.server == ServerKind::kOneAtATime) answered = 1;
      if (s.server == ServerKind::kDropsGlued && read > 1) answered = 0;
      for (int i = 0; i < answered; ++i) {
        if (next >= s.content) {
          out.push_back({-1, now});
          continue;
        }
        std::int64_t block = s.block;
        if (s.server == ServerKind::kVarying) {
          random = random * 1'103'515'245u + 12'345u;
          block = s.block / 8 + (random >> 8) % (s.block - s.block / 8 + 1);
        }
        std::int64_t length = std::min(block, s.content - next);
        next += length;
        if (s.split_gap_ms > 0 && length > 1) {
          out.push_back({length / 2, now});
          out.push_back({length - length / 2, now + s.split_gap_ms});
        } else {
          out.push_back({length, now});
        }
      }
    }
    // It writes what is due while the link keeps up.
    while (!out.empty() && out.front().not_before <= now && link_free_us <= (now + 1) * 1000) {
      const Piece p = out.front();
      out.pop_front();
      const std::int64_t bytes = std::max<std::int64_t>(p.bytes, 0);
      link_free_us = std::max(link_free_us, now * 1000) + bytes * 1000 / kBytesPerMs;
      const std::int64_t at = (link_free_us + 999) / 1000 + s.one_way_ms;
      if (p.bytes < 0) {
        done_in[at]++;
      } else {
        content_in[at] += p.bytes;
        o.content_sent += p.bytes;
      }
    }
    std::int64_t queued = 0;
    for (const Piece& p : out) queued += std::max<std::int64_t>(p.bytes, 0);
    o.most_owed = std::max(o.most_owed, queued);
    // The client takes one arrival, and is done with its last byte.
    if (auto it = content_in.find(now); it != content_in.end()) {
      o.content_taken += it->second;
      const bool last = o.content_taken >= s.content;
      send(now, window ? w.OnContent(now, it->second) : last ? 0 : 1);
      if (last) {
        o.done = true;
        o.finished_ms = now;
      }
    }
    if (window) {
      std::optional<std::int64_t> due = w.Deadline();
      if (due && *due <= now) send(now, w.OnTimer(now));
    }
  }
  o.mode = w.mode();
  return o;
}

constexpr std::int64_t KiB = 1024;
constexpr std::int64_t MiB = 1024 * KiB;

// A window whose size exchange took `rtt_ms`, its first content request just sent.
RequestWindow StartedAfterARoundTrip(std::int64_t rtt_ms, std::int64_t remaining) {
  RequestWindow w;
  w.SizeRequested(0);
  w.SizeAnswered(rtt_ms);
  w.Started(rtt_ms, remaining);
  return w;
}

TEST(RequestWindowTest, FinishesEveryServerWithEachByteOnceAndNeverSlowerThanOneAtATime) {
  struct Case {
    Scenario s;
    bool keeps_window;  // requests stay in flight: the fallback is not needed
  };
  const Case cases[] = {
      {{"plain 4 KiB, 20 ms", ServerKind::kPlain, 4 * KiB, 10, 4 * MiB}, true},
      {{"plain 16 KiB, 80 ms", ServerKind::kPlain, 16 * KiB, 40, 8 * MiB}, true},
      {{"plain 64 KiB, 200 ms", ServerKind::kPlain, 64 * KiB, 100, 8 * MiB}, true},
      {{"plain 256 KiB, 200 ms", ServerKind::kPlain, 256 * KiB, 100, 8 * MiB}, true},
      {{"plain 1 MiB, 2 ms", ServerKind::kPlain, MiB, 1, 8 * MiB}, true},
      {{"plain, last block short", ServerKind::kPlain, 16 * KiB, 10, MiB + 1234}, true},
      {{"plain, blocks split", ServerKind::kPlain, 16 * KiB, 40, 2 * MiB, 30}, true},
      // Each block's second half a round trip behind its first, as slow start sends a large one.
      {{"plain, blocks in two flights", ServerKind::kPlain, 256 * KiB, 100, 8 * MiB, 200}, true},
      {{"plain 1 MiB in two flights", ServerKind::kPlain, MiB, 40, 8 * MiB, 80}, true},
      {{"smaller than a block", ServerKind::kPlain, 64 * KiB, 40, 1000}, false},
      {{"blocks of 8 to 64 KiB, 200 ms", ServerKind::kVarying, 64 * KiB, 100, 8 * MiB}, true},
      {{"blocks of 8 to 64 KiB, 20 ms", ServerKind::kVarying, 64 * KiB, 10, 8 * MiB}, true},
      {{"blocks of 2 to 16 KiB, 80 ms", ServerKind::kVarying, 16 * KiB, 40, 4 * MiB}, true},
      // The first block near the largest: the shortfall must not pass for drops.
      {{"blocks of 8 to 64 KiB, the first 62 KiB", ServerKind::kVarying, 64 * KiB, 50, 8 * MiB, 0,
        1, 12'500, 19},
       true},
      // Reading promptly, these see requests sent apart as apart.
      {{"one at a time, 20 ms", ServerKind::kOneAtATime, 16 * KiB, 10, MiB}, true},
      {{"one at a time, 200 ms", ServerKind::kOneAtATime, 64 * KiB, 100, 2 * MiB}, true},
      {{"drops glued, 20 ms", ServerKind::kDropsGlued, 16 * KiB, 10, MiB}, true},
      {{"drops glued, 200 ms", ServerKind::kDropsGlued, 16 * KiB, 100, 8 * MiB}, true},
      // Busy between reads: requests must be further apart than a read takes.
      {{"drops glued, reads every 3 ms", ServerKind::kDropsGlued, 16 * KiB, 40, 2 * MiB, 0, 3},
       true},
      {{"one at a time, reads every 5 ms", ServerKind::kOneAtATime, 4 * KiB, 10, MiB, 0, 5}, true},
      // Slower to read than any pace worth keeping: one block at a time.
      {{"drops glued, reads every 50 ms", ServerKind::kDropsGlued, 16 * KiB, 10, 512 * KiB, 0, 50},
       false},
  };
  for (const Case& c : cases) {
    const Scenario& s = c.s;
    SCOPED_TRACE(s.name);
    const Outcome today = Simulate(s, false);
    const Outcome o = Simulate(s, true);
    ASSERT_TRUE(o.done);
    EXPECT_EQ(o.content_taken, s.content);
    EXPECT_EQ(o.content_sent, s.content);
    EXPECT_LE(o.most_owed, RequestWindow::kMaxInFlight + s.block);
    if (s.server == ServerKind::kPlain) {
      // One request per block, but for those sent ahead before the block was known.
      EXPECT_LE(o.requests, (s.content + s.block - 1) / s.block + RequestWindow::kProbeRequests);
    }
    // At most the first answer's quiet wait and one unanswered round; before a fallback, a quiet
    // for each widening of the pace.
    const std::int64_t widening =
        c.keeps_window ? 0 : 4 * (3 * s.one_way_ms + 30 + s.read_every_ms);
    EXPECT_LE(o.finished_ms, today.finished_ms + 8 * s.one_way_ms + 250 + widening);
    if (c.keeps_window) {
      EXPECT_EQ(o.mode, RequestWindow::Mode::kWindow) << "fell back to one block at a time";
    } else if (s.content > s.block) {
      EXPECT_EQ(o.mode, RequestWindow::Mode::kSingle);
    }
  }
}

TEST(RequestWindowTest, TheLinkNotTheRoundTripSetsTheTime) {
  // 8 MiB at 100 Mbit/s take 671 ms on the wire; one block per round trip would take 5 to 400 s.
  // Allowed: the size exchange, the first answer measured alone, the window's growth from 64 KiB
  // by doubling each round trip, the pace's, and the request for "DONE-".
  for (ServerKind server : {ServerKind::kPlain, ServerKind::kDropsGlued}) {
    for (std::int64_t block : {4 * KiB, 16 * KiB, 64 * KiB, 256 * KiB}) {
      for (std::int64_t one_way : {10, 40, 100}) {
        if (server == ServerKind::kDropsGlued && block < 16 * KiB) continue;  // 1 a ms is 32 Mbit
        SCOPED_TRACE(std::to_string(static_cast<int>(server)) + ": " + std::to_string(block) +
                     " bytes, " + std::to_string(2 * one_way) + " ms");
        Scenario s{"", server, block, one_way, 8 * MiB};
        const Outcome o = Simulate(s, true);
        ASSERT_TRUE(o.done);
        EXPECT_LE(o.finished_ms, 671 + 20 * one_way);
      }
    }
  }
  // Blocks that vary, and large blocks on a long fat link (a server behind a balancer sees the
  // balancer's round trip and picks 1 MiB): 128 MiB at 1 Gbit/s take 1074 ms on the wire, and
  // 25 MB must be in flight.
  const Scenario more[] = {
      {"blocks of 8 to 64 KiB, 200 ms", ServerKind::kVarying, 64 * KiB, 100, 8 * MiB},
      {"blocks of 8 to 64 KiB, 80 ms", ServerKind::kVarying, 64 * KiB, 40, 8 * MiB},
      {"1 MiB at 1 Gbit/s, 200 ms", ServerKind::kPlain, MiB, 100, 128 * MiB, 0, 1, 125'000},
      {"256 KiB at 1 Gbit/s, 200 ms", ServerKind::kPlain, 256 * KiB, 100, 128 * MiB, 0, 1, 125'000},
  };
  for (const Scenario& s : more) {
    SCOPED_TRACE(s.name);
    const Outcome o = Simulate(s, true);
    ASSERT_TRUE(o.done);
    EXPECT_LE(o.finished_ms, s.content / s.bytes_per_ms + 20 * s.one_way_ms);
  }
  // A server that drops glued requests and reads every few ms drops the first requests ahead; the
  // requests counted as out for them must not leave the window at one block a round trip.
  for (std::int64_t read_every : {2, 3}) {
    SCOPED_TRACE("drops glued, reads every " + std::to_string(read_every) + " ms");
    Scenario s{"", ServerKind::kDropsGlued, 16 * KiB, 50, 2 * MiB, 0, read_every};
    const Outcome o = Simulate(s, true);
    ASSERT_TRUE(o.done);
    EXPECT_LE(o.finished_ms, Simulate(s, false).finished_ms / 3);
  }
  // Blocks that vary, on many connections: whatever the first blocks are (near the largest, or
  // larger than the mean), none stalls for seconds; the quiet that shows them to vary is allowed.
  for (std::int64_t one_way : {50, 100}) {
    for (std::uint32_t seed = 1; seed <= 60; ++seed) {
      SCOPED_TRACE(std::to_string(2 * one_way) + " ms, seed " + std::to_string(seed));
      Scenario s{"", ServerKind::kVarying, 64 * KiB, one_way, 8 * MiB, 0, 1, 12'500, seed};
      const Outcome o = Simulate(s, true);
      ASSERT_TRUE(o.done);
      EXPECT_LE(o.finished_ms, s.content / s.bytes_per_ms + 24 * s.one_way_ms);
    }
  }
}

TEST(RequestWindowTest, RequestsGoAheadWhileTheFirstBlockIsMeasured) {
  RequestWindow w = StartedAfterARoundTrip(40, 100'000);
  EXPECT_FALSE(w.Deadline());  // nothing has come: the first request is the watchdog's business
  EXPECT_EQ(w.OnContent(80, 6000), 0);
  // A gap shorter than the round trip is part of the same block (slow start sends in flights).
  EXPECT_EQ(w.OnContent(95, 4000), 0);
  // The quiet that ends a block lasts 40 + 10 + 5 ms; answers take at least 35 ms, so the
  // requests ahead go 20 ms after the last arrival. What came is at least a block: at most three.
  EXPECT_EQ(*w.Deadline(), 115);
  EXPECT_EQ(w.OnTimer(114), 0);
  // A millisecond apart, so that a server that takes one read as one message sees them apart.
  EXPECT_EQ(w.OnTimer(115), 1);
  EXPECT_EQ(*w.Deadline(), 116);
  EXPECT_EQ(w.OnTimer(116), 1);
  EXPECT_EQ(w.OnTimer(116), 0);
  EXPECT_EQ(w.OnTimer(117), 1);
  EXPECT_EQ(*w.Deadline(), 150);
  EXPECT_EQ(w.OnTimer(149), 0);
  EXPECT_EQ(w.mode(), RequestWindow::Mode::kProbing);
  // Quiet: a block of 10000 bytes, three requests out and four more up to 64 KiB, paced.
  EXPECT_EQ(w.OnTimer(150), 1);
  EXPECT_EQ(w.block(), 10'000);
  EXPECT_EQ(w.mode(), RequestWindow::Mode::kWindow);
  EXPECT_FALSE(w.blocks_vary());
  for (std::int64_t ms : {151, 152, 153}) EXPECT_EQ(w.OnTimer(ms), 1);
  EXPECT_EQ(w.OnTimer(154), 0);
  // The rest is 90000 bytes: nine requests in all, never more.
  EXPECT_EQ(w.OnContent(160, 10'000), 1);
  EXPECT_EQ(w.OnContent(161, 30'000), 1);
  EXPECT_EQ(w.OnContent(162, 50'000), 0) << "nothing more once all content is in";
  EXPECT_FALSE(w.Deadline());
}

TEST(RequestWindowTest, WhatArrivesBeforeTheQuietEndsMeasuresTheBlockOverAllRequestsOut) {
  // 40000 bytes come and two requests go ahead at 115 (all that 64 KiB needs at that size); then,
  // while the quiet runs, more.
  using Arrivals = std::vector<std::pair<std::int64_t, std::int64_t>>;  // (ms, bytes)
  struct Case {
    const char* name;
    Arrivals after;
    std::int64_t batch_at;  // when a further silence sends one more request ahead, if it does
    Arrivals then;          // arrivals after that request
    std::int64_t quiet_at;  // when the quiet ends the measurement, if no arrival did
    std::int64_t block;
  };
  const Case cases[] = {
      {"answer after the quiet", {{150, 6000}}, 0, {}, 0, 40'000},
      // All three requests could be answered by 160 if a block were 93333 bytes: one more (the
      // last the bound allows) goes ahead, timed to arrive when the quiet would end, and the
      // quiet shares what came by three.
      {"a further flight, then all three answered",
       {{130, 40'000}, {160, 200'000}},
       180,
       {},
       160 + 55,
       93'333},
      {"a further flight, then the last request answered after the quiet",
       {{130, 40'000}, {160, 200'000}},
       180,
       {{216, 93'333}},
       0,
       93'333},
      // An answer sooner than the size and the first block took: the server answered one of the
      // requests ahead, so the block is no less than what came before them.
      {"an early answer, one answered", {{140, 40'000}}, 0, {}, 140 + 55, 40'000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RequestWindow w = StartedAfterARoundTrip(40, 1'000'000);
    ASSERT_EQ(w.OnContent(80, 20'000), 0);
    ASSERT_EQ(w.OnContent(95, 20'000), 0);
    ASSERT_EQ(w.OnTimer(115), 1);
    ASSERT_EQ(w.OnTimer(116), 1);
    for (auto [ms, bytes] : c.after) w.OnContent(ms, bytes);
    if (c.batch_at != 0) {
      EXPECT_EQ(*w.Deadline(), c.batch_at);
      EXPECT_EQ(w.OnTimer(c.batch_at), 1);
      EXPECT_EQ(w.mode(), RequestWindow::Mode::kProbing);
    }
    for (auto [ms, bytes] : c.then) w.OnContent(ms, bytes);
    if (c.quiet_at != 0) {
      EXPECT_EQ(w.mode(), RequestWindow::Mode::kProbing);
      EXPECT_EQ(*w.Deadline(), c.quiet_at);
      w.OnTimer(c.quiet_at);
    }
    EXPECT_EQ(w.mode(), RequestWindow::Mode::kWindow);
    EXPECT_EQ(w.block(), c.block);
  }
}

TEST(RequestWindowTest, AStreamLongerThanARoundTripEndsTheMeasurementAtItsFirstIdleGap) {
  // Round trip 40 ms: the quiet lasts 55 ms, an idle gap 10. Arrivals a millisecond apart from
  // `stream_from` to `stream_to`, each of 10000 bytes, after 10000 bytes at 80 and 95.
  struct Case {
    const char* name;
    bool ahead;  // three requests go ahead at 115, 116 and 117, before the stream
    std::int64_t stream_from;
    std::int64_t stream_to;
    std::int64_t ends_at;  // when the measurement ends
    std::int64_t block;
  };
  const Case cases[] = {
      {"the first block as one stream", false, 96, 200, 210, 1'060'000},
      {"a stream that answers the requests ahead", true, 118, 200, 210, 840'000 / 4},
      // The last request ahead went 46 ms before the stream's end: it may have been answered in
      // it or not, and only the quiet tells.
      {"a request ahead too near the stream's end", true, 118, 163, 163 + 55, 470'000 / 4},
      // Shorter than a round trip: a flight of a sender still in slow start.
      {"a stream shorter than a round trip", false, 96, 130, 130 + 20, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RequestWindow w = StartedAfterARoundTrip(40, 100'000'000);
    w.OnContent(80, 6000);
    w.OnContent(95, 4000);
    if (c.ahead) {
      for (std::int64_t ms : {115, 116, 117}) ASSERT_EQ(w.OnTimer(ms), 1);
    }
    for (std::int64_t ms = c.stream_from; ms <= c.stream_to; ++ms) w.OnContent(ms, 10'000);
    EXPECT_EQ(*w.Deadline(), c.ends_at);
    w.OnTimer(c.ends_at - 1);
    EXPECT_EQ(w.mode(), RequestWindow::Mode::kProbing);
    const int sent = w.OnTimer(c.ends_at);
    if (c.block == 0) {
      // Requests go ahead in the silence instead.
      EXPECT_EQ(w.mode(), RequestWindow::Mode::kProbing);
      EXPECT_EQ(sent, 1);
      continue;
    }
    EXPECT_EQ(w.mode(), RequestWindow::Mode::kWindow);
    EXPECT_EQ(w.block(), c.block);
    EXPECT_FALSE(w.blocks_vary());
    EXPECT_GT(sent, 0);
  }
}

TEST(RequestWindowTest, UnansweredRequestsAreAskedAgainFurtherApartThenOneAtATime) {
  // A server that answers the first request and nothing after it, at 20 ms: each quiet asks again
  // at twice the gap, up to half the round trip (10 ms), and then one block at a time.
  RequestWindow w = StartedAfterARoundTrip(20, 1'000'000);
  w.OnContent(40, 16'384);
  std::int64_t now = 40;
  std::map<int, std::vector<std::int64_t>> sends_at_pace;
  while (w.mode() != RequestWindow::Mode::kSingle && now < 10'000) {
    now = std::max(now + 1, *w.Deadline());
    const int pace = w.pace();
    const int count = w.OnTimer(now);
    ASSERT_LE(count, 1);
    if (count == 1 && w.mode() != RequestWindow::Mode::kSingle) {
      sends_at_pace[pace].push_back(now);
    }
  }
  ASSERT_EQ(w.mode(), RequestWindow::Mode::kSingle);
  EXPECT_LT(now, 1000);
  ASSERT_EQ(sends_at_pace.size(), 4u);
  for (auto& [pace, at] : sends_at_pace) {
    SCOPED_TRACE(pace);
    ASSERT_GE(at.size(), 2u);
    EXPECT_EQ(at[1] - at[0], std::int64_t{1} << pace);
  }
  // One block at a time: a block split over two arrivals asks once, when it is complete.
  EXPECT_EQ(w.OnContent(now + 20, 16'000), 0);
  EXPECT_EQ(w.OnContent(now + 20, 384), 1);
  EXPECT_EQ(w.OnContent(now + 21, 100), 0);
  // Blocks end at multiples of the block: the rest of this one completes it.
  EXPECT_EQ(w.OnContent(now + 22, 16'284), 1);
  EXPECT_EQ(w.OnTimer(now + 22 + 239), 0);
  EXPECT_EQ(w.OnTimer(now + 22 + 240), 1);
  // A new connection measures again, from the first pace.
  w.Reset();
  w.Started(now + 300, 1000);
  EXPECT_EQ(w.mode(), RequestWindow::Mode::kProbing);
  EXPECT_EQ(w.pace(), RequestWindow::kFirstPace);
}

TEST(RequestWindowTest, AnswersThatComeAfterAllUndoTheWidening) {
  // 16 KiB blocks at 20 ms; requests out, then a silence longer than a quiet (a retransmission),
  // then every answer: nothing was dropped, so the pace returns and nothing is asked twice over.
  RequestWindow w = StartedAfterARoundTrip(20, 10'000'000);
  w.OnContent(40, 16'384);
  std::int64_t now = 40;
  std::int64_t sent = 0;
  while (w.mode() != RequestWindow::Mode::kWindow) {
    now = *w.Deadline();
    sent += w.OnTimer(now);
  }
  // The answers to the requests ahead, then nothing for a while.
  sent += w.OnContent(now + 5, 3 * 16'384);
  while (w.pace() == RequestWindow::kFirstPace) {
    now = *w.Deadline();
    sent += w.OnTimer(now);
  }
  EXPECT_EQ(w.pace(), RequestWindow::kFirstPace + 1);
  // Everything asked for before the silence and since.
  const std::int64_t asked = sent;
  w.OnContent(now + 25, asked * 16'384 - 3 * 16'384);
  EXPECT_EQ(w.pace(), RequestWindow::kFirstPace);
  EXPECT_FALSE(w.blocks_vary());
}

TEST(RequestWindowTest, AResumeWithAllContentOnDiskAsksOnlyForTheEnd) {
  RequestWindow w;
  w.Started(0, 0);
  EXPECT_FALSE(w.Deadline());
  w.Started(0, 500);
  EXPECT_EQ(w.OnContent(5, 500), 0);
  EXPECT_FALSE(w.Deadline());
  EXPECT_EQ(w.mode(), RequestWindow::Mode::kSingle);
}

}  // namespace
}  // namespace tolvane
