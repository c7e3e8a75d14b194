/*
 * Runs a non-blocking TCP client on the event loop and passes its reads and writes to
 * SocketBuffer. Connect resolves the host (numeric addresses at once, names on a detached worker
 * thread), and the result returns through the loop to OnResolved. TryNextAddress then tries each
 * address until one connect succeeds or starts. Once connected, OnReady hands readiness to the
 * buffer, and Continue turns the buffer's verdict into watch events, a posted turn or a close.
 * Deferred callbacks carry the generation and a weak pointer to alive_, so anything queued before
 * a drop or destruction is ignored.
 */
#include "platform/posix/socket_posix.h"

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>
#include <thread>

namespace tolvane {

namespace {

// Readable with nothing queued means an end of stream or an error, or data that came in since the
// count was taken (it raises an event of its own).
constexpr std::size_t kReadWhenNothingQueued = 4096;

}  // namespace

PosixSocket::PosixSocket(EventLoop& loop, AddressResolver resolver)
    : loop_(loop),
      resolver_(resolver ? std::move(resolver)
                         : [](const std::string& host, std::uint16_t port,
                              std::vector<SocketAddress>* found) {
                             return ResolveWithSystem(host, port, found);
                           }) {}

PosixSocket::~PosixSocket() {
  // alive_ dies with the object, so callbacks still queued on the loop, or later posted by a
  // resolver thread, find their weak pointer expired and do nothing.
  DropConnection();
}

bool PosixSocket::SetRemote(const std::string& host, std::uint16_t port) {
  if (!IsConnectableRemote(host, port)) return false;
  host_ = host;
  port_ = port;
  return true;
}

bool PosixSocket::Connect() {
  if (!IsConnectableRemote(host_, port_)) return false;
  DropConnection();
  state_ = State::kResolving;
  std::uint64_t generation = generation_;
  std::weak_ptr<bool> alive = alive_;
  auto deliver = [this, alive, generation](int error, std::vector<SocketAddress> addresses) {
    if (alive.expired() || generation != generation_ || state_ != State::kResolving) return;
    OnResolved(error, std::move(addresses));
  };
  // A numeric address needs no resolver; it still connects from the loop, never inside this call.
  std::vector<SocketAddress> numeric;
  if (ResolveWithSystem(host_, port_, &numeric, /*numeric_only=*/true) == 0) {
    loop_.Post([deliver, numeric]() mutable { deliver(0, std::move(numeric)); });
    return true;
  }
  try {
    // The worker gets copies of the resolver, host and port and never touches this; only deliver
    // does, back on the loop and after its checks.
    std::thread([resolver = resolver_, host = host_, port = port_, deliver,
                 mailbox = loop_.mailbox()]() {
      std::vector<SocketAddress> addresses;
      int error = resolver(host, port, &addresses);
      // A lookup that succeeds but finds no address is reported as a name failure, so a list from
      // the worker never reaches OnResolved empty.
      if (error == 0 && addresses.empty()) error = EAI_NONAME;
      mailbox->Post(
          [deliver, error, addresses]() mutable { deliver(error, std::move(addresses)); });
    }).detach();
  } catch (const std::system_error&) {
    // No thread could be started: the socket goes back to idle with no error event, and the caller
    // learns of it only from false.
    state_ = State::kIdle;
    return false;
  }
  return true;
}

void PosixSocket::OnResolved(int error, std::vector<SocketAddress> addresses) {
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
    const SocketAddress& address = addresses_[next_address_++];
    int fd =
        socket(address.storage.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP);
    if (fd < 0) {
      last_error_ = errno;
      continue;
    }
    // One acknowledgement per block: Nagle would hold each one back for the previous one's ack.
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // The kernel caps this at net.core.rmem_max.
    int receive_buffer = kReceiveBuffer;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
    // A non-blocking connect usually returns EINPROGRESS; success or failure shows up later, when
    // POLLOUT fires and OnConnectReady runs.
    if (connect(fd, reinterpret_cast<const sockaddr*>(&address.storage),
                static_cast<socklen_t>(address.length)) == 0 ||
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
  // The error of the last address tried is reported: if the first address is refused and the
  // second is unreachable, the unreachable error is raised. ECONNREFUSED is used only when no
  // error was recorded.
  int error = last_error_ != 0 ? last_error_ : ECONNREFUSED;
  RaiseError(error, std::strerror(error));
}

void PosixSocket::OnReady(short revents) {
  if (state_ == State::kConnecting) {
    OnConnectReady();
    return;
  }
  if (state_ != State::kConnected) return;
  if (revents & POLLOUT) buffer_.Flush();
  if (revents & (POLLIN | POLLHUP | POLLERR)) {
    ReadTurn();
  } else {
    Continue(buffer_.Waiting());
  }
}

void PosixSocket::OnConnectReady() {
  int error = 0;
  socklen_t length = sizeof error;
  if (getsockopt(fd_, SOL_SOCKET, SO_ERROR, &error, &length) != 0) error = errno;
  // The connect is still under way, so this wake-up was spurious; the POLLOUT watch stays and the
  // check repeats.
  if (error == EINPROGRESS || error == EALREADY) return;
  if (error != 0) {
    loop_.Unwatch(watch_);
    watch_ = 0;
    close(fd_);
    fd_ = -1;
    // next_address_ already points past this address, so TryNextAddress continues with the next
    // one, or reports this error if none are left.
    last_error_ = error;
    TryNextAddress();
    return;
  }
  state_ = State::kConnected;
  addresses_.clear();
  buffer_.Open();
  // The watch mask is set from the buffer before the connect event, because the handler may Send,
  // Close or destroy the socket, and nothing runs after it.
  Continue(buffer_.Waiting());
  if (events_ != nullptr) events_->OnSocketConnect();
}

std::size_t PosixSocket::Wanted(std::size_t) {
  // Everything queued in one call and one copy: the count comes from the kernel.
  int available = 0;
  if (ioctl(fd_, FIONREAD, &available) != 0 || available <= 0) return kReadWhenNothingQueued;
  return static_cast<std::size_t>(available);
}

SocketBuffer::ReadResult PosixSocket::ReadSome(char* into, std::size_t size) {
  ssize_t got;
  do {
    got = recv(fd_, into, size, 0);
  } while (got < 0 && errno == EINTR);
  // A return of 0 is the peer's orderly shutdown; it falls to the end case below, as does every
  // error other than EAGAIN or EWOULDBLOCK.
  if (got > 0) return {static_cast<std::size_t>(got), false};
  if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return {0, false};
  return {0, true};
}

std::ptrdiff_t PosixSocket::SendSome(std::string_view bytes) {
  ssize_t sent;
  do {
    // MSG_NOSIGNAL keeps a send to a closed peer from raising SIGPIPE; the call fails with EPIPE
    // instead, which is returned as -1.
    sent = send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
  } while (sent < 0 && errno == EINTR);
  if (sent >= 0) return sent;
  return errno == EAGAIN || errno == EWOULDBLOCK ? 0 : -1;
}

const std::string& PosixSocket::PeekAll() {
  const std::string& bytes = buffer_.PeekAll();
  // Inside a data event, ReadTurn re-evaluates the watch afterwards; outside one, taking bytes may
  // free room, so the watch is updated now.
  if (!buffer_.in_data_event()) Continue(buffer_.Waiting());
  return bytes;
}

const std::string& PosixSocket::TakeAll() {
  const std::string& bytes = buffer_.TakeAll();
  if (!buffer_.in_data_event()) Continue(buffer_.Waiting());
  return bytes;
}

bool PosixSocket::Send(std::string_view bytes) {
  if (state_ != State::kConnected) return false;
  const bool sent = buffer_.Send(bytes);
  Continue(buffer_.Waiting());
  return sent;
}

void PosixSocket::ReadTurn() {
  const SocketBuffer::Next next = buffer_.OnReadable(events_);
  // The handler may have destroyed this socket.
  if (next != SocketBuffer::Next::kGone) Continue(next);
}

void PosixSocket::Continue(SocketBuffer::Next next) {
  // A handler may have closed the socket during the event; then there is nothing to watch, post or
  // close.
  if (state_ != State::kConnected) return;
  switch (next) {
    case SocketBuffer::Next::kGone:
      return;
    case SocketBuffer::Next::kClose:
      DeliverClose();
      return;
    case SocketBuffer::Next::kTurn:
      PostTurn();
      break;
    case SocketBuffer::Next::kRead:
    case SocketBuffer::Next::kHold:
      break;
  }
  short events = 0;
  if (buffer_.WantsRead()) events |= POLLIN;
  if (buffer_.HasUnsent()) events |= POLLOUT;
  loop_.SetWatchEvents(watch_, events);
}

void PosixSocket::PostTurn() {
  // At most one turn is pending at a time; DropConnection clears this flag, and its generation
  // bump makes the queued lambda do nothing.
  if (turn_posted_) return;
  turn_posted_ = true;
  std::weak_ptr<bool> alive = alive_;
  std::uint64_t generation = generation_;
  loop_.Post([this, alive, generation] {
    if (alive.expired() || generation != generation_) return;
    turn_posted_ = false;
    ReadTurn();
  });
}

void PosixSocket::DeliverClose() {
  // The connection is dropped before the close event, so the handler sees an idle socket and may
  // Connect again or destroy it; nothing here touches this afterwards.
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
  // Every queued deliver and turn compares its captured generation with this one, so the bump
  // voids them all.
  ++generation_;
  if (watch_ != 0) loop_.Unwatch(watch_);
  watch_ = 0;
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
  state_ = State::kIdle;
  addresses_.clear();
  next_address_ = 0;
  turn_posted_ = false;
  buffer_.Reset();
}

}  // namespace tolvane
