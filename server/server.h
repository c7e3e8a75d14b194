#pragma once

#include "server/options.h"

namespace tolvane::patchd {

// Serves the patch file until SIGTERM or SIGINT; returns the process's exit code (0 on a clean
// stop, 1 when it cannot start).
int RunServer(const Options& options);

}  // namespace tolvane::patchd
