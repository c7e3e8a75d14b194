#pragma once

#include <sys/types.h>

#include <cstdint>
#include <ctime>
#include <memory>
#include <optional>
#include <string>

namespace tolvane::patchd {

// One published version of the patch file, open for reading. Connections share it and keep it
// alive until they end, so renaming a new file over the path never disturbs them.
struct PatchFile {
  int fd = -1;
  std::int64_t size = 0;
  std::string id;
  // What tells two versions apart.
  dev_t device = 0;
  ino_t inode = 0;
  timespec modified{};
  timespec changed{};

  PatchFile() = default;
  PatchFile(const PatchFile&) = delete;
  PatchFile& operator=(const PatchFile&) = delete;
  ~PatchFile();
};

// The lower-case hex SHA-256 of the first `size` bytes of an open file; empty on a read error.
std::string HashFileContents(int fd, std::int64_t size);

class PatchFileSource {
 public:
  PatchFileSource(std::string path, std::optional<std::string> fixed_id)
      : path_(std::move(path)), fixed_id_(std::move(fixed_id)) {}

  // The version at the path now, opened (and hashed) again only when the path names a
  // different or modified file. When that fails the last good version is kept and `error` says
  // why; null only when no version ever loaded.
  std::shared_ptr<const PatchFile> Current(std::string& error);

 private:
  std::shared_ptr<const PatchFile> Load(std::string& error) const;

  std::string path_;
  std::optional<std::string> fixed_id_;
  std::shared_ptr<const PatchFile> current_;
};

}  // namespace tolvane::patchd
