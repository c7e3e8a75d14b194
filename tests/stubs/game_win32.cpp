// A stand-in for the game: appends its exact command line and its arguments to a record file
// (TOLVANE_STUB_RECORD, else game-record.txt in the current directory) and exits. Each record
// ends with a line "end", so a reader knows it is complete.
//
// `game.exe --hold FILE` is instead a game that is running: it opens FILE as the game opens its
// patch (reading, sharing reading only), says "held" on its standard output, and lets go when its
// standard input ends.
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

int Hold(const char* name) {
  const HANDLE held = CreateFileA(name, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                  FILE_ATTRIBUTE_NORMAL, nullptr);
  if (held == INVALID_HANDLE_VALUE) return 1;
  std::puts("held");
  std::fflush(stdout);
  char buffer[256];
  DWORD got = 0;
  while (ReadFile(GetStdHandle(STD_INPUT_HANDLE), buffer, sizeof buffer, &got, nullptr) &&
         got > 0) {
  }
  CloseHandle(held);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "--hold") == 0) return Hold(argv[2]);
  std::string record = "command ";
  record += GetCommandLineA();
  record += "\nargc " + std::to_string(argc) + "\n";
  for (int i = 0; i < argc; ++i) {
    record += "argv" + std::to_string(i) + " " + argv[i] + "\n";
  }
  record += "end\n";

  const char* path = std::getenv("TOLVANE_STUB_RECORD");
  std::FILE* file = std::fopen(path != nullptr && *path != '\0' ? path : "game-record.txt", "ab");
  if (file == nullptr) return 2;
  const bool written = std::fwrite(record.data(), 1, record.size(), file) == record.size();
  return std::fclose(file) == 0 && written ? 0 : 2;
}
