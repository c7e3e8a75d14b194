// What an emulated link does to each packet it is offered: when it comes out at the far end, if
// at all, and how many times. No clock and no devices here: times are given by the caller.
#pragma once

#include <cstddef>
#include <cstdint>
#include <random>
#include <vector>

namespace tolvane::linkemu {

struct LinkRules {
  int64_t delay_ns = 0;      // one way, added to every packet
  double rate_mbit = 0;      // bottleneck rate; 0 is unlimited
  uint64_t queue_bytes = 0;  // bottleneck queue before tail drop; 0 is unlimited
  double loss = 0;           // probability of dropping a packet
  double duplicate = 0;      // probability of delivering a packet twice
  double reorder = 0;        // probability of holding a packet back so that later ones overtake
  int64_t reorder_ns = 0;    // how long such a packet is held back
};

struct LinkCounters {
  uint64_t offered = 0;
  uint64_t lost = 0;        // dropped by the loss draw
  uint64_t overflowed = 0;  // dropped because the bottleneck queue was full
  uint64_t duplicated = 0;
  uint64_t reordered = 0;
};

class LinkSchedule {
 public:
  LinkSchedule(const LinkRules& rules, uint64_t seed);

  // The times at which a packet of `size` bytes offered at `now_ns` leaves the link: none when
  // it is dropped, two when it is duplicated. `now_ns` must not go backwards between calls.
  std::vector<int64_t> Offer(int64_t now_ns, size_t size);

  const LinkCounters& counters() const { return counters_; }

 private:
  bool Draw(double probability);
  // Puts `size` bytes through the bottleneck; the time its last bit is out, or -1 on overflow.
  int64_t Transmit(int64_t now_ns, size_t size);

  LinkRules rules_;
  std::mt19937_64 random_;
  int64_t busy_until_ns_ = 0;  // when the bottleneck has sent what it holds
  LinkCounters counters_;
};

}  // namespace tolvane::linkemu
