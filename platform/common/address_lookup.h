#pragma once

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <netdb.h>
#include <sys/socket.h>
#endif

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace tolvane {

// One address to connect to, port included.
struct SocketAddress {
  sockaddr_storage storage;
  int length;
};

// Resolves a host name to its addresses, in the order to try them, with the port filled in;
// returns 0 or getaddrinfo's error code (an EAI_ value; on Windows, a Winsock error code). Runs
// on a worker thread.
using AddressResolver = std::function<int(const std::string& host, std::uint16_t port,
                                          std::vector<SocketAddress>* found)>;

// getaddrinfo for IPv4 and IPv6, appending to `found`; with `numeric_only`, only a numeric
// address is accepted and no resolver is asked. On Windows, Winsock must be started.
int ResolveWithSystem(const std::string& host, std::uint16_t port,
                      std::vector<SocketAddress>* found, bool numeric_only = false);

}  // namespace tolvane
