#include "platform/win32/files_win32.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>

#include "tests/ports/platform_driver.h"

namespace tolvane {
namespace {

// Windows' sharing rules, which Linux has not: while the download is open nobody else writes,
// deletes or renames it, yet it can be read.
TEST(Win32Files, AFileOpenForAppendIsReadableButNotWritableOrMovable) {
  auto scratch = port_contract::PlatformKinds().front().make();
  Win32Files files;
  auto file = files.OpenForAppend("_Downloading.mpq").file;
  ASSERT_NE(file, nullptr);
  ASSERT_TRUE(file->Append("abc"));
  std::ifstream in("_Downloading.mpq", std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "abc");
  in.close();
  EXPECT_EQ(files.OpenForAppend("_Downloading.mpq").result.failure(), FileFailure::kInUse);
  EXPECT_EQ(files.Remove("_Downloading.mpq").failure(), FileFailure::kInUse);
  EXPECT_EQ(files.Rename("_Downloading.mpq", "Patch_D2.mpq").failure(), FileFailure::kInUse);

  EXPECT_TRUE(file->Close());
  EXPECT_TRUE(files.Rename("_Downloading.mpq", "Patch_D2.mpq"));
}

}  // namespace
}  // namespace tolvane
