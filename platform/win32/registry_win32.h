#pragma once

#include <memory>

#include "platform/ports/registry_store.h"

namespace tolvane {

// The Windows registry through advapi32's ANSI calls.
class Win32RegistryStore final : public RegistryStore {
 public:
  RegStatus OpenKey(RegKey parent, const std::string& path, RegKey* key) override;
  RegStatus CreateKey(RegKey parent, const std::string& path, RegKey* key) override;
  RegStatus QueryValue(RegKey key, const std::string& name, std::uint32_t* type, std::uint8_t* data,
                       std::uint32_t* size) override;
  RegStatus SetValue(RegKey key, const std::string& name, std::uint32_t type,
                     std::string_view data) override;
  RegStatus CloseKey(RegKey key) override;
};

std::unique_ptr<RegistryStore> OpenDefaultRegistryStore();

}  // namespace tolvane
