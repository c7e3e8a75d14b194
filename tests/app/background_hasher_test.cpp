#include "app/background_hasher.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "tests/hasher/hasher_kind.h"

namespace tolvane {
namespace {

using std::chrono::milliseconds;
constexpr std::size_t kMiB = 1u << 20;
// Long enough for any wait in these tests on a loaded machine; only a hang reaches it.
constexpr auto kPatience = std::chrono::seconds(30);

std::unique_ptr<Hasher> PlatformHasher() {
  return testing_support::PlatformHashers().front().make();
}

Hasher::Digest OneThreadDigest(std::string_view bytes) {
  std::unique_ptr<Hasher> hasher = PlatformHasher();
  hasher->Reset();
  hasher->Update(bytes);
  return hasher->Final().value();
}

std::string RandomBytes(std::size_t size, std::uint32_t seed) {
  std::mt19937 random(seed);
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; i += 4) {
    const std::uint32_t word = random();
    for (std::size_t j = 0; j < 4 && i + j < size; ++j) {
      bytes[i + j] = static_cast<char>(word >> (8 * j));
    }
  }
  return bytes;
}

// A gate that one thread waits at while it is shut, and that counts who arrived.
class Gate {
 public:
  // Open, and nobody has come yet.
  void Renew() {
    std::lock_guard lock(mutex_);
    open_ = true;
    arrived_ = 0;
  }
  void Shut() {
    std::lock_guard lock(mutex_);
    open_ = false;
  }
  void Open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }
  void Pass() {
    std::unique_lock lock(mutex_);
    ++arrived_;
    changed_.notify_all();
    changed_.wait(lock, [this] { return open_; });
  }
  // Waits until `count` passes have begun; false when they never do.
  bool AwaitArrivals(int count) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, kPatience, [&] { return arrived_ >= count; });
  }
  // Opens the gate from another thread after a while, for a caller that blocks until it is open.
  std::thread OpenLater() {
    return std::thread([this] {
      std::this_thread::sleep_for(milliseconds(50));
      Open();
    });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool open_ = true;
  int arrived_ = 0;
};

// The platform's hasher, held at a gate before every Update, with a record of what it was given
// and a library that can fail.
class RecordingHasher : public Hasher {
 public:
  void Reset() override {
    Count();
    real_->Reset();
  }
  void Update(std::string_view bytes) override {
    gate.Pass();
    real_->Update(bytes);
    std::lock_guard lock(mutex_);
    ++calls_;
    bytes_ += static_cast<std::int64_t>(bytes.size());
  }
  std::optional<Digest> Final() override {
    Count();
    std::optional<Digest> digest = real_->Final();
    if (fail_final) return std::nullopt;
    return digest;
  }

  int Calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  std::int64_t Bytes() const {
    std::lock_guard lock(mutex_);
    return bytes_;
  }

  Gate gate;
  bool fail_final = false;  // set before the digest starts

 private:
  void Count() {
    std::lock_guard lock(mutex_);
    ++calls_;
  }
  std::unique_ptr<Hasher> real_ = PlatformHasher();
  mutable std::mutex mutex_;
  int calls_ = 0;
  std::int64_t bytes_ = 0;
};

// One file to read, in pieces of `piece` bytes, with a gate before the third piece and failures.
class ReadFiles : public Files {
 public:
  bool IsOrdinaryFile(const std::string&) override { return true; }
  bool ExistsAsFile(const std::string&) override { return true; }
  FileResult Remove(const std::string&) override { return FileFailure::kOther; }
  FileResult Rename(const std::string&, const std::string&) override { return FileFailure::kOther; }
  AppendOpening OpenForAppend(const std::string&) override {
    return {nullptr, FileFailure::kOther};
  }
  std::u16string FolderName() override { return u"C:\\Games"; }
  std::u16string DriveName() override { return u"C:\\"; }
  std::optional<std::int64_t> Size(const std::string&) override {
    return static_cast<std::int64_t>(content.size());
  }
  bool ReadAll(const std::string& name,
               const std::function<void(std::string_view)>& take) override {
    if (name != kName || unreadable) return false;
    SetReading(true);
    bool whole = true;
    int index = 0;
    for (std::size_t at = 0; at < content.size(); at += piece, ++index) {
      if (fail_after && at >= *fail_after) {
        whole = false;
        break;
      }
      if (index == 2) gate.Pass();
      take(std::string_view(content).substr(at, piece));
    }
    SetReading(false);
    return whole;
  }

  bool Reading() const {
    std::lock_guard lock(mutex_);
    return reading_;
  }

  static constexpr char kName[] = "_Downloading.mpq";
  std::string content;
  std::size_t piece = 64 * 1024;
  bool unreadable = false;
  std::optional<std::size_t> fail_after;  // the read fails at this offset
  Gate gate;

 private:
  void SetReading(bool reading) {
    std::lock_guard lock(mutex_);
    reading_ = reading;
  }
  mutable std::mutex mutex_;
  bool reading_ = false;
};

// Public: the phases of a table are lambdas handed the fixture.
class BackgroundHasherTest : public ::testing::Test {
 public:
  RecordingHasher hasher;
  ReadFiles files;
  std::unique_ptr<BackgroundHasher> background = std::make_unique<BackgroundHasher>(hasher, files);

  // A fresh digest of `bytes` gives their digest: whatever came before is gone.
  void ExpectUsableFor(const std::string& bytes) {
    background->Reset();
    background->Update(bytes);
    EXPECT_EQ(background->Fed(), static_cast<std::int64_t>(bytes.size()));
    EXPECT_EQ(background->Finish(), OneThreadDigest(bytes));
  }
};

// --- The digest -------------------------------------------------------------------------------

// Any sequence of pieces, joined or split against the queue's pieces and its bound, with or
// without a kept part read from the file, gives the digest of the bytes in order.
TEST_F(BackgroundHasherTest, TheDigestIsTheOneThreadDigestOfTheBytesInOrder) {
  struct Case {
    const char* name;
    std::uint32_t seed;
    std::size_t kept;      // read from the file first
    std::size_t largest;   // the largest piece handed over
    std::size_t appended;  // bytes in the file past the kept part, not to be taken
  };
  const Case cases[] = {
      {"small pieces", 1, 0, 4096, 0},
      {"pieces around the queue's piece", 2, 0, 3 * kMiB, 0},
      {"a kept part, then pieces", 3, 5 * kMiB + 17, 2 * kMiB, 0},
      {"a kept part while the file grows", 4, 3 * kMiB + 1, kMiB, kMiB + 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string bytes = RandomBytes(24 * kMiB + 3, c.seed);
    files.content = bytes.substr(0, c.kept + c.appended);
    std::mt19937 random(c.seed);
    std::size_t at = c.kept;
    if (c.kept) {
      background->ResetFromFile(ReadFiles::kName, static_cast<std::int64_t>(c.kept));
    } else {
      background->Reset();
    }
    while (at < bytes.size()) {
      // Mostly small, now and then up to the largest, and empty ones.
      std::size_t size = random() % 4 == 0 ? random() % (c.largest + 1) : random() % 2048;
      size = std::min(size, bytes.size() - at);
      background->Update(std::string_view(bytes).substr(at, size));
      at += size;
    }
    EXPECT_EQ(background->Fed(), static_cast<std::int64_t>(bytes.size()));
    EXPECT_EQ(background->Finish(), OneThreadDigest(bytes));
    EXPECT_EQ(background->Fed(), std::nullopt);
  }
}

TEST_F(BackgroundHasherTest, ANewDigestDropsTheOneUnderWay) {
  hasher.gate.Shut();
  background->Reset();
  for (int i = 0; i < 4; ++i) background->Update(std::string(kMiB, 'a'));
  ASSERT_TRUE(hasher.gate.AwaitArrivals(1));
  // The three pieces still queued never reach the hasher.
  background->ResetFromFile(ReadFiles::kName, 0);
  background->Update("new");
  hasher.gate.Open();
  EXPECT_EQ(background->Finish(), OneThreadDigest("new"));
  EXPECT_EQ(hasher.Bytes(), static_cast<std::int64_t>(kMiB) + 3);
}

// --- The bound --------------------------------------------------------------------------------

// With the hasher held, the caller gets rid of exactly the queue's bound and then waits; once the
// hasher goes on, every byte is taken, in order.
TEST_F(BackgroundHasherTest, AFullQueueHoldsTheCallerUntilThereIsRoomAndLosesNothing) {
  const std::string bytes = RandomBytes(32 * kMiB, 7);
  std::mutex mutex;
  std::condition_variable progress;
  std::size_t handed = 0;
  std::optional<Hasher::Digest> digest;
  hasher.gate.Shut();
  std::thread caller([&] {
    background->Reset();
    for (std::size_t at = 0; at < bytes.size(); at += kMiB) {
      background->Update(std::string_view(bytes).substr(at, kMiB));
      std::lock_guard lock(mutex);
      ++handed;
      progress.notify_all();
    }
    digest = background->Finish();
  });
  constexpr std::size_t kRoom = BackgroundHasher::kQueueBound / kMiB;  // the held piece included
  {
    std::unique_lock lock(mutex);
    EXPECT_TRUE(progress.wait_for(lock, kPatience, [&] { return handed >= kRoom; }));
    // It stays there while the hasher is held.
    EXPECT_FALSE(progress.wait_for(lock, milliseconds(200), [&] { return handed > kRoom; }));
    EXPECT_EQ(handed, kRoom);
  }
  hasher.gate.Open();
  caller.join();
  EXPECT_EQ(digest, OneThreadDigest(bytes));
}

// --- Cancel -----------------------------------------------------------------------------------

// Whatever the phase, Cancel leaves no digest, lets go of the file before it returns, and the
// next digest is right. `dropped_bytes`: what the hasher took of the cancelled digest, where the
// phase fixes it.
TEST_F(BackgroundHasherTest, CancelEndsTheDigestInEveryPhase) {
  struct Case {
    const char* name;
    std::function<void(BackgroundHasherTest&)> phase;
    std::optional<std::int64_t> dropped_bytes;
  };
  const Case cases[] = {
      {"idle", [](BackgroundHasherTest&) {}, 0},
      {"a digest of nothing", [](BackgroundHasherTest& t) { t.background->Reset(); }, 0},
      {"pieces queued behind one being hashed",
       [](BackgroundHasherTest& t) {
         t.hasher.gate.Shut();
         t.background->Reset();
         for (int i = 0; i < 5; ++i) t.background->Update(std::string(kMiB, 'x'));
         ASSERT_TRUE(t.hasher.gate.AwaitArrivals(1));
       },
       kMiB},
      {"reading the kept part",
       [](BackgroundHasherTest& t) {
         t.files.content = std::string(8 * t.files.piece, 'k');
         t.files.gate.Shut();
         t.background->ResetFromFile(ReadFiles::kName, 8 * t.files.piece);
         t.background->Update("after the kept part");
         ASSERT_TRUE(t.files.gate.AwaitArrivals(1));
       },
       std::nullopt},
      {"the kept part failed to read",
       [](BackgroundHasherTest& t) {
         t.files.unreadable = true;
         t.background->ResetFromFile(ReadFiles::kName, 100);
         t.background->Update("lost");
       },
       0},
      {"finished",
       [](BackgroundHasherTest& t) {
         t.background->Reset();
         t.background->Update("done");
         t.background->Finish();
       },
       4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    hasher.gate.Renew();
    files.gate.Renew();
    files.unreadable = false;
    background = std::make_unique<BackgroundHasher>(hasher, files);
    const std::int64_t before = hasher.Bytes();
    c.phase(*this);
    // A held hasher goes on by itself after a while; a held read must be let go of first.
    std::thread hasher_opener = hasher.gate.OpenLater();
    std::thread files_opener = files.gate.OpenLater();
    background->Cancel();
    EXPECT_FALSE(files.Reading());
    EXPECT_EQ(background->Fed(), std::nullopt);
    EXPECT_EQ(background->Finish(), std::nullopt);
    hasher_opener.join();
    files_opener.join();
    ExpectUsableFor("next");
    if (c.dropped_bytes) {
      EXPECT_EQ(hasher.Bytes() - before, *c.dropped_bytes + 4);
    }
  }
}

// --- Failures ---------------------------------------------------------------------------------

TEST_F(BackgroundHasherTest, AFailureEndsInNoDigestAndTheNextDigestIsRight) {
  struct Case {
    const char* name;
    bool fail_final;
    bool unreadable;
    std::optional<std::size_t> fail_after;
    std::size_t kept;    // of a 1 MiB file
    bool digest;         // whether the digest is still there
    bool known_at_once;  // Fed() says so before Finish
  };
  const Case cases[] = {
      {"the library fails", true, false, std::nullopt, 0, false, false},
      {"the file cannot be read", false, true, std::nullopt, 1000, false, true},
      {"the read breaks inside the kept part", false, false, 300 * 1024, 500 * 1024, false, true},
      {"the file is shorter than the kept part", false, false, std::nullopt, kMiB + 1, false, true},
      {"the read breaks past the kept part", false, false, 512 * 1024, 300 * 1024, true, false},
  };
  const std::string file = RandomBytes(kMiB, 11);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    hasher.fail_final = c.fail_final;
    files.content = file;
    files.unreadable = c.unreadable;
    files.fail_after = c.fail_after;
    if (c.kept) {
      background->ResetFromFile(ReadFiles::kName, static_cast<std::int64_t>(c.kept));
    } else {
      background->Reset();
    }
    if (c.known_at_once) {
      const auto until = std::chrono::steady_clock::now() + kPatience;
      while (background->Fed() && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(milliseconds(1));
      }
      EXPECT_EQ(background->Fed(), std::nullopt);
      // A failed digest takes nothing more.
      const int calls = hasher.Calls();
      background->Update("more");
      EXPECT_EQ(background->Finish(), std::nullopt);
      EXPECT_EQ(hasher.Calls(), calls);
    } else {
      background->Update("more");
      const std::optional<Hasher::Digest> digest = background->Finish();
      if (c.digest) {
        EXPECT_EQ(digest, OneThreadDigest(file.substr(0, c.kept) + "more"));
      } else {
        EXPECT_EQ(digest, std::nullopt);
      }
    }
    hasher.fail_final = false;
    files.unreadable = false;
    files.fail_after.reset();
    ExpectUsableFor("next");
  }
}

// --- The end ----------------------------------------------------------------------------------

// The destructor returns in every phase: the worker leaves what it is on and ends.
TEST_F(BackgroundHasherTest, DestructionEndsTheWorkerInEveryPhase) {
  const std::function<void(BackgroundHasherTest&)> phases[] = {
      [](BackgroundHasherTest&) {},
      [](BackgroundHasherTest& t) {
        t.background->Reset();
        t.background->Update("abc");
        t.background->Finish();
      },
      [](BackgroundHasherTest& t) {
        // A full queue behind a held piece.
        t.hasher.gate.Shut();
        t.background->Reset();
        for (std::size_t i = 0; i < BackgroundHasher::kQueueBound / kMiB; ++i) {
          t.background->Update(std::string(kMiB, 'q'));
        }
        ASSERT_TRUE(t.hasher.gate.AwaitArrivals(1));
      },
      [](BackgroundHasherTest& t) {
        t.files.content = std::string(8 * t.files.piece, 'k');
        t.files.gate.Shut();
        t.background->ResetFromFile(ReadFiles::kName, 8 * t.files.piece);
        ASSERT_TRUE(t.files.gate.AwaitArrivals(1));
      },
  };
  int index = 0;
  for (const auto& phase : phases) {
    SCOPED_TRACE(index++);
    hasher.gate.Renew();
    files.gate.Renew();
    background = std::make_unique<BackgroundHasher>(hasher, files);
    phase(*this);
    std::thread hasher_opener = hasher.gate.OpenLater();
    std::thread files_opener = files.gate.OpenLater();
    background.reset();
    EXPECT_FALSE(files.Reading());
    hasher_opener.join();
    files_opener.join();
  }
}

}  // namespace
}  // namespace tolvane
