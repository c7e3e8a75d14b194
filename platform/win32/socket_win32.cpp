#include "platform/win32/socket_win32.h"

#include <ws2tcpip.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <thread>
#include <utility>

namespace tolvane {
namespace {

// Large enough that a fast sender is rarely held up by the UI thread's pace.
constexpr int kReceiveBuffer = 1 << 20;
constexpr int kSendChunk = 1 << 20;
// One arrival holds at most this much, so that a server flooding the connection costs bounded
// memory; a larger backlog comes as more arrivals.
constexpr std::size_t kLargestArrival = 1024 * 1024;

}  // namespace

struct Win32Socket::Lookup {
  HWND window = nullptr;
  UINT message = 0;
  std::atomic<bool> done{false};
  int error = 0;
  std::vector<Address> addresses;
};

Win32Socket::Win32Socket(Win32MessageWindow& window, Resolver resolver)
    : window_(window),
      resolver_(resolver
                    ? std::move(resolver)
                    : [](const std::string& host, std::uint16_t port, std::vector<Address>* found) {
                        return ResolveWithSystem(host, port, found);
                      }) {
  WSADATA data;
  winsock_started_ = WSAStartup(MAKEWORD(2, 2), &data) == 0;
  lookup_message_ = window_.AddHandler([this](WPARAM, LPARAM) { OnLookupDone(); });
}

Win32Socket::~Win32Socket() {
  Drop();
  window_.RemoveHandler(lookup_message_);
  if (winsock_started_) WSACleanup();
}

int Win32Socket::ResolveWithSystem(const std::string& host, std::uint16_t port,
                                   std::vector<Address>* found, int flags) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  hints.ai_flags = AI_NUMERICSERV | flags;
  addrinfo* list = nullptr;
  const int error = getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &list);
  if (error != 0) return error;
  for (const addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
    Address address{};
    if (ai->ai_addrlen > sizeof(address.storage)) continue;
    std::memcpy(&address.storage, ai->ai_addr, ai->ai_addrlen);
    address.length = static_cast<int>(ai->ai_addrlen);
    found->push_back(address);
  }
  freeaddrinfo(list);
  return found->empty() ? WSAHOST_NOT_FOUND : 0;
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
  std::vector<Address> numeric;
  if (ResolveWithSystem(host_, port_, &numeric, AI_NUMERICHOST) == 0) {
    addresses_ = std::move(numeric);
    return TryNextAddress();
  }

  auto lookup = std::make_shared<Lookup>();
  lookup->window = window_.handle();
  lookup->message = lookup_message_;
  lookup_ = lookup;
  try {
    std::thread([lookup, resolver = resolver_, host = host_, port = port_] {
      std::vector<Address> found;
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
  if (!lookup_ || !lookup_->done.load(std::memory_order_acquire)) return;
  const std::shared_ptr<Lookup> lookup = std::move(lookup_);
  if (lookup->error == 0 && lookup->addresses.empty()) lookup->error = WSAHOST_NOT_FOUND;
  if (lookup->error != 0) {
    ReportError(lookup->error);
    return;
  }
  addresses_ = std::move(lookup->addresses);
  next_address_ = 0;
  last_error_ = 0;
  if (!TryNextAddress()) ReportError(last_error_);
}

bool Win32Socket::TryNextAddress() {
  while (next_address_ < addresses_.size()) {
    const int error = StartConnect(addresses_[next_address_++]);
    if (error == 0) return true;
    last_error_ = error;
  }
  addresses_.clear();
  next_address_ = 0;
  if (last_error_ == 0) last_error_ = WSAECONNREFUSED;
  return false;
}

int Win32Socket::StartConnect(const Address& address) {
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
  if (message == 0 || WSAAsyncSelect(s, window_.handle(), message,
                                     FD_CONNECT | FD_READ | FD_WRITE | FD_CLOSE) != 0) {
    const int error = message == 0 ? WSAENOBUFS : WSAGetLastError();
    if (message != 0) window_.RemoveHandler(message);
    closesocket(s);
    return error;
  }
  if (connect(s, reinterpret_cast<const sockaddr*>(&address.storage), address.length) != 0) {
    const int error = WSAGetLastError();
    if (error != WSAEWOULDBLOCK) {
      window_.RemoveHandler(message);
      closesocket(s);
      return error;
    }
  }
  socket_ = s;
  select_message_ = message;
  return 0;
}

void Win32Socket::OnConnected(int error) {
  if (error == 0) {
    connected_ = true;
    addresses_.clear();
    next_address_ = 0;
    if (events_ != nullptr) events_->OnSocketConnect();
    return;
  }
  // This address refused or timed out: on to the next one, on a socket of its own.
  closesocket(socket_);
  socket_ = INVALID_SOCKET;
  window_.RemoveHandler(select_message_);
  select_message_ = 0;
  last_error_ = error;
  if (!TryNextAddress()) ReportError(last_error_);
}

void Win32Socket::OnSelect(WPARAM wparam, LPARAM lparam) {
  if (socket_ == INVALID_SOCKET || static_cast<SOCKET>(wparam) != socket_) return;
  const int error = WSAGETSELECTERROR(lparam);
  switch (WSAGETSELECTEVENT(lparam)) {
    case FD_CONNECT:
      if (!connected_) OnConnected(error);
      break;
    case FD_READ:
      OnReadable();
      break;
    case FD_WRITE:
      if (const int failure = FlushOutgoing(); failure != 0) ReportError(failure);
      break;
    case FD_CLOSE:
      peer_closed_ = true;
      OnReadable();
      break;
    default:
      break;
  }
}

// Reads what Winsock holds into incoming_, up to one arrival's limit, with a single recv that asks
// for all the room left: a shorter answer means nothing more is queued, so no FIONREAD (under Wine
// a call into its server) is needed before or after.
void Win32Socket::Fill() {
  const std::size_t old_size = incoming_.size();
  if (old_size >= kLargestArrival) return;
  incoming_.resize(kLargestArrival);
  const int got =
      recv(socket_, incoming_.data() + old_size, static_cast<int>(kLargestArrival - old_size), 0);
  incoming_.resize(old_size + (got > 0 ? static_cast<std::size_t>(got) : 0));
  if (got == 0 || (got < 0 && WSAGetLastError() != WSAEWOULDBLOCK)) {
    // A reset ends the connection like an orderly close: the session reconnects either way.
    peer_closed_ = true;
  }
}

void Win32Socket::OnReadable() {
  if (!connected_) return;
  // An arrival its handler left untaken gets no second event; reading resumes once it is taken.
  if (!incoming_.empty()) return;
  Fill();
  if (!incoming_.empty()) {
    const std::uint64_t generation = generation_;
    in_data_event_ = true;
    if (events_ != nullptr) events_->OnSocketData(incoming_.size());
    if (generation != generation_) return;  // the handler replaced or closed the connection
    in_data_event_ = false;
    peeked_ = false;
    if (!incoming_.empty()) return;
  }
  if (!peer_closed_) return;  // more data raises a read notification of its own
  // After the peer's close no read notification is promised: the rest comes in turns of its own.
  u_long available = 0;
  if (ioctlsocket(socket_, FIONREAD, &available) == 0 && available > 0) {
    ReadAgainLater();
  } else {
    DeliverClose();
  }
}

void Win32Socket::ReadAgainLater() {
  PostMessageW(window_.handle(), select_message_, static_cast<WPARAM>(socket_),
               WSAMAKESELECTREPLY(FD_READ, 0));
}

void Win32Socket::DeliverClose() {
  Drop();
  if (events_ != nullptr) events_->OnSocketClose();
}

const std::string& Win32Socket::PeekAll() {
  // In a data event the buffer holds what the event reported; anything newer raises its own.
  if (!in_data_event_ && connected_) Fill();
  peeked_ = true;
  return incoming_;
}

const std::string& Win32Socket::TakeAll() {
  // After a peek, exactly the peeked bytes: the caller classifies by the one and stores the other.
  if (!peeked_ && connected_) Fill();
  peeked_ = false;
  taken_.swap(incoming_);
  incoming_.clear();
  // Taken outside its event, the arrival held reading back: let the rest (or the close) come.
  if (!in_data_event_ && connected_) ReadAgainLater();
  return taken_;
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
  addresses_.clear();
  next_address_ = 0;
  last_error_ = 0;
  incoming_.clear();
  peer_closed_ = false;
  in_data_event_ = false;
  peeked_ = false;
  outgoing_.clear();
  outgoing_sent_ = 0;
}

}  // namespace tolvane
