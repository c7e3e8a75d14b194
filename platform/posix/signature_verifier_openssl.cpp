#include "platform/posix/signature_verifier_openssl.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/params.h>
#include <openssl/pem.h>

#include <climits>
#include <cstring>
#include <memory>
#include <vector>

namespace tolvane {
namespace {

struct Free {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
  void operator()(EVP_PKEY_CTX* context) const { EVP_PKEY_CTX_free(context); }
  void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
  void operator()(ECDSA_SIG* signature) const { ECDSA_SIG_free(signature); }
  void operator()(BIGNUM* number) const { BN_free(number); }
  void operator()(BIO* bio) const { BIO_free(bio); }
};
template <typename T>
using Owned = std::unique_ptr<T, Free>;

constexpr std::size_t kCoordinate = 32;

// The import checks that the point lies on the curve. Only the uncompressed form is a key here:
// OpenSSL would also take the hybrid forms 0x06 and 0x07 of the same length.
Owned<EVP_PKEY> KeyFromPoint(const EcPublicKey& point) {
  if (point[0] != 0x04) return nullptr;
  Owned<EVP_PKEY_CTX> context(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
  if (!context || EVP_PKEY_fromdata_init(context.get()) != 1) return nullptr;
  char group[] = SN_X9_62_prime256v1;
  EcPublicKey copy = point;
  const OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, group, 0),
      OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY, copy.data(), copy.size()),
      OSSL_PARAM_construct_end(),
  };
  EVP_PKEY* key = nullptr;
  if (EVP_PKEY_fromdata(context.get(), &key, EVP_PKEY_PUBLIC_KEY,
                        const_cast<OSSL_PARAM*>(params)) != 1) {
    return nullptr;
  }
  return Owned<EVP_PKEY>(key);
}

// libcrypto verifies DER signatures only; r and s outside 1..n-1 still encode and are refused by
// the verification itself.
std::vector<unsigned char> DerSignature(const EcSignature& signature) {
  Owned<ECDSA_SIG> sig(ECDSA_SIG_new());
  BIGNUM* r = BN_bin2bn(signature.data(), kCoordinate, nullptr);
  BIGNUM* s = BN_bin2bn(signature.data() + kCoordinate, kCoordinate, nullptr);
  if (!sig || r == nullptr || s == nullptr || ECDSA_SIG_set0(sig.get(), r, s) != 1) {
    BN_free(r);
    BN_free(s);
    return {};
  }
  const int length = i2d_ECDSA_SIG(sig.get(), nullptr);
  if (length <= 0) return {};
  std::vector<unsigned char> der(static_cast<std::size_t>(length));
  unsigned char* out = der.data();
  if (i2d_ECDSA_SIG(sig.get(), &out) != length) return {};
  return der;
}

bool CheckSignature(const EcPublicKey& point, std::string_view message,
                    const EcSignature& signature) {
  const Owned<EVP_PKEY> key = KeyFromPoint(point);
  if (!key) return false;
  const std::vector<unsigned char> der = DerSignature(signature);
  if (der.empty()) return false;
  Owned<EVP_MD_CTX> context(EVP_MD_CTX_new());
  if (!context || EVP_DigestVerifyInit_ex(context.get(), nullptr, "SHA256", nullptr, nullptr,
                                          key.get(), nullptr) != 1) {
    return false;
  }
  // An empty message still needs a pointer that is not null.
  static const unsigned char kNothing = 0;
  const auto* bytes =
      message.empty() ? &kNothing : reinterpret_cast<const unsigned char*>(message.data());
  return EVP_DigestVerify(context.get(), der.data(), der.size(), bytes, message.size()) == 1;
}

// An encrypted private key must not make libcrypto ask for a pass phrase on the terminal.
int NoPassphrase(char*, int, int, void*) {
  return -1;
}

Owned<EVP_PKEY> ReadPem(std::string_view pem, bool private_key) {
  if (pem.size() > INT_MAX) return nullptr;
  Owned<BIO> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  if (!bio) return nullptr;
  EVP_PKEY* key = private_key ? PEM_read_bio_PrivateKey(bio.get(), nullptr, NoPassphrase, nullptr)
                              : PEM_read_bio_PUBKEY(bio.get(), nullptr, NoPassphrase, nullptr);
  return Owned<EVP_PKEY>(key);
}

bool CoordinateInto(const EVP_PKEY* key, const char* name, std::uint8_t* out) {
  BIGNUM* raw = nullptr;
  if (EVP_PKEY_get_bn_param(key, name, &raw) != 1) return false;
  const Owned<BIGNUM> number(raw);
  return BN_bn2binpad(number.get(), out, kCoordinate) == static_cast<int>(kCoordinate);
}

std::optional<EcPublicKey> P256Point(const EVP_PKEY* key) {
  if (!EVP_PKEY_is_a(key, "EC")) return std::nullopt;
  char group[64] = {};
  std::size_t length = 0;
  if (EVP_PKEY_get_utf8_string_param(key, OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof group,
                                     &length) != 1 ||
      std::strcmp(group, SN_X9_62_prime256v1) != 0) {
    return std::nullopt;
  }
  // The coordinates, not the stored encoding, which may be compressed.
  EcPublicKey point{};
  point[0] = 0x04;
  if (!CoordinateInto(key, OSSL_PKEY_PARAM_EC_PUB_X, point.data() + 1) ||
      !CoordinateInto(key, OSSL_PKEY_PARAM_EC_PUB_Y, point.data() + 1 + kCoordinate)) {
    return std::nullopt;
  }
  return point;
}

}  // namespace

bool OpenSslSignatureVerifier::Verify(const EcPublicKey& key, std::string_view message,
                                      const EcSignature& signature) {
  const bool valid = CheckSignature(key, message, signature);
  // A refused key or signature leaves reasons on the thread's error queue; nobody reads them.
  ERR_clear_error();
  return valid;
}

std::optional<EcPublicKey> PublicKeyFromPem(std::string_view pem) {
  Owned<EVP_PKEY> key = ReadPem(pem, false);
  if (!key) key = ReadPem(pem, true);
  std::optional<EcPublicKey> point;
  if (key) point = P256Point(key.get());
  ERR_clear_error();
  return point;
}

}  // namespace tolvane
