#include "platform/win32/files_win32.h"

#include <gtest/gtest.h>

#include "tests/win32/test_support.h"

namespace tolvane {
namespace {

using testing::ReadWholeFile;
using testing::ScratchDirectory;
using testing::WriteWholeFile;

class Win32FilesTest : public ::testing::Test {
 protected:
  ScratchDirectory scratch;
  Win32Files files;
};

TEST_F(Win32FilesTest, OnlyVisibleNonSystemFilesAreOrdinary) {
  WriteWholeFile("plain.mpq", "x");
  WriteWholeFile("readonly.mpq", "x");
  SetFileAttributesA("readonly.mpq", FILE_ATTRIBUTE_READONLY);
  WriteWholeFile("hidden.mpq", "x");
  SetFileAttributesA("hidden.mpq", FILE_ATTRIBUTE_HIDDEN);
  WriteWholeFile("system.mpq", "x");
  SetFileAttributesA("system.mpq", FILE_ATTRIBUTE_SYSTEM);
  CreateDirectoryA("folder.mpq", nullptr);

  const struct {
    const char* name;
    bool ordinary;
  } cases[] = {
      {"plain.mpq", true},   {"readonly.mpq", true}, {"hidden.mpq", false}, {"system.mpq", false},
      {"folder.mpq", false}, {"missing.mpq", false}, {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(files.IsOrdinaryFile(c.name), c.ordinary) << c.name;
}

TEST_F(Win32FilesTest, AFileExistsInAnyFormButADirectoryIsNone) {
  WriteWholeFile("plain.mpq", "x");
  WriteWholeFile("hidden.mpq", "x");
  SetFileAttributesA("hidden.mpq", FILE_ATTRIBUTE_HIDDEN);
  WriteWholeFile("system.mpq", "x");
  SetFileAttributesA("system.mpq", FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_HIDDEN);
  CreateDirectoryA("folder.mpq", nullptr);
  for (const char* name : {"plain.mpq", "hidden.mpq", "system.mpq"}) {
    EXPECT_TRUE(files.ExistsAsFile(name)) << name;
  }
  for (const char* name : {"folder.mpq", "missing.mpq", ""}) {
    EXPECT_FALSE(files.ExistsAsFile(name)) << name;
  }
}

TEST_F(Win32FilesTest, ReadAllHandsOverEveryByteInOrder) {
  std::string content;
  for (int i = 0; i < 3 * 1024 * 1024 + 7; ++i) content.push_back(static_cast<char>(i * 31 % 251));
  WriteWholeFile("big.mpq", content);
  WriteWholeFile("empty.mpq", "");
  std::string read;
  EXPECT_TRUE(files.ReadAll("big.mpq", [&](std::string_view piece) { read.append(piece); }));
  EXPECT_TRUE(read == content);
  read.clear();
  EXPECT_TRUE(files.ReadAll("empty.mpq", [&](std::string_view piece) { read.append(piece); }));
  EXPECT_EQ(read, "");
  EXPECT_FALSE(files.ReadAll("missing.mpq", [](std::string_view) {}));
  // Readable while the download holds it open for appending.
  std::unique_ptr<WritableFile> open = files.OpenForAppend("big.mpq");
  ASSERT_NE(open, nullptr);
  read.clear();
  EXPECT_TRUE(files.ReadAll("big.mpq", [&](std::string_view piece) { read.append(piece); }));
  EXPECT_EQ(read.size(), content.size());
}

TEST_F(Win32FilesTest, RemoveDeletesOnlyWhatExists) {
  WriteWholeFile("a.mpq", "x");
  EXPECT_TRUE(files.Remove("a.mpq"));
  EXPECT_FALSE(files.IsOrdinaryFile("a.mpq"));
  EXPECT_FALSE(files.Remove("a.mpq"));
}

TEST_F(Win32FilesTest, RenameMovesButNeverReplaces) {
  WriteWholeFile("new.mpq", "new");
  EXPECT_TRUE(files.Rename("new.mpq", "Patch_D2.mpq"));
  EXPECT_FALSE(files.IsOrdinaryFile("new.mpq"));
  EXPECT_EQ(ReadWholeFile("Patch_D2.mpq"), "new");

  WriteWholeFile("Patch_D2.mpq.bak", "backup");
  EXPECT_FALSE(files.Rename("Patch_D2.mpq", "Patch_D2.mpq.bak"));
  EXPECT_EQ(ReadWholeFile("Patch_D2.mpq"), "new");
  EXPECT_EQ(ReadWholeFile("Patch_D2.mpq.bak"), "backup");

  EXPECT_FALSE(files.Rename("missing.mpq", "other.mpq"));
}

TEST_F(Win32FilesTest, AppendKeepsWhatIsThereAndWritesAtTheEnd) {
  WriteWholeFile("_Downloading.mpq", std::string("abc\0def", 7));
  auto file = files.OpenForAppend("_Downloading.mpq");
  ASSERT_NE(file, nullptr);
  EXPECT_TRUE(file->Append(std::string("\0\xff\r\n", 4)));
  EXPECT_TRUE(file->Append("tail"));
  EXPECT_TRUE(file->Flush());
  // Readable while open, and the size already counts the appended bytes.
  EXPECT_EQ(ReadWholeFile("_Downloading.mpq"), std::string("abc\0def\0\xff\r\ntail", 15));
  EXPECT_EQ(files.Size("_Downloading.mpq"), 15);
  // Nobody else writes, deletes or renames it meanwhile.
  EXPECT_EQ(files.OpenForAppend("_Downloading.mpq"), nullptr);
  EXPECT_FALSE(files.Remove("_Downloading.mpq"));
  EXPECT_FALSE(files.Rename("_Downloading.mpq", "Patch_D2.mpq"));

  EXPECT_TRUE(file->Close());
  EXPECT_FALSE(file->Append("more"));
  EXPECT_FALSE(file->Close());
  EXPECT_TRUE(files.Rename("_Downloading.mpq", "Patch_D2.mpq"));
}

TEST_F(Win32FilesTest, AppendCreatesAMissingFileAndReopensWithoutTruncating) {
  {
    auto file = files.OpenForAppend("_Downloading.mpq");
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(files.Size("_Downloading.mpq"), 0);
    EXPECT_TRUE(file->Append("first "));
  }  // closed by its destructor
  auto file = files.OpenForAppend("_Downloading.mpq");
  ASSERT_NE(file, nullptr);
  EXPECT_TRUE(file->Append("second"));
  EXPECT_TRUE(file->Close());
  EXPECT_EQ(ReadWholeFile("_Downloading.mpq"), "first second");
}

TEST_F(Win32FilesTest, SizeIsNothingForWhatIsNoFile) {
  WriteWholeFile("sized.mpq", std::string(12345, 'z'));
  CreateDirectoryA("folder", nullptr);
  EXPECT_EQ(files.Size("sized.mpq"), 12345);
  EXPECT_EQ(files.Size("missing.mpq"), std::nullopt);
  EXPECT_EQ(files.Size("folder"), std::nullopt);
}

TEST_F(Win32FilesTest, OpenForAppendFailsOnADirectory) {
  CreateDirectoryA("folder", nullptr);
  EXPECT_EQ(files.OpenForAppend("folder"), nullptr);
}

}  // namespace
}  // namespace tolvane
