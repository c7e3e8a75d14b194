#pragma once

#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/ports/socket.h"
#include "platform/posix/event_loop_posix.h"

namespace tolvane {

// A non-blocking TCP client on the event loop.
//
// Host names are resolved on a worker thread and the result comes back through the loop, so a
// slow resolver never freezes the window. Every address of the name is tried in turn.
//
// Reading follows the Winsock model the session was written for: a data event reports what is
// pending, PeekAll and TakeAll in its handler see the same bytes (PeekAll reads them from the
// kernel into a buffer that TakeAll hands over), and a data event whose handler does not take
// the data suspends reading until TakeAll is called, so untaken data never spins the loop.
//
// Error codes are errno values for connect failures and getaddrinfo's EAI_ values for name
// failures; the description is the system's text.
class PosixSocket : public Socket {
 public:
  struct Address {
    sockaddr_storage storage;
    socklen_t length;
  };
  // Resolves a host name to its addresses, in the order to try them, with the port filled in;
  // returns 0 or an EAI_ code. Runs on a worker thread.
  using Resolver =
      std::function<int(const std::string& host, std::uint16_t port, std::vector<Address>* found)>;

  explicit PosixSocket(EventLoop& loop, Resolver resolver = {});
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

  bool connected() const { return state_ == State::kConnected; }

  // getaddrinfo for IPv4 and IPv6, appending to `found` (AI_NUMERICHOST in `flags` accepts
  // numeric addresses only).
  static int ResolveWithSystem(const std::string& host, std::uint16_t port,
                               std::vector<Address>* found, int flags = 0);

 private:
  enum class State { kIdle, kResolving, kConnecting, kConnected };

  void OnResolved(int error, std::vector<Address> addresses);
  void TryNextAddress();
  void OnConnectReady();
  void OnReady(short revents);
  void OnReadable();
  void FlushOutgoing();
  void FillBuffer();
  void UpdateWatch();
  void DeliverClose();
  void RaiseError(int code, const std::string& description);
  void DropConnection();

  EventLoop& loop_;
  Resolver resolver_;
  SocketEvents* events_ = nullptr;
  std::string host_;
  std::uint16_t port_ = 0;

  State state_ = State::kIdle;
  // Bumped whenever the connection is dropped, so late news of an older one is ignored.
  std::uint64_t generation_ = 0;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  int fd_ = -1;
  EventLoop::Id watch_ = 0;
  std::vector<Address> addresses_;
  std::size_t next_address_ = 0;
  int last_error_ = 0;

  std::string incoming_;
  std::string taken_;  // the last arrival handed out, until the next take
  std::string outgoing_;
  bool peer_closed_ = false;  // end of stream or reset seen; delivered once incoming_ is taken
  bool close_scheduled_ = false;
  bool in_data_event_ = false;
  bool peeked_ = false;
};

}  // namespace tolvane
