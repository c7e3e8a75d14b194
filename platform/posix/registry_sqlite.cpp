/*
 * Keeps a registry of keys and values in an SQLite file. Key paths live in reg_keys, and values
 * are keyed by key path and name, both compared without case. Open handles are an in-memory map
 * from handle number to stored path, beside the root keys keypath resolves. Each write runs inside
 * BEGIN IMMEDIATE and is rolled back when any step fails. A failed constructor leaves db_ null and
 * error_ set, and the public calls first ask Ready().
 */
#include "platform/posix/registry_sqlite.h"

#include <pwd.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <utility>

#include "registry/key_path.h"

namespace tolvane {
namespace {

// Another process holding the write lock is waited for this long before a call fails.
constexpr int kBusyTimeoutMs = 15000;

// NOCASE makes lookups and primary-key uniqueness ignore ASCII case. IF NOT EXISTS turns a run
// against an existing file into a no-op.
constexpr const char* kSchema =
    "CREATE TABLE IF NOT EXISTS reg_keys ("
    "  path TEXT NOT NULL COLLATE NOCASE PRIMARY KEY"
    ") WITHOUT ROWID;"
    "CREATE TABLE IF NOT EXISTS reg_values ("
    "  key TEXT NOT NULL COLLATE NOCASE,"
    "  name TEXT NOT NULL COLLATE NOCASE,"
    "  type INTEGER NOT NULL,"
    "  data BLOB NOT NULL,"
    "  PRIMARY KEY (key, name)"
    ") WITHOUT ROWID;";

// Owns one prepared statement. A failed prepare leaves stmt_ null, which Ok reports, and Step then
// answers SQLITE_MISUSE.
class Statement {
 public:
  Statement(sqlite3* db, const char* sql) {
    if (sqlite3_prepare_v2(db, sql, -1, &stmt_, nullptr) != SQLITE_OK) stmt_ = nullptr;
  }
  ~Statement() { sqlite3_finalize(stmt_); }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  bool Ok() const { return stmt_ != nullptr; }
  // Text and blobs keep their exact bytes; a non-null pointer keeps an empty one from being NULL.
  bool BindText(int index, std::string_view text) {
    // SQLite takes an int length, hence the size limit. SQLITE_TRANSIENT makes it copy the bytes,
    // so the view may end before Step.
    return text.size() <= INT_MAX &&
           sqlite3_bind_text(stmt_, index, text.empty() ? "" : text.data(),
                             static_cast<int>(text.size()), SQLITE_TRANSIENT) == SQLITE_OK;
  }
  bool BindBlob(int index, std::string_view bytes) {
    return bytes.size() <= INT_MAX &&
           sqlite3_bind_blob(stmt_, index, bytes.empty() ? "" : bytes.data(),
                             static_cast<int>(bytes.size()), SQLITE_TRANSIENT) == SQLITE_OK;
  }
  bool BindInt(int index, std::int64_t number) {
    return sqlite3_bind_int64(stmt_, index, number) == SQLITE_OK;
  }
  int Step() { return stmt_ ? sqlite3_step(stmt_) : SQLITE_MISUSE; }
  // Clearing the bindings as well lets the same statement run again with fresh values, as
  // CreateKey's loop does.
  void Reset() {
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
  }
  // Read as a blob, so the exact bytes, zero bytes included, come back. A NULL column gives an
  // empty string.
  std::string Text(int column) const {
    const void* bytes = sqlite3_column_blob(stmt_, column);
    int size = sqlite3_column_bytes(stmt_, column);
    return bytes ? std::string(static_cast<const char*>(bytes), static_cast<std::size_t>(size))
                 : std::string();
  }
  std::int64_t Int(int column) const { return sqlite3_column_int64(stmt_, column); }

 private:
  sqlite3_stmt* stmt_ = nullptr;
};

}  // namespace

SqliteRegistryStore::SqliteRegistryStore(const std::string& path) : path_(path) {
  std::error_code ignored;
  std::filesystem::path parent = std::filesystem::path(path).parent_path();
  // Errors are ignored here, since the open below reports any failure of its own.
  if (!parent.empty()) std::filesystem::create_directories(parent, ignored);

  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
  if (rc != SQLITE_OK) {
    // The handle may exist even when the open fails, so it is closed in both cases.
    error_ = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    sqlite3_close(db);
    return;
  }
  db_ = db;
  sqlite3_busy_timeout(db_, kBusyTimeoutMs);
  // WAL lets readers go on while another process writes. Should the switch fail (a file system
  // without shared memory), the rollback journal is just as safe, only slower under contention.
  bool logged = false;
  {
    Statement mode(db_, "PRAGMA journal_mode=WAL");
    logged = mode.Step() == SQLITE_ROW && mode.Text(0) == "wal";
  }
  if (logged) {
    // Written lazily, as the Windows registry is: a commit reaches the disk at the next checkpoint
    // or when the store closes, not each on its own sync (a dozen on a first start). The log keeps
    // commits in their order, so a power cut takes only the latest writes, never a later one
    // without an earlier one; a program that is killed loses nothing.
    Exec("PRAGMA synchronous=NORMAL");
  }
  // The immediate lock serializes two processes creating the schema at the same time.
  if (!Exec("BEGIN IMMEDIATE") || !Exec(kSchema) || !Exec("COMMIT")) {
    error_ = sqlite3_errmsg(db_);
    sqlite3_close(db_);
    db_ = nullptr;
  }
}

SqliteRegistryStore::~SqliteRegistryStore() {
  sqlite3_close(db_);
}

// On failure, rolls back any open transaction so the connection is never left inside one.
bool SqliteRegistryStore::Exec(const char* sql) {
  if (sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) == SQLITE_OK) return true;
  if (!sqlite3_get_autocommit(db_)) sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
  return false;
}

// Root keys resolve without a handle. Anything not opened by this store yields nullopt, which
// callers report as an invalid handle.
std::optional<std::string> SqliteRegistryStore::PathOf(RegKey key) const {
  if (auto root = keypath::RootPath(key)) return root;
  auto it = handles_.find(key);
  if (it == handles_.end()) return std::nullopt;
  return it->second;
}

// Returns the path as it was first stored, so looking up "FOO" where "Foo" is stored gives "Foo".
std::optional<std::string> SqliteRegistryStore::StoredKeyPath(const std::string& path) {
  Statement select(db_, "SELECT path FROM reg_keys WHERE path = ?1");
  if (!select.Ok() || !select.BindText(1, path) || select.Step() != SQLITE_ROW) {
    return std::nullopt;
  }
  return select.Text(0);
}

// Handle numbers only grow, so every open gets a fresh handle, even for the same path.
RegKey SqliteRegistryStore::NewHandle(std::string path) {
  RegKey handle = next_handle_++;
  handles_[handle] = std::move(path);
  return handle;
}

// An empty subkey gives a new handle to the parent's own path. Otherwise the full descended path
// must already be in reg_keys.
RegStatus SqliteRegistryStore::OpenKey(RegKey parent, const std::string& path, RegKey* key) {
  if (!Ready()) return kErrorRegistryIoFailed;
  auto base = PathOf(parent);
  if (!base) return kErrorInvalidHandle;
  auto parts = keypath::SplitSubkey(path);
  if (!parts) return kErrorBadPathname;
  std::string target = *base;
  if (!parts->empty()) {
    auto stored = StoredKeyPath(keypath::Descend(*base, *parts).back());
    if (!stored) return kErrorFileNotFound;
    target = *stored;
  }
  *key = NewHandle(std::move(target));
  return kErrorSuccess;
}

RegStatus SqliteRegistryStore::CreateKey(RegKey parent, const std::string& path, RegKey* key) {
  if (!Ready()) return kErrorRegistryIoFailed;
  auto base = PathOf(parent);
  if (!base) return kErrorInvalidHandle;
  auto parts = keypath::SplitSubkey(path);
  if (!parts) return kErrorBadPathname;
  if (parts->empty()) {
    *key = NewHandle(*base);
    return kErrorSuccess;
  }
  // levels holds every path from the first new level down to the target, so missing parents are
  // created too.
  std::vector<std::string> levels = keypath::Descend(*base, *parts);
  if (!Exec("BEGIN IMMEDIATE")) return kErrorRegistryIoFailed;
  {
    // INSERT OR IGNORE leaves an existing key and its original spelling untouched.
    Statement insert(db_, "INSERT OR IGNORE INTO reg_keys (path) VALUES (?1)");
    for (const std::string& level : levels) {
      if (!insert.Ok() || !insert.BindText(1, level) || insert.Step() != SQLITE_DONE) {
        // The statement is reset before ROLLBACK so it no longer runs when the transaction ends.
        insert.Reset();
        Exec("ROLLBACK");
        return kErrorRegistryIoFailed;
      }
      insert.Reset();
    }
  }
  auto stored = StoredKeyPath(levels.back());
  if (!stored || !Exec("COMMIT")) {
    // A failed COMMIT has already been rolled back by Exec, and the autocommit check keeps a
    // second ROLLBACK from being issued.
    if (!sqlite3_get_autocommit(db_)) Exec("ROLLBACK");
    return kErrorRegistryIoFailed;
  }
  *key = NewHandle(std::move(*stored));
  return kErrorSuccess;
}

RegStatus SqliteRegistryStore::QueryValue(RegKey key, const std::string& name, std::uint32_t* type,
                                          std::uint8_t* data, std::uint32_t* size) {
  if (!Ready()) return kErrorRegistryIoFailed;
  auto path = PathOf(key);
  if (!path) return kErrorInvalidHandle;
  // A data buffer without a size pointer is refused.
  if (data != nullptr && size == nullptr) return kErrorInvalidParameter;
  Statement select(db_, "SELECT type, data FROM reg_values WHERE key = ?1 AND name = ?2");
  if (!select.Ok() || !select.BindText(1, *path) || !select.BindText(2, keypath::CName(name))) {
    return kErrorRegistryIoFailed;
  }
  int rc = select.Step();
  // No row means the value does not exist.
  if (rc == SQLITE_DONE) return kErrorFileNotFound;
  if (rc != SQLITE_ROW) return kErrorRegistryIoFailed;
  return keypath::HandOutValue(static_cast<std::uint32_t>(select.Int(0)), select.Text(1), type,
                               data, size);
}

// Writes the value without adding a reg_keys row. For that reason Keys also reads key paths from
// reg_values.
RegStatus SqliteRegistryStore::SetValue(RegKey key, const std::string& name, std::uint32_t type,
                                        std::string_view data) {
  if (!Ready()) return kErrorRegistryIoFailed;
  auto path = PathOf(key);
  if (!path) return kErrorInvalidHandle;
  if (!Exec("BEGIN IMMEDIATE")) return kErrorRegistryIoFailed;
  bool written = false;
  {
    // An existing (key, name) row gets its type and data replaced.
    Statement upsert(db_,
                     "INSERT INTO reg_values (key, name, type, data) VALUES (?1, ?2, ?3, ?4) "
                     "ON CONFLICT (key, name) DO UPDATE SET type = excluded.type, "
                     "data = excluded.data");
    written = upsert.Ok() && upsert.BindText(1, *path) &&
              upsert.BindText(2, keypath::CName(name)) && upsert.BindInt(3, type) &&
              upsert.BindBlob(4, data) && upsert.Step() == SQLITE_DONE;
  }
  if (!written) {
    Exec("ROLLBACK");
    return kErrorRegistryIoFailed;
  }
  return Exec("COMMIT") ? kErrorSuccess : kErrorRegistryIoFailed;
}

RegStatus SqliteRegistryStore::CloseKey(RegKey key) {
  // Root keys have no handle entry and always close successfully. A second close of the same
  // handle finds nothing and fails.
  if (keypath::RootPath(key)) return kErrorSuccess;
  return handles_.erase(key) == 1 ? kErrorSuccess : kErrorInvalidHandle;
}

std::vector<std::string> SqliteRegistryStore::Keys() {
  std::vector<std::string> keys;
  if (!Ready()) return keys;
  // UNION removes duplicates, and the ordering ignores case.
  Statement select(db_,
                   "SELECT path FROM reg_keys UNION SELECT key FROM reg_values "
                   "ORDER BY 1 COLLATE NOCASE");
  while (select.Step() == SQLITE_ROW) keys.push_back(select.Text(0));
  return keys;
}

std::vector<StoredRegistryValue> SqliteRegistryStore::Values() {
  std::vector<StoredRegistryValue> values;
  if (!Ready()) return values;
  Statement select(db_, "SELECT key, name, type, data FROM reg_values ORDER BY key, name");
  while (select.Step() == SQLITE_ROW) {
    values.push_back({select.Text(0), select.Text(1), static_cast<std::uint32_t>(select.Int(2)),
                      select.Text(3)});
  }
  return values;
}

// Tries TOLVANE_REGISTRY, then an absolute XDG_CONFIG_HOME, then HOME, then the password entry,
// and finally ".". For example, HOME=/home/u with no XDG_CONFIG_HOME gives
// /home/u/.config/tolvane/registry.sqlite3.
std::string DefaultRegistryPath() {
  if (const char* path = std::getenv("TOLVANE_REGISTRY"); path && *path) return path;
  std::string base;
  // A relative XDG_CONFIG_HOME is invalid and ignored.
  if (const char* config = std::getenv("XDG_CONFIG_HOME"); config && config[0] == '/') {
    base = config;
  } else {
    const char* home = std::getenv("HOME");
    if (!home || !*home) {
      const passwd* entry = getpwuid(getuid());
      home = entry ? entry->pw_dir : ".";
    }
    base = std::string(home) + "/.config";
  }
  return base + "/tolvane/registry.sqlite3";
}

// The store may come back unready, and its calls then fail with kErrorRegistryIoFailed.
std::unique_ptr<SqliteRegistryStore> OpenDefaultRegistryStore() {
  return std::make_unique<SqliteRegistryStore>(DefaultRegistryPath());
}

}  // namespace tolvane
