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

// The lower-case hex SHA-256 of the first `size` bytes of an open file; empty on a read error
// or once `cancel` is set.
std::string HashFileContents(int fd, std::int64_t size, const std::atomic<bool>* cancel = nullptr);

// The version of the patch file that new connections get. A new version at the path is opened
// and hashed on a worker thread, so publishing a large file never holds up the caller's thread;
// until it is ready, the previous version stays current.
class PatchPublisher {
 public:
  PatchPublisher(std::string path, std::optional<std::string> fixed_id);
  ~PatchPublisher();
  PatchPublisher(const PatchPublisher&) = delete;
  PatchPublisher& operator=(const PatchPublisher&) = delete;

  // Opens and hashes the version at the path on this thread, for start-up.
  bool LoadNow(std::string& error);

  std::shared_ptr<const PatchFile> current() const { return current_; }
  // When it became current, and how long its hash took.
  std::chrono::system_clock::time_point published() const { return published_; }
  std::chrono::duration<double> hash_time() const { return hash_time_; }

  // Starts loading the version at the path on the worker when it is new. Costs a stat.
  void Check();
  // Readable when the worker has finished; then call Collect.
  int wake_fd() const { return wake_fd_; }

  struct Outcome {
    bool switched = false;  // a new version is current
    std::string error;      // the new version could not be loaded
  };
  Outcome Collect();

 private:
  struct Result {
    std::shared_ptr<const PatchFile> file;
    std::string error;
    std::chrono::duration<double> hash_time{};
  };
  Result Load() const;

  std::string path_;
  std::optional<std::string> fixed_id_;
  std::shared_ptr<const PatchFile> current_;
  std::chrono::system_clock::time_point published_{};
  std::chrono::duration<double> hash_time_{};

  int wake_fd_ = -1;
  std::thread worker_;
  std::atomic<bool> stopping_{false};  // a server that stops does not wait for a hash
  std::mutex mutex_;
  Result result_;  // guarded by mutex_, handed over by the worker
  // What the path named when a load last failed: not tried again until it changes.
  struct stat failed_ {};
  bool has_failed_ = false;
};

}  // namespace tolvane::patchd
