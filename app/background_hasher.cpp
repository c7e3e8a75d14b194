#include "app/background_hasher.h"

#include <algorithm>
#include <utility>

namespace tolvane {
namespace {

// Enough for the piece the worker hands back while the caller fills the next.
constexpr std::size_t kSpares = 4;

}  // namespace

// The worker starts here rather than with the first digest: a thread's start between the size and
// the first request would lengthen the round trip a server measures there.
BackgroundHasher::BackgroundHasher(Hasher& hasher, Files& files)
    : hasher_(hasher), files_(files), worker_(&BackgroundHasher::Work, this) {}

BackgroundHasher::~BackgroundHasher() {
  {
    std::lock_guard lock(mutex_);
    ending_ = true;
    ++digest_;
    DropQueue();
  }
  work_.notify_all();
  worker_.join();
}

void BackgroundHasher::Reset() {
  fed_ = 0;
  Start(Job{JobKind::kStart, 0, {}, {}, 0});
}

void BackgroundHasher::ResetFromFile(const std::string& name, std::int64_t length) {
  if (length <= 0) {
    Reset();  // nothing of the file to take: no read
    return;
  }
  fed_ = length;
  Start(Job{JobKind::kFile, 0, {}, name, length});
}

void BackgroundHasher::Start(Job job) {
  std::lock_guard lock(mutex_);
  ++digest_;
  DropQueue();
  failed_ = false;
  result_.reset();
  job.digest = digest_;
  jobs_.push_back(std::move(job));
  work_.notify_one();
}

// Under the lock.
void BackgroundHasher::DropQueue() {
  for (Job& job : jobs_) {
    queued_bytes_ -= job.bytes.size();
    if (job.kind == JobKind::kBytes && spare_.size() < kSpares) {
      job.bytes.clear();
      spare_.push_back(std::move(job.bytes));
    }
  }
  jobs_.clear();
}

void BackgroundHasher::Update(std::string_view bytes) {
  if (!fed_ || bytes.empty()) return;
  *fed_ += static_cast<std::int64_t>(bytes.size());
  std::unique_lock lock(mutex_);
  while (!bytes.empty() && !failed_) {
    // The last piece queued takes more while the worker has not begun it.
    Job* back = nullptr;
    if (!jobs_.empty() && jobs_.back().kind == JobKind::kBytes &&
        jobs_.back().bytes.size() < kPiece) {
      back = &jobs_.back();
    }
    const std::size_t take = std::min(bytes.size(), back ? kPiece - back->bytes.size() : kPiece);
    if (queued_bytes_ + take > kQueueBound) {
      done_.wait(lock);  // the worker ends a piece, or the digest fails
      continue;
    }
    if (!back) {
      Job job{JobKind::kBytes, digest_, {}, {}, 0};
      if (!spare_.empty()) {
        job.bytes = std::move(spare_.back());
        spare_.pop_back();
      }
      job.bytes.reserve(kPiece);
      jobs_.push_back(std::move(job));
      back = &jobs_.back();
    }
    back->bytes.append(bytes.data(), take);
    queued_bytes_ += take;
    bytes.remove_prefix(take);
    work_.notify_one();
  }
}

std::optional<std::int64_t> BackgroundHasher::Fed() const {
  if (!fed_) return std::nullopt;
  std::lock_guard lock(mutex_);
  if (failed_) return std::nullopt;
  return fed_;
}

std::optional<Hasher::Digest> BackgroundHasher::Finish() {
  if (!fed_) return std::nullopt;
  fed_.reset();
  std::unique_lock lock(mutex_);
  jobs_.push_back(Job{JobKind::kFinish, digest_, {}, {}, 0});
  work_.notify_one();
  done_.wait(lock, [this] { return result_.has_value(); });
  const std::optional<Hasher::Digest> digest = *result_;
  result_.reset();
  return digest;
}

void BackgroundHasher::Cancel() {
  fed_.reset();
  std::unique_lock lock(mutex_);
  ++digest_;
  DropQueue();
  failed_ = false;
  result_.reset();
  done_.wait(lock, [this] { return !reading_; });
}

bool BackgroundHasher::Current(std::uint64_t digest) const {
  std::lock_guard lock(mutex_);
  return digest == digest_ && !ending_;
}

void BackgroundHasher::Work() {
  std::unique_lock lock(mutex_);
  for (;;) {
    work_.wait(lock, [this] { return ending_ || !jobs_.empty(); });
    if (ending_) return;
    Job job = std::move(jobs_.front());
    jobs_.pop_front();
    const bool failed = failed_;
    reading_ = job.kind == JobKind::kFile;
    lock.unlock();

    bool read = true;
    std::optional<Hasher::Digest> digest;
    switch (job.kind) {
      case JobKind::kStart:
        hasher_.Reset();
        break;
      case JobKind::kFile:
        hasher_.Reset();
        read = HashKeptPart(job);
        break;
      case JobKind::kBytes:
        if (!failed) hasher_.Update(job.bytes);
        break;
      case JobKind::kFinish:
        if (!failed) digest = hasher_.Final();
        break;
    }

    lock.lock();
    reading_ = false;
    if (job.kind == JobKind::kBytes) {
      queued_bytes_ -= job.bytes.size();
      if (spare_.size() < kSpares) {
        job.bytes.clear();
        spare_.push_back(std::move(job.bytes));
      }
    }
    if (job.digest == digest_) {
      if (!read) failed_ = true;
      if (job.kind == JobKind::kFinish) result_ = digest;
    }
    done_.notify_all();
  }
}

// The file's first job.length bytes; what follows them may be content appended meanwhile. A read
// of a digest that was dropped goes on to the file's end without hashing: the port cannot stop it.
bool BackgroundHasher::HashKeptPart(const Job& job) {
  std::int64_t left = job.length;
  bool dropped = false;
  files_.ReadAll(job.file, [&](std::string_view piece) {
    if (left == 0 || dropped) return;
    if (!Current(job.digest)) {
      dropped = true;
      return;
    }
    piece = piece.substr(0, static_cast<std::size_t>(std::min<std::int64_t>(
                                left, static_cast<std::int64_t>(piece.size()))));
    hasher_.Update(piece);
    left -= static_cast<std::int64_t>(piece.size());
  });
  return dropped || left == 0;
}

}  // namespace tolvane
