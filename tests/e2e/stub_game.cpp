// A stand-in for the game: records the words it was started with and exits.
// The record (TOLVANE_STUB_RECORD, else ./game-record.txt) gets, appended:
//   game.exe started with N words
//   <one word per line>
//   end of words
//
// `game.exe --hold FILE` is instead a game that is running: it holds FILE as the Linux connector
// sees a file in use (a shared lock), says "held" on its standard output, and lets go when its
// standard input ends.

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

int Hold(const char* name) {
  const int fd = open(name, O_RDONLY | O_CLOEXEC);
  if (fd < 0 || flock(fd, LOCK_SH) != 0) return 1;
  std::puts("held");
  std::fflush(stdout);
  char buffer[256];
  while (read(STDIN_FILENO, buffer, sizeof buffer) > 0) {
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "--hold") == 0) return Hold(argv[2]);
  const char* path = std::getenv("TOLVANE_STUB_RECORD");
  if (path == nullptr || path[0] == '\0') path = "game-record.txt";
  std::FILE* record = std::fopen(path, "a");
  if (record == nullptr) return 1;
  std::fprintf(record, "game.exe started with %d words\n", argc - 1);
  for (int i = 1; i < argc; ++i) std::fprintf(record, "%s\n", argv[i]);
  std::fputs("end of words\n", record);
  return std::fclose(record) == 0 ? 0 : 1;
}
