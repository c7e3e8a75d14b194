#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "server/options.h"
#include "server/send_path.h"

namespace tolvane::patchd {

// Serves the patch file until SIGTERM (after draining) or SIGINT; returns the process's exit
// code (0 on a clean stop, 1 when it cannot start). `faults` may be null.
int RunServer(const Options& options, FaultPlan* faults = nullptr);

// The whole program: command line, usage, server. A build with more options passes them, their
// usage text, and how to make its fault plan once they are parsed.
int ServerMain(int argc, char** argv, const std::vector<ExtraOption>& extra = {},
               const char* extra_usage = "",
               const std::function<std::unique_ptr<FaultPlan>()>& make_faults = {});

}  // namespace tolvane::patchd
