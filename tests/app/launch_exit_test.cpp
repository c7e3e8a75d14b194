/*
 * Tests how the form starts the game and ends the program, each test replacing fakes before Load.
 * LaunchGame runs the game with the launcher's argument text appended after a space, closes the
 * socket and ends with code 0, or 1 if the start fails. OK asks a Yes/No question first and
 * launches only on Yes. Close keeps a partial download for the next start and ends with code 4.
 * The window's unload handler refuses every close.
 */
#include <gtest/gtest.h>

#include "tests/app/form1_fixture.h"

namespace tolvane::testing {
namespace {

using LaunchExitTest = Form1Test;

TEST_F(LaunchExitTest, TheGameGetsTheProgramsWholeArgumentText) {
  struct Case {
    std::string arguments, command;
  };
  // With empty arguments the command still ends in the space, so the argument text is appended
  // verbatim, double spaces included.
  for (const Case& c : std::vector<Case>{{"", "game.exe "},
                                         {"-local -a", "game.exe -local -a"},
                                         {"-w  -skiptobnet", "game.exe -w  -skiptobnet"}}) {
    SCOPED_TRACE(c.command);
    // The fakes are replaced before each Load so that starts, closes and end codes from the
    // previous case do not carry over.
    launcher = FakeLauncher();
    launcher.arguments = c.arguments;
    socket = FakeSocket();
    Load();
    form->LaunchGame();
    EXPECT_EQ(launcher.started, std::vector<std::string>{c.command});
    EXPECT_EQ(socket.closes, 1);
    EXPECT_EQ(launcher.end_codes, std::vector<int>{0});
  }
}

TEST_F(LaunchExitTest, AGameThatFailsToStartStillEndsTheProgramSilently) {
  launcher.start_result = false;
  Load();
  form->LaunchGame();
  EXPECT_EQ(launcher.started.size(), 1u);
  // A failed start changes only the exit code to 1; no message box is shown.
  EXPECT_EQ(launcher.end_codes, std::vector<int>{1});
  EXPECT_TRUE(screen.boxes.empty());
}

TEST_F(LaunchExitTest, OkAsksFirstAndOnlyYesStartsTheGame) {
  Load();
  form->btnOK_Click();  // the recording screen answers No
  ASSERT_EQ(screen.boxes.size(), 1u);
  // Title, text and box kind are compared exactly as shown to the player.
  EXPECT_EQ(screen.boxes[0].title, u"\u78ba\u5b9a\u9032\u884c\u904a\u6232");
  EXPECT_EQ(screen.boxes[0].text,
            u"\u5728\u672a\u5b8c\u6210\u66f4\u65b0\u800c\u9032\u884c\u904a\u6232\u7684\u8a71"
            u"\uff0c\r\n"
            u"\u53ef\u80fd\u6703\u4f7f\u904a\u6232\u4e0d\u7a69\u5b9a\u751a\u81f3\u5f37\u884c"
            u"\u7d42\r\n"
            u"\u6b62\u904a\u6232\u3002  \u78ba\u5b9a\u8981\u7e7c\u7e8c\u55ce\uff1f");
  EXPECT_EQ(screen.boxes[0].kind, MessageBoxKind::kYesNoInformation);
  EXPECT_FALSE(launcher.ended());
  EXPECT_TRUE(launcher.started.empty());
  EXPECT_EQ(socket.closes, 0);

  // With Yes queued, the second click takes the same path as LaunchGame with empty arguments.
  screen.answers.push_back(MessageBoxAnswer::kYes);
  form->btnOK_Click();
  EXPECT_EQ(launcher.started, std::vector<std::string>{"game.exe "});
  EXPECT_TRUE(launcher.ended());
}

TEST_F(LaunchExitTest, CloseInTheMiddleOfADownloadKeepsItForTheNextStart) {
  Load();
  Announce("p1");
  SendSize(100);
  socket.Arrive(PatchBytes(0, 40));
  ASSERT_EQ(files.OpenHandles("_Downloading.mpq"), 1);

  // Closing mid-download closes the file handle so the 40 bytes stay on disk, and status "1" stays
  // stored so the next start resumes from them.
  form->btnClose_Click();
  EXPECT_EQ(files.OpenHandles("_Downloading.mpq"), 0);
  EXPECT_EQ(files.Content("_Downloading.mpq"), PatchBytes(0, 40));
  EXPECT_EQ(Stored("PatchStatus"), "1");
  EXPECT_EQ(socket.closes, 1);
  EXPECT_TRUE(launcher.ended());
  EXPECT_TRUE(launcher.started.empty());
  EXPECT_TRUE(screen.boxes.empty());
}

TEST_F(LaunchExitTest, CloseWithoutADownloadJustEnds) {
  Load();
  form->btnClose_Click();
  // Code 4 tells a plain close apart from launches (0) and failed launches (1).
  EXPECT_EQ(launcher.end_codes, std::vector<int>{4});
  EXPECT_TRUE(screen.boxes.empty());
  EXPECT_FALSE(files.Exists("_Downloading.mpq"));
}

TEST_F(LaunchExitTest, TheWindowRefusesEveryCloseRequest) {
  Load();
  // A true result refuses the close: nothing ends and the socket stays open.
  EXPECT_TRUE(form->Form_Unload());
  EXPECT_FALSE(launcher.ended());
  EXPECT_EQ(socket.closes, 0);
}

}  // namespace
}  // namespace tolvane::testing
