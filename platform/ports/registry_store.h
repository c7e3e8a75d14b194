#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace tolvane {

// A key handle as the registry calls see it: predefined roots have fixed values, 0 is never a key.
using RegKey = std::uint32_t;

inline constexpr RegKey kHkeyClassesRoot = 0x80000000u;
inline constexpr RegKey kHkeyCurrentUser = 0x80000001u;
inline constexpr RegKey kHkeyLocalMachine = 0x80000002u;
inline constexpr RegKey kHkeyUsers = 0x80000003u;

// Value types.
inline constexpr std::uint32_t kRegNone = 0;
inline constexpr std::uint32_t kRegSz = 1;
inline constexpr std::uint32_t kRegExpandSz = 2;
inline constexpr std::uint32_t kRegBinary = 3;
inline constexpr std::uint32_t kRegDword = 4;
inline constexpr std::uint32_t kRegMultiSz = 7;

// Result codes: the Windows error numbers.
using RegStatus = std::int32_t;
inline constexpr RegStatus kErrorSuccess = 0;
inline constexpr RegStatus kErrorFileNotFound = 2;
inline constexpr RegStatus kErrorAccessDenied = 5;
inline constexpr RegStatus kErrorInvalidHandle = 6;
inline constexpr RegStatus kErrorInvalidParameter = 87;
inline constexpr RegStatus kErrorBadPathname = 161;
inline constexpr RegStatus kErrorMoreData = 234;
inline constexpr RegStatus kErrorRegistryIoFailed = 1016;

// A store of typed values under '\'-separated key paths, with the semantics of the ANSI registry
// calls. Key paths and value names are byte strings in the ANSI code page; they end at their first
// NUL and compare without regard to ASCII case. An object is used from one thread at a time.
class RegistryStore {
 public:
  virtual ~RegistryStore() = default;

  // RegOpenKeyA: opens an existing key below `parent` (an empty path reopens `parent`). `*key` is
  // set on success and left alone on failure.
  virtual RegStatus OpenKey(RegKey parent, const std::string& path, RegKey* key) = 0;

  // RegCreateKeyA: opens the key, creating every missing key along the path first.
  virtual RegStatus CreateKey(RegKey parent, const std::string& path, RegKey* key) = 0;

  // RegQueryValueExA. `type` may be null. With `data` null only the type and the size (into
  // `*size`, which may then be null too) are given. Otherwise `*size` is the buffer's length on
  // entry and the value's length on return; a value longer than the buffer fails with
  // kErrorMoreData and reports the needed size; the buffer's contents are then undefined.
  virtual RegStatus QueryValue(RegKey key, const std::string& name, std::uint32_t* type,
                               std::uint8_t* data, std::uint32_t* size) = 0;

  // RegSetValueExA: replaces the value's type and bytes, exactly the bytes given.
  virtual RegStatus SetValue(RegKey key, const std::string& name, std::uint32_t type,
                             std::string_view data) = 0;

  // RegCloseKey. Closing a predefined root is a no-op.
  virtual RegStatus CloseKey(RegKey key) = 0;
};

}  // namespace tolvane
