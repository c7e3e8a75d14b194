// One contract for every platform's ECDSA P-256 verifier: what two other libraries signed
// verifies, and nothing else does, whatever was changed in the key, the message or r and s.

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "tests/signature/signature_vectors.h"
#include "tests/signature/verifier_kind.h"

namespace tolvane::testing_support {
namespace {

// The order of the curve's group; r and s must lie in 1..n-1.
constexpr std::string_view kOrder =
    "ffffffff00000000ffffffffffffffffbce6faada7179e84f3b9cac2fc632551";
// One above the order, the smallest value past the allowed range.
constexpr std::string_view kOrderPlusOne =
    "ffffffff00000000ffffffffffffffffbce6faada7179e84f3b9cac2fc632552";
// The largest value 32 bytes can hold, far beyond the order.
constexpr std::string_view kAllOnes =
    "ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff";
// Below the allowed range of r and s.
constexpr std::string_view kZero =
    "0000000000000000000000000000000000000000000000000000000000000000";

// The key, message and signature of one case, copied whole so that each change edits its own copy.
struct Signed {
  EcPublicKey key;
  std::string message;
  EcSignature signature;
};

// ArrayFromHex throws unless the key is 65 bytes and the signature 64, so a malformed table row
// stops the test.
Signed FromVector(const SignatureVector& vector) {
  return {ArrayFromHex<65>(vector.key), BytesFromHex(vector.message),
          ArrayFromHex<64>(vector.signature)};
}

// Half 0 is r in bytes 0 to 31 and half 1 is s in bytes 32 to 63; for example, half 1 starts
// copying at offset 32.
void SetHalf(EcSignature& signature, int half, std::string_view hex) {
  const auto value = ArrayFromHex<32>(hex);
  std::copy(value.begin(), value.end(), signature.begin() + 32 * half);
}

// Each test is run once for every platform verifier, and the fixture makes its verifier from the
// test's VerifierKind.
class SignatureContract : public ::testing::TestWithParam<VerifierKind> {
 protected:
  // One verifier for every case, so that a refusal that leaves state behind shows up.
  std::unique_ptr<SignatureVerifier> verifier_ = GetParam().make();

  // The key is 65 bytes: a form byte, then X in bytes 1 to 32 and Y in bytes 33 to 64. The
  // signature is r then s, each 32 bytes, most significant byte first.
  bool Verify(const Signed& s) { return verifier_->Verify(s.key, s.message, s.signature); }
};

// Every vector in the table, from either library, must be accepted.
TEST_P(SignatureContract, WhatBothLibrariesSignedVerifies) {
  for (const SignatureVector& vector : kSignatureVectors) {
    SCOPED_TRACE(vector.source);
    EXPECT_TRUE(Verify(FromVector(vector)));
  }
}

// A change that leaves the signature valid would pass its check, so each change must alter what is
// signed, who signed it, or r and s.
TEST_P(SignatureContract, AnyChangeIsRefused) {
  const EcPublicKey other_key = ArrayFromHex<65>(kCryptographyKey);
  const struct Change {
    const char* name;
    std::function<void(Signed&)> apply;
  } changes[] = {
      {"wrong key",
       [&](Signed& s) { s.key = s.key == other_key ? ArrayFromHex<65>(kOpenSslKey) : other_key; }},
      {"message: a byte added", [](Signed& s) { s.message.push_back('\0'); }},
      {"message: first bit flipped",
       [](Signed& s) {
         // An empty message first becomes one byte, so the flip gives "\0", which still differs
         // from the empty signed message.
         if (s.message.empty()) s.message = "\x01";
         s.message.front() ^= 0x01;
       }},
      {"message: last bit flipped",
       [](Signed& s) {
         // Likewise "\x80" flips to "\0", one byte where the signed message had none.
         if (s.message.empty()) s.message = "\x80";
         s.message.back() ^= static_cast<char>(0x80);
       }},
      {"r: lowest bit flipped", [](Signed& s) { s.signature[31] ^= 0x01; }},
      {"r: highest bit flipped", [](Signed& s) { s.signature[0] ^= 0x80; }},
      {"s: lowest bit flipped", [](Signed& s) { s.signature[63] ^= 0x01; }},
      {"s: highest bit flipped", [](Signed& s) { s.signature[32] ^= 0x80; }},
      {"r and s swapped",
       [](Signed& s) {
         // Swaps bytes 0 to 31 with bytes 32 to 63, exchanging r and s.
         std::swap_ranges(s.signature.begin(), s.signature.begin() + 32, s.signature.begin() + 32);
       }},
      {"r zero", [](Signed& s) { SetHalf(s.signature, 0, kZero); }},
      {"s zero", [](Signed& s) { SetHalf(s.signature, 1, kZero); }},
      {"r and s zero",
       [](Signed& s) {
         SetHalf(s.signature, 0, kZero);
         SetHalf(s.signature, 1, kZero);
       }},
      {"r the order", [](Signed& s) { SetHalf(s.signature, 0, kOrder); }},
      {"s the order", [](Signed& s) { SetHalf(s.signature, 1, kOrder); }},
      {"r above the order", [](Signed& s) { SetHalf(s.signature, 0, kOrderPlusOne); }},
      {"s above the order", [](Signed& s) { SetHalf(s.signature, 1, kOrderPlusOne); }},
      {"r all ones", [](Signed& s) { SetHalf(s.signature, 0, kAllOnes); }},
      {"s all ones", [](Signed& s) { SetHalf(s.signature, 1, kAllOnes); }},
      {"key: bit of X flipped", [](Signed& s) { s.key[32] ^= 0x01; }},
      {"key: bit of Y flipped (off the curve)", [](Signed& s) { s.key[64] ^= 0x01; }},
      {"key: X and Y zero (off the curve)",
       [](Signed& s) { std::fill(s.key.begin() + 1, s.key.end(), 0); }},
      {"key: X and Y all ones (beyond the field)",
       [](Signed& s) { std::fill(s.key.begin() + 1, s.key.end(), 0xff); }},
      {"key: first byte 0x00", [](Signed& s) { s.key[0] = 0x00; }},
      {"key: first byte 0x02", [](Signed& s) { s.key[0] = 0x02; }},
      {"key: first byte 0x03", [](Signed& s) { s.key[0] = 0x03; }},
      // The hybrid form names the same point, with Y's parity in the first byte; libraries that
      // read it would accept the signature.
      {"key: hybrid form", [](Signed& s) { s.key[0] = (s.key[64] & 1) ? 0x07 : 0x06; }},
      {"key: first byte 0x05", [](Signed& s) { s.key[0] = 0x05; }},
  };
  // Every change is tried on a fresh copy of every vector. The unchanged vector is then checked on
  // the same verifier after all its refusals.
  for (const SignatureVector& vector : kSignatureVectors) {
    SCOPED_TRACE(vector.source);
    for (const Change& change : changes) {
      SCOPED_TRACE(change.name);
      Signed changed = FromVector(vector);
      change.apply(changed);
      EXPECT_FALSE(Verify(changed));
    }
    // Refusals leave nothing behind that spoils the next answer.
    EXPECT_TRUE(Verify(FromVector(vector)));
  }
}

// Test names take VerifierKind::name as their suffix, so each name must hold only letters, digits
// and underscores, as GoogleTest requires.
INSTANTIATE_TEST_SUITE_P(Platform, SignatureContract, ::testing::ValuesIn(PlatformVerifiers()),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace tolvane::testing_support
