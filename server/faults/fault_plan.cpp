/*
 * Builds the test server's fault plan from its command line and wraps a connection's shipped send
 * path in one that misbehaves. FaultCommandLine returns extra options whose setters write into a
 * caller's FaultOptions. MakeFaultPlan copies those options into a Plan, and its ForConnection
 * decides for each accepted connection whether to wrap the inner send path. The wrapper passes
 * control messages straight through but shapes content writes: it caps total content bytes on
 * limited connections and holds back the second half of each block for a short pause. BlockStarts
 * has to run before a block's content for the split to be measured from that block.
 */
#include "server/faults/fault_plan.h"

#include <algorithm>
#include <chrono>
#include <optional>

namespace tolvane::patchd {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Between the two halves of a block under --split-writes.
constexpr auto kSplitPause = 20ms;

// The send path of a connection with faults, around the shipped one.
class FaultySendPath final : public SendPath {
 public:
  // `options` refers to the Plan's own copy and `inner` to the shipped path, so both must outlive
  // this object; `limited` says whether the byte cap applies to this connection.
  FaultySendPath(const FaultOptions& options, bool limited, SendPath& inner)
      : options_(options), limited_(limited), inner_(inner) {}

  bool MergesBlocks() const override { return options_.merge_writes; }

  void BlockStarts(std::int64_t length) override {
    // The first half is the larger one when the length is odd: a length of 5 gives 5 - 2 = 3 bytes
    // first and 2 after the pause. Resetting rest_at_ makes each block time its own pause.
    first_left_ = options_.split_writes ? length - length / 2 : length;
    rest_at_.reset();
  }

  Sent Control(int fd, std::string_view bytes) override { return inner_.Control(fd, bytes); }

  Sent Content(int fd, const PatchFile& file, std::int64_t offset, std::int64_t count) override {
    if (limited_) {
      // limited_ is only true when one of the two options is set, so the dereference has a value;
      // --cut-after wins when both are given. Example: --cut-after 100 with 60 already sent leaves
      // 40.
      const std::int64_t left =
          *(options_.cut_after ? options_.cut_after : options_.stall_after) - sent_;
      if (left <= 0) {
        if (options_.cut_after) return Sent::Cut("cut by --cut-after");
        return Sent::Held("stalled by --stall-after");
      }
      // A write is trimmed so it never runs past the cap, and the limit is reached exactly.
      count = std::min(count, left);
    }
    if (first_left_ > 0) {
      // While the first half is still owed, a write is trimmed to what remains of it, so that half
      // ends on its boundary.
      count = std::min(count, first_left_);
    } else if (options_.split_writes) {
      // The first half is out: the rest waits a moment, once.
      if (!rest_at_) rest_at_ = Clock::now() + kSplitPause;
      // Returns Held with the pause's end time; rest_at_ stays set afterwards, so later writes of
      // the same block go out with no further wait.
      if (Clock::now() < *rest_at_) return Sent::Held("", *rest_at_);
    }
    Sent sent = inner_.Content(fd, file, offset, count);
    // Only bytes actually written count toward the cap and the first half; a held or cut result
    // changes neither.
    if (sent.kind == Sent::Kind::kWrote) {
      sent_ += sent.bytes;
      if (first_left_ > 0) first_left_ -= sent.bytes;
    }
    return sent;
  }

 private:
  const FaultOptions& options_;
  bool limited_;
  SendPath& inner_;
  // Content bytes written on this connection across all its blocks, compared against the cap.
  std::int64_t sent_ = 0;
  std::int64_t first_left_ = 0;  // of the block's first half
  std::optional<Clock::time_point> rest_at_;
};

class Plan final : public FaultPlan {
 public:
  explicit Plan(const FaultOptions& options) : options_(options) {}

  std::unique_ptr<SendPath> ForConnection(std::uint64_t serial, SendPath& inner) override {
    // Serials start at 1, so the default cut_connections of 1 limits only the first accepted
    // connection, and 0 limits none.
    const bool limited = (options_.cut_after || options_.stall_after) &&
                         serial <= static_cast<std::uint64_t>(options_.cut_connections);
    // Null leaves the connection on the shipped send path with no wrapper.
    if (!limited && !options_.split_writes && !options_.merge_writes) return nullptr;
    return std::make_unique<FaultySendPath>(options_, limited, inner);
  }

 private:
  FaultOptions options_;
};

}  // namespace
// Each setter writes into `faults` by reference, so `faults` must outlive the returned options
// while ParseCommandLine uses them.
std::vector<ExtraOption> FaultCommandLine(FaultOptions& faults) {
  const auto bytes = [](std::optional<std::int64_t>& target) {
    return [&target](const std::string& v) {
      std::int64_t number = 0;
      // A count of 0 is accepted and cuts or stalls before any content is sent.
      if (!ParseInteger(v, 0, INT64_MAX, number)) return false;
      target = number;
      return true;
    };
  };
  const auto flag = [](bool& target) {
    // The assignment yields true, so a flag never reports a bad use.
    return [&target](const std::string&) { return target = true; };
  };
  return {
      {"--cut-after", true, bytes(faults.cut_after)},
      {"--stall-after", true, bytes(faults.stall_after)},
      {"--cut-connections", true,
       [&faults](const std::string& v) {
         return ParseInteger(v, 0, INT64_MAX, faults.cut_connections);
       }},
      {"--split-writes", false, flag(faults.split_writes)},
      {"--merge-writes", false, flag(faults.merge_writes)},
  };
}

const char* FaultUsageText() {
  return "\n"
         "Faults, for tests of clients (this build only):\n"
         "  --cut-after BYTES        close a connection after sending that many content bytes\n"
         "  --stall-after BYTES      stop answering after that many content bytes, stay open\n"
         "  --cut-connections N      apply --cut-after/--stall-after to the first N connections\n"
         "                           only (default 1)\n"
         "  --split-writes           send each block in two writes with a short pause between\n"
         "  --merge-writes           send two blocks in one write when two REDY are pending\n"
         "  (with --events, also the events stalled and cut)\n";
}

// Plan keeps a copy, so changes to `faults` made afterwards do not reach it.
std::unique_ptr<FaultPlan> MakeFaultPlan(const FaultOptions& faults) {
  return std::make_unique<Plan>(faults);
}

}  // namespace tolvane::patchd
