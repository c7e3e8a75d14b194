/*
 * Asks getaddrinfo for TCP addresses of a host at a decimal port, copies each result into a
 * SocketAddress appended to the caller's vector, and frees the result list.
 */
#include "platform/common/address_lookup.h"

#ifndef _WIN32
#include <netdb.h>
#include <netinet/in.h>
#endif

#include <cstring>

namespace tolvane {

int ResolveWithSystem(const std::string& host, std::uint16_t port,
                      std::vector<SocketAddress>* found, bool numeric_only) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  hints.ai_flags = AI_NUMERICSERV | (numeric_only ? AI_NUMERICHOST : 0);
  addrinfo* list = nullptr;
  const int error = getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &list);
  if (error != 0) return error;
  const std::size_t before = found->size();
  for (const addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
    SocketAddress address{};
    // A result too long for sockaddr_storage is skipped rather than cut.
    if (ai->ai_addrlen > sizeof address.storage) continue;
    std::memcpy(&address.storage, ai->ai_addr, ai->ai_addrlen);
    address.length = static_cast<int>(ai->ai_addrlen);
    found->push_back(address);
  }
  freeaddrinfo(list);
  // If every result was skipped, EAI_NONAME is returned so the caller never sees success with
  // nothing added.
  return found->size() == before ? EAI_NONAME : 0;
}

}  // namespace tolvane
