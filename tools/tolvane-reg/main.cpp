// tolvane-reg: prints the registry store of the Linux build.
//   tolvane-reg dump            every key and value
//   tolvane-reg get KEY NAME    one value; exit status 1 when it is missing
// KEY is a full path ("HKEY_CURRENT_USER\Software\...", "HKCU\..."); without a root name it is
// taken below HKEY_CURRENT_USER. The store is the one the connector uses ($TOLVANE_REGISTRY).

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/posix/registry_sqlite.h"
#include "registry/key_path.h"

namespace tolvane {
namespace {

// The array index is the registry type number, 0 (REG_NONE) to 11 (REG_QWORD); any other type
// prints as "type N".
std::string TypeName(std::uint32_t type) {
  static const char* const kNames[] = {"REG_NONE",
                                       "REG_SZ",
                                       "REG_EXPAND_SZ",
                                       "REG_BINARY",
                                       "REG_DWORD",
                                       "REG_DWORD_BIG_ENDIAN",
                                       "REG_LINK",
                                       "REG_MULTI_SZ",
                                       "REG_RESOURCE_LIST",
                                       "REG_FULL_RESOURCE_DESCRIPTOR",
                                       "REG_RESOURCE_REQUIREMENTS_LIST",
                                       "REG_QWORD"};
  if (type < std::size(kNames)) return kNames[type];
  return "type " + std::to_string(type);
}

// Quoted, with every byte that is not printable ASCII escaped; a NUL shows as \0, which makes the
// separators of a multi-string visible.
std::string Quoted(const std::string& bytes) {
  std::string out = "\"";
  for (unsigned char c : bytes) {
    if (c == 0) {
      out += "\\0";
    } else if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c >= 0x7f) {
      char code[8];
      std::snprintf(code, sizeof code, "\\x%02x", c);
      out += code;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

// Lower-case two-digit hex per byte, with single spaces between bytes; empty input gives an empty
// string.
std::string Hex(const std::string& bytes) {
  std::string out;
  for (unsigned char c : bytes) {
    char code[4];
    std::snprintf(code, sizeof code, "%02x", c);
    if (!out.empty()) out += ' ';
    out += code;
  }
  return out;
}

// The three text types always show quoted data, so an empty string appears as ""; other types show
// hex only when there is data. For example, a REG_DWORD prints as name = REG_DWORD (4 bytes)
// followed by its 4 bytes in hex.
std::string ValueLine(const std::string& name, std::uint32_t type, const std::string& data) {
  bool text = type == kRegSz || type == kRegExpandSz || type == kRegMultiSz;
  std::string line = Quoted(name) + " = " + TypeName(type) + " (" + std::to_string(data.size()) +
                     (data.size() == 1 ? " byte)" : " bytes)");
  if (text || !data.empty()) line += ' ' + (text ? Quoted(data) : Hex(data));
  return line;
}

// Values are read once, and for each key the whole list is scanned with a case-insensitive key
// match, so a value whose key is not among Keys() is never printed.
int Dump(SqliteRegistryStore& store) {
  std::printf("# %s\n", store.Path().c_str());
  std::vector<StoredRegistryValue> values = store.Values();
  for (const std::string& key : store.Keys()) {
    std::printf("[%s]\n", key.c_str());
    for (const StoredRegistryValue& value : values) {
      if (keypath::EqualNoCase(value.key, key)) {
        std::printf("%s\n", ValueLine(value.name, value.type, value.data).c_str());
      }
    }
  }
  return 0;
}

int Get(SqliteRegistryStore& store, const std::string& path, const std::string& name) {
  RegKey root = kHkeyCurrentUser;
  std::string subkey = path;
  // If the text before the first backslash is not a root name, the whole path is a subkey under
  // HKEY_CURRENT_USER. A bare root such as "HKCU" opens the root itself with an empty subkey.
  std::size_t slash = path.find('\\');
  if (auto named = keypath::RootFromName(path.substr(0, slash))) {
    root = *named;
    subkey = slash == std::string::npos ? std::string() : path.substr(slash + 1);
  }
  RegKey key = 0;
  if (store.OpenKey(root, subkey, &key) != kErrorSuccess) {
    std::fprintf(stderr, "tolvane-reg: no key %s\n", path.c_str());
    return 1;
  }
  std::uint32_t type = 0;
  std::uint32_t size = 0;
  // The first query passes a null buffer to learn the size; the second fills a buffer of that
  // size, and the resize keeps only the bytes it reports.
  RegStatus status = store.QueryValue(key, name, &type, nullptr, &size);
  std::string data(size, '\0');
  if (status == kErrorSuccess) {
    status =
        store.QueryValue(key, name, &type, reinterpret_cast<std::uint8_t*>(data.data()), &size);
    data.resize(size);
  }
  // The key is closed before either outcome is reported, so both paths release it.
  store.CloseKey(key);
  if (status != kErrorSuccess) {
    std::fprintf(stderr, "tolvane-reg: no value %s under %s\n", Quoted(name).c_str(), path.c_str());
    return 1;
  }
  std::printf("%s\n", ValueLine(name, type, data).c_str());
  return 0;
}

int Usage() {
  std::fprintf(stderr,
               "usage: tolvane-reg dump\n"
               "       tolvane-reg get KEY NAME\n");
  return 2;
}

int Run(const std::vector<std::string>& args) {
  bool dump = args.size() == 1 && args[0] == "dump";
  bool get = args.size() == 3 && args[0] == "get";
  if (!dump && !get) return Usage();

  std::string path = DefaultRegistryPath();
  std::error_code error;
  // The error_code overload does not throw; an error while checking counts as no store.
  if (!std::filesystem::exists(path, error)) {
    // Looking must not create a store.
    if (dump)
      std::printf("# %s (no store yet)\n", path.c_str());
    else
      std::fprintf(stderr, "tolvane-reg: no store at %s\n", path.c_str());
    // A dump with no store succeeds with an empty listing, but get exits 1.
    return dump ? 0 : 1;
  }
  SqliteRegistryStore store(path);
  // A store that exists but cannot be opened gives status 2, the same as a usage error.
  if (!store.Ready()) {
    std::fprintf(stderr, "tolvane-reg: cannot open %s: %s\n", path.c_str(), store.Error().c_str());
    return 2;
  }
  return dump ? Dump(store) : Get(store, args[1], args[2]);
}

}  // namespace
}  // namespace tolvane

int main(int argc, char** argv) {
  // The arguments without the program name.
  return tolvane::Run(std::vector<std::string>(argv + 1, argv + argc));
}
