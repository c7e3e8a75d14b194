#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace tolvane {

// What the session hears from its socket. Raised on the UI thread, one event at a time, each
// handler running to its end before the next event is taken.
class SocketEvents {
 public:
  virtual ~SocketEvents() = default;
  virtual void OnSocketConnect() = 0;
  virtual void OnSocketData(std::size_t pending) = 0;
  virtual void OnSocketClose() = 0;
  virtual void OnSocketError(int code, const std::string& description) = 0;
};

// A TCP client socket (`Winsck`). Bytes on the wire are single-byte code-page text.
class Socket {
 public:
  virtual ~Socket() = default;
  virtual void SetEvents(SocketEvents* events) = 0;
  // False when the host or the port cannot be set.
  virtual bool SetRemote(const std::string& host, std::uint16_t port) = 0;
  // Starts an asynchronous connect, whatever state the socket is in (an open connection is
  // dropped first). False when the request itself fails; success raises OnSocketConnect later.
  virtual bool Connect() = 0;
  // Every pending byte, left in place; the bytes stay valid until the next call on the socket.
  // No copy: an arrival can be a megabyte, and the peek comes before every take.
  virtual const std::string& PeekAll() = 0;
  // Every pending byte, removed; the bytes stay valid until the next take. The socket keeps
  // both buffers, so a download reuses the same memory for every arrival.
  virtual const std::string& TakeAll() = 0;
  virtual bool Send(std::string_view bytes) = 0;
  virtual void Close() = 0;
};

}  // namespace tolvane
