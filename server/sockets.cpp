/*
 * Socket helpers for the server: a listening socket on a numeric address, a printable peer
 * address, the kernel's view of a connection's round trip and unsent bytes, and a ready file
 * naming the bound port that appears whole.
 */
#include "server/sockets.h"

#include <arpa/inet.h>
#include <linux/sockios.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include "server/log.h"

namespace tolvane::patchd {

int Listen(const std::string& host, int port, int& bound_port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  // AI_NUMERICHOST means no name lookup: a host name fails here with the resolver's message. Only
  // the first address returned is used.
  hints.ai_flags = AI_PASSIVE | AI_NUMERICHOST | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(port);
  if (const int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found); rc != 0) {
    Say("bad address %s: %s", host.c_str(), ::gai_strerror(rc));
    return -1;
  }
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> address(found, ::freeaddrinfo);
  const int fd = ::socket(found->ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  const int on = 1;
  sockaddr_storage bound{};
  socklen_t bound_size = sizeof bound;
  // SO_REUSEADDR lets a restarted server bind while old connections linger in TIME_WAIT.
  // getsockname learns the port the kernel chose when PORT is 0.
  if (fd < 0 || ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
      ::bind(fd, found->ai_addr, found->ai_addrlen) != 0 || ::listen(fd, 1024) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &bound_size) != 0) {
    Say("cannot listen on %s port %d: %s", host.c_str(), port, std::strerror(errno));
    if (fd >= 0) ::close(fd);
    return -1;
  }
  // The port sits at a different place in IPv4 and IPv6 addresses, so the family picks which to
  // read.
  bound_port = ntohs(bound.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6&>(bound).sin6_port
                                                 : reinterpret_cast<sockaddr_in&>(bound).sin_port);
  return fd;
}

std::string PeerName(const sockaddr_storage& address) {
  char host[INET6_ADDRSTRLEN] = "?";
  int port = 0;
  // inet_ntop cannot fail on an address of its own family with room for the longest; "?"
  // stays for any other family.
  if (address.ss_family == AF_INET) {
    const auto& in = reinterpret_cast<const sockaddr_in&>(address);
    if (!::inet_ntop(AF_INET, &in.sin_addr, host, sizeof host)) std::strcpy(host, "?");
    port = ntohs(in.sin_port);
  } else if (address.ss_family == AF_INET6) {
    const auto& in6 = reinterpret_cast<const sockaddr_in6&>(address);
    if (!::inet_ntop(AF_INET6, &in6.sin6_addr, host, sizeof host)) std::strcpy(host, "?");
    port = ntohs(in6.sin6_port);
  }
  // IPv6 addresses are not bracketed, so "::1" and port 5555 give "::1:5555".
  return std::string(host) + ":" + std::to_string(port);
}

std::int64_t RoundTripMicroseconds(int fd) {
  tcp_info info{};
  socklen_t length = sizeof info;
  if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &length) != 0) return 0;
  // tcpi_rtt is the kernel's smoothed round trip in microseconds.
  return info.tcpi_rtt;
}

std::optional<int> UnsentBytes(int fd) {
  int unsent = 0;
  if (::ioctl(fd, SIOCOUTQ, &unsent) != 0) return std::nullopt;
  return unsent;
}

bool WriteReadyFile(const std::string& path, int port) {
  const std::string temporary = path + ".tmp";
  FILE* out = std::fopen(temporary.c_str(), "w");
  if (!out) return false;
  const bool written = std::fprintf(out, "%d\n", port) > 0;
  if (std::fclose(out) != 0 || !written) return false;
  // The temporary file sits beside `path`, so rename replaces it in one step on the same file
  // system; a failure leaves the .tmp file behind.
  return std::rename(temporary.c_str(), path.c_str()) == 0;
}

}  // namespace tolvane::patchd
