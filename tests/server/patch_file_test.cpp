/*
 * Checks HashFileContents on memfd-backed files against fixed hex digests for empty, short and
 * multi-megabyte contents. It also checks that the result is an empty string when the file holds
 * fewer bytes than the size passed, when the cancel flag is already set, or when the descriptor is
 * a directory.
 */
#include "server/patch_file.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <string>

namespace tolvane::patchd {
namespace {

// An anonymous file holding `data`.
int FileWith(const std::string& data) {
  // The write leaves the file offset at the end, so the expected digests only match if
  // HashFileContents reads from the start regardless of the current offset.
  const int fd = ::memfd_create("patch", MFD_CLOEXEC);
  EXPECT_EQ(::write(fd, data.data(), data.size()), static_cast<ssize_t>(data.size()));
  return fd;
}

TEST(HashFileContents, KnownDigests) {
  struct Case {
    std::string data;
    const char* digest;
  };
  const Case cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      // Longer than one read of the file.
      {std::string(3'000'000, 'a'),
       "2a152c894398719c0570f83fac34ac03a0f6e8e474b995c2403aa5434f7b9dd4"},
  };
  for (const Case& c : cases) {
    const int fd = FileWith(c.data);
    EXPECT_EQ(HashFileContents(fd, static_cast<std::int64_t>(c.data.size())), c.digest)
        << c.data.size() << " bytes";
    ::close(fd);
  }
}

// Reuses one descriptor for two checks: asking for 6 bytes of a 5-byte file, then the exact size
// with cancellation already requested.
TEST(HashFileContents, EmptyWhenTheFileCannotBeReadWholeOrTheHashIsCancelled) {
  const int fd = FileWith("short");
  EXPECT_EQ(HashFileContents(fd, 6), "") << "the file shrank below its size";
  const std::atomic<bool> cancelled{true};
  EXPECT_EQ(HashFileContents(fd, 5, &cancelled), "");
  ::close(fd);
  const int directory = ::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  EXPECT_EQ(HashFileContents(directory, 1), "");
  ::close(directory);
}

}  // namespace
}  // namespace tolvane::patchd
