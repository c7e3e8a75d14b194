/*
 * Keeps the version of the patch file that new connections are served, and replaces it when the
 * file or its signature file changes on disk. Check compares two stats against the current version
 * and the last attempt; when either differs it starts one worker thread that runs Load. The worker
 * stores its Result under mutex_ and writes the eventfd, and the loop's call to Collect joins the
 * worker and hands the Result to Adopt. Adopt decides whether the loaded version becomes current.
 * LoadNow runs the same Load and Adopt on the caller's thread, for start-up.
 */
#include "server/patch_file.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <limits>
#include <memory>
#include <vector>

#include "session/signed_identifier.h"

namespace tolvane::patchd {
namespace {

constexpr int kWorkerNice = 10;
// A signed identifier is under 200 characters; a first line longer than this is not one.
constexpr std::size_t kMostSignatureLine = 1024;

// timespec has no equality operator; both seconds and nanoseconds must match.
bool SameTime(const timespec& a, const timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

}  // namespace

// st_mtim and st_ctim carry nanoseconds where the file system keeps them, so two writes within one
// second still give different stamps.
FileStamp FileStamp::Of(const struct stat& st) {
  return {true, st.st_dev, st.st_ino, st.st_size, st.st_mtim, st.st_ctim};
}

FileStamp FileStamp::AtPath(const std::string& path) {
  struct stat st {};
  // An empty path (no signature file configured) and a failed stat both give the default stamp
  // with exists false, so two missing files compare equal.
  if (path.empty() || ::stat(path.c_str(), &st) != 0) return {};
  return Of(st);
}

bool FileStamp::operator==(const FileStamp& other) const {
  // A missing stamp equals only another missing one. The other fields are compared only when both
  // exist, and the change time also moves when a write is followed by resetting the modification
  // time.
  if (!exists || !other.exists) return exists == other.exists;
  return device == other.device && inode == other.inode && size == other.size &&
         SameTime(modified, other.modified) && SameTime(changed, other.changed);
}

PatchFile::~PatchFile() {
  if (fd >= 0) ::close(fd);
}

// pread at explicit offsets leaves the descriptor's own position untouched. On any failure the
// result is empty and Load reports errno.
std::string HashFileContents(int fd, std::int64_t size, const std::atomic<bool>* cancel) {
  const std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(),
                                                                        EVP_MD_CTX_free);
  if (!context || EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1) return {};
  // Large reads: the digest, not the system calls, should be what a publish waits for.
  std::vector<char> buffer(1 << 20);
  for (std::int64_t offset = 0; offset < size;) {
    // Checked before each read of up to 1 MiB, so setting the flag ends the hash within one read
    // rather than after the whole file.
    if (cancel && *cancel) return {};
    const auto want = static_cast<std::size_t>(
        std::min<std::int64_t>(static_cast<std::int64_t>(buffer.size()), size - offset));
    const ssize_t got = ::pread(fd, buffer.data(), want, offset);
    // EINTR retries the same offset; a read of 0 means the file ended before `size` bytes, which
    // also fails.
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
  // Each digest byte becomes two digits, high nibble first: byte 0xa7 gives "a7", so SHA-256's 32
  // bytes give 64 characters.
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  for (unsigned int i = 0; i < length; ++i) {
    hex += kHex[digest[i] >> 4];
    hex += kHex[digest[i] & 15];
  }
  return hex;
}

// Non-blocking, so Collect's read returns at once instead of waiting when the worker has not
// written yet.
PatchPublisher::PatchPublisher(PublisherSettings settings)
    : settings_(std::move(settings)), wake_fd_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}

// Setting stopping_ before the join makes a hash in progress return early, so destruction waits
// for at most one read, not a whole hash.
PatchPublisher::~PatchPublisher() {
  stopping_ = true;
  if (worker_.joinable()) worker_.join();
  if (wake_fd_ >= 0) ::close(wake_fd_);
}

// The stamps seen are recorded as tried, so the first Check afterwards finds no change and does
// not load the same version again, even when this load failed.
bool PatchPublisher::LoadNow(Outcome& outcome) {
  tried_ = FileStamp::AtPath(settings_.path);
  tried_signature_ = FileStamp::AtPath(settings_.signature_path);
  has_tried_ = true;
  outcome = Adopt(Load());
  return outcome.error.empty();
}

void PatchPublisher::Check() {
  // worker_ stays joinable until Collect joins it, so a change seen while a load runs is picked up
  // by the first Check after Collect.
  if (worker_.joinable()) return;  // one load at a time; the next Check sees any later change
  // A path with nothing at it has the empty stamp: one failed load until something is there.
  const FileStamp patch = FileStamp::AtPath(settings_.path);
  const FileStamp signature = FileStamp::AtPath(settings_.signature_path);
  // Nothing to do when the current version came from exactly these stamps; a rename over the path
  // changes the inode, so it is seen here.
  if (current_ && current_->stamp == patch && current_->signature_stamp == signature) return;
  // A failed or unannounced load is not repeated while both paths still show what it saw.
  if (has_tried_ && tried_ == patch && tried_signature_ == signature) return;
  tried_ = patch;
  tried_signature_ = signature;
  has_tried_ = true;
  // The worker hands over its Result under mutex_ before writing the eventfd, so the result is in
  // place by the time Collect can read the wake.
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
  // Reading an eventfd resets its counter to zero; before the worker writes, the read fails and
  // Collect returns an empty Outcome: no switch, no error.
  if (::read(wake_fd_, &count, sizeof count) != sizeof count || !worker_.joinable()) return {};
  worker_.join();
  Result loaded;
  {
    const std::lock_guard lock(mutex_);
    loaded = std::move(result_);
    // Leaves result_ holding no file, so the moved-from shared pointer keeps nothing open.
    result_ = {};
  }
  return Adopt(std::move(loaded));
}

PatchPublisher::Outcome PatchPublisher::Adopt(Result loaded) {
  Outcome outcome;
  if (!loaded.file) {
    outcome.error = std::move(loaded.error);
    return outcome;
  }
  const PatchFile& file = *loaded.file;
  const bool same_file = current_ && current_->stamp == file.stamp;
  // A mismatch is reported as a notice, but the file may still become current below under its hash
  // identifier.
  if (loaded.signature_mismatch) outcome.notice = "signature ignored: " + loaded.unsigned_reason;
  // A signature that names another file is most likely the next patch's, published first: the
  // file in place keeps the identifier it has.
  if (same_file && loaded.signature_mismatch && current_->signed_version) {
    outcome.notice += "; keeping version " + std::to_string(*current_->signed_version) +
                      " until the file it names is in place";
    return outcome;
  }
  // Same file and same identifier: nothing changed. Removing a signature changes the identifier
  // from the signed line to the hash, so that switches.
  if (same_file && current_->id == file.id) return outcome;
  if (settings_.require_signature && !file.signed_version) {
    outcome.notice = "not announcing " + settings_.path + " (" + std::to_string(file.size) +
                     " bytes, SHA-256 " + file.sha256 + "): " +
                     (loaded.unsigned_reason.empty() ? "no " + settings_.signature_path
                                                     : loaded.unsigned_reason) +
                     "; ";
    if (current_) {
      outcome.notice += "still serving version " + std::to_string(*current_->signed_version) +
                        ", id " + current_->id;
    } else {
      outcome.notice += "no signed patch yet: closing every client at once";
    }
    return outcome;
  }
  current_ = std::move(loaded.file);
  // hash_time_ is the time recorded for the hash, which is the earlier measurement when Load
  // reused last_hash_.
  published_ = std::chrono::system_clock::now();
  hash_time_ = loaded.hash_time;
  outcome.switched = true;
  return outcome;
}

PatchPublisher::Result PatchPublisher::Load() {
  Result result;
  const std::string& path = settings_.path;
  auto file = std::make_shared<PatchFile>();
  file->fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (file->fd < 0) {
    result.error = "cannot open " + path + ": " + std::strerror(errno);
    return result;
  }
  // The version is what was opened, whatever the path names by now.
  struct stat st {};
  // fstat on the open descriptor, not stat on the path, so the stamp describes the file that was
  // opened.
  if (::fstat(file->fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    result.error = path + " is not a regular file";
    return result;
  }
  // Clients count bytes in 32-bit signed integers.
  if (st.st_size > std::numeric_limits<std::int32_t>::max()) {
    result.error = path + " is larger than 2147483647 bytes";
    return result;
  }
  file->size = st.st_size;
  file->stamp = FileStamp::Of(st);
  // A fixed identifier skips both the hash and the signature check; sha256 stays empty.
  if (settings_.fixed_id) {
    file->id = *settings_.fixed_id;
    result.file = std::move(file);
    return result;
  }
  // Only the signature file changed: the same stamp reuses the previous digest instead of hashing
  // the file again.
  if (last_hash_.stamp.exists && last_hash_.stamp == file->stamp) {
    file->sha256 = last_hash_.sha256;
    result.hash_time = last_hash_.time;
  } else {
    const auto start = std::chrono::steady_clock::now();
    file->sha256 = HashFileContents(file->fd, file->size, &stopping_);
    result.hash_time = std::chrono::steady_clock::now() - start;
    if (file->sha256.empty()) {
      result.error = "cannot read " + path + ": " + std::strerror(errno);
      return result;
    }
    last_hash_ = {file->stamp, file->sha256, result.hash_time};
  }
  file->id = file->sha256;
  // RunServer sets signature_path only without --id, so a fixed identifier never reaches this
  // call.
  if (!settings_.signature_path.empty()) CheckSignature(*file, result);
  result.file = std::move(file);
  return result;
}

// Takes the signature file's first line as the identifier when it describes `file`.
void PatchPublisher::CheckSignature(PatchFile& file, Result& result) const {
  const std::string& path = settings_.signature_path;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    const int error = errno;
    // A missing signature file means unsigned: no reason, no mismatch, and signature_stamp stays
    // the missing stamp that AtPath gives, so Check sees no change.
    if (error == ENOENT) return;  // unsigned
    // Recording the stamp keeps Check from retrying an unreadable signature file until it changes.
    file.signature_stamp = FileStamp::AtPath(path);
    result.unsigned_reason = "cannot open " + path + ": " + std::strerror(error);
    result.signature_mismatch = true;
    return;
  }
  struct stat st {};
  // At most kMostSignatureLine bytes are read; anything after them is never looked at.
  std::string text(kMostSignatureLine, '\0');
  std::size_t got = 0;
  // When fstat fails nothing is read, and the empty text goes on to parsing.
  if (::fstat(fd, &st) == 0) {
    file.signature_stamp = FileStamp::Of(st);
    while (got < text.size()) {
      const ssize_t n = ::read(fd, text.data() + got, text.size() - got);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
  }
  ::close(fd);
  // Set up front so every early return below leaves the file unsigned; only a full match clears
  // it.
  result.signature_mismatch = true;
  text.resize(got);
  const std::size_t end = text.find('\n');
  // A full buffer with no newline is too long; a shorter file without a newline has npos here and
  // substr takes all of it.
  if (end == std::string::npos && got == kMostSignatureLine) {
    result.unsigned_reason = "the first line of " + path + " is too long for a signed identifier";
    return;
  }
  std::string line = text.substr(0, end);
  // Drops the carriage return of a CRLF line ending.
  if (line.ends_with('\r')) line.pop_back();
  const std::optional<SignedIdentifier> parsed = ParseSignedIdentifier(line);
  if (!parsed) {
    result.unsigned_reason = "the first line of " + path + " is not a signed identifier";
    return;
  }
  if (parsed->size != file.size) {
    result.unsigned_reason = path + " names " + std::to_string(parsed->size) + " bytes, " +
                             settings_.path + " has " + std::to_string(file.size);
    return;
  }
  // file.sha256 is lower-case hex, so the signed digest is compared in its hex form.
  if (HexSha256(parsed->sha256) != file.sha256) {
    result.unsigned_reason = path + " names SHA-256 " + HexSha256(parsed->sha256) + ", " +
                             settings_.path + " has " + file.sha256;
    return;
  }
  result.signature_mismatch = false;
  // The identifier is the whole signed line, without its line ending.
  file.id = std::move(line);
  file.signed_version = parsed->version;
}

}  // namespace tolvane::patchd
