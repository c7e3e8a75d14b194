/*
 * Drives Form1's startup through the Form1Test fixture, whose fake files, screen, launcher,
 * registry, socket and timer record every effect of Load. Each test arranges the fakes, calls Load
 * and checks what was recorded. The cases are: a usage box and end code 2 when game.exe is not an
 * ordinary file; a silent end code 3 for a second instance; the gateway list written under both
 * configuration keys; the patch state read back with one connection opened; the host chosen from
 * the argument text; and no handler acting once the program has ended. Because the fakes are
 * fixture members that persist across loop passes, each loop resets the fakes it checks.
 */
#include <gtest/gtest.h>

#include "app/gateway_list.h"
#include "session/protocol.h"
#include "tests/app/form1_fixture.h"

namespace tolvane::testing {
namespace {

const std::u16string kUsage =
    u"Usage:\r\nCopy this file to the Diablo II installation directory\r\n"
    u"Launch the game every time with this connector";

// Builds the byte-exact multi-string value expected under the gateway value. Each of the 17
// entries ends with its own NUL, and one more NUL closes the list, giving 18 NULs in all.
std::string ExpectedGatewayList() {
  std::string list;
  for (const char* entry :
       {"1002", "0-58751", kDefaultPatchHost, "-8", "Hong Kong", "uswest.battle.net", "8",
        "U.S. West", "useast.battle.net", "6", "U.S. East", "asia.battle.net", "-9", "Asia",
        "europe.battle.net", "-1", "Europe"}) {
    list += entry;
    list.push_back('\0');
  }
  // The second NUL after the last entry ends the list. The registry comparison is byte for byte,
  // so leaving it out would fail the test.
  list.push_back('\0');
  return list;
}

using StartupTest = Form1Test;

TEST_F(StartupTest, WithoutAnOrdinaryGameFileOnlyTheUsageBoxIsShown) {
  // The file is tested both when missing and when present but marked not ordinary, so Load must
  // check the file's kind and not only whether it exists.
  for (bool present_but_not_ordinary : {false, true}) {
    SCOPED_TRACE(present_but_not_ordinary ? "game.exe is a directory" : "no game.exe");
    // Replaces whatever files the fixture set up, so on this pass game.exe is either absent or
    // only the entry added below.
    files = MemoryFiles();
    if (present_but_not_ordinary) {
      files.Put("game.exe", "");
      files.MarkNotOrdinary("game.exe");
    }
    // Clears what the previous pass recorded, so the counts of one box and one end code hold for
    // each pass on its own.
    screen.boxes.clear();
    launcher.end_codes.clear();
    Load();

    ASSERT_EQ(screen.boxes.size(), 1u);
    EXPECT_EQ(screen.boxes[0].title, u"Tolvane");
    EXPECT_EQ(screen.boxes[0].text, kUsage);
    EXPECT_EQ(screen.boxes[0].kind, MessageBoxKind::kOkPlain);
    EXPECT_EQ(launcher.end_codes, std::vector<int>{2});
    // Load stops before touching the registry or network: nothing is written, the Software key is
    // never created and no connection is attempted.
    EXPECT_TRUE(registry.writes.empty());
    EXPECT_FALSE(registry.store.HasKey(kHkeyCurrentUser, "Software"));
    EXPECT_TRUE(socket.remotes.empty());
    EXPECT_EQ(socket.connects, 0);
  }
}

// A second instance ends with code 3 before any box, registry write, connection or timer change.
TEST_F(StartupTest, ASecondInstanceEndsWithoutAWord) {
  launcher.another_instance = true;
  Load();
  EXPECT_EQ(launcher.end_codes, std::vector<int>{3});
  EXPECT_TRUE(form->Ended());
  EXPECT_TRUE(screen.boxes.empty());
  EXPECT_TRUE(registry.writes.empty());
  EXPECT_EQ(socket.connects, 0);
  EXPECT_TRUE(timeouter.history.empty());
}

// Seeds both keys with a longer older value, so the test shows that Load replaces the whole value
// rather than overwriting a prefix.
TEST_F(StartupTest, BothKeysHoldTheWholeGatewayListReplacingAnOlderOne) {
  for (const char* key : {Form1::kConfigKey, Form1::kWowConfigKey}) {
    RegKey handle = 0;
    registry.store.CreateKey(kHkeyCurrentUser, key, &handle);
    // The explicit length of 44 keeps the two trailing NULs, which a constructor taking a C string
    // would stop before.
    registry.store.SetValue(handle, Form1::kGatewaysValue, kRegMultiSz,
                            std::string("an older and much longer list of gateways\0\0", 44));
    registry.store.CloseKey(handle);
  }
  Load();
  for (const char* key : {Form1::kConfigKey, Form1::kWowConfigKey}) {
    auto value = registry.store.Find(kHkeyCurrentUser, key, Form1::kGatewaysValue);
    ASSERT_TRUE(value) << key;
    EXPECT_EQ(value->type, kRegMultiSz);
    EXPECT_EQ(value->data, ExpectedGatewayList()) << key;
  }
  // Every key handle opened during Load must be closed again.
  EXPECT_EQ(registry.store.OpenHandleCount(), 0u);
}

TEST_F(StartupTest, LoadsThePatchStateAndStartsTheSession) {
  struct Case {
    std::optional<std::string> info, status;
    std::string want_info, want_status;
  };
  // Absent values default to info "" and status "0". A stored empty status also reads as "0". Any
  // other values are taken exactly as stored.
  for (const Case& c : std::vector<Case>{{std::nullopt, std::nullopt, "", "0"},
                                         {"abc123", "2", "abc123", "2"},
                                         {"abc123", "1", "abc123", "1"},
                                         {"abc123", "", "abc123", "0"}}) {
    SCOPED_TRACE(c.want_info + "/" + c.want_status);
    // A fresh registry, socket and timer for each case, so each one sees only its own stored
    // values and exactly one connect.
    registry = RecordingRegistry();
    socket = FakeSocket();
    timeouter = ManualTimer();
    if (c.info) Store(Form1::kPatchInfoValue, *c.info);
    if (c.status) Store(Form1::kPatchStatusValue, *c.status);
    Load();

    EXPECT_EQ(form->CurPatchInfo, c.want_info);
    EXPECT_EQ(form->CurPatchStatus, c.want_status);
    EXPECT_EQ(Stored(Form1::kPatchStatusValue), c.status);  // "0" stays in memory
    EXPECT_EQ(form->TimeoutInterval, 5000);
    EXPECT_EQ(form->ReceivedBytes, 0);
    EXPECT_EQ(form->Window().stapic.Top, 240);
    // Exactly one remote and one connect, to the default host on the patch port, showing that Load
    // starts the session once.
    ASSERT_EQ(socket.remotes.size(), 1u);
    EXPECT_EQ(socket.remotes[0].host, kDefaultPatchHost);
    EXPECT_EQ(socket.remotes[0].port, kPatchPort);
    EXPECT_EQ(socket.connects, 1);
    EXPECT_EQ(timeouter.Interval(), 5000);
    EXPECT_EQ(StatusPicture(), PictureId::kConnecting);
    EXPECT_EQ(StatusLeft(), 840);
    EXPECT_FALSE(form->Window().btnOK.Visible);
    EXPECT_FALSE(launcher.ended());
  }
}

// Only the exact argument text "-local" selects 127.0.0.1. A case difference, an extra argument or
// a leading space falls back to the default host, and the port is 6110 in every case.
TEST_F(StartupTest, OnlyTheWholeArgumentTextMinusLocalSelectsTheLoopbackServer) {
  struct Case {
    std::string arguments, host;
  };
  for (const Case& c : std::vector<Case>{{"-local", "127.0.0.1"},
                                         {"", kDefaultPatchHost},
                                         {"-LOCAL", kDefaultPatchHost},
                                         {"-local -a", kDefaultPatchHost},
                                         {" -local", kDefaultPatchHost}}) {
    SCOPED_TRACE("arguments '" + c.arguments + "'");
    socket = FakeSocket();
    launcher.arguments = c.arguments;
    Load();
    ASSERT_EQ(socket.remotes.size(), 1u);
    EXPECT_EQ(socket.remotes[0].host, c.host);
    EXPECT_EQ(socket.remotes[0].port, 6110);
  }
}

// After a second instance has ended the program, every handler and StartSession are called
// directly. None may connect, send, close, show a box, repaint or start a process, and the end
// code list keeps its single entry.
TEST_F(StartupTest, NothingRunsOnceTheProgramHasEnded) {
  launcher.another_instance = true;
  Load();
  form->Form_Load();
  form->OnSocketClose();
  form->OnSocketError(10061, "refused");
  form->Timeouter_Timer();
  form->SpeedCounter_Timer();
  form->Reconnecter_Timer();
  form->btnOK_Click();
  form->btnClose_Click();
  form->StartSession();
  Announce("x");
  EXPECT_EQ(launcher.end_codes.size(), 1u);
  EXPECT_TRUE(socket.remotes.empty());
  EXPECT_TRUE(socket.sent.empty());
  EXPECT_EQ(socket.closes, 0);
  EXPECT_TRUE(screen.boxes.empty());
  EXPECT_EQ(screen.invalidations, 0);
  EXPECT_TRUE(launcher.started.empty());
}

}  // namespace
}  // namespace tolvane::testing
