#include "tools/linkemu/link_schedule.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace tolvane::linkemu {
namespace {

constexpr int64_t kMs = 1'000'000;

struct TimingCase {
  const char* name;
  LinkRules rules;
  std::vector<int64_t> offered_at;
  size_t size;
  std::vector<std::vector<int64_t>> expected;
};

TEST(LinkSchedule, DelayRateAndQueue) {
  LinkRules delay_only;
  delay_only.delay_ns = 40 * kMs;
  LinkRules rate;  // 1250 bytes at 10 Mbit/s: one packet per millisecond
  rate.rate_mbit = 10;
  rate.delay_ns = 5 * kMs;
  LinkRules queue = rate;
  queue.queue_bytes = 3000;
  const TimingCase cases[] = {
      {"delay only, no rate limit",
       delay_only,
       {0, 0, 3 * kMs},
       1500,
       {{40 * kMs}, {40 * kMs}, {43 * kMs}}},
      {"a burst leaves one packet per transmission time",
       rate,
       {0, 0, 0},
       1250,
       {{6 * kMs}, {7 * kMs}, {8 * kMs}}},
      {"an idle link sends at once", rate, {0, 10 * kMs}, 1250, {{6 * kMs}, {16 * kMs}}},
      {"a full queue drops the tail, then drains",
       queue,
       {0, 0, 0, 0, 2 * kMs},
       1250,
       {{6 * kMs}, {7 * kMs}, {}, {}, {8 * kMs}}},
  };
  for (const TimingCase& c : cases) {
    LinkSchedule schedule(c.rules, 1);
    std::vector<std::vector<int64_t>> got;
    for (const int64_t at : c.offered_at) got.push_back(schedule.Offer(at, c.size));
    EXPECT_EQ(got, c.expected) << c.name;
  }
}

struct Outcome {
  std::vector<std::vector<int64_t>> times;
  LinkCounters counters;
};

Outcome Simulate(const LinkRules& rules, uint64_t seed, int packets) {
  LinkSchedule schedule(rules, seed);
  Outcome outcome;
  for (int i = 0; i < packets; ++i) outcome.times.push_back(schedule.Offer(i * kMs, 1000));
  outcome.counters = schedule.counters();
  return outcome;
}

TEST(LinkSchedule, DrawsLossDuplicatesAndReorderingAtTheirRates) {
  LinkRules rules;
  rules.delay_ns = 10 * kMs;
  rules.loss = 0.03;
  rules.duplicate = 0.01;
  rules.reorder = 0.05;
  rules.reorder_ns = 5 * kMs;
  constexpr int kPackets = 100000;
  const Outcome outcome = Simulate(rules, 7, kPackets);
  const LinkCounters& c = outcome.counters;
  EXPECT_EQ(c.offered, uint64_t{kPackets});
  // Within about four standard deviations of the chance.
  EXPECT_NEAR(static_cast<double>(c.lost) / kPackets, 0.03, 0.003);
  EXPECT_NEAR(static_cast<double>(c.duplicated) / kPackets, 0.01 * 0.97, 0.0015);
  EXPECT_NEAR(static_cast<double>(c.reordered) / kPackets, 0.05 * 0.97, 0.003);

  uint64_t empty = 0, doubled = 0, overtaken = 0;
  int64_t latest = 0;
  for (const auto& times : outcome.times) {
    if (times.empty()) ++empty;
    if (times.size() == 2) {
      ++doubled;
      EXPECT_EQ(times[0], times[1]);  // no rate limit: both copies leave together
    }
    for (const int64_t t : times) {
      if (t < latest) ++overtaken;  // leaves before a packet offered earlier
      latest = std::max(latest, t);
    }
  }
  EXPECT_EQ(empty, c.lost);
  EXPECT_EQ(doubled, c.duplicated);
  // A held packet (5 ms late) is passed by the next few, 1 ms apart: the packet after it is
  // the first to leave earlier than something before it.
  EXPECT_GT(overtaken, c.reordered * 3);
}

TEST(LinkSchedule, SeedReplaysAndRulesDrawIndependently) {
  LinkRules rules;
  rules.loss = 0.1;
  rules.reorder = 0.1;
  rules.reorder_ns = 3 * kMs;
  EXPECT_EQ(Simulate(rules, 42, 2000).times, Simulate(rules, 42, 2000).times);
  EXPECT_NE(Simulate(rules, 42, 2000).times, Simulate(rules, 43, 2000).times);

  // More loss must not change which of the surviving packets are held back.
  LinkRules lossier = rules;
  lossier.loss = 0.5;
  const Outcome a = Simulate(rules, 42, 2000);
  const Outcome b = Simulate(lossier, 42, 2000);
  for (size_t i = 0; i < a.times.size(); ++i) {
    if (a.times[i].empty() || b.times[i].empty()) continue;
    EXPECT_EQ(a.times[i], b.times[i]) << "packet " << i;
  }
}

}  // namespace
}  // namespace tolvane::linkemu
