/*
 * Keeps the registry as two maps: `keys_` from folded full path to the key's values, and
 * `handles_` from each open handle to its folded path. Every call first turns its handle into a
 * path through PathOf, then splits and extends the subkey with the keypath helpers, folding the
 * result so case never matters. The four predefined roots act as handles without a `handles_`
 * entry and need no `keys_` entry until a value is stored on them. HasKey and Find read the same
 * maps by root and subkey, without opening a handle.
 */
#include "registry/memory_store.h"

#include <algorithm>
#include <cstring>

#include "registry/key_path.h"

namespace tolvane {

std::optional<std::string> MemoryRegistryStore::PathOf(RegKey key) const {
  // Roots are recognised before the handle table, so closing a root never makes it unusable.
  if (auto root = keypath::RootPath(key)) return keypath::Fold(*root);
  auto it = handles_.find(key);
  if (it == handles_.end()) return std::nullopt;
  return it->second;
}

// Takes only a predefined root as the base, unlike the calls that start from PathOf. An empty
// subkey resolves to the root itself.
std::optional<std::string> MemoryRegistryStore::Resolve(RegKey root,
                                                        const std::string& subkey) const {
  auto base = keypath::RootPath(root);
  auto parts = keypath::SplitSubkey(subkey);
  if (!base || !parts) return std::nullopt;
  auto paths = keypath::Descend(keypath::Fold(*base), *parts);
  return paths.empty() ? keypath::Fold(*base) : keypath::Fold(paths.back());
}

RegKey MemoryRegistryStore::NewHandle(const std::string& folded_path) {
  // Each open gets a fresh handle, even for a path already open, so every one must be closed on
  // its own.
  RegKey handle = next_handle_++;
  handles_[handle] = folded_path;
  return handle;
}

RegStatus MemoryRegistryStore::OpenKey(RegKey parent, const std::string& path, RegKey* key) {
  if (failing_) return kErrorAccessDenied;
  auto base = PathOf(parent);
  if (!base) return kErrorInvalidHandle;
  auto parts = keypath::SplitSubkey(path);
  if (!parts) return kErrorBadPathname;
  std::string target = *base;
  // An empty path opens the parent again without an existence check; a longer one must already be
  // in `keys_`. For example, "Software\X\" under HKCU must find "hkey_current_user\software\x".
  if (!parts->empty()) {
    target = keypath::Fold(keypath::Descend(*base, *parts).back());
    if (!keys_.contains(target)) return kErrorFileNotFound;
  }
  *key = NewHandle(target);
  return kErrorSuccess;
}

RegStatus MemoryRegistryStore::CreateKey(RegKey parent, const std::string& path, RegKey* key) {
  if (failing_) return kErrorAccessDenied;
  auto base = PathOf(parent);
  if (!base) return kErrorInvalidHandle;
  auto parts = keypath::SplitSubkey(path);
  if (!parts) return kErrorBadPathname;
  std::string target = *base;
  for (const std::string& level : keypath::Descend(*base, *parts)) {
    target = keypath::Fold(level);
    // try_emplace adds each missing level and leaves an existing key's values untouched.
    keys_.try_emplace(target);
  }
  *key = NewHandle(target);
  return kErrorSuccess;
}

RegStatus MemoryRegistryStore::QueryValue(RegKey key, const std::string& name, std::uint32_t* type,
                                          std::uint8_t* data, std::uint32_t* size) {
  if (failing_) return kErrorAccessDenied;
  auto path = PathOf(key);
  if (!path) return kErrorInvalidHandle;
  // A buffer with no size to bound it is refused; no size at all is fine, as HandOutValue checks
  // it.
  if (data != nullptr && size == nullptr) return kErrorInvalidParameter;
  auto found = keys_.find(*path);
  if (found == keys_.end()) return kErrorFileNotFound;
  // Value names count only up to their first NUL and compare folded.
  auto value = found->second.values.find(keypath::Fold(keypath::CName(name)));
  if (value == found->second.values.end()) return kErrorFileNotFound;
  const Value& stored = value->second.second;
  return keypath::HandOutValue(stored.type, stored.data, type, data, size);
}

RegStatus MemoryRegistryStore::SetValue(RegKey key, const std::string& name, std::uint32_t type,
                                        std::string_view data) {
  if (failing_) return kErrorAccessDenied;
  auto path = PathOf(key);
  if (!path) return kErrorInvalidHandle;
  auto found = keys_.find(*path);
  if (found == keys_.end()) {
    // Only a root can be open without an entry; it holds values like any key.
    found = keys_.try_emplace(*path).first;
  }
  std::string plain = keypath::CName(name);
  auto& slot = found->second.values[keypath::Fold(plain)];
  // The spelling of a name's first write is kept; later writes in other cases only replace the
  // value.
  if (slot.first.empty()) slot.first = plain;
  slot.second = Value{type, std::string(data)};
  return kErrorSuccess;
}

RegStatus MemoryRegistryStore::CloseKey(RegKey key) {
  // Closing a root always succeeds and frees nothing; closing a handle twice gives
  // kErrorInvalidHandle.
  if (keypath::RootPath(key)) return kErrorSuccess;
  return handles_.erase(key) == 1 ? kErrorSuccess : kErrorInvalidHandle;
}

bool MemoryRegistryStore::HasKey(RegKey root, const std::string& subkey) const {
  auto path = Resolve(root, subkey);
  if (!path) return false;
  // A root exists even when no value has created an entry for it.
  return keys_.contains(*path) || *path == keypath::Fold(*keypath::RootPath(root));
}

std::optional<MemoryRegistryStore::Value> MemoryRegistryStore::Find(RegKey root,
                                                                    const std::string& subkey,
                                                                    const std::string& name) const {
  auto path = Resolve(root, subkey);
  if (!path) return std::nullopt;
  auto found = keys_.find(*path);
  if (found == keys_.end()) return std::nullopt;
  auto value = found->second.values.find(keypath::Fold(keypath::CName(name)));
  if (value == found->second.values.end()) return std::nullopt;
  return value->second.second;
}

}  // namespace tolvane
