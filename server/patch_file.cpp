#include "server/patch_file.h"

#include <fcntl.h>
#include <openssl/evp.h>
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

std::string HashFileContents(int fd, std::int64_t size) {
  const std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(),
                                                                         EVP_MD_CTX_free);
  if (!context || EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1) return {};
  // Large reads: the digest, not the system calls, should be what a publish waits for.
  std::vector<char> buffer(1 << 20);
  for (std::int64_t offset = 0; offset < size;) {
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

std::shared_ptr<const PatchFile> PatchFileSource::Current(std::string& error) {
  error.clear();
  struct stat st {};
  if (current_ && ::stat(path_.c_str(), &st) == 0 && SameVersion(*current_, st)) return current_;
  if (auto loaded = Load(error)) current_ = std::move(loaded);
  return current_;
}

std::shared_ptr<const PatchFile> PatchFileSource::Load(std::string& error) const {
  auto file = std::make_shared<PatchFile>();
  file->fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
  if (file->fd < 0) {
    error = "cannot open " + path_ + ": " + std::strerror(errno);
    return nullptr;
  }
  // The version is what was opened, whatever the path names by now.
  struct stat st {};
  if (::fstat(file->fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    error = path_ + " is not a regular file";
    return nullptr;
  }
  // Clients count bytes in 32-bit signed integers.
  if (st.st_size > std::numeric_limits<std::int32_t>::max()) {
    error = path_ + " is larger than 2147483647 bytes";
    return nullptr;
  }
  file->size = st.st_size;
  file->device = st.st_dev;
  file->inode = st.st_ino;
  file->modified = st.st_mtim;
  file->changed = st.st_ctim;
  if (fixed_id_) {
    file->id = *fixed_id_;
  } else {
    file->id = HashFileContents(file->fd, file->size);
    if (file->id.empty()) {
      error = "cannot read " + path_ + ": " + std::strerror(errno);
      return nullptr;
    }
  }
  return file;
}

}  // namespace tolvane::patchd
