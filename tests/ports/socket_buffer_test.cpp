#include "platform/common/socket_buffer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

namespace tolvane {
namespace {

using Next = SocketBuffer::Next;

// The system's side of one connection, scripted: what the kernel holds, whether the stream ends
// once it is read, and how much a send may put out.
class ScriptedSystem : public SocketBuffer::System {
 public:
  std::size_t Wanted(std::size_t room) override { return std::min(room, wanted); }
  SocketBuffer::ReadResult ReadSome(char* into, std::size_t size) override {
    ++reads;
    const std::size_t got = std::min(size, queued.size());
    std::memcpy(into, queued.data(), got);
    queued.erase(0, got);
    return {got, got == 0 && end_when_empty};
  }
  std::ptrdiff_t SendSome(std::string_view bytes) override {
    if (refuse_sends) return -1;
    const std::size_t count = std::min(bytes.size(), send_room);
    send_room -= count;
    sent.append(bytes.substr(0, count));
    return static_cast<std::ptrdiff_t>(count);
  }

  std::string queued;
  bool end_when_empty = false;
  std::size_t wanted = std::numeric_limits<std::size_t>::max();
  int reads = 0;
  std::size_t send_room = std::numeric_limits<std::size_t>::max();
  bool refuse_sends = false;
  std::string sent;
};

// The session's handler: by default it peeks and takes, as Form1 does.
class Handler : public SocketEvents {
 public:
  explicit Handler(SocketBuffer& buffer) : buffer_(buffer) {}
  void OnSocketConnect() override {}
  void OnSocketData(std::size_t pending) override {
    reported.push_back(pending);
    if (on_data) {
      on_data();
      return;
    }
    buffer_.PeekAll();
    received += buffer_.TakeAll();
  }
  void OnSocketClose() override {}
  void OnSocketError(int, const std::string&) override {}

  std::vector<std::size_t> reported;
  std::string received;
  std::function<void()> on_data;

 private:
  SocketBuffer& buffer_;
};

class SocketBufferTest : public ::testing::Test {
 protected:
  SocketBufferTest() { buffer->Open(); }
  // Read turns, each as the loop would run them, until the buffer asks for the close.
  std::vector<Next> TurnsUntilClose(int most = 100) {
    std::vector<Next> turns;
    while (most-- > 0) {
      turns.push_back(buffer->OnReadable(&handler));
      if (turns.back() == Next::kClose || turns.back() == Next::kGone) break;
    }
    return turns;
  }

  ScriptedSystem system;
  std::unique_ptr<SocketBuffer> buffer = std::make_unique<SocketBuffer>(system);
  Handler handler{*buffer};
};

TEST_F(SocketBufferTest, ATurnRaisesOneEventAndTheHandlerSeesExactlyItsBytes) {
  std::string peeked, peeked_after_take, taken, taken_again;
  handler.on_data = [&] {
    peeked = buffer->PeekAll();
    system.queued += "-late";  // comes while the handler runs: the next event's
    taken = buffer->TakeAll();
    peeked_after_take = buffer->PeekAll();
    taken_again = buffer->TakeAll();
  };
  system.queued = "SIZE-100";
  EXPECT_EQ(buffer->OnReadable(&handler), Next::kRead);
  EXPECT_EQ(handler.reported, std::vector<std::size_t>{8});
  EXPECT_EQ(peeked, "SIZE-100");
  EXPECT_EQ(taken, "SIZE-100");
  EXPECT_EQ(peeked_after_take, "");
  EXPECT_EQ(taken_again, "");
  EXPECT_EQ(system.reads, 1);

  handler.on_data = nullptr;
  EXPECT_EQ(buffer->OnReadable(&handler), Next::kRead);
  EXPECT_EQ(handler.received, "-late");
}

TEST_F(SocketBufferTest, ABacklogComesInArrivalsOfBoundedSizeInOrder) {
  // Whether the system asks for all the room (Winsock) or for what the kernel says it holds.
  for (std::size_t wanted : {std::numeric_limits<std::size_t>::max(), std::size_t{300000}}) {
    SCOPED_TRACE(wanted);
    system.wanted = wanted;
    handler.received.clear();
    handler.reported.clear();
    std::string sent(3 * kLargestArrival + 12345, '\0');
    for (std::size_t i = 0; i < sent.size(); ++i) sent[i] = static_cast<char>(i * 7 + i / 251);
    system.queued = sent;
    while (!system.queued.empty()) EXPECT_EQ(buffer->OnReadable(&handler), Next::kRead);
    EXPECT_TRUE(handler.received == sent);
    EXPECT_LE(*std::max_element(handler.reported.begin(), handler.reported.end()), kLargestArrival);
  }
}

TEST_F(SocketBufferTest, AnUntakenArrivalHoldsReadingUntilItIsTaken) {
  handler.on_data = [&] { buffer->PeekAll(); };
  system.queued = "first";
  EXPECT_EQ(buffer->OnReadable(&handler), Next::kHold);
  system.queued += "second";
  EXPECT_FALSE(buffer->WantsRead());
  EXPECT_EQ(buffer->OnReadable(&handler), Next::kHold);
  EXPECT_EQ(handler.reported.size(), 1u);
  EXPECT_EQ(system.reads, 1);

  // Taken later, outside any event: a take after a peek gives exactly the peeked bytes.
  EXPECT_EQ(buffer->TakeAll(), "first");
  EXPECT_EQ(buffer->Waiting(), Next::kRead);
  EXPECT_TRUE(buffer->WantsRead());
  // Outside an event, a peek or a take on its own reads what the system holds.
  EXPECT_EQ(buffer->PeekAll(), "second");
  system.queued = "third";
  EXPECT_EQ(buffer->TakeAll(), "second");
  EXPECT_EQ(buffer->TakeAll(), "third");
}

TEST_F(SocketBufferTest, TheCloseComesInATurnOfItsOwnAfterTheDataBeforeItIsTaken) {
  const struct {
    const char* name;
    std::string queued;
    bool take_in_handler;
    std::vector<Next> turns;
  } cases[] = {
      {"nothing before the end", "", true, {Next::kClose}},
      // The end is read in a turn of its own, which readiness reports (or the peer's end) bring.
      {"data taken in its event", "DONE-", true, {Next::kRead, Next::kClose}},
      {"data left in its event", "DONE-", false, {Next::kHold}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    buffer->Reset();
    buffer->Open();
    handler.received.clear();
    handler.on_data = c.take_in_handler ? std::function<void()>() : [] {};
    system.queued = c.queued;
    system.end_when_empty = true;
    std::vector<Next> turns;
    for (Next next = Next::kRead; next == Next::kRead || next == Next::kTurn;) {
      next = buffer->OnReadable(&handler);
      turns.push_back(next);
    }
    EXPECT_EQ(turns, c.turns);
    if (!c.take_in_handler) {
      EXPECT_EQ(buffer->OnReadable(&handler), Next::kHold);
      EXPECT_EQ(buffer->TakeAll(), c.queued);
      EXPECT_EQ(buffer->Waiting(), Next::kTurn);
      EXPECT_EQ(buffer->OnReadable(&handler), Next::kClose);
    } else {
      EXPECT_EQ(handler.received, c.queued);
    }
  }
}

TEST_F(SocketBufferTest, AKnownEndReadsWhatIsLeftWithoutWaitingForReadiness) {
  // The peer's end reported by the system, or a refused send: no readiness report is promised,
  // so the buffer asks for turns until a read finds nothing.
  for (const bool by_send : {false, true}) {
    SCOPED_TRACE(by_send ? "refused send" : "peer's end");
    buffer->Reset();
    buffer->Open();
    handler.received.clear();
    system.queued = std::string(kLargestArrival, 'x') + "tail";
    system.refuse_sends = by_send;
    if (by_send) {
      EXPECT_FALSE(buffer->Send("REDY-"));
    } else {
      buffer->PeerEnding();
    }
    EXPECT_EQ(buffer->Waiting(), Next::kTurn);
    EXPECT_EQ(TurnsUntilClose(), (std::vector<Next>{Next::kTurn, Next::kTurn, Next::kClose}));
    EXPECT_EQ(handler.received.size(), kLargestArrival + 4);
    // Sending stays possible after the peer's end (it may have closed only its side).
    EXPECT_EQ(buffer->Send("REDY-"), !by_send);
  }
}

TEST_F(SocketBufferTest, AHandlerThatDropsTheConnectionOrTheSocketStopsTheTurn) {
  system.queued = "HASH-x";
  handler.on_data = [&] {
    buffer->TakeAll();
    buffer->Reset();
  };
  EXPECT_EQ(buffer->OnReadable(&handler), Next::kGone);
  EXPECT_FALSE(buffer->open());
  EXPECT_EQ(buffer->Waiting(), Next::kHold);

  buffer->Open();
  system.queued = "HASH-y";
  handler.on_data = [&] { buffer.reset(); };
  EXPECT_EQ(handler.reported.size(), 1u);
  // Under the sanitizers, a buffer that touched itself after its handler would fail here.
  SocketBuffer* raw = buffer.get();
  EXPECT_EQ(raw->OnReadable(&handler), Next::kGone);
  EXPECT_EQ(buffer, nullptr);
}

TEST_F(SocketBufferTest, TakenBytesStayUntilTheNextTakeAndNothingIsReadOnceDropped) {
  system.queued = "SIZE-100";
  const std::string* kept = nullptr;
  handler.on_data = [&] {
    buffer->PeekAll();
    kept = &buffer->TakeAll();
    buffer->Reset();
  };
  EXPECT_EQ(buffer->OnReadable(&handler), Next::kGone);
  EXPECT_EQ(*kept, "SIZE-100");
  system.queued = "late";
  EXPECT_EQ(buffer->PeekAll(), "");
  EXPECT_EQ(buffer->OnReadable(&handler), Next::kHold);
  EXPECT_EQ(buffer->TakeAll(), "");
  EXPECT_FALSE(buffer->Send("x"));
  EXPECT_EQ(system.sent, "");
}

TEST_F(SocketBufferTest, WhatTheSystemDoesNotTakeWaitsForItsReadinessInOrder) {
  system.send_room = 3;
  EXPECT_TRUE(buffer->Send("REDY-"));
  EXPECT_TRUE(buffer->HasUnsent());
  EXPECT_TRUE(buffer->Send("RESM-"));
  EXPECT_EQ(system.sent, "RED");
  system.send_room = 4;
  EXPECT_TRUE(buffer->Flush());
  EXPECT_EQ(system.sent, "REDY-RE");
  system.send_room = 100;
  EXPECT_TRUE(buffer->Flush());
  EXPECT_FALSE(buffer->HasUnsent());
  EXPECT_EQ(system.sent, "REDY-RESM-");

  // A refusal loses what waited, with the connection.
  system.send_room = 0;
  EXPECT_TRUE(buffer->Send("REDY-"));
  system.refuse_sends = true;
  EXPECT_FALSE(buffer->Flush());
  EXPECT_FALSE(buffer->HasUnsent());
  EXPECT_EQ(buffer->Waiting(), Next::kTurn);
}

TEST(SocketRemote, NamesAndPortsNoConnectionCanBeMadeToAreRefused) {
  const struct {
    std::string host;
    std::uint16_t port;
    bool connectable;
  } cases[] = {
      {"127.0.0.1", 6110, true},
      {"patch.tolvane.invalid", 1, true},
      {std::string(kLongestHostName, 'a'), 6110, true},
      {std::string(kLongestHostName + 1, 'a'), 6110, false},
      {"", 6110, false},
      {"127.0.0.1", 0, false},
      {std::string("127.0.0.1\0.evil", 15), 6110, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host.size());
    EXPECT_EQ(IsConnectableRemote(c.host, c.port), c.connectable);
  }
}

}  // namespace
}  // namespace tolvane
