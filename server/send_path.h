#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tolvane::patchd {

struct PatchFile;

// What one attempt to write gave.
struct Sent {
  enum class Kind {
    kWrote,   // `bytes` (> 0) went to the socket
    kFull,    // the socket takes nothing now: wait until it is writable
    kFailed,  // the connection cannot go on: `why`
    kHeld,    // nothing may go before `until` (never, when it is the largest time): `why`
    kCut,     // the connection is to end here, its bytes read by the client first: `why`
  };
  using TimePoint = std::chrono::steady_clock::time_point;
  Kind kind = Kind::kFull;
  std::int64_t bytes = 0;
  std::string why;
  TimePoint until = TimePoint::max();

  static Sent Wrote(std::int64_t bytes) { return {Kind::kWrote, bytes, {}, {}}; }
  static Sent Full() { return {}; }
  static Sent Failed(std::string why) { return {Kind::kFailed, 0, std::move(why), {}}; }
  static Sent Held(std::string why, TimePoint until = TimePoint::max()) {
    return {Kind::kHeld, 0, std::move(why), until};
  }
  static Sent Cut(std::string why) { return {Kind::kCut, 0, std::move(why), {}}; }
};

// How a connection's bytes reach its socket. The shipped server writes what it is asked to
// (SocketSendPath). The test build wraps it per connection (server/faults/) to split, merge,
// stall or cut, so a fault is a wrapper, never a phase of the connection.
class SendPath {
 public:
  virtual ~SendPath() = default;

  virtual Sent Control(int fd, std::string_view bytes) = 0;
  // Up to `count` bytes of `file` from `offset`.
  virtual Sent Content(int fd, const PatchFile& file, std::int64_t offset, std::int64_t count) = 0;
  // A block of `length` bytes is about to be written.
  virtual void BlockStarts(std::int64_t /*length*/) {}
  // Whether a block also carries the next one when its REDY- is already waiting.
  virtual bool MergesBlocks() const { return false; }
};

// The shipped path: sendfile, or read and send where the file system has no sendfile. One
// serves every connection.
class SocketSendPath final : public SendPath {
 public:
  Sent Control(int fd, std::string_view bytes) override;
  Sent Content(int fd, const PatchFile& file, std::int64_t offset, std::int64_t count) override;

 private:
  bool use_sendfile_ = true;
  // One buffer for every connection: what the socket does not take now is read again next time.
  std::vector<char> scratch_;
};

// Where the test build misbehaves on purpose. The shipped server has no plan.
class FaultPlan {
 public:
  virtual ~FaultPlan() = default;
  // The path of the connection accepted `serial`-th (from 1), wrapping `inner`, which outlives
  // it; null: this one behaves.
  virtual std::unique_ptr<SendPath> ForConnection(std::uint64_t serial, SendPath& inner) = 0;
};

}  // namespace tolvane::patchd
