// The patch server with faults for tests of clients. Never packaged.
#include "server/faults/fault_plan.h"
#include "server/server.h"

int main(int argc, char** argv) {
  using namespace tolvane::patchd;
  FaultOptions faults;
  return ServerMain(argc, argv, FaultCommandLine(faults), FaultUsageText(),
                    [&faults] { return MakeFaultPlan(faults); });
}
