#include "platform/win32/files_win32.h"

#include <vector>

namespace tolvane {
namespace {

// Under Wine on Linux a write lands in the page cache in folios as large as the write; large ones
// come from the free memory a virtual machine hands back to its host, and the first touch of each
// of their pages then waits for the host. Measured there (1 GiB, 4 s after the last such file was
// deleted), 1 MiB writes cost about eight times the CPU of 256 KiB ones; from 512 KiB down the
// cost is flat. On Windows the slices cost nothing noticeable.
constexpr DWORD kLargestWrite = 256 * 1024;

FileFailure FailureOf(DWORD error) {
  switch (error) {
    case ERROR_ACCESS_DENIED:
    case ERROR_WRITE_PROTECT:
      return FileFailure::kDenied;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
      return FileFailure::kDiskFull;
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
    case ERROR_USER_MAPPED_FILE:
      return FileFailure::kInUse;
    default:
      return FileFailure::kOther;
  }
}

FileResult ResultOf(BOOL ok) {
  return ok ? FileResult() : FailureOf(GetLastError());
}

}  // namespace

Win32AppendFile::~Win32AppendFile() {
  Close();
}

FileResult Win32AppendFile::Append(std::string_view bytes) {
  if (handle_ == INVALID_HANDLE_VALUE) return FileFailure::kOther;
  while (!bytes.empty()) {
    const DWORD chunk =
        bytes.size() > kLargestWrite ? kLargestWrite : static_cast<DWORD>(bytes.size());
    DWORD written = 0;
    if (!WriteFile(handle_, bytes.data(), chunk, &written, nullptr)) return ResultOf(FALSE);
    // Nothing written and no error: only a full disk does that.
    if (written == 0) return FileFailure::kDiskFull;
    bytes.remove_prefix(written);
    appended_ += written;
  }
  if (appended_ - writeback_at_ >= kWritebackStep) StartWriteback();
  return {};
}

void Win32AppendFile::StartWriteback() {
  // One at a time: while the disk is behind, the next one covers more.
  if (writing_back_.load()) return;
  if (writeback_ == nullptr) {
    writeback_ = CreateThreadpoolWork(&Writeback, this, nullptr);
    if (writeback_ == nullptr) return;
  }
  writeback_at_ = appended_;
  writing_back_.store(true);
  SubmitThreadpoolWork(writeback_);
}

void CALLBACK Win32AppendFile::Writeback(PTP_CALLBACK_INSTANCE, PVOID self, PTP_WORK) {
  auto* file = static_cast<Win32AppendFile*>(self);
  // Failures only leave more for the final flush, which reports them.
  FlushFileBuffers(file->handle_);
  file->writing_back_.store(false);
}

void Win32AppendFile::WaitForWriteback() {
  if (writeback_ != nullptr) WaitForThreadpoolWorkCallbacks(writeback_, FALSE);
}

FileResult Win32AppendFile::Flush() {
  if (handle_ == INVALID_HANDLE_VALUE) return FileFailure::kOther;
  WaitForWriteback();
  return ResultOf(FlushFileBuffers(handle_));
}

FileResult Win32AppendFile::Close() {
  if (handle_ == INVALID_HANDLE_VALUE) return FileFailure::kOther;
  if (writeback_ != nullptr) {
    WaitForWriteback();
    CloseThreadpoolWork(writeback_);
    writeback_ = nullptr;
  }
  const FileResult closed = ResultOf(CloseHandle(handle_));
  handle_ = INVALID_HANDLE_VALUE;
  return closed;
}

bool Win32Files::IsOrdinaryFile(const std::string& name) {
  const DWORD attributes = GetFileAttributesA(name.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return false;
  return (attributes &
          (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM)) == 0;
}

bool Win32Files::ExistsAsFile(const std::string& name) {
  const DWORD attributes = GetFileAttributesA(name.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

FileResult Win32Files::Remove(const std::string& name) {
  return ResultOf(DeleteFileA(name.c_str()));
}

FileResult Win32Files::Rename(const std::string& from, const std::string& to) {
  // Without MOVEFILE_REPLACE_EXISTING an existing target makes the move fail.
  return ResultOf(MoveFileExA(from.c_str(), to.c_str(), 0));
}

AppendOpening Win32Files::OpenForAppend(const std::string& name) {
  // Windows itself refuses write access to a read-only file; Wine run by the superuser does not.
  const DWORD attributes = GetFileAttributesA(name.c_str());
  if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_READONLY) != 0) {
    return {nullptr, FileFailure::kDenied};
  }
  const HANDLE handle = CreateFileA(name.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ, nullptr,
                                    OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return {nullptr, ResultOf(FALSE)};
  return {std::make_unique<Win32AppendFile>(handle), {}};
}

std::optional<std::int64_t> Win32Files::Size(const std::string& name) {
  // No data access asked, and every sharing allowed, so an open download file can be measured.
  const HANDLE handle = CreateFileA(name.c_str(), FILE_READ_ATTRIBUTES,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                    OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return std::nullopt;
  LARGE_INTEGER size;
  const bool ok = GetFileSizeEx(handle, &size) != 0;
  CloseHandle(handle);
  if (!ok) return std::nullopt;
  return static_cast<std::int64_t>(size.QuadPart);
}

bool Win32Files::ReadAll(const std::string& name,
                         const std::function<void(std::string_view)>& piece) {
  const HANDLE handle = CreateFileA(name.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                    nullptr, OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return false;
  std::vector<char> buffer(1 << 20);
  bool ok = true;
  for (;;) {
    DWORD got = 0;
    if (!ReadFile(handle, buffer.data(), static_cast<DWORD>(buffer.size()), &got, nullptr)) {
      ok = false;
      break;
    }
    if (got == 0) break;
    piece(std::string_view(buffer.data(), got));
  }
  CloseHandle(handle);
  return ok;
}

std::u16string Win32Files::FolderName() {
  wchar_t folder[MAX_PATH + 1] = {};
  const DWORD length = GetCurrentDirectoryW(MAX_PATH + 1, folder);
  if (length == 0 || length > MAX_PATH) return {};
  return std::u16string(folder, folder + length);
}

std::u16string Win32Files::DriveName() {
  const std::u16string folder = FolderName();
  if (folder.size() >= 3 && folder[1] == u':') return folder.substr(0, 2) + u"\\";
  if (folder.starts_with(u"\\\\")) {
    // \\server\share\: the share is the drive.
    std::size_t end = folder.find(u'\\', 2);
    if (end != std::u16string::npos) end = folder.find(u'\\', end + 1);
    return (end == std::u16string::npos ? folder : folder.substr(0, end)) + u"\\";
  }
  return folder;
}

}  // namespace tolvane
