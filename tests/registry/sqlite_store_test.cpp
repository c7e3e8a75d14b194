/*
 * Tests the SQLite-backed registry store on POSIX. It checks how the default file path is chosen
 * from environment variables, and that keys and values persist across store objects with
 * case-insensitive lookup. It also checks that an unusable file makes every call fail without
 * changing the file, and that two forked processes writing at once leave every value whole and the
 * database passing SQLite's integrity check. TempDir and ScopedEnv give each test its own
 * directory and environment.
 */
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "platform/posix/registry_sqlite.h"
#include "registry/registry.h"

namespace tolvane {
namespace {

class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "tolvane-reg-XXXXXX").string();
    // If mkdtemp fails, path_ stays empty, File then yields "/name", and the destructor removes
    // nothing.
    if (mkdtemp(pattern.data())) path_ = pattern;
  }
  ~TempDir() {
    std::error_code ignored;
    // Removal errors go into an error_code, so the destructor never throws.
    if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
  }
  std::string File(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Sets an environment variable for one scope (nothing = unset).
class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    // The prior value, if any, is saved so the destructor can restore it, or unset the variable
    // when there was none.
    if (const char* old = getenv(name)) old_ = old;
    if (value)
      setenv(name, value->c_str(), 1);
    else
      unsetenv(name);
  }
  ~ScopedEnv() {
    if (old_)
      setenv(name_, old_->c_str(), 1);
    else
      unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

TEST(SqliteRegistryStore, DefaultPathFollowsTheEnvironment) {
  // A non-empty TOLVANE_REGISTRY wins. Otherwise an absolute XDG_CONFIG_HOME gets
  // tolvane/registry.sqlite3, and otherwise HOME/.config does. Empty or relative values count as
  // unset.
  struct Case {
    std::optional<std::string> registry, xdg, home;
    std::string expected;
  } cases[] = {
      {"/tmp/r.sqlite3", "/x", "/h", "/tmp/r.sqlite3"},
      {std::nullopt, "/x", "/h", "/x/tolvane/registry.sqlite3"},
      {"", "/x", "/h", "/x/tolvane/registry.sqlite3"},
      {std::nullopt, std::nullopt, "/h", "/h/.config/tolvane/registry.sqlite3"},
      {std::nullopt, "relative", "/h", "/h/.config/tolvane/registry.sqlite3"},
  };
  for (const Case& c : cases) {
    // Each variable is set or unset for one loop pass and restored at its end, so no case leaks
    // into the next or into later tests.
    ScopedEnv registry("TOLVANE_REGISTRY", c.registry);
    ScopedEnv xdg("XDG_CONFIG_HOME", c.xdg);
    ScopedEnv home("HOME", c.home);
    EXPECT_EQ(DefaultRegistryPath(), c.expected);
  }
}

TEST(SqliteRegistryStore, KeysAndValuesOutliveTheStoreObject) {
  TempDir dir;
  // These directories do not exist yet, so Ready must mean the store created them.
  std::string path = dir.File("nested/dir/registry.sqlite3");
  {
    // This store is destroyed at the closing brace, so the reads below go through a fresh object
    // on the same file.
    SqliteRegistryStore store(path);
    ASSERT_TRUE(store.Ready()) << store.Error();
    SetRegString(store, kHkeyCurrentUser, "Software\\Battle.net\\Configuration", "PatchInfo",
                 "abc");
    RegKey key = 0;
    ASSERT_EQ(store.CreateKey(kHkeyCurrentUser, "Software\\Empty", &key), kErrorSuccess);
    store.CloseKey(key);
  }
  SqliteRegistryStore again(path);
  ASSERT_TRUE(again.Ready()) << again.Error();
  // Path and value name are read with different letter case than they were written with.
  EXPECT_EQ(
      GetRegValue(again, kHkeyCurrentUser, "SOFTWARE\\battle.net\\configuration", "patchinfo"),
      "abc");
  RegKey key = 0;
  EXPECT_EQ(again.OpenKey(kHkeyCurrentUser, "software\\empty", &key), kErrorSuccess);
  again.CloseKey(key);
  // Keys keep the spelling they were created with.
  EXPECT_EQ(again.Keys(), (std::vector<std::string>{
                              "HKEY_CURRENT_USER\\Software",
                              "HKEY_CURRENT_USER\\Software\\Battle.net",
                              "HKEY_CURRENT_USER\\Software\\Battle.net\\Configuration",
                              "HKEY_CURRENT_USER\\Software\\Empty",
                          }));
}

TEST(SqliteRegistryStore, AnUnusableFileFailsEveryCallQuietly) {
  TempDir dir;
  std::string junk = dir.File("junk.sqlite3");
  std::ofstream(junk) << std::string(4096, 'x');
  // Both a 4096-byte file of 'x' and the directory itself must leave the store not ready. The
  // empty name gives a path ending in '/'.
  for (const std::string& path : {junk, dir.File("")}) {
    SqliteRegistryStore store(path);
    EXPECT_FALSE(store.Ready()) << path;
    EXPECT_FALSE(store.Error().empty());
    // On a store that is not ready, writes return without effect and reads give empty text.
    SetRegString(store, kHkeyCurrentUser, "Software\\X", "PatchStatus", "2");
    EXPECT_EQ(GetRegValue(store, kHkeyCurrentUser, "Software\\X", "PatchStatus"), "");
  }
  // The file that was not a database is left as it was.
  EXPECT_EQ(std::filesystem::file_size(junk), 4096u);
}

// Two processes write the same store at once; every write must succeed and land whole.
TEST(SqliteRegistryStore, ConcurrentWritersNeitherFailNorCorrupt) {
  TempDir dir;
  std::string path = dir.File("registry.sqlite3");
  // Each child takes 60 steps. A step writes its own subkey's value twice and then writes one
  // value that both writers share.
  constexpr int kWrites = 60;

  pid_t children[2];
  for (int writer = 0; writer < 2; ++writer) {
    // Each child opens its own store after fork, and the parent holds none at that point, so no
    // SQLite connection crosses the fork.
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      SqliteRegistryStore store(path);
      int failures = store.Ready() ? 0 : 1;
      // The loop stops at the first failure. The exit code is the only result the parent sees.
      for (int i = 0; i < kWrites && failures == 0; ++i) {
        std::string subkey =
            "Software\\Race\\W" + std::to_string(writer) + "\\" + std::to_string(i);
        std::string text = "writer " + std::to_string(writer) + " step " + std::to_string(i);
        RegKey key = 0;
        if (store.CreateKey(kHkeyCurrentUser, subkey, &key) != kErrorSuccess) ++failures;
        if (store.SetValue(key, "Step", kRegSz, text) != kErrorSuccess) ++failures;
        if (store.SetValue(key, "Step", kRegSz, text) != kErrorSuccess) ++failures;
        store.CloseKey(key);
        RegKey shared = 0;
        if (store.CreateKey(kHkeyCurrentUser, "Software\\Race", &shared) != kErrorSuccess) {
          ++failures;
        }
        if (store.SetValue(shared, "Last", kRegSz, text) != kErrorSuccess) ++failures;
        store.CloseKey(shared);
      }
      // _exit skips gtest teardown and static destructors in the child, so only the parent reports
      // results.
      _exit(failures == 0 ? 0 : 1);
    }
    children[writer] = pid;
  }
  for (pid_t child : children) {
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "a writer failed";
  }

  SqliteRegistryStore store(path);
  ASSERT_TRUE(store.Ready()) << store.Error();
  for (int writer = 0; writer < 2; ++writer) {
    for (int i = 0; i < kWrites; ++i) {
      std::string subkey = "Software\\Race\\W" + std::to_string(writer) + "\\" + std::to_string(i);
      EXPECT_EQ(GetRegValue(store, kHkeyCurrentUser, subkey, "Step"),
                "writer " + std::to_string(writer) + " step " + std::to_string(i));
    }
  }
  std::string last = GetRegValue(store, kHkeyCurrentUser, "Software\\Race", "Last");
  std::string final_step = " step " + std::to_string(kWrites - 1);
  // Both writers end on step 59 (kWrites - 1), so the shared value must be the last step of one
  // writer, whichever wrote later.
  EXPECT_TRUE(last == "writer 0" + final_step || last == "writer 1" + final_step) << last;

  sqlite3* db = nullptr;
  // A separate read-only connection runs integrity_check, whose single row reads "ok" when the
  // file is sound.
  ASSERT_EQ(sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  sqlite3_stmt* check = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(db, "PRAGMA integrity_check", -1, &check, nullptr), SQLITE_OK);
  ASSERT_EQ(sqlite3_step(check), SQLITE_ROW);
  EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(check, 0)), "ok");
  sqlite3_finalize(check);
  sqlite3_close(db);
}

}  // namespace
}  // namespace tolvane
