/*
 * Declares an ECDSA P-256 verifier over CNG that keeps its own provider handle and SHA-256 hasher
 * for the digest step; copying is deleted because the destructor closes the provider.
 */
#pragma once

#include <windows.h>
//
#include <bcrypt.h>

#include "platform/ports/signature_verifier.h"
#include "platform/win32/hasher_bcrypt.h"

namespace tolvane {

// ECDSA P-256 with SHA-256 from Windows' CNG (bcrypt.dll).
class BcryptSignatureVerifier final : public SignatureVerifier {
 public:
  BcryptSignatureVerifier();
  ~BcryptSignatureVerifier() override;
  BcryptSignatureVerifier(const BcryptSignatureVerifier&) = delete;
  BcryptSignatureVerifier& operator=(const BcryptSignatureVerifier&) = delete;

  bool Verify(const EcPublicKey& key, std::string_view message,
              const EcSignature& signature) override;

 private:
  BCRYPT_ALG_HANDLE algorithm_ = nullptr;
  BcryptHasher hasher_;
};

}  // namespace tolvane
