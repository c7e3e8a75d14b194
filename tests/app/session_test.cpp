/*
 * Tests the form's patch session from announcement to install. On each connection the announced
 * identifier, plain or enciphered, is compared with the stored PatchInfo and PatchStatus ("1" for
 * a download begun, "2" for installed), and the form either starts the game, downloads afresh with
 * REDY- or resumes with RESM- followed by the bytes on disk. Content fills _Downloading.mpq up to
 * the announced size; the file is then flushed, closed, the old patch is kept as a backup and the
 * file is renamed to Patch_D2.mpq before status "2" is stored. Further groups cover framing,
 * failures of disk and connection, paced requests in flight, non-ASCII identifiers, and
 * identifiers that name a SHA-256 digest or carry a signature.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "tests/app/form1_fixture.h"

namespace tolvane::testing {
namespace {

using SessionTest = Form1Test;

TEST_F(SessionTest, TheAnnouncementDecidesBetweenTheGameAFreshDownloadAndAResume) {
  struct Case {
    std::string name;
    std::string held_status;
    bool patch_present;
    std::string announced;
    std::vector<std::string> sent;  // after the size, when the patch is needed
  };
  // The game starts at once only when the announced identifier equals the stored one byte for
  // byte, the patch file exists and the status is not "1"; an unset or non-numeric status counts
  // like "2". A stored "1" under the same identifier resumes, even with no patch file, and
  // everything else downloads afresh.
  const std::vector<Case> cases = {
      {"current", "2", true, "p1", {}},
      {"current, status never written", "", true, "p1", {}},
      {"patch file missing", "2", false, "p1", {"SIZE-", "REDY-"}},
      {"status 0, patch file missing", "", false, "p1", {"SIZE-", "REDY-"}},
      {"download begun", "1", true, "p1", {"SIZE-", "RESM-0"}},
      {"download begun, no patch", "1", false, "p1", {"SIZE-", "RESM-0"}},
      {"new identifier", "2", true, "p2", {"SIZE-", "REDY-"}},
      {"new identifier, begun", "1", true, "p2", {"SIZE-", "REDY-"}},
      {"identifier differs in case", "2", true, "P1", {"SIZE-", "REDY-"}},
      {"stored status not a number", "x", true, "p1", {}},
      {"stored status not a number, no patch", "x", false, "p1", {"SIZE-", "REDY-"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    registry = RecordingRegistry();
    NewGameDirectory();
    launcher = FakeLauncher();
    socket = FakeSocket();
    Store("PatchInfo", "p1");
    if (!c.held_status.empty()) Store("PatchStatus", c.held_status);
    if (c.patch_present) files.Put("Patch_D2.mpq", "old patch");
    Load();
    // The writes made by Load are dropped so that only those caused by the announcement and the
    // size are checked.
    registry.writes.clear();

    AnnounceEnciphered(c.announced);
    if (c.sent.empty()) {
      EXPECT_EQ(launcher.started, std::vector<std::string>{"game.exe "});
      EXPECT_TRUE(launcher.ended());
      EXPECT_TRUE(socket.sent.empty());
      EXPECT_TRUE(registry.writes.empty());
      continue;
    }
    EXPECT_FALSE(launcher.ended());
    SendSize(500);
    EXPECT_EQ(Sent(), c.sent);
    // Nothing is written at the announcement, only at the size: the old identifier is written
    // again, status becomes "1", and only then is the announced identifier stored, so the stored
    // status never vouches for a new identifier's bytes.
    EXPECT_EQ(PatchWrites(), (std::vector<std::string>{"PatchInfo=p1", "PatchStatus=1",
                                                       "PatchInfo=" + c.announced}));
    EXPECT_EQ(form->CurPatchInfo, c.announced);
    EXPECT_EQ(form->CurPatchStatus, "1");
  }
}

TEST_F(SessionTest, AFreshDownloadReplacesAStaleFileAndInstallsTheNewPatch) {
  // With nothing stored, a leftover partial file is not resumed: the size empties it.
  files.Put("_Downloading.mpq", "stale bytes of an older download");
  files.Put("Patch_D2.mpq", "old patch");
  Load();
  Announce("p1");
  EXPECT_EQ(Sent(), std::vector<std::string>{"SIZE-"});
  // The watchdog runs at 5000 ms from the announcement and drops to 1000 ms once content flows.
  EXPECT_EQ(timeouter.Interval(), 5000);

  SendSize(2500);
  EXPECT_EQ(form->TotalBytes, 2500);
  EXPECT_EQ(form->Window().PB1.MaxValue(), 2500);
  EXPECT_EQ(StatusPicture(), PictureId::kDownloading);
  EXPECT_EQ(StatusLeft(), 840);
  EXPECT_EQ(form->State(), DownloadState::kTransferring);
  EXPECT_EQ(files.Content("_Downloading.mpq"), "");
  EXPECT_EQ(timeouter.Interval(), 5000);

  // Three arrivals of 1000, 1000 and 500 bytes; ReceivedBytes follows min(from + 1000, 2500),
  // giving 1000, 2000 and 2500.
  for (std::size_t from : {0u, 1000u, 2000u}) {
    socket.Arrive(PatchBytes(from, from == 2000 ? 500 : 1000));
    EXPECT_EQ(form->ReceivedBytes,
              static_cast<std::int32_t>(std::min<std::size_t>(from + 1000, 2500)));
    EXPECT_EQ(form->Window().PB1.Value(), form->ReceivedBytes);
    EXPECT_EQ(launcher.ended(), from == 2000);
    if (from == 2000) break;
    EXPECT_EQ(timeouter.Interval(), 1000);
    if (from == 0) {
      // The first block is measured alone; once it is over, the rest is asked for at once.
      EXPECT_EQ(Sent(), (std::vector<std::string>{"SIZE-", "REDY-"}));
      ASSERT_NE(reconnecter.Interval(), 0);
      // Waiting out the held interval and firing the reconnecter releases the paced requests: two
      // more REDY- cover the two blocks left.
      clock.Advance(reconnecter.Interval());
      form->Reconnecter_Timer();
      DrainPacedRequests();
      EXPECT_EQ(Sent(), (std::vector<std::string>{"SIZE-", "REDY-", "REDY-", "REDY-"}));
    }
  }
  // No speed tick ran, so BytesThisSecond holds every arrival: 1000 + 1000 + 500.
  EXPECT_EQ(form->BytesThisSecond, 2500);
  // The last byte ends the download: nothing more is asked for, "DONE-" is not waited for.
  EXPECT_EQ(Sent(), (std::vector<std::string>{"SIZE-", "REDY-", "REDY-", "REDY-"}));
  EXPECT_EQ(files.Content("Patch_D2.mpq"), PatchBytes(0, 2500));
  EXPECT_EQ(files.Content("Patch_D2.mpq.bak"), "old patch");
  EXPECT_FALSE(files.Exists("_Downloading.mpq"));
  // The first write is empty because nothing was stored before; at completion the identifier is
  // written again before status "2", which is always the last write.
  EXPECT_EQ(PatchWrites(), (std::vector<std::string>{"PatchInfo=", "PatchStatus=1", "PatchInfo=p1",
                                                     "PatchInfo=p1", "PatchStatus=2"}));
  EXPECT_EQ(form->State(), DownloadState::kEnded);
  EXPECT_EQ(StatusPicture(), PictureId::kUpdateCompleted);
  EXPECT_EQ(StatusLeft(), 1250);
  EXPECT_EQ(launcher.started, std::vector<std::string>{"game.exe "});
  EXPECT_TRUE(launcher.ended());
}

TEST_F(SessionTest, AResumeKeepsTheBytesOnDiskAndAsksForTheRest) {
  Store("PatchInfo", "p1");
  Store("PatchStatus", "1");
  files.Put("_Downloading.mpq", PatchBytes(0, 1000));
  Load();
  Announce("p1");
  SendSize(1500);
  // The 1000 bytes already on disk count as received at once, so the progress bar and the RESM-
  // offset both start from them.
  EXPECT_EQ(form->ReceivedBytes, 1000);
  EXPECT_EQ(form->Window().PB1.Value(), 1000);
  EXPECT_EQ(Sent(), (std::vector<std::string>{"SIZE-", "RESM-1000"}));

  socket.Arrive(PatchBytes(1000, 500));
  EXPECT_EQ(files.Content("Patch_D2.mpq"), PatchBytes(0, 1500));
  EXPECT_EQ(Stored("PatchStatus"), "2");
}

TEST_F(SessionTest, AResumeWithTheFileMissingStartsItEmpty) {
  Store("PatchInfo", "p1");
  Store("PatchStatus", "1");
  Load();
  Announce("p1");
  SendSize(1500);
  // A stored "1" with no file still resumes, from 0, and creates an empty file to append to.
  EXPECT_EQ(Sent(), (std::vector<std::string>{"SIZE-", "RESM-0"}));
  EXPECT_TRUE(files.Exists("_Downloading.mpq"));
  EXPECT_EQ(form->ReceivedBytes, 0);
  EXPECT_EQ(form->Window().PB1.Value(), 0);
}

TEST_F(SessionTest, CompletionKeepsTheFirstBackupOnly) {
  struct Case {
    std::string name;
    std::optional<std::string> patch, backup;
  };
  for (const Case& c : std::vector<Case>{{"no backup yet", "old patch", std::nullopt},
                                         {"backup exists", "old patch", "first backup"},
                                         {"hidden or system backup", "old patch", "first backup"},
                                         {"no patch at all", std::nullopt, std::nullopt}}) {
    SCOPED_TRACE(c.name);
    NewGameDirectory();
    if (c.patch) files.Put("Patch_D2.mpq", *c.patch);
    if (c.backup) files.Put("Patch_D2.mpq.bak", *c.backup);
    // Not an ordinary file, yet a backup all the same: it must neither block the install on
    // every start nor be replaced.
    if (c.name.starts_with("hidden")) files.MarkNotOrdinary("Patch_D2.mpq.bak");
    launcher = FakeLauncher();
    registry = RecordingRegistry();
    Load();
    Announce("p9");
    SendSize(10);
    socket.Arrive(PatchBytes(0, 10));

    EXPECT_EQ(files.Content("Patch_D2.mpq"), PatchBytes(0, 10));
    EXPECT_FALSE(files.Exists("_Downloading.mpq"));
    // An existing backup is never overwritten, not even when it is not an ordinary file; otherwise
    // the replaced patch becomes the backup, and with no patch no backup appears.
    if (c.backup) {
      EXPECT_EQ(files.Content("Patch_D2.mpq.bak"), *c.backup);
    } else if (c.patch) {
      EXPECT_EQ(files.Content("Patch_D2.mpq.bak"), *c.patch);
    } else {
      EXPECT_FALSE(files.Exists("Patch_D2.mpq.bak"));
    }
    EXPECT_TRUE(launcher.ended());
  }
}

TEST_F(SessionTest, ACloseShowsCannotConnectOffersOkAndStartsANewSession) {
  Load();
  clock.Advance(3000);
  // A peer close makes OK visible and starts a new session, whose connecting picture replaces the
  // cannot-connect one.
  socket.PeerClose();
  EXPECT_TRUE(form->Window().btnOK.Visible);
  EXPECT_EQ(socket.connects, 2);  // at once: the last request was long enough ago
  EXPECT_EQ(StatusPicture(), PictureId::kConnecting);
  EXPECT_EQ(StatusLeft(), 840);

  // Without StartSession's picture, the close leaves CANNOT CONNECT TO SERVER. on show.
  socket.set_remote_result = false;
  socket.PeerClose();
  EXPECT_EQ(StatusPicture(), PictureId::kCannotConnect);
  EXPECT_EQ(StatusLeft(), 720);
  EXPECT_EQ(form->Window().stapic.Width, 3390);
}

TEST_F(SessionTest, ANewConnectionDuringATransferResumesIt) {
  Load();
  Announce("p1");
  SendSize(3000);
  socket.Arrive(PatchBytes(0, 1000));
  // Reconnecting mid-transfer marks the download as resuming, so the same identifier resumes from
  // the 1000 bytes on disk rather than starting over.
  Reconnect();
  EXPECT_EQ(form->State(), DownloadState::kResuming);
  std::size_t before = socket.sent.size();
  AnnounceEnciphered("p1");
  SendSize(3000);
  EXPECT_EQ(SentSince(before), (std::vector<std::string>{"SIZE-", "RESM-1000"}));
  // The handle closed by the announcement is reopened by the size, so exactly one is held.
  EXPECT_EQ(files.OpenHandles("_Downloading.mpq"), 1);
  socket.Arrive(PatchBytes(1000, 2000));
  EXPECT_EQ(files.Content("Patch_D2.mpq"), PatchBytes(0, 3000));
  EXPECT_EQ(Stored("PatchStatus"), "2");
}

// --- Framing: what one arrival holds ---------------------------------------------------------

TEST_F(SessionTest, ContentIsTakenUpToTheAnnouncedSizeWhateverItLooksLike) {
  // Once a size is set, every byte up to it is content, whatever it spells.
  Load();
  Announce("p1");
  SendSize(30);
  // Blocks that look like control messages, plain or in the cipher alphabet.
  const std::string first = "HASH-p2SIZE-99";
  // The first 16 bytes of an enciphered DONE- join the 14-byte first block to fill the 30-byte
  // size exactly; neither the identifier nor the requests change.
  const std::string second = QVcrypto::EncipherBytes("DONE-", kProtocolKey).substr(0, 16);
  ASSERT_EQ(second.size(), 16u);
  socket.Arrive(first);
  EXPECT_EQ(files.Content("_Downloading.mpq"), first);
  socket.Arrive(second);
  EXPECT_EQ(form->ReceivedBytes, 30);
  EXPECT_EQ(form->CurPatchInfo, "p1");
  EXPECT_EQ(Sent(), (std::vector<std::string>{"SIZE-", "REDY-"}));
  EXPECT_EQ(files.Content("Patch_D2.mpq"), first + second);
}

TEST_F(SessionTest, TheLastContentEndsTheDownloadWhateverFollowsItInTheSameArrival) {
  // With requests in flight, further answers may follow the last byte, glued to it: "DONE-"s
  // (enciphered ones read together do not decipher as one text), or anything else.
  const std::string done = QVcrypto::EncipherBytes("DONE-", kProtocolKey);
  // Each trailing text follows the last 8 bytes in the same arrival; whatever it is, the 20 bytes
  // are installed, status "2" is stored under p1, and no request follows the first REDY-.
  for (const std::string& behind : {std::string(), done, done + done, std::string("DONE-DONE-"),
                                    "DONE-" + done, std::string("HASH-p2")}) {
    SCOPED_TRACE(behind);
    NewPlayer();
    Load();
    Announce("p1");
    SendSize(20);
    socket.Arrive(PatchBytes(0, 12));
    socket.Arrive(PatchBytes(12, 8) + behind);
    EXPECT_EQ(files.Content("Patch_D2.mpq"), PatchBytes(0, 20));
    EXPECT_EQ(Stored("PatchStatus"), "2");
    EXPECT_EQ(Stored("PatchInfo"), "p1");
    EXPECT_EQ(Sent(), (std::vector<std::string>{"SIZE-", "REDY-"}));
    EXPECT_TRUE(launcher.ended());
  }
}

TEST_F(SessionTest, AnEmptyPatchOrAResumeThatHoldsAllOfItIsInstalledWithoutAsking) {
  Load();
  Announce("p1");
  // A size of 0 is complete at once: an empty patch is installed and no REDY- is sent.
  SendSize(0);
  EXPECT_EQ(Sent(), std::vector<std::string>{"SIZE-"});
  EXPECT_EQ(files.Content("Patch_D2.mpq"), "");
  EXPECT_EQ(Stored("PatchStatus"), "2");
  EXPECT_TRUE(launcher.ended());

  NewPlayer();
  Store("PatchInfo", "p1");
  Store("PatchStatus", "1");
  files.Put("_Downloading.mpq", PatchBytes(0, 700));
  Load();
  Announce("p1");
  // 700 bytes already on disk for a 700-byte size install without any RESM-.
  SendSize(700);
  EXPECT_EQ(Sent(), std::vector<std::string>{"SIZE-"});
  EXPECT_EQ(files.Content("Patch_D2.mpq"), PatchBytes(0, 700));
  EXPECT_EQ(Stored("PatchStatus"), "2");
  EXPECT_TRUE(launcher.ended());
}

TEST_F(SessionTest, AnEarlyCompletionIsNeverStoredAsContent) {
  // A server that ends short: its "DONE-" must not become patch bytes that a resume builds on.
  for (const std::string& done :
       {std::string("DONE-"), QVcrypto::EncipherBytes("DONE-", kProtocolKey)}) {
    SCOPED_TRACE(done);
    NewPlayer();
    Load();
    Announce("p1");
    SendSize(100);
    // 60 of 100 bytes then a completion: the arrival is read as a short end, the connection
    // closes, nothing is installed, status stays "1" and the next session resumes at 60.
    socket.Arrive(PatchBytes(0, 60));
    socket.Arrive(done);
    EXPECT_EQ(files.Content("_Downloading.mpq"), PatchBytes(0, 60));
    EXPECT_FALSE(files.Exists("Patch_D2.mpq"));
    EXPECT_EQ(Stored("PatchStatus"), "1");
    EXPECT_EQ(socket.closes, 1);
    Reconnect();
    std::size_t before = socket.sent.size();
    Announce("p1");
    SendSize(100);
    EXPECT_EQ(SentSince(before), (std::vector<std::string>{"SIZE-", "RESM-60"}));
  }
  // A long block that only begins like a completion is content.
  Reconnect();
  // These 300 bytes begin with DONE- yet are written as content, leaving 360 of 400 on disk; only
  // a short arrival is read as a completion.
  const std::string block = "DONE-" + PatchBytes(65, 295);
  Announce("p1");
  SendSize(400);
  socket.Arrive(block);
  EXPECT_EQ(files.Content("_Downloading.mpq"), PatchBytes(0, 60) + block);
}

TEST_F(SessionTest, ContentBeyondTheSizeOrWithoutAnOpenFileIsDropped) {
  Load();
  socket.Arrive(PatchBytes(0, 50));  // before any size
  EXPECT_FALSE(files.Exists("_Downloading.mpq"));
  EXPECT_TRUE(socket.sent.empty());

  Announce("p1");
  SendSize(10);
  // The 4-byte tail beyond the size of 10 is dropped: the patch holds exactly 10 bytes and
  // ReceivedBytes stays 10.
  socket.Arrive(PatchBytes(0, 10) + "tail");
  EXPECT_EQ(files.Content("Patch_D2.mpq"), PatchBytes(0, 10));
  EXPECT_EQ(form->ReceivedBytes, 10);
  EXPECT_EQ(Sent(), (std::vector<std::string>{"SIZE-", "REDY-"}));
}

TEST_F(SessionTest, AMalformedSizeIsDropped) {
  files.Put("_Downloading.mpq", "left over from an earlier run");
  Load();
  Announce("p1");
  registry.writes.clear();
  // Rejected sizes: empty, a non-digit, a negative value, and 2^31, one past the largest signed
  // 32-bit value; none writes the registry, touches the leftover file or sends a request.
  for (const char* message : {"SIZE-", "SIZE-12a", "SIZE--5", "SIZE-2147483648"}) {
    socket.Arrive(message);
  }
  EXPECT_TRUE(registry.writes.empty());
  EXPECT_EQ(Sent(), std::vector<std::string>{"SIZE-"});
  EXPECT_EQ(files.Content("_Downloading.mpq"), "left over from an earlier run");
  EXPECT_FALSE(files.Exists("Patch_D2.mpq"));
  EXPECT_EQ(form->State(), DownloadState::kConnecting);
  EXPECT_EQ(StatusPicture(), PictureId::kConnecting);
  EXPECT_FALSE(launcher.ended());
}

TEST_F(SessionTest, ACompletionBeforeAnySizeDropsTheConnectionAndTriesAgainLater) {
  // Nothing else would ever reconnect: the watchdog only acts while a download runs.
  files.Put("_Downloading.mpq", "left over from an earlier run");
  Load();
  Announce("p1");
  registry.writes.clear();
  // The completion closes the connection, shows cannot-connect with OK and arms the reconnecter at
  // 5000 ms, leaving stored state and files as they were.
  Done();
  EXPECT_EQ(socket.closes, 1);
  EXPECT_EQ(StatusPicture(), PictureId::kCannotConnect);
  EXPECT_TRUE(form->Window().btnOK.Visible);
  EXPECT_EQ(reconnecter.Interval(), 5000);
  EXPECT_TRUE(registry.writes.empty());
  EXPECT_EQ(files.Content("_Downloading.mpq"), "left over from an earlier run");
  EXPECT_FALSE(launcher.ended());

  // Once the 5000 ms pass, the reconnecter opens a second connection, which downloads normally.
  clock.Advance(5000);
  form->Reconnecter_Timer();
  EXPECT_EQ(socket.connects, 2);
  Announce("p1");
  SendSize(10);
  socket.Arrive(PatchBytes(0, 10));
  EXPECT_EQ(files.Content("Patch_D2.mpq"), PatchBytes(0, 10));
}

// --- Completion checks -----------------------------------------------------------------------

TEST_F(SessionTest, AShortFileIsNotInstalledButResumed) {
  Load();
  Announce("p1");
  SendSize(100);
  socket.Arrive(PatchBytes(0, 60));
  Reconnect();
  Done();  // a completion on the new connection, before any size
  // A completion with 60 of 100 bytes installs nothing and keeps the partial file for the resume.
  EXPECT_FALSE(files.Exists("Patch_D2.mpq"));
  EXPECT_EQ(files.Content("_Downloading.mpq"), PatchBytes(0, 60));
  EXPECT_EQ(Stored("PatchStatus"), "1");
  EXPECT_FALSE(launcher.ended());
  EXPECT_EQ(socket.closes, 1);

  // One second later the reconnecter fires and the new session resumes at 60.
  clock.Advance(1000);
  form->Reconnecter_Timer();
  std::size_t before = socket.sent.size();
  Announce("p1");
  SendSize(100);
  EXPECT_EQ(SentSince(before), (std::vector<std::string>{"SIZE-", "RESM-60"}));
}

TEST_F(SessionTest, APartialFileLongerThanTheSizeIsDiscarded) {
  Store("PatchInfo", "p1");
  Store("PatchStatus", "1");
  // 200 bytes on disk cannot be a prefix of a 100-byte patch, so the file is emptied and REDY- is
  // sent instead of RESM-.
  files.Put("_Downloading.mpq", std::string(200, 'z'));
  Load();
  Announce("p1");
  SendSize(100);
  EXPECT_EQ(Sent(), (std::vector<std::string>{"SIZE-", "REDY-"}));
  EXPECT_EQ(files.Content("_Downloading.mpq"), "");
  EXPECT_EQ(form->ReceivedBytes, 0);
  socket.Arrive(PatchBytes(0, 100));
  EXPECT_EQ(files.Content("Patch_D2.mpq"), PatchBytes(0, 100));
}

TEST_F(SessionTest, TheFileIsFlushedAndClosedBeforeItIsRenamed) {
  Load();
  Announce("p1");
  SendSize(5);
  files.log().clear();
  socket.Arrive(PatchBytes(0, 5));
  const std::vector<std::string>& log = files.log();
  // Position of the first log entry equal to the text, or log.size() when absent.
  auto at = [&](const std::string& entry) {
    return std::find(log.begin(), log.end(), entry) - log.begin();
  };
  EXPECT_LT(at("flush _Downloading.mpq"), at("close _Downloading.mpq"));
  EXPECT_LT(at("close _Downloading.mpq"), at("rename _Downloading.mpq Patch_D2.mpq"));
  // The rename must also appear in the log at all, not just after the close.
  EXPECT_LT(at("rename _Downloading.mpq Patch_D2.mpq"), static_cast<std::ptrdiff_t>(log.size()));
}

TEST_F(SessionTest, AFailedFlushKeepsTheDownloadUninstalled) {
  Load();
  Announce("p1");
  SendSize(5);
  // A failed flush stops the install: no rename, status stays "1" and the game is not started.
  files.FailFlush(true);
  socket.Arrive(PatchBytes(0, 5));
  EXPECT_FALSE(files.Exists("Patch_D2.mpq"));
  EXPECT_EQ(Stored("PatchStatus"), "1");
  EXPECT_FALSE(launcher.ended());
}

TEST_F(SessionTest, ARenameIsRetriedForAboutTwoSecondsBeforeItCountsAsFailed) {
  struct Case {
    int failures;
    bool installed;
  };
  // Two failures cost 1000 ms of sleep before the rename succeeds; 100 failures give up after
  // about two seconds, leaving the finished download and status "1" for the next start.
  for (const Case& c : {Case{2, true}, Case{100, false}}) {
    SCOPED_TRACE(c.failures);
    NewGameDirectory();
    registry = RecordingRegistry();
    launcher = FakeLauncher();
    clock.sleeps.clear();
    Load();
    Announce("p1");
    SendSize(5);
    files.FailRenames(c.failures);
    socket.Arrive(PatchBytes(0, 5));

    EXPECT_EQ(files.Exists("Patch_D2.mpq"), c.installed);
    EXPECT_EQ(files.Exists("_Downloading.mpq"), !c.installed);
    EXPECT_EQ(Stored("PatchStatus"), c.installed ? "2" : "1");
    int slept = 0;
    // The total sleep bounds how long the rename was retried.
    for (int ms : clock.sleeps) slept += ms;
    if (c.installed) {
      EXPECT_EQ(slept, 1000);
    } else {
      EXPECT_GE(slept, 1500);
      EXPECT_LE(slept, 2500);
    }
    EXPECT_TRUE(launcher.ended());  // the game starts either way
  }
}

TEST_F(SessionTest, EveryStepOnDiskLeavesAStateTheNextStartCanTrust) {
  // What a kill after each step would leave: the stored identifier and status must never vouch
  // for bytes they do not describe.
  struct Case {
    std::string name;
    std::string stored_info, stored_status;
    std::optional<std::string> partial, patch, backup;
  };
  const std::string fresh = PatchBytes(0, 40);
  const std::vector<Case> cases = {
      {"first update of an installed patch", "p0", "2", std::nullopt, "old patch", std::nullopt},
      {"new identifier over an unfinished one", "p0", "1", "bytes of p0", "old patch",
       std::nullopt},
      {"resume with a backup in place", "p1", "1", PatchBytes(0, 15), "old patch", "first backup"},
      {"no patch before", "", "", std::nullopt, std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NewGameDirectory();
    if (c.partial) files.Put("_Downloading.mpq", *c.partial);
    if (c.patch) files.Put("Patch_D2.mpq", *c.patch);
    if (c.backup) files.Put("Patch_D2.mpq.bak", *c.backup);
    registry = RecordingRegistry();
    launcher = FakeLauncher();
    socket = FakeSocket();
    if (!c.stored_info.empty()) Store("PatchInfo", c.stored_info);
    if (!c.stored_status.empty()) Store("PatchStatus", c.stored_status);
    Load();

    std::vector<std::string> steps;
    // Runs after each disk step. Status "2" must have a patch holding the bytes of the stored
    // identifier, a p1 partial under "1" must be a prefix of the fresh bytes, the patch must only
    // ever be the old one or the fresh one, and any backup must hold the first original.
    form->AfterDiskStep = [&](std::string_view step) {
      SCOPED_TRACE(std::string(step));
      steps.emplace_back(step);
      const std::string info = Stored("PatchInfo").value_or("");
      const std::string status = Stored("PatchStatus").value_or("");
      if (status == "2") {
        ASSERT_TRUE(files.Exists("Patch_D2.mpq"));
        EXPECT_EQ(files.Content("Patch_D2.mpq"), info == "p1" ? fresh : *c.patch);
      }
      if (status == "1" && info == "p1" && files.Exists("_Downloading.mpq")) {
        const std::string partial = files.Content("_Downloading.mpq");
        EXPECT_EQ(partial, fresh.substr(0, partial.size()));
      }
      if (files.Exists("Patch_D2.mpq")) {
        const std::string patch = files.Content("Patch_D2.mpq");
        EXPECT_TRUE(patch == fresh || (c.patch && patch == *c.patch));
      }
      // The expected backup is the one already there, else the patch it replaces.
      const std::optional<std::string> original = c.backup ? c.backup : c.patch;
      if (files.Exists("Patch_D2.mpq.bak")) {
        EXPECT_EQ(files.Content("Patch_D2.mpq.bak"), original.value_or("(none)"));
      }
    };
    Announce("p1");
    SendSize(40);
    // Only a partial stored under p1 is resumed; one under p0 is discarded, so sending starts at
    // 0.
    const std::size_t from = c.partial && c.stored_info == "p1" ? c.partial->size() : 0;
    socket.Arrive(PatchBytes(from, 40 - from));
    EXPECT_EQ(files.Content("Patch_D2.mpq"), fresh);
    EXPECT_EQ(Stored("PatchStatus"), "2");
    EXPECT_EQ(steps.back(), "status 2 written");
    // At least six disk steps must have been checked, so the checks above cannot pass on too few
    // steps.
    EXPECT_GE(steps.size(), 6u);
  }
}

TEST_F(SessionTest, AnOldPatchThatCannotBeBackedUpIsKeptAndTheInstallWaitsForTheNextStart) {
  files.Put("Patch_D2.mpq", "old patch");
  Load();
  Announce("p1");
  SendSize(30);
  files.FailRenames(5);  // every attempt at the backup
  socket.Arrive(PatchBytes(0, 30));
  // With the backup failing, the old patch is not replaced: the full download stays on disk under
  // status "1" and the game starts anyway.
  EXPECT_EQ(files.Content("Patch_D2.mpq"), "old patch");
  EXPECT_FALSE(files.Exists("Patch_D2.mpq.bak"));
  EXPECT_EQ(files.Content("_Downloading.mpq"), PatchBytes(0, 30));
  EXPECT_EQ(Stored("PatchStatus"), "1");
  EXPECT_TRUE(launcher.ended());  // the game starts with the old patch

  // The next start finds the download complete and installs it.
  launcher = FakeLauncher();
  socket = FakeSocket();
  Load();
  Announce("p1");
  SendSize(30);
  // Only SIZE- is sent: nothing is left to fetch, so no RESM- follows.
  EXPECT_EQ(Sent(), (std::vector<std::string>{"SIZE-"}));
  EXPECT_EQ(files.Content("Patch_D2.mpq"), PatchBytes(0, 30));
  EXPECT_EQ(files.Content("Patch_D2.mpq.bak"), "old patch");
  EXPECT_EQ(Stored("PatchStatus"), "2");
}

// --- Failures of the file and the connection ---------------------------------------------------

TEST_F(SessionTest, AFailedAppendIsNeitherCountedNorAcknowledgedAndResumesLater) {
  Load();
  Announce("p1");
  SendSize(1000);
  socket.Arrive(PatchBytes(0, 300));
  files.FailAppends(true, 120);  // the disk took part of the block
  socket.Arrive(PatchBytes(300, 300));

  // Of the second 300-byte block, 120 bytes reached disk, yet none count in ReceivedBytes and no
  // REDY- answers them; the file and the connection close and the reconnecter is armed at 5000 ms.
  EXPECT_EQ(form->ReceivedBytes, 300);
  EXPECT_EQ(form->Window().PB1.Value(), 300);
  EXPECT_EQ(Sent(), (std::vector<std::string>{"SIZE-", "REDY-"}));
  EXPECT_EQ(files.OpenHandles("_Downloading.mpq"), 0);
  EXPECT_EQ(socket.closes, 1);
  EXPECT_EQ(Stored("PatchStatus"), "1");
  EXPECT_EQ(reconnecter.Interval(), 5000);

  files.FailAppends(false);
  clock.Advance(5000);
  form->Reconnecter_Timer();
  EXPECT_EQ(socket.connects, 2);
  std::size_t before = socket.sent.size();
  Announce("p1");
  SendSize(1000);
  // The resume goes by the file's length, 300 + 120 = 420, not by ReceivedBytes.
  EXPECT_EQ(SentSince(before), (std::vector<std::string>{"SIZE-", "RESM-420"}));
  socket.Arrive(PatchBytes(420, 580));
  EXPECT_EQ(files.Content("Patch_D2.mpq"), PatchBytes(0, 1000));
}

TEST_F(SessionTest, AFileThatCannotBeOpenedOrClearedIsNotWritten) {
  // If the file cannot be opened, or a stale file cannot be removed, the size opens no handle and
  // sends no request: the connection is closed, retried after 5000 ms, and later content is not
  // written.
  for (bool fail_open : {true, false}) {
    SCOPED_TRACE(fail_open ? "open fails" : "stale file cannot be removed");
    NewPlayer();
    Load();
    if (fail_open) {
      files.FailOpen(true);
    } else {
      files.Put("_Downloading.mpq", "stale");
      files.FailRemove(true);
    }
    Announce("p1");
    SendSize(100);
    EXPECT_EQ(Sent(), std::vector<std::string>{"SIZE-"});
    EXPECT_EQ(files.OpenHandles("_Downloading.mpq"), 0);
    EXPECT_EQ(socket.closes, 1);
    EXPECT_EQ(reconnecter.Interval(), 5000);
    socket.Arrive(PatchBytes(0, 100));
    EXPECT_EQ(files.Content("_Downloading.mpq"), fail_open ? "" : "stale");
  }
}

TEST_F(SessionTest, AFailedConnectionShowsCannotConnectAndTriesAgainLater) {
  for (bool by_event : {true, false}) {
    SCOPED_TRACE(by_event ? "error event" : "connect request fails");
    socket = FakeSocket();
    reconnecter = ManualTimer();
    // A connect that succeeds and then raises an error event, or one that fails at once, both lead
    // to cannot-connect, a visible OK and a retry after 5000 ms, with no second connect before it.
    socket.connect_result = by_event;
    Load();
    if (by_event) socket.Error();
    EXPECT_EQ(StatusPicture(), PictureId::kCannotConnect);
    EXPECT_EQ(StatusLeft(), 720);
    EXPECT_TRUE(form->Window().btnOK.Visible);
    EXPECT_EQ(reconnecter.Interval(), 5000);
    EXPECT_EQ(socket.connects, 1);

    socket.connect_result = true;
    clock.Advance(5000);
    form->Reconnecter_Timer();
    EXPECT_EQ(socket.connects, 2);
    // A successful retry disarms the reconnecter and shows the connecting picture again.
    EXPECT_EQ(reconnecter.Interval(), 0);
    EXPECT_EQ(StatusPicture(), PictureId::kConnecting);
  }
}

TEST_F(SessionTest, ConnectionRequestsAreAtLeastOneSecondApart) {
  Load();
  clock.Advance(300);
  // The close comes 300 ms after the first connect, so the next request is held back for the
  // remaining 700 ms while the connecting picture shows.
  socket.PeerClose();
  EXPECT_EQ(socket.connects, 1);
  EXPECT_EQ(reconnecter.Interval(), 700);
  EXPECT_TRUE(form->Window().btnOK.Visible);
  EXPECT_EQ(StatusPicture(), PictureId::kConnecting);

  clock.Advance(700);
  form->Reconnecter_Timer();
  EXPECT_EQ(socket.connects, 2);
  EXPECT_EQ(reconnecter.Interval(), 0);

  // A new session supersedes a held-back request instead of adding one.
  clock.Advance(100);
  // Two closes 100 ms after the second connect hold back one request, not two: the third connect
  // comes 900 ms later and a further tick adds nothing.
  socket.PeerClose();
  socket.PeerClose();
  clock.Advance(900);
  form->Reconnecter_Timer();
  EXPECT_EQ(socket.connects, 3);
  form->Reconnecter_Timer();
  EXPECT_EQ(socket.connects, 3);
}

TEST_F(SessionTest, ASecondAnnouncementClosesTheOpenFileBeforeTheResumeReopensIt) {
  Load();
  Announce("p1");
  SendSize(40);
  socket.Arrive(PatchBytes(0, 25));
  socket.PeerClose();  // the file stays open across the close
  clock.Advance(1000);
  form->Reconnecter_Timer();
  ASSERT_EQ(files.OpenHandles("_Downloading.mpq"), 1);
  Announce("p1");
  // The announcement closes the handle left open by the close and the size reopens it, so the
  // rename at the end finds the file closed.
  EXPECT_EQ(files.OpenHandles("_Downloading.mpq"), 0);
  SendSize(40);
  EXPECT_EQ(files.OpenHandles("_Downloading.mpq"), 1);
  // The memory directory refuses to rename a file that is still open.
  socket.Arrive(PatchBytes(25, 15));
  EXPECT_EQ(files.Content("Patch_D2.mpq"), PatchBytes(0, 40));
}

TEST_F(SessionTest, AReconnectionBeforeTheSizeStillDownloadsTheNewPatch) {
  // The new identifier is held with status "0" by then, which alone would call it current.
  Store("PatchInfo", "p0");
  Store("PatchStatus", "2");
  files.Put("Patch_D2.mpq", "old patch");
  Load();
  Announce("p1");
  Reconnect();
  // Announcing p1 again after the reconnection still asks for the size rather than starting the
  // game.
  Announce("p1");
  EXPECT_FALSE(launcher.ended());
  EXPECT_EQ(Sent(), (std::vector<std::string>{"SIZE-", "SIZE-"}));
  SendSize(10);
  socket.Arrive(PatchBytes(0, 10));
  EXPECT_EQ(files.Content("Patch_D2.mpq"), PatchBytes(0, 10));
  EXPECT_EQ(Stored("PatchInfo"), "p1");
}

TEST_F(SessionTest, AnIdentifierIsNeverStoredBesideAStatusThatDoesNotDescribeIt) {
  // The player leaves between an announcement and its size, on the first connection or on a
  // reconnection: p0's "2" must keep naming p0, and the next start must still fetch p1.
  for (int announcements : {1, 2, 3}) {
    SCOPED_TRACE(announcements);
    NewPlayer();
    Store("PatchInfo", "p0");
    Store("PatchStatus", "2");
    files.Put("Patch_D2.mpq", "old patch");
    Load();
    for (int i = 0; i < announcements; ++i) {
      if (i > 0) Reconnect();
      Announce("p1");
      // Nothing is stored at an announcement, so leaving before the size keeps p0 with "2" however
      // often p1 was announced.
      EXPECT_EQ(Stored("PatchInfo"), "p0");
      EXPECT_EQ(Stored("PatchStatus"), "2");
    }
    // Close ends this run; the next Load starts afresh with the same registry and files.
    form->btnClose_Click();

    socket = FakeSocket();
    launcher = FakeLauncher();
    Load();
    Announce("p1");
    EXPECT_FALSE(launcher.ended()) << "p0's bytes were taken for p1";
    SendSize(10);
    socket.Arrive(PatchBytes(0, 10));
    EXPECT_EQ(files.Content("Patch_D2.mpq"), PatchBytes(0, 10));
    EXPECT_EQ(Stored("PatchInfo"), "p1");
    EXPECT_EQ(Stored("PatchStatus"), "2");
  }
}

TEST_F(SessionTest, AFileThatEndsLikeACompletionIsInstalledOnTheSecondLook) {
  // The rest of the file is one short arrival whose bytes begin with "DONE-".
  const std::string patch = PatchBytes(0, 100) + "DONE-and the end";
  files.Put("Patch_D2.mpq", "old patch");
  Load();
  Announce("p1");
  SendSize(static_cast<std::int64_t>(patch.size()));
  socket.Arrive(patch.substr(0, 100));
  socket.Arrive(patch.substr(100));  // taken for a completion: the file is short
  // The short tail was read as a completion, so nothing is installed; after reconnecting, the
  // resume asks from 100 and the same tail, arriving where exactly 16 bytes remain, fills the
  // size.
  EXPECT_FALSE(launcher.ended());
  Reconnect();
  Announce("p1");
  SendSize(static_cast<std::int64_t>(patch.size()));
  socket.Arrive(patch.substr(100));  // the same bytes at the same place: the file's end
  EXPECT_EQ(files.Content("Patch_D2.mpq"), patch);
  EXPECT_TRUE(launcher.ended());
}

TEST_F(SessionTest, AnEncipheredMessageSplitAcrossArrivalsIsReadWhole) {
  // A long identifier enciphers to more than one segment.
  const std::string id = "s1." + std::string(170, 'x');
  const std::string whole = QVcrypto::EncipherBytes("HASH-" + id, kProtocolKey);
  const std::string garbage = QVcrypto::EncipherBytes("NOISE", kProtocolKey);
  struct Case {
    std::string name;
    std::vector<std::string> arrivals;
  };
  // The enciphered HASH- message is split at 1448, at 500 and 1000, behind an arrival that
  // deciphers to no message, or as a cut-off piece followed by the whole message; each time the
  // identifier is read whole and SIZE- is sent once.
  const std::vector<Case> cases = {
      {"two pieces", {whole.substr(0, 1448), whole.substr(1448)}},
      {"three pieces", {whole.substr(0, 500), whole.substr(500, 500), whole.substr(1000)}},
      {"behind an arrival that is no message", {garbage, whole.substr(0, 700), whole.substr(700)}},
      {"whole, behind a piece that never ends", {whole.substr(0, 700), whole}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NewPlayer();
    // An installed patch under no stored identifier makes the announcement ask for the size.
    files.Put("Patch_D2.mpq", "old patch");
    Load();
    for (const std::string& arrival : c.arrivals) socket.Arrive(arrival);
    EXPECT_EQ(form->CurPatchInfo, id);
    EXPECT_EQ(Sent(), std::vector<std::string>{"SIZE-"});
  }
}

TEST_F(SessionTest, ANewIdentifierDuringADownloadStartsItAfresh) {
  Load();
  Announce("p1");
  SendSize(40);
  socket.Arrive(PatchBytes(0, 25));
  Reconnect();
  Announce("p2");
  SendSize(10);
  // Announcing p2 over a p1 partial empties the file rather than resuming it, and p2 is stored
  // once the download completes.
  EXPECT_EQ(files.Content("_Downloading.mpq"), "");
  socket.Arrive("0123456789");
  EXPECT_EQ(files.Content("Patch_D2.mpq"), "0123456789");
  EXPECT_EQ(Stored("PatchInfo"), "p2");
}

// --- Requests in flight ----------------------------------------------------------------------

class RequestsInFlightTest : public Form1Test {
 protected:
  // The first block arrives and the line goes quiet: requests go ahead, and the window opens
  // once their answers could have come and nothing did.
  void OpenWindow(std::size_t block) {
    // After the first block, two rounds of waiting out the reconnecter's interval and firing it
    // let the paced requests go.
    socket.Arrive(PatchBytes(0, block));
    DrainPacedRequests();
    for (int look = 0; look < 2; ++look) {
      ASSERT_NE(reconnecter.Interval(), 0);
      clock.Advance(reconnecter.Interval());
      form->Reconnecter_Timer();
      DrainPacedRequests();
    }
  }
};

TEST_F(RequestsInFlightTest, RequestsInFlightAreSentOneByOneAndNoneAfterTheLastByte) {
  Load();
  Announce("p1");
  SendSize(10'000);
  OpenWindow(1000);
  // Nine blocks left, all within the first window: nine requests, each a send of its own, and at
  // most a few more in case blocks vary (their answers are never read).
  const std::size_t asked = Sent().size();
  EXPECT_GE(asked, 2u + 9u);
  EXPECT_LE(asked, 2u + 9u + 3u);
  // Every request after SIZE- is REDY-.
  for (const std::string& message : SentSince(1)) EXPECT_EQ(message, "REDY-");
  // The blocks come glued and split; none of them asks for more.
  socket.Arrive(PatchBytes(1000, 2500));
  socket.Arrive(PatchBytes(3500, 6000));
  DrainPacedRequests();
  // Arrivals answer requests already sent, so the count of requests does not grow.
  EXPECT_EQ(Sent().size(), asked);
  EXPECT_FALSE(launcher.ended());
  // The last byte ends the download without asking for more.
  socket.Arrive(PatchBytes(9500, 500));
  EXPECT_EQ(Sent().size(), asked);
  EXPECT_EQ(files.Content("Patch_D2.mpq"), PatchBytes(0, 10'000));
}

TEST_F(RequestsInFlightTest, UnansweredRequestsFallBackToOneAtATimeBeforeTheWatchdog) {
  Load();
  Announce("p1");
  SendSize(1'000'000);
  OpenWindow(16'384);
  const std::size_t window = Sent().size();
  ASSERT_GT(window, 3u);
  // The server dropped them: nothing comes, and well within a second, long before the watchdog,
  // they are asked for again (how the window paces and falls back is its own tests' matter).
  ASSERT_NE(reconnecter.Interval(), 0);
  EXPECT_LT(reconnecter.Interval(), 1000);
  clock.Advance(reconnecter.Interval());
  form->Reconnecter_Timer();
  DrainPacedRequests();
  EXPECT_GT(Sent().size(), window);
  socket.Arrive(PatchBytes(16'384, 16'384));
  socket.Arrive(PatchBytes(32'768, 100));
  // 16384 + 16384 + 100 = 32868 bytes received.
  EXPECT_EQ(form->ReceivedBytes, 32'868);
  // A new connection measures again, and resumes from exactly the bytes on disk.
  Reconnect();
  Announce("p1");
  SendSize(1'000'000);
  // RESM- carries 32868, the bytes on disk, and the block that follows adds no further request.
  EXPECT_EQ(Sent().back(), "RESM-32868");
  socket.Arrive(PatchBytes(32'868, 16'384));
  EXPECT_EQ(Sent().back(), "RESM-32868");
}

// --- Identifiers outside ASCII -----------------------------------------------------------------

TEST_F(SessionTest, IdentifiersOutsideAsciiAreTheirCodePageBytesAndNeverAlike) {
  // As '?' for every character above 255, all three would read alike.
  const auto announce = [this](std::u16string_view id) {
    // Enciphers the announcement as text and sends it as bytes, so characters above 255 reach the
    // form.
    socket.Arrive(
        QVcrypto::TextToBytes(QVcrypto::EncipherText(u"HASH-" + std::u16string(id), kProtocolKey)));
  };
  struct Case {
    std::string name;
    std::u16string stored, announced;
    bool needed;
  } cases[] = {
      {"the same identifier", u"補丁一", u"補丁一", false},
      {"other characters of the same count", u"補丁一", u"丁補一", true},
      {"question marks", u"補丁一", u"??一", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    registry = RecordingRegistry();
    launcher = FakeLauncher();
    socket = FakeSocket();
    files.Put("Patch_D2.mpq", "old patch");
    // The stored identifier is the code-page bytes of the text, the same form CurPatchInfo takes,
    // so only identical characters match.
    Store("PatchInfo", code_page.FromText(c.stored));
    Store("PatchStatus", "2");
    Load();
    announce(c.announced);
    EXPECT_EQ(launcher.ended(), !c.needed);
    if (c.needed) {
      EXPECT_EQ(form->CurPatchInfo, code_page.FromText(c.announced));
    }
  }
}

// --- Verified installs -------------------------------------------------------------------------

class VerifiedInstallTest : public Form1Test {
 protected:
  // id_ names the SHA-256 digest of the 3000-byte patch_, so announcing it makes the form verify
  // the finished download.
  const std::string patch_ = PatchBytes(0, 3000);
  const std::string id_ = Sha256Identifier(patch_);

  // Serves bytes from from up to to, in arrivals of at most 1000.
  void Serve(std::size_t from, std::size_t to) {
    for (std::size_t at = from; at < to; at += 1000) {
      socket.Arrive(patch_.substr(at, std::min<std::size_t>(1000, to - at)));
    }
  }
  // Each count is one read of the partial file back from disk.
  int Reads() {
    return static_cast<int>(
        std::count(files.log().begin(), files.log().end(), std::string("read _Downloading.mpq")));
  }
};

TEST_F(VerifiedInstallTest, AMatchingDownloadIsInstalledWithoutASecondPass) {
  for (bool upper_case : {false, true}) {
    SCOPED_TRACE(upper_case ? "identifier in capitals" : "identifier in small letters");
    NewGameDirectory();
    launcher = FakeLauncher();
    std::string id = id_;
    // The digest matches in either letter case.
    if (upper_case) std::transform(id.begin(), id.end(), id.begin(), ::toupper);
    Load();
    Announce(id);
    SendSize(3000);
    Serve(0, 1700);
    Reconnect();  // the hasher already holds the 1700 bytes: nothing is read again
    Announce(id);
    SendSize(3000);
    Serve(1700, 3000);
    EXPECT_EQ(files.Content("Patch_D2.mpq"), patch_);
    EXPECT_EQ(Stored("PatchStatus"), "2");
    EXPECT_EQ(Reads(), 0);
    EXPECT_TRUE(launcher.ended());
  }
}

TEST_F(VerifiedInstallTest, ADamagedResumeIsDeletedAndDownloadedAfresh) {
  std::string damaged = patch_.substr(0, 1200);
  // Flipping one bit at byte 700 of the kept 1200 makes the finished file fail its digest.
  damaged[700] ^= 0x20;
  files.Put("_Downloading.mpq", damaged);
  files.Put("Patch_D2.mpq", "old patch");
  Store("PatchInfo", id_);
  Store("PatchStatus", "1");
  Load();
  Announce(id_);
  SendSize(3000);
  EXPECT_EQ(Reads(), 1);  // the kept part, once, at the resume
  Serve(1200, 3000);
  // Not installed: the damaged file is gone and a new connection starts from nothing.
  EXPECT_FALSE(files.Exists("_Downloading.mpq"));
  EXPECT_EQ(files.Content("Patch_D2.mpq"), "old patch");
  EXPECT_EQ(Stored("PatchStatus"), "1");
  EXPECT_FALSE(launcher.ended());

  const std::size_t before = socket.sent.size();
  clock.Advance(1000);
  // The reconnecter is fired only when armed, since the new session may already have begun.
  if (reconnecter.Interval() != 0) form->Reconnecter_Timer();
  Announce(id_);
  SendSize(3000);
  EXPECT_EQ(SentSince(before), (std::vector<std::string>{"SIZE-", "RESM-0"}));
  Serve(0, 3000);
  EXPECT_EQ(files.Content("Patch_D2.mpq"), patch_);
  EXPECT_EQ(files.Content("Patch_D2.mpq.bak"), "old patch");
  EXPECT_EQ(Stored("PatchStatus"), "2");
  // The fresh download is checked as it arrives, so the count of reads stays at 1.
  EXPECT_EQ(Reads(), 1);
  EXPECT_TRUE(launcher.ended());
}

TEST_F(VerifiedInstallTest, AServerFileThatIsNotItsHashIsRetriedOnceThenReportedAndNotInstalled) {
  const std::string other = PatchBytes(5, 3000);  // served under the hash of patch_
  files.Put("Patch_D2.mpq", "old patch");
  Store("PatchInfo", "older");
  Store("PatchStatus", "2");
  Load();
  // Each attempt serves other bytes under id_ and the mismatch deletes the file; the first
  // mismatch leads to one more connection, the second is refused.
  for (int attempt = 1; attempt <= 2; ++attempt) {
    SCOPED_TRACE(attempt);
    clock.Advance(1000);
    if (reconnecter.Interval() != 0) form->Reconnecter_Timer();
    Announce(id_);
    SendSize(3000);
    socket.Arrive(other);
    EXPECT_FALSE(files.Exists("_Downloading.mpq"));
  }
  // Only two connections: the refusal stops further reconnecting.
  EXPECT_EQ(socket.connects, 2);
  EXPECT_EQ(StatusPicture(), PictureId::kUpdateFailed);
  EXPECT_EQ(StatusLeft(), 1470);
  EXPECT_TRUE(form->Window().btnOK.Visible);
  EXPECT_EQ(form->State(), DownloadState::kRefused);
  EXPECT_EQ(files.Content("Patch_D2.mpq"), "old patch");
  EXPECT_FALSE(files.Exists("Patch_D2.mpq.bak"));
  // The stored state is as this run found it, which describes the old patch.
  EXPECT_EQ(Stored("PatchInfo"), "older");
  EXPECT_EQ(Stored("PatchStatus"), "2");
  EXPECT_EQ(screen.notes,
            std::vector<std::string>{"patch refused: the download does not match the SHA-256 its "
                                     "identifier names"});

  // It stays there: no reconnection, no watchdog action, until the player chooses.
  for (int tick = 0; tick < 10; ++tick) {
    clock.Advance(1000);
    form->SpeedCounter_Timer();
    form->Timeouter_Timer();
  }
  EXPECT_EQ(socket.connects, 2);
  EXPECT_EQ(reconnecter.Interval(), 0);
  EXPECT_FALSE(launcher.ended());
  // OK still works after a refusal: Yes starts the game with the old patch.
  screen.answers.push_back(MessageBoxAnswer::kYes);
  form->btnOK_Click();
  EXPECT_EQ(launcher.started, std::vector<std::string>{"game.exe "});
}

TEST_F(VerifiedInstallTest, OtherIdentifiersAreInstalledAsTheyCome) {
  // Only exactly 64 hexadecimal digits name a digest.
  for (const std::string& id :
       {std::string("p1"), id_.substr(1), id_ + "0", id_.substr(0, 63) + "g"}) {
    SCOPED_TRACE(id);
    NewGameDirectory();
    launcher = FakeLauncher();
    std::string damaged = patch_.substr(0, 1200);
    damaged[700] ^= 0x20;
    files.Put("_Downloading.mpq", damaged);
    Store("PatchInfo", id);
    Store("PatchStatus", "1");
    Load();
    Announce(id);
    SendSize(3000);
    Serve(1200, 3000);
    EXPECT_EQ(files.Content("Patch_D2.mpq"), damaged + patch_.substr(1200));
    EXPECT_EQ(Stored("PatchStatus"), "2");
    EXPECT_EQ(Reads(), 0);
  }
}

// --- Signed patches -----------------------------------------------------------------------------

class SignedInstallTest : public VerifiedInstallTest {
 protected:
  // Two keys are known to the build; FakeKey(3) and FakeKey(9) are not.
  SignedInstallTest() { patch_keys = {FakeKey(1), FakeKey(2)}; }

  // A player with p0 (signed as version 100) installed, and the OK button's answer scripted.
  void InstalledVersion100() {
    NewPlayer();
    screen = RecordingScreen();
    files.Put("Patch_D2.mpq", "old patch");
    Store("PatchInfo", installed_);
    Store("PatchStatus", "2");
    Load();
  }
  const std::string installed_ = SignedId(100, "old patch", FakeKey(1));
};

TEST_F(SignedInstallTest, OnlyAPatchSignedByAKnownKeyNewerThanTheInstalledOneIsInstalled) {
  const std::string other = PatchBytes(5, 3000);
  struct Case {
    std::string name;
    std::string identifier;
    std::string served;      // the content the server sends for it
    std::string refusal;     // empty: installed
    bool asks_size = false;  // refused after the size request (at the size or the content)
  };
  // SignedId takes a version, the content, a key and optionally a signed size. Refusals for the
  // key, the version or the format come at the announcement with nothing sent; those for the size
  // or the content come after SIZE-.
  const std::vector<Case> cases = {
      {"valid", SignedId(101, patch_, FakeKey(1)), patch_, ""},
      {"valid, the second key", SignedId(101, patch_, FakeKey(2)), patch_, ""},
      {"valid, the installed version's content again", SignedId(100, "old patch", FakeKey(2)),
       "old patch", ""},
      {"another key", SignedId(101, patch_, FakeKey(3)), patch_,
       "the announced patch is not signed by a known key"},
      {"other content", SignedId(101, patch_, FakeKey(1)), other,
       "the download does not match the signed SHA-256", true},
      {"other size", SignedId(101, patch_, FakeKey(1), 2999), patch_,
       "the server sends 3000 bytes, the signed size is 2999", true},
      {"lower version", SignedId(99, patch_, FakeKey(1)), patch_,
       "version 99 is not newer than the installed version 100"},
      {"equal version, other content", SignedId(100, patch_, FakeKey(1)), patch_,
       "version 100 is not newer than the installed version 100"},
      {"unsigned SHA-256", id_, patch_, "the announced patch is not signed"},
      {"malformed", "s1.101.3000." + id_ + ".AAAA", patch_, "the announced patch is not signed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    InstalledVersion100();
    // SHA-256 mismatches are retried once, as in the unsigned case, so those cases run two
    // attempts.
    const int attempts = c.refusal.find("SHA-256") != std::string::npos ? 2 : 1;
    for (int attempt = 0; attempt < attempts; ++attempt) {
      if (attempt > 0) {
        clock.Advance(1000);
        if (reconnecter.Interval() != 0) form->Reconnecter_Timer();
      }
      Announce(c.identifier);
      if (socket.sent.empty()) break;  // refused before anything was asked for
      SendSize(static_cast<std::int64_t>(c.served.size()));
      socket.Arrive(c.served);
    }
    if (c.refusal.empty()) {
      EXPECT_EQ(files.Content("Patch_D2.mpq"), c.served);
      EXPECT_EQ(Stored("PatchInfo"), c.identifier);
      EXPECT_EQ(Stored("PatchStatus"), "2");
      EXPECT_TRUE(launcher.ended());
      continue;
    }
    EXPECT_EQ(screen.notes, std::vector<std::string>{"patch refused: " + c.refusal});
    EXPECT_EQ(Sent().empty(), !c.asks_size);
    EXPECT_EQ(files.Content("Patch_D2.mpq"), "old patch");
    EXPECT_FALSE(files.Exists("_Downloading.mpq"));
    EXPECT_FALSE(files.Exists("Patch_D2.mpq.bak"));
    // A refusal leaves the installed version's identifier and status untouched.
    EXPECT_EQ(Stored("PatchInfo"), installed_);
    EXPECT_EQ(Stored("PatchStatus"), "2");
    EXPECT_EQ(StatusPicture(), PictureId::kUpdateFailed);
    EXPECT_TRUE(form->Window().btnOK.Visible);
    // No reconnection loop: it waits for the player.
    const int connects = socket.connects;
    // Ten seconds of meter, watchdog and reconnecter ticks must open no new connection.
    for (int tick = 0; tick < 10; ++tick) {
      clock.Advance(1000);
      form->SpeedCounter_Timer();
      form->Timeouter_Timer();
      if (reconnecter.Interval() != 0) form->Reconnecter_Timer();
    }
    EXPECT_EQ(socket.connects, connects);
    EXPECT_FALSE(launcher.ended());
    screen.answers.push_back(MessageBoxAnswer::kYes);
    form->btnOK_Click();
    EXPECT_EQ(launcher.started, std::vector<std::string>{"game.exe "});
  }
}

TEST_F(SignedInstallTest, ARefusalDuringAResumeKeepsTheDownloadForTheNextStart) {
  // A reconnection reaches a forger: the signed download begun on the first connection stays.
  InstalledVersion100();
  const std::string good = SignedId(101, patch_, FakeKey(1));
  Announce(good);
  SendSize(3000);
  Serve(0, 1000);
  Reconnect();
  // Version 102 under an unknown key is refused at once, yet the 1000 bytes of the good download
  // stay on disk, closed, with status "1" under the good identifier for the next start.
  Announce(SignedId(102, patch_, FakeKey(3)));
  EXPECT_EQ(StatusPicture(), PictureId::kUpdateFailed);
  EXPECT_EQ(files.Content("_Downloading.mpq"), patch_.substr(0, 1000));
  EXPECT_EQ(files.OpenHandles("_Downloading.mpq"), 0);
  EXPECT_EQ(Stored("PatchInfo"), good);
  EXPECT_EQ(Stored("PatchStatus"), "1");

  form->btnClose_Click();
  socket = FakeSocket();
  launcher = FakeLauncher();
  Load();
  Announce(good);
  SendSize(3000);
  // The next start, back on the genuine server, resumes at 1000.
  EXPECT_EQ(Sent(), (std::vector<std::string>{"SIZE-", "RESM-1000"}));
  Serve(1000, 3000);
  EXPECT_EQ(files.Content("Patch_D2.mpq"), patch_);
}

TEST_F(VerifiedInstallTest, WithoutKeysASignedIdentifierIsCheckedByItsSha256) {
  // Any signature passes a build without keys; the content must still match.
  const std::string forged = SignedId(7, patch_, FakeKey(9));
  files.Put("Patch_D2.mpq", "old patch");
  Load();
  Announce(forged);
  SendSize(3000);
  Serve(0, 3000);
  EXPECT_EQ(files.Content("Patch_D2.mpq"), patch_);
  EXPECT_EQ(Stored("PatchInfo"), forged);
  // Without keys the verifier is never called; only the digest inside the identifier is checked.
  EXPECT_EQ(verifier.calls, 0);

  NewPlayer();
  Load();
  Announce(forged);
  SendSize(3000);
  // Content other than patch_ fails the SHA-256 named in the identifier.
  socket.Arrive(PatchBytes(5, 3000));
  EXPECT_FALSE(files.Exists("_Downloading.mpq"));  // a mismatch: fetched once more
}

}  // namespace
}  // namespace tolvane::testing
