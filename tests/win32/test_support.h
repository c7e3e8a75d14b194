/*
 * Windows helpers for tests. A scratch directory becomes the current directory while it lives and
 * is deleted with its contents afterwards. Whole files are read and written in binary mode. Other
 * helpers give the test program's own folder and run a command line, waiting for its exit code.
 */
#pragma once

#include <windows.h>

#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>

namespace tolvane::testing {

// A fresh directory under the temporary folder, made current for the test's life.
class ScratchDirectory {
 public:
  ScratchDirectory() {
    char previous[MAX_PATH];
    GetCurrentDirectoryA(MAX_PATH, previous);
    previous_ = previous;
    char temp[MAX_PATH];
    GetTempPathA(MAX_PATH, temp);
    // The process id, the tick count and a per-process counter together keep two directories made
    // in the same millisecond apart.
    static unsigned counter = 0;
    path_ = std::string(temp) + "tolvane-" + std::to_string(GetCurrentProcessId()) + "-" +
            std::to_string(GetTickCount64()) + "-" + std::to_string(++counter);
    CreateDirectoryA(path_.c_str(), nullptr);
    SetCurrentDirectoryA(path_.c_str());
  }
  ~ScratchDirectory() {
    // The previous directory is restored first, because Windows will not remove a directory that
    // is a process's current directory.
    SetCurrentDirectoryA(previous_.c_str());
    RemoveTree(path_);
  }
  const std::string& path() const { return path_; }

 private:
  static void RemoveTree(const std::string& dir) {
    WIN32_FIND_DATAA found;
    const HANDLE search = FindFirstFileA((dir + "\\*").c_str(), &found);
    if (search != INVALID_HANDLE_VALUE) {
      do {
        const std::string name = found.cFileName;
        if (name == "." || name == "..") continue;
        const std::string full = dir + "\\" + name;
        // Attributes are reset first, since DeleteFileA refuses a read-only file.
        SetFileAttributesA(full.c_str(), FILE_ATTRIBUTE_NORMAL);
        if (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
          RemoveTree(full);
        } else {
          DeleteFileA(full.c_str());
        }
      } while (FindNextFileA(search, &found));
      FindClose(search);
    }
    RemoveDirectoryA(dir.c_str());
  }

  std::string previous_;
  std::string path_;
};

inline std::string ReadWholeFile(const std::string& name) {
  std::ifstream in(name, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void WriteWholeFile(const std::string& name, const std::string& bytes) {
  std::ofstream(name, std::ios::binary) << bytes;
}

// The folder of the running test program, with a trailing backslash.
inline std::string ProgramDirectory() {
  char path[MAX_PATH];
  const DWORD length = GetModuleFileNameA(nullptr, path, MAX_PATH);
  std::string dir(path, length);
  // With no separator, find_last_of gives npos, and npos + 1 wraps to 0, giving an empty string.
  return dir.substr(0, dir.find_last_of("\\/") + 1);
}

// Runs a command line to its end; the exit code, or -1 when it could not start or hung.
inline int RunAndWait(const std::string& command_line, DWORD timeout_ms = 30000) {
  // CreateProcessA takes the command line as a writable buffer, so a copy is passed.
  std::string buffer = command_line;
  STARTUPINFOA startup{};
  startup.cb = sizeof(startup);
  PROCESS_INFORMATION process{};
  if (!CreateProcessA(nullptr, buffer.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                      &startup, &process)) {
    return -1;
  }
  DWORD code = static_cast<DWORD>(-1);
  if (WaitForSingleObject(process.hProcess, timeout_ms) == WAIT_OBJECT_0) {
    GetExitCodeProcess(process.hProcess, &code);
  } else {
    // A process still running at the timeout is ended with code 99, but the function returns -1
    // because code was never read.
    TerminateProcess(process.hProcess, 99);
  }
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
  return static_cast<int>(code);
}

}  // namespace tolvane::testing
