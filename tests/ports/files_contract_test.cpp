/*
 * Checks that each platform's Files implementation keeps the same contract. Every case runs once
 * for each PlatformKinds entry, inside that driver's fresh directory. FilesContract makes its
 * Files in SetUp. The cases build fixtures with the driver's MakeFile, HoldFile and FullDiskFile,
 * and with the local Write and Read helpers, which use the standard streams rather than Files. The
 * cases cover classification, whole-file reading, removal, renaming that never overwrites,
 * appending across writeback, sizes, the kind of each failure, and the folder and drive names.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <optional>
#include <string>

#include "cipher/utf8.h"
#include "tests/ports/contract_fixture.h"

namespace tolvane::port_contract {
namespace {

// Creates or truncates the file and writes the bytes unchanged in binary mode.
void Write(const std::string& name, const std::string& bytes) {
  std::ofstream(name, std::ios::binary) << bytes;
}

std::string Read(const std::string& name) {
  std::ifstream in(name, std::ios::binary);
  // Reads the whole file in binary mode; a file that cannot be opened gives an empty string.
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class FilesContract : public PortContract {
 protected:
  // The base SetUp runs first because it builds the driver that switches into the fresh directory;
  // Files is made only afterwards.
  void SetUp() override {
    PortContract::SetUp();
    files = platform().NewFiles();
  }
  std::unique_ptr<Files> files;
};

TEST_P(FilesContract, OnlyVisibleNonSystemFilesAreOrdinary) {
  const struct {
    FileKind kind;
    bool ordinary;
  } cases[] = {
      {FileKind::kPlain, true},   {FileKind::kReadOnly, true},   {FileKind::kHidden, false},
      {FileKind::kSystem, false}, {FileKind::kDirectory, false},
  };
  for (const auto& c : cases) {
    const std::optional<std::string> name = platform().MakeFile(c.kind);
    if (!name) continue;  // the platform has no such kind
    EXPECT_EQ(files->IsOrdinaryFile(*name), c.ordinary) << *name;
  }
  // A missing name and an empty name must both be reported as not ordinary.
  EXPECT_FALSE(files->IsOrdinaryFile("missing.mpq"));
  EXPECT_FALSE(files->IsOrdinaryFile(""));
}

// A backup counts in any form, so hidden and system files exist as files; a folder does not.
TEST_P(FilesContract, AFileExistsInAnyFormButADirectoryIsNone) {
  const struct {
    FileKind kind;
    bool exists;
  } cases[] = {
      {FileKind::kPlain, true},  {FileKind::kReadOnly, true},   {FileKind::kHidden, true},
      {FileKind::kSystem, true}, {FileKind::kDirectory, false},
  };
  for (const auto& c : cases) {
    const std::optional<std::string> name = platform().MakeFile(c.kind);
    if (!name) continue;
    EXPECT_EQ(files->ExistsAsFile(*name), c.exists) << *name;
  }
  EXPECT_FALSE(files->ExistsAsFile("missing.mpq"));
  EXPECT_FALSE(files->ExistsAsFile(""));
}

TEST_P(FilesContract, ReadAllHandsOverEveryByteInOrder) {
  std::string content;
  // The length, 3 MiB plus 7, is odd, so it cannot be a multiple of any power-of-two piece size
  // and the last piece comes out partial. The byte values repeat every 251, so a misplaced piece
  // shows; for example, i=9 gives 279 % 251 = 28.
  for (int i = 0; i < 3 * 1024 * 1024 + 7; ++i) content.push_back(static_cast<char>(i * 31 % 251));
  Write("big.mpq", content);
  Write("empty.mpq", "");
  std::string read;
  // ReadAll may hand the file over in several pieces, and appending them in call order rebuilds
  // it.
  const auto collect = [&read](std::string_view piece) { read.append(piece); };
  EXPECT_TRUE(files->ReadAll("big.mpq", collect));
  // EXPECT_TRUE on the comparison avoids printing megabytes of content when it fails.
  EXPECT_TRUE(read == content);
  read.clear();
  EXPECT_TRUE(files->ReadAll("empty.mpq", collect));
  EXPECT_EQ(read, "");
  EXPECT_FALSE(files->ReadAll("missing.mpq", collect));
  // Every driver shown makes the directory kind, so dereferencing the optional is valid; reading a
  // directory must fail.
  EXPECT_FALSE(files->ReadAll(*platform().MakeFile(FileKind::kDirectory), collect));
  // Readable while the download holds it open for appending.
  auto open = files->OpenForAppend("big.mpq").file;
  ASSERT_NE(open, nullptr);
  ASSERT_TRUE(open->Append("more"));
  read.clear();
  EXPECT_TRUE(files->ReadAll("big.mpq", collect));
  EXPECT_TRUE(read == content + "more");
}

TEST_P(FilesContract, RemoveDeletesOnlyAFileThatExists) {
  Write("a.mpq", "x");
  EXPECT_TRUE(files->Remove("a.mpq"));
  EXPECT_FALSE(files->IsOrdinaryFile("a.mpq"));
  // The first Remove already deleted the file, so a second one must fail.
  EXPECT_FALSE(files->Remove("a.mpq"));
  const std::string folder = *platform().MakeFile(FileKind::kDirectory);
  EXPECT_FALSE(files->Remove(folder));
}

TEST_P(FilesContract, RenameMovesButNeverReplaces) {
  Write("new.mpq", "new");
  EXPECT_TRUE(files->Rename("new.mpq", "Patch_D2.mpq"));
  EXPECT_FALSE(files->IsOrdinaryFile("new.mpq"));
  EXPECT_EQ(Read("Patch_D2.mpq"), "new");

  Write("Patch_D2.mpq.bak", "backup");
  // The target already exists, so the rename must fail and both files must keep their bytes.
  EXPECT_FALSE(files->Rename("Patch_D2.mpq", "Patch_D2.mpq.bak"));
  EXPECT_EQ(Read("Patch_D2.mpq"), "new");
  EXPECT_EQ(Read("Patch_D2.mpq.bak"), "backup");

  EXPECT_FALSE(files->Rename("missing.mpq", "other.mpq"));
  EXPECT_FALSE(files->IsOrdinaryFile("other.mpq"));
  const std::string folder = *platform().MakeFile(FileKind::kDirectory);
  // Renaming onto a folder must fail and leave the source as it was.
  EXPECT_FALSE(files->Rename("Patch_D2.mpq", folder));
  EXPECT_EQ(Read("Patch_D2.mpq"), "new");
}

TEST_P(FilesContract, AReadOnlyFileIsNeitherRemovedNorWrittenButMayBeRenamed) {
  // The player's protection of a file holds, whoever runs the connector.
  const std::string name = *platform().MakeFile(FileKind::kReadOnly);
  EXPECT_FALSE(files->Remove(name));
  EXPECT_EQ(files->OpenForAppend(name).file, nullptr);
  EXPECT_EQ(Read(name), "x");
  // Renaming is allowed even though removal and writing are not. Size 1 is the single byte the
  // driver wrote.
  EXPECT_TRUE(files->Rename(name, "Patch_D2.mpq.bak"));
  EXPECT_EQ(files->Size("Patch_D2.mpq.bak"), 1);
}

TEST_P(FilesContract, AppendKeepsWhatIsThereAndWritesEveryByteAtTheEnd) {
  // Built with an explicit length of 7 so the embedded NUL does not cut the string short.
  const std::string kept("abc\0def", 7);
  Write("_Downloading.mpq", kept);
  auto file = files->OpenForAppend("_Downloading.mpq").file;
  ASSERT_NE(file, nullptr);
  // The NUL, 0xff and CR LF bytes would show any text-mode translation or truncation.
  EXPECT_TRUE(file->Append(std::string("\0\xff\r\n", 4)));
  EXPECT_TRUE(file->Append(""));
  EXPECT_TRUE(file->Append("tail"));
  EXPECT_TRUE(file->Flush());
  // Readable and measurable while open.
  const std::string expected = kept + std::string("\0\xff\r\ntail", 8);
  EXPECT_EQ(Read("_Downloading.mpq"), expected);
  // That is 7 kept bytes, plus 4 from the first append, plus 4 from "tail": 15.
  EXPECT_EQ(files->Size("_Downloading.mpq"), 15);

  EXPECT_TRUE(file->Close());
  // Once the file is closed, every call fails, a second Close included.
  EXPECT_FALSE(file->Append("more"));
  EXPECT_FALSE(file->Flush());
  EXPECT_FALSE(file->Close());
  {
    auto again = files->OpenForAppend("_Downloading.mpq").file;
    ASSERT_NE(again, nullptr);
    EXPECT_TRUE(again->Append("+more"));
  }  // closed by its destructor
  EXPECT_EQ(Read("_Downloading.mpq"), expected + "+more");
  EXPECT_TRUE(files->Rename("_Downloading.mpq", "Patch_D2.mpq"));
}

// Writeback runs behind the appends in steps of several MiB; the file must come out whole across
// those steps, whatever the sizes of the pieces, and whether it ends with a flush or is closed
// while a writeback may still be running.
TEST_P(FilesContract, LongAppendAcrossWritebackStepsKeepsEveryByte) {
  for (const bool flush_first : {true, false}) {
    SCOPED_TRACE(flush_first ? "flushed, then closed" : "closed at once");
    // The head is 4097 bytes, one more than 4096, so the appends start at an unaligned offset.
    const std::string head(4097, 'h');
    Write("_Downloading.mpq", head);
    std::string expected = head;
    auto file = files->OpenForAppend("_Downloading.mpq").file;
    ASSERT_NE(file, nullptr);
    std::string piece;
    // Piece sizes grow by 7919 bytes each, from 1 byte at i=0 to 657278 bytes at i=83, the 84th
    // and last. That brings the file past 26 MiB without the 3 MiB modulus ever wrapping. The
    // letter changes with each piece, so a lost or misplaced piece shows.
    for (int i = 0; expected.size() < (26u << 20); ++i) {
      piece.assign(static_cast<std::size_t>(1 + (i * 7919) % (3 << 20)),
                   static_cast<char>('a' + i % 26));
      ASSERT_TRUE(file->Append(piece));
      expected += piece;
    }
    if (flush_first) {
      EXPECT_TRUE(file->Flush());
    }
    EXPECT_TRUE(file->Close());
    // Compared through EXPECT_TRUE so that a failure does not print 26 MiB of content.
    EXPECT_TRUE(Read("_Downloading.mpq") == expected);
    // Removal must succeed once Close has returned, so each round starts from a fresh Write.
    ASSERT_TRUE(files->Remove("_Downloading.mpq"));
  }
}

TEST_P(FilesContract, OpenForAppendCreatesAMissingFileButNoFolder) {
  auto file = files->OpenForAppend("fresh.mpq").file;
  ASSERT_NE(file, nullptr);
  // A file created by OpenForAppend starts empty and counts as ordinary.
  EXPECT_EQ(files->Size("fresh.mpq"), 0);
  EXPECT_TRUE(files->IsOrdinaryFile("fresh.mpq"));
  EXPECT_TRUE(file->Close());

  const std::string folder = *platform().MakeFile(FileKind::kDirectory);
  EXPECT_EQ(files->OpenForAppend(folder).file, nullptr);
  // A missing parent folder is not created.
  EXPECT_EQ(files->OpenForAppend("no-such-folder/file.mpq").file, nullptr);
}

TEST_P(FilesContract, SizeIsNothingForWhatIsNoFile) {
  Write("sized.mpq", std::string(12345, 'z'));
  const std::string folder = *platform().MakeFile(FileKind::kDirectory);
  EXPECT_EQ(files->Size("sized.mpq"), 12345);
  EXPECT_EQ(files->Size("missing.mpq"), std::nullopt);
  // A folder has no size, just as a missing name has none.
  EXPECT_EQ(files->Size(folder), std::nullopt);
}

// The session answers each kind of failure differently: a file nobody may write is denied, a full
// disk is full, a file another program holds is in use, and what is merely missing is none of them.
TEST_P(FilesContract, AFailureSaysWhy) {
  const std::string read_only = *platform().MakeFile(FileKind::kReadOnly);
  // Remove's result reports why it failed; a read-only file is denied.
  EXPECT_EQ(files->Remove(read_only).failure(), FileFailure::kDenied);
  const AppendOpening refused = files->OpenForAppend(read_only);
  EXPECT_EQ(refused.file, nullptr);
  EXPECT_EQ(refused.result.failure(), FileFailure::kDenied);

  Write("a.mpq", "a");
  Write("b.mpq", "b");
  // A missing source, an existing target and a missing folder all give kOther, never kDenied or
  // kInUse.
  EXPECT_EQ(files->Remove("missing.mpq").failure(), FileFailure::kOther);
  EXPECT_EQ(files->Rename("missing.mpq", "c.mpq").failure(), FileFailure::kOther);
  EXPECT_EQ(files->Rename("a.mpq", "b.mpq").failure(), FileFailure::kOther);
  EXPECT_EQ(files->OpenForAppend("no-such-folder/file.mpq").result.failure(), FileFailure::kOther);

  const std::optional<std::string> full = platform().FullDiskFile();
  // On a platform with no always-full file, the rest of this case is skipped.
  if (!full) GTEST_SKIP() << "no file that is always full";
  const AppendOpening opened = files->OpenForAppend(*full);
  ASSERT_NE(opened.file, nullptr);
  // Opening the full device succeeds; only writing must fail, and the result of Append reports
  // disk full.
  EXPECT_TRUE(opened.result);
  EXPECT_EQ(opened.file->Append(std::string(64 * 1024, 'x')).failure(), FileFailure::kDiskFull);
}

TEST_P(FilesContract, AFileAnotherProgramHoldsIsInUseUntilItLetsGo) {
  Write("Patch_D2.mpq", "old");
  {
    const std::shared_ptr<void> game = platform().HoldFile("Patch_D2.mpq");
    ASSERT_NE(game, nullptr);
    // While the hold lives, rename, remove and append-open all report kInUse and leave the content
    // as it was.
    EXPECT_EQ(files->Rename("Patch_D2.mpq", "Patch_D2.mpq.bak").failure(), FileFailure::kInUse);
    EXPECT_EQ(files->Remove("Patch_D2.mpq").failure(), FileFailure::kInUse);
    EXPECT_EQ(files->OpenForAppend("Patch_D2.mpq").result.failure(), FileFailure::kInUse);
    EXPECT_EQ(Read("Patch_D2.mpq"), "old");
    // What is not held is free.
    Write("_Downloading.mpq", "new");
    // Another file in the same folder is unaffected by the hold.
    EXPECT_TRUE(files->Remove("_Downloading.mpq"));
  }
  // Once the hold's scope ends, the same rename succeeds.
  EXPECT_TRUE(files->Rename("Patch_D2.mpq", "Patch_D2.mpq.bak"));
  EXPECT_TRUE(files->Remove("Patch_D2.mpq.bak"));
}

// The names the player reads: the folder is the current one, and it lies on the drive.
TEST_P(FilesContract, TheFolderAndItsDriveAreNamedInFull) {
  const std::u16string folder = files->FolderName();
  const std::u16string drive = files->DriveName();
  ASSERT_FALSE(drive.empty());
  // The folder's full name must begin with the drive's name, and must name the test's own temp
  // directory.
  EXPECT_TRUE(folder.starts_with(drive)) << Utf16ToUtf8(folder) << " on " << Utf16ToUtf8(drive);
  EXPECT_NE(folder.find(u"tolvane-port-"), std::u16string::npos) << Utf16ToUtf8(folder);
  // The drive must be strictly shorter, so the folder is more than the drive alone.
  EXPECT_LT(drive.size(), folder.size());
}

// Instantiates the suite once per entry of PlatformKinds, and KindName names each instance after
// its kind.
INSTANTIATE_TEST_SUITE_P(Platform, FilesContract, ::testing::ValuesIn(PlatformKinds()), KindName);

}  // namespace
}  // namespace tolvane::port_contract
