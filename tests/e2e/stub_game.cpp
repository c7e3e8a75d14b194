// A stand-in for the game: records the words it was started with and exits.
// The record (TOLVANE_STUB_RECORD, else ./game-record.txt) gets, appended:
//   game.exe started with N words
//   <one word per line>
//   end of words

#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
  const char* path = std::getenv("TOLVANE_STUB_RECORD");
  if (path == nullptr || path[0] == '\0') path = "game-record.txt";
  std::FILE* record = std::fopen(path, "a");
  if (record == nullptr) return 1;
  std::fprintf(record, "game.exe started with %d words\n", argc - 1);
  for (int i = 1; i < argc; ++i) std::fprintf(record, "%s\n", argv[i]);
  std::fputs("end of words\n", record);
  return std::fclose(record) == 0 ? 0 : 1;
}
