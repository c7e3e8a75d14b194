/*
 * Runs the registry command-line tool as a child process against a SQLite store seeded in a
 * temporary directory, and checks its exit code and exact standard output. SetUp writes three
 * string values under one HKCU key and two raw values under another. Among them are a multi-string
 * with embedded NULs, a string that needs escaping, and a REG_SZ stored with its trailing NUL.
 * Each test then reads them back through dump or get.
 */
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "platform/posix/registry_sqlite.h"
#include "registry/registry.h"

namespace tolvane {
namespace {

struct ToolRun {
  int exit_code;
  std::string out;
};

// Runs the tool on the store at `registry`, capturing its standard output.
ToolRun RunTool(const std::string& registry, const std::string& args) {
  // The store path and tool path are single-quoted for the shell, but args is spliced in unquoted
  // so each test's own quoting splits it. Standard error is discarded so only standard output is
  // compared.
  std::string command =
      "TOLVANE_REGISTRY='" + registry + "' '" TOLVANE_REG_TOOL "' " + args + " 2>/dev/null";
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return {-1, ""};
  std::string out;
  char buffer[4096];
  std::size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
  int status = pclose(pipe);
  // A child that did not exit normally, for example one killed by a signal, reports -1, as does a
  // failed popen.
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}

class TolvaneReg : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (std::filesystem::temp_directory_path() / "tolvane-reg-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    path_ = dir_ + "/registry.sqlite3";
    SqliteRegistryStore store(path_);
    ASSERT_TRUE(store.Ready()) << store.Error();
    const std::string config = "Software\\Battle.net\\Configuration";
    SetRegMultiString(store, kHkeyCurrentUser, config, "Diablo II Battle.net Gateways",
                      std::string("1002\0Hong Kong\0\0", 16));
    SetRegString(store, kHkeyCurrentUser, config, "PatchInfo", "id \"7\"\\x");
    SetRegString(store, kHkeyCurrentUser, config, "PatchStatus", "2");
    RegKey key = 0;
    // Values under Software\Other go through the raw SetValue so that the binary bytes and the
    // REG_SZ with its trailing NUL are stored exactly as given.
    ASSERT_EQ(store.CreateKey(kHkeyCurrentUser, "Software\\Other", &key), kErrorSuccess);
    ASSERT_EQ(store.SetValue(key, "Bin", kRegBinary, std::string("\x2c\x01\x00", 3)),
              kErrorSuccess);
    ASSERT_EQ(store.SetValue(key, "Sz", kRegSz, std::string("ok\0", 3)), kErrorSuccess);
    store.CloseKey(key);
  }
  void TearDown() override {
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
  std::string dir_;
  std::string path_;
};

TEST_F(TolvaneReg, DumpShowsEveryKeyAndValueWithItsExactBytes) {
  ToolRun run = RunTool(path_, "dump");
  EXPECT_EQ(run.exit_code, 0);
  // The dump starts with the store path as a comment line. It then lists every key, parent keys
  // included, each followed by its values with type, byte count ("byte" when there is one), and
  // the bytes, escaped for strings or in hex for binary.
  EXPECT_EQ(run.out, "# " + path_ +
                         "\n"
                         "[HKEY_CURRENT_USER\\Software]\n"
                         "[HKEY_CURRENT_USER\\Software\\Battle.net]\n"
                         "[HKEY_CURRENT_USER\\Software\\Battle.net\\Configuration]\n"
                         "\"Diablo II Battle.net Gateways\" = REG_MULTI_SZ (16 bytes) "
                         "\"1002\\0Hong Kong\\0\\0\"\n"
                         "\"PatchInfo\" = REG_SZ (8 bytes) \"id \\\"7\\\"\\\\x\"\n"
                         "\"PatchStatus\" = REG_SZ (1 byte) \"2\"\n"
                         "[HKEY_CURRENT_USER\\Software\\Other]\n"
                         "\"Bin\" = REG_BINARY (3 bytes) 2c 01 00\n"
                         "\"Sz\" = REG_SZ (3 bytes) \"ok\\0\"\n");
}

TEST_F(TolvaneReg, GetShowsOneValueAndFailsWhenMissing) {
  struct Case {
    std::string args;
    int exit_code;
    std::string out;
  } cases[] = {
      {"get 'HKEY_CURRENT_USER\\Software\\Battle.net\\Configuration' PatchStatus", 0,
       "\"PatchStatus\" = REG_SZ (1 byte) \"2\"\n"},
      {"get 'hkcu\\software\\other' bin", 0, "\"bin\" = REG_BINARY (3 bytes) 2c 01 00\n"},
      {"get 'Software\\Other' Sz", 0, "\"Sz\" = REG_SZ (3 bytes) \"ok\\0\"\n"},
      {"get 'Software\\Other' Missing", 1, ""},
      {"get 'Software\\Missing' Sz", 1, ""},
      {"get 'Software\\Other'", 2, ""},
      {"frobnicate", 2, ""},
  };
  // The cases show that get matches hive, path and value names regardless of case and echoes the
  // value name as typed. A path without a hive is read under HKEY_CURRENT_USER. A missing key or
  // value exits 1, and a missing argument or unknown command exits 2.
  for (const Case& c : cases) {
    ToolRun run = RunTool(path_, c.args);
    EXPECT_EQ(run.exit_code, c.exit_code) << c.args;
    EXPECT_EQ(run.out, c.out) << c.args;
  }
}

TEST_F(TolvaneReg, LookingAtAMissingStoreCreatesNothing) {
  std::string missing = dir_ + "/none/registry.sqlite3";
  // A store file whose directory does not exist reads as empty: get exits 1, dump exits 0, and
  // neither creates the directory.
  EXPECT_EQ(RunTool(missing, "get Software PatchInfo").exit_code, 1);
  EXPECT_EQ(RunTool(missing, "dump").exit_code, 0);
  EXPECT_FALSE(std::filesystem::exists(dir_ + "/none"));
}

}  // namespace
}  // namespace tolvane
