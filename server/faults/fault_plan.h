#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "server/options.h"
#include "server/send_path.h"

namespace tolvane::patchd {

// The faults of the test server, as its command line sets them.
struct FaultOptions {
  std::optional<std::int64_t> cut_after;
  std::optional<std::int64_t> stall_after;
  std::int64_t cut_connections = 1;
  bool split_writes = false;
  bool merge_writes = false;
};

// The options that set `faults`, for ParseCommandLine.
std::vector<ExtraOption> FaultCommandLine(FaultOptions& faults);
const char* FaultUsageText();

std::unique_ptr<FaultPlan> MakeFaultPlan(const FaultOptions& faults);

}  // namespace tolvane::patchd
