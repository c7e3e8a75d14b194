// The Linux layer's reader of PEM keys: a P-256 key's public point, public or private PEM, and
// nothing for any other key.

#include <gtest/gtest.h>

#include "platform/posix/signature_verifier_openssl.h"
#include "tests/signature/signature_vectors.h"
#include "tests/signature/verifier_kind.h"

namespace tolvane::testing_support {
namespace {

TEST(PublicKeyFromPem, GivesTheP256PointAndRefusesEveryOtherKey) {
  const struct Case {
    const char* name;
    std::string pem;
    std::string_view point;  // hex; empty: refused
  } cases[] = {
      {"public", std::string(kPemP256Public), kOpenSslKey},
      {"public, compressed point", std::string(kPemP256PublicCompressed), kOpenSslKey},
      {"private, PKCS#8", std::string(kPemP256PrivatePkcs8), kOpenSslKey},
      {"private, SEC1", std::string(kPemP256PrivateSec1), kCryptographyKey},
      {"public after other text", "a comment first\n" + std::string(kPemP256Public), kOpenSslKey},
      // Refused rather than asking for a pass phrase on the terminal.
      {"private, encrypted", std::string(kPemP256PrivateEncrypted), ""},
      {"P-384 public", std::string(kPemP384Public), ""},
      {"P-384 private", std::string(kPemP384Private), ""},
      {"secp256k1 public", std::string(kPemSecp256k1Public), ""},
      {"RSA public", std::string(kPemRsaPublic), ""},
      {"Ed25519 public", std::string(kPemEd25519Public), ""},
      {"cut short", std::string(kPemP256Public.substr(0, kPemP256Public.size() / 2)), ""},
      {"a changed base64 character",
       [] {
         std::string pem(kPemP256Public);
         pem[40] = pem[40] == 'A' ? 'B' : 'A';
         return pem;
       }(),
       ""},
      {"garbage", "-----BEGIN PUBLIC KEY-----\nnot a key\n-----END PUBLIC KEY-----\n", ""},
      {"empty", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto point = PublicKeyFromPem(c.pem);
    if (c.point.empty()) {
      EXPECT_FALSE(point.has_value());
    } else {
      ASSERT_TRUE(point.has_value());
      EXPECT_EQ(*point, ArrayFromHex<65>(c.point));
    }
  }
}

}  // namespace
}  // namespace tolvane::testing_support
