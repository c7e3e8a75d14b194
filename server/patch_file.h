#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace tolvane::patchd {

// What tells two versions of a file at a path apart (a rename over it, a write into it).
struct FileStamp {
  bool exists = false;
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  timespec modified{};
  timespec changed{};

  static FileStamp Of(const struct stat& st);
  // Not `exists` when nothing is at the path.
  static FileStamp AtPath(const std::string& path);
  bool operator==(const FileStamp& other) const;
};

// One published version of the patch file, open for reading. Connections share it and keep it
// alive until they end, so renaming a new file over the path never disturbs them.
struct PatchFile {
  int fd = -1;
  std::int64_t size = 0;
  std::string id;
  std::string sha256;                           // lower-case hex; empty with a fixed --id
  std::optional<std::uint64_t> signed_version;  // `id` is the signed identifier of its .sig
  FileStamp stamp;
  FileStamp signature_stamp;  // of the signature file it was checked against

  PatchFile() = default;
  PatchFile(const PatchFile&) = delete;
  PatchFile& operator=(const PatchFile&) = delete;
  ~PatchFile();
};

// The lower-case hex SHA-256 of the first `size` bytes of an open file; empty on a read error
// or once `cancel` is set.
std::string HashFileContents(int fd, std::int64_t size, const std::atomic<bool>* cancel = nullptr);

struct PublisherSettings {
  std::string path;
  std::optional<std::string> fixed_id;
  // The signature file whose first line, when it names the file's size and SHA-256, is the
  // identifier; empty: none is looked for.
  std::string signature_path;
  // A file without a matching signature is never current.
  bool require_signature = false;
};

// The version of the patch file that new connections get. A new version at the path, or a new
// signature file, is opened and hashed on a worker thread, so publishing a large file never
// holds up the caller's thread; until it is ready, the previous version stays current.
class PatchPublisher {
 public:
  explicit PatchPublisher(PublisherSettings settings);
  ~PatchPublisher();
  PatchPublisher(const PatchPublisher&) = delete;
  PatchPublisher& operator=(const PatchPublisher&) = delete;

  struct Outcome {
    bool switched = false;  // a new version is current
    std::string error;      // the new version could not be loaded
    std::string notice;     // why a signature was not taken, or a version not announced
  };

  // Opens and hashes the version at the path on this thread, for start-up. False when the file
  // cannot be served at all; with require_signature, true with nothing current when it is not
  // signed.
  bool LoadNow(Outcome& outcome);

  // Null only with require_signature while no signed version has been seen.
  std::shared_ptr<const PatchFile> current() const { return current_; }
  // When it became current, and how long its hash took.
  std::chrono::system_clock::time_point published() const { return published_; }
  std::chrono::duration<double> hash_time() const { return hash_time_; }

  // Starts loading the version at the path on the worker when it or its signature file is new.
  // Costs two stats.
  void Check();
  // Readable when the worker has finished; then call Collect.
  int wake_fd() const { return wake_fd_; }
  Outcome Collect();

 private:
  struct Result {
    std::shared_ptr<PatchFile> file;
    std::string error;
    std::string unsigned_reason;      // the file is not signed: why
    bool signature_mismatch = false;  // a signature file is there but does not describe it
    std::chrono::duration<double> hash_time{};
  };
  Result Load();
  void CheckSignature(PatchFile& file, Result& result) const;
  Outcome Adopt(Result loaded);

  PublisherSettings settings_;
  std::shared_ptr<const PatchFile> current_;
  std::chrono::system_clock::time_point published_{};
  std::chrono::duration<double> hash_time_{};

  int wake_fd_ = -1;
  std::thread worker_;
  std::atomic<bool> stopping_{false};  // a server that stops does not wait for a hash
  std::mutex mutex_;
  Result result_;  // guarded by mutex_, handed over by the worker
  // What the paths named when a load last began: not tried again until one changes.
  FileStamp tried_;
  FileStamp tried_signature_;
  bool has_tried_ = false;
  // The last hash taken, kept by the one load that runs at a time: a new signature for a file
  // already hashed costs no second hash.
  struct {
    FileStamp stamp;
    std::string sha256;
    std::chrono::duration<double> time{};
  } last_hash_;
};

}  // namespace tolvane::patchd
