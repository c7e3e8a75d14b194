#pragma once

#include <windows.h>

#include <cstdint>
#include <functional>
#include <unordered_map>

namespace tolvane {

// A steady clock in milliseconds at the performance counter's resolution: GetTickCount64 moves in
// steps of the system tick (15.6 ms on Windows), longer than a round trip on a LAN.
std::int64_t SteadyMilliseconds();

// A hidden message-only window on the UI thread: the target of socket notifications, lookup
// results and timers. Each user gets a private message number or timer id with its handler.
class Win32MessageWindow {
 public:
  using MessageHandler = std::function<void(WPARAM, LPARAM)>;
  using TickHandler = std::function<void()>;

  Win32MessageWindow();
  ~Win32MessageWindow();
  Win32MessageWindow(const Win32MessageWindow&) = delete;
  Win32MessageWindow& operator=(const Win32MessageWindow&) = delete;

  HWND handle() const { return hwnd_; }

  // A message number in the WM_APP range that no other handler holds, 0 when none is free.
  // Numbers rotate, so a message still queued for a removed handler does not reach its successor.
  UINT AddHandler(MessageHandler handler);
  void RemoveHandler(UINT message);

  // A timer id for SetTimer on this window; WM_TIMER with that id calls the handler.
  UINT_PTR AddTimer(TickHandler handler);
  void RemoveTimer(UINT_PTR id);

 private:
  static LRESULT CALLBACK WindowProc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam);
  void Dispatch(UINT message, WPARAM wparam, LPARAM lparam);
  void Tick(UINT_PTR id);

  HWND hwnd_ = nullptr;
  UINT next_message_ = WM_APP;
  UINT_PTR next_timer_ = 1;
  std::unordered_map<UINT, MessageHandler> handlers_;
  std::unordered_map<UINT_PTR, TickHandler> timers_;
};

// The UI thread's message loop. Every event runs to its end before the next one is taken; a hook
// runs after each dispatched message (the window repaints there).
class Win32EventLoop {
 public:
  void SetAfterEvent(std::function<void()> hook) { after_event_ = std::move(hook); }

  // Runs until Stop (or a WM_QUIT from elsewhere); returns the exit code given to Stop.
  int Run();
  // Ends Run once the current handler returns. Call it on the UI thread.
  void Stop(int exit_code = 0);

  // Dispatches what is queued now, without waiting.
  void ProcessPending();
  // Dispatches events until `done` holds or timeout_ms passes; returns `done`'s final answer.
  // A WM_QUIT met here is left for the outer loop.
  bool RunUntil(const std::function<bool()>& done, std::uint32_t timeout_ms);

 private:
  // False on WM_QUIT, which is put back for the caller's loop.
  bool DispatchOne(const MSG& message);
  // Dispatches a due paint and timer tick even while posted messages keep coming.
  void GiveLowPriorityTurn();

  std::function<void()> after_event_;
  ULONGLONG next_low_priority_turn_ = 0;
};

}  // namespace tolvane
