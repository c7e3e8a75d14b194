#pragma once

#include <sys/socket.h>

#include <cstdint>
#include <optional>
#include <string>

namespace tolvane::patchd {

// A non-blocking listening TCP socket on HOST (a numeric address) and PORT, or -1 after saying
// why. `bound_port` is the port it got (PORT 0 picks one).
int Listen(const std::string& host, int port, int& bound_port);

// "127.0.0.1:5555", "::1:5555".
std::string PeerName(const sockaddr_storage& address);

// The kernel's smoothed round trip of the connection; 0 when it cannot tell.
std::int64_t RoundTripMicroseconds(int fd);

// Bytes written to the socket that the client's side has not acknowledged; nullopt when the
// kernel cannot tell.
std::optional<int> UnsentBytes(int fd);

// Writes the port to `path`, whole under another name first: a reader never sees half a number.
bool WriteReadyFile(const std::string& path, int port);

}  // namespace tolvane::patchd
