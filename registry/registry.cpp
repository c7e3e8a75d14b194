#include "registry/registry.h"

#include <cstdint>
#include <limits>
#include <vector>

namespace tolvane {
namespace {

// A value can change between the size query and the read (another process writing); a few
// retries with the new size settle it.
constexpr int kReadAttempts = 4;

// Reads the whole value into `bytes` with one zero byte kept after it, whatever length the store
// reports. False when the value cannot be read.
bool ReadValueBytes(RegistryStore& store, RegKey key, const std::string& name, std::uint32_t size,
                    std::vector<std::uint8_t>* bytes, std::uint32_t* length) {
  for (int attempt = 0; attempt < kReadAttempts; ++attempt) {
    if (size == std::numeric_limits<std::uint32_t>::max()) return false;
    bytes->assign(std::size_t{size} + 1, 0);
    std::uint32_t type = 0;
    std::uint32_t in_out = size;
    RegStatus status = store.QueryValue(key, name, &type, bytes->data(), &in_out);
    if (status == kErrorSuccess && in_out <= size) {
      *length = in_out;
      return true;
    }
    if (status != kErrorMoreData || in_out <= size) return false;
    size = in_out;
  }
  return false;
}

void WriteValue(RegistryStore& store, RegKey root, const std::string& subkey,
                const std::string& name, std::uint32_t type, const std::string& data) {
  if (static_cast<std::uint64_t>(data.size()) > std::numeric_limits<std::uint32_t>::max()) return;
  RegKey key = 0;
  if (store.CreateKey(root, subkey, &key) != kErrorSuccess) return;
  store.SetValue(key, name, type, data);
  store.CloseKey(key);
}

}  // namespace

std::string QueryValueText(RegistryStore& store, RegKey key, const std::string& name) {
  std::uint32_t type = 0;
  std::uint32_t size = 0;
  if (store.QueryValue(key, name, &type, nullptr, &size) != kErrorSuccess) return {};

  if (type == kRegSz) {
    std::vector<std::uint8_t> bytes;
    std::uint32_t length = 0;
    if (!ReadValueBytes(store, key, name, size, &bytes, &length)) return {};
    // The buffer ends in a zero byte after the data, so the text always has its end.
    return std::string(reinterpret_cast<const char*>(bytes.data()));
  }

  if (type == kRegBinary) {
    // Read the value whole and use its first two bytes, so a longer value neither fails nor
    // overruns a two-byte buffer.
    std::vector<std::uint8_t> bytes;
    std::uint32_t length = 0;
    if (!ReadValueBytes(store, key, name, size, &bytes, &length)) return {};
    std::uint8_t low = length > 0 ? bytes[0] : 0;
    std::uint8_t high = length > 1 ? bytes[1] : 0;
    auto number = static_cast<std::int16_t>(static_cast<std::uint16_t>(low | (high << 8)));
    return std::to_string(number);
  }

  return {};
}

std::string GetRegValue(RegistryStore& store, RegKey root, const std::string& subkey,
                        const std::string& name) {
  RegKey key = 0;
  if (store.OpenKey(root, subkey, &key) != kErrorSuccess) return {};
  std::string text = QueryValueText(store, key, name);
  store.CloseKey(key);
  return text;
}

void SetRegString(RegistryStore& store, RegKey root, const std::string& subkey,
                  const std::string& name, const std::string& data) {
  WriteValue(store, root, subkey, name, kRegSz, data);
}

void SetRegMultiString(RegistryStore& store, RegKey root, const std::string& subkey,
                       const std::string& name, const std::string& data) {
  WriteValue(store, root, subkey, name, kRegMultiSz, data);
}

}  // namespace tolvane
