#pragma once

#include <chrono>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>

namespace tolvane::patchd {

// Where a test build of the server may misbehave on purpose, to test clients. The shipped
// server has no plan and behaves; tolvane-patchd-faults (never packaged) makes one from its
// options.
class ConnectionFaults {
 public:
  virtual ~ConnectionFaults() = default;

  // Whether a queued REDY- is answered together with the block being started.
  virtual bool MergeWithNextReady() { return false; }

  // A block is written as `first` bytes, then the rest after `pause`.
  struct Pieces {
    std::int64_t first;
    std::chrono::milliseconds pause{0};
  };
  virtual Pieces Split(std::int64_t length) { return {length}; }

  // Content bytes the connection may still be sent, having been sent `sent`.
  virtual std::int64_t Allowance(std::int64_t /*sent*/) {
    return std::numeric_limits<std::int64_t>::max();
  }
  // What happens once the allowance is spent.
  struct AtLimit {
    bool cut;  // else stall: answer nothing more, stay open
    std::string reason;
  };
  virtual AtLimit LimitReached() { return {true, "cut"}; }
};

class FaultPlan {
 public:
  virtual ~FaultPlan() = default;
  // Connections in order of acceptance, from 1; null: this one behaves.
  virtual std::unique_ptr<ConnectionFaults> ForConnection(std::uint64_t serial) = 0;
};

}  // namespace tolvane::patchd
