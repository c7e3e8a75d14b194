#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/ports/registry_store.h"

struct sqlite3;

namespace tolvane {

// One stored value, with the full path of its key ("HKEY_CURRENT_USER\Software\...").
struct StoredRegistryValue {
  std::string key;
  std::string name;
  std::uint32_t type = kRegNone;
  std::string data;
};

// The registry kept in an SQLite database file. Every write is one transaction, which other
// readers see at once and the disk gets lazily, in order; processes and threads may share the
// file, each with its own store object (a busy database is waited for).
class SqliteRegistryStore final : public RegistryStore {
 public:
  // Opens the database at `path`, creating it and its directory when missing. A store that could
  // not be opened fails every call; Error() says why.
  explicit SqliteRegistryStore(const std::string& path);
  ~SqliteRegistryStore() override;
  SqliteRegistryStore(const SqliteRegistryStore&) = delete;
  SqliteRegistryStore& operator=(const SqliteRegistryStore&) = delete;

  bool Ready() const { return db_ != nullptr; }
  const std::string& Error() const { return error_; }
  const std::string& Path() const { return path_; }

  RegStatus OpenKey(RegKey parent, const std::string& path, RegKey* key) override;
  RegStatus CreateKey(RegKey parent, const std::string& path, RegKey* key) override;
  RegStatus QueryValue(RegKey key, const std::string& name, std::uint32_t* type, std::uint8_t* data,
                       std::uint32_t* size) override;
  RegStatus SetValue(RegKey key, const std::string& name, std::uint32_t type,
                     std::string_view data) override;
  RegStatus CloseKey(RegKey key) override;

  // Handles opened or created and not closed yet.
  std::size_t OpenHandleCount() const { return handles_.size(); }

  // The full path of every key, created or holding values, sorted without regard to case.
  std::vector<std::string> Keys();
  // Every value, sorted by key and name.
  std::vector<StoredRegistryValue> Values();

 private:
  std::optional<std::string> PathOf(RegKey key) const;
  std::optional<std::string> StoredKeyPath(const std::string& path);
  RegKey NewHandle(std::string path);
  bool Exec(const char* sql);

  sqlite3* db_ = nullptr;
  std::string path_;
  std::string error_;
  std::map<RegKey, std::string> handles_;  // open handle -> full key path
  RegKey next_handle_ = 0x100;
};

// The database file: $TOLVANE_REGISTRY when set, else registry.sqlite3 in the user's
// configuration directory ($XDG_CONFIG_HOME/tolvane, else ~/.config/tolvane).
std::string DefaultRegistryPath();

// The store at DefaultRegistryPath(); never null (check Ready()).
std::unique_ptr<SqliteRegistryStore> OpenDefaultRegistryStore();

}  // namespace tolvane
