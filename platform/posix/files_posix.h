#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/ports/files.h"

namespace tolvane {

// A file open with O_APPEND: every write lands at the end, whatever else writes to it.
// Writeback starts while the download runs, a few MiB at a time, so that little is left for the
// flush at the end; it waits for the disk only when the disk falls a step behind.
class PosixWritableFile : public WritableFile {
 public:
  explicit PosixWritableFile(int fd);
  ~PosixWritableFile() override;
  PosixWritableFile(const PosixWritableFile&) = delete;
  PosixWritableFile& operator=(const PosixWritableFile&) = delete;

  FileResult Append(std::string_view bytes) override;
  // fdatasync: the bytes reach the disk, the timestamps may follow later.
  FileResult Flush() override;
  FileResult Close() override;

 private:
  void StartWriteback();

  int fd_;
  std::int64_t end_ = 0;             // bytes in the file
  std::int64_t writeback_to_ = 0;    // writeback has been started up to here
  std::int64_t writeback_from_ = 0;  // where the last started step began
};

// Files relative to the current directory. Linux has no hidden or system attribute; a name whose
// last part begins with a dot is hidden by convention and so does not count as an ordinary file.
// A file nobody may write is read-only as on Windows: it is neither removed nor opened, whoever
// asks, but it may be renamed.
//
// A file another program holds is in use as on Windows, where a running game's open patch can be
// neither removed, renamed nor written. Linux lets all three happen under an open file, so here a
// program holds a file by a lock on it (flock, shared or exclusive), and such a file is refused
// those three with kInUse. Programs that take no lock are not seen.
class PosixFiles : public Files {
 public:
  bool IsOrdinaryFile(const std::string& name) override;
  // Any entry that is not a directory, dot names and dangling symbolic links included: what
  // Windows would call a hidden or system file has no other form here.
  bool ExistsAsFile(const std::string& name) override;
  FileResult Remove(const std::string& name) override;
  // Never replaces an existing target, also on file systems without RENAME_NOREPLACE.
  FileResult Rename(const std::string& from, const std::string& to) override;
  AppendOpening OpenForAppend(const std::string& name) override;
  // Regular files only, as a directory has no size in bytes of its own.
  std::optional<std::int64_t> Size(const std::string& name) override;
  bool ReadAll(const std::string& name,
               const std::function<void(std::string_view)>& piece) override;
  std::u16string FolderName() override;
  // The mount point of the current folder's file system.
  std::u16string DriveName() override;
};

}  // namespace tolvane
