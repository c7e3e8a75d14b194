/*
 * Implements the test platform driver for Windows; FullDiskFile also covers running under Wine.
 * Each Win32Driver creates a uniquely named directory under the temp path and makes it current for
 * its life. On destruction it restores the previous directory and deletes the whole tree,
 * attributes and all. Every socket and timer it makes is bound to its message window, while
 * RunUntil pumps its Win32EventLoop. File kinds are marked by file attributes, and a held file is
 * open with a read-only share mode. The free functions find the probe beside the test binary and
 * run it with a 30-second limit, killing it if it runs longer.
 */
#include <windows.h>

#include <atomic>

#include "platform/win32/event_loop_win32.h"
#include "platform/win32/files_win32.h"
#include "platform/win32/launcher_win32.h"
#include "platform/win32/socket_win32.h"
#include "platform/win32/timer_win32.h"
#include "tests/ports/platform_driver.h"

namespace tolvane::port_contract {
namespace {

// Joins the process id, the tick count and a per-process counter, for example "4120-9876543-3".
// The pid keeps separate processes apart, and the counter keeps calls within the same tick apart.
// The counter is atomic so concurrent calls still get distinct values.
std::string UniqueSuffix() {
  static std::atomic<unsigned> counter{0};
  return std::to_string(GetCurrentProcessId()) + "-" + std::to_string(GetTickCount64()) + "-" +
         std::to_string(++counter);
}

// Removes a directory and everything in it, read-only and hidden files included.
void RemoveTree(const std::string& dir) {
  WIN32_FIND_DATAA found;
  const HANDLE search = FindFirstFileA((dir + "\\*").c_str(), &found);
  if (search != INVALID_HANDLE_VALUE) {
    do {
      const std::string name = found.cFileName;
      // Skipping these two entries keeps the recursion from walking into the directory itself or
      // its parent.
      if (name == "." || name == "..") continue;
      const std::string full = dir + "\\" + name;
      // Clearing the attributes first lets DeleteFileA remove read-only files, which it otherwise
      // refuses. found still holds the old attributes, so the directory test below is unaffected.
      SetFileAttributesA(full.c_str(), FILE_ATTRIBUTE_NORMAL);
      if (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
        RemoveTree(full);
      } else {
        DeleteFileA(full.c_str());
      }
    } while (FindNextFileA(search, &found));
    FindClose(search);
  }
  // Runs after the contents are gone, since only an empty directory can be removed. Failures here
  // are not reported.
  RemoveDirectoryA(dir.c_str());
}

class Win32Driver final : public PlatformDriver {
 public:
  // The unique suffix gives tests in parallel processes separate directories under the same temp
  // path.
  Win32Driver() {
    char previous[MAX_PATH];
    GetCurrentDirectoryA(MAX_PATH, previous);
    previous_ = previous;
    char temp[MAX_PATH];
    GetTempPathA(MAX_PATH, temp);
    dir_ = std::string(temp) + "tolvane-port-" + UniqueSuffix();
    CreateDirectoryA(dir_.c_str(), nullptr);
    SetCurrentDirectoryA(dir_.c_str());
  }
  // The directory is left first because Windows will not remove a directory that is a process's
  // current directory.
  ~Win32Driver() override {
    SetCurrentDirectoryA(previous_.c_str());
    RemoveTree(dir_);
  }

  bool RunUntil(const std::function<bool()>& done, std::chrono::milliseconds limit) override {
    // The limit is passed as 32-bit milliseconds; the 30-second default fits easily.
    return loop_.RunUntil(done, static_cast<std::uint32_t>(limit.count()));
  }
  std::unique_ptr<Socket> NewSocket() override { return std::make_unique<Win32Socket>(window_); }
  std::unique_ptr<Socket> NewSocketResolvingWith(AddressResolver resolver) override {
    return std::make_unique<Win32Socket>(window_, std::move(resolver));
  }
  std::unique_ptr<Timer> NewTimer(std::function<void()> tick) override {
    return std::make_unique<Win32Timer>(window_, std::move(tick));
  }
  std::unique_ptr<Files> NewFiles() override { return std::make_unique<Win32Files>(); }
  std::unique_ptr<Launcher> NewLauncher(const std::string& instance) override {
    return std::make_unique<Win32Launcher>(instance);
  }
  // Built with UniqueSuffix, so each call gives a new name, in the "Local\" session namespace used
  // for named kernel objects.
  std::string NewInstanceName() override { return "Local\\Tolvane.PortTest." + UniqueSuffix(); }

  std::optional<std::string> MakeFile(FileKind kind) override {
    switch (kind) {
      case FileKind::kPlain:
        return Put("plain.mpq", FILE_ATTRIBUTE_NORMAL);
      case FileKind::kReadOnly:
        return Put("readonly.mpq", FILE_ATTRIBUTE_READONLY);
      case FileKind::kHidden:
        return Put("hidden.mpq", FILE_ATTRIBUTE_HIDDEN);
      case FileKind::kSystem:
        // Windows has a system attribute, so here every FileKind yields a file.
        return Put("system.mpq", FILE_ATTRIBUTE_SYSTEM);
      case FileKind::kDirectory:
        CreateDirectoryA("folder.mpq", nullptr);
        return "folder.mpq";
    }
    return std::nullopt;
  }
  // Open for reading, sharing reading only, as the game opens its patch.
  std::shared_ptr<void> HoldFile(const std::string& name) override {
    struct Held {
      HANDLE handle = INVALID_HANDLE_VALUE;
      ~Held() {
        if (handle != INVALID_HANDLE_VALUE) CloseHandle(handle);
      }
    };
    auto held = std::make_shared<Held>();
    // The share mode allows only reading. Any other open that asks for write or delete access,
    // including a rename or removal, fails with a sharing violation until the handle is closed.
    held->handle = CreateFileA(name.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                               FILE_ATTRIBUTE_NORMAL, nullptr);
    if (held->handle == INVALID_HANDLE_VALUE) return nullptr;
    return held;
  }
  // Under Wine, Linux's /dev/full through the drive of the root.
  std::optional<std::string> FullDiskFile() override {
    constexpr char kFull[] = "Z:\\dev\\full";
    // Opening for append only probes whether the path exists and can be written. Where it cannot
    // be opened, as on native Windows, the disk-full case is skipped.
    const HANDLE probe = CreateFileA(kFull, FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                     nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (probe == INVALID_HANDLE_VALUE) return std::nullopt;
    CloseHandle(probe);
    return kFull;
  }
  int ConnectionRefusedCode() const override { return WSAECONNREFUSED; }

 private:
  // Creates the file, writes one byte "x" and closes it. The requested attributes are applied only
  // after the handle is closed.
  static std::string Put(const std::string& name, DWORD attributes) {
    const HANDLE file = CreateFileA(name.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                    FILE_ATTRIBUTE_NORMAL, nullptr);
    DWORD written = 0;
    WriteFile(file, "x", 1, &written, nullptr);
    CloseHandle(file);
    SetFileAttributesA(name.c_str(), attributes);
    return name;
  }

  // Members are built in declaration order and destroyed in reverse, so the window exists before
  // the loop and outlives it.
  Win32MessageWindow window_;
  Win32EventLoop loop_;
  std::string previous_;
  std::string dir_;
};

}  // namespace

std::vector<PlatformKind> PlatformKinds() {
  return {{"Win32", [] { return std::make_unique<Win32Driver>(); }}};
}

std::string ProbeProgram() {
  char path[MAX_PATH];
  const DWORD length = GetModuleFileNameA(nullptr, path, MAX_PATH);
  // The path is cut after its last separator and the probe's relative path is appended. For
  // example, C:\b\tests\files\t.exe gives C:\b\tests\files\..\ports\ports_probe.exe.
  std::string program(path, length);
  // Every test folder's programs sit beside this one's.
  return program.substr(0, program.find_last_of("\\/") + 1) + "..\\ports\\ports_probe.exe";
}

int RunProbe(const std::vector<std::string>& words) {
  // The program path is quoted so spaces in it stay one word; the test words are appended
  // unquoted.
  std::string command = "\"" + ProbeProgram() + "\"";
  for (const std::string& word : words) command += " " + word;  // the tests' words need no quotes
  STARTUPINFOA startup{};
  startup.cb = sizeof(startup);
  PROCESS_INFORMATION process{};
  // CreateProcessA may write into its command-line buffer, so it gets the string's mutable data().
  if (!CreateProcessA(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                      &startup, &process)) {
    return -1;
  }
  DWORD code = static_cast<DWORD>(-1);
  // Waits at most 30000 ms. On a timeout the probe is killed, code keeps its initial value, and
  // the cast turns it into -1.
  if (WaitForSingleObject(process.hProcess, 30000) == WAIT_OBJECT_0) {
    GetExitCodeProcess(process.hProcess, &code);
  } else {
    TerminateProcess(process.hProcess, 99);
  }
  // Both the thread handle and the process handle that CreateProcessA returned are closed,
  // whichever way the wait ended.
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
  return static_cast<int>(code);
}

// Unlike the POSIX version, no words from argv are passed on; only the instance name is.
std::unique_ptr<Launcher> ProcessLauncher(int, char**, const std::string& instance) {
  return std::make_unique<Win32Launcher>(instance);
}

}  // namespace tolvane::port_contract
