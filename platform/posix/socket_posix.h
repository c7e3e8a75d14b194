#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/common/address_lookup.h"
#include "platform/common/socket_buffer.h"
#include "platform/ports/socket.h"
#include "platform/posix/event_loop_posix.h"

namespace tolvane {

// A non-blocking TCP client on the event loop; what it does with the bytes is SocketBuffer's.
//
// Host names are resolved on a worker thread and the result comes back through the loop, so a
// slow resolver never freezes the window. Every address of the name is tried in turn.
//
// Error codes are errno values for connect failures and getaddrinfo's EAI_ values for name
// failures; the description is the system's text.
class PosixSocket final : public Socket, private SocketBuffer::System {
 public:
  explicit PosixSocket(EventLoop& loop, AddressResolver resolver = {});
  ~PosixSocket() override;
  PosixSocket(const PosixSocket&) = delete;
  PosixSocket& operator=(const PosixSocket&) = delete;

  void SetEvents(SocketEvents* events) override { events_ = events; }
  bool SetRemote(const std::string& host, std::uint16_t port) override;
  bool Connect() override;
  const std::string& PeekAll() override;
  const std::string& TakeAll() override;
  bool Send(std::string_view bytes) override;
  void Close() override;

 private:
  enum class State { kIdle, kResolving, kConnecting, kConnected };

  // SocketBuffer::System
  std::size_t Wanted(std::size_t room) override;
  SocketBuffer::ReadResult ReadSome(char* into, std::size_t size) override;
  std::ptrdiff_t SendSome(std::string_view bytes) override;

  void OnResolved(int error, std::vector<SocketAddress> addresses);
  void TryNextAddress();
  void OnConnectReady();
  void OnReady(short revents);
  // Reads, and raises the data event for what came.
  void ReadTurn();
  // Does what the buffer waits for: readiness to watch, a turn to post, the close to raise.
  void Continue(SocketBuffer::Next next);
  void PostTurn();
  void DeliverClose();
  void RaiseError(int code, const std::string& description);
  void DropConnection();

  EventLoop& loop_;
  AddressResolver resolver_;
  SocketEvents* events_ = nullptr;
  std::string host_;
  std::uint16_t port_ = 0;

  State state_ = State::kIdle;
  // Bumped whenever the connection is dropped, so late news of an older one is ignored.
  std::uint64_t generation_ = 0;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  int fd_ = -1;
  EventLoop::Id watch_ = 0;
  std::vector<SocketAddress> addresses_;
  std::size_t next_address_ = 0;
  int last_error_ = 0;
  bool turn_posted_ = false;
  SocketBuffer buffer_{*this};
};

}  // namespace tolvane
