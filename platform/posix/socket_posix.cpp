#include "platform/posix/socket_posix.h"

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>
#include <thread>

namespace tolvane {

namespace {

// Readable with nothing queued means an end of stream or an error, or data that came in since the
// count was taken (it raises an event of its own).
constexpr std::size_t kReadWhenNothingQueued = 4096;
// The download acknowledges every block, so a block must fit the window to arrive in one round
// trip; the kernel caps this at net.core.rmem_max.
constexpr int kReceiveBuffer = 4 * 1024 * 1024;
// One arrival holds at most this much, so that a server flooding the connection costs bounded
// memory (an arrival is copied by the peek); a larger block only comes as more arrivals.
constexpr std::size_t kLargestArrival = 1024 * 1024;

}  // namespace

PosixSocket::PosixSocket(EventLoop& loop, Resolver resolver)
    : loop_(loop),
      resolver_(resolver
                    ? std::move(resolver)
                    : [](const std::string& host, std::uint16_t port, std::vector<Address>* found) {
                        return ResolveWithSystem(host, port, found);
                      }) {}

int PosixSocket::ResolveWithSystem(const std::string& host, std::uint16_t port,
                                   std::vector<Address>* found, int flags) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  hints.ai_flags = AI_NUMERICSERV | flags;
  addrinfo* list = nullptr;
  int error = getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &list);
  if (error != 0) return error;
  const std::size_t before = found->size();
  for (addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
    Address address{};
    if (ai->ai_addrlen > sizeof address.storage) continue;
    std::memcpy(&address.storage, ai->ai_addr, ai->ai_addrlen);
    address.length = ai->ai_addrlen;
    found->push_back(address);
  }
  freeaddrinfo(list);
  return found->size() == before ? EAI_NONAME : 0;
}

PosixSocket::~PosixSocket() {
  DropConnection();
}

bool PosixSocket::SetRemote(const std::string& host, std::uint16_t port) {
  if (host.empty() || host.size() > 255 || host.find('\0') != std::string::npos || port == 0) {
    return false;
  }
  host_ = host;
  port_ = port;
  return true;
}

bool PosixSocket::Connect() {
  if (host_.empty() || port_ == 0) return false;
  DropConnection();
  state_ = State::kResolving;
  std::uint64_t generation = generation_;
  std::weak_ptr<bool> alive = alive_;
  auto deliver = [this, alive, generation](int error, std::vector<Address> addresses) {
    if (alive.expired() || generation != generation_ || state_ != State::kResolving) return;
    OnResolved(error, std::move(addresses));
  };
  // A numeric address needs no resolver; it still connects from the loop, never inside this call.
  std::vector<Address> numeric;
  if (ResolveWithSystem(host_, port_, &numeric, AI_NUMERICHOST) == 0) {
    loop_.Post([deliver, numeric]() mutable { deliver(0, std::move(numeric)); });
    return true;
  }
  try {
    std::thread([resolver = resolver_, host = host_, port = port_, deliver,
                 mailbox = loop_.mailbox()]() {
      std::vector<Address> addresses;
      int error = resolver(host, port, &addresses);
      if (error == 0 && addresses.empty()) error = EAI_NONAME;
      mailbox->Post(
          [deliver, error, addresses]() mutable { deliver(error, std::move(addresses)); });
    }).detach();
  } catch (const std::system_error&) {
    state_ = State::kIdle;
    return false;
  }
  return true;
}

void PosixSocket::OnResolved(int error, std::vector<Address> addresses) {
  if (error != 0) {
    state_ = State::kIdle;
    RaiseError(error, gai_strerror(error));
    return;
  }
  addresses_ = std::move(addresses);
  next_address_ = 0;
  last_error_ = 0;
  TryNextAddress();
}

void PosixSocket::TryNextAddress() {
  while (next_address_ < addresses_.size()) {
    const Address& address = addresses_[next_address_++];
    int fd =
        socket(address.storage.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP);
    if (fd < 0) {
      last_error_ = errno;
      continue;
    }
    // One acknowledgement per block: Nagle would hold each one back for the previous one's ack.
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // Before connect, so that the window scale offered in the handshake can use it.
    int receive_buffer = kReceiveBuffer;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
    if (connect(fd, reinterpret_cast<const sockaddr*>(&address.storage), address.length) == 0 ||
        errno == EINPROGRESS) {
      fd_ = fd;
      state_ = State::kConnecting;
      watch_ = loop_.Watch(fd_, POLLOUT, [this](short revents) { OnReady(revents); });
      return;
    }
    last_error_ = errno;
    close(fd);
  }
  addresses_.clear();
  state_ = State::kIdle;
  int error = last_error_ != 0 ? last_error_ : ECONNREFUSED;
  RaiseError(error, std::strerror(error));
}

void PosixSocket::OnReady(short revents) {
  if (state_ == State::kConnecting) {
    OnConnectReady();
    return;
  }
  if (state_ != State::kConnected) return;
  if (revents & POLLOUT) FlushOutgoing();
  if (revents & (POLLIN | POLLHUP | POLLERR)) OnReadable();
}

void PosixSocket::OnConnectReady() {
  int error = 0;
  socklen_t length = sizeof error;
  if (getsockopt(fd_, SOL_SOCKET, SO_ERROR, &error, &length) != 0) error = errno;
  if (error == EINPROGRESS || error == EALREADY) return;
  if (error != 0) {
    loop_.Unwatch(watch_);
    watch_ = 0;
    close(fd_);
    fd_ = -1;
    last_error_ = error;
    TryNextAddress();
    return;
  }
  state_ = State::kConnected;
  addresses_.clear();
  UpdateWatch();
  if (events_ != nullptr) events_->OnSocketConnect();
}

void PosixSocket::FillBuffer() {
  if (state_ != State::kConnected || peer_closed_ || incoming_.size() >= kLargestArrival) return;
  int available = 0;
  if (ioctl(fd_, FIONREAD, &available) != 0) available = 0;
  // Everything queued (up to the limit) in one call and one copy: the count comes from the kernel.
  std::size_t want = available > 0 ? static_cast<std::size_t>(available) : kReadWhenNothingQueued;
  want = std::min(want, kLargestArrival - incoming_.size());
  std::size_t old_size = incoming_.size();
  incoming_.resize(old_size + want);
  ssize_t got;
  do {
    got = recv(fd_, incoming_.data() + old_size, want, 0);
  } while (got < 0 && errno == EINTR);
  incoming_.resize(old_size + static_cast<std::size_t>(std::max<ssize_t>(got, 0)));
  if (got == 0) {
    peer_closed_ = true;
  } else if (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
    // A reset ends the connection like an orderly close: the session reconnects either way.
    last_error_ = errno;
    peer_closed_ = true;
  }
}

void PosixSocket::OnReadable() {
  FillBuffer();
  if (incoming_.empty()) {
    if (peer_closed_) DeliverClose();
    return;
  }
  std::weak_ptr<bool> alive = alive_;
  std::uint64_t generation = generation_;
  in_data_event_ = true;
  if (events_ != nullptr) events_->OnSocketData(incoming_.size());
  if (alive.expired() || generation != generation_) return;
  in_data_event_ = false;
  UpdateWatch();
}

const std::string& PosixSocket::PeekAll() {
  // In a data event the buffer already holds what the event reported; reading again would cost
  // two more system calls per arrival, and anything newer raises its own event.
  if (!in_data_event_ || incoming_.empty()) FillBuffer();
  peeked_ = true;
  return incoming_;
}

const std::string& PosixSocket::TakeAll() {
  // After a peek, exactly the peeked bytes: the caller classifies by the one and stores the other.
  if (!peeked_) FillBuffer();
  peeked_ = false;
  taken_.swap(incoming_);
  incoming_.clear();
  if (!in_data_event_) UpdateWatch();
  return taken_;
}

bool PosixSocket::Send(std::string_view bytes) {
  if (state_ != State::kConnected) return false;
  if (outgoing_.empty()) {
    while (!bytes.empty()) {
      ssize_t sent = send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (sent < 0) {
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) break;
        return false;
      }
      bytes.remove_prefix(static_cast<std::size_t>(sent));
    }
  }
  if (!bytes.empty()) {
    outgoing_.append(bytes);
    UpdateWatch();
  }
  return true;
}

void PosixSocket::FlushOutgoing() {
  std::size_t done = 0;
  while (done < outgoing_.size()) {
    ssize_t sent = send(fd_, outgoing_.data() + done, outgoing_.size() - done, MSG_NOSIGNAL);
    if (sent < 0) {
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) done = outgoing_.size();  // lost with the link
      break;
    }
    done += static_cast<std::size_t>(sent);
  }
  outgoing_.erase(0, done);
  UpdateWatch();
}

void PosixSocket::UpdateWatch() {
  if (state_ != State::kConnected) return;
  short events = 0;
  if (incoming_.empty() && !peer_closed_) events |= POLLIN;
  if (!outgoing_.empty()) events |= POLLOUT;
  loop_.SetWatchEvents(watch_, events);
  if (incoming_.empty() && peer_closed_ && !close_scheduled_) {
    // The close comes as an event of its own, after the handler that took the last data.
    close_scheduled_ = true;
    std::weak_ptr<bool> alive = alive_;
    std::uint64_t generation = generation_;
    loop_.Post([this, alive, generation] {
      if (!alive.expired() && generation == generation_) DeliverClose();
    });
  }
}

void PosixSocket::DeliverClose() {
  if (state_ != State::kConnected || !incoming_.empty()) return;
  DropConnection();
  if (events_ != nullptr) events_->OnSocketClose();
}

void PosixSocket::RaiseError(int code, const std::string& description) {
  if (events_ != nullptr) events_->OnSocketError(code, description);
}

void PosixSocket::Close() {
  DropConnection();
}

void PosixSocket::DropConnection() {
  ++generation_;
  if (watch_ != 0) loop_.Unwatch(watch_);
  watch_ = 0;
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
  state_ = State::kIdle;
  addresses_.clear();
  next_address_ = 0;
  incoming_.clear();
  outgoing_.clear();
  peer_closed_ = false;
  close_scheduled_ = false;
  in_data_event_ = false;
  peeked_ = false;
}

}  // namespace tolvane
