#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace tolvane {

// A file open for writing raw bytes at its end.
class WritableFile {
 public:
  virtual ~WritableFile() = default;  // closes, ignoring failures
  // Writes every byte or reports failure; a failed append may have written a part.
  virtual bool Append(std::string_view bytes) = 0;
  // Flushes the file's data to the disk.
  virtual bool Flush() = 0;
  virtual bool Close() = 0;
};

// The few file operations the session needs, on names relative to the current directory.
class Files {
 public:
  virtual ~Files() = default;
  // Present as an ordinary file: not a directory, not hidden, not a system file.
  virtual bool IsOrdinaryFile(const std::string& name) = 0;
  // Present as a file in any form, hidden and system files included; a directory is not a file.
  virtual bool ExistsAsFile(const std::string& name) = 0;
  // Fails for a read-only file.
  virtual bool Remove(const std::string& name) = 0;
  // Fails when the target exists.
  virtual bool Rename(const std::string& from, const std::string& to) = 0;
  // Opens without truncating (creating the file when missing); writes land at its end. Fails for a
  // read-only file.
  virtual std::unique_ptr<WritableFile> OpenForAppend(const std::string& name) = 0;
  // The size in bytes, nothing when the file cannot be examined.
  virtual std::optional<std::int64_t> Size(const std::string& name) = 0;
  // Reads the file from its first byte to its end, handing the bytes over in pieces; false when
  // it cannot be opened or read to its end.
  virtual bool ReadAll(const std::string& name,
                       const std::function<void(std::string_view)>& piece) = 0;
};

}  // namespace tolvane
