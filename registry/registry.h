#pragma once

#include <string>

#include "platform/ports/registry_store.h"

namespace tolvane {

// The registry helpers. Reads give the empty text on any failure and never create a key; writes
// create the whole missing key path and fail silently. Every handle opened is closed again.

// The text of an open key's value: a REG_SZ up to its first NUL, a REG_BINARY as the decimal
// signed 16-bit little-endian number in its first two bytes, the empty text for anything else.
std::string QueryValueText(RegistryStore& store, RegKey key, const std::string& name);

// QueryValueText on the key `subkey` below `root`.
std::string GetRegValue(RegistryStore& store, RegKey root, const std::string& subkey,
                        const std::string& name);

// Stores `data` as REG_SZ, exactly its bytes: no closing NUL is added.
void SetRegString(RegistryStore& store, RegKey root, const std::string& subkey,
                  const std::string& name, const std::string& data);

// Stores `data` as REG_MULTI_SZ, exactly its bytes: the caller's text already holds the NUL
// separators and the closing empty string.
void SetRegMultiString(RegistryStore& store, RegKey root, const std::string& subkey,
                       const std::string& name, const std::string& data);

}  // namespace tolvane
