#include "platform/common/socket_buffer.h"

#include <algorithm>

#include "session/request_window.h"

namespace tolvane {

static_assert(RequestWindow::kMaxInFlight >= kReceiveBuffer,
              "the requests in flight can keep the whole receive window busy");

bool IsConnectableRemote(std::string_view host, std::uint16_t port) {
  return !host.empty() && host.size() <= kLongestHostName &&
         host.find('\0') == std::string_view::npos && port != 0;
}

void SocketBuffer::Open() {
  open_ = true;
}

void SocketBuffer::Reset() {
  ++generation_;
  open_ = false;
  incoming_.clear();
  ended_ = false;
  ending_ = false;
  in_data_event_ = false;
  peeked_ = false;
  send_refused_ = false;
  outgoing_.clear();
  sent_ = 0;
}

void SocketBuffer::Fill() {
  if (!open_ || ended_ || incoming_.size() >= kLargestArrival) return;
  const std::size_t room = kLargestArrival - incoming_.size();
  const std::size_t want = std::clamp<std::size_t>(system_.Wanted(room), 1, room);
  const std::size_t old_size = incoming_.size();
  incoming_.resize(old_size + want);
  const ReadResult read = system_.ReadSome(incoming_.data() + old_size, want);
  incoming_.resize(old_size + std::min(read.got, want));
  // Once the end is known to be near, no readiness report is promised: a read that finds nothing
  // has reached it.
  if (read.ended || (read.got == 0 && ending_)) ended_ = true;
}

SocketBuffer::Next SocketBuffer::OnReadable(SocketEvents* events) {
  // An arrival its handler left untaken gets no second event; reading resumes once it is taken.
  if (!open_ || !incoming_.empty()) return Next::kHold;
  Fill();
  if (incoming_.empty()) return ended_ ? Next::kClose : Waiting();
  const std::weak_ptr<bool> alive = alive_;
  const std::uint64_t generation = generation_;
  in_data_event_ = true;
  if (events != nullptr) events->OnSocketData(incoming_.size());
  if (alive.expired() || generation != generation_) return Next::kGone;
  in_data_event_ = false;
  return Waiting();
}

SocketBuffer::Next SocketBuffer::Waiting() const {
  if (!open_ || !incoming_.empty()) return Next::kHold;
  // The close comes as an event of its own, after the handler that took the last data.
  if (ended_ || ending_) return Next::kTurn;
  return Next::kRead;
}

const std::string& SocketBuffer::PeekAll() {
  // In a data event the buffer holds what the event reported; anything newer raises its own.
  if (!in_data_event_) Fill();
  peeked_ = true;
  return incoming_;
}

const std::string& SocketBuffer::TakeAll() {
  // After a peek, exactly the peeked bytes: the caller classifies by the one and stores the other.
  if (!peeked_ && !in_data_event_) Fill();
  peeked_ = false;
  taken_.swap(incoming_);
  incoming_.clear();
  return taken_;
}

bool SocketBuffer::Send(std::string_view bytes) {
  if (!open_ || send_refused_) return false;
  outgoing_.append(bytes);
  return Flush();
}

bool SocketBuffer::Flush() {
  while (open_ && sent_ < outgoing_.size()) {
    const std::ptrdiff_t sent = system_.SendSome(std::string_view(outgoing_).substr(sent_));
    if (sent < 0) {
      SendFailed();
      return false;
    }
    if (sent == 0) break;
    sent_ += static_cast<std::size_t>(sent);
  }
  if (sent_ == outgoing_.size()) {
    outgoing_.clear();
    sent_ = 0;
  }
  return !send_refused_;
}

void SocketBuffer::SendFailed() {
  // The link is broken (or the system out of room for it): the bytes are lost with it, and the
  // session learns of it by the close, as of a reset, rather than by waiting for an answer.
  send_refused_ = true;
  outgoing_.clear();
  sent_ = 0;
  ending_ = true;
}

}  // namespace tolvane
