/*
 * Tests the signed-identifier format from parsing to verification. ParseSignedIdentifier must take
 * only "s1.version.size.sha256.signature" with exact field rules. Base64UrlEncode and
 * Base64UrlDecode must give one unpadded text per byte string, and SignedText must write only what
 * the parser takes. Real signed texts from the vector table must verify under their own key only.
 * Cases are built with Identifier and Replaced, parsed, then rebuilt with SignedText and
 * SignedIdentifierText; the last test runs once for each verifier PlatformVerifiers returns.
 */
#include "session/signed_identifier.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "tests/signature/signature_vectors.h"
#include "tests/signature/verifier_kind.h"

namespace tolvane {
namespace {

using testing_support::ArrayFromHex;
using testing_support::BytesFromHex;

// Sixty-four lowercase hex digits, the one sha256 field every case uses; ArrayFromHex<32> turns it
// into the 32 bytes the parser must return.
constexpr std::string_view kHex =
    "00112233445566778899aabbccddeeff0123456789abcdeffedcba9876543210";
// 64 bytes of every kind in base64url: the last character's unused bits are zero.
const std::string kSignatureText = Base64UrlEncode(std::string(
    "\xfb\xff\xbf\x00\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a\x0b\x0c\x0d\x0e\x0f\x10\x11\x12"
    "\x13\x14\x15\x16\x17\x18\x19\x1a\x1b\x1c\x1d\x1e\x1f\x20\x21\x22\x23\x24\x25\x26\x27\x28"
    "\x29\x2a\x2b\x2c\x2d\x2e\x2f\x30\x31\x32\x33\x34\x35\x36\x37\x38\x39\x3a\x3b\x3c",
    64));

// Joins the fields after the "s1." prefix without checking them, so a case can put any malformed
// field in any place.
std::string Identifier(std::string_view version, std::string_view size, std::string_view sha256,
                       std::string_view signature) {
  std::string text = "s1.";
  text.append(version).append(".").append(size).append(".").append(sha256).append(".");
  return text.append(signature);
}

// Takes the text by value and returns the changed copy; at must be below the size, since
// operator[] is not checked.
std::string Replaced(std::string text, std::size_t at, char with) {
  text[at] = with;
  return text;
}

// A 64-byte signature makes 86 base64url characters, so index 85 is its last one. In the
// 1,900-character case, "s1.1.0." plus 64 digits plus "." is 72 characters, so 1828 'A's bring the
// total to 1900.
TEST(ParseSignedIdentifier, TakesOnlyTheExactForm) {
  const std::string sig = kSignatureText;
  const std::string valid = Identifier("202612131500", "1048576", kHex, sig);
  const struct Case {
    const char* name;
    std::string text;
    bool parses;
  } cases[] = {
      {"valid", valid, true},
      {"smallest version and size", Identifier("1", "0", kHex, sig), true},
      {"largest version and size", Identifier("999999999999999", "2147483647", kHex, sig), true},
      // The signature field.
      {"'+' in the signature", Identifier("1", "0", kHex, Replaced(sig, 10, '+')), false},
      {"'/' in the signature", Identifier("1", "0", kHex, Replaced(sig, 10, '/')), false},
      {"a space in the signature", Identifier("1", "0", kHex, Replaced(sig, 10, ' ')), false},
      {"a NUL in the signature", Identifier("1", "0", kHex, Replaced(sig, 10, '\0')), false},
      {"'=' padding", Identifier("1", "0", kHex, sig + "=="), false},
      {"'=' in place of the last character", Identifier("1", "0", kHex, Replaced(sig, 85, '=')),
       false},
      {"non-zero unused bits", Identifier("1", "0", kHex, Replaced(sig, 85, sig[85] + 1)), false},
      {"signature of 85 characters", Identifier("1", "0", kHex, sig.substr(0, 85)), false},
      {"signature of 87 characters", Identifier("1", "0", kHex, sig + "A"), false},
      {"signature of 88 characters", Identifier("1", "0", kHex, sig + "AA"), false},
      // Fields.
      {"4 fields", "s1.1.0." + std::string(kHex), false},
      {"6 fields", valid + ".A", false},
      {"a trailing dot", valid + ".", false},
      {"empty version", Identifier("", "0", kHex, sig), false},
      {"empty size", Identifier("1", "", kHex, sig), false},
      {"empty sha256", Identifier("1", "0", "", sig), false},
      {"empty signature", Identifier("1", "0", kHex, ""), false},
      // sha256.
      {"sha256 of 63 digits", Identifier("1", "0", kHex.substr(0, 63), sig), false},
      {"sha256 of 65 digits", Identifier("1", "0", std::string(kHex) + "0", sig), false},
      {"upper-case hex", Identifier("1", "0", Replaced(std::string(kHex), 20, 'A'), sig), false},
      {"not hex", Identifier("1", "0", Replaced(std::string(kHex), 20, 'g'), sig), false},
      // version and size.
      {"leading zero in the version", Identifier("01", "0", kHex, sig), false},
      {"leading zero in the size", Identifier("1", "01", kHex, sig), false},
      {"size of two zeros", Identifier("1", "00", kHex, sig), false},
      {"version 0", Identifier("0", "0", kHex, sig), false},
      {"a 16-digit version", Identifier("1000000000000000", "0", kHex, sig), false},
      {"a 20-digit version beyond 64 bits", Identifier("18446744073709551616", "0", kHex, sig),
       false},
      {"size 2147483648", Identifier("1", "2147483648", kHex, sig), false},
      {"an 11-digit size", Identifier("1", "10000000000", kHex, sig), false},
      {"'+' before the version", Identifier("+1", "0", kHex, sig), false},
      {"'-' before the size", Identifier("1", "-1", kHex, sig), false},
      {"'+' before the size", Identifier("1", "+1", kHex, sig), false},
      {"a space before the size", Identifier("1", " 1", kHex, sig), false},
      // The whole.
      {"1,900 characters", Identifier("1", "0", kHex, std::string(1900 - 72, 'A')), false},
      {"prefix s2", "s2" + valid.substr(2), false},
      {"prefix S1", "S1" + valid.substr(2), false},
      {"no prefix", valid.substr(3), false},
      {"a plain SHA-256 identifier", std::string(kHex), false},
      {"a leading space", " " + valid, false},
      {"a trailing newline", valid + "\n", false},
      {"empty", "", false},
  };
  // Each case checks only whether it parses; SCOPED_TRACE puts the case's name on any failure.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ParseSignedIdentifier(c.text).has_value(), c.parses);
  }

  // Beyond accepting it, the parser must return the valid text's fields as numbers and bytes.
  const auto parsed = ParseSignedIdentifier(valid);
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(parsed->version, 202612131500u);
  EXPECT_EQ(parsed->size, 1048576);
  EXPECT_EQ(parsed->sha256, (ArrayFromHex<32>(kHex)));
  // The decoded signature bytes are compared as a 64-character string with what Base64UrlDecode
  // gives for the same text.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(parsed->signature.data()), 64),
            *Base64UrlDecode(sig));
  // The signed text is everything before the last dot, "s1.202612131500.1048576." plus the 64
  // digits, which is what the signature covers.
  EXPECT_EQ(parsed->signed_text, valid.substr(0, valid.rfind('.')));
  // Joining the signed text and the signature again must give back the exact input.
  EXPECT_EQ(SignedIdentifierText(parsed->signed_text, parsed->signature), valid);
}

// The standard test strings, written without '=' padding, plus two strings whose text uses '-' and
// '_'.
TEST(Base64Url, RfcVectorsInTheUrlAlphabetAndOneTextPerByteString) {
  const struct Case {
    std::string bytes;
    std::string text;
  } cases[] = {
      {"", ""},
      {"f", "Zg"},
      {"fo", "Zm8"},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg"},
      {"fooba", "Zm9vYmE"},
      {"foobar", "Zm9vYmFy"},
      // "+/8=" in the standard alphabet.
      {"\xfb\xff", "-_8"},
      {"\x14\xfb\x9c\x03\xd9\x7e", "FPucA9l-"},
  };
  // Each pair is checked in both directions, so encoding and decoding agree on every length mod 3.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(Base64UrlEncode(c.bytes), c.text);
    EXPECT_EQ(Base64UrlDecode(c.text), c.bytes);
  }

  // The byte values 0 to 255 in order. Lengths step by 37 (0, 37, 74 … 222), and each takes the
  // tail, so every nonempty string includes byte 255.
  std::string every_byte;
  for (int i = 0; i < 256; ++i) every_byte.push_back(static_cast<char>(i));
  for (std::size_t length = 0; length <= every_byte.size(); length += 37) {
    const std::string bytes = every_byte.substr(256 - length);
    EXPECT_EQ(Base64UrlDecode(Base64UrlEncode(bytes)), bytes) << length;
  }

  // Texts no encoder writes.
  for (const char* text :
       {"Zg==", "Zm8=", "Zh", "Zm9", "Z", "Zm9vY", "A", "Zm9vA", "+/8", "Zm 9v", "Zm9v\n"}) {
    // Padded texts, texts with non-zero unused bits ("Zh", "Zm9"), lengths that leave one
    // character over (1 or 5), the standard alphabet, and whitespace.
    EXPECT_FALSE(Base64UrlDecode(text).has_value()) << text;
  }
}

// SignedText gives the identifier without its signature, or nothing when the version is outside
// 1..999999999999999 or the size is outside 0..2147483647.
TEST(SignedText, WritesOnlyWhatTheParserTakes) {
  const auto sha256 = ArrayFromHex<32>(kHex);
  const struct Case {
    std::uint64_t version;
    std::int64_t size;
    const char* text;  // nullptr: refused
  } cases[] = {
      {1, 0, "s1.1.0."},
      {202612131500, 1048576, "s1.202612131500.1048576."},
      {999'999'999'999'999, 2147483647, "s1.999999999999999.2147483647."},
      {0, 1, nullptr},
      {1'000'000'000'000'000, 1, nullptr},
      {UINT64_MAX, 1, nullptr},
      {1, -1, nullptr},
      {1, 2147483648, nullptr},
      {1, INT64_MIN, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.version) + " " + std::to_string(c.size));
    // The trace shows version and size, so a failing row can be found.
    const auto text = SignedText(c.version, c.size, sha256);
    if (c.text == nullptr) {
      EXPECT_FALSE(text.has_value());
      continue;
    }
    ASSERT_TRUE(text.has_value());
    // The expected prefix is followed by the 64 digits of the same sha256.
    EXPECT_EQ(*text, c.text + std::string(kHex));
    // Any text SignedText writes, plus "." and a well-formed signature, must parse back to the
    // same three fields.
    const auto parsed = ParseSignedIdentifier(*text + "." + kSignatureText);
    ASSERT_TRUE(parsed.has_value());
    EXPECT_EQ(parsed->version, c.version);
    EXPECT_EQ(parsed->size, c.size);
    EXPECT_EQ(parsed->sha256, sha256);
  }
}

// What both other libraries signed, as the identifier a server announces, under the platform's
// own verifier.
TEST(SignedIdentifier, RealIdentifiersVerifyUnderTheirKeyOnly) {
  // The two keys the vector table signs under; each vector's wrong key is the other one.
  const EcPublicKey openssl_key = ArrayFromHex<65>(testing_support::kOpenSslKey);
  const EcPublicKey cryptography_key = ArrayFromHex<65>(testing_support::kCryptographyKey);
  // The whole check runs once per verifier, each with its own verifier object.
  for (const testing_support::VerifierKind& kind : testing_support::PlatformVerifiers()) {
    const auto verifier = kind.make();
    int checked = 0;
    for (const auto& vector : testing_support::kSignatureVectors) {
      const std::string message = BytesFromHex(vector.message);
      // Only vectors whose message is a signed identifier's text are used here.
      if (!message.starts_with(kSignedIdentifierPrefix)) continue;
      SCOPED_TRACE(kind.name + ", " + std::string(vector.source));
      ++checked;
      const EcPublicKey key = ArrayFromHex<65>(vector.key);
      // Whichever of the two known keys did not sign this vector.
      const EcPublicKey other = key == openssl_key ? cryptography_key : openssl_key;
      const std::string identifier =
          SignedIdentifierText(message, ArrayFromHex<64>(vector.signature));
      const auto parsed = ParseSignedIdentifier(identifier);
      ASSERT_TRUE(parsed.has_value());
      // Rebuilding the text from the parsed fields must reproduce the signed message byte for
      // byte.
      EXPECT_EQ(SignedText(parsed->version, parsed->size, parsed->sha256), message);

      // The wrong key comes first, so a pass shows that VerifiesUnderAnyKey goes on past a key
      // that fails.
      const std::vector<EcPublicKey> both = {other, key};
      EXPECT_TRUE(VerifiesUnderAnyKey(*parsed, both, *verifier));
      // Under the wrong key alone, or under no key at all, the identifier must not verify.
      EXPECT_FALSE(VerifiesUnderAnyKey(*parsed, std::span(&other, 1), *verifier));
      EXPECT_FALSE(VerifiesUnderAnyKey(*parsed, {}, *verifier));

      // One bit flipped in the SHA-256, the size or the signature: still an identifier, no
      // longer the signed one.
      const std::vector<std::function<void(SignedIdentifier&)>> flips = {
          [](SignedIdentifier& s) { s.sha256[31] ^= 0x01; },
          [](SignedIdentifier& s) { s.size ^= 0x01; },
          [](SignedIdentifier& s) { s.signature[10] ^= 0x10; },
      };
      // Each flip works on a copy of the parsed fields, and the identifier is rebuilt and parsed
      // again. The flip keeps the text well formed, so only the signature check can refuse it.
      for (const auto& flip : flips) {
        SignedIdentifier fields = *parsed;
        flip(fields);
        const std::string flipped = SignedIdentifierText(
            *SignedText(fields.version, fields.size, fields.sha256), fields.signature);
        SCOPED_TRACE(flipped);
        const auto changed = ParseSignedIdentifier(flipped);
        ASSERT_TRUE(changed.has_value());
        // All keys are offered, so the refusal comes from the changed content and not from a
        // missing key.
        EXPECT_FALSE(VerifiesUnderAnyKey(*changed, both, *verifier));
      }
    }
    // Counted per verifier, so a table that loses either library's signed text fails here.
    EXPECT_EQ(checked, 2) << "one signed text from each library";
  }
}

}  // namespace
}  // namespace tolvane
