/*
 * Provides the UI thread's event machinery. A hidden message-only window hands out WM_APP message
 * numbers and timer ids, each tied to a handler that WindowProc finds through the object pointer
 * stored in the window's user data. Win32EventLoop takes messages from the thread queue,
 * dispatches them and calls an after-event hook after each one. Run and RunUntil first give paints
 * and timer ticks a turn at most every 10 ms. A WM_QUIT met during a nested dispatch is posted
 * again, so the outermost Run still ends.
 */
#include "platform/win32/event_loop_win32.h"

#include <utility>

namespace tolvane {
namespace {

constexpr wchar_t kClassName[] = L"TolvaneMessageWindow";
// This is the last number of the WM_APP range for private messages.
constexpr UINT kLastAppMessage = 0xBFFF;
// Paints and timer ticks are made only when no posted message waits, so a socket that always has
// more to read would starve them; this often they get a turn of their own.
constexpr ULONGLONG kLowPriorityTurnMs = 10;

}  // namespace

std::int64_t SteadyMilliseconds() {
  static const std::int64_t frequency = [] {
    LARGE_INTEGER f;
    QueryPerformanceFrequency(&f);
    return static_cast<std::int64_t>(f.QuadPart);
  }();
  LARGE_INTEGER now;
  QueryPerformanceCounter(&now);
  const std::int64_t ticks = now.QuadPart;
  // Splitting into whole seconds and a remainder keeps ticks*1000 from overflowing. For example, a
  // frequency of 10,000,000 and 25,000,000 ticks give 2*1000 + 5,000,000*1000/10,000,000 = 2500.
  return ticks / frequency * 1000 + ticks % frequency * 1000 / frequency;
}

Win32MessageWindow::Win32MessageWindow() {
  // The class is registered once per process; if registration fails, CreateWindowExW fails too and
  // hwnd_ stays null.
  static const bool registered = [] {
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof(wc);
    wc.lpfnWndProc = &WindowProc;
    wc.hInstance = GetModuleHandleW(nullptr);
    wc.lpszClassName = kClassName;
    return RegisterClassExW(&wc) != 0;
  }();
  (void)registered;
  hwnd_ = CreateWindowExW(0, kClassName, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                          GetModuleHandleW(nullptr), nullptr);
  // Messages sent during creation find no owner yet and take the default path.
  if (hwnd_ != nullptr) SetWindowLongPtrW(hwnd_, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
}

Win32MessageWindow::~Win32MessageWindow() {
  if (hwnd_ != nullptr) {
    for (const auto& [id, handler] : timers_) KillTimer(hwnd_, id);
    // With the pointer cleared, any message sent during DestroyWindow takes the default path and
    // never reaches this half-destroyed object.
    SetWindowLongPtrW(hwnd_, GWLP_USERDATA, 0);
    DestroyWindow(hwnd_);
  }
}

UINT Win32MessageWindow::AddHandler(MessageHandler handler) {
  // WM_APP is 0x8000, so this is 16384 numbers, and the loop tries each of them at most once.
  constexpr UINT kCount = kLastAppMessage - WM_APP + 1;
  for (UINT tries = 0; tries < kCount; ++tries) {
    const UINT message = next_message_;
    // After 0xBFFF the count wraps back to WM_APP.
    next_message_ = message == kLastAppMessage ? WM_APP : message + 1;
    if (handlers_.find(message) == handlers_.end()) {
      handlers_.emplace(message, std::move(handler));
      return message;
    }
  }
  return 0;
}

void Win32MessageWindow::RemoveHandler(UINT message) {
  handlers_.erase(message);
}

UINT_PTR Win32MessageWindow::AddTimer(TickHandler handler) {
  while (next_timer_ == 0 || timers_.find(next_timer_) != timers_.end()) ++next_timer_;
  const UINT_PTR id = next_timer_++;
  timers_.emplace(id, std::move(handler));
  return id;
}

void Win32MessageWindow::RemoveTimer(UINT_PTR id) {
  // AddTimer does not start a timer, since its caller calls SetTimer; the timer is killed here
  // before the handler is forgotten.
  if (hwnd_ != nullptr) KillTimer(hwnd_, id);
  timers_.erase(id);
}

LRESULT CALLBACK Win32MessageWindow::WindowProc(HWND hwnd, UINT message, WPARAM wparam,
                                                LPARAM lparam) {
  // The pointer is null before the constructor stores it and after the destructor clears it.
  auto* self = reinterpret_cast<Win32MessageWindow*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
  if (self != nullptr) {
    if (message == WM_TIMER) {
      self->Tick(wparam);
      return 0;
    }
    if (message >= WM_APP && message <= kLastAppMessage) {
      self->Dispatch(message, wparam, lparam);
      return 0;
    }
  }
  return DefWindowProcW(hwnd, message, wparam, lparam);
}

void Win32MessageWindow::Dispatch(UINT message, WPARAM wparam, LPARAM lparam) {
  auto it = handlers_.find(message);
  if (it == handlers_.end()) return;
  // A copy: the handler may remove itself (or its owner) while it runs.
  MessageHandler handler = it->second;
  handler(wparam, lparam);
}

void Win32MessageWindow::Tick(UINT_PTR id) {
  auto it = timers_.find(id);
  if (it == timers_.end()) return;
  TickHandler handler = it->second;
  handler();
}

int Win32EventLoop::Run() {
  MSG message;
  for (;;) {
    GiveLowPriorityTurn();
    const BOOL got = GetMessageW(&message, nullptr, 0, 0);
    // WM_QUIT makes GetMessageW return 0, and its wParam carries the code given to
    // PostQuitMessage; -1 means the call failed.
    if (got == 0) return static_cast<int>(message.wParam);
    if (got == -1) return -1;
    TranslateMessage(&message);
    DispatchMessageW(&message);
    if (after_event_) after_event_();
  }
}

void Win32EventLoop::GiveLowPriorityTurn() {
  const ULONGLONG now = GetTickCount64();
  // Gives a turn at most once per kLowPriorityTurnMs, measured with GetTickCount64.
  if (now < next_low_priority_turn_) return;
  next_low_priority_turn_ = now + kLowPriorityTurnMs;
  MSG message;
  for (const UINT kind : {WM_PAINT, WM_TIMER}) {
    // A filtered peek takes a waiting paint or tick ahead of the posted messages queued before it.
    if (PeekMessageW(&message, nullptr, kind, kind, PM_REMOVE)) DispatchOne(message);
  }
}

void Win32EventLoop::Stop(int exit_code) {
  PostQuitMessage(exit_code);
}

bool Win32EventLoop::DispatchOne(const MSG& message) {
  if (message.message == WM_QUIT) {
    // Posting it again with the same code lets the enclosing Run see it and end.
    PostQuitMessage(static_cast<int>(message.wParam));
    return false;
  }
  TranslateMessage(&message);
  DispatchMessageW(&message);
  if (after_event_) after_event_();
  return true;
}

void Win32EventLoop::ProcessPending() {
  MSG message;
  while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
    if (!DispatchOne(message)) return;
  }
}

bool Win32EventLoop::RunUntil(const std::function<bool()>& done, std::uint32_t timeout_ms) {
  const ULONGLONG deadline = GetTickCount64() + timeout_ms;
  MSG message;
  while (!done()) {
    GiveLowPriorityTurn();
    // Checked again because the low-priority turn may have made `done` hold.
    if (done()) return true;
    if (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
      if (!DispatchOne(message)) return done();
      continue;
    }
    const ULONGLONG now = GetTickCount64();
    if (now >= deadline) return false;
    // Sleeps until any input arrives or the deadline passes; MWMO_INPUTAVAILABLE also wakes for
    // input that is already queued but was seen before.
    MsgWaitForMultipleObjectsEx(0, nullptr, static_cast<DWORD>(deadline - now), QS_ALLINPUT,
                                MWMO_INPUTAVAILABLE);
  }
  return true;
}

}  // namespace tolvane
