#include "server/faults/fault_plan.h"

namespace tolvane::patchd {
namespace {

using namespace std::chrono_literals;

// Between the two halves of a block under --split-writes.
constexpr auto kSplitPause = 20ms;

class Faults final : public ConnectionFaults {
 public:
  Faults(const FaultOptions& options, bool limited) : options_(options), limited_(limited) {}

  bool MergeWithNextReady() override { return options_.merge_writes; }

  Pieces Split(std::int64_t length) override {
    if (!options_.split_writes || length < 2) return {length};
    return {length - length / 2, kSplitPause};
  }

  std::int64_t Allowance(std::int64_t sent) override {
    if (!limited_) return ConnectionFaults::Allowance(sent);
    return (options_.cut_after ? *options_.cut_after : *options_.stall_after) - sent;
  }

  AtLimit LimitReached() override {
    if (options_.cut_after) return {true, "cut by --cut-after"};
    return {false, "stalled by --stall-after"};
  }

 private:
  const FaultOptions& options_;
  bool limited_;
};

class Plan final : public FaultPlan {
 public:
  explicit Plan(const FaultOptions& options) : options_(options) {}

  std::unique_ptr<ConnectionFaults> ForConnection(std::uint64_t serial) override {
    const bool limited = (options_.cut_after || options_.stall_after) &&
                         serial <= static_cast<std::uint64_t>(options_.cut_connections);
    if (!limited && !options_.split_writes && !options_.merge_writes) return nullptr;
    return std::make_unique<Faults>(options_, limited);
  }

 private:
  FaultOptions options_;
};

}  // namespace

std::vector<ExtraOption> FaultCommandLine(FaultOptions& faults) {
  const auto bytes = [](std::optional<std::int64_t>& target) {
    return [&target](const std::string& v) {
      std::int64_t number = 0;
      if (!ParseInteger(v, 0, INT64_MAX, number)) return false;
      target = number;
      return true;
    };
  };
  const auto flag = [](bool& target) {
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
         "  --merge-writes           send two blocks in one write when two REDY are pending\n";
}

std::unique_ptr<FaultPlan> MakeFaultPlan(const FaultOptions& faults) {
  return std::make_unique<Plan>(faults);
}

}  // namespace tolvane::patchd
