#pragma once

namespace tolvane::patchd {

// The one way the server writes to stderr: "tolvane-patchd: " and the line. Operators read these
// lines (packaging/OPERATORS.md quotes some); programs read the events file (events.h) instead.
void Say(const char* format, ...) __attribute__((format(printf, 1, 2)));

// A failed system call, said with its errno: "tolvane-patchd: what: reason". Returns false, so
// that a check reads `if (rc != 0) return Failed("epoll_ctl");`.
bool Failed(const char* what);

// close(2), said when it fails (the descriptor is gone either way).
void CloseDescriptor(int fd);

// The lines only --verbose shows: one per connection event.
class Log {
 public:
  explicit Log(bool verbose) : verbose_(verbose) {}
  bool verbose() const { return verbose_; }
  void Verbose(const char* format, ...) __attribute__((format(printf, 2, 3)));

 private:
  bool verbose_;
};

}  // namespace tolvane::patchd
