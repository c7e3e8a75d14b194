#pragma once

// Key path rules shared by the stores that keep the registry themselves: a key is named by its
// full '\'-separated path, the root's name first ("HKEY_CURRENT_USER\Software\..."), and names
// compare without regard to ASCII case.

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/ports/registry_store.h"

namespace tolvane::keypath {

struct RootName {
  RegKey key;
  std::string_view name;
  std::string_view abbreviation;
};

inline constexpr RootName kRoots[] = {
    {kHkeyClassesRoot, "HKEY_CLASSES_ROOT", "HKCR"},
    {kHkeyCurrentUser, "HKEY_CURRENT_USER", "HKCU"},
    {kHkeyLocalMachine, "HKEY_LOCAL_MACHINE", "HKLM"},
    {kHkeyUsers, "HKEY_USERS", "HKU"},
};

inline char FoldChar(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
}

inline std::string Fold(std::string_view text) {
  std::string folded(text);
  for (char& c : folded) c = FoldChar(c);
  return folded;
}

inline bool EqualNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (FoldChar(a[i]) != FoldChar(b[i])) return false;
  }
  return true;
}

// The name as the ANSI calls see it: up to its first NUL.
inline std::string CName(const std::string& name) {
  return std::string(name.c_str());
}

// The full path of a predefined root, nothing for any other handle.
inline std::optional<std::string> RootPath(RegKey key) {
  for (const RootName& root : kRoots) {
    if (root.key == key) return std::string(root.name);
  }
  return std::nullopt;
}

// The root named by its full name or its abbreviation.
inline std::optional<RegKey> RootFromName(std::string_view name) {
  for (const RootName& root : kRoots) {
    if (EqualNoCase(name, root.name) || EqualNoCase(name, root.abbreviation)) return root.key;
  }
  return std::nullopt;
}

// The components of a subkey path; nothing when it is malformed (a leading '\' or an empty
// component). One trailing '\' is allowed, as the registry allows it.
inline std::optional<std::vector<std::string>> SplitSubkey(const std::string& subkey) {
  std::string path = CName(subkey);
  std::vector<std::string> parts;
  if (path.empty()) return parts;
  if (path.front() == '\\') return std::nullopt;
  if (path.back() == '\\') path.pop_back();
  std::size_t start = 0;
  while (true) {
    std::size_t end = path.find('\\', start);
    std::string part = path.substr(start, end == std::string::npos ? end : end - start);
    if (part.empty()) return std::nullopt;
    parts.push_back(std::move(part));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return parts;
}

// `base` extended by `parts`, one path per level: {base\a, base\a\b, ...}.
inline std::vector<std::string> Descend(const std::string& base,
                                        const std::vector<std::string>& parts) {
  std::vector<std::string> paths;
  std::string path = base;
  for (const std::string& part : parts) {
    path += '\\';
    path += part;
    paths.push_back(path);
  }
  return paths;
}

// Hands a stored value out the way RegQueryValueExA does: no buffer asks for type and size only;
// a buffer that is too small gets ERROR_MORE_DATA and the size it needs.
inline RegStatus HandOutValue(std::uint32_t stored_type, std::string_view bytes,
                              std::uint32_t* type, std::uint8_t* data, std::uint32_t* size) {
  if (type != nullptr) *type = stored_type;
  auto length = static_cast<std::uint32_t>(bytes.size());
  if (data != nullptr) {
    if (*size < length) {
      *size = length;
      return kErrorMoreData;
    }
    std::copy_n(bytes.data(), length, data);
  }
  if (size != nullptr) *size = length;
  return kErrorSuccess;
}

}  // namespace tolvane::keypath
