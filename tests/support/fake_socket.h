#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/ports/socket.h"

namespace tolvane::testing {

// A scripted socket: records what the session does to it and lets a test deliver the server's
// side of the conversation.
class FakeSocket : public Socket {
 public:
  struct Remote {
    std::string host;
    std::uint16_t port;
  };

  void SetEvents(SocketEvents* events) override { events_ = events; }
  bool SetRemote(const std::string& host, std::uint16_t port) override {
    remotes.push_back({host, port});
    return set_remote_result;
  }
  bool Connect() override {
    ++connects;
    pending_.clear();
    return connect_result;
  }
  const std::string& PeekAll() override { return pending_; }
  const std::string& TakeAll() override {
    taken_.swap(pending_);
    pending_.clear();
    return taken_;
  }
  bool Send(std::string_view bytes) override {
    sent.emplace_back(bytes);
    return true;
  }
  void Close() override {
    ++closes;
    pending_.clear();
  }

  // The server's side. Each call is one event, handled to its end before it returns.
  void Arrive(std::string_view bytes) {
    pending_.append(bytes);
    events_->OnSocketData(pending_.size());
  }
  void Connected() { events_->OnSocketConnect(); }
  void PeerClose() { events_->OnSocketClose(); }
  void Error(int code = 10061) { events_->OnSocketError(code, "connection refused"); }

  SocketEvents* events() const { return events_; }

  std::vector<Remote> remotes;
  std::vector<std::string> sent;
  int connects = 0;
  int closes = 0;
  bool set_remote_result = true;
  bool connect_result = true;

 private:
  SocketEvents* events_ = nullptr;
  std::string pending_;
  std::string taken_;
};

}  // namespace tolvane::testing
