#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace tolvane {

// A P-256 public key as its uncompressed point: 0x04, then X and Y, 32 bytes each, big-endian.
using EcPublicKey = std::array<std::uint8_t, 65>;
// An ECDSA P-256 signature as r and s, 32 bytes each, big-endian (IEEE P1363).
using EcSignature = std::array<std::uint8_t, 64>;

// ECDSA P-256 with SHA-256, from the platform's own library.
class SignatureVerifier {
 public:
  virtual ~SignatureVerifier() = default;
  // True only when `signature` is a valid signature of `message` under `key`. A key that is not a
  // point of the curve, and r or s outside 1..n-1, are false, never an error.
  virtual bool Verify(const EcPublicKey& key, std::string_view message,
                      const EcSignature& signature) = 0;
};

}  // namespace tolvane
