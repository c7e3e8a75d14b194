#pragma once

#include <windows.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/ports/files.h"

namespace tolvane {

// An open file whose writes always land at its end (FILE_APPEND_DATA).
//
// Every few MiB a pool thread flushes what has been written so far, so that the disk works while
// the download runs and the final flush finds little left to do.
class Win32AppendFile final : public WritableFile {
 public:
  static constexpr std::int64_t kWritebackStep = 8 * 1024 * 1024;

  explicit Win32AppendFile(HANDLE handle) : handle_(handle) {}
  ~Win32AppendFile() override;
  Win32AppendFile(const Win32AppendFile&) = delete;
  Win32AppendFile& operator=(const Win32AppendFile&) = delete;

  FileResult Append(std::string_view bytes) override;
  FileResult Flush() override;
  FileResult Close() override;

 private:
  static void CALLBACK Writeback(PTP_CALLBACK_INSTANCE, PVOID self, PTP_WORK);
  void StartWriteback();
  void WaitForWriteback();

  HANDLE handle_;
  PTP_WORK writeback_ = nullptr;
  std::atomic<bool> writing_back_{false};
  std::int64_t appended_ = 0;
  std::int64_t writeback_at_ = 0;
};

// File operations on names in the ANSI code page, relative to the current directory.
class Win32Files final : public Files {
 public:
  bool IsOrdinaryFile(const std::string& name) override;
  // By the attributes: hidden and system files count, directories do not.
  bool ExistsAsFile(const std::string& name) override;
  FileResult Remove(const std::string& name) override;
  FileResult Rename(const std::string& from, const std::string& to) override;
  // Shares reading only: while it is open nobody else writes, deletes or renames the file.
  AppendOpening OpenForAppend(const std::string& name) override;
  // Also answers for a file that is open for writing elsewhere.
  std::optional<std::int64_t> Size(const std::string& name) override;
  bool ReadAll(const std::string& name,
               const std::function<void(std::string_view)>& piece) override;
  std::u16string FolderName() override;
  // The drive's root ("D:\"), or the share's for a network folder ("\\server\share\").
  std::u16string DriveName() override;
};

}  // namespace tolvane
