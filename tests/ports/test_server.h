#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace tolvane::port_contract {

// The server's end of one connection: a plain blocking socket, usable from any thread. Reads give
// up after a long silence, so a client that never answers fails the test instead of hanging it.
class Connection {
 public:
  Connection() = default;
  explicit Connection(std::uintptr_t handle);
  ~Connection();
  Connection(Connection&& other) noexcept;
  Connection& operator=(Connection&& other) noexcept;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  bool valid() const;
  bool SendAll(std::string_view bytes);
  // Exactly `count` bytes; fewer when the client closes first.
  std::string Receive(std::size_t count);
  // True when the client closed its end (or reset it) before sending anything more.
  bool SeesClose();
  // No more bytes from this end; the client reads the end of the stream.
  void ShutdownSending();
  // Ends the connection with a reset instead of an orderly close.
  void Reset();
  void Close();

 private:
  std::uintptr_t handle_ = 0;
  bool open_ = false;
};

// A TCP server on a loopback address for the socket contract. Connections wait in the backlog
// until the test accepts them.
class TestServer {
 public:
  enum class Family { kIPv4, kIPv6 };

  // A server that is bound but not listening refuses every connection.
  explicit TestServer(Family family = Family::kIPv4, bool listening = true);
  ~TestServer();
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  // False when the address family cannot be bound here.
  bool ok() const { return ok_; }
  std::uint16_t port() const { return port_; }
  // The numeric loopback address: "127.0.0.1" or "::1".
  std::string address() const;
  // The next connection made to the server; invalid when none comes within the wait.
  Connection Accept(std::chrono::milliseconds wait = std::chrono::seconds(30));

 private:
  Family family_;
  std::uintptr_t listener_;
  bool ok_ = false;
  std::uint16_t port_ = 0;
};

}  // namespace tolvane::port_contract
