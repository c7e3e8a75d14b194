#include "platform/posix/files_posix.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "tests/ports/platform_driver.h"

namespace tolvane {
namespace {

// What the shared contract cannot say: Linux hides by a leading dot in the last part of a path
// and has a full disk at hand as a device.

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

TEST(PosixFiles, AppendReportsAFullDisk) {
  if (!std::filesystem::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
  PosixFiles files;
  auto full = files.OpenForAppend("/dev/full").file;
  ASSERT_NE(full, nullptr);
  EXPECT_EQ(full->Append("block").failure(), FileFailure::kDiskFull);
}

}  // namespace
}  // namespace tolvane
