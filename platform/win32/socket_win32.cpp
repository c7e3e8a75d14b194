#include "platform/win32/socket_win32.h"

#include <ws2tcpip.h>

#include <algorithm>
#include <atomic>
#include <system_error>
#include <thread>
#include <utility>

namespace tolvane {
namespace {

// One send call puts out at most this much; the rest follows in the same flush.
constexpr std::size_t kSendChunk = 1 << 20;

}  // namespace

// The worker thread writes error and addresses, then sets done with release; the UI thread reads
// them only after an acquire load of done. The window and message number are copied here so the
// thread never touches the Win32Socket.
struct Win32Socket::Lookup {
  HWND window = nullptr;
  UINT message = 0;
  std::atomic<bool> done{false};
  int error = 0;
  std::vector<SocketAddress> addresses;
};

Win32Socket::Win32Socket(Win32MessageWindow& window, AddressResolver resolver)
    : window_(window),
      resolver_(resolver ? std::move(resolver)
                         : [](const std::string& host, std::uint16_t port,
                              std::vector<SocketAddress>* found) {
                             // Without a resolver of its own, names go to the system resolver.
                             return ResolveWithSystem(host, port, found);
                           }) {
  WSADATA data;
  // Cleanup in the destructor runs only if this startup succeeded.
  winsock_started_ = WSAStartup(MAKEWORD(2, 2), &data) == 0;
  // The lookup message number lasts for the object's whole life; each connection attempt gets its
  // own select message instead.
  lookup_message_ = window_.AddHandler([this](WPARAM, LPARAM) { OnLookupDone(); });
}

Win32Socket::~Win32Socket() {
  // The connection is dropped before the handlers go, so no select message survives with a live
  // socket.
  DropConnection();
  window_.RemoveHandler(lookup_message_);
  if (winsock_started_) WSACleanup();
}

std::string Win32Socket::DescribeError(int code) {
  char* text = nullptr;
  const DWORD length = FormatMessageA(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, static_cast<DWORD>(code), 0, reinterpret_cast<char*>(&text), 0, nullptr);
  std::string description;
  // The system text usually ends in CR LF, which the loop below trims off.
  if (length != 0 && text != nullptr) description.assign(text, length);
  if (text != nullptr) LocalFree(text);
  while (!description.empty() &&
         (description.back() == '\r' || description.back() == '\n' || description.back() == ' ')) {
    description.pop_back();
  }
  if (description.empty()) description = "Winsock error " + std::to_string(code);
  return description;
}

bool Win32Socket::SetRemote(const std::string& host, std::uint16_t port) {
  // A rejected remote leaves the previous host and port in place.
  if (!IsConnectableRemote(host, port)) return false;
  host_ = host;
  port_ = port;
  return true;
}

bool Win32Socket::Connect() {
  if (!winsock_started_ || !IsConnectableRemote(host_, port_)) return false;
  // Any earlier connection or pending lookup is abandoned first, and last_error_ goes back to 0.
  DropConnection();
  std::vector<SocketAddress> numeric;
  // Numeric addresses skip the worker thread; here a false result comes back at once with no error
  // event.
  if (ResolveWithSystem(host_, port_, &numeric, /*numeric_only=*/true) == 0) {
    addresses_ = std::move(numeric);
    return TryNextAddress();
  }

  auto lookup = std::make_shared<Lookup>();
  lookup->window = window_.handle();
  lookup->message = lookup_message_;
  lookup_ = lookup;
  // A true result only means the lookup is under way; its outcome comes later through
  // OnLookupDone.
  try {
    // Everything the thread needs is captured by value, so the socket may be destroyed while the
    // thread still runs.
    std::thread([lookup, resolver = resolver_, host = host_, port = port_] {
      std::vector<SocketAddress> found;
      lookup->error = resolver(host, port, &found);
      lookup->addresses = std::move(found);
      lookup->done.store(true, std::memory_order_release);
      PostMessageW(lookup->window, lookup->message, 0, 0);
    }).detach();
  } catch (const std::system_error&) {
    lookup_.reset();
    return false;
  }
  return true;
}

void Win32Socket::OnLookupDone() {
  // A message from an abandoned lookup finds lookup_ empty, or a newer lookup not yet done, and is
  // ignored.
  if (!lookup_ || !lookup_->done.load(std::memory_order_acquire)) return;
  // Moving lookup_ out clears it, so a second message for this same lookup does nothing.
  const std::shared_ptr<Lookup> lookup = std::move(lookup_);
  // A lookup that succeeds but finds no address is still reported as a name error.
  if (lookup->error == 0 && lookup->addresses.empty()) lookup->error = EAI_NONAME;
  if (lookup->error != 0) {
    RaiseError(lookup->error);
    return;
  }
  addresses_ = std::move(lookup->addresses);
  next_address_ = 0;
  // Cleared so that a failure reports an error from this round of attempts.
  last_error_ = 0;
  if (!TryNextAddress()) RaiseError(last_error_);
}

bool Win32Socket::TryNextAddress() {
  while (next_address_ < addresses_.size()) {
    // The index moves past this address before the attempt, so a later failure in OnConnected
    // resumes with the next one.
    const int error = StartConnect(addresses_[next_address_++]);
    if (error == 0) return true;
    last_error_ = error;
  }
  addresses_.clear();
  next_address_ = 0;
  // With an empty list nothing was tried; in that case the error reported is connection refused.
  if (last_error_ == 0) last_error_ = WSAECONNREFUSED;
  return false;
}

int Win32Socket::StartConnect(const SocketAddress& address) {
  // The family comes from the address itself, so IPv4 and IPv6 entries both work.
  const SOCKET s = socket(address.storage.ss_family, SOCK_STREAM, IPPROTO_TCP);
  if (s == INVALID_SOCKET) return WSAGetLastError();
  // One acknowledgement per block: Nagle would hold each one back for the previous one's ack.
  const BOOL no_delay = TRUE;
  setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&no_delay),
             sizeof(no_delay));
  setsockopt(s, SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char*>(&kReceiveBuffer),
             sizeof(kReceiveBuffer));

  // A fresh message number per connection: notifications of a closed socket still queued (its
  // handle value may be reused at once) cannot reach the new one.
  const UINT message =
      window_.AddHandler([this](WPARAM wparam, LPARAM lparam) { OnSelect(wparam, lparam); });
  // WSAAsyncSelect also makes the socket non-blocking. A message number of 0 means no handler slot
  // was free.
  if (message == 0 || WSAAsyncSelect(s, window_.handle(), message,
                                     FD_CONNECT | FD_READ | FD_WRITE | FD_CLOSE) != 0) {
    const int error = message == 0 ? WSAENOBUFS : WSAGetLastError();
    if (message != 0) window_.RemoveHandler(message);
    closesocket(s);
    return error;
  }
  // A non-blocking connect normally reports WSAEWOULDBLOCK; its real result arrives later as
  // FD_CONNECT.
  if (connect(s, reinterpret_cast<const sockaddr*>(&address.storage), address.length) != 0) {
    const int error = WSAGetLastError();
    if (error != WSAEWOULDBLOCK) {
      window_.RemoveHandler(message);
      closesocket(s);
      return error;
    }
  }
  // These are stored only once the connect is under way, so a failed attempt leaves socket_
  // invalid.
  socket_ = s;
  select_message_ = message;
  return 0;
}

void Win32Socket::OnConnected(int error) {
  if (error == 0) {
    connected_ = true;
    addresses_.clear();
    next_address_ = 0;
    // The buffer opens only once a connection exists, and the connect event comes after it.
    buffer_.Open();
    if (events_ != nullptr) events_->OnSocketConnect();
    return;
  }
  // This address refused or timed out: on to the next one, on a socket of its own.
  closesocket(socket_);
  socket_ = INVALID_SOCKET;
  window_.RemoveHandler(select_message_);
  select_message_ = 0;
  last_error_ = error;
  if (!TryNextAddress()) RaiseError(last_error_);
}

void Win32Socket::OnSelect(WPARAM wparam, LPARAM lparam) {
  // wparam carries the socket handle; notifications for any other socket are ignored.
  if (socket_ == INVALID_SOCKET || static_cast<SOCKET>(wparam) != socket_) return;
  switch (WSAGETSELECTEVENT(lparam)) {
    case FD_CONNECT:
      // FD_CONNECT matters only while a connect is pending.
      if (!connected_) OnConnected(WSAGETSELECTERROR(lparam));
      break;
    case FD_READ:
      ReadTurn();
      break;
    case FD_WRITE:
      // FD_WRITE means there is room to send again, so pending bytes are flushed before the buffer
      // says what comes next.
      buffer_.Flush();
      Continue(buffer_.Waiting());
      break;
    case FD_CLOSE:
      // What came before the peer's end may still be queued; no read notification is promised.
      buffer_.PeerEnding();
      ReadTurn();
      break;
    default:
      break;
  }
}

SocketBuffer::ReadResult Win32Socket::ReadSome(char* into, std::size_t size) {
  // recv returns 0 at the peer's orderly close and a negative value on error; both end the stream,
  // except for WSAEWOULDBLOCK, which just means nothing is queued.
  const int got = recv(socket_, into, static_cast<int>(size), 0);
  if (got > 0) return {static_cast<std::size_t>(got), false};
  if (got < 0 && WSAGetLastError() == WSAEWOULDBLOCK) return {0, false};
  return {0, true};
}

std::ptrdiff_t Win32Socket::SendSome(std::string_view bytes) {
  const int sent =
      send(socket_, bytes.data(), static_cast<int>(std::min(bytes.size(), kSendChunk)), 0);
  if (sent != SOCKET_ERROR) return sent;
  // A return of 0 means nothing went out this time; -1 is a real failure.
  return WSAGetLastError() == WSAEWOULDBLOCK ? 0 : -1;  // the rest goes on FD_WRITE
}

void Win32Socket::ReadTurn() {
  if (!connected_) return;
  const SocketBuffer::Next next = buffer_.OnReadable(events_);
  // The handler may have destroyed this socket.
  if (next != SocketBuffer::Next::kGone) Continue(next);
}

void Win32Socket::Continue(SocketBuffer::Next next) {
  // Continue does nothing once the connection is gone, for example after a handler closed it.
  if (!connected_) return;
  switch (next) {
    case SocketBuffer::Next::kClose:
      DeliverClose();
      break;
    case SocketBuffer::Next::kTurn:
      PostTurn();
      break;
    case SocketBuffer::Next::kRead:  // a read notification comes
    case SocketBuffer::Next::kHold:
    case SocketBuffer::Next::kGone:
      break;
  }
}

void Win32Socket::PostTurn() {
  // The posted message is a read notification on the current select message and socket, so it
  // passes OnSelect's socket check; after a reconnect, the old message number has no handler left.
  PostMessageW(window_.handle(), select_message_, static_cast<WPARAM>(socket_),
               WSAMAKESELECTREPLY(FD_READ, 0));
}

void Win32Socket::DeliverClose() {
  // The connection is dropped before the close event, so the handler may call Connect again.
  DropConnection();
  if (events_ != nullptr) events_->OnSocketClose();
}

const std::string& Win32Socket::PeekAll() {
  const std::string& bytes = buffer_.PeekAll();
  // Inside the data event the buffer decides what comes next itself, so nothing is continued here.
  if (!buffer_.in_data_event()) Continue(buffer_.Waiting());
  return bytes;
}

const std::string& Win32Socket::TakeAll() {
  const std::string& bytes = buffer_.TakeAll();
  // Taken outside its event, the arrival held reading back, and the read notification that came
  // meanwhile is spent: the rest (or the close) comes in a turn of its own.
  if (!buffer_.in_data_event()) Continue(SocketBuffer::Next::kTurn);
  return bytes;
}

bool Win32Socket::Send(std::string_view bytes) {
  if (!connected_) return false;
  const bool sent = buffer_.Send(bytes);
  Continue(buffer_.Waiting());
  return sent;
}

void Win32Socket::RaiseError(int code) {
  if (events_ != nullptr) events_->OnSocketError(code, DescribeError(code));
}

void Win32Socket::Close() {
  DropConnection();
}

void Win32Socket::DropConnection() {
  lookup_.reset();  // a lookup still running posts a result nobody takes
  if (socket_ != INVALID_SOCKET) {
    closesocket(socket_);
    socket_ = INVALID_SOCKET;
  }
  if (select_message_ != 0) {
    window_.RemoveHandler(select_message_);
    select_message_ = 0;
  }
  connected_ = false;
  addresses_.clear();
  next_address_ = 0;
  last_error_ = 0;
  // The buffer is cleared as well, so the next connection starts with empty queues.
  buffer_.Reset();
}

}  // namespace tolvane
