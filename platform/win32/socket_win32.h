#pragma once

// winsock2.h must come before windows.h.
#include <windows.h>
#include <winsock2.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/common/address_lookup.h"
#include "platform/common/socket_buffer.h"
#include "platform/ports/socket.h"
#include "platform/win32/event_loop_win32.h"

namespace tolvane {

// A TCP client over Winsock whose events arrive as window messages (WSAAsyncSelect) on the UI
// thread; what it does with the bytes is SocketBuffer's.
//
// A read notification reads with a single recv that asks for all the room of one arrival: a
// shorter answer means nothing more is queued, so no FIONREAD (under Wine a call into its server)
// is needed. No recv(MSG_PEEK) is ever made (each one re-arms the read notification while data
// stays queued). A further read turn the buffer asks for is a message of its own, so a flooding
// peer never holds the message loop.
//
// Host names are resolved (IPv4 and IPv6) on a worker thread whose result comes back as a window
// message, so the window never freezes on a slow lookup; numeric addresses connect at once. Every
// address of the name is tried in turn until one connects.
//
// Error codes are Winsock's; the description is the system's text.
class Win32Socket final : public Socket, private SocketBuffer::System {
 public:
  explicit Win32Socket(Win32MessageWindow& window, AddressResolver resolver = {});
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

  // Winsock's text for an error code, or "Winsock error N" when the system has none.
  static std::string DescribeError(int code);

 private:
  struct Lookup;

  // SocketBuffer::System
  SocketBuffer::ReadResult ReadSome(char* into, std::size_t size) override;
  std::ptrdiff_t SendSome(std::string_view bytes) override;

  void OnLookupDone();
  // Tries the remaining addresses until a connect is under way; false when none is left.
  bool TryNextAddress();
  int StartConnect(const SocketAddress& address);
  void OnSelect(WPARAM wparam, LPARAM lparam);
  void OnConnected(int error);
  // Reads, and raises the data event for what came.
  void ReadTurn();
  // Does what the buffer waits for: a turn to post, the close to raise.
  void Continue(SocketBuffer::Next next);
  // A read turn as a message of its own, queued behind whatever else waits.
  void PostTurn();
  void DeliverClose();
  void RaiseError(int code);
  void DropConnection();

  Win32MessageWindow& window_;
  AddressResolver resolver_;
  SocketEvents* events_ = nullptr;
  bool winsock_started_ = false;

  std::string host_;
  std::uint16_t port_ = 0;

  SOCKET socket_ = INVALID_SOCKET;
  UINT select_message_ = 0;
  UINT lookup_message_ = 0;
  std::shared_ptr<Lookup> lookup_;
  std::vector<SocketAddress> addresses_;
  std::size_t next_address_ = 0;
  int last_error_ = 0;
  bool connected_ = false;
  SocketBuffer buffer_{*this};
};

}  // namespace tolvane
