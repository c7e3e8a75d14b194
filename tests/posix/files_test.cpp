#include "platform/posix/posix_files.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "tests/ports/platform_driver.h"

namespace tolvane {
namespace {

// What the shared contract cannot say: Linux hides by a leading dot in the last part of a path,
// writes back behind the appends in steps of its own, and has a full disk at hand as a device.

TEST(PosixFiles, ADotNameIsHiddenWhereverItLies) {
  auto scratch = port_contract::PlatformKinds().front().make();
  std::filesystem::create_directory("sub");
  std::ofstream("sub/.game.exe") << "x";
  std::ofstream("game.exe") << "x";
  PosixFiles files;
  const struct {
    const char* name;
    bool ordinary;
  } cases[] = {
      {"sub/.game.exe", false},
      {"./game.exe", true},
      {".", false},
  };
  for (const auto& c : cases) EXPECT_EQ(files.IsOrdinaryFile(c.name), c.ordinary) << c.name;
}

// Linux has no hidden or system attribute: a dot name and a dangling link are files in any form.
TEST(PosixFiles, DotNamesAndDanglingLinksExistAsFiles) {
  auto scratch = port_contract::PlatformKinds().front().make();
  std::ofstream(".Patch_D2.mpq.bak") << "x";
  std::filesystem::create_symlink("nowhere", "Patch_D2.mpq.bak");
  PosixFiles files;
  EXPECT_TRUE(files.ExistsAsFile(".Patch_D2.mpq.bak"));
  EXPECT_TRUE(files.ExistsAsFile("Patch_D2.mpq.bak"));
  EXPECT_FALSE(files.IsOrdinaryFile("Patch_D2.mpq.bak"));
}

// Writeback runs behind the appends in steps of several MiB; a resumed file must come out whole
// across those steps, whatever the sizes of the pieces.
TEST(PosixFiles, LongAppendAcrossWritebackStepsKeepsEveryByte) {
  auto scratch = port_contract::PlatformKinds().front().make();
  PosixFiles files;
  const std::string head(4097, 'h');
  std::ofstream("_Downloading.mpq", std::ios::binary) << head;
  std::string expected = head;
  {
    auto file = files.OpenForAppend("_Downloading.mpq");
    ASSERT_NE(file, nullptr);
    std::string piece;
    for (int i = 0; expected.size() < (26u << 20); ++i) {
      piece.assign(static_cast<std::size_t>(1 + (i * 7919) % (3 << 20)),
                   static_cast<char>('a' + i % 26));
      ASSERT_TRUE(file->Append(piece));
      expected += piece;
    }
    EXPECT_TRUE(file->Flush());
  }
  std::ifstream in("_Downloading.mpq", std::ios::binary);
  EXPECT_TRUE(std::string(std::istreambuf_iterator<char>(in), {}) == expected);
}

TEST(PosixFiles, AppendReportsAFullDisk) {
  if (!std::filesystem::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
  PosixFiles files;
  auto full = files.OpenForAppend("/dev/full");
  ASSERT_NE(full, nullptr);
  EXPECT_FALSE(full->Append("block"));
}

}  // namespace
}  // namespace tolvane
