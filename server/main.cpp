#include <cstdio>
#include <string>
#include <vector>

#include "server/options.h"
#include "server/server.h"

int main(int argc, char** argv) {
  using namespace tolvane::patchd;
  const ParsedCommandLine parsed =
      ParseCommandLine(std::vector<std::string>(argv + 1, argv + argc));
  if (parsed.help) {
    std::fputs(UsageText().c_str(), stdout);
    return 0;
  }
  if (!parsed.error.empty()) {
    std::fprintf(stderr, "tolvane-patchd: %s (see --help)\n", parsed.error.c_str());
    return 2;
  }
  return RunServer(parsed.options);
}
