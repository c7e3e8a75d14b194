#include "server/log.h"

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

#include <unistd.h>

namespace tolvane::patchd {
namespace {

void SayList(const char* format, va_list args) {
  // Formatted whole first (paths and identifiers make lines of any length), then written in one
  // call: a line is never interleaved with another writer's.
  va_list again;
  va_copy(again, args);
  const int length = std::vsnprintf(nullptr, 0, format, args);
  std::string text(static_cast<std::size_t>(std::max(length, 0)), '\0');
  std::vsnprintf(text.data(), text.size() + 1, format, again);
  va_end(again);
  const std::string line = "tolvane-patchd: " + text + "\n";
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
