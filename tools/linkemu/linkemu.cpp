// linkemu: an emulated network link between two network namespaces. It makes a TUN device in
// its own namespace and one in the namespace given by --far-netns, gives each an address in one
// subnet, and carries the packets between them delayed, rate-limited, dropped, duplicated and
// reordered by the rules on its command line (both directions alike, each with its own random
// sequence from --seed). It runs until SIGINT or SIGTERM and then prints what it did; the
// devices go away with it.
#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <optional>
#include <queue>
#include <stdexcept>
#include <string>
#include <vector>

#include "tools/linkemu/link_schedule.h"

namespace {

using tolvane::linkemu::LinkCounters;
using tolvane::linkemu::LinkRules;
using tolvane::linkemu::LinkSchedule;

constexpr const char* kUsage =
    "usage: linkemu --far-netns PATH [--delay MS] [--rate MBIT] [--queue BYTES] [--loss P]\n"
    "               [--duplicate P] [--reorder P] [--reorder-delay MS] [--seed N] [--mtu N]\n"
    "               [--near-address A] [--far-address A] [--prefix-length N]\n"
    "               [--near-name IF] [--far-name IF] [--ready-file PATH]\n"
    "  --delay is one way; probabilities are fractions (0.01 is 1 %)\n";

struct Options {
  std::string far_netns;
  LinkRules rules;
  uint64_t seed = 1;
  int mtu = 1500;
  std::string near_address = "198.18.0.1";
  std::string far_address = "198.18.0.2";
  int prefix_length = 24;
  std::string near_name = "tlink0";
  std::string far_name = "tlink1";
  std::string ready_file;
};

[[noreturn]] void Fail(const std::string& what) {
  std::fprintf(stderr, "linkemu: %s\n", what.c_str());
  std::exit(1);
}

[[noreturn]] void FailErrno(const std::string& what) {
  Fail(what + ": " + std::strerror(errno));
}

double Number(const std::string& option, const char* text, double low, double high) {
  char* end = nullptr;
  errno = 0;
  const double value = std::strtod(text, &end);
  if (errno != 0 || end == text || *end != '\0' || !(value >= low && value <= high)) {
    Fail(option + " wants a number from " + std::to_string(low) + " to " + std::to_string(high) +
         ", not '" + text + "'");
  }
  return value;
}

int64_t Milliseconds(const std::string& option, const char* text) {
  return static_cast<int64_t>(Number(option, text, 0, 60000) * 1e6);
}

Options ParseOptions(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string option = argv[i];
    if (option == "-h" || option == "--help") {
      std::fputs(kUsage, stdout);
      std::exit(0);
    }
    if (i + 1 >= argc) Fail(option + " needs a value\n" + kUsage);
    const char* value = argv[++i];
    if (option == "--far-netns") {
      o.far_netns = value;
    } else if (option == "--delay") {
      o.rules.delay_ns = Milliseconds(option, value);
    } else if (option == "--rate") {
      o.rules.rate_mbit = Number(option, value, 0, 1e6);
    } else if (option == "--queue") {
      o.rules.queue_bytes = static_cast<uint64_t>(Number(option, value, 0, 1e12));
    } else if (option == "--loss") {
      o.rules.loss = Number(option, value, 0, 1);
    } else if (option == "--duplicate") {
      o.rules.duplicate = Number(option, value, 0, 1);
    } else if (option == "--reorder") {
      o.rules.reorder = Number(option, value, 0, 1);
    } else if (option == "--reorder-delay") {
      o.rules.reorder_ns = Milliseconds(option, value);
    } else if (option == "--seed") {
      o.seed = static_cast<uint64_t>(Number(option, value, 0, 1.8e19));
    } else if (option == "--mtu") {
      o.mtu = static_cast<int>(Number(option, value, 576, 65535));
    } else if (option == "--near-address") {
      o.near_address = value;
    } else if (option == "--far-address") {
      o.far_address = value;
    } else if (option == "--prefix-length") {
      o.prefix_length = static_cast<int>(Number(option, value, 8, 30));
    } else if (option == "--near-name") {
      o.near_name = value;
    } else if (option == "--far-name") {
      o.far_name = value;
    } else if (option == "--ready-file") {
      o.ready_file = value;
    } else {
      Fail("unknown option " + option + "\n" + kUsage);
    }
  }
  if (o.far_netns.empty()) Fail(std::string("--far-netns is required\n") + kUsage);
  if (o.near_name.size() >= IFNAMSIZ || o.far_name.size() >= IFNAMSIZ)
    Fail("interface name too long");
  // Held back packets must wait long enough for later ones to pass them.
  if (o.rules.reorder > 0 && o.rules.reorder_ns == 0) {
    o.rules.reorder_ns = std::max<int64_t>(2'000'000, o.rules.delay_ns / 2);
  }
  return o;
}

ifreq InterfaceRequest(const std::string& name) {
  ifreq request{};
  std::strncpy(request.ifr_name, name.c_str(), IFNAMSIZ - 1);
  return request;
}

sockaddr IPv4(const std::string& text) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  if (inet_pton(AF_INET, text.c_str(), &address.sin_addr) != 1)
    Fail("not an IPv4 address: " + text);
  sockaddr plain{};
  std::memcpy(&plain, &address, sizeof address);
  return plain;
}

// Gives the interface `name` of the calling thread's namespace an address and brings it up.
void Configure(const std::string& name, const std::string& address, int prefix_length, int mtu) {
  const int control = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (control < 0) FailErrno("socket");
  ifreq request = InterfaceRequest(name);
  request.ifr_addr = IPv4(address);
  if (ioctl(control, SIOCSIFADDR, &request) < 0) FailErrno("address of " + name);
  request = InterfaceRequest(name);
  const uint32_t mask = prefix_length == 0 ? 0 : ~uint32_t{0} << (32 - prefix_length);
  sockaddr_in netmask{};
  netmask.sin_family = AF_INET;
  netmask.sin_addr.s_addr = htonl(mask);
  std::memcpy(&request.ifr_netmask, &netmask, sizeof netmask);
  if (ioctl(control, SIOCSIFNETMASK, &request) < 0) FailErrno("netmask of " + name);
  request = InterfaceRequest(name);
  request.ifr_mtu = mtu;
  if (ioctl(control, SIOCSIFMTU, &request) < 0) FailErrno("MTU of " + name);
  // The kernel's queue towards us: a burst must wait there, not be dropped before the rules see it.
  request = InterfaceRequest(name);
  request.ifr_qlen = 10000;
  if (ioctl(control, SIOCSIFTXQLEN, &request) < 0) FailErrno("queue length of " + name);
  for (const std::string& up : {name, std::string("lo")}) {
    request = InterfaceRequest(up);
    if (ioctl(control, SIOCGIFFLAGS, &request) < 0) FailErrno("flags of " + up);
    request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP);
    if (ioctl(control, SIOCSIFFLAGS, &request) < 0) FailErrno("bringing up " + up);
  }
  close(control);
  // Only IPv4 crosses the link; IPv6 would add router solicitations to what the rules see.
  std::ofstream("/proc/sys/net/ipv6/conf/" + name + "/disable_ipv6") << "1\n";
}

int OpenTun(const std::string& name) {
  const int fd = open("/dev/net/tun", O_RDWR | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) FailErrno("/dev/net/tun");
  ifreq request = InterfaceRequest(name);
  request.ifr_flags = IFF_TUN | IFF_NO_PI;
  if (ioctl(fd, TUNSETIFF, &request) < 0) FailErrno("TUN device " + name);
  return fd;
}

int64_t NowNs() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return int64_t{now.tv_sec} * 1'000'000'000 + now.tv_nsec;
}

struct Departure {
  int64_t at_ns;
  uint64_t order;  // packets due at the same time leave in the order they came
  int out_fd;
  std::shared_ptr<const std::vector<char>> packet;
  bool operator>(const Departure& other) const {
    return at_ns != other.at_ns ? at_ns > other.at_ns : order > other.order;
  }
};

volatile sig_atomic_t stop_requested = 0;
void RequestStop(int) {
  stop_requested = 1;
}

void Report(const char* direction, const LinkCounters& c) {
  std::fprintf(
      stderr,
      "linkemu: %s: %llu packets, %llu lost, %llu overflowed, %llu duplicated, "
      "%llu reordered\n",
      direction, static_cast<unsigned long long>(c.offered),
      static_cast<unsigned long long>(c.lost), static_cast<unsigned long long>(c.overflowed),
      static_cast<unsigned long long>(c.duplicated), static_cast<unsigned long long>(c.reordered));
}

}  // namespace

int main(int argc, char** argv) {
  const Options options = ParseOptions(argc, argv);

  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  sigset_t waiting_mask;
  sigprocmask(SIG_BLOCK, &stop_signals, &waiting_mask);  // delivered only inside ppoll
  struct sigaction on_stop {};
  on_stop.sa_handler = RequestStop;
  sigaction(SIGINT, &on_stop, nullptr);
  sigaction(SIGTERM, &on_stop, nullptr);
  // Delays of a few milliseconds must not grow by the default 50 us timer slack per wake-up.
  prctl(PR_SET_TIMERSLACK, 1UL, 0, 0, 0);

  const int near_fd = OpenTun(options.near_name);
  Configure(options.near_name, options.near_address, options.prefix_length, options.mtu);
  const int far_ns = open(options.far_netns.c_str(), O_RDONLY | O_CLOEXEC);
  if (far_ns < 0) FailErrno(options.far_netns);
  if (setns(far_ns, CLONE_NEWNET) < 0) FailErrno("entering " + options.far_netns);
  close(far_ns);
  const int far_fd = OpenTun(options.far_name);
  Configure(options.far_name, options.far_address, options.prefix_length, options.mtu);

  // Near to far and far to near: each its own bottleneck and its own random sequence.
  LinkSchedule outbound(options.rules, options.seed * 2 + 1);
  LinkSchedule inbound(options.rules, options.seed * 2 + 2);
  struct Side {
    int in_fd;
    int out_fd;
    LinkSchedule* schedule;
  };
  const Side sides[2] = {{near_fd, far_fd, &outbound}, {far_fd, near_fd, &inbound}};

  if (!options.ready_file.empty()) {
    std::ofstream(options.ready_file) << getpid() << "\n";
  }

  std::priority_queue<Departure, std::vector<Departure>, std::greater<>> departures;
  uint64_t order = 0;
  std::vector<char> buffer(static_cast<size_t>(options.mtu) + 64);
  while (stop_requested == 0) {
    const int64_t now = NowNs();
    while (!departures.empty() && departures.top().at_ns <= now) {
      const Departure& due = departures.top();
      // A full or vanished device loses the packet, as a wire would.
      (void)!write(due.out_fd, due.packet->data(), due.packet->size());
      departures.pop();
    }
    timespec wait{};
    timespec* timeout = nullptr;
    if (!departures.empty()) {
      const int64_t left = departures.top().at_ns - NowNs();
      if (left <= 0) continue;
      wait.tv_sec = left / 1'000'000'000;
      wait.tv_nsec = left % 1'000'000'000;
      timeout = &wait;
    }
    pollfd fds[2] = {{near_fd, POLLIN, 0}, {far_fd, POLLIN, 0}};
    if (ppoll(fds, 2, timeout, &waiting_mask) < 0) {
      if (errno == EINTR) continue;
      FailErrno("ppoll");
    }
    for (int s = 0; s < 2; ++s) {
      if ((fds[s].revents & POLLIN) == 0) continue;
      // A bounded batch per side, so that one busy direction cannot starve the other.
      for (int n = 0; n < 64; ++n) {
        const ssize_t got = read(sides[s].in_fd, buffer.data(), buffer.size());
        if (got <= 0) break;
        const auto times = sides[s].schedule->Offer(NowNs(), static_cast<size_t>(got));
        if (times.empty()) continue;
        auto packet =
            std::make_shared<const std::vector<char>>(buffer.begin(), buffer.begin() + got);
        for (const int64_t at : times) departures.push({at, order++, sides[s].out_fd, packet});
      }
    }
  }
  Report("near to far", outbound.counters());
  Report("far to near", inbound.counters());
  return 0;
}
