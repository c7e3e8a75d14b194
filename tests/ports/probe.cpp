// The second process of the launcher contract.
//   ports_probe --instance NAME   exit code 1 when another instance holds NAME, else 0
//   ports_probe --end CODE        ends through the launcher with CODE
//   anything else                 the game: records the launcher's Arguments() and then each of its
//                                 words, each ended by a NUL, in the file "received" of the
//                                 current directory (complete once it has that name)
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "tests/ports/platform_driver.h"

int main(int argc, char** argv) {
  using tolvane::port_contract::ProcessLauncher;
  if (argc == 3 && std::strcmp(argv[1], "--instance") == 0) {
    return ProcessLauncher(argc, argv, argv[2])->AnotherInstanceRunning() ? 1 : 0;
  }
  if (argc == 3 && std::strcmp(argv[1], "--end") == 0) {
    ProcessLauncher(argc, argv, "unused")->EndProgram(std::atoi(argv[2]));
    return 99;
  }
  std::string record = ProcessLauncher(argc, argv, "unused")->Arguments();
  record.push_back('\0');
  for (int i = 1; i < argc; ++i) {
    record.append(argv[i]);
    record.push_back('\0');
  }
  std::FILE* file = std::fopen("received.tmp", "wb");
  if (file == nullptr) return 3;
  const bool written = std::fwrite(record.data(), 1, record.size(), file) == record.size();
  if (std::fclose(file) != 0 || !written) return 3;
  return std::rename("received.tmp", "received") == 0 ? 0 : 3;
}
