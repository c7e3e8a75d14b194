/*
 * Wraps blocking TCP sockets for the contract tests and hides the Windows and POSIX differences
 * behind a handle stored as an unsigned integer. TestServer opens a socket on the loopback
 * address, on a port the system picks, listens unless told not to, and records that port. Accept
 * waits with select for a pending connection and wraps the accepted socket in a Connection. A
 * Connection owns its socket while open_ is set, a move hands that ownership over, and each read
 * gives up after kSilenceSeconds. On Windows the socket library is started once per process,
 * before the first server opens a socket.
 */
#include "tests/ports/test_server.h"

#include <cerrno>
#include <utility>

#ifdef _WIN32
// winsock2.h must come before windows.h.
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

namespace tolvane::port_contract {
namespace {

#ifdef _WIN32
using Native = SOCKET;
constexpr Native kInvalid = INVALID_SOCKET;
constexpr int kSendFlags = 0;
void CloseNative(Native s) {
  closesocket(s);
}
void StartNetworking() {
  // The function-local static runs WSAStartup only on the first call; later calls only read the
  // stored flag.
  static const bool started = [] {
    WSADATA data;
    return WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  (void)started;
}
#else
using Native = int;
constexpr Native kInvalid = -1;
// MSG_NOSIGNAL makes a send to a peer that has gone return an error instead of raising SIGPIPE,
// which would end the whole test process.
constexpr int kSendFlags = MSG_NOSIGNAL;
void CloseNative(Native s) {
  close(s);
}
void StartNetworking() {}
#endif

// After this many seconds with no byte, a recv fails. Receive then returns what it has so far, and
// SeesClose returns false.
constexpr int kSilenceSeconds = 30;

Native ToNative(std::uintptr_t handle) {
  return static_cast<Native>(handle);
}

void SetReceiveTimeout(Native s) {
#ifdef _WIN32
  const DWORD ms = kSilenceSeconds * 1000;
  // Windows takes the timeout as a DWORD of milliseconds (30 * 1000 = 30000), while POSIX takes a
  // timeval of seconds and microseconds.
  setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&ms), sizeof ms);
#else
  timeval tv{kSilenceSeconds, 0};
  setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
#endif
}

}  // namespace

// A handle equal to the invalid socket value, which is what accept returns on failure, gives a
// Connection that is not open and never closes anything.
Connection::Connection(std::uintptr_t handle)
    : handle_(handle), open_(ToNative(handle) != kInvalid) {
  if (open_) SetReceiveTimeout(ToNative(handle_));
}

Connection::~Connection() {
  Close();
}

// The source gives up ownership by clearing open_, so only the destination closes the shared
// handle value.
Connection::Connection(Connection&& other) noexcept
    : handle_(other.handle_), open_(std::exchange(other.open_, false)) {}

Connection& Connection::operator=(Connection&& other) noexcept {
  // A self-move is skipped; otherwise Close would shut the socket this object is about to keep.
  if (this != &other) {
    Close();
    handle_ = other.handle_;
    open_ = std::exchange(other.open_, false);
  }
  return *this;
}

bool Connection::valid() const {
  return open_;
}

bool Connection::SendAll(std::string_view bytes) {
  while (open_ && !bytes.empty()) {
    // Each call sends at most 1 << 20 bytes so that the length fits an int; a 3 MiB view takes at
    // least three calls, more if sends are partial.
    const int chunk = bytes.size() > (1u << 20) ? (1 << 20) : static_cast<int>(bytes.size());
    const auto sent = send(ToNative(handle_), bytes.data(), chunk, kSendFlags);
    // A zero or negative result returns false and leaves the Connection open, so the caller still
    // closes it.
    if (sent <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(sent));
  }
  return open_;
}

std::string Connection::Receive(std::size_t count) {
  std::string bytes(count, '\0');
  std::size_t done = 0;
  while (open_ && done < count) {
    const int chunk = static_cast<int>(count - done > (1u << 20) ? (1u << 20) : count - done);
    const auto got = recv(ToNative(handle_), bytes.data() + done, chunk, 0);
    // End of stream, an error and the receive timeout all stop the loop, and the bytes read before
    // that are kept.
    if (got <= 0) break;
    done += static_cast<std::size_t>(got);
  }
  // Example: count 5 and the client sends 3 bytes and closes, so done is 3 and the result holds
  // those 3 bytes.
  bytes.resize(done);
  return bytes;
}

// Reads one byte. A result of 0 means an orderly close and a reset also counts as closed. A data
// byte, which is consumed, the timeout or any other error gives false.
bool Connection::SeesClose() {
  if (!open_) return false;
  char byte;
  const auto got = recv(ToNative(handle_), &byte, 1, 0);
  if (got == 0) return true;
#ifdef _WIN32
  return got < 0 && WSAGetLastError() == WSAECONNRESET;
#else
  return got < 0 && errno == ECONNRESET;
#endif
}

void Connection::ShutdownSending() {
#ifdef _WIN32
  if (open_) shutdown(ToNative(handle_), SD_SEND);
#else
  if (open_) shutdown(ToNative(handle_), SHUT_WR);
#endif
}

void Connection::Reset() {
  if (!open_) return;
  // A zero linger time makes the close send a reset.
  linger immediate{};
  immediate.l_onoff = 1;
  immediate.l_linger = 0;
  setsockopt(ToNative(handle_), SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&immediate),
             sizeof immediate);
  // Close runs after SO_LINGER is set, so the release is the abortive one; on a closed Connection
  // Reset does nothing.
  Close();
}

// open_ guards the native close, so the destructor after Close or Reset never closes the handle
// twice.
void Connection::Close() {
  if (open_) CloseNative(ToNative(handle_));
  open_ = false;
}

TestServer::TestServer(Family family, bool listening)
    : family_(family), listener_(static_cast<std::uintptr_t>(kInvalid)) {
  StartNetworking();
  const int domain = family == Family::kIPv4 ? AF_INET : AF_INET6;
  const Native s = socket(domain, SOCK_STREAM, IPPROTO_TCP);
  if (s == kInvalid) return;
  listener_ = static_cast<std::uintptr_t>(s);
  // The zeroed storage leaves the port at 0, so bind picks a free port, which getsockname reads
  // back below.
  sockaddr_storage storage{};
  socklen_t length;
  if (family == Family::kIPv4) {
    auto* address = reinterpret_cast<sockaddr_in*>(&storage);
    address->sin_family = AF_INET;
    address->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    length = sizeof *address;
  } else {
    auto* address = reinterpret_cast<sockaddr_in6*>(&storage);
    address->sin6_family = AF_INET6;
    address->sin6_addr = in6addr_loopback;
    length = sizeof *address;
  }
  if (bind(s, reinterpret_cast<sockaddr*>(&storage), length) != 0) return;
  // Without listen the port is only bound, so a client connecting to it is refused.
  if (listening && listen(s, 8) != 0) return;
  if (getsockname(s, reinterpret_cast<sockaddr*>(&storage), &length) != 0) return;
  // getsockname wrote the bound address into storage, and ntohs turns its port from network byte
  // order.
  port_ = ntohs(family == Family::kIPv4 ? reinterpret_cast<sockaddr_in*>(&storage)->sin_port
                                        : reinterpret_cast<sockaddr_in6*>(&storage)->sin6_port);
  ok_ = true;
}

TestServer::~TestServer() {
  if (ToNative(listener_) != kInvalid) CloseNative(ToNative(listener_));
}

std::string TestServer::address() const {
  return family_ == Family::kIPv4 ? "127.0.0.1" : "::1";
}

Connection TestServer::Accept(std::chrono::milliseconds wait) {
  const Native listener = ToNative(listener_);
  // A server that failed to set up returns an invalid Connection at once, without waiting.
  if (!ok_) return Connection();
  fd_set readable;
  FD_ZERO(&readable);
  FD_SET(listener, &readable);
  // Splits the wait into seconds and microseconds, so 1500 ms gives 1 s and 500000 µs.
  timeval tv{static_cast<long>(wait.count() / 1000), static_cast<long>(wait.count() % 1000 * 1000)};
  // select returns 1 only when the listener is readable, meaning a connection is pending. A
  // timeout (0) or an error gives an invalid Connection.
  if (select(static_cast<int>(listener) + 1, &readable, nullptr, nullptr, &tv) != 1) {
    return Connection();
  }
  // If accept fails, its invalid result yields a Connection that is not open.
  return Connection(static_cast<std::uintptr_t>(accept(listener, nullptr, nullptr)));
}

}  // namespace tolvane::port_contract
