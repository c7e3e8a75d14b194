// A connection driven through Step on one end of a socket pair, with a send path that holds.
#include "server/connection.h"

#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "cipher/qvcrypto.h"

namespace tolvane::patchd {
namespace {

using namespace std::chrono_literals;

// The shipped path, except that each block's first write waits until `hold_for` has passed.
class HoldingPath final : public SendPath {
 public:
  explicit HoldingPath(Clock::duration hold_for) : hold_for_(hold_for) {}
  Sent Control(int fd, std::string_view bytes) override { return inner_.Control(fd, bytes); }
  Sent Content(int fd, const PatchFile& file, std::int64_t offset, std::int64_t count) override {
    if (!until_)
      until_ =
          hold_for_ == Clock::duration::max() ? Clock::time_point::max() : Clock::now() + hold_for_;
    if (Clock::now() < *until_) return Sent::Held("held by the test", *until_);
    return inner_.Content(fd, file, offset, count);
  }
  void BlockStarts(std::int64_t) override { until_.reset(); }

 private:
  Clock::duration hold_for_;
  std::optional<Clock::time_point> until_;
  SocketSendPath inner_;
};

class ConnectionTest : public ::testing::Test {
 protected:
  ConnectionTest() : table_(kProtocolKey), shared_{options_, metrics_, log_, events_} {
    options_.plain = true;
    options_.block_size = 1000;
    options_.idle_timeout_seconds = 0;
    int pair[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, pair), 0);
    client_ = pair[1];
    auto file = std::make_shared<PatchFile>();
    file->fd = ::memfd_create("patch", MFD_CLOEXEC);
    content_.assign(2500, 'x');
    EXPECT_EQ(::write(file->fd, content_.data(), content_.size()), 2500);
    file->size = 2500;
    file->id = "test";
    c_ = std::make_unique<Connection>(shared_, table_);
    c_->serial = 1;
    c_->fd = pair[0];
    c_->file = file;
  }
  ~ConnectionTest() override {
    if (!c_->closed()) ::close(c_->fd);
    ::close(client_);
  }

  std::string Take() {
    char buffer[8192];
    const ssize_t got = ::recv(client_, buffer, sizeof buffer, 0);
    return got > 0 ? std::string(buffer, static_cast<std::size_t>(got)) : "";
  }
  void Ask(std::string_view plain) {
    const std::string bytes = QVcrypto::EncipherBytes(plain, kProtocolKey);
    ASSERT_EQ(::send(client_, bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
    Step(*c_, Event::kReadable);
  }

  Options options_;
  Metrics metrics_;
  Log log_{false};
  Events events_;
  MessageTable table_;
  Shared shared_;
  std::string content_;
  int client_ = -1;
  std::unique_ptr<Connection> c_;
};

TEST_F(ConnectionTest, AHeldBlockWaitsWithoutWriteInterestThenGoesAtItsTime) {
  HoldingPath path(30ms);
  c_->send = &path;
  Step(*c_, Event::kOpened);
  EXPECT_EQ(Take(), "HASH-test");
  Ask("REDY-");
  ASSERT_EQ(c_->phase, Phase::kSending);
  Wants wants = WantsOf(*c_);
  // Wanting to write while held would wake the loop at once, over and over.
  EXPECT_FALSE(wants.write);
  EXPECT_TRUE(wants.read);
  ASSERT_NE(wants.at, Clock::time_point::max());
  EXPECT_EQ(Take(), "");

  std::this_thread::sleep_until(wants.at);
  Step(*c_, Event::kTimer);
  EXPECT_EQ(Take(), content_.substr(0, 1000));
  EXPECT_EQ(c_->phase, Phase::kTalking);
  EXPECT_EQ(WantsOf(*c_).at, Clock::time_point::max());
}

TEST_F(ConnectionTest, AStalledConnectionStillSeesTheClientLeave) {
  HoldingPath path(Clock::duration::max());
  c_->send = &path;
  Step(*c_, Event::kOpened);
  Take();
  // A client answering each arrival of the block sends more than a queue holds.
  for (std::size_t i = 0; i <= kMaxQueuedRequests + 4; ++i) Ask("REDY-");
  const Wants wants = WantsOf(*c_);
  EXPECT_FALSE(wants.write);
  EXPECT_TRUE(wants.read);
  EXPECT_EQ(wants.at, Clock::time_point::max());
  ::shutdown(client_, SHUT_WR);
  Step(*c_, Event::kReadable);
  EXPECT_TRUE(c_->closed());
  EXPECT_EQ(metrics_.connections_closed[static_cast<std::size_t>(CloseReason::kClient)], 1u);
}

TEST_F(ConnectionTest, WhatEachPhaseWaitsFor) {
  SocketSendPath path;
  c_->send = &path;
  Step(*c_, Event::kOpened);
  Take();
  // A full queue of requests stops the reading, so a client cannot grow it without bound.
  for (std::size_t i = 0; i < kMaxQueuedRequests; ++i) c_->requests.push_back({{}, 0});
  c_->control = "SIZE-2500";  // unsent: the connection waits to write it, answering nothing
  Wants wants = WantsOf(*c_);
  EXPECT_FALSE(wants.read);
  EXPECT_TRUE(wants.write);
  c_->requests.clear();
  c_->control.clear();

  // Draining: the client reads what it was sent; the connection only waits to see it leave,
  // and closes it at the end of the linger.
  Step(*c_, Event::kDrainOver);
  ASSERT_EQ(c_->phase, Phase::kLingering);
  for (std::size_t i = 0; i < kMaxQueuedRequests; ++i) c_->requests.push_back({{}, 0});
  wants = WantsOf(*c_);
  EXPECT_TRUE(wants.read);
  EXPECT_FALSE(wants.write);
  EXPECT_NE(wants.at, Clock::time_point::max());
  c_->wake = Clock::now();
  Step(*c_, Event::kTimer);
  EXPECT_TRUE(c_->closed());
  EXPECT_EQ(metrics_.connections_closed[static_cast<std::size_t>(CloseReason::kDrained)], 1u);
  wants = WantsOf(*c_);
  EXPECT_FALSE(wants.read || wants.write);
}

}  // namespace
}  // namespace tolvane::patchd
