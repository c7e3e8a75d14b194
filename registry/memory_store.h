#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "platform/ports/registry_store.h"

namespace tolvane {

// A registry kept in memory, with the behaviour of the real stores (case-insensitive key paths and
// value names, the size protocol of RegQueryValueExA). Meant as a test double.
class MemoryRegistryStore final : public RegistryStore {
 public:
  struct Value {
    std::uint32_t type = kRegNone;
    std::string data;
  };

  RegStatus OpenKey(RegKey parent, const std::string& path, RegKey* key) override;
  RegStatus CreateKey(RegKey parent, const std::string& path, RegKey* key) override;
  RegStatus QueryValue(RegKey key, const std::string& name, std::uint32_t* type, std::uint8_t* data,
                       std::uint32_t* size) override;
  RegStatus SetValue(RegKey key, const std::string& name, std::uint32_t type,
                     std::string_view data) override;
  RegStatus CloseKey(RegKey key) override;

  // Inspection for tests, by root and subkey path.
  bool HasKey(RegKey root, const std::string& subkey) const;
  std::optional<Value> Find(RegKey root, const std::string& subkey, const std::string& name) const;
  // Handles opened or created and not closed yet.
  std::size_t OpenHandleCount() const { return handles_.size(); }
  // While set, every call fails with kErrorAccessDenied.
  void SetFailing(bool failing) { failing_ = failing; }

 private:
  struct Key {
    std::map<std::string, std::pair<std::string, Value>> values;  // folded name -> (name, value)
  };

  std::optional<std::string> PathOf(RegKey key) const;  // folded full path of a handle
  std::optional<std::string> Resolve(RegKey root, const std::string& subkey) const;
  RegKey NewHandle(const std::string& folded_path);

  std::map<std::string, Key> keys_;        // folded full path -> key
  std::map<RegKey, std::string> handles_;  // open handle -> folded full path
  RegKey next_handle_ = 0x100;
  bool failing_ = false;
};

}  // namespace tolvane
