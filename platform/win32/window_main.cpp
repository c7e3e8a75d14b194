/*
 * Builds and drives the main window, the owner-drawn progress bar child and the two picture-button
 * children, all painted from the WindowState set by SetState. The three static window procedures
 * find the object through GWLP_USERDATA and forward to member handlers. Changes reported through
 * Invalidate only set a dirty flag. RepaintIfDirty, called after each event, turns that flag into
 * invalidations at most every 30 ms, and it skips the main window when the part it draws itself is
 * unchanged. Each paint goes through a memory bitmap and GdiCanvas, and button clicks and close
 * requests go to the MainWindowActions callbacks.
 */
#include "platform/win32/window_main.h"

#include <commctrl.h>

#include "app/window/layout.h"
#include "app/window/window_look.h"
#include "controls/pb.h"
#include "platform/win32/window_resources.h"

namespace tolvane {

namespace {

constexpr wchar_t kProgressClass[] = L"TolvaneProgressBar";
constexpr wchar_t kButtonClass[] = L"TolvanePictureButton";
constexpr DWORD kMainStyle = WS_OVERLAPPED | WS_CAPTION | WS_SYSMENU | WS_CLIPCHILDREN;
// While events keep coming, the window is repainted at most this often.
constexpr std::uint64_t kRepaintSpacingMs = 30;
constexpr UINT_PTR kRepaintTimer = 1;

// Copies each UTF-16 code unit into a wchar_t, which is also 16 bits on Windows.
std::wstring Wide(std::u16string_view text) {
  return std::wstring(text.begin(), text.end());
}

RECT PlaceOf(const Element& element) {
  const int left = TwipsToPixels(static_cast<float>(element.left));
  const int top = TwipsToPixels(static_cast<float>(element.top));
  // Width and height are converted on their own and added to the rounded corner, so a child keeps
  // its pixel size wherever it sits.
  return RECT{left, top, left + TwipsToPixels(static_cast<float>(element.width)),
              top + TwipsToPixels(static_cast<float>(element.height))};
}

void Register(HINSTANCE instance, const wchar_t* name, WNDPROC proc, HCURSOR cursor, HICON big,
              HICON small) {
  WNDCLASSEXW window_class{};
  window_class.cbSize = sizeof(window_class);
  window_class.lpfnWndProc = proc;
  window_class.hInstance = instance;
  // Classes given no cursor show the arrow; only the button class gets the hand.
  window_class.hCursor = cursor != nullptr ? cursor : LoadCursorW(nullptr, IDC_ARROW);
  window_class.hIcon = big;
  window_class.hIconSm = small;
  window_class.lpszClassName = name;
  RegisterClassExW(&window_class);
}

template <typename Owner>
Owner* OwnerOf(HWND hwnd, UINT message, LPARAM lparam) {
  // The owner pointer passed to CreateWindowExW is stored on WM_NCCREATE. Earlier messages find no
  // owner, so the procedures hand them to DefWindowProcW.
  if (message == WM_NCCREATE) {
    auto* create = reinterpret_cast<CREATESTRUCTW*>(lparam);
    SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(create->lpCreateParams));
  }
  return reinterpret_cast<Owner*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
}

HWND CreateChild(HINSTANCE instance, const wchar_t* class_name, HWND parent, const Element& element,
                 int id, bool visible, void* owner) {
  const RECT place = PlaceOf(element);
  return CreateWindowExW(0, class_name,
                         Wide(std::u16string(element.name.begin(), element.name.end())).c_str(),
                         WS_CHILD | (visible ? WS_VISIBLE : 0), place.left, place.top,
                         place.right - place.left, place.bottom - place.top, parent,
                         reinterpret_cast<HMENU>(static_cast<INT_PTR>(id)), instance, owner);
}

}  // namespace

Win32MainWindow::Win32MainWindow(HINSTANCE instance, const GdiTextMeasurer& measurer)
    : instance_(instance), measurer_(measurer), pictures_(instance) {
  hand_ = LoadCursorW(instance, MAKEINTRESOURCEW(IDC_HAND_POINTER));
  big_icon_ =
      static_cast<HICON>(LoadImageW(instance, MAKEINTRESOURCEW(IDI_TOLVANE), IMAGE_ICON,
                                    GetSystemMetrics(SM_CXICON), GetSystemMetrics(SM_CYICON), 0));
  small_icon_ = static_cast<HICON>(LoadImageW(instance, MAKEINTRESOURCEW(IDI_TOLVANE), IMAGE_ICON,
                                              GetSystemMetrics(SM_CXSMICON),
                                              GetSystemMetrics(SM_CYSMICON), 0));
  Register(instance, kClassName, &MainProc, nullptr, big_icon_, small_icon_);
  Register(instance, kProgressClass, &ProgressProc, nullptr, nullptr, nullptr);
  Register(instance, kButtonClass, &ButtonProc, hand_, nullptr, nullptr);

  // Fixed client size, the frame around it, centred on the screen.
  RECT frame{0, 0, TwipsToPixels(kClientWidth), TwipsToPixels(kClientHeight)};
  AdjustWindowRectEx(&frame, kMainStyle, FALSE, 0);
  const int width = frame.right - frame.left;
  const int height = frame.bottom - frame.top;
  const int x = (GetSystemMetrics(SM_CXSCREEN) - width) / 2;
  const int y = (GetSystemMetrics(SM_CYSCREEN) - height) / 2;
  // `this` becomes the creation parameter that OwnerOf stores. While CreateWindowExW runs, hwnd_
  // is still null, so MainProc passes those messages to DefWindowProcW.
  hwnd_ = CreateWindowExW(0, kClassName, Wide(kWindowTitle).c_str(), kMainStyle, x, y, width,
                          height, nullptr, nullptr, instance, this);
  if (hwnd_ == nullptr) return;
  // The message boxes are owned by this window.
  boxes_.SetOwner(hwnd_);

  // Creation order is the tab order: PB1, btnClose, btnOK.
  const Element& ok = GetElement("btnOK");
  const Element& close = GetElement("btnClose");
  progress_ = CreateChild(instance, kProgressClass, hwnd_, GetElement("PB1"), kProgressBarId,
                          GetElement("PB1").visible, this);
  close_ = CreateChild(instance, kButtonClass, hwnd_, close, kCloseButtonId, close.visible, this);
  ok_ = CreateChild(instance, kButtonClass, hwnd_, ok, kOkButtonId, ok.visible, this);

  tooltips_ = CreateWindowExW(WS_EX_TOPMOST, TOOLTIPS_CLASSW, nullptr,
                              WS_POPUP | TTS_ALWAYSTIP | TTS_NOPREFIX, CW_USEDEFAULT, CW_USEDEFAULT,
                              CW_USEDEFAULT, CW_USEDEFAULT, hwnd_, nullptr, instance, nullptr);
  // With TTF_IDISHWND the tool is the whole button window, and TTF_SUBCLASS lets the tooltip watch
  // the button's mouse messages itself.
  for (auto [button, element] : {std::pair{ok_, &ok}, std::pair{close_, &close}}) {
    if (tooltips_ == nullptr || button == nullptr) continue;
    std::wstring text = Wide(element->tooltip);
    TTTOOLINFOW tool{};
    tool.cbSize = sizeof(tool);
    tool.uFlags = TTF_IDISHWND | TTF_SUBCLASS;
    tool.hwnd = hwnd_;
    tool.uId = reinterpret_cast<UINT_PTR>(button);
    tool.lpszText = text.data();
    SendMessageW(tooltips_, TTM_ADDTOOLW, 0, reinterpret_cast<LPARAM>(&tool));
  }
}

// The tooltip is a popup owned by the main window, so it is destroyed first.
Win32MainWindow::~Win32MainWindow() {
  if (tooltips_ != nullptr) DestroyWindow(tooltips_);
  if (hwnd_ != nullptr) DestroyWindow(hwnd_);
  if (big_icon_ != nullptr) DestroyIcon(big_icon_);
  if (small_icon_ != nullptr) DestroyIcon(small_icon_);
}

void Win32MainWindow::SetState(const WindowState* state) {
  state_ = state;
  // Forgetting what was last painted makes the next mark repaint the main window whatever the new
  // state holds.
  main_painted_.reset();
  Invalidate();
}

void Win32MainWindow::Show() {
  SyncChildren();
  // Children are synced before showing so that the first paint already shows the right buttons.
  ShowWindow(hwnd_, SW_SHOWNORMAL);
  SetForegroundWindow(hwnd_);
  // RDW_UPDATENOW paints the window and its children before returning, instead of waiting for
  // queued WM_PAINT messages.
  RedrawWindow(hwnd_, nullptr, nullptr, RDW_UPDATENOW | RDW_ALLCHILDREN);
}

MessageBoxAnswer Win32MainWindow::ShowMessageBox(const std::u16string& title,
                                                 const std::u16string& text, MessageBoxKind kind) {
  return boxes_.Show(title, text, kind);
}

// Repainting the main window costs several times the bar's, and during a download only the bar
// changes between the label updates.
Win32MainWindow::MainLook Win32MainWindow::MainLookOf(const WindowState& state) {
  return MainLook{state.stapic.Picture, state.stapic.Left, state.stapic.Top, state.lbSpeed.Caption,
                  state.lbRemain.Caption};
}

void Win32MainWindow::Note(const std::string& line) {
  const HANDLE error = GetStdHandle(STD_ERROR_HANDLE);
  if (error == nullptr || error == INVALID_HANDLE_VALUE) return;
  // Each note is prefixed and ends with a newline.
  const std::string text = "tolvane: " + line + "\n";
  DWORD written = 0;
  WriteFile(error, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
}

void Win32MainWindow::Invalidate() {
  dirty_ = true;
  // Button visibility is applied at once, since it is not part of any paint; everything drawn
  // waits for RepaintIfDirty.
  SyncChildren();
}

// Every handled block changes the state, and each mark and paint is a call into the system (under
// Wine several, and a repaint of the main window some thirty), so the marks are spaced: at once
// after a quiet spell, else on a timer's tick that runs only while changes keep coming.
void Win32MainWindow::RepaintIfDirty() {
  if (!dirty_) return;
  // For example, with the last mark at 1000 ms, a change at 1040 is marked at once. A change at
  // 1010 starts the timer, whose tick at about 1040 marks it.
  if (GetTickCount64() - last_mark_ms_ >= kRepaintSpacingMs) {
    MarkChanged();
    return;
  }
  if (!repaint_timer_) {
    repaint_timer_ = SetTimer(hwnd_, kRepaintTimer, kRepaintSpacingMs, nullptr) != 0;
    // If no timer can be set, marking at once keeps changes from being lost.
    if (!repaint_timer_) MarkChanged();
  }
}

void Win32MainWindow::OnRepaintTick() {
  if (dirty_) {
    MarkChanged();
    return;
  }
  // A tick with nothing new stops the timer, so the next change after a quiet spell is marked at
  // once again.
  KillTimer(hwnd_, kRepaintTimer);
  repaint_timer_ = false;
}

void Win32MainWindow::MarkChanged() {
  dirty_ = false;
  last_mark_ms_ = GetTickCount64();
  // main_marked_ keeps a pending paint from being invalidated again, since that paint will draw
  // the latest state. The main window is skipped when its drawn look equals the last painted one,
  // which during a download leaves only the bar to repaint.
  if (!main_marked_ && (state_ == nullptr || main_painted_ != MainLookOf(*state_))) {
    main_marked_ = true;
    InvalidateRect(hwnd_, nullptr, FALSE);
  }
  // A hidden bar is not invalidated.
  if (!bar_marked_ && IsWindowVisible(progress_)) {
    bar_marked_ = true;
    InvalidateRect(progress_, nullptr, FALSE);
  }
}

void Win32MainWindow::SyncChildren() {
  if (state_ == nullptr) return;
  for (auto [button, visible] :
       {std::pair{ok_, state_->btnOK.Visible}, std::pair{close_, state_->btnClose.Visible}}) {
    // ShowWindow is called only when visibility differs; SW_SHOWNA shows a button without
    // activating it, so focus stays where it is.
    if (button != nullptr && (IsWindowVisible(button) != FALSE) != visible) {
      ShowWindow(button, visible ? SW_SHOWNA : SW_HIDE);
    }
  }
}

void Win32MainWindow::PaintBuffered(HWND hwnd, const std::function<void(GdiCanvas&)>& draw) {
  PAINTSTRUCT paint{};
  HDC dc = BeginPaint(hwnd, &paint);
  RECT client{};
  GetClientRect(hwnd, &client);
  HDC memory = CreateCompatibleDC(dc);
  // The bitmap matches the client size, and drawing into it first means the window changes in one
  // copy.
  HBITMAP bitmap = CreateCompatibleBitmap(dc, client.right, client.bottom);
  if (memory != nullptr && bitmap != nullptr) {
    HGDIOBJ old = SelectObject(memory, bitmap);
    {
      GdiCanvas canvas(memory, pictures_, measurer_);
      draw(canvas);
    }
    BitBlt(dc, 0, 0, client.right, client.bottom, memory, 0, 0, SRCCOPY);
    SelectObject(memory, old);
  }
  if (bitmap != nullptr) DeleteObject(bitmap);
  if (memory != nullptr) DeleteDC(memory);
  // EndPaint runs even when the buffer could not be made, so the update region is still validated
  // and WM_PAINT does not repeat.
  EndPaint(hwnd, &paint);
}

void Win32MainWindow::Click(HWND button) {
  // Clicks on hidden buttons, or while the main window is disabled, do nothing.
  if (!IsWindowVisible(button) || !IsWindowEnabled(hwnd_)) return;
  if (button == ok_ && actions_.ok_click) actions_.ok_click();
  if (button == close_ && actions_.close_click) actions_.close_click();
}

LRESULT Win32MainWindow::OnMainMessage(UINT message, WPARAM wparam, LPARAM lparam) {
  switch (message) {
    case WM_ERASEBKGND:
      return 1;  // the paint covers everything
    case WM_PAINT:
      main_marked_ = false;
      // The look is recorded before drawing, from the same state that is drawn, so MarkChanged
      // compares against what is actually on screen.
      main_painted_ = state_ != nullptr ? std::optional(MainLookOf(*state_)) : std::nullopt;
      PaintBuffered(hwnd_, [this](GdiCanvas& canvas) {
        if (state_ == nullptr) {
          canvas.FillRect(Rect{0, 0, kClientWidth, kClientHeight}, kWindowBackColour);
        } else {
          DrawWindow(*state_, canvas, WindowParts::kWithoutChildWindows);
        }
      });
      return 0;
    case WM_TIMER:
      if (wparam == kRepaintTimer) {
        OnRepaintTick();
        return 0;
      }
      break;
    case WM_CLOSE:
      // Every close request goes to the window logic, which refuses it.
      if (actions_.close_request && actions_.close_request()) return 0;
      DestroyWindow(hwnd_);
      return 0;
    case WM_DESTROY:
      if (hwnd_ != nullptr) PostQuitMessage(0);
      return 0;
    case WM_SYSCOMMAND: {
      // The low four bits of a system command are used by the system, so they are masked off
      // before comparing.
      const WPARAM command = wparam & 0xFFF0;
      // Sizing, minimizing and maximizing are refused, which keeps the window at its fixed layout
      // size.
      if (command == SC_SIZE || command == SC_MINIMIZE || command == SC_MAXIMIZE) return 0;
      break;
    }
    default:
      break;
  }
  return DefWindowProcW(hwnd_, message, wparam, lparam);
}

LRESULT Win32MainWindow::OnButtonMessage(HWND button, UINT message, WPARAM wparam, LPARAM lparam) {
  switch (message) {
    case WM_ERASEBKGND:
      return 1;
    case WM_PAINT: {
      // Any button that is not OK is taken to be Close; both elements carry a picture.
      const PictureId tile = *GetElement(button == ok_ ? "btnOK" : "btnClose").picture;
      PaintBuffered(button, [tile](GdiCanvas& canvas) { DrawButtonTile(tile, canvas, 0, 0); });
      return 0;
    }
    case WM_LBUTTONDOWN:
      pressed_ = button;
      // Capturing the mouse means the release arrives here even if the pointer has left the
      // button.
      SetCapture(button);
      return 0;
    case WM_LBUTTONUP: {
      if (pressed_ != button) return 0;
      pressed_ = nullptr;
      ReleaseCapture();
      RECT client{};
      GetClientRect(button, &client);
      // The coordinates are read as signed shorts, because under capture a release left of or
      // above the button gives negative values. The click fires only when the release is inside
      // the button.
      const POINT at{static_cast<short>(LOWORD(lparam)), static_cast<short>(HIWORD(lparam))};
      if (PtInRect(&client, at)) Click(button);
      return 0;
    }
    case WM_CAPTURECHANGED:
      // lparam is the window gaining capture; losing capture to any other window cancels the
      // press.
      if (reinterpret_cast<HWND>(lparam) != button) pressed_ = nullptr;
      return 0;
    case BM_CLICK:
      // The programmatic click that accessibility and automation tools send to buttons.
      Click(button);
      return 0;
    default:
      break;
  }
  return DefWindowProcW(button, message, wparam, lparam);
}

void Win32MainWindow::PaintProgress(HWND hwnd) {
  // Cleared before painting, so a change made after this paint can mark the bar again.
  bar_marked_ = false;
  PaintBuffered(hwnd, [this](GdiCanvas& canvas) {
    if (state_ != nullptr) DrawPB(state_->PB1, canvas, 0, 0);
  });
}

LRESULT CALLBACK Win32MainWindow::MainProc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
  Win32MainWindow* self = OwnerOf<Win32MainWindow>(hwnd, message, lparam);
  if (self == nullptr || self->hwnd_ == nullptr) {
    return DefWindowProcW(hwnd, message, wparam, lparam);
  }
  return self->OnMainMessage(message, wparam, lparam);
}

LRESULT CALLBACK Win32MainWindow::ProgressProc(HWND hwnd, UINT message, WPARAM wparam,
                                               LPARAM lparam) {
  Win32MainWindow* self = OwnerOf<Win32MainWindow>(hwnd, message, lparam);
  // Without an owner, WM_PAINT falls through to DefWindowProcW.
  if (self != nullptr && message == WM_PAINT) {
    self->PaintProgress(hwnd);
    return 0;
  }
  if (message == WM_ERASEBKGND) return 1;
  return DefWindowProcW(hwnd, message, wparam, lparam);
}

LRESULT CALLBACK Win32MainWindow::ButtonProc(HWND hwnd, UINT message, WPARAM wparam,
                                             LPARAM lparam) {
  Win32MainWindow* self = OwnerOf<Win32MainWindow>(hwnd, message, lparam);
  if (self == nullptr) return DefWindowProcW(hwnd, message, wparam, lparam);
  return self->OnButtonMessage(hwnd, message, wparam, lparam);
}

}  // namespace tolvane
