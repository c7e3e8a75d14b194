/*
 * Shows each kind of Win32 message box for real and answers it from a second thread. That thread
 * polls for a visible dialog with the expected title, notes which standard buttons are visible,
 * which focused button is the default, any icon and the static text, then posts a click. The main
 * thread blocks in Show until that click closes the box, joins the answerer and compares what was
 * seen and returned with the case.
 */
#include "platform/win32/message_boxes_win32.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

namespace tolvane {
namespace {

// Filled by the answering thread and read only after join; default_button stays 0 when no focused
// default button was found.
struct BoxSeen {
  bool found = false;
  std::wstring text;
  bool has_ok = false;
  bool has_yes = false;
  bool has_no = false;
  bool has_icon = false;
  int default_button = 0;
};

BOOL CALLBACK InspectChild(HWND child, LPARAM param) {
  auto* seen = reinterpret_cast<BoxSeen*>(param);
  wchar_t class_name[64] = {};
  GetClassNameW(child, class_name, 64);
  // Only visible static controls matter: the message text and the icon are both statics, told
  // apart by their style.
  if (_wcsicmp(class_name, L"Static") != 0 || !IsWindowVisible(child)) return TRUE;
  if ((GetWindowLongW(child, GWL_STYLE) & SS_TYPEMASK) == SS_ICON) {
    if (SendMessageW(child, STM_GETICON, 0, 0) != 0) seen->has_icon = true;
    return TRUE;
  }
  wchar_t text[512] = {};
  GetWindowTextW(child, text, 512);
  // An empty static is skipped so it cannot overwrite text already found.
  if (text[0] != L'\0') seen->text = text;
  return TRUE;
}

// Waits for the box titled `title` on another thread, reads it and presses `button`.
std::thread AnswerBox(const std::wstring& title, int button, BoxSeen* seen) {
  return std::thread([title, button, seen] {
    HWND box = nullptr;
    // Found once shown: before that its controls are still being set up.
    for (int i = 0; i < 200 && (box == nullptr || !IsWindowVisible(box)); ++i) {
      box = FindWindowW(L"#32770", title.c_str());
      Sleep(50);
    }
    if (box == nullptr) return;
    seen->found = true;
    auto shown = [box](int id) {
      const HWND button = GetDlgItem(box, id);
      return button != nullptr && IsWindowVisible(button);
    };
    seen->has_ok = shown(IDOK);
    seen->has_yes = shown(IDYES);
    seen->has_no = shown(IDNO);
    // The default button is the one drawn as default that holds the focus. The box may become
    // visible a moment before it takes the focus, so look for a while.
    for (int i = 0; i < 40 && seen->default_button == 0; ++i) {
      GUITHREADINFO gui{};
      gui.cbSize = sizeof(gui);
      if (GetGUIThreadInfo(GetWindowThreadProcessId(box, nullptr), &gui) && gui.hwndFocus &&
          (GetWindowLongW(gui.hwndFocus, GWL_STYLE) & BS_TYPEMASK) == BS_DEFPUSHBUTTON) {
        seen->default_button = GetDlgCtrlID(gui.hwndFocus);
      } else {
        Sleep(50);
      }
    }
    EnumChildWindows(box, &InspectChild, reinterpret_cast<LPARAM>(seen));
    // WM_COMMAND with BN_CLICKED acts as a press of that button, which ends the box and makes Show
    // return the matching answer.
    PostMessageW(box, WM_COMMAND, MAKEWPARAM(button, BN_CLICKED), 0);
  });
}

TEST(Win32MessageBoxesTest, ShowsEachKindAndReturnsTheAnswer) {
  const std::u16string usage = u"Usage:\r\nCopy this file\r\nLaunch the game";
  const std::u16string confirm =
      u"在未完成更新而進行遊戲的話，\r\n可能會使遊戲不穩定甚至強行終\r\n止遊戲。  確定要繼續嗎？";
  const struct {
    MessageBoxKind kind;
    std::u16string title;
    std::u16string text;
    int press;
    MessageBoxAnswer answer;
    bool yes_no;
    bool icon;
  } cases[] = {
      {MessageBoxKind::kOkPlain, u"Tolvane", usage, IDOK, MessageBoxAnswer::kOk, false, false},
      {MessageBoxKind::kYesNoInformation, u"確定進行遊戲", confirm, IDYES, MessageBoxAnswer::kYes,
       true, true},
      {MessageBoxKind::kYesNoInformation, u"確定進行遊戲", confirm, IDNO, MessageBoxAnswer::kNo,
       true, true},
      {MessageBoxKind::kOkCritical, u"Error", u"Overflow", IDOK, MessageBoxAnswer::kOk, false,
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.kind));
    Win32MessageBoxes boxes;
    BoxSeen seen;
    // Widened unit by unit, which keeps each UTF-16 unit intact because wchar_t is 16 bits on
    // Windows.
    const std::wstring title(c.title.begin(), c.title.end());
    std::thread answerer = AnswerBox(title, c.press, &seen);
    const MessageBoxAnswer answer = boxes.Show(c.title, c.text, c.kind);
    answerer.join();
    ASSERT_TRUE(seen.found);
    EXPECT_EQ(answer, c.answer);
    EXPECT_EQ(seen.text, std::wstring(c.text.begin(), c.text.end()));
    EXPECT_EQ(seen.has_yes, c.yes_no);
    EXPECT_EQ(seen.has_no, c.yes_no);
    EXPECT_EQ(seen.has_ok, !c.yes_no);
    EXPECT_EQ(seen.has_icon, c.icon);
    if (c.yes_no) {
      EXPECT_EQ(seen.default_button, IDYES);
    }
  }
}

}  // namespace
}  // namespace tolvane
