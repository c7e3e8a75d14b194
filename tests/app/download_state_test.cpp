#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/app/form1_fixture.h"

namespace tolvane::testing {
namespace {

enum class Event { kAnnouncement, kSize, kCompletion, kClose, kError, kStall };

std::string Name(Event event) {
  switch (event) {
    case Event::kAnnouncement:
      return "HASH-";
    case Event::kSize:
      return "SIZE-";
    case Event::kCompletion:
      return "DONE-";
    case Event::kClose:
      return "close";
    case Event::kError:
      return "error";
    case Event::kStall:
      return "stall";
  }
  return "?";
}

// Every state a player can meet, brought about the way a session brings it about, and every
// event in it: what the state allows shows as where it goes, what goes out and whether it
// connects again.
class DownloadStateTest : public Form1Test {
 protected:
  void Reach(DownloadState state) {
    NewPlayer();
    screen = RecordingScreen();
    reconnecter = ManualTimer();
    patch_keys.clear();
    clock.Advance(1000);  // whatever connected before is a second away
    switch (state) {
      case DownloadState::kIdle:
        Make();
        break;
      case DownloadState::kConnecting:
        Load();
        clock.Advance(1000);
        break;
      case DownloadState::kTransferring:
        Load();
        clock.Advance(1000);
        Announce("p1");
        SendSize(10'000);
        socket.Arrive(PatchBytes(0, 100));
        ASSERT_NE(reconnecter.Interval(), 0) << "the request window's look is armed";
        break;
      case DownloadState::kResuming:
        Load();
        Announce("p1");
        SendSize(10'000);
        socket.Arrive(PatchBytes(0, 100));
        clock.Advance(1000);
        socket.PeerClose();
        clock.Advance(1000);
        break;
      case DownloadState::kRefused:
        patch_keys = {FakeKey(1)};
        Load();
        Announce("p1");  // not signed
        clock.Advance(1000);
        break;
      case DownloadState::kEnded:
        Load();
        form->btnClose_Click();
        clock.Advance(1000);
        break;
      case DownloadState::kInstalling:
        FAIL() << "passed through within one event";
    }
    ASSERT_EQ(form->State(), state);
  }

  void Fire(Event event) {
    switch (event) {
      case Event::kAnnouncement:
        Announce("p1");
        break;
      case Event::kSize:
        SendSize(10'000);
        break;
      case Event::kCompletion:
        Done();
        break;
      case Event::kClose:
        socket.PeerClose();
        break;
      case Event::kError:
        socket.Error();
        break;
      case Event::kStall:
        for (int tick = 0; tick <= Form1::kIdleTicksBeforeStall; ++tick) {
          form->SpeedCounter_Timer();
          form->Timeouter_Timer();
        }
        break;
    }
  }
};

constexpr int kLook = -1;  // the request window's next look, whenever that is
constexpr int kRetry = Form1::kTimeoutIntervalMs;

TEST_F(DownloadStateTest, EachStateAllowsWhatItsRulesSay) {
  using S = DownloadState;
  using E = Event;
  struct Case {
    S from;
    E event;
    S to;
    std::vector<std::string> sent;
    int connects;     // new connection requests
    int reconnecter;  // the timer's interval afterwards
  };
  const std::vector<Case> cases = {
      // Before the window loads, nothing is asked for and nothing is read.
      {S::kIdle, E::kAnnouncement, S::kIdle, {}, 0, 0},
      {S::kIdle, E::kClose, S::kIdle, {}, 0, 0},
      {S::kIdle, E::kStall, S::kIdle, {}, 0, 0},
      // No download yet: messages are read; the watchdog does not watch.
      {S::kConnecting, E::kAnnouncement, S::kConnecting, {"SIZE-"}, 0, 0},
      {S::kConnecting, E::kSize, S::kTransferring, {"REDY-"}, 0, 0},
      {S::kConnecting, E::kCompletion, S::kConnecting, {}, 0, kRetry},
      {S::kConnecting, E::kClose, S::kConnecting, {}, 1, 0},
      {S::kConnecting, E::kError, S::kConnecting, {}, 0, kRetry},
      {S::kConnecting, E::kStall, S::kConnecting, {}, 0, 0},
      // Content up to the size, whatever it looks like; a short "DONE-" ends it early.
      {S::kTransferring, E::kAnnouncement, S::kTransferring, {}, 0, kLook},
      {S::kTransferring, E::kSize, S::kTransferring, {}, 0, kLook},
      {S::kTransferring, E::kCompletion, S::kResuming, {}, 1, 0},
      {S::kTransferring, E::kClose, S::kResuming, {}, 1, 0},
      {S::kTransferring, E::kError, S::kResuming, {}, 0, kRetry},
      {S::kTransferring, E::kStall, S::kResuming, {}, 1, 0},
      // Between connections: the next size resumes, and the watchdog still watches.
      {S::kResuming, E::kAnnouncement, S::kResuming, {"SIZE-"}, 0, 0},
      {S::kResuming, E::kSize, S::kTransferring, {"RESM-100"}, 0, 0},
      {S::kResuming, E::kCompletion, S::kResuming, {}, 1, 0},
      {S::kResuming, E::kClose, S::kResuming, {}, 1, 0},
      {S::kResuming, E::kError, S::kResuming, {}, 0, kRetry},
      {S::kResuming, E::kStall, S::kResuming, {}, 1, 0},
      // Refused: nothing more is read, and nothing reconnects.
      {S::kRefused, E::kAnnouncement, S::kRefused, {}, 0, 0},
      {S::kRefused, E::kSize, S::kRefused, {}, 0, 0},
      {S::kRefused, E::kCompletion, S::kRefused, {}, 0, 0},
      {S::kRefused, E::kClose, S::kRefused, {}, 0, 0},
      {S::kRefused, E::kError, S::kRefused, {}, 0, 0},
      {S::kRefused, E::kStall, S::kRefused, {}, 0, 0},
      // Ended: nothing at all.
      {S::kEnded, E::kAnnouncement, S::kEnded, {}, 0, 0},
      {S::kEnded, E::kClose, S::kEnded, {}, 0, 0},
      {S::kEnded, E::kError, S::kEnded, {}, 0, 0},
      {S::kEnded, E::kStall, S::kEnded, {}, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(RulesOf(c.from).name) + " + " + Name(c.event));
    Reach(c.from);
    const std::size_t sent = socket.sent.size();
    const int connects = socket.connects;
    Fire(c.event);
    EXPECT_EQ(form->State(), c.to);
    EXPECT_EQ(SentSince(sent), c.sent);
    EXPECT_EQ(socket.connects - connects, c.connects);
    if (c.reconnecter == kLook) {
      EXPECT_GT(reconnecter.Interval(), 0);
      EXPECT_LT(reconnecter.Interval(), kRetry);
    } else {
      EXPECT_EQ(reconnecter.Interval(), c.reconnecter);
    }
  }
}

TEST_F(DownloadStateTest, ARetryReplacesTheRequestWindowsLookAndLeadsToANewSession) {
  // The error ends the transfer: the look at the requests in flight must not fire on a dead
  // connection, and the retry that replaces it starts the session again.
  Reach(DownloadState::kTransferring);
  const std::size_t sent = socket.sent.size();
  socket.Error();
  ASSERT_EQ(reconnecter.Interval(), kRetry);
  clock.Advance(kRetry);
  form->Reconnecter_Timer();
  EXPECT_EQ(SentSince(sent), std::vector<std::string>{});
  EXPECT_EQ(socket.connects, 2);
  EXPECT_EQ(form->State(), DownloadState::kResuming);
  EXPECT_EQ(reconnecter.Interval(), 0);
}

}  // namespace
}  // namespace tolvane::testing
