/*
 * Passes each registry call to an in-memory store it owns. Before forwarding a value write, it
 * appends the value's name and bytes to `writes`, so a test can check which values were written
 * and in what order, while reads see the stored state. Key opens, creates, queries and closes are
 * not recorded.
 */
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "platform/ports/registry_store.h"
#include "registry/memory_store.h"

namespace tolvane::testing {

// An in-memory registry that also remembers every value write in order (name and bytes).
class RecordingRegistry : public RegistryStore {
 public:
  RegStatus OpenKey(RegKey parent, const std::string& path, RegKey* key) override {
    return store.OpenKey(parent, path, key);
  }
  RegStatus CreateKey(RegKey parent, const std::string& path, RegKey* key) override {
    return store.CreateKey(parent, path, key);
  }
  RegStatus QueryValue(RegKey key, const std::string& name, std::uint32_t* type, std::uint8_t* data,
                       std::uint32_t* size) override {
    return store.QueryValue(key, name, type, data, size);
  }
  RegStatus SetValue(RegKey key, const std::string& name, std::uint32_t type,
                     std::string_view data) override {
    // The write is recorded before the store is asked, so it appears in `writes` even when the
    // store's SetValue fails.
    writes.emplace_back(name, std::string(data));
    return store.SetValue(key, name, type, data);
  }
  RegStatus CloseKey(RegKey key) override { return store.CloseKey(key); }

  MemoryRegistryStore store;
  std::vector<std::pair<std::string, std::string>> writes;
};

}  // namespace tolvane::testing
