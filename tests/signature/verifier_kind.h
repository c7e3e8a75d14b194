#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <ostream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "platform/ports/signature_verifier.h"

namespace tolvane::testing_support {

struct VerifierKind {
  std::string name;
  std::function<std::unique_ptr<SignatureVerifier>()> make;
};

inline void PrintTo(const VerifierKind& kind, std::ostream* out) {
  *out << kind.name;
}

// The verifiers this platform has; each platform's test build defines it.
std::vector<VerifierKind> PlatformVerifiers();

// The vectors are written in hex; a malformed one is a broken test, so it aborts loudly.
inline std::string BytesFromHex(std::string_view hex) {
  const auto nibble = [](char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    throw std::invalid_argument("not hex");
  };
  if (hex.size() % 2 != 0) throw std::invalid_argument("odd hex");
  std::string bytes;
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    bytes.push_back(static_cast<char>(nibble(hex[i]) * 16 + nibble(hex[i + 1])));
  }
  return bytes;
}

template <std::size_t N>
std::array<std::uint8_t, N> ArrayFromHex(std::string_view hex) {
  const std::string bytes = BytesFromHex(hex);
  if (bytes.size() != N) throw std::invalid_argument("wrong length");
  std::array<std::uint8_t, N> out{};
  for (std::size_t i = 0; i < N; ++i) out[i] = static_cast<std::uint8_t>(bytes[i]);
  return out;
}

}  // namespace tolvane::testing_support
