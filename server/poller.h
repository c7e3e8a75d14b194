#pragma once

#include <sys/epoll.h>

#include <cstdint>

#include "server/log.h"

namespace tolvane::patchd {

// The epoll set of the event loop; every source is known by its key. Each change's result is
// checked: false after saying why.
class Poller {
 public:
  Poller() = default;
  ~Poller() {
    if (epoll_ >= 0) CloseDescriptor(epoll_);
  }
  Poller(const Poller&) = delete;
  Poller& operator=(const Poller&) = delete;

  bool Open() {
    epoll_ = ::epoll_create1(EPOLL_CLOEXEC);
    return epoll_ >= 0;
  }
  int fd() const { return epoll_; }

  bool Add(int fd, std::uint64_t key, std::uint32_t events) {
    return Control(EPOLL_CTL_ADD, fd, key, events);
  }
  bool Modify(int fd, std::uint64_t key, std::uint32_t events) {
    return Control(EPOLL_CTL_MOD, fd, key, events);
  }

 private:
  bool Control(int operation, int fd, std::uint64_t key, std::uint32_t events) {
    epoll_event event{events, {.u64 = key}};
    return ::epoll_ctl(epoll_, operation, fd, &event) == 0 || Failed("epoll_ctl");
  }
  int epoll_ = -1;
};

}  // namespace tolvane::patchd
