// DecipherText never throws and never fails on any input. The first byte picks the reading of
// the rest: as bytes (one code unit each) or as little-endian UTF-16 pairs. Whatever deciphers
// must encipher again (it is short enough) and come back unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "cipher/qvcrypto.h"
#include "session/protocol.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace qv = tolvane::QVcrypto;
  if (size == 0) return 0;
  const bool pairs = data[0] & 1;
  ++data;
  --size;
  std::u16string cipher;
  if (pairs) {
    for (std::size_t i = 0; i + 1 < size; i += 2) {
      cipher.push_back(static_cast<char16_t>(data[i] | (data[i + 1] << 8)));
    }
  } else {
    cipher.assign(data, data + size);
  }
  using tolvane::kProtocolKey;
  const std::u16string plain = qv::DecipherText(cipher, kProtocolKey);
  // A cipher text of n characters holds at most n / kRecordWidth records, one of them the salt's.
  if (plain.size() > cipher.size()) std::abort();
  if (plain.find(u'\0') != std::u16string::npos) std::abort();
  if (!plain.empty() && plain.size() <= qv::kMaxPlainLength) {
    if (qv::DecipherText(qv::EncipherText(plain, kProtocolKey), kProtocolKey) != plain) {
      std::abort();
    }
  }
  return 0;
}
