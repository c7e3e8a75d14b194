#include "platform/posix/files_posix.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <vector>

#include "cipher/utf8.h"

namespace tolvane {
namespace {

constexpr std::int64_t kWritebackStep = 8 << 20;

FileFailure FailureOf(int error) {
  switch (error) {
    case EACCES:
    case EPERM:
    case EROFS:
      return FileFailure::kDenied;
    case ENOSPC:
    case EDQUOT:
      return FileFailure::kDiskFull;
    case EBUSY:
    case ETXTBSY:
      return FileFailure::kInUse;
    default:
      return FileFailure::kOther;
  }
}

FileResult LastError() {
  return FailureOf(errno);
}

}  // namespace

PosixWritableFile::PosixWritableFile(int fd) : fd_(fd) {
  // A resumed download's first bytes are on disk already, or another's business.
  const off_t end = lseek(fd_, 0, SEEK_END);
  end_ = writeback_to_ = writeback_from_ = end < 0 ? 0 : end;
}

PosixWritableFile::~PosixWritableFile() {
  Close();
}

FileResult PosixWritableFile::Append(std::string_view bytes) {
  if (fd_ < 0) return FileFailure::kOther;
  while (!bytes.empty()) {
    ssize_t written = write(fd_, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return LastError();  // ENOSPC, EIO, ...
    }
    bytes.remove_prefix(static_cast<std::size_t>(written));
    end_ += written;
  }
  if (end_ - writeback_to_ >= kWritebackStep) StartWriteback();
  return {};
}

void PosixWritableFile::StartWriteback() {
  // Failures only leave more for the flush, which reports them.
  sync_file_range(fd_, writeback_to_, end_ - writeback_to_, SYNC_FILE_RANGE_WRITE);
  // Dirty pages stay bounded to about two steps: wait for the step before this one.
  if (writeback_to_ > writeback_from_) {
    sync_file_range(
        fd_, writeback_from_, writeback_to_ - writeback_from_,
        SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER);
  }
  writeback_from_ = writeback_to_;
  writeback_to_ = end_;
}

FileResult PosixWritableFile::Flush() {
  if (fd_ < 0) return FileFailure::kOther;
  return fdatasync(fd_) == 0 ? FileResult() : LastError();
}

FileResult PosixWritableFile::Close() {
  if (fd_ < 0) return FileFailure::kOther;
  int fd = fd_;
  fd_ = -1;
  // Linux releases the descriptor even when close reports an error, so it is never retried.
  return close(fd) == 0 ? FileResult() : LastError();
}

namespace {

constexpr std::size_t kReadPiece = 1 << 20;

bool IsHiddenName(const std::string& name) {
  std::string::size_type slash = name.find_last_of('/');
  std::string::size_type start = slash == std::string::npos ? 0 : slash + 1;
  return start < name.size() && name[start] == '.';
}

// Windows' read-only attribute, as Wine maps it: nobody may write the file. The permission
// checks alone would not refuse the superuser.
bool IsReadOnly(const std::string& name) {
  struct stat info;
  return lstat(name.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
         (info.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0;
}

// Whether another program holds the file by a lock (see files_posix.h). The lock is only tried:
// a lock taken here is released with the descriptor at once.
bool IsHeld(const std::string& name) {
  int fd;
  do {
    fd = open(name.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return false;
  struct stat info;
  bool held = false;
  if (fstat(fd, &info) == 0 && S_ISREG(info.st_mode)) {
    int locked;
    do {
      locked = flock(fd, LOCK_EX | LOCK_NB);
    } while (locked != 0 && errno == EINTR);
    held = locked != 0 && errno == EWOULDBLOCK;
  }
  close(fd);
  return held;
}

}  // namespace

bool PosixFiles::IsOrdinaryFile(const std::string& name) {
  if (name.empty() || IsHiddenName(name)) return false;
  struct stat info;
  return stat(name.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

bool PosixFiles::ExistsAsFile(const std::string& name) {
  struct stat info;
  return !name.empty() && lstat(name.c_str(), &info) == 0 && !S_ISDIR(info.st_mode);
}

FileResult PosixFiles::Remove(const std::string& name) {
  if (IsReadOnly(name)) return FileFailure::kDenied;
  if (IsHeld(name)) return FileFailure::kInUse;
  return unlink(name.c_str()) == 0 ? FileResult() : LastError();
}

FileResult PosixFiles::Rename(const std::string& from, const std::string& to) {
  if (IsHeld(from)) return FileFailure::kInUse;
  if (renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return {};
  if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP) return LastError();
  // The file system cannot refuse atomically. A hard link fails on an existing target; where
  // links are unsupported too, check first (a narrow race, but the target is our own file).
  if (link(from.c_str(), to.c_str()) == 0) {
    if (unlink(from.c_str()) == 0) return {};
    const FileResult failed = LastError();
    unlink(to.c_str());
    return failed;
  }
  if (errno == EEXIST) return FileFailure::kOther;
  struct stat info;
  if (lstat(to.c_str(), &info) == 0) return FileFailure::kOther;
  if (errno != ENOENT) return LastError();
  return rename(from.c_str(), to.c_str()) == 0 ? FileResult() : LastError();
}

AppendOpening PosixFiles::OpenForAppend(const std::string& name) {
  if (IsReadOnly(name)) return {nullptr, FileFailure::kDenied};
  if (IsHeld(name)) return {nullptr, FileFailure::kInUse};
  int fd;
  do {
    fd = open(name.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return {nullptr, LastError()};
  return {std::make_unique<PosixWritableFile>(fd), {}};
}

std::optional<std::int64_t> PosixFiles::Size(const std::string& name) {
  struct stat info;
  if (stat(name.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
  return static_cast<std::int64_t>(info.st_size);
}

bool PosixFiles::ReadAll(const std::string& name,
                         const std::function<void(std::string_view)>& piece) {
  int fd;
  do {
    fd = open(name.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return false;
  std::vector<char> buffer(kReadPiece);
  bool ok = true;
  for (;;) {
    const ssize_t got = read(fd, buffer.data(), buffer.size());
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      ok = got == 0;
      break;
    }
    piece(std::string_view(buffer.data(), static_cast<std::size_t>(got)));
  }
  close(fd);
  return ok;
}

std::u16string PosixFiles::FolderName() {
  std::error_code failed;
  return Utf8ToUtf16(std::filesystem::current_path(failed).string());
}

std::u16string PosixFiles::DriveName() {
  std::error_code failed;
  std::filesystem::path at = std::filesystem::canonical(".", failed);
  if (failed) return FolderName();
  struct stat here;
  if (stat(at.c_str(), &here) != 0) return Utf8ToUtf16(at.string());
  // Up to the last folder on the same device: the root of its file system.
  while (at.has_relative_path()) {
    struct stat above;
    if (stat(at.parent_path().c_str(), &above) != 0 || above.st_dev != here.st_dev) break;
    at = at.parent_path();
  }
  return Utf8ToUtf16(at.string());
}

}  // namespace tolvane
