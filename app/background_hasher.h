#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/ports/files.h"
#include "platform/ports/hasher.h"

namespace tolvane {

// The download's SHA-256, taken on a thread of its own: the caller copies what arrived into a
// bounded queue and goes on, and waits for the worker only for the digest.
//
// A full queue makes Update wait for room rather than drop bytes and have the worker read them back
// from the file. The hash is what bounds a fast download (BCrypt under Wine takes in about
// 170 MB/s, a loopback download arrives at 300 to 800 MB/s), so a worker that caught up from disk
// would be behind for most of the download and read nearly every byte twice, for the same end.
// Reading the file the caller appends to, renames and removes would also need sharing that
// Win32Files' reads do not grant. The wait is short: room for one piece (at most kPiece, about
// 6 ms of BCrypt), and it holds the socket unread, so TCP slows the server down meanwhile.
//
// One caller thread, the window's: every member but the worker's runs there. The Hasher and,
// while a kept part is read, the Files are the worker's alone from the first Reset on.
class BackgroundHasher {
 public:
  // The most bytes queued for the worker, the piece it is hashing included: memory stays within it
  // (and a few spare pieces) whatever the patch's size.
  static constexpr std::size_t kQueueBound = 16u << 20;
  // Bytes go to the hasher in pieces of at most this; smaller arrivals are joined up to it.
  static constexpr std::size_t kPiece = 1u << 20;

  BackgroundHasher(Hasher& hasher, Files& files);
  // Drops what is queued and waits for the worker to end (after the piece it is on, if any).
  ~BackgroundHasher();

  BackgroundHasher(const BackgroundHasher&) = delete;
  BackgroundHasher& operator=(const BackgroundHasher&) = delete;

  // A new digest of nothing yet; whatever was under way is dropped.
  void Reset();
  // A new digest that starts with the first `length` bytes of the file `name`, read by the worker
  // (what is appended to it meanwhile is not taken). A file shorter than that fails the digest.
  void ResetFromFile(const std::string& name, std::int64_t length);
  // Queues a copy of `bytes` for the digest under way; nothing when there is none or it failed.
  // Returns at once while the queue has room, else once the worker has made room.
  void Update(std::string_view bytes);
  // How many bytes the digest under way takes in, queued ones included; nothing when none is under
  // way or it is known to have failed (its kept part could not be read).
  std::optional<std::int64_t> Fed() const;
  // Waits for everything queued and ends the digest under way: nothing when there was none, the
  // library failed, a read failed or the file was short.
  std::optional<Hasher::Digest> Finish();
  // Drops the digest under way and what is queued. Returns once the worker has let go of the file
  // it was reading, if any (the read runs to the file's end without hashing), so that the caller
  // may remove or rename it; a piece being hashed ends on its own.
  void Cancel();

 private:
  enum class JobKind { kStart, kFile, kBytes, kFinish };
  struct Job {
    JobKind kind;
    std::uint64_t digest;  // the digest it belongs to (digest_ when it was queued)
    std::string bytes;     // kBytes
    std::string file;      // kFile
    std::int64_t length = 0;
  };

  void Start(Job job);
  void DropQueue();
  void Work();
  bool HashKeptPart(const Job& job);
  bool Current(std::uint64_t digest) const;

  Hasher& hasher_;
  Files& files_;

  mutable std::mutex mutex_;
  std::condition_variable work_;  // the worker's: a job queued, or the end
  std::condition_variable done_;  // the caller's: room in the queue, a file let go, a digest
  std::deque<Job> jobs_;
  std::size_t queued_bytes_ = 0;  // in jobs_ and the piece the worker is on
  // Counts digests: a job of an earlier one is dropped, and the worker leaves a read of one.
  std::uint64_t digest_ = 0;
  bool failed_ = false;   // the digest under way can no longer be right
  bool reading_ = false;  // the worker is inside Files::ReadAll
  bool ending_ = false;
  std::optional<std::optional<Hasher::Digest>> result_;  // the kFinish of digest_
  // Pieces the worker is done with, kept for the next ones: a fresh 1 MiB buffer per arrival
  // would cost the pages' first touch every time.
  std::vector<std::string> spare_;

  // The caller's: what the digest under way takes in.
  std::optional<std::int64_t> fed_;
  std::thread worker_;  // last: it starts once everything it uses is there
};

}  // namespace tolvane
