/*
 * Checks ECDSA P-256 signatures through CNG. The provider is opened once per object. For each
 * call, Verify hashes the message with the member SHA-256 hasher, builds a CNG public-key blob
 * from the uncompressed key's X and Y, imports it, and verifies the signature against the digest
 * before destroying the key. Every failure along the way returns false.
 */
#include "platform/win32/signature_verifier_bcrypt.h"

#include <cstring>

namespace tolvane {
namespace {

// One P-256 coordinate is 32 bytes, so the key is 0x04 followed by 64 bytes of X and Y.
constexpr std::size_t kCoordinate = 32;

bool Succeeded(NTSTATUS status) {
  return status >= 0;
}

}  // namespace

BcryptSignatureVerifier::BcryptSignatureVerifier() {
  if (!Succeeded(
          BCryptOpenAlgorithmProvider(&algorithm_, BCRYPT_ECDSA_P256_ALGORITHM, nullptr, 0))) {
    algorithm_ = nullptr;
  }
}

BcryptSignatureVerifier::~BcryptSignatureVerifier() {
  if (algorithm_ != nullptr) BCryptCloseAlgorithmProvider(algorithm_, 0);
}

bool BcryptSignatureVerifier::Verify(const EcPublicKey& key, std::string_view message,
                                     const EcSignature& signature) {
  // The key blob holds X and Y only; the compressed and hybrid forms are not keys here.
  if (algorithm_ == nullptr || key[0] != 0x04) return false;
  // Final destroys the hash object, so Reset must come first on each call to the shared hasher.
  hasher_.Reset();
  hasher_.Update(message);
  auto digest = hasher_.Final();
  if (!digest) return false;

  // The blob is the header followed directly by X and then Y, 64 bytes in all, with no padding
  // between them.
  unsigned char blob[sizeof(BCRYPT_ECCKEY_BLOB) + 2 * kCoordinate];
  // Here cbKey is the length of one coordinate, not of the whole key.
  const BCRYPT_ECCKEY_BLOB header{BCRYPT_ECDSA_PUBLIC_P256_MAGIC, kCoordinate};
  std::memcpy(blob, &header, sizeof header);
  // The copy starts one byte in, which skips the 0x04 prefix byte.
  std::memcpy(blob + sizeof header, key.data() + 1, 2 * kCoordinate);
  BCRYPT_KEY_HANDLE handle = nullptr;
  if (!Succeeded(BCryptImportKeyPair(algorithm_, nullptr, BCRYPT_ECCPUBLIC_BLOB, &handle, blob,
                                     sizeof blob, 0))) {
    return false;
  }
  // BCryptVerifySignature takes a non-const signature pointer, so it is handed a local copy.
  EcSignature copy = signature;
  const NTSTATUS status = BCryptVerifySignature(handle, nullptr, digest->data(), digest->size(),
                                                copy.data(), copy.size(), 0);
  BCryptDestroyKey(handle);
  return status == 0;  // STATUS_SUCCESS; STATUS_INVALID_SIGNATURE and every error are false
}

}  // namespace tolvane
