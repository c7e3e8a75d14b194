#include "server/log.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

#include <unistd.h>

namespace tolvane::patchd {
namespace {

void SayList(const char* format, va_list args) {
  // Formatted first, then written whole: a line is never interleaved with another writer's.
  char text[1024];
  std::vsnprintf(text, sizeof text, format, args);
  const std::string line = std::string("tolvane-patchd: ") + text + "\n";
  std::fputs(line.c_str(), stderr);
}

}  // namespace

void Say(const char* format, ...) {
  va_list args;
  va_start(args, format);
  SayList(format, args);
  va_end(args);
}

bool Failed(const char* what) {
  Say("%s: %s", what, std::strerror(errno));
  return false;
}

void CloseDescriptor(int fd) {
  if (::close(fd) != 0) Failed("close");
}

void Log::Verbose(const char* format, ...) {
  if (!verbose_) return;
  va_list args;
  va_start(args, format);
  SayList(format, args);
  va_end(args);
}

}  // namespace tolvane::patchd
