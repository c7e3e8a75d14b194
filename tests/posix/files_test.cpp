#include "platform/posix/posix_files.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "tests/posix/temp_dir.h"

namespace tolvane {
namespace {

using FilesTest = InTempDir;

TEST_F(FilesTest, OnlyVisibleRegularFilesAreOrdinary) {
  Write("game.exe", "x");
  Write(".hidden", "x");
  std::filesystem::create_directory("Patch_D2.mpq");
  std::filesystem::create_directory("sub");
  Write("sub/.game.exe", "x");
  PosixFiles files;
  const struct {
    const char* name;
    bool ordinary;
  } cases[] = {
      {"game.exe", true}, {".hidden", false},       {"Patch_D2.mpq", false}, {"missing", false},
      {"", false},        {"sub/.game.exe", false}, {"./game.exe", true},
  };
  for (const auto& c : cases) EXPECT_EQ(files.IsOrdinaryFile(c.name), c.ordinary) << c.name;
}

TEST_F(FilesTest, RenameNeverReplacesAnExistingTarget) {
  PosixFiles files;
  Write("Patch_D2.mpq", "old");
  Write("Patch_D2.mpq.bak", "backup");
  EXPECT_FALSE(files.Rename("Patch_D2.mpq", "Patch_D2.mpq.bak"));
  EXPECT_EQ(Read("Patch_D2.mpq"), "old");
  EXPECT_EQ(Read("Patch_D2.mpq.bak"), "backup");

  EXPECT_TRUE(files.Remove("Patch_D2.mpq.bak"));
  EXPECT_FALSE(files.Remove("Patch_D2.mpq.bak"));
  EXPECT_TRUE(files.Rename("Patch_D2.mpq", "Patch_D2.mpq.bak"));
  EXPECT_EQ(Read("Patch_D2.mpq.bak"), "old");
  EXPECT_FALSE(files.IsOrdinaryFile("Patch_D2.mpq"));
  EXPECT_FALSE(files.Rename("missing", "elsewhere"));
}

TEST_F(FilesTest, AppendKeepsWhatIsThereAndCreatesWhatIsNot) {
  PosixFiles files;
  Write("_Downloading.mpq", std::string(1000, 'k'));
  {
    auto file = files.OpenForAppend("_Downloading.mpq");
    ASSERT_NE(file, nullptr);
    EXPECT_TRUE(file->Append("next"));
    EXPECT_TRUE(file->Append(""));
    EXPECT_TRUE(file->Flush());
    EXPECT_TRUE(file->Close());
    EXPECT_FALSE(file->Append("after close"));
  }
  {
    auto again = files.OpenForAppend("_Downloading.mpq");
    ASSERT_NE(again, nullptr);
    EXPECT_TRUE(again->Append("+more"));
  }  // closed by its destructor
  EXPECT_EQ(Read("_Downloading.mpq"), std::string(1000, 'k') + "next+more");

  auto fresh = files.OpenForAppend("fresh.mpq");
  ASSERT_NE(fresh, nullptr);
  EXPECT_TRUE(fresh->Close());
  EXPECT_EQ(files.Size("fresh.mpq"), 0);
  EXPECT_EQ(files.OpenForAppend("no-such-dir/file"), nullptr);
}

// Writeback runs behind the appends in steps of several MiB; a resumed file must come out whole
// across those steps, whatever the sizes of the pieces.
TEST_F(FilesTest, LongAppendAcrossWritebackStepsKeepsEveryByte) {
  PosixFiles files;
  const std::string head(4097, 'h');
  Write("_Downloading.mpq", head);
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
  EXPECT_TRUE(Read("_Downloading.mpq") == expected);
}

TEST_F(FilesTest, AppendReportsAFullDisk) {
  if (!std::filesystem::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
  PosixFiles files;
  auto full = files.OpenForAppend("/dev/full");
  ASSERT_NE(full, nullptr);
  EXPECT_FALSE(full->Append("block"));
}

TEST_F(FilesTest, SizeOfRegularFilesOnly) {
  PosixFiles files;
  Write("_Downloading.mpq", std::string(12345, 'x'));
  std::filesystem::create_directory("dir");
  EXPECT_EQ(files.Size("_Downloading.mpq"), 12345);
  EXPECT_EQ(files.Size("missing"), std::nullopt);
  EXPECT_EQ(files.Size("dir"), std::nullopt);
}

}  // namespace
}  // namespace tolvane
