/*
 * Tests the Win32 socket's host lookup through a resolver the test supplies. A recorder logs each
 * socket event by name, and the event loop runs until the log shows the wanted event. One test
 * checks that a slow failing lookup leaves the loop running, so a timer keeps ticking, and ends in
 * an error event. The other checks that a second Connect during a lookup replaces the first, whose
 * late answer adds nothing to the log.
 */
#include "platform/win32/socket_win32.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/win32/timer_win32.h"
#include "tests/ports/test_server.h"

namespace tolvane {
namespace {

using port_contract::Connection;
using port_contract::TestServer;
using Log = std::vector<std::string>;
using Addresses = std::vector<Win32Socket::Address>;

// What the shared contract cannot show: a slow lookup, through the resolver this socket lets a
// test put in place of the system's.
class Recorder : public SocketEvents {
 public:
  explicit Recorder(Socket& socket) : socket_(socket) { socket.SetEvents(this); }
  void OnSocketConnect() override { log.push_back("connect"); }
  void OnSocketData(std::size_t) override {
    socket_.PeekAll();
    received += socket_.TakeAll();
    // Only the first of consecutive data events is logged, since one reply may arrive in several
    // pieces; all bytes go to `received`.
    if (log.empty() || log.back() != "data") log.push_back("data");
  }
  void OnSocketClose() override { log.push_back("close"); }
  void OnSocketError(int code, const std::string&) override {
    log.push_back("error " + std::to_string(code));
  }
  bool Saw(const std::string& event) const {
    for (const auto& e : log) {
      if (e == event) return true;
    }
    return false;
  }

  Log log;
  std::string received;

 private:
  Socket& socket_;
};

class Win32SocketTest : public ::testing::Test {
 protected:
  bool RunUntil(const std::function<bool()>& done) { return loop.RunUntil(done, 20000); }
  // Serves "hi" to the next connection and closes it.
  static void ServeOnce(TestServer& server) {
    Connection peer = server.Accept();
    peer.SendAll("hi");
  }

  Win32MessageWindow window;
  Win32EventLoop loop;
};

TEST_F(Win32SocketTest, AFailedLookupReportsAnErrorWhileTheLoopRuns) {
  std::string asked;
  Win32Socket socket(window, [&asked](const std::string& host, std::uint16_t, Addresses*) {
    asked = host;
    Sleep(600);
    return WSAHOST_NOT_FOUND;
  });
  Recorder events(socket);
  int ticks_while_waiting = 0;
  Win32Timer timer(window, [&] {
    // Counts ticks only while nothing is logged, so a positive count shows the loop kept running
    // during the 600 ms lookup.
    if (events.log.empty()) ++ticks_while_waiting;
  });
  timer.SetInterval(20);
  ASSERT_TRUE(socket.SetRemote("patch.tolvane.invalid", 6110));
  ASSERT_TRUE(socket.Connect());
  ASSERT_TRUE(RunUntil([&] { return !events.log.empty(); }));
  EXPECT_EQ(asked, "patch.tolvane.invalid");
  // 11001 is WSAHOST_NOT_FOUND, the resolver's result, passed through as the error code.
  EXPECT_EQ(events.log, (Log{"error 11001"}));
  EXPECT_GT(ticks_while_waiting, 0);
}

TEST_F(Win32SocketTest, AConnectDuringALookupDiscardsTheOldLookup) {
  TestServer server;
  Win32Socket socket(window, [](const std::string& host, std::uint16_t port, Addresses* found) {
    if (host == "slow.invalid") {
      Sleep(500);
      return WSAHOST_NOT_FOUND;
    }
    // Any other name resolves to the loopback address, so the second connection reaches the local
    // test server.
    return Win32Socket::ResolveWithSystem("127.0.0.1", port, found);
  });
  Recorder events(socket);
  ASSERT_TRUE(socket.SetRemote("slow.invalid", server.port()));
  ASSERT_TRUE(socket.Connect());
  ASSERT_TRUE(socket.SetRemote("fast.invalid", server.port()));
  ASSERT_TRUE(socket.Connect());
  ASSERT_TRUE(RunUntil([&] { return events.Saw("connect"); }));
  ServeOnce(server);
  ASSERT_TRUE(RunUntil([&] { return events.Saw("close"); }));
  // Waiting 700 ms outlasts the slow lookup's 500 ms; ProcessPending then delivers whatever it
  // posted, and the log must still lack an error.
  Sleep(700);  // the old lookup's answer arrives now and must be ignored
  loop.ProcessPending();
  EXPECT_EQ(events.log, (Log{"connect", "data", "close"}));
}

}  // namespace
}  // namespace tolvane
