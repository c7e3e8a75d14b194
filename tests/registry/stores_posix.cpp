/*
 * Supplies the POSIX list of registry stores for tests: the shared memory store plus a SQLite
 * store. Each SQLite fixture makes its own temporary directory, opens a database file inside it,
 * and on destruction closes the store and then deletes the directory.
 */
#include <stdlib.h>

#include <filesystem>

#include "platform/posix/registry_sqlite.h"
#include "tests/registry/store_fixture.h"

namespace tolvane::testing_support {
namespace {

class SqliteFixture final : public StoreFixture {
 public:
  SqliteFixture() {
    std::string pattern = (std::filesystem::temp_directory_path() / "tolvane-reg-XXXXXX").string();
    // If mkdtemp fails, dir_ stays empty, so the destructor removes nothing.
    dir_ = mkdtemp(pattern.data()) ? pattern : std::string();
    store_ = std::make_unique<SqliteRegistryStore>(dir_ + "/registry.sqlite3");
  }
  ~SqliteFixture() override {
    // The store is released before the directory is removed, so the database file is closed before
    // it is deleted.
    store_.reset();
    std::error_code ignored;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ignored);
  }
  RegistryStore& Store() override { return *store_; }
  std::string Base() const override { return "Software\\TolvaneTest\\Sqlite"; }
  std::optional<std::size_t> OpenHandles() const override { return store_->OpenHandleCount(); }

 private:
  std::string dir_;
  std::unique_ptr<SqliteRegistryStore> store_;
};

}  // namespace

std::vector<StoreKind> PlatformStores() {
  return {MemoryStoreKind(), {"Sqlite", [] { return std::make_unique<SqliteFixture>(); }}};
}

}  // namespace tolvane::testing_support
