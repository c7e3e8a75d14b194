#pragma once

#include <cstdint>
#include <string_view>

#include "platform/ports/signature_verifier.h"

namespace tolvane::testing {

// Signatures that only this fake makes and accepts: a digest of the key and the text, so that
// another key, another text or a changed signature fails as a real one would.
class FakeSigner final : public SignatureVerifier {
 public:
  static EcSignature Sign(const EcPublicKey& key, std::string_view message) {
    std::uint64_t state = 1469598103934665603ULL;
    const auto mix = [&state](std::uint8_t byte) {
      state ^= byte;
      state *= 1099511628211ULL;
    };
    for (std::uint8_t byte : key) mix(byte);
    for (char c : message) mix(static_cast<std::uint8_t>(c));
    EcSignature signature{};
    for (std::uint8_t& byte : signature) {
      mix(0x5a);
      byte = static_cast<std::uint8_t>(state >> 56);
    }
    return signature;
  }
  bool Verify(const EcPublicKey& key, std::string_view message,
              const EcSignature& signature) override {
    ++calls;
    return Sign(key, message) == signature;
  }
  int calls = 0;
};

// A key of its own for each seed.
inline EcPublicKey FakeKey(std::uint8_t seed) {
  EcPublicKey key{};
  key[0] = 0x04;
  for (std::size_t i = 1; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(seed * 31 + i);
  return key;
}

}  // namespace tolvane::testing
