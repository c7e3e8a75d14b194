#include "platform/win32/socket_win32.h"

#include <gtest/gtest.h>
#include <ws2tcpip.h>

#include <algorithm>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "platform/win32/timer_win32.h"

namespace tolvane {
namespace {

// A loopback TCP server (127.0.0.1, or ::1 for AF_INET6) with plain blocking Winsock: each
// accepted connection runs the script on the server thread.
class LoopbackServer {
 public:
  using Script = std::function<void(SOCKET client, int index)>;

  explicit LoopbackServer(Script script, int connections = 1, int family = AF_INET)
      : script_(std::move(script)) {
    WSADATA data;
    WSAStartup(MAKEWORD(2, 2), &data);
    listener_ = socket(family, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_storage address{};
    int length = sizeof(sockaddr_in);
    if (family == AF_INET6) {
      auto* v6 = reinterpret_cast<sockaddr_in6*>(&address);
      v6->sin6_family = AF_INET6;
      v6->sin6_addr = in6addr_loopback;
      length = sizeof(sockaddr_in6);
    } else {
      auto* v4 = reinterpret_cast<sockaddr_in*>(&address);
      v4->sin_family = AF_INET;
      v4->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    }
    bind(listener_, reinterpret_cast<sockaddr*>(&address), length);
    getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    // Both families keep the port at the same place.
    port_ = ntohs(reinterpret_cast<sockaddr_in*>(&address)->sin_port);
    listen(listener_, 4);
    thread_ = std::thread([this, connections] {
      for (int i = 0; i < connections; ++i) {
        const SOCKET client = accept(listener_, nullptr, nullptr);
        if (client == INVALID_SOCKET) return;
        script_(client, i);
        closesocket(client);
      }
    });
  }
  ~LoopbackServer() {
    closesocket(listener_);  // ends an accept that never came
    thread_.join();
    WSACleanup();
  }
  std::uint16_t port() const { return port_; }

  static bool SendAll(SOCKET s, const std::string& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
      const int sent = send(s, bytes.data() + done, static_cast<int>(bytes.size() - done), 0);
      if (sent <= 0) return false;
      done += static_cast<std::size_t>(sent);
    }
    return true;
  }
  // Reads exactly n bytes, or less when the peer closes.
  static std::string ReadExactly(SOCKET s, std::size_t n) {
    std::string bytes(n, '\0');
    std::size_t done = 0;
    while (done < n) {
      const int got = recv(s, bytes.data() + done, static_cast<int>(n - done), 0);
      if (got <= 0) break;
      done += static_cast<std::size_t>(got);
    }
    bytes.resize(done);
    return bytes;
  }

 private:
  Script script_;
  SOCKET listener_;
  std::uint16_t port_ = 0;
  std::thread thread_;
};

// Records the events; by default each data event peeks and takes, as the session does.
class Recorder : public SocketEvents {
 public:
  explicit Recorder(Socket& socket) : socket_(socket) { socket.SetEvents(this); }

  void OnSocketConnect() override {
    log.push_back("connect");
    if (on_connect) on_connect();
  }
  void OnSocketData(std::size_t pending) override {
    ++data_events;
    if (!take) {
      peeked = socket_.PeekAll();
      return;
    }
    const std::string peek = socket_.PeekAll();
    const std::string block = socket_.TakeAll();
    EXPECT_GE(peek.size(), pending);
    EXPECT_EQ(block.substr(0, peek.size()), peek);
    if (block.empty()) return;
    if (log.empty() || log.back() != "data") log.push_back("data");
    received += block;
    if (on_data) on_data(block);
  }
  void OnSocketClose() override { log.push_back("close"); }
  void OnSocketError(int code, const std::string& description) override {
    log.push_back("error " + std::to_string(code));
    error_text = description;
  }

  bool Saw(const std::string& event) const {
    for (const auto& e : log) {
      if (e == event) return true;
    }
    return false;
  }

  std::vector<std::string> log;
  std::string received;
  std::string peeked;
  std::string error_text;
  int data_events = 0;
  bool take = true;
  std::function<void()> on_connect;
  std::function<void(const std::string&)> on_data;

 private:
  Socket& socket_;
};

class Win32SocketTest : public ::testing::Test {
 protected:
  bool RunUntil(const std::function<bool()>& done, std::uint32_t ms = 20000) {
    return loop.RunUntil(done, ms);
  }

  Win32MessageWindow window;
  Win32EventLoop loop;
};

TEST_F(Win32SocketTest, ExchangesDataInOrderAndDeliversTheRestBeforeTheClose) {
  std::string server_got;
  LoopbackServer server([&](SOCKET client, int) {
    server_got = LoopbackServer::ReadExactly(client, 5);
    LoopbackServer::SendAll(client, "one,");
    Sleep(100);
    LoopbackServer::SendAll(client, "two,");
    Sleep(100);
    LoopbackServer::SendAll(client, "three");
    shutdown(client, SD_SEND);
  });
  Win32Socket socket(window);
  Recorder events(socket);
  events.on_connect = [&] { EXPECT_TRUE(socket.Send("hello")); };
  ASSERT_TRUE(socket.SetRemote("127.0.0.1", server.port()));
  ASSERT_TRUE(socket.Connect());

  ASSERT_TRUE(RunUntil([&] { return events.Saw("close"); }));
  EXPECT_EQ(server_got, "hello");
  EXPECT_EQ(events.received, "one,two,three");
  EXPECT_EQ(events.log, (std::vector<std::string>{"connect", "data", "close"}));
}

TEST_F(Win32SocketTest, UntakenDataHoldsBackFurtherEventsAndTheCloseUntilTaken) {
  LoopbackServer server([&](SOCKET client, int) {
    LoopbackServer::SendAll(client, "first");
    Sleep(300);
    LoopbackServer::SendAll(client, "second");
  });
  Win32Socket socket(window);
  Recorder events(socket);
  events.take = false;  // a handler that only peeks
  ASSERT_TRUE(socket.SetRemote("127.0.0.1", server.port()));
  ASSERT_TRUE(socket.Connect());
  ASSERT_TRUE(RunUntil([&] { return !events.peeked.empty(); }));
  loop.RunUntil([] { return false; }, 800);  // "second" and the close arrive meanwhile
  EXPECT_EQ(events.peeked, "first");
  EXPECT_EQ(events.data_events, 1);
  EXPECT_FALSE(events.Saw("close"));

  EXPECT_EQ(socket.TakeAll(), "firstsecond");
  events.take = true;
  ASSERT_TRUE(RunUntil([&] { return events.Saw("close"); }));
  EXPECT_EQ(events.log, (std::vector<std::string>{"connect", "close"}));
}

// Sends `total` bytes of a pattern at once, then closes; the client reads nothing until the
// server has queued megabytes.
class FloodingServer {
 public:
  explicit FloodingServer(std::size_t total)
      : server_([this, total](SOCKET client, int) {
          std::string bytes(total, '\0');
          for (std::size_t i = 0; i < total; ++i) bytes[i] = Pattern(i);
          LoopbackServer::SendAll(client, bytes);
        }) {}
  static char Pattern(std::size_t i) { return static_cast<char>((i * 7 + i / 251) & 0xFF); }
  std::uint16_t port() const { return server_.port(); }

 private:
  LoopbackServer server_;
};

TEST_F(Win32SocketTest, AFloodArrivesInBoundedPiecesWhileTimersTickAndThenCloses) {
  constexpr std::size_t kTotal = 24 * 1024 * 1024;
  FloodingServer server(kTotal);
  Win32Socket socket(window);
  Recorder events(socket);
  std::size_t largest = 0;
  std::size_t received = 0;
  bool in_order = true;
  int ticks_during_flood = 0;
  Win32Timer timer(window, [&] {
    if (received > 0 && !events.Saw("close")) ++ticks_during_flood;
  });
  events.on_data = [&](const std::string& bytes) {
    largest = std::max(largest, bytes.size());
    for (std::size_t i = 0; i < bytes.size(); i += 4093) {
      if (bytes[i] != FloodingServer::Pattern(received + i)) in_order = false;
    }
    received += bytes.size();
    Sleep(2);  // a handler slower than the sender, so the backlog stays
  };
  ASSERT_TRUE(socket.SetRemote("127.0.0.1", server.port()));
  ASSERT_TRUE(socket.Connect());
  timer.SetInterval(1);
  ASSERT_TRUE(RunUntil([&] { return events.Saw("close"); }, 60000));
  EXPECT_EQ(received, kTotal);
  EXPECT_TRUE(in_order);
  EXPECT_LE(largest, 1024u * 1024u);
  EXPECT_GT(ticks_during_flood, 0);
  EXPECT_EQ(events.log.back(), "close");
}

TEST_F(Win32SocketTest, AClosedPortReportsConnectionRefused) {
  // A port bound but never listening refuses connections.
  WSADATA data;
  WSAStartup(MAKEWORD(2, 2), &data);
  const SOCKET holder = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(holder, reinterpret_cast<sockaddr*>(&address), sizeof(address));
  int length = sizeof(address);
  getsockname(holder, reinterpret_cast<sockaddr*>(&address), &length);

  Win32Socket socket(window);
  Recorder events(socket);
  ASSERT_TRUE(socket.SetRemote("127.0.0.1", ntohs(address.sin_port)));
  ASSERT_TRUE(socket.Connect());
  EXPECT_TRUE(RunUntil([&] { return !events.log.empty(); }));
  EXPECT_EQ(events.log, (std::vector<std::string>{"error 10061"}));
  EXPECT_FALSE(events.error_text.empty());
  EXPECT_FALSE(socket.Send("x"));
  closesocket(holder);
  WSACleanup();
}

TEST_F(Win32SocketTest, RefusesAnUnsetRemote) {
  Win32Socket socket(window);
  EXPECT_FALSE(socket.Connect());
  EXPECT_FALSE(socket.SetRemote("", 6110));
  EXPECT_FALSE(socket.SetRemote("127.0.0.1", 0));
}

TEST_F(Win32SocketTest, CompletesA16MiBPingPongTransfer) {
  constexpr std::size_t kBlock = 64 * 1024;
  constexpr std::size_t kTotal = 16 * 1024 * 1024;
  auto pattern = [](std::size_t i) { return static_cast<char>((i * 7 + i / 251) & 0xFF); };
  bool server_ok = true;
  LoopbackServer server([&](SOCKET client, int) {
    std::string block(kBlock, '\0');
    for (std::size_t sent = 0; sent < kTotal; sent += kBlock) {
      for (std::size_t i = 0; i < kBlock; ++i) block[i] = pattern(sent + i);
      if (!LoopbackServer::SendAll(client, block) ||
          LoopbackServer::ReadExactly(client, 4) != "REDY") {
        server_ok = false;
        return;
      }
    }
    shutdown(client, SD_SEND);
  });
  Win32Socket socket(window);
  Recorder events(socket);
  std::size_t received = 0;
  bool in_order = true;
  events.on_data = [&](const std::string& bytes) {
    for (std::size_t i = 0; i < bytes.size(); ++i) {
      if (bytes[i] != pattern(received + i)) in_order = false;
    }
    const std::size_t before = received / kBlock;
    received += bytes.size();
    for (std::size_t b = before; b < received / kBlock; ++b) socket.Send("REDY");
  };
  ASSERT_TRUE(socket.SetRemote("127.0.0.1", server.port()));
  ASSERT_TRUE(socket.Connect());
  ASSERT_TRUE(RunUntil([&] { return events.Saw("close"); }, 90000));
  EXPECT_TRUE(server_ok);
  EXPECT_EQ(received, kTotal);
  EXPECT_TRUE(in_order);
}

TEST_F(Win32SocketTest, SendsALargeTextWhole) {
  std::string text(8 * 1024 * 1024, '\0');
  for (std::size_t i = 0; i < text.size(); ++i) text[i] = static_cast<char>(i % 253);
  std::string server_got;
  LoopbackServer server([&](SOCKET client, int) {
    Sleep(200);  // the client's send outruns the socket buffers meanwhile
    server_got = LoopbackServer::ReadExactly(client, text.size() + 1);
    LoopbackServer::SendAll(client, "ok");
  });
  Win32Socket socket(window);
  Recorder events(socket);
  events.on_connect = [&] {
    EXPECT_TRUE(socket.Send(text));
    EXPECT_TRUE(socket.Send("!"));
  };
  ASSERT_TRUE(socket.SetRemote("127.0.0.1", server.port()));
  ASSERT_TRUE(socket.Connect());
  ASSERT_TRUE(RunUntil([&] { return events.Saw("close"); }, 60000));
  EXPECT_EQ(server_got.size(), text.size() + 1);
  EXPECT_TRUE(server_got == text + "!");
  EXPECT_EQ(events.received, "ok");
}

TEST_F(Win32SocketTest, ConnectOnAnOpenConnectionDropsItFirst) {
  std::string first_end = "not seen";
  LoopbackServer server(
      [&](SOCKET client, int index) {
        if (index == 0) {
          LoopbackServer::SendAll(client, "first");
          char byte;
          const int got = recv(client, &byte, 1, 0);  // ends when the client drops us
          first_end = got <= 0 ? "closed" : "more data";
        } else {
          LoopbackServer::SendAll(client, "second");
          Sleep(200);
        }
      },
      2);
  Win32Socket socket(window);
  Recorder events(socket);
  bool reconnected = false;
  events.on_data = [&](const std::string&) {
    if (!reconnected) {
      reconnected = true;
      EXPECT_TRUE(socket.Connect());
    }
  };
  ASSERT_TRUE(socket.SetRemote("127.0.0.1", server.port()));
  ASSERT_TRUE(socket.Connect());
  ASSERT_TRUE(RunUntil([&] { return events.Saw("close"); }));
  EXPECT_EQ(first_end, "closed");
  EXPECT_EQ(events.received, "firstsecond");
  EXPECT_EQ(events.log, (std::vector<std::string>{"connect", "data", "connect", "data", "close"}));
}

TEST_F(Win32SocketTest, ResolvesAHostNameAndConnects) {
  LoopbackServer server([&](SOCKET client, int) { LoopbackServer::SendAll(client, "hi"); });
  Win32Socket socket(window);  // the system resolver; "localhost" comes from the hosts file
  Recorder events(socket);
  ASSERT_TRUE(socket.SetRemote("localhost", server.port()));
  ASSERT_TRUE(socket.Connect());
  ASSERT_TRUE(RunUntil([&] { return events.Saw("close"); }));
  EXPECT_EQ(events.log, (std::vector<std::string>{"connect", "data", "close"}));
  EXPECT_EQ(events.received, "hi");
}

TEST_F(Win32SocketTest, ConnectsOverIPv6) {
  std::string server_got;
  LoopbackServer server(
      [&](SOCKET client, int) {
        server_got = LoopbackServer::ReadExactly(client, 5);
        LoopbackServer::SendAll(client, "HASH-6");
      },
      1, AF_INET6);
  Win32Socket socket(window);
  Recorder events(socket);
  events.on_connect = [&] { socket.Send("SIZE-"); };
  ASSERT_TRUE(socket.SetRemote("::1", server.port()));
  ASSERT_TRUE(socket.Connect());
  ASSERT_TRUE(RunUntil([&] { return events.Saw("close"); }));
  EXPECT_EQ(events.log, (std::vector<std::string>{"connect", "data", "close"}));
  EXPECT_EQ(server_got, "SIZE-");
  EXPECT_EQ(events.received, "HASH-6");
}

TEST_F(Win32SocketTest, TriesEachAddressOfANameInTurn) {
  LoopbackServer server([&](SOCKET client, int) { LoopbackServer::SendAll(client, "hi"); }, 1,
                        AF_INET6);
  // The name's first address refuses: nothing listens on IPv4 at the server's port.
  auto resolver = [](const std::string&, std::uint16_t port,
                     std::vector<Win32Socket::Address>* found) {
    Win32Socket::ResolveWithSystem("127.0.0.1", port, found);
    return Win32Socket::ResolveWithSystem("::1", port, found);
  };
  Win32Socket socket(window, resolver);
  Recorder events(socket);
  ASSERT_TRUE(socket.SetRemote("dual.invalid", server.port()));
  ASSERT_TRUE(socket.Connect());
  ASSERT_TRUE(RunUntil([&] { return events.Saw("close"); }));
  EXPECT_EQ(events.log, (std::vector<std::string>{"connect", "data", "close"}));
  EXPECT_EQ(events.received, "hi");

  // When every address refuses, the last one's error is reported once.
  Win32Socket refused(
      window, [](const std::string&, std::uint16_t port, std::vector<Win32Socket::Address>* found) {
        Win32Socket::ResolveWithSystem("127.0.0.1", port, found);
        return Win32Socket::ResolveWithSystem("127.0.0.1", port, found);
      });
  Recorder refused_events(refused);
  ASSERT_TRUE(refused.SetRemote("nobody.invalid", server.port()));
  ASSERT_TRUE(refused.Connect());
  ASSERT_TRUE(RunUntil([&] { return !refused_events.log.empty(); }));
  loop.RunUntil([] { return false; }, 300);
  EXPECT_EQ(refused_events.log, (std::vector<std::string>{"error 10061"}));
}

TEST_F(Win32SocketTest, AFailedLookupReportsAnErrorWhileTheLoopRuns) {
  // A slow, failing lookup stands in for the name service, so no query leaves the machine.
  std::string asked;
  Win32Socket socket(
      window, [&asked](const std::string& host, std::uint16_t, std::vector<Win32Socket::Address>*) {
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
  ASSERT_TRUE(RunUntil([&] { return !events.log.empty(); }));
  EXPECT_EQ(asked, "patch.tolvane.invalid");
  EXPECT_EQ(events.log, (std::vector<std::string>{"error 11001"}));
  EXPECT_GT(ticks_while_waiting, 0);
}

TEST_F(Win32SocketTest, AConnectDuringALookupDiscardsTheOldLookup) {
  LoopbackServer server([&](SOCKET client, int) { LoopbackServer::SendAll(client, "hi"); });
  Win32Socket socket(window, [](const std::string& host, std::uint16_t port,
                                std::vector<Win32Socket::Address>* found) {
    if (host == "slow.invalid") {
      Sleep(500);
      return WSAHOST_NOT_FOUND;
    }
    return Win32Socket::ResolveWithSystem("127.0.0.1", port, found);
  });
  Recorder events(socket);
  ASSERT_TRUE(socket.SetRemote("slow.invalid", server.port()));
  ASSERT_TRUE(socket.Connect());
  ASSERT_TRUE(socket.SetRemote("fast.invalid", server.port()));
  ASSERT_TRUE(socket.Connect());
  ASSERT_TRUE(RunUntil([&] { return events.Saw("close"); }));
  Sleep(700);  // the old lookup's answer arrives now and must be ignored
  loop.ProcessPending();
  EXPECT_EQ(events.log, (std::vector<std::string>{"connect", "data", "close"}));
}

TEST_F(Win32SocketTest, NothingArrivesAfterClose) {
  LoopbackServer server([&](SOCKET client, int) {
    Sleep(200);
    LoopbackServer::SendAll(client, "late");
  });
  Win32Socket socket(window);
  Recorder events(socket);
  events.on_connect = [&] { socket.Close(); };
  ASSERT_TRUE(socket.SetRemote("127.0.0.1", server.port()));
  ASSERT_TRUE(socket.Connect());
  loop.RunUntil([] { return false; }, 800);
  EXPECT_EQ(events.log, (std::vector<std::string>{"connect"}));
  EXPECT_TRUE(socket.PeekAll().empty());
}

}  // namespace
}  // namespace tolvane
