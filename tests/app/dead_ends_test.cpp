// The dead ends a player meets: a folder that refuses writing, a full disk, a running game that
// holds the patch, and failures that would repeat for ever. Each ends in a box the player reads, or
// in tries that go on at a pace the server can bear.
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/messages.h"
#include "tests/app/form1_fixture.h"

namespace tolvane::testing {
namespace {

// Tests for how the updater gives up or retries when a file step fails or a download stops making
// progress. The helpers below set up a player who already has p0 installed, and check that a
// refusal ends the run with exactly one box and no further connections.
class DeadEndTest : public Form1Test {
 protected:
  // p0 installed; the server announces p1.
  void InstalledBefore() {
    // NewPlayer only replaces the files, socket, registry and launcher, so the screen, the retry
    // timer and the clock's sleeps are reset here as well. Without this, boxes or an armed
    // interval from one table case would carry over into the next.
    NewPlayer();
    screen = RecordingScreen();
    reconnecter = ManualTimer();
    clock.sleeps.clear();
    // Status "2" with p0 and an existing Patch_D2.mpq is a finished earlier install. Every test
    // checks that this "old patch" content survives whatever fails afterwards.
    Store("PatchInfo", "p0");
    Store("PatchStatus", "2");
    files.Put("Patch_D2.mpq", "old patch");
  }
  std::pair<std::string, std::string> StoredState() const {
    // A missing value reads as "(none)", so a failed comparison shows that the value is absent
    // rather than empty.
    return {Stored("PatchInfo").value_or("(none)"), Stored("PatchStatus").value_or("(none)")};
  }
  // The boxes shown so far, as the message each one is.
  std::vector<std::u16string> Boxes() const {
    std::vector<std::u16string> texts;
    for (const RecordingScreen::Box& box : screen.boxes) texts.push_back(box.text);
    return texts;
  }
  // The next session, once its deadline has come.
  void NextTry() {
    // Stops the test if no retry is armed, because firing the timer without a wait would not be
    // how a real session continues.
    ASSERT_NE(reconnecter.Interval(), 0);
    // Advancing by exactly the interval before firing lets Form1's own deadline check pass, as it
    // would with the real timer.
    clock.Advance(reconnecter.Interval());
    form->Reconnecter_Timer();
  }
  // Nothing more happens in this run, however long it waits.
  void ExpectNoMoreTries() {
    // Counts connections, waits ten minutes and fires both timers; any new connection would raise
    // the count.
    const int connects = socket.connects;
    EXPECT_EQ(reconnecter.Interval(), 0);
    clock.Advance(600'000);
    form->Reconnecter_Timer();
    form->Timeouter_Timer();
    EXPECT_EQ(socket.connects, connects);
  }
  // A refusal shows exactly one box with the given message and detail, sets the refused state and
  // the failure picture, and shows OK. The game is not launched and no retry follows.
  void ExpectGaveUp(Message message, std::u16string_view detail = {}) {
    EXPECT_EQ(Boxes(), std::vector<std::u16string>{MessageBody(message, detail)});
    EXPECT_EQ(form->State(), DownloadState::kRefused);
    EXPECT_EQ(StatusPicture(), PictureId::kUpdateFailed);
    EXPECT_TRUE(form->Window().btnOK.Visible);
    EXPECT_FALSE(launcher.ended());
    ExpectNoMoreTries();
  }
};

TEST_F(DeadEndTest, AFileFailureIsAnsweredByItsKind) {
  struct Site {
    std::string name;
    // Brings the failure about, from the announcement on.
    std::function<void(FileFailure)> fail;
    // This is false only for the stale-removal site, whose failure comes before p1 and "1" are
    // stored.
    bool status_written;  // "1" and p1 stored before the failing write
  };
  const std::vector<Site> sites = {
      {"stale download removed",
       [this](FileFailure kind) {
         // A leftover download must be removed before a new one starts, so failing that removal
         // fails before anything is written.
         files.Put("_Downloading.mpq", "stale");
         files.FailRemove(true, kind);
         SendSize(100);
       },
       false},
      {"download opened",
       [this](FileFailure kind) {
         files.FailOpen(true, kind);
         SendSize(100);
       },
       true},
      {"content appended",
       [this](FileFailure kind) {
         SendSize(100);
         socket.Arrive(PatchBytes(0, 40));
         // The first 40 bytes are written normally, so this failure lands in the middle of the
         // download.
         files.FailAppends(true, 10, kind);
         socket.Arrive(PatchBytes(40, 40));
       },
       true},
      {"complete download flushed",
       [this](FileFailure kind) {
         SendSize(100);
         files.FailFlush(true, kind);
         socket.Arrive(PatchBytes(0, 100));
       },
       true},
  };
  // Four sites times four failure kinds gives sixteen runs, each starting again from
  // InstalledBefore.
  for (const Site& site : sites) {
    for (FileFailure kind :
         {FileFailure::kDenied, FileFailure::kDiskFull, FileFailure::kInUse, FileFailure::kOther}) {
      SCOPED_TRACE(site.name + ", failure " + std::to_string(static_cast<int>(kind)));
      InstalledBefore();
      Load();
      Announce("p1");
      site.fail(kind);

      // Whatever the site and kind, the installed patch stays untouched, no backup appears, the
      // download file is closed and the connection is dropped.
      EXPECT_EQ(files.Content("Patch_D2.mpq"), "old patch");
      EXPECT_FALSE(files.Exists("Patch_D2.mpq.bak"));
      EXPECT_EQ(files.OpenHandles("_Downloading.mpq"), 0);
      EXPECT_GE(socket.closes, 1);
      if (kind == FileFailure::kDenied) {
        // Told once; nothing more is tried, and the stored state is the one this run found.
        ExpectGaveUp(Message::kFolderNotWritable, u"C:\\Games\\Diablo II");
        EXPECT_EQ(StoredState(), (std::pair<std::string, std::string>{"p0", "2"}));
        continue;
      }
      // Tried again later, the download kept under status "1"; a full disk is told, once.
      EXPECT_EQ(Boxes(), kind == FileFailure::kDiskFull
                             ? std::vector<std::u16string>{MessageBody(Message::kDiskFull, u"C:\\")}
                             : std::vector<std::u16string>{});
      EXPECT_NE(form->State(), DownloadState::kRefused);
      // 5000 is the first wait of the retry pace.
      EXPECT_EQ(reconnecter.Interval(), 5000);
      const std::pair<std::string, std::string> stored =
          site.status_written ? std::pair<std::string, std::string>{"p1", "1"}
                              : std::pair<std::string, std::string>{"p0", "2"};
      EXPECT_EQ(StoredState(), stored);
      EXPECT_FALSE(launcher.ended());
    }
  }
}

TEST_F(DeadEndTest, AFolderThatRefusesWritingLeavesOnlyOKToPlay) {
  InstalledBefore();
  Load();
  files.FailOpen(true, FileFailure::kDenied);
  Announce("p1");
  SendSize(100);
  // A refused folder gives a single critical box and no reconnection: only the first connection
  // was ever made.
  ASSERT_EQ(screen.boxes.size(), 1u);
  EXPECT_EQ(screen.boxes[0].title, u"Tolvane");
  EXPECT_EQ(screen.boxes[0].kind, MessageBoxKind::kOkCritical);
  EXPECT_EQ(screen.boxes[0].text,
            u"Cannot write to the game folder:\r\nC:\\Games\\Diablo II\r\n"
            u"Start the game as administrator,\r\nor move it to a folder you can write to");
  EXPECT_EQ(socket.connects, 1);

  screen.answers = {MessageBoxAnswer::kYes};
  form->btnOK_Click();
  // OK still starts the game, with an empty argument after the name, and leaves the old patch in
  // place.
  EXPECT_EQ(launcher.started, std::vector<std::string>{"game.exe "});
  EXPECT_EQ(files.Content("Patch_D2.mpq"), "old patch");
}

TEST_F(DeadEndTest, EveryRetryLoopEndsAfterAFewTriesWithoutProgress) {
  struct Case {
    std::string name;
    std::function<void()> before;      // the game directory, before the start
    std::function<void()> connection;  // one connection's worth, from the size on
    std::optional<Message> told;       // nothing: it finishes instead
    std::string partial_after;
  };
  const std::vector<Case> cases = {
      {"an early DONE- at the same length every time",
       {},
       [this] {
         SendSize(100);
         // Only the first connection delivers bytes. Later ones resume at 60 and stop there, so no
         // try makes progress.
         if (form->ReceivedBytes < 60) socket.Arrive(PatchBytes(0, 60));
         Done();
       },
       Message::kDownloadStuck,
       PatchBytes(0, 60)},
      {"a flush that fails every time", [this] { files.FailFlush(true); },
       [this] {
         SendSize(100);
         // The flush fails every time, so each connection ends with the same bytes and no
         // progress.
         socket.Arrive(PatchBytes(form->ReceivedBytes, 100 - form->ReceivedBytes));
       },
       Message::kDownloadStuck, PatchBytes(0, 100)},
      {"a stale download another program holds",
       [this] {
         files.Put("_Downloading.mpq", "stale");
         files.Hold("_Downloading.mpq");
       },
       [this] { SendSize(100); }, Message::kDownloadHeld, "stale"},
      {"an early DONE- after ten more bytes each time: it ends",
       {},
       [this] {
         SendSize(100);
         // Each connection adds ten bytes, which counts as progress. After ten connections all 100
         // bytes are in, so the download installs and no box is shown.
         const std::size_t at = static_cast<std::size_t>(form->ReceivedBytes);
         socket.Arrive(PatchBytes(at, std::min<std::size_t>(10, 100 - at)));
         if (form->ReceivedBytes < 100) Done();
       },
       std::nullopt,
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    InstalledBefore();
    if (c.before) c.before();
    Load();
    int tries = 0;
    // The cap of 50 makes a loop that never gives up fail the count checks below instead of
    // hanging the test.
    while (form->State() != DownloadState::kRefused && !launcher.ended() && tries < 50) {
      if (tries > 0) NextTry();
      Announce("p1");
      c.connection();
      ++tries;
    }
    if (!c.told) {
      EXPECT_TRUE(screen.boxes.empty());
      EXPECT_EQ(files.Content("Patch_D2.mpq"), PatchBytes(0, 100));
      continue;
    }
    // Each stuck case ends after exactly kTriesWithoutProgress tries, one connection each.
    EXPECT_EQ(tries, Form1::kTriesWithoutProgress);
    EXPECT_EQ(socket.connects, Form1::kTriesWithoutProgress);
    ExpectGaveUp(*c.told);
    // The partial download is kept, so a later start can resume from it.
    EXPECT_EQ(files.Content("_Downloading.mpq"), c.partial_after);
    EXPECT_EQ(files.Content("Patch_D2.mpq"), "old patch");
  }
}

TEST_F(DeadEndTest, TheDownloadKeptByAFailedLoopResumesOnTheNextStart) {
  InstalledBefore();
  Load();
  // Attempt 0 delivers 60 bytes and later attempts deliver none. The test requires the refusal to
  // come within ten attempts.
  for (int attempt = 0; form->State() != DownloadState::kRefused; ++attempt) {
    ASSERT_LT(attempt, 10);
    if (attempt > 0) NextTry();
    Announce("p1");
    SendSize(100);
    if (attempt == 0) socket.Arrive(PatchBytes(0, 60));
    Done();
  }
  form->btnClose_Click();
  // p1 with status "1" is what lets the next start trust the kept 60 bytes.
  EXPECT_EQ(StoredState(), (std::pair<std::string, std::string>{"p1", "1"}));

  // The files and registry carry over while the connection and launcher are new, as on a second
  // start on the same machine.
  socket = FakeSocket();
  launcher = FakeLauncher();
  Load();
  Announce("p1");
  SendSize(100);
  EXPECT_EQ(Sent(), (std::vector<std::string>{"SIZE-", "RESM-60"}));
  socket.Arrive(PatchBytes(60, 40));
  EXPECT_EQ(files.Content("Patch_D2.mpq"), PatchBytes(0, 100));
  EXPECT_EQ(StoredState(), (std::pair<std::string, std::string>{"p1", "2"}));
}

TEST_F(DeadEndTest, AFullDiskIsToldOnceAndTriedAtASlowingPace) {
  InstalledBefore();
  Load();
  Announce("p1");
  SendSize(1000);
  // From here on, appends fail with a full disk, so each try writes nothing.
  files.FailAppends(true, 0, FileFailure::kDiskFull);
  socket.Arrive(PatchBytes(0, 100));
  std::vector<int> waits;
  for (int full = 0; full < 6; ++full) {
    waits.push_back(reconnecter.Interval());
    NextTry();
    Announce("p1");
    SendSize(1000);
    socket.Arrive(PatchBytes(0, 100));
  }
  // The wait doubles from 5000 and stops growing at 60000.
  EXPECT_EQ(waits, (std::vector<int>{5000, 10'000, 20'000, 40'000, 60'000, 60'000}));
  // Seven full-disk failures, yet the box appears only once.
  EXPECT_EQ(Boxes(), std::vector<std::u16string>{MessageBody(Message::kDiskFull, u"C:\\")});
  EXPECT_EQ(StoredState(), (std::pair<std::string, std::string>{"p1", "1"}));
  EXPECT_EQ(files.Content("Patch_D2.mpq"), "old patch");

  // Some room: what fits is kept, and the pace starts again from the first wait.
  files.FailAppends(false);
  NextTry();
  Announce("p1");
  SendSize(1000);
  // 300 bytes are written before the disk fills again. Because that was progress, the pace resets
  // to 5000.
  socket.Arrive(PatchBytes(0, 300));
  files.FailAppends(true, 0, FileFailure::kDiskFull);
  socket.Arrive(PatchBytes(300, 100));
  EXPECT_EQ(reconnecter.Interval(), 5000);

  // Room for the rest: the same run installs it.
  files.FailAppends(false);
  NextTry();
  Announce("p1");
  SendSize(1000);
  // The resume starts at 300, so the bytes written before the disk filled were kept.
  EXPECT_EQ(Sent().back(), "RESM-300");
  socket.Arrive(PatchBytes(300, 700));
  EXPECT_EQ(files.Content("Patch_D2.mpq"), PatchBytes(0, 1000));
  EXPECT_EQ(StoredState(), (std::pair<std::string, std::string>{"p1", "2"}));
  EXPECT_EQ(screen.boxes.size(), 1u);
  EXPECT_TRUE(launcher.ended());
}

TEST_F(DeadEndTest, ARunningGameKeepsTheFinishedDownloadForTheNextStart) {
  struct Case {
    std::string name;
    bool backup_before;
    FileFailure install_failure;  // of every rename and removal of Patch_D2.mpq
    Message told;
  };
  const std::vector<Case> cases = {
      {"the game holds the patch", false, FileFailure::kInUse, Message::kGameRunning},
      {"the game holds the patch, a backup kept", true, FileFailure::kInUse, Message::kGameRunning},
      {"the patch may not be moved", false, FileFailure::kDenied, Message::kFolderNotWritable},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    InstalledBefore();
    if (c.backup_before) files.Put("Patch_D2.mpq.bak", "first backup");
    // The game being in use is modelled by holding the file; a denied move is modelled by failing
    // renames.
    if (c.install_failure == FileFailure::kInUse) {
      files.Hold("Patch_D2.mpq");
    } else {
      files.FailRenames(1000, c.install_failure);
    }
    Load();
    Announce("p1");
    SendSize(50);
    socket.Arrive(PatchBytes(0, 50));

    ExpectGaveUp(c.told, u"C:\\Games\\Diablo II");
    EXPECT_EQ(files.Content("Patch_D2.mpq"), "old patch");
    // The finished download stays in _Downloading.mpq while Patch_D2.mpq cannot be replaced.
    EXPECT_EQ(files.Content("_Downloading.mpq"), PatchBytes(0, 50));
    EXPECT_EQ(files.Exists("Patch_D2.mpq.bak"), c.backup_before);
    // The identifier is stored beside "1", which vouches for the download, not for Patch_D2.mpq.
    EXPECT_EQ(StoredState(), (std::pair<std::string, std::string>{"p1", "1"}));
    form->btnClose_Click();

    // The game is closed: the next start installs the download without asking for any byte.
    files.Hold("Patch_D2.mpq", false);
    files.FailRenames(0);
    socket = FakeSocket();
    launcher = FakeLauncher();
    Load();
    Announce("p1");
    SendSize(50);
    // Only SIZE- is sent, with no REDY- or RESM-, because the complete download is already on
    // disk.
    EXPECT_EQ(Sent(), std::vector<std::string>{"SIZE-"});
    EXPECT_EQ(files.Content("Patch_D2.mpq"), PatchBytes(0, 50));
    // An existing backup is kept; otherwise the old patch becomes the backup.
    EXPECT_EQ(files.Content("Patch_D2.mpq.bak"), c.backup_before ? "first backup" : "old patch");
    EXPECT_EQ(StoredState(), (std::pair<std::string, std::string>{"p1", "2"}));
    EXPECT_TRUE(launcher.ended());
  }
}

}  // namespace
}  // namespace tolvane::testing
