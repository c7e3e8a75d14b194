#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/ports/contract_fixture.h"
#include "tests/ports/test_server.h"

namespace tolvane::port_contract {
namespace {

using namespace std::chrono_literals;
using Log = std::vector<std::string>;

constexpr std::size_t kLargestArrival = 1024 * 1024;

// Records the events. By default a data event peeks and takes, as the session does.
class Recorder : public SocketEvents {
 public:
  explicit Recorder(Socket& socket) : socket_(socket) { socket.SetEvents(this); }

  void OnSocketConnect() override {
    Note("connect");
    if (on_connect) on_connect();
  }
  void OnSocketData(std::size_t pending) override {
    Note("data");
    ++data_events;
    largest_pending = std::max(largest_pending, pending);
    if (on_data) {
      on_data(pending);
    } else {
      Take();
    }
  }
  // What the session does with an arrival.
  void Take() {
    socket_.PeekAll();
    received += socket_.TakeAll();
  }
  void OnSocketClose() override {
    Note("close");
    if (on_close) on_close();
  }
  void OnSocketError(int code, const std::string& description) override {
    Note("error");
    error_code = code;
    error_text = description;
  }

  bool Saw(const std::string& event) const {
    return std::find(log.begin(), log.end(), event) != log.end();
  }
  // The log with each run of data events as one: how arrivals are split is the platform's.
  Log Collapsed() const {
    Log runs;
    for (const std::string& event : log) {
      if (event != "data" || runs.empty() || runs.back() != "data") runs.push_back(event);
    }
    return runs;
  }

  Log log;
  std::string received;
  int data_events = 0;
  std::size_t largest_pending = 0;
  int error_code = 0;
  std::string error_text;
  bool on_loop_thread = true;
  std::function<void()> on_connect;
  std::function<void(std::size_t)> on_data;
  std::function<void()> on_close;

 private:
  void Note(const char* event) {
    log.emplace_back(event);
    // The loop runs on the test's thread.
    if (std::this_thread::get_id() != loop_thread_) on_loop_thread = false;
  }

  Socket& socket_;
  std::thread::id loop_thread_ = std::this_thread::get_id();
};

std::string Pattern(std::size_t offset, std::size_t count) {
  std::string bytes(count, '\0');
  for (std::size_t i = 0; i < count; ++i) {
    bytes[i] = static_cast<char>(((offset + i) * 7 + (offset + i) / 251) & 0xFF);
  }
  return bytes;
}

class SocketContract : public PortContract {
 protected:
  void SetUp() override {
    PortContract::SetUp();
    socket = platform().NewSocket();
    events = std::make_unique<Recorder>(*socket);
  }
  // Connects to the server through the loop and gives the server's end of the connection.
  Connection ConnectTo(TestServer& to) {
    EXPECT_TRUE(socket->SetRemote(to.address(), to.port()));
    EXPECT_TRUE(socket->Connect());
    EXPECT_TRUE(platform().RunUntil([&] { return events->Saw("connect"); }));
    return to.Accept();
  }

  TestServer server;
  std::unique_ptr<Socket> socket;
  std::unique_ptr<Recorder> events;
};

TEST_P(SocketContract, ExchangesDataInOrderAndDeliversTheRestBeforeThePeersClose) {
  events->on_connect = [&] { EXPECT_TRUE(socket->Send("hello")); };
  ASSERT_TRUE(socket->SetRemote(server.address(), server.port()));
  ASSERT_TRUE(socket->Connect());
  EXPECT_TRUE(events->log.empty());  // events come through the loop, never inside a call
  ASSERT_TRUE(platform().RunUntil([&] { return events->Saw("connect"); }));
  Connection peer = server.Accept();
  ASSERT_TRUE(peer.valid());
  EXPECT_EQ(peer.Receive(5), "hello");

  ASSERT_TRUE(peer.SendAll("one,"));
  ASSERT_TRUE(platform().RunUntil([&] { return events->received == "one,"; }));
  ASSERT_TRUE(peer.SendAll("two,"));
  ASSERT_TRUE(peer.SendAll("three"));
  peer.Close();
  ASSERT_TRUE(platform().RunUntil([&] { return events->Saw("close"); }));
  EXPECT_EQ(events->received, "one,two,three");
  EXPECT_EQ(events->Collapsed(), (Log{"connect", "data", "close"}));
  EXPECT_TRUE(events->on_loop_thread);
  EXPECT_FALSE(socket->Send("x"));
}

TEST_P(SocketContract, EveryWayThePeerEndsRaisesCloseAlone) {
  // A reset ends the connection like an orderly close: the session reconnects either way. So does
  // a send into a link that is gone, whether the system refuses it at once or while the rest
  // waits to go out: no error is raised for it, and what was to be sent is lost with the link.
  const struct {
    const char* way;
    void (*end)(Connection&);
  } ends[] = {
      {"close", [](Connection& peer) { peer.Close(); }},
      {"shutdown", [](Connection& peer) { peer.ShutdownSending(); }},
      {"reset", [](Connection& peer) { peer.Reset(); }},
  };
  const std::string large = Pattern(0, 8 * 1024 * 1024);
  const struct {
    const char* what;
    std::string before, after;
  } sends[] = {
      {"nothing sent", "", ""},
      {"a send after the end", "", "REDY-"},
      {"more than the buffers hold, then the end", large, ""},
  };
  for (const auto& end : ends) {
    for (const auto& send : sends) {
      SCOPED_TRACE(std::string(end.way) + ", " + send.what);
      events->log.clear();
      Connection peer = ConnectTo(server);
      if (!send.before.empty()) {
        EXPECT_TRUE(socket->Send(send.before));
      }
      end.end(peer);
      if (!send.after.empty()) socket->Send(send.after);  // refused, or lost with the link
      ASSERT_TRUE(platform().RunUntil([&] { return events->Saw("close"); }));
      platform().RunFor(50ms);
      EXPECT_EQ(events->log, (Log{"connect", "close"}));
      EXPECT_FALSE(socket->Send("x"));
    }
  }
}

TEST_P(SocketContract, ConnectsToAnAddressOrAName) {
  for (const char* host : {"127.0.0.1", "localhost"}) {
    SCOPED_TRACE(host);
    TestServer local;
    events->log.clear();
    events->received.clear();
    ASSERT_TRUE(socket->SetRemote(host, local.port()));
    ASSERT_TRUE(socket->Connect());
    ASSERT_TRUE(platform().RunUntil([&] { return events->Saw("connect"); }));
    Connection peer = local.Accept();
    ASSERT_TRUE(peer.SendAll("hi"));
    peer.Close();
    ASSERT_TRUE(platform().RunUntil([&] { return events->Saw("close"); }));
    EXPECT_EQ(events->received, "hi");
  }
}

TEST_P(SocketContract, ConnectsOverIPv6) {
  TestServer server6(TestServer::Family::kIPv6);
  if (!server6.ok()) GTEST_SKIP() << "no IPv6 loopback address here";
  Connection peer = ConnectTo(server6);
  ASSERT_TRUE(peer.valid());
  ASSERT_TRUE(socket->Send("REDY-"));
  EXPECT_EQ(peer.Receive(5), "REDY-");
  ASSERT_TRUE(peer.SendAll("HASH-6"));
  ASSERT_TRUE(platform().RunUntil([&] { return events->received == "HASH-6"; }));
}

TEST_P(SocketContract, TriesEachAddressOfANameInTurn) {
  TestServer server6(TestServer::Family::kIPv6);
  if (!server6.ok()) GTEST_SKIP() << "no IPv6 loopback address here";
  TestServer bound_only(TestServer::Family::kIPv4, /*listening=*/false);
  const struct {
    const char* name;
    std::vector<std::string> addresses;
    std::uint16_t port;
    Log log;
  } cases[] = {
      // The first address refuses: nothing listens on IPv4 at the server's port.
      {"first refuses", {"127.0.0.1", "::1"}, server6.port(), {"connect", "data", "close"}},
      // When every address refuses, the last one's error is reported once.
      {"all refuse", {"127.0.0.1", "127.0.0.1"}, bound_only.port(), {"error"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto dual = platform().NewSocketResolvingTo(c.addresses);
    Recorder dual_events(*dual);
    ASSERT_TRUE(dual->SetRemote("dual.invalid", c.port));
    ASSERT_TRUE(dual->Connect());
    ASSERT_TRUE(platform().RunUntil([&] { return !dual_events.log.empty(); }));
    if (dual_events.Saw("connect")) {
      Connection peer = server6.Accept();
      ASSERT_TRUE(peer.SendAll("hi"));
      peer.Close();
      ASSERT_TRUE(platform().RunUntil([&] { return dual_events.Saw("close"); }));
      EXPECT_EQ(dual_events.received, "hi");
    }
    platform().RunFor(100ms);
    EXPECT_EQ(dual_events.Collapsed(), c.log);
    if (dual_events.Saw("error")) {
      EXPECT_EQ(dual_events.error_code, platform().ConnectionRefusedCode());
    }
  }
}

TEST_P(SocketContract, ARefusedConnectionRaisesAnErrorThroughTheLoop) {
  TestServer bound_only(TestServer::Family::kIPv4, /*listening=*/false);
  ASSERT_TRUE(socket->SetRemote("127.0.0.1", bound_only.port()));
  ASSERT_TRUE(socket->Connect());
  EXPECT_TRUE(events->log.empty());
  ASSERT_TRUE(platform().RunUntil([&] { return !events->log.empty(); }));
  platform().RunFor(50ms);
  EXPECT_EQ(events->log, (Log{"error"}));
  EXPECT_EQ(events->error_code, platform().ConnectionRefusedCode());
  EXPECT_FALSE(events->error_text.empty());
  EXPECT_FALSE(socket->Send("x"));
}

TEST_P(SocketContract, AnUnresolvableNameRaisesAnErrorThroughTheLoop) {
  // A label longer than 63 characters is refused by the resolver itself: no query leaves the
  // machine, yet the name goes the resolver's way.
  ASSERT_TRUE(socket->SetRemote(std::string(64, 'a') + ".invalid", 6110));
  ASSERT_TRUE(socket->Connect());
  EXPECT_TRUE(events->log.empty());
  ASSERT_TRUE(platform().RunUntil([&] { return !events->log.empty(); }));
  EXPECT_EQ(events->log, (Log{"error"}));
  EXPECT_NE(events->error_code, 0);
  EXPECT_FALSE(events->error_text.empty());
}

TEST_P(SocketContract, AConnectDuringALookupForgetsTheLookup) {
  ASSERT_TRUE(socket->SetRemote(std::string(64, 'b') + ".invalid", server.port()));
  ASSERT_TRUE(socket->Connect());
  Connection peer = ConnectTo(server);
  ASSERT_TRUE(peer.SendAll("hi"));
  ASSERT_TRUE(platform().RunUntil([&] { return events->received == "hi"; }));
  platform().RunFor(200ms);  // the first lookup's answer has long come back by now
  EXPECT_EQ(events->Collapsed(), (Log{"connect", "data"}));
}

// A resolver held until the test lets it answer, on the lookup's worker thread.
class HeldResolver {
 public:
  // Answers every name with 127.0.0.1, or with `error`.
  explicit HeldResolver(int error = 0) : error_(error) {}
  ~HeldResolver() { Release(); }

  AddressResolver Resolver() {
    return [state = state_, error = error_](const std::string& host, std::uint16_t port,
                                            std::vector<SocketAddress>* found) {
      {
        std::unique_lock<std::mutex> lock(state->mutex);
        state->asked = host;
        state->released.wait(lock, [&] { return state->open; });
      }
      if (error == 0) ResolveWithSystem("127.0.0.1", port, found, /*numeric_only=*/true);
      state->answered = true;
      return error;
    };
  }
  void Release() {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->open = true;
    state_->released.notify_all();
  }
  std::string asked() const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->asked;
  }
  bool answered() const { return state_->answered; }

 private:
  struct State {
    mutable std::mutex mutex;
    std::condition_variable released;
    bool open = false;
    std::string asked;
    std::atomic<bool> answered{false};
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
  int error_;
};

TEST_P(SocketContract, ASlowLookupLeavesTheLoopRunningAndItsFailureComesThroughIt) {
  HeldResolver lookup(EAI_NONAME);
  auto named = platform().NewSocketResolvingWith(lookup.Resolver());
  Recorder named_events(*named);
  int ticks_while_waiting = 0;
  auto timer = platform().NewTimer([&] {
    // The window's timers keep running while the name is looked up.
    if (++ticks_while_waiting == 3) lookup.Release();
  });
  timer->SetInterval(10);
  ASSERT_TRUE(named->SetRemote("patch.tolvane.invalid", 6110));
  ASSERT_TRUE(named->Connect());
  ASSERT_TRUE(platform().RunUntil([&] { return !named_events.log.empty(); }));
  EXPECT_EQ(lookup.asked(), "patch.tolvane.invalid");
  EXPECT_GE(ticks_while_waiting, 3);
  EXPECT_EQ(named_events.log, (Log{"error"}));
  EXPECT_EQ(named_events.error_code, EAI_NONAME);
  EXPECT_FALSE(named_events.error_text.empty());
}

TEST_P(SocketContract, TheAnswerToAForgottenLookupIsIgnored) {
  // The answer names a listening server: used, it would make a second connection.
  HeldResolver slow;
  auto named = platform().NewSocketResolvingWith(
      [slow = slow.Resolver()](const std::string& host, std::uint16_t port,
                               std::vector<SocketAddress>* found) {
        if (host == "slow.invalid") return slow(host, port, found);
        return ResolveWithSystem("127.0.0.1", port, found, /*numeric_only=*/true);
      });
  Recorder named_events(*named);
  ASSERT_TRUE(named->SetRemote("slow.invalid", server.port()));
  ASSERT_TRUE(named->Connect());
  ASSERT_TRUE(named->SetRemote("fast.invalid", server.port()));
  ASSERT_TRUE(named->Connect());
  ASSERT_TRUE(platform().RunUntil([&] { return named_events.Saw("connect"); }));
  Connection peer = server.Accept();
  ASSERT_TRUE(peer.SendAll("hi"));
  ASSERT_TRUE(platform().RunUntil([&] { return named_events.received == "hi"; }));
  slow.Release();
  ASSERT_TRUE(platform().RunUntil([&] { return slow.answered(); }));
  platform().RunFor(100ms);  // the answer, posted to the loop, is handled by now
  EXPECT_FALSE(server.Accept(100ms).valid());
  EXPECT_EQ(named_events.Collapsed(), (Log{"connect", "data"}));
}

TEST_P(SocketContract, RefusesWhatCannotWork) {
  EXPECT_FALSE(socket->Connect());  // no remote yet
  const struct {
    std::string host;
    std::uint16_t port;
  } remotes[] = {
      {"", 6110},
      {"127.0.0.1", 0},
      {std::string(256, 'a'), 6110},                   // longer than any name the resolver takes
      {std::string("127.0.0.1\0.invalid", 18), 6110},  // the resolver would see only its start
  };
  for (const auto& remote : remotes) {
    SCOPED_TRACE(remote.host.size());
    EXPECT_FALSE(socket->SetRemote(remote.host, remote.port));
  }
  EXPECT_FALSE(socket->Connect());
  EXPECT_FALSE(socket->Send("REDY-"));
  EXPECT_EQ(socket->PeekAll(), "");
  EXPECT_EQ(socket->TakeAll(), "");
  EXPECT_TRUE(socket->SetRemote("127.0.0.1", 6110));
  platform().RunFor(20ms);
  EXPECT_TRUE(events->log.empty());
}

TEST_P(SocketContract, SendsALargeTextWhole) {
  const std::string text = Pattern(0, 8 * 1024 * 1024);
  events->on_connect = [&] {
    // More than the socket buffers hold: the rest must go out later, without blocking.
    EXPECT_TRUE(socket->Send(text));
    EXPECT_TRUE(socket->Send("!"));
  };
  Connection peer = ConnectTo(server);
  std::string got;
  std::thread reader([&] {
    got = peer.Receive(text.size() + 1);
    peer.SendAll("ok");
    peer.Close();
  });
  const bool closed = platform().RunUntil([&] { return events->Saw("close"); }, 60s);
  reader.join();
  ASSERT_TRUE(closed);
  EXPECT_EQ(got.size(), text.size() + 1);
  EXPECT_TRUE(got == text + "!");
  EXPECT_EQ(events->received, "ok");
}

TEST_P(SocketContract, TakeGivesExactlyWhatThePeekGaveAndLaterBytesComeInTheirOwnEvent) {
  // The session classifies the peeked text and stores the taken block, so the two must match;
  // bytes that arrive in between belong to the next event.
  Connection peer = ConnectTo(server);
  struct Arrival {
    std::size_t pending;
    std::string peeked;
    std::string taken;
  };
  std::vector<Arrival> arrivals;
  events->on_data = [&](std::size_t pending) {
    Arrival arrival{pending, socket->PeekAll(), {}};
    if (arrivals.empty()) {
      peer.SendAll("-late");
      std::this_thread::sleep_for(50ms);  // lets "-late" reach the client's queue
    }
    arrival.taken = socket->TakeAll();
    arrivals.push_back(arrival);
  };
  ASSERT_TRUE(peer.SendAll("SIZE-100"));
  ASSERT_TRUE(platform().RunUntil([&] { return arrivals.size() >= 2; }));
  EXPECT_EQ(arrivals[0].pending, 8u);
  EXPECT_EQ(arrivals[0].peeked, "SIZE-100");
  EXPECT_EQ(arrivals[0].taken, "SIZE-100");
  EXPECT_EQ(arrivals[1].pending, 5u);
  EXPECT_EQ(arrivals[1].peeked, "-late");
  EXPECT_EQ(arrivals[1].taken, "-late");
}

TEST_P(SocketContract, TakenBytesStayUntilTheNextTake) {
  // The session stores the taken block after answering it, and may close the connection before it
  // looks at the rest.
  Connection peer = ConnectTo(server);
  std::string kept;
  std::string seen_after;
  events->on_data = [&](std::size_t) {
    socket->PeekAll();
    const std::string& taken = socket->TakeAll();
    kept = taken;
    EXPECT_TRUE(socket->Send("REDY-"));
    socket->PeekAll();
    socket->Close();
    seen_after = taken;
  };
  ASSERT_TRUE(peer.SendAll("SIZE-100"));
  ASSERT_TRUE(platform().RunUntil([&] { return !kept.empty(); }));
  EXPECT_EQ(kept, "SIZE-100");
  EXPECT_EQ(seen_after, "SIZE-100");
  EXPECT_EQ(peer.Receive(5), "REDY-");
}

TEST_P(SocketContract, AFloodArrivesInBoundedPiecesInOrderWhileTimersTick) {
  // Queued before the client reads anything, so the kernel holds megabytes at once. One arrival
  // (copied once more by the peek) stays small whatever a server sends, and reading it never
  // holds the loop: the window's timers keep their turn.
  constexpr std::size_t kTotal = 6 * 1024 * 1024;
  const std::string sent = Pattern(0, kTotal);
  Connection peer = ConnectTo(server);
  std::thread sender([&] {
    peer.SendAll(sent);
    peer.Close();
  });
  std::this_thread::sleep_for(200ms);
  std::size_t largest = 0;
  int ticks_during_flood = 0;
  auto timer = platform().NewTimer([&] {
    if (!events->received.empty() && !events->Saw("close")) ++ticks_during_flood;
  });
  timer->SetInterval(1);
  events->on_data = [&](std::size_t) {
    const std::string peeked = socket->PeekAll();
    const std::string taken = socket->TakeAll();
    largest = std::max({largest, peeked.size(), taken.size()});
    events->received += taken;
    std::this_thread::sleep_for(2ms);  // slower than the sender, so the backlog stays
  };
  const bool closed = platform().RunUntil([&] { return events->Saw("close"); }, 60s);
  sender.join();
  ASSERT_TRUE(closed);
  EXPECT_TRUE(events->received == sent);
  EXPECT_LE(largest, kLargestArrival);
  EXPECT_LE(events->largest_pending, kLargestArrival);
  EXPECT_GT(ticks_during_flood, 0);
  EXPECT_EQ(events->log.back(), "close");
}

TEST_P(SocketContract, PeekingWithoutTakingRaisesNoStreamOfEventsAndLosesNothing) {
  // Each Winsock peek re-arms the read event while data stays queued: a handler that only peeks
  // must not flood the loop with events->
  Connection peer = ConnectTo(server);
  events->on_data = [&](std::size_t) { socket->PeekAll(); };
  ASSERT_TRUE(peer.SendAll("first"));
  ASSERT_TRUE(platform().RunUntil([&] { return events->data_events > 0; }));
  platform().RunFor(150ms);
  ASSERT_TRUE(peer.SendAll("second"));
  platform().RunFor(150ms);
  EXPECT_EQ(events->data_events, 1);

  events->on_data = nullptr;
  events->received = socket->TakeAll();  // taken later, outside any event
  ASSERT_TRUE(platform().RunUntil([&] { return events->received == "firstsecond"; }));
  ASSERT_TRUE(peer.SendAll("third"));
  ASSERT_TRUE(platform().RunUntil([&] { return events->received == "firstsecondthird"; }));
}

TEST_P(SocketContract, ThePeersCloseWaitsUntilTheDataBeforeItIsTaken) {
  Connection peer = ConnectTo(server);
  events->on_data = [](std::size_t) {};  // leaves the data where it is
  ASSERT_TRUE(peer.SendAll("DONE-"));
  peer.Close();
  ASSERT_TRUE(platform().RunUntil([&] { return events->data_events > 0; }));
  platform().RunFor(150ms);
  EXPECT_EQ(events->log, (Log{"connect", "data"}));
  events->received = socket->TakeAll();
  ASSERT_TRUE(platform().RunUntil([&] { return events->Saw("close"); }));
  EXPECT_EQ(events->received, "DONE-");
  EXPECT_EQ(events->log, (Log{"connect", "data", "close"}));
}

TEST_P(SocketContract, ConnectDropsTheOpenConnectionWithoutRaisingClose) {
  Connection first = ConnectTo(server);
  // From inside a data handler, as the session's watchdog and handlers do.
  events->on_data = [&](std::size_t) {
    events->Take();
    if (events->received == "first") {
      EXPECT_TRUE(socket->Connect());
    }
  };
  ASSERT_TRUE(first.SendAll("first"));
  ASSERT_TRUE(platform().RunUntil(
      [&] { return std::count(events->log.begin(), events->log.end(), "connect") == 2; }));
  EXPECT_TRUE(first.SeesClose());
  Connection second = server.Accept();
  ASSERT_TRUE(second.SendAll("second"));
  second.Close();
  ASSERT_TRUE(platform().RunUntil([&] { return events->Saw("close"); }));
  EXPECT_EQ(events->received, "firstsecond");
  EXPECT_EQ(events->Collapsed(), (Log{"connect", "data", "connect", "data", "close"}));
}

TEST_P(SocketContract, TheCloseHandlerMayConnectAgainAtOnce) {
  // The session's close handler starts a new session straight away.
  Connection first = ConnectTo(server);
  events->on_close = [&] { EXPECT_TRUE(socket->Connect()); };
  first.Close();
  ASSERT_TRUE(platform().RunUntil(
      [&] { return std::count(events->log.begin(), events->log.end(), "connect") == 2; }));
  Connection second = server.Accept();
  ASSERT_TRUE(second.SendAll("HASH-y"));
  ASSERT_TRUE(platform().RunUntil([&] { return events->received == "HASH-y"; }));
  EXPECT_EQ(events->log, (Log{"connect", "close", "connect", "data"}));
}

TEST_P(SocketContract, AHandlerMayDestroyTheSocket) {
  Connection peer = ConnectTo(server);
  events->on_data = [&](std::size_t) { socket.reset(); };
  ASSERT_TRUE(peer.SendAll("HASH-z"));
  peer.Close();
  ASSERT_TRUE(platform().RunUntil([&] { return socket == nullptr; }));
  platform().RunFor(100ms);
  EXPECT_EQ(events->log, (Log{"connect", "data"}));
}

TEST_P(SocketContract, NothingHappensAfterClose) {
  TestServer bound_only(TestServer::Family::kIPv4, /*listening=*/false);
  const struct {
    const char* moment;
    std::string host;
    std::uint16_t port;
    bool wait_for_connect;
  } cases[] = {
      {"while a name is looked up", "localhost", server.port(), false},
      {"while connecting", "127.0.0.1", server.port(), false},
      {"while being refused", "127.0.0.1", bound_only.port(), false},
      {"when connected", "127.0.0.1", server.port(), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.moment);
    events->log.clear();
    ASSERT_TRUE(socket->SetRemote(c.host, c.port));
    ASSERT_TRUE(socket->Connect());
    if (c.wait_for_connect) {
      ASSERT_TRUE(platform().RunUntil([&] { return events->Saw("connect"); }));
    }
    socket->Close();
    // Whatever the server does with a connection that reached it.
    if (Connection peer = server.Accept(100ms); peer.valid()) {
      peer.SendAll("late");
      peer.Close();
    }
    platform().RunFor(200ms);
    EXPECT_EQ(events->log, c.wait_for_connect ? Log{"connect"} : Log{});
    EXPECT_EQ(socket->PeekAll(), "");
    EXPECT_EQ(socket->TakeAll(), "");
    EXPECT_FALSE(socket->Send("x"));
  }
}

TEST_P(SocketContract, ASocketMayGoWhileItsNameIsLookedUp) {
  // The lookup's answer comes back to a socket that is no more.
  ASSERT_TRUE(socket->SetRemote("localhost", server.port()));
  ASSERT_TRUE(socket->Connect());
  socket.reset();
  platform().RunFor(200ms);
  EXPECT_TRUE(events->log.empty());
}

TEST_P(SocketContract, ADownloadWithOneAcknowledgementPerBlockCompletes) {
  constexpr std::size_t kBlock = 64 * 1024;
  constexpr std::size_t kTotal = 16 * 1024 * 1024;
  Connection peer = ConnectTo(server);
  bool server_ok = true;
  std::thread sender([&] {
    for (std::size_t offset = 0; offset < kTotal && server_ok; offset += kBlock) {
      server_ok = peer.SendAll(Pattern(offset, kBlock)) && peer.Receive(5) == "REDY-";
    }
    peer.ShutdownSending();
  });
  bool in_order = true;
  std::size_t received = 0;
  events->on_data = [&](std::size_t) {
    socket->PeekAll();
    const std::string bytes = socket->TakeAll();
    if (bytes != Pattern(received, bytes.size())) in_order = false;
    const std::size_t blocks_before = received / kBlock;
    received += bytes.size();
    for (std::size_t b = blocks_before; b < received / kBlock; ++b) socket->Send("REDY-");
  };
  const bool closed = platform().RunUntil([&] { return events->Saw("close"); }, 90s);
  if (!closed) peer.Close();
  sender.join();
  ASSERT_TRUE(closed);
  EXPECT_TRUE(server_ok);
  EXPECT_EQ(received, kTotal);
  EXPECT_TRUE(in_order);
}

INSTANTIATE_TEST_SUITE_P(Platform, SocketContract, ::testing::ValuesIn(PlatformKinds()), KindName);

}  // namespace
}  // namespace tolvane::port_contract
