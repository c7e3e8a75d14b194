/*
 * Implements RegistryStore over advapi32's ANSI calls, converting RegKey values to HKEY and back
 * at each call and passing Win32 status codes through unchanged. Under the kOpenOnly policy,
 * CreateKey first checks whether the path runs through HKCU\Software\Wow6432Node and refuses to
 * create that key when it is missing. OpenDefaultRegistryStore chooses the policy according to
 * whether the process runs under Wine.
 */
#include "platform/win32/registry_win32.h"

#include <windows.h>

#include <cstdint>
#include <limits>
#include <string_view>

#include "registry/key_path.h"

namespace tolvane {
namespace {

// Registry handles fit in 32 bits; the predefined roots are sign-extended on 64-bit Windows.
HKEY ToHkey(RegKey key) {
  // Example: a RegKey holding 0x80000001 becomes a negative int32, LONG_PTR keeps it negative, and
  // the result on 64-bit is 0xFFFFFFFF80000001, the value HKEY_CURRENT_USER has there.
  return reinterpret_cast<HKEY>(
      static_cast<ULONG_PTR>(static_cast<LONG_PTR>(static_cast<std::int32_t>(key))));
}

RegKey FromHkey(HKEY key) {
  // This is the inverse of ToHkey for handles that fit in 32 bits; ToHkey restores the
  // sign-extended form.
  return static_cast<RegKey>(reinterpret_cast<ULONG_PTR>(key));
}

constexpr char kWowNode[] = "Software\\Wow6432Node";

// True when `path` below `parent` names HKCU\Software\Wow6432Node or a key beneath it. Empty
// components are skipped, so no spelling of the path slips past.
bool ThroughWowNode(RegKey parent, const std::string& path) {
  if (parent != kHkeyCurrentUser) return false;
  // The view built from c_str ends at the first embedded NUL, just as the ANSI call sees the path.
  std::string_view rest(path.c_str());
  std::string_view first_two[2];
  int found = 0;
  // Example: "\\Software\\\\Wow6432Node\\Sub" splits into "", "Software", "", "Wow6432Node",
  // "Sub"; the empty parts are skipped, so the first two kept are "Software" and "Wow6432Node",
  // and the result is true.
  while (found < 2 && !rest.empty()) {
    const std::size_t slash = rest.find('\\');
    const std::string_view part = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    if (!part.empty()) first_two[found++] = part;
  }
  // The comparison ignores case, so "software\\WOW6432NODE" also matches.
  return found == 2 && keypath::EqualNoCase(first_two[0], "Software") &&
         keypath::EqualNoCase(first_two[1], "Wow6432Node");
}

bool WowNodeExists() {
  HKEY node = nullptr;
  // The key is only opened here, never created, so the check itself cannot bring the node into
  // being.
  if (RegOpenKeyA(HKEY_CURRENT_USER, kWowNode, &node) != ERROR_SUCCESS) return false;
  RegCloseKey(node);
  return true;
}

}  // namespace

RegStatus Win32RegistryStore::OpenKey(RegKey parent, const std::string& path, RegKey* key) {
  HKEY opened = nullptr;
  LONG status = RegOpenKeyA(ToHkey(parent), path.c_str(), &opened);
  if (status == ERROR_SUCCESS) *key = FromHkey(opened);
  return status;
}

RegStatus Win32RegistryStore::CreateKey(RegKey parent, const std::string& path, RegKey* key) {
  // All three conditions must hold; once the node exists, keys below it are created as usual.
  if (wow_node_ == WowNodePolicy::kOpenOnly && ThroughWowNode(parent, path) && !WowNodeExists()) {
    return ERROR_FILE_NOT_FOUND;
  }
  HKEY created = nullptr;
  LONG status = RegCreateKeyA(ToHkey(parent), path.c_str(), &created);
  if (status == ERROR_SUCCESS) *key = FromHkey(created);
  return status;
}

RegStatus Win32RegistryStore::QueryValue(RegKey key, const std::string& name, std::uint32_t* type,
                                         std::uint8_t* data, std::uint32_t* size) {
  DWORD value_type = 0;
  // A null size means no length pointer is passed to the query, so only the type and status come
  // back.
  DWORD length = size ? *size : 0;
  LONG status = RegQueryValueExA(ToHkey(key), name.c_str(), nullptr, &value_type, data,
                                 size ? &length : nullptr);
  // ERROR_MORE_DATA means the buffer was too small; the type is still filled in, and length then
  // holds the size that is needed.
  if (type != nullptr && (status == ERROR_SUCCESS || status == ERROR_MORE_DATA)) {
    *type = value_type;
  }
  if (size != nullptr && (status == ERROR_SUCCESS || status == ERROR_MORE_DATA)) *size = length;
  return status;
}

RegStatus Win32RegistryStore::SetValue(RegKey key, const std::string& name, std::uint32_t type,
                                       std::string_view data) {
  // Sizes above the DWORD range are rejected here, before the cast below could truncate them.
  if (static_cast<std::uint64_t>(data.size()) > std::numeric_limits<DWORD>::max()) {
    return ERROR_INVALID_PARAMETER;
  }
  // An empty view may have a null data pointer, so a zero-length write gets a valid pointer
  // instead.
  const char* bytes = data.empty() ? "" : data.data();
  return RegSetValueExA(ToHkey(key), name.c_str(), 0, type, reinterpret_cast<const BYTE*>(bytes),
                        static_cast<DWORD>(data.size()));
}

RegStatus Win32RegistryStore::CloseKey(RegKey key) {
  return RegCloseKey(ToHkey(key));
}

bool RunningUnderWine() {
  HMODULE ntdll = GetModuleHandleA("ntdll.dll");
  // Only the export is looked up, never called; its presence in ntdll is what marks Wine.
  return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

std::unique_ptr<RegistryStore> OpenDefaultRegistryStore() {
  return std::make_unique<Win32RegistryStore>(RunningUnderWine() ? WowNodePolicy::kOpenOnly
                                                                 : WowNodePolicy::kCreate);
}

}  // namespace tolvane
