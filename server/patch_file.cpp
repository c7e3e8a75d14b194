#include "server/patch_file.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <memory>
#include <vector>

namespace tolvane::patchd {
namespace {

constexpr int kWorkerNice = 10;

bool SameTime(const timespec& a, const timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

bool SameVersion(const PatchFile& file, const struct stat& st) {
  return file.device == st.st_dev && file.inode == st.st_ino && file.size == st.st_size &&
         SameTime(file.modified, st.st_mtim) && SameTime(file.changed, st.st_ctim);
}

}  // namespace

PatchFile::~PatchFile() {
  if (fd >= 0) ::close(fd);
}

std::string HashFileContents(int fd, std::int64_t size, const std::atomic<bool>* cancel) {
  const std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(),
                                                                        EVP_MD_CTX_free);
  if (!context || EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1) return {};
  // Large reads: the digest, not the system calls, should be what a publish waits for.
  std::vector<char> buffer(1 << 20);
  for (std::int64_t offset = 0; offset < size;) {
    if (cancel && *cancel) return {};
    const auto want = static_cast<std::size_t>(
        std::min<std::int64_t>(static_cast<std::int64_t>(buffer.size()), size - offset));
    const ssize_t got = ::pread(fd, buffer.data(), want, offset);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return {};
    if (EVP_DigestUpdate(context.get(), buffer.data(), static_cast<std::size_t>(got)) != 1) {
      return {};
    }
    offset += got;
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(context.get(), digest, &length) != 1) return {};
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  for (unsigned int i = 0; i < length; ++i) {
    hex += kHex[digest[i] >> 4];
    hex += kHex[digest[i] & 15];
  }
  return hex;
}

PatchPublisher::PatchPublisher(std::string path, std::optional<std::string> fixed_id)
    : path_(std::move(path)),
      fixed_id_(std::move(fixed_id)),
      wake_fd_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}

PatchPublisher::~PatchPublisher() {
  stopping_ = true;
  if (worker_.joinable()) worker_.join();
  if (wake_fd_ >= 0) ::close(wake_fd_);
}

bool PatchPublisher::LoadNow(std::string& error) {
  Result loaded = Load();
  error = loaded.error;
  if (!loaded.file) return false;
  current_ = std::move(loaded.file);
  published_ = std::chrono::system_clock::now();
  hash_time_ = loaded.hash_time;
  return true;
}

void PatchPublisher::Check() {
  if (worker_.joinable()) return;  // one load at a time; the next Check sees any later change
  struct stat st {};
  if (::stat(path_.c_str(), &st) != 0) {
    std::memset(&st, 0, sizeof st);  // gone for now: one failure until it is back
  }
  if (current_ && SameVersion(*current_, st)) return;
  if (has_failed_ && st.st_dev == failed_.st_dev && st.st_ino == failed_.st_ino &&
      st.st_size == failed_.st_size && SameTime(st.st_mtim, failed_.st_mtim) &&
      SameTime(st.st_ctim, failed_.st_ctim)) {
    return;
  }
  failed_ = st;
  worker_ = std::thread([this] {
    // Below the event loop's priority: on a busy machine the hash waits, not the downloads.
    ::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), kWorkerNice);
    Result loaded = Load();
    {
      const std::lock_guard lock(mutex_);
      result_ = std::move(loaded);
    }
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t written = ::write(wake_fd_, &one, sizeof one);
  });
}

PatchPublisher::Outcome PatchPublisher::Collect() {
  std::uint64_t count = 0;
  if (::read(wake_fd_, &count, sizeof count) != sizeof count || !worker_.joinable()) return {};
  worker_.join();
  Result loaded;
  {
    const std::lock_guard lock(mutex_);
    loaded = std::move(result_);
    result_ = {};
  }
  Outcome outcome;
  if (!loaded.file) {
    has_failed_ = true;
    outcome.error = std::move(loaded.error);
    return outcome;
  }
  has_failed_ = false;
  current_ = std::move(loaded.file);
  published_ = std::chrono::system_clock::now();
  hash_time_ = loaded.hash_time;
  outcome.switched = true;
  return outcome;
}

PatchPublisher::Result PatchPublisher::Load() const {
  Result result;
  auto file = std::make_shared<PatchFile>();
  file->fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
  if (file->fd < 0) {
    result.error = "cannot open " + path_ + ": " + std::strerror(errno);
    return result;
  }
  // The version is what was opened, whatever the path names by now.
  struct stat st {};
  if (::fstat(file->fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    result.error = path_ + " is not a regular file";
    return result;
  }
  // Clients count bytes in 32-bit signed integers.
  if (st.st_size > std::numeric_limits<std::int32_t>::max()) {
    result.error = path_ + " is larger than 2147483647 bytes";
    return result;
  }
  file->size = st.st_size;
  file->device = st.st_dev;
  file->inode = st.st_ino;
  file->modified = st.st_mtim;
  file->changed = st.st_ctim;
  if (fixed_id_) {
    file->id = *fixed_id_;
  } else {
    const auto start = std::chrono::steady_clock::now();
    file->id = HashFileContents(file->fd, file->size, &stopping_);
    result.hash_time = std::chrono::steady_clock::now() - start;
    if (file->id.empty()) {
      result.error = "cannot read " + path_ + ": " + std::strerror(errno);
      return result;
    }
  }
  result.file = std::move(file);
  return result;
}

}  // namespace tolvane::patchd
