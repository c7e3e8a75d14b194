#include "platform/win32/socket_win32.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/win32/timer_win32.h"
#include "tests/ports/test_server.h"

namespace tolvane {
namespace {

using port_contract::TestServer;

// What the shared contract cannot show without the resolver this socket lets a test put in
// place of the system's: a slow lookup.
class Recorder : public SocketEvents {
 public:
  explicit Recorder(Socket& socket) : socket_(socket) { socket.SetEvents(this); }
  void OnSocketConnect() override { log.push_back("connect"); }
  void OnSocketData(std::size_t) override {
    socket_.PeekAll();
    if (!socket_.TakeAll().empty() && (log.empty() || log.back() != "data")) log.push_back("data");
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

  std::vector<std::string> log;

 private:
  Socket& socket_;
};

class Win32SocketTest : public ::testing::Test {
 protected:
  Win32MessageWindow window;
  Win32EventLoop loop;
};

TEST_F(Win32SocketTest, AFailedLookupReportsAnErrorWhileTheLoopRuns) {
  std::string asked;
  Win32Socket socket(window, [&asked](const std::string& host, in_addr*) {
    asked = host;
    Sleep(600);
    return WSAHOST_NOT_FOUND;
  });
  Recorder events(socket);
  int ticks_while_waiting = 0;
  Win32Timer timer(window, [&] {
    if (events.log.empty()) ++ticks_while_waiting;
  });
  timer.SetInterval(20);
  ASSERT_TRUE(socket.SetRemote("patch.tolvane.invalid", 6110));
  ASSERT_TRUE(socket.Connect());
  ASSERT_TRUE(loop.RunUntil([&] { return !events.log.empty(); }, 20000));
  EXPECT_EQ(asked, "patch.tolvane.invalid");
  EXPECT_EQ(events.log, (std::vector<std::string>{"error 11001"}));
  EXPECT_GT(ticks_while_waiting, 0);
}

TEST_F(Win32SocketTest, AConnectDuringALookupDiscardsTheOldLookup) {
  TestServer server;
  Win32Socket socket(window, [](const std::string& host, in_addr* address) {
    if (host == "slow.invalid") {
      Sleep(500);
      return WSAHOST_NOT_FOUND;
    }
    address->s_addr = htonl(INADDR_LOOPBACK);
    return 0;
  });
  Recorder events(socket);
  ASSERT_TRUE(socket.SetRemote("slow.invalid", server.port()));
  ASSERT_TRUE(socket.Connect());
  ASSERT_TRUE(socket.SetRemote("fast.invalid", server.port()));
  ASSERT_TRUE(socket.Connect());
  ASSERT_TRUE(loop.RunUntil([&] { return events.Saw("connect"); }, 20000));
  port_contract::Connection peer = server.Accept();
  peer.SendAll("hi");
  peer.Close();
  ASSERT_TRUE(loop.RunUntil([&] { return events.Saw("close"); }, 20000));
  Sleep(700);  // the old lookup's answer arrives now and must be ignored
  loop.ProcessPending();
  EXPECT_EQ(events.log, (std::vector<std::string>{"connect", "data", "close"}));
}

}  // namespace
}  // namespace tolvane
