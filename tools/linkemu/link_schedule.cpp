#include "tools/linkemu/link_schedule.h"

#include <algorithm>

namespace tolvane::linkemu {

LinkSchedule::LinkSchedule(const LinkRules& rules, uint64_t seed) : rules_(rules), random_(seed) {}

bool LinkSchedule::Draw(double probability) {
  if (probability <= 0) return false;
  // 53 random bits as a fraction in [0, 1): the same on every standard library, unlike
  // uniform_real_distribution, so a seed replays a run anywhere.
  const double fraction = static_cast<double>(random_() >> 11) * 0x1.0p-53;
  return fraction < probability;
}

int64_t LinkSchedule::Transmit(int64_t now_ns, size_t size) {
  if (rules_.rate_mbit <= 0) return now_ns;
  const int64_t start = std::max(now_ns, busy_until_ns_);
  if (rules_.queue_bytes > 0) {
    // Bytes still waiting in the queue when this packet arrives.
    const double backlog = static_cast<double>(start - now_ns) * rules_.rate_mbit / 8000.0;
    if (backlog + static_cast<double>(size) > static_cast<double>(rules_.queue_bytes)) return -1;
  }
  // Mbit/s is bits per microsecond: 8000 / rate nanoseconds per byte.
  busy_until_ns_ =
      start + static_cast<int64_t>(static_cast<double>(size) * 8000.0 / rules_.rate_mbit);
  return busy_until_ns_;
}

std::vector<int64_t> LinkSchedule::Offer(int64_t now_ns, size_t size) {
  ++counters_.offered;
  // Every draw is taken for every packet, so that one rule's chance does not shift the others'
  // sequence: changing the loss keeps the same packets reordered.
  const bool lose = Draw(rules_.loss);
  const bool twice = Draw(rules_.duplicate);
  const bool hold = Draw(rules_.reorder);
  if (lose) {
    ++counters_.lost;
    return {};
  }
  std::vector<int64_t> times;
  for (int copy = 0; copy < (twice ? 2 : 1); ++copy) {
    const int64_t sent = Transmit(now_ns, size);
    if (sent < 0) {
      ++counters_.overflowed;
      continue;
    }
    times.push_back(sent + rules_.delay_ns + (hold ? rules_.reorder_ns : 0));
  }
  if (twice && times.size() == 2) ++counters_.duplicated;
  if (hold && !times.empty()) ++counters_.reordered;
  return times;
}

}  // namespace tolvane::linkemu
