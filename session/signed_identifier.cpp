/*
 * Parses and builds the signed identifier "s1.<version>.<size>.<sha256>.<signature>". Parsing
 * splits on dots, checks every field in a strict form so that each identifier has exactly one
 * accepted text, and decodes the signature from base64url. Building runs the other way: SignedText
 * writes the first four fields, and SignedIdentifierText appends the encoded signature.
 * VerifiesUnderAnyKey then checks the signed text against each given key in turn.
 */
#include "session/signed_identifier.h"

#include <charconv>
#include <limits>
#include <vector>

namespace tolvane {
namespace {

// Each character's position is its 6-bit value; AlphabetIndex below is the inverse of this table.
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
// Fifteen digits matches the bound SignedText enforces, and any such number fits in 64 bits.
constexpr std::size_t kMostVersionDigits = 15;
// The unpadded length of 64 bytes (r||s): 21 full groups of four characters, plus two for the last
// byte.
constexpr std::size_t kSignatureCharacters = 86;
constexpr char kHexDigits[] = "0123456789abcdef";

// Returns -1 for anything outside the alphabet, padding '=' included, which makes the decoder
// reject it.
int AlphabetIndex(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '-') return 62;
  if (c == '_') return 63;
  return -1;
}

// Decimal digits only, no sign, no leading zero (a lone "0" is the zero).
template <typename Number>
std::optional<Number> ParseDecimal(std::string_view text, std::size_t most_digits) {
  // The digit limit is checked before from_chars; an in-range digit count that still overflows the
  // type (2147483648 for int32) fails in from_chars instead.
  if (text.empty() || text.size() > most_digits) return std::nullopt;
  // Rejecting leading zeros keeps one text per number; "007" fails while "0" passes.
  if (text.size() > 1 && text[0] == '0') return std::nullopt;
  // This loop turns away a '-' that from_chars would accept for a signed type.
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  Number value{};
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Keeps empty fields: "a..b" gives "a", "", "b", and an empty text gives one empty field.
std::vector<std::string_view> SplitDots(std::string_view text) {
  std::vector<std::string_view> fields;
  for (;;) {
    const std::size_t dot = text.find('.');
    fields.push_back(text.substr(0, dot));
    if (dot == std::string_view::npos) return fields;
    text.remove_prefix(dot + 1);
  }
}

}  // namespace

std::optional<std::array<std::uint8_t, 32>> ParseHexSha256(std::string_view text, HexCase letters) {
  std::array<std::uint8_t, 32> bytes{};
  if (text.size() != bytes.size() * 2) return std::nullopt;
  const auto nibble = [letters](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    // Upper-case letters are accepted only with kEither; the identifier parser asks for
    // kLowerOnly.
    if (letters == HexCase::kEither && c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    const int high = nibble(text[2 * i]);
    const int low = nibble(text[2 * i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    bytes[i] = static_cast<std::uint8_t>(high * 16 + low);
  }
  return bytes;
}

std::string HexSha256(const std::array<std::uint8_t, 32>& sha256) {
  std::string hex;
  hex.reserve(sha256.size() * 2);
  for (std::uint8_t byte : sha256) {
    hex.push_back(kHexDigits[byte >> 4]);
    hex.push_back(kHexDigits[byte & 15]);
  }
  return hex;
}

std::optional<SignedIdentifier> ParseSignedIdentifier(std::string_view identifier) {
  // Since the prefix ends in its dot, fields[0] can only be "s1".
  if (!identifier.starts_with(kSignedIdentifierPrefix)) return std::nullopt;
  const std::vector<std::string_view> fields = SplitDots(identifier);
  // Exactly five fields, so a dot inside any field is rejected.
  if (fields.size() != 5) return std::nullopt;
  SignedIdentifier parsed;
  const auto version = ParseDecimal<std::uint64_t>(fields[1], kMostVersionDigits);
  if (!version || *version == 0) return std::nullopt;
  const auto size = ParseDecimal<std::int32_t>(fields[2], 10);
  if (!size) return std::nullopt;
  const auto sha256 = ParseHexSha256(fields[3], HexCase::kLowerOnly);
  if (!sha256) return std::nullopt;
  // Checking the length before decoding turns away long texts without decoding them.
  if (fields[4].size() != kSignatureCharacters) return std::nullopt;
  const auto signature = Base64UrlDecode(fields[4]);
  if (!signature || signature->size() != parsed.signature.size()) return std::nullopt;

  parsed.version = *version;
  parsed.size = *size;
  parsed.sha256 = *sha256;
  for (std::size_t i = 0; i < parsed.signature.size(); ++i) {
    parsed.signature[i] = static_cast<std::uint8_t>((*signature)[i]);
  }
  // Everything before the last dot is the first four fields exactly as written, which is the text
  // the signature covers.
  parsed.signed_text = std::string(identifier.substr(0, identifier.rfind('.')));
  return parsed;
}

std::optional<std::string> SignedText(std::uint64_t version, std::int64_t size,
                                      const std::array<std::uint8_t, 32>& sha256) {
  // These bounds mirror the parser's (nonzero, at most 15 digits, int32 size), so every text built
  // here parses back.
  if (version == 0 || version > 999'999'999'999'999ULL) return std::nullopt;
  if (size < 0 || size > std::numeric_limits<std::int32_t>::max()) return std::nullopt;
  std::string text(kSignedIdentifierPrefix);
  text += std::to_string(version);
  text += '.';
  text += std::to_string(size);
  text += '.';
  text += HexSha256(sha256);
  return text;
}

std::string SignedIdentifierText(std::string_view signed_text, const EcSignature& signature) {
  std::string text(signed_text);
  text += '.';
  text += Base64UrlEncode(
      std::string_view(reinterpret_cast<const char*>(signature.data()), signature.size()));
  return text;
}

std::string Base64UrlEncode(std::string_view bytes) {
  std::string text;
  // (n*4+2)/3 is the exact unpadded length; for 64 bytes, 258/3 gives 86.
  text.reserve((bytes.size() * 4 + 2) / 3);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t group = std::uint32_t{static_cast<std::uint8_t>(bytes[i])} << 16 |
                                std::uint32_t{static_cast<std::uint8_t>(bytes[i + 1])} << 8 |
                                static_cast<std::uint8_t>(bytes[i + 2]);
    for (int shift = 18; shift >= 0; shift -= 6) text.push_back(kAlphabet[(group >> shift) & 63]);
  }
  const std::size_t left = bytes.size() - i;
  if (left > 0) {
    std::uint32_t group = std::uint32_t{static_cast<std::uint8_t>(bytes[i])} << 16;
    if (left == 2) group |= std::uint32_t{static_cast<std::uint8_t>(bytes[i + 1])} << 8;
    // A trailing part of 1 byte takes 2 characters and one of 2 bytes takes 3, with the unused low
    // bits left zero.
    for (std::size_t c = 0; c <= left; ++c) text.push_back(kAlphabet[(group >> (18 - 6 * c)) & 63]);
  }
  return text;
}

std::optional<std::string> Base64UrlDecode(std::string_view text) {
  // A length of 4k+1 leaves 6 bits, too few for a byte, so no encoding has it.
  if (text.size() % 4 == 1) return std::nullopt;
  std::string bytes;
  bytes.reserve(text.size() * 3 / 4);
  std::uint32_t bits = 0;
  int held = 0;
  for (char c : text) {
    const int index = AlphabetIndex(c);
    if (index < 0) return std::nullopt;
    bits = (bits << 6) | static_cast<std::uint32_t>(index);
    held += 6;
    // Only the low held+8 bits matter; the & 0xFF drops older bits still sitting higher in the
    // accumulator.
    if (held >= 8) {
      held -= 8;
      bytes.push_back(static_cast<char>((bits >> held) & 0xFF));
    }
  }
  // What is left over must be zero bits, or two texts would give the same bytes.
  if ((bits & ((1u << held) - 1)) != 0) return std::nullopt;
  return bytes;
}

bool VerifiesUnderAnyKey(const SignedIdentifier& identifier, std::span<const EcPublicKey> keys,
                         SignatureVerifier& verifier) {
  for (const EcPublicKey& key : keys) {
    // Returns at the first key that verifies; an empty key list gives false.
    if (verifier.Verify(key, identifier.signed_text, identifier.signature)) return true;
  }
  return false;
}

}  // namespace tolvane
