// The store's Wine policy. Only the case without HKCU\Software\Wow6432Node runs here: creating that
// key would change how Wine resolves HKCU\Software for every test running beside this one. The
// case where it exists is tested on tolvane.exe, alone (tests/wine).
#include <windows.h>

#include <gtest/gtest.h>

#include <memory>

#include "platform/win32/registry_win32.h"

namespace tolvane {
namespace {

bool WowNodeExists() {
  HKEY node = nullptr;
  if (RegOpenKeyA(HKEY_CURRENT_USER, "Software\\Wow6432Node", &node) != ERROR_SUCCESS) return false;
  RegCloseKey(node);
  return true;
}

class WowNodePolicyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (WowNodeExists()) GTEST_SKIP() << "this prefix already has HKCU\\Software\\Wow6432Node";
  }
  void TearDown() override {
    // Should the policy fail, leave the prefix as it was for the tests that follow.
    RegDeleteTreeA(HKEY_CURRENT_USER, "Software\\Wow6432Node");
    RegDeleteKeyA(HKEY_CURRENT_USER, "Software\\Wow6432Node");
  }
};

TEST_F(WowNodePolicyTest, OpenOnlyNeverCreatesTheNodeWhateverTheSpelling) {
  Win32RegistryStore store(WowNodePolicy::kOpenOnly);
  for (const char* path :
       {"Software\\Wow6432Node", "Software\\Wow6432Node\\Battle.net\\Configuration",
        "SOFTWARE\\wow6432node\\Battle.net", "Software\\Wow6432Node\\",
        "Software\\\\Wow6432Node\\x"}) {
    SCOPED_TRACE(path);
    RegKey key = 0;
    EXPECT_EQ(store.CreateKey(kHkeyCurrentUser, path, &key), kErrorFileNotFound);
    EXPECT_EQ(key, 0u);
    EXPECT_FALSE(WowNodeExists());
  }
}

TEST_F(WowNodePolicyTest, OpenOnlyCreatesOtherKeys) {
  Win32RegistryStore store(WowNodePolicy::kOpenOnly);
  RegKey key = 0;
  ASSERT_EQ(store.CreateKey(kHkeyCurrentUser, "Software\\Wow6432NodeTolvaneTest\\a", &key),
            kErrorSuccess);
  store.CloseKey(key);
  RegDeleteTreeA(HKEY_CURRENT_USER, "Software\\Wow6432NodeTolvaneTest");
  RegDeleteKeyA(HKEY_CURRENT_USER, "Software\\Wow6432NodeTolvaneTest");
}

TEST_F(WowNodePolicyTest, TheProgramsStoreUnderWineDoesNotCreateTheNode) {
  std::unique_ptr<RegistryStore> store = OpenDefaultRegistryStore();
  RegKey key = 0;
  EXPECT_EQ(store->CreateKey(kHkeyCurrentUser, "Software\\Wow6432Node\\Battle.net", &key),
            kErrorFileNotFound);
  EXPECT_FALSE(WowNodeExists());
}

}  // namespace
}  // namespace tolvane
