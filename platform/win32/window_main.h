#pragma once

#include <windows.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "app/window/window_state.h"
#include "platform/ports/screen.h"
#include "platform/win32/message_boxes_win32.h"
#include "platform/win32/window_canvas.h"

namespace tolvane {

// What the window's user can do; each handler runs on the UI thread.
struct MainWindowActions {
  std::function<void()> ok_click;
  std::function<void()> close_click;
  // A request to close the window (close box, system menu, Alt+F4); true cancels it.
  std::function<bool()> close_request;
};

// Form1's window: a fixed-size top-level window whose look is drawn from a WindowState through
// GdiCanvas, with PB1 and the two picture buttons as child windows. It is also the Screen port.
class Win32MainWindow final : public Screen {
 public:
  static constexpr wchar_t kClassName[] = L"TolvaneMainWindow";
  static constexpr int kOkButtonId = 1001;
  static constexpr int kCloseButtonId = 1002;
  static constexpr int kProgressBarId = 1003;

  // Creates the window and its children, hidden. `measurer` must outlive the window.
  Win32MainWindow(HINSTANCE instance, const GdiTextMeasurer& measurer);
  ~Win32MainWindow() override;
  Win32MainWindow(const Win32MainWindow&) = delete;
  Win32MainWindow& operator=(const Win32MainWindow&) = delete;

  HWND handle() const { return hwnd_; }
  void SetActions(MainWindowActions actions) { actions_ = std::move(actions); }
  // The state drawn from now on; it must outlive the window or be replaced first.
  void SetState(const WindowState* state);
  // Shows the window, centred on the screen, and paints it.
  void Show();

  // Screen.
  MessageBoxAnswer ShowMessageBox(const std::u16string& title, const std::u16string& text,
                                  MessageBoxKind kind) override;
  void Invalidate() override;
  // On standard error when there is one (a player's window has none).
  void Note(const std::string& line) override;

  // After each handled event: has what changed repainted, at once after a quiet spell and then at
  // most every few milliseconds while events keep coming.
  void RepaintIfDirty();

 private:
  static LRESULT CALLBACK MainProc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam);
  static LRESULT CALLBACK ProgressProc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam);
  static LRESULT CALLBACK ButtonProc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam);

  LRESULT OnMainMessage(UINT message, WPARAM wparam, LPARAM lparam);
  LRESULT OnButtonMessage(HWND button, UINT message, WPARAM wparam, LPARAM lparam);
  void PaintProgress(HWND hwnd);
  // Draws through `draw` into a memory bitmap of the window's client size, then copies it.
  void PaintBuffered(HWND hwnd, const std::function<void(GdiCanvas&)>& draw);
  void SyncChildren();
  void Click(HWND button);
  // Everything of the state that the main window draws on itself: the status picture and the
  // labels (PB1 and the buttons are child windows that paint themselves).
  struct MainLook {
    PictureId picture{};
    int left = 0;
    int top = 0;
    std::u16string speed;
    std::u16string remain;
    bool operator==(const MainLook&) const = default;
  };
  static MainLook MainLookOf(const WindowState& state);
  // Marks for repainting the windows whose picture changed since they were last painted.
  void MarkChanged();
  void OnRepaintTick();

  HINSTANCE instance_;
  const GdiTextMeasurer& measurer_;
  GdiPictures pictures_;
  Win32MessageBoxes boxes_;
  MainWindowActions actions_;
  const WindowState* state_ = nullptr;

  HCURSOR hand_ = nullptr;
  HICON big_icon_ = nullptr;
  HICON small_icon_ = nullptr;
  HWND hwnd_ = nullptr;
  HWND progress_ = nullptr;
  HWND ok_ = nullptr;
  HWND close_ = nullptr;
  HWND tooltips_ = nullptr;
  HWND pressed_ = nullptr;  // the button that holds the mouse between press and release

  // The state changed since the windows were last marked for repainting.
  bool dirty_ = false;
  // Marked and not yet painted: the paint to come draws the state as it is then.
  bool main_marked_ = false;
  bool bar_marked_ = false;
  // What the main window itself (without its children) showed at its last paint.
  std::optional<MainLook> main_painted_;
  std::uint64_t last_mark_ms_ = 0;
  bool repaint_timer_ = false;
};

}  // namespace tolvane
