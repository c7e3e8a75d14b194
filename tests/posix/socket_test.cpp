/*
 * Tests PosixSocket, an event-driven client socket, against a blocking loopback server in the same
 * process. Each test drives the EventLoop until the Recorder reaches an expected state. By default
 * the Recorder logs each SocketEvents callback and takes all pending data; tests swap in on_data
 * or on_close to peek, hold back, send, reconnect or destroy the socket inside a handler. SendAll
 * and ReceiveExactly act as the peer, and PosixTimer counters give the loop extra turns, so a
 * missing or extra event has time to show.
 */
#include "platform/posix/posix_socket.h"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/posix/posix_timer.h"
#include "tests/posix/loop_helpers.h"

namespace tolvane {
namespace {

using ::testing::ElementsAre;

// A plain blocking TCP endpoint on 127.0.0.1, listening or merely bound.
class Loopback {
 public:
  explicit Loopback(bool listening = true) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    // A bound socket that does not listen makes connects to its port fail with a refusal.
    if (listening) {
      EXPECT_EQ(listen(fd_, 8), 0);
    }
    socklen_t length = sizeof address;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
  }
  ~Loopback() { close(fd_); }
  std::uint16_t port() const { return port_; }
  // The connection the client made; it is in the backlog once the client saw its connect.
  int Accept() { return accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC); }

 private:
  int fd_;
  std::uint16_t port_;
};

void SendAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t sent = send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    // ASSERT_GT fails the test and returns from this helper only, so the caller keeps running.
    ASSERT_GT(sent, 0);
    bytes.remove_prefix(static_cast<std::size_t>(sent));
  }
}

std::string ReceiveExactly(int fd, std::size_t count) {
  std::string bytes(count, '\0');
  std::size_t got = 0;
  while (got < count) {
    ssize_t n = recv(fd, bytes.data() + got, count - got, 0);
    // Stops at end of stream or on an error. For example, asking for 5 bytes from a closed
    // connection gives an empty string.
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  bytes.resize(got);
  return bytes;
}

// Records every event; a data event takes everything unless the test says otherwise.
class Recorder : public SocketEvents {
 public:
  // Registers itself with SetEvents on construction, so it gets events from the first connect.
  explicit Recorder(PosixSocket& socket) : socket_(socket) { socket.SetEvents(this); }
  void OnSocketConnect() override { events.push_back("connect"); }
  // When on_data is set it replaces the default take completely, so a handler that takes nothing
  // leaves the bytes queued.
  void OnSocketData(std::size_t pending) override {
    events.push_back("data");
    if (on_data) {
      on_data(pending);
    } else {
      received += socket_.TakeAll();
    }
  }
  void OnSocketClose() override {
    events.push_back("close");
    if (on_close) on_close();
  }
  void OnSocketError(int code, const std::string& description) override {
    events.push_back("error");
    // Only the last error's code and text are kept.
    error_code = code;
    error_text = description;
  }
  bool Saw(const std::string& event) const {
    return std::find(events.begin(), events.end(), event) != events.end();
  }

  std::vector<std::string> events;
  std::string received;
  std::function<void(std::size_t)> on_data;
  std::function<void()> on_close;
  int error_code = 0;
  std::string error_text;

 private:
  PosixSocket& socket_;
};

class SocketTest : public ::testing::Test {
 protected:
  // Connects the client and returns the server's end of the connection.
  int ConnectClient() {
    EXPECT_TRUE(client.SetRemote("127.0.0.1", server.port()));
    EXPECT_TRUE(client.Connect());
    // The connect event means the connection is already in the server's backlog, so the accept
    // that follows does not block.
    EXPECT_TRUE(RunUntil(loop, [&] { return recorder.Saw("connect"); }));
    return server.Accept();
  }

  // Members are built in this order: the loop, the server, a client bound to the loop, then the
  // recorder registered on the client. They are destroyed in reverse order.
  EventLoop loop;
  Loopback server;
  PosixSocket client{loop};
  Recorder recorder{client};
};

TEST_F(SocketTest, DeliversDataThenThePeersClose) {
  int peer = ConnectClient();
  ASSERT_GE(peer, 0);
  SendAll(peer, "HASH-1234");
  close(peer);
  ASSERT_TRUE(RunUntil(loop, [&] { return recorder.Saw("close"); }));
  EXPECT_EQ(recorder.received, "HASH-1234");
  // Expects at least connect, one data event and close; the payload may come in more than one data
  // event.
  ASSERT_GE(recorder.events.size(), 3u);
  EXPECT_EQ(recorder.events.front(), "connect");
  EXPECT_EQ(recorder.events.back(), "close");
  EXPECT_FALSE(client.connected());
}

TEST_F(SocketTest, SendReachesThePeer) {
  int peer = ConnectClient();
  ASSERT_TRUE(client.Send("REDY-"));
  EXPECT_EQ(ReceiveExactly(peer, 5), "REDY-");
  close(peer);
}

TEST_F(SocketTest, TakeAfterPeekGivesExactlyThePeekedBytes) {
  // Bytes that arrive between the peek and the take belong to the next event: the session
  // classifies the peeked text and stores the taken block, so the two must match.
  int peer = ConnectClient();
  std::string peeked;
  std::string taken;
  recorder.on_data = [&](std::size_t pending) {
    // The second and later events only take, which brings "-late" into received and ends the wait.
    if (!peeked.empty()) {
      recorder.received += client.TakeAll();
      return;
    }
    peeked = client.PeekAll();
    EXPECT_EQ(pending, peeked.size());
    // Bytes sent between the peek and the take must not join the take. TakeAll must give the 8
    // peeked bytes and leave "-late" for an event of its own.
    SendAll(peer, "-late");
    taken = client.TakeAll();
  };
  SendAll(peer, "SIZE-100");
  ASSERT_TRUE(RunUntil(loop, [&] { return recorder.received == "-late"; }));
  EXPECT_EQ(peeked, "SIZE-100");
  EXPECT_EQ(taken, "SIZE-100");
  close(peer);
}

TEST_F(SocketTest, PeekGivesWhatTheEventReportedAndLaterBytesComeInTheirOwnEvent) {
  int peer = ConnectClient();
  std::vector<std::pair<std::size_t, std::string>> arrivals;  // reported count, peeked bytes
  recorder.on_data = [&](std::size_t pending) {
    if (arrivals.empty()) {
      SendAll(peer, "-late");
      // Let "-late" reach this socket's queue before the handler reads.
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // The first entry must report 8 and peek "SIZE-100" even though "-late" is already queued;
    // "-late" must come with its own event reporting 5.
    arrivals.emplace_back(pending, client.PeekAll());
    recorder.received += client.TakeAll();
  };
  SendAll(peer, "SIZE-100");
  ASSERT_TRUE(RunUntil(loop, [&] { return recorder.received == "SIZE-100-late"; }));
  ASSERT_EQ(arrivals.size(), 2u);
  EXPECT_EQ(arrivals[0], std::make_pair(std::size_t{8}, std::string("SIZE-100")));
  EXPECT_EQ(arrivals[1], std::make_pair(std::size_t{5}, std::string("-late")));
  close(peer);
}

TEST_F(SocketTest, AFloodArrivesInBoundedPiecesInOrder) {
  // Sent before the client reads anything, so the kernel queues megabytes at once.
  constexpr std::size_t kTotal = 6 * 1024 * 1024;
  int peer = ConnectClient();
  std::string sent(kTotal, '\0');
  // A byte pattern derived from each position, so a lost, repeated or reordered byte makes the
  // final comparison fail.
  for (std::size_t i = 0; i < kTotal; ++i) sent[i] = static_cast<char>(i % 253);
  // Sending runs on its own thread, because SendAll blocks once the socket buffers fill, until the
  // client starts reading.
  std::thread sender([&] { SendAll(peer, sent); });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // let the kernel queue it
  std::size_t largest = 0;
  recorder.on_data = [&](std::size_t) {
    std::string peeked = client.PeekAll();
    std::string taken = client.TakeAll();
    EXPECT_EQ(peeked, taken);
    largest = std::max(largest, taken.size());
    recorder.received += taken;
  };
  bool complete = RunUntil(loop, [&] { return recorder.received.size() >= kTotal; });
  sender.join();
  close(peer);
  ASSERT_TRUE(complete);
  EXPECT_TRUE(recorder.received == sent);
  // Each taken piece is at most 1 MiB, so one data event never hands over all the queued
  // megabytes.
  EXPECT_LE(largest, 1024u * 1024u);
}

TEST_F(SocketTest, UntakenDataRaisesNoFurtherEventsUntilTaken) {
  int peer = ConnectClient();
  recorder.on_data = [](std::size_t) {};  // neither peeks nor takes
  SendAll(peer, "first");
  int ticks = 0;
  PosixTimer counter(loop, [&] { ++ticks; });
  counter.SetInterval(5);
  ASSERT_TRUE(RunUntil(loop, [&] { return ticks >= 5; }));
  SendAll(peer, "second");
  ASSERT_TRUE(RunUntil(loop, [&] { return ticks >= 10; }));
  // With "first" left pending, neither the later ticks nor the arrival of "second" may raise
  // another data event.
  EXPECT_EQ(std::count(recorder.events.begin(), recorder.events.end(), "data"), 1);

  EXPECT_EQ(client.TakeAll(), "firstsecond");
  // With the queue empty and the default handler back, the next arrival must raise a fresh data
  // event.
  recorder.on_data = nullptr;
  SendAll(peer, "third");
  ASSERT_TRUE(RunUntil(loop, [&] { return recorder.received == "third"; }));
  close(peer);
}

TEST_F(SocketTest, CloseAfterTheLastDataWaitsUntilItIsTaken) {
  int peer = ConnectClient();
  recorder.on_data = [](std::size_t) {};
  SendAll(peer, "DONE-");
  close(peer);
  ASSERT_TRUE(RunUntil(loop, [&] { return recorder.Saw("data"); }));
  int ticks = 0;
  PosixTimer counter(loop, [&] { ++ticks; });
  counter.SetInterval(5);
  ASSERT_TRUE(RunUntil(loop, [&] { return ticks >= 3; }));
  // The peer's close is held back while "DONE-" is still untaken; once TakeAll empties the queue,
  // the close event follows.
  EXPECT_FALSE(recorder.Saw("close"));
  EXPECT_EQ(client.TakeAll(), "DONE-");
  ASSERT_TRUE(RunUntil(loop, [&] { return recorder.Saw("close"); }));
}

TEST_F(SocketTest, ConnectDropsTheOpenConnectionWithoutRaisingClose) {
  int first = ConnectClient();
  recorder.events.clear();
  // Connecting again while connected closes the old connection quietly and raises only the new
  // connect.
  ASSERT_TRUE(client.Connect());
  ASSERT_TRUE(RunUntil(loop, [&] { return recorder.Saw("connect"); }));
  int second = server.Accept();
  // Reading an empty string from the old server end shows that the client closed that connection.
  EXPECT_EQ(ReceiveExactly(first, 1), "");  // the old connection was closed
  EXPECT_THAT(recorder.events, ElementsAre("connect"));
  SendAll(second, "HASH-x");
  ASSERT_TRUE(RunUntil(loop, [&] { return recorder.received == "HASH-x"; }));
  close(first);
  close(second);
}

TEST_F(SocketTest, CloseHandlerCanConnectAgainAtOnce) {
  // The session's close handler starts a new session straight away.
  int first = ConnectClient();
  // Calls Connect from inside the close handler, which must succeed and lead to a fresh connect
  // event.
  recorder.on_close = [&] { EXPECT_TRUE(client.Connect()); };
  close(first);
  ASSERT_TRUE(RunUntil(loop, [&] { return recorder.Saw("close"); }));
  // Clearing the log makes the wait below see only the new connect, not the first one.
  recorder.events.clear();
  ASSERT_TRUE(RunUntil(loop, [&] { return recorder.Saw("connect"); }));
  int second = server.Accept();
  SendAll(second, "HASH-y");
  ASSERT_TRUE(RunUntil(loop, [&] { return recorder.received == "HASH-y"; }));
  close(second);
}

TEST(Socket, HandlerMayDestroyTheSocket) {
  EventLoop loop;
  Loopback server;
  auto client = std::make_unique<PosixSocket>(loop);
  Recorder recorder(*client);
  // Destroys the socket inside its own data handler. Although the peer closed, no close or other
  // event may follow.
  recorder.on_data = [&](std::size_t) { client.reset(); };
  ASSERT_TRUE(client->SetRemote("127.0.0.1", server.port()));
  ASSERT_TRUE(client->Connect());
  ASSERT_TRUE(RunUntil(loop, [&] { return recorder.Saw("connect"); }));
  int peer = server.Accept();
  SendAll(peer, "HASH-z");
  close(peer);
  ASSERT_TRUE(RunUntil(loop, [&] { return client == nullptr; }));
  int ticks = 0;
  PosixTimer counter(loop, [&] { ++ticks; });
  counter.SetInterval(5);
  ASSERT_TRUE(RunUntil(loop, [&] { return ticks >= 3; }));
  EXPECT_THAT(recorder.events, ElementsAre("connect", "data"));
}

TEST(Socket, RefusedPortRaisesAnError) {
  EventLoop loop;
  Loopback bound_only(/*listening=*/false);
  PosixSocket client(loop);
  Recorder recorder(client);
  ASSERT_TRUE(client.SetRemote("127.0.0.1", bound_only.port()));
  ASSERT_TRUE(client.Connect());
  EXPECT_TRUE(recorder.events.empty());  // reported through the loop, not inside Connect
  ASSERT_TRUE(RunUntil(loop, [&] { return !recorder.events.empty(); }));
  EXPECT_THAT(recorder.events, ElementsAre("error"));
  // ECONNREFUSED comes from the port being bound but not listening.
  EXPECT_EQ(recorder.error_code, ECONNREFUSED);
  EXPECT_FALSE(recorder.error_text.empty());
}

TEST(Socket, UnresolvableNameRaisesAnErrorThroughTheLoop) {
  // A label longer than 63 characters is refused by the resolver itself, so no query leaves the
  // machine; the name still goes the resolver's way, off the loop thread.
  EventLoop loop;
  PosixSocket client(loop);
  Recorder recorder(client);
  // A 64-character label is over the 63-character limit, so resolving fails without any network
  // query.
  ASSERT_TRUE(client.SetRemote(std::string(64, 'a') + ".invalid", 6110));
  ASSERT_TRUE(client.Connect());
  EXPECT_TRUE(recorder.events.empty());
  ASSERT_TRUE(RunUntil(loop, [&] { return !recorder.events.empty(); }));
  EXPECT_THAT(recorder.events, ElementsAre("error"));
  EXPECT_NE(recorder.error_code, 0);
}

TEST(Socket, RemoteAndSendPreconditions) {
  EventLoop loop;
  PosixSocket client(loop);
  // An empty host, port 0 and a 300-character name are each refused.
  EXPECT_FALSE(client.SetRemote("", 6110));
  EXPECT_FALSE(client.SetRemote("127.0.0.1", 0));
  EXPECT_FALSE(client.SetRemote(std::string(300, 'a'), 6110));
  EXPECT_FALSE(client.Connect());  // nothing set yet
  // With no connection, Send fails and TakeAll gives an empty string.
  EXPECT_FALSE(client.Send("REDY-"));
  EXPECT_EQ(client.TakeAll(), "");
  EXPECT_TRUE(client.SetRemote("127.0.0.1", 6110));
}

TEST(Socket, DownloadWithOneAcknowledgementPerBlockCompletes) {
  constexpr std::size_t kTotal = 16 * 1024 * 1024;
  constexpr std::size_t kBlock = 64 * 1024;
  EventLoop loop;
  Loopback server;
  std::thread sender([&server] {
    int peer = server.Accept();
    std::string block(kBlock, '\0');
    for (std::size_t offset = 0; offset < kTotal; offset += kBlock) {
      // Each block carries a position-derived pattern, so the client can check every byte against
      // the running total.
      for (std::size_t i = 0; i < kBlock; ++i) block[i] = static_cast<char>((offset + i) % 251);
      SendAll(peer, block);
      // One acknowledgement per arrival; a block split in two arrivals brings two, and the
      // surplus simply lets a later block go out early.
      if (ReceiveExactly(peer, 5) != "REDY-") break;
    }
    // Wait for the client to hang up, so the last bytes are not cut off by a reset.
    char drain[256];
    while (recv(peer, drain, sizeof drain, 0) > 0) {
    }
    close(peer);
  });

  PosixSocket client(loop);
  Recorder recorder(client);
  std::size_t received = 0;
  bool intact = true;
  // Checks that the take matches the peek and that each byte matches its position, then sends one
  // "REDY-" per arrival.
  recorder.on_data = [&](std::size_t) {
    std::string peeked = client.PeekAll();
    std::string block = client.TakeAll();
    if (block != peeked) intact = false;
    for (std::size_t i = 0; i < block.size() && intact; ++i) {
      if (block[i] != static_cast<char>((received + i) % 251)) intact = false;
    }
    received += block.size();
    client.Send("REDY-");
  };
  ASSERT_TRUE(client.SetRemote("127.0.0.1", server.port()));
  ASSERT_TRUE(client.Connect());
  // Stops on completion or at the first bad byte, so corruption ends the test early.
  bool finished = RunUntil(loop, [&] { return received >= kTotal || !intact; });
  // Closing before join lets the sender's drain loop see end of stream and return; otherwise the
  // join would wait on it.
  client.Close();
  sender.join();
  ASSERT_TRUE(finished);
  EXPECT_TRUE(intact);
  EXPECT_EQ(received, kTotal);
}

}  // namespace
}  // namespace tolvane
