#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/ports/signature_verifier.h"

namespace tolvane {

// A signed patch identifier, the argument of "HASH-":
//   s1.<version>.<size>.<sha256>.<signature>
// version: 1 to 15 decimal digits, no leading zero; size: 0 to 2147483647, decimal, no leading
// zero; sha256: 64 lower-case hexadecimal digits; signature: ECDSA P-256 with SHA-256 over
// everything before the last dot, r||s in base64url without padding (86 characters).
struct SignedIdentifier {
  std::uint64_t version = 0;
  std::int32_t size = 0;
  std::array<std::uint8_t, 32> sha256{};
  EcSignature signature{};
  // The text the signature covers: "s1.<version>.<size>.<sha256>".
  std::string signed_text;
};

inline constexpr std::string_view kSignedIdentifierPrefix = "s1.";

// A SHA-256 written as exactly 64 hexadecimal digits; nothing for anything else.
enum class HexCase { kLowerOnly, kEither };
std::optional<std::array<std::uint8_t, 32>> ParseHexSha256(std::string_view text, HexCase letters);

// The 64 lower-case hexadecimal digits of a SHA-256.
std::string HexSha256(const std::array<std::uint8_t, 32>& sha256);

// The identifier's fields; nothing unless it is exactly of the form above.
std::optional<SignedIdentifier> ParseSignedIdentifier(std::string_view identifier);

// The text to sign for a file: "s1.<version>.<size>.<sha256>"; nothing when the version or the
// size is out of range.
std::optional<std::string> SignedText(std::uint64_t version, std::int64_t size,
                                      const std::array<std::uint8_t, 32>& sha256);
// The whole identifier: the signed text, a dot and the signature in base64url.
std::string SignedIdentifierText(std::string_view signed_text, const EcSignature& signature);

// Base64url (RFC 4648 section 5) without padding.
std::string Base64UrlEncode(std::string_view bytes);
// Nothing for a character outside the alphabet, padding, a length no encoding has, or unused
// bits that are not zero (so that every byte string has exactly one text).
std::optional<std::string> Base64UrlDecode(std::string_view text);

// True when the identifier verifies under one of `keys`.
bool VerifiesUnderAnyKey(const SignedIdentifier& identifier, std::span<const EcPublicKey> keys,
                         SignatureVerifier& verifier);

}  // namespace tolvane
