#pragma once

// winsock2.h must come before windows.h.
#include <windows.h>
#include <winsock2.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "platform/ports/socket.h"
#include "platform/win32/event_loop_win32.h"

namespace tolvane {

// A TCP client over Winsock whose events arrive as window messages (WSAAsyncSelect) on the UI
// thread.
//
// Reading: on every read notification the socket drains all that Winsock holds into a buffer of
// its own and reports the buffer's size. PeekAll drains again and returns a copy of the buffer;
// TakeAll drains again and hands the buffer over. No recv(MSG_PEEK) is ever made (each one re-arms
// the read notification while data stays queued), and the data is copied out of Winsock once.
// A peer's close first delivers whatever is still unread, then OnSocketClose.
//
// Host names are resolved on a worker thread whose result comes back as a window message, so the
// window never freezes on a slow lookup; dotted addresses connect at once.
//
// Sending queues what the kernel does not take at once and sends it on the next write
// notification, so Send never blocks the UI thread.
class Win32Socket final : public Socket {
 public:
  // Resolves a host name to an IPv4 address; returns 0 or a Winsock error code. Runs on a
  // worker thread.
  using Resolver = std::function<int(const std::string& host, in_addr* address)>;

  explicit Win32Socket(Win32MessageWindow& window, Resolver resolver = {});
  ~Win32Socket() override;
  Win32Socket(const Win32Socket&) = delete;
  Win32Socket& operator=(const Win32Socket&) = delete;

  void SetEvents(SocketEvents* events) override { events_ = events; }
  bool SetRemote(const std::string& host, std::uint16_t port) override;
  bool Connect() override;
  std::string PeekAll() override;
  std::string TakeAll() override;
  bool Send(std::string_view bytes) override;
  void Close() override;

  // getaddrinfo for IPv4.
  static int ResolveWithSystem(const std::string& host, in_addr* address);
  // Winsock's text for an error code, or "Winsock error N" when the system has none.
  static std::string DescribeError(int code);

 private:
  struct Lookup;

  void Drop();
  int StartConnect(in_addr address);
  void OnSelect(WPARAM wparam, LPARAM lparam);
  void OnLookupDone();
  void Drain();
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
  bool connected_ = false;
  // Counts dropped connections, so a handler can tell that a callback replaced its connection.
  std::uint64_t generation_ = 0;

  std::string incoming_;
  std::string outgoing_;
  std::size_t outgoing_sent_ = 0;
};

}  // namespace tolvane
