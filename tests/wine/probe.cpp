// A helper the Wine tests run beside tolvane.exe: it finds the connector's window and message
// boxes, reads them and acts on them as a user would. Output is UTF-8, one fact per line.
//
//   probe window TIMEOUT_MS           wait for the main window; print its geometry, children and
//                                     the screen's DPI
//   probe click ok|close              click a picture button
//   probe close-request               send the window a close request
//   probe box TITLE TIMEOUT_MS [ok|yes|no]
//                                     wait for a message box; print its text and buttons, answer
//   probe gone TIMEOUT_MS             wait until no main window is left
#include <windows.h>
//
#include <shellapi.h>

#include <cstdio>
#include <cwchar>
#include <string>
#include <vector>

namespace {

// FindWindowW and GetDlgItem search by these values, so every command finds only a window that
// uses this class, title and these child ids.
constexpr wchar_t kMainClass[] = L"TolvaneMainWindow";
constexpr wchar_t kMainTitle[] = L"Tolvane";
constexpr int kOkButtonId = 1001;
constexpr int kCloseButtonId = 1002;
constexpr int kProgressBarId = 1003;

void Print(const std::wstring& line) {
  const std::wstring full = line + L"\n";
  // The first call, without a buffer, returns the UTF-8 length; because the size is passed
  // explicitly, no terminator is counted.
  const int size = WideCharToMultiByte(CP_UTF8, 0, full.c_str(), static_cast<int>(full.size()),
                                       nullptr, 0, nullptr, nullptr);
  std::string bytes(static_cast<std::size_t>(size), '\0');
  WideCharToMultiByte(CP_UTF8, 0, full.c_str(), static_cast<int>(full.size()), bytes.data(), size,
                      nullptr, nullptr);
  std::fwrite(bytes.data(), 1, bytes.size(), stdout);
  // Flushed at once, so a process reading the pipe sees each line as soon as it is printed.
  std::fflush(stdout);
}

// Line breaks are written as escapes, so a box's text stays on one output line.
std::wstring Escape(const std::wstring& text) {
  std::wstring out;
  for (wchar_t c : text) {
    if (c == L'\r') {
      out += L"\\r";
    } else if (c == L'\n') {
      out += L"\\n";
    } else {
      out += c;
    }
  }
  return out;
}

std::wstring RectText(const RECT& r) {
  // Printed as left, top, width and height.
  return std::to_wstring(r.left) + L" " + std::to_wstring(r.top) + L" " +
         std::to_wstring(r.right - r.left) + L" " + std::to_wstring(r.bottom - r.top);
}

HWND WaitFor(const wchar_t* class_name, const wchar_t* title, DWORD timeout_ms) {
  const DWORD start = GetTickCount();
  for (;;) {
    HWND found = FindWindowW(class_name, title);
    // A window that exists but is hidden does not count yet.
    if (found != nullptr && IsWindowVisible(found)) return found;
    // The unsigned difference stays correct across a tick-count wrap. Even a zero timeout gives
    // one search.
    if (GetTickCount() - start > timeout_ms) return nullptr;
    Sleep(50);
  }
}

int Window(DWORD timeout_ms) {
  HWND main = WaitFor(kMainClass, kMainTitle, timeout_ms);
  if (main == nullptr) {
    Print(L"window none");
    return 1;
  }
  RECT window{};
  GetWindowRect(main, &window);
  RECT client{};
  GetClientRect(main, &client);
  POINT origin{0, 0};
  ClientToScreen(main, &origin);
  // GetClientRect starts at 0,0, so the rect is moved to the client area's screen position.
  OffsetRect(&client, origin.x, origin.y);
  const LONG style = GetWindowLongW(main, GWL_STYLE);
  Print(L"window " + RectText(window));
  Print(L"client " + RectText(client));
  Print(L"screen " + std::to_wstring(GetSystemMetrics(SM_CXSCREEN)) + L" " +
        std::to_wstring(GetSystemMetrics(SM_CYSCREEN)));
  HDC screen = GetDC(nullptr);
  Print(L"dpi " + std::to_wstring(GetDeviceCaps(screen, LOGPIXELSY)));
  ReleaseDC(nullptr, screen);
  Print(L"style sysmenu=" + std::to_wstring((style & WS_SYSMENU) != 0) + L" minimize=" +
        std::to_wstring((style & WS_MINIMIZEBOX) != 0) + L" maximize=" +
        std::to_wstring((style & WS_MAXIMIZEBOX) != 0) + L" sizing=" +
        std::to_wstring((style & WS_THICKFRAME) != 0));
  const struct {
    const wchar_t* name;
    int id;
  } children[] = {{L"btnOK", kOkButtonId}, {L"btnClose", kCloseButtonId}, {L"PB1", kProgressBarId}};
  for (const auto& child : children) {
    HWND hwnd = GetDlgItem(main, child.id);
    if (hwnd == nullptr) {
      Print(std::wstring(L"child ") + child.name + L" missing");
      continue;
    }
    RECT place{};
    GetWindowRect(hwnd, &place);
    // Treats the RECT as two POINTs and maps them from screen to the main window's client
    // coordinates.
    MapWindowPoints(nullptr, main, reinterpret_cast<POINT*>(&place), 2);
    Print(std::wstring(L"child ") + child.name + L" " + RectText(place) + L" visible=" +
          std::to_wstring(IsWindowVisible(hwnd) != FALSE));
  }
  return 0;
}

int Click(const std::wstring& which) {
  HWND main = FindWindowW(kMainClass, kMainTitle);
  HWND button =
      main != nullptr ? GetDlgItem(main, which == L"ok" ? kOkButtonId : kCloseButtonId) : nullptr;
  if (button == nullptr) {
    Print(L"click none");
    return 1;
  }
  // A real press and release inside the button.
  PostMessageW(button, WM_LBUTTONDOWN, MK_LBUTTON, MAKELPARAM(5, 5));
  // Both messages are posted, so the probe returns without waiting for the click to be handled;
  // 5,5 is in the button's own client coordinates.
  PostMessageW(button, WM_LBUTTONUP, 0, MAKELPARAM(5, 5));
  Print(L"click posted");
  return 0;
}

int CloseRequest() {
  HWND main = FindWindowW(kMainClass, kMainTitle);
  if (main == nullptr) {
    Print(L"close-request none");
    return 1;
  }
  // SendMessage returns once the window has handled the request.
  SendMessageW(main, WM_SYSCOMMAND, SC_CLOSE, 0);
  SendMessageW(main, WM_CLOSE, 0, 0);
  // alive=1 means the window still exists after both requests have been handled.
  Print(std::wstring(L"close-request alive=") + (IsWindow(main) ? L"1" : L"0"));
  return 0;
}

// Filled by ReadChild while the message box's children are enumerated.
struct BoxContent {
  std::wstring text;
  bool icon = false;
};

BOOL CALLBACK ReadChild(HWND child, LPARAM param) {
  auto* content = reinterpret_cast<BoxContent*>(param);
  wchar_t class_name[64] = {};
  GetClassNameW(child, class_name, 64);
  // Only visible Static controls count; returning TRUE carries the enumeration on to the next
  // child.
  if (_wcsicmp(class_name, L"Static") != 0 || !IsWindowVisible(child)) return TRUE;
  // A Static control with an icon style only sets the icon flag, and only when it actually holds
  // an icon.
  if ((GetWindowLongW(child, GWL_STYLE) & SS_TYPEMASK) == SS_ICON) {
    if (SendMessageW(child, STM_GETICON, 0, 0) != 0) content->icon = true;
    return TRUE;
  }
  wchar_t text[1024] = {};
  GetWindowTextW(child, text, 1024);
  // A later non-empty text replaces an earlier one, so the last visible text control found wins;
  // longer texts are cut at 1023 characters.
  if (text[0] != L'\0') content->text = text;
  return TRUE;
}

int Box(const std::wstring& title, DWORD timeout_ms, const std::wstring& answer) {
  // #32770 is the window class of standard dialogs, which message boxes use.
  HWND box = WaitFor(L"#32770", title.c_str(), timeout_ms);
  if (box == nullptr) {
    Print(L"box none");
    return 1;
  }
  Sleep(200);  // let it finish drawing, for a screenshot taken next
  BoxContent content;
  EnumChildWindows(box, &ReadChild, reinterpret_cast<LPARAM>(&content));
  RECT place{};
  GetWindowRect(box, &place);
  Print(L"box " + RectText(place));
  Print(L"text " + Escape(content.text));
  std::wstring buttons;
  // The visible buttons are printed in this fixed order, whatever their order on screen.
  for (auto [id, name] : {std::pair{IDOK, L"ok"}, std::pair{IDYES, L"yes"}, std::pair{IDNO, L"no"},
                          std::pair{IDCANCEL, L"cancel"}}) {
    HWND button = GetDlgItem(box, id);
    if (button != nullptr && IsWindowVisible(button)) buttons += std::wstring(L" ") + name;
  }
  Print(L"buttons" + buttons);
  Print(std::wstring(L"icon ") + (content.icon ? L"1" : L"0"));
  // Only ok, yes and no are answered; cancel or any other word leaves the box open.
  const int id = answer == L"ok" ? IDOK : answer == L"yes" ? IDYES : answer == L"no" ? IDNO : 0;
  if (id != 0) {
    // The WM_COMMAND looks to the box as if the button had been clicked; posting it lets the probe
    // return before the box closes.
    PostMessageW(box, WM_COMMAND, MAKEWPARAM(id, BN_CLICKED), 0);
    Print(L"answered " + answer);
  }
  return 0;
}

int Gone(DWORD timeout_ms) {
  const DWORD start = GetTickCount();
  // Unlike WaitFor, this also counts a hidden window, so the command reports gone only when the
  // window no longer exists.
  while (FindWindowW(kMainClass, kMainTitle) != nullptr) {
    if (GetTickCount() - start > timeout_ms) {
      Print(L"gone 0");
      return 1;
    }
    Sleep(50);
  }
  Print(L"gone 1");
  return 0;
}

}  // namespace

int main() {
  // Geometry in the screen's own pixels, as a screenshot sees it, whatever the DPI.
  SetProcessDPIAware();
  int argc = 0;
  // The array lives in one block that LocalFree releases after the strings have been copied into
  // args.
  LPWSTR* argv = CommandLineToArgvW(GetCommandLineW(), &argc);
  std::vector<std::wstring> args(argv, argv + argc);
  LocalFree(argv);
  auto timeout = [&](std::size_t i) {
    // A missing timeout gives 5000 ms; a non-numeric one makes wcstoul return 0, so only one
    // search is made.
    return i < args.size() ? static_cast<DWORD>(std::wcstoul(args[i].c_str(), nullptr, 10)) : 5000;
  };
  // args[0] is the program itself, so the command is the first real argument.
  const std::wstring command = args.size() > 1 ? args[1] : L"";
  if (command == L"window") return Window(timeout(2));
  if (command == L"click" && args.size() > 2) return Click(args[2]);
  if (command == L"close-request") return CloseRequest();
  if (command == L"box" && args.size() > 2) {
    // The title is argument 2, the timeout argument 3 and the optional answer argument 4.
    return Box(args[2], timeout(3), args.size() > 4 ? args[4] : L"");
  }
  if (command == L"gone") return Gone(timeout(2));
  Print(L"usage: probe window|click|close-request|box|gone ...");
  // Exit code 2 marks a usage error, 1 a window or box not found, and 0 success.
  return 2;
}
