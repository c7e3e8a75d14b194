#pragma once

#include <memory>

#include "platform/ports/registry_store.h"

namespace tolvane {

// What the store may do with HKCU\Software\Wow6432Node.
enum class WowNodePolicy {
  kCreate,    // like any other key (Windows)
  kOpenOnly,  // never create it; keys below it are still created once it exists
};

// The Windows registry through advapi32's ANSI calls.
class Win32RegistryStore final : public RegistryStore {
 public:
  explicit Win32RegistryStore(WowNodePolicy wow_node = WowNodePolicy::kCreate)
      : wow_node_(wow_node) {}

  RegStatus OpenKey(RegKey parent, const std::string& path, RegKey* key) override;
  // Under WowNodePolicy::kOpenOnly a path from the HKCU root through a missing
  // Software\Wow6432Node fails with kErrorFileNotFound and creates nothing.
  RegStatus CreateKey(RegKey parent, const std::string& path, RegKey* key) override;
  RegStatus QueryValue(RegKey key, const std::string& name, std::uint32_t* type, std::uint8_t* data,
                       std::uint32_t* size) override;
  RegStatus SetValue(RegKey key, const std::string& name, std::uint32_t type,
                     std::string_view data) override;
  RegStatus CloseKey(RegKey key) override;

 private:
  WowNodePolicy wow_node_;
};

// True when ntdll is Wine's.
bool RunningUnderWine();

// The store the program uses. Under Wine it never creates HKCU\Software\Wow6432Node: once that key
// exists, Wine sends every program's HKCU\Software lookups into it, and whatever the player's
// programs stored before (the game's own settings among them) is no longer found.
std::unique_ptr<RegistryStore> OpenDefaultRegistryStore();

}  // namespace tolvane
