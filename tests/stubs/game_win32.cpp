// A stand-in for the game: appends its exact command line and its arguments to a record file
// (TOLVANE_STUB_RECORD, else game-record.txt in the current directory) and exits. Each record
// ends with a line "end", so a reader knows it is complete.
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <string>

int main(int argc, char** argv) {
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
