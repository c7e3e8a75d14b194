// Helper process for the launcher tests.
//   win32_probe instance NAME  -> exit code 1 when another instance holds NAME, else 0
//   win32_probe arguments ...  -> writes Arguments() to the file named by TOLVANE_PROBE_OUT
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/win32/launcher_win32.h"

int main(int argc, char** argv) {
  if (argc >= 3 && std::strcmp(argv[1], "instance") == 0) {
    tolvane::Win32Launcher launcher(argv[2]);
    return launcher.AnotherInstanceRunning() ? 1 : 0;
  }
  if (argc >= 2 && std::strcmp(argv[1], "arguments") == 0) {
    const char* path = std::getenv("TOLVANE_PROBE_OUT");
    if (path == nullptr) return 3;
    tolvane::Win32Launcher launcher;
    const std::string text = launcher.Arguments();
    std::FILE* file = std::fopen(path, "wb");
    if (file == nullptr) return 3;
    std::fwrite(text.data(), 1, text.size(), file);
    return std::fclose(file) == 0 ? 0 : 3;
  }
  return 4;
}
