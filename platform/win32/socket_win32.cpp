#include "platform/win32/socket_win32.h"

#include <ws2tcpip.h>

#include <atomic>
#include <thread>
#include <utility>

namespace tolvane {
namespace {

// Large enough that a fast sender is rarely held up by the UI thread's pace.
constexpr int kReceiveBuffer = 1 << 20;
constexpr int kSendChunk = 1 << 20;

bool ParseDotted(const std::string& host, in_addr* address) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICHOST;
  addrinfo* result = nullptr;
  if (getaddrinfo(host.c_str(), nullptr, &hints, &result) != 0 || result == nullptr) return false;
  *address = reinterpret_cast<const sockaddr_in*>(result->ai_addr)->sin_addr;
  freeaddrinfo(result);
  return true;
}

}  // namespace

struct Win32Socket::Lookup {
  HWND window = nullptr;
  UINT message = 0;
  std::atomic<bool> done{false};
  int error = 0;
  in_addr address{};
};

Win32Socket::Win32Socket(Win32MessageWindow& window, Resolver resolver)
    : window_(window), resolver_(resolver ? std::move(resolver) : &ResolveWithSystem) {
  WSADATA data;
  winsock_started_ = WSAStartup(MAKEWORD(2, 2), &data) == 0;
  lookup_message_ = window_.AddHandler([this](WPARAM, LPARAM) { OnLookupDone(); });
}

Win32Socket::~Win32Socket() {
  Drop();
  window_.RemoveHandler(lookup_message_);
  if (winsock_started_) WSACleanup();
}

int Win32Socket::ResolveWithSystem(const std::string& host, in_addr* address) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* result = nullptr;
  const int error = getaddrinfo(host.c_str(), nullptr, &hints, &result);
  if (error != 0) return error;
  if (result == nullptr) return WSAHOST_NOT_FOUND;
  *address = reinterpret_cast<const sockaddr_in*>(result->ai_addr)->sin_addr;
  freeaddrinfo(result);
  return 0;
}

std::string Win32Socket::DescribeError(int code) {
  char* text = nullptr;
  const DWORD length = FormatMessageA(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, static_cast<DWORD>(code), 0, reinterpret_cast<char*>(&text), 0, nullptr);
  std::string description;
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
  if (host.empty() || port == 0) return false;
  host_ = host;
  port_ = port;
  return true;
}

bool Win32Socket::Connect() {
  Drop();
  if (!winsock_started_ || host_.empty() || port_ == 0) return false;
  in_addr address;
  if (ParseDotted(host_, &address)) return StartConnect(address) == 0;

  auto lookup = std::make_shared<Lookup>();
  lookup->window = window_.handle();
  lookup->message = lookup_message_;
  lookup_ = lookup;
  try {
    std::thread([lookup, resolver = resolver_, host = host_] {
      in_addr found{};
      const int error = resolver(host, &found);
      lookup->error = error;
      lookup->address = found;
      lookup->done.store(true, std::memory_order_release);
      PostMessageW(lookup->window, lookup->message, 0, 0);
    }).detach();
  } catch (const std::system_error&) {
    lookup_.reset();
    return false;
  }
  return true;
}

int Win32Socket::StartConnect(in_addr address) {
  const SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (s == INVALID_SOCKET) return WSAGetLastError();
  const BOOL no_delay = TRUE;
  setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&no_delay),
             sizeof(no_delay));
  setsockopt(s, SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char*>(&kReceiveBuffer),
             sizeof(kReceiveBuffer));

  // A fresh message number per connection: notifications of a closed socket still queued (its
  // handle value may be reused at once) cannot reach the new one.
  const UINT message =
      window_.AddHandler([this](WPARAM wparam, LPARAM lparam) { OnSelect(wparam, lparam); });
  if (message == 0 || WSAAsyncSelect(s, window_.handle(), message,
                                     FD_CONNECT | FD_READ | FD_WRITE | FD_CLOSE) != 0) {
    const int error = message == 0 ? WSAENOBUFS : WSAGetLastError();
    if (message != 0) window_.RemoveHandler(message);
    closesocket(s);
    return error;
  }
  socket_ = s;
  select_message_ = message;

  sockaddr_in remote{};
  remote.sin_family = AF_INET;
  remote.sin_port = htons(port_);
  remote.sin_addr = address;
  if (connect(s, reinterpret_cast<const sockaddr*>(&remote), sizeof(remote)) != 0) {
    const int error = WSAGetLastError();
    if (error != WSAEWOULDBLOCK) {
      Drop();
      return error;
    }
  }
  return 0;
}

void Win32Socket::OnLookupDone() {
  if (!lookup_ || !lookup_->done.load(std::memory_order_acquire)) return;
  const std::shared_ptr<Lookup> lookup = std::move(lookup_);
  const int error = lookup->error != 0 ? lookup->error : StartConnect(lookup->address);
  if (error != 0) ReportError(error);
}

void Win32Socket::OnSelect(WPARAM wparam, LPARAM lparam) {
  if (socket_ == INVALID_SOCKET || static_cast<SOCKET>(wparam) != socket_) return;
  const int error = WSAGETSELECTERROR(lparam);
  const std::uint64_t generation = generation_;
  switch (WSAGETSELECTEVENT(lparam)) {
    case FD_CONNECT:
      if (error != 0) {
        ReportError(error);
      } else {
        connected_ = true;
        if (events_ != nullptr) events_->OnSocketConnect();
      }
      break;
    case FD_READ:
      Drain();
      // Notifications also come when an earlier drain already took the data; say nothing then.
      if (!incoming_.empty() && events_ != nullptr) events_->OnSocketData(incoming_.size());
      break;
    case FD_WRITE:
      if (const int failure = FlushOutgoing(); failure != 0) ReportError(failure);
      break;
    case FD_CLOSE:
      Drain();
      if (!incoming_.empty() && events_ != nullptr) events_->OnSocketData(incoming_.size());
      if (generation != generation_) return;  // the data handler replaced the connection
      connected_ = false;
      if (events_ != nullptr) events_->OnSocketClose();
      break;
    default:
      break;
  }
}

void Win32Socket::Drain() {
  if (socket_ == INVALID_SOCKET) return;
  for (;;) {
    u_long available = 0;
    if (ioctlsocket(socket_, FIONREAD, &available) != 0 || available == 0) return;
    const std::size_t old_size = incoming_.size();
    incoming_.resize(old_size + available);
    const int got = recv(socket_, incoming_.data() + old_size, static_cast<int>(available), 0);
    incoming_.resize(old_size + (got > 0 ? static_cast<std::size_t>(got) : 0));
    if (got <= 0) return;
  }
}

std::string Win32Socket::PeekAll() {
  Drain();
  return incoming_;
}

std::string Win32Socket::TakeAll() {
  Drain();
  return std::exchange(incoming_, std::string());
}

bool Win32Socket::Send(std::string_view bytes) {
  if (socket_ == INVALID_SOCKET || !connected_) return false;
  if (outgoing_sent_ == outgoing_.size()) {
    outgoing_.clear();
    outgoing_sent_ = 0;
  }
  outgoing_.append(bytes);
  return FlushOutgoing() == 0;
}

int Win32Socket::FlushOutgoing() {
  while (socket_ != INVALID_SOCKET && outgoing_sent_ < outgoing_.size()) {
    const std::size_t left = outgoing_.size() - outgoing_sent_;
    const int chunk =
        left > static_cast<std::size_t>(kSendChunk) ? kSendChunk : static_cast<int>(left);
    const int sent = send(socket_, outgoing_.data() + outgoing_sent_, chunk, 0);
    if (sent == SOCKET_ERROR) {
      const int error = WSAGetLastError();
      if (error == WSAEWOULDBLOCK) return 0;  // the rest goes on FD_WRITE
      outgoing_.clear();
      outgoing_sent_ = 0;
      return error;
    }
    outgoing_sent_ += static_cast<std::size_t>(sent);
  }
  return 0;
}

void Win32Socket::ReportError(int code) {
  if (events_ != nullptr) events_->OnSocketError(code, DescribeError(code));
}

void Win32Socket::Close() {
  Drop();
}

void Win32Socket::Drop() {
  ++generation_;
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
  incoming_.clear();
  outgoing_.clear();
  outgoing_sent_ = 0;
}

}  // namespace tolvane
