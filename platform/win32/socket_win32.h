#pragma once

// winsock2.h must come before windows.h.
#include <windows.h>
#include <winsock2.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/ports/socket.h"
#include "platform/win32/event_loop_win32.h"

namespace tolvane {

// A TCP client over Winsock whose events arrive as window messages (WSAAsyncSelect) on the UI
// thread.
//
// Reading: a read notification copies what Winsock holds, at most 1 MiB, into a buffer of the
// socket's own and raises one data event for it; PeekAll and TakeAll in that handler see exactly
// those bytes. A larger backlog comes as further events, each a message of its own, so a flooding
// peer costs bounded memory and never holds the message loop. Data a handler leaves untaken
// raises no further event until it is taken, and the peer's close is raised only once every byte
// before it has been taken. No recv(MSG_PEEK) is ever made (each one re-arms the read
// notification while data stays queued).
//
// Host names are resolved (IPv4 and IPv6) on a worker thread whose result comes back as a window
// message, so the window never freezes on a slow lookup; numeric addresses connect at once. Every
// address of the name is tried in turn until one connects.
//
// Sending queues what the kernel does not take at once and sends it on the next write
// notification, so Send never blocks the UI thread.
class Win32Socket final : public Socket {
 public:
  struct Address {
    sockaddr_storage storage;
    int length;
  };
  // Resolves a host name to its addresses, in the order to try them, with the port filled in;
  // returns 0 or a Winsock error code. Runs on a worker thread.
  using Resolver =
      std::function<int(const std::string& host, std::uint16_t port, std::vector<Address>* found)>;

  explicit Win32Socket(Win32MessageWindow& window, Resolver resolver = {});
  ~Win32Socket() override;
  Win32Socket(const Win32Socket&) = delete;
  Win32Socket& operator=(const Win32Socket&) = delete;

  void SetEvents(SocketEvents* events) override { events_ = events; }
  bool SetRemote(const std::string& host, std::uint16_t port) override;
  bool Connect() override;
  const std::string& PeekAll() override;
  const std::string& TakeAll() override;
  bool Send(std::string_view bytes) override;
  void Close() override;

  // getaddrinfo for IPv4 and IPv6 (AI_NUMERICHOST in `flags` accepts numeric addresses only).
  static int ResolveWithSystem(const std::string& host, std::uint16_t port,
                               std::vector<Address>* found, int flags = 0);
  // Winsock's text for an error code, or "Winsock error N" when the system has none.
  static std::string DescribeError(int code);

 private:
  struct Lookup;

  void Drop();
  // Tries the remaining addresses until a connect is under way; false when none is left.
  bool TryNextAddress();
  int StartConnect(const Address& address);
  void OnSelect(WPARAM wparam, LPARAM lparam);
  void OnConnected(int error);
  void OnLookupDone();
  void OnReadable();
  void Fill();
  // Another turn of OnReadable, queued behind whatever else waits.
  void ReadAgainLater();
  void DeliverClose();
  // 0, or the Winsock error that ended sending.
  int FlushOutgoing();
  void ReportError(int code);

  Win32MessageWindow& window_;
  Resolver resolver_;
  SocketEvents* events_ = nullptr;
  bool winsock_started_ = false;

  std::string host_;
  std::uint16_t port_ = 0;

  SOCKET socket_ = INVALID_SOCKET;
  UINT select_message_ = 0;
  UINT lookup_message_ = 0;
  std::shared_ptr<Lookup> lookup_;
  std::vector<Address> addresses_;
  std::size_t next_address_ = 0;
  int last_error_ = 0;
  bool connected_ = false;
  // Counts dropped connections, so a handler can tell that a callback replaced its connection.
  std::uint64_t generation_ = 0;

  std::string incoming_;
  std::string taken_;         // the last arrival handed out, until the next take
  bool peer_closed_ = false;  // end of stream or reset seen; raised once incoming_ is taken
  bool in_data_event_ = false;
  bool peeked_ = false;
  std::string outgoing_;
  std::size_t outgoing_sent_ = 0;
};

}  // namespace tolvane
