#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace tolvane {

// Why a file operation failed, in the kinds the session answers differently.
enum class FileFailure {
  kNone,
  kDenied,    // access denied: a read-only file, folder or medium, or no rights to write there
  kDiskFull,  // no space left on the drive (or the user's quota is used up)
  kInUse,     // another program holds the file: a sharing violation
  kOther,     // anything else: a missing file, an existing target, an input/output error
};

// The outcome of a file operation: true when it succeeded, else why it failed.
class FileResult {
 public:
  constexpr FileResult() = default;
  constexpr FileResult(FileFailure failure) : failure_(failure) {}  // NOLINT: a failure is one
  constexpr explicit operator bool() const { return failure_ == FileFailure::kNone; }
  constexpr FileFailure failure() const { return failure_; }
  constexpr bool operator==(const FileResult&) const = default;

 private:
  FileFailure failure_ = FileFailure::kNone;
};

// A file open for writing raw bytes at its end.
class WritableFile {
 public:
  virtual ~WritableFile() = default;  // closes, ignoring failures
  // Writes every byte or reports failure; a failed append may have written a part.
  virtual FileResult Append(std::string_view bytes) = 0;
  // Flushes the file's data to the disk.
  virtual FileResult Flush() = 0;
  virtual FileResult Close() = 0;
};

// A file opened for appending, or why it could not be.
struct AppendOpening {
  std::unique_ptr<WritableFile> file;
  FileResult result;
};

// The few file operations the session needs, on names relative to the current directory.
class Files {
 public:
  virtual ~Files() = default;
  // Present as an ordinary file: not a directory, not hidden, not a system file.
  virtual bool IsOrdinaryFile(const std::string& name) = 0;
  // Present as a file in any form, hidden and system files included; a directory is not a file.
  virtual bool ExistsAsFile(const std::string& name) = 0;
  // Fails for a read-only file, and for a file another program holds.
  virtual FileResult Remove(const std::string& name) = 0;
  // Fails when the target exists, and when another program holds the file.
  virtual FileResult Rename(const std::string& from, const std::string& to) = 0;
  // Opens without truncating (creating the file when missing); writes land at its end. Fails for a
  // read-only file.
  virtual AppendOpening OpenForAppend(const std::string& name) = 0;
  // The size in bytes, nothing when the file cannot be examined.
  virtual std::optional<std::int64_t> Size(const std::string& name) = 0;
  // Reads the file from its first byte to its end, handing the bytes over in pieces; false when
  // it cannot be opened or read to its end.
  virtual bool ReadAll(const std::string& name,
                       const std::function<void(std::string_view)>& piece) = 0;
  // For the player's eyes: the current folder's full name, and the drive it lies on ("D:\"; on
  // Linux the mount point).
  virtual std::u16string FolderName() = 0;
  virtual std::u16string DriveName() = 0;
};

}  // namespace tolvane
