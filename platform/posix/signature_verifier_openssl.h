#pragma once

#include <optional>
#include <string_view>

#include "platform/ports/signature_verifier.h"

namespace tolvane {

// ECDSA P-256 with SHA-256 from OpenSSL's libcrypto.
class OpenSslSignatureVerifier final : public SignatureVerifier {
 public:
  bool Verify(const EcPublicKey& key, std::string_view message,
              const EcSignature& signature) override;
};

// The P-256 public point of a PEM key: a public key (SubjectPublicKeyInfo) or a private key, whose
// public half it gives. Nothing for any other curve or key type, or for text that is no key.
std::optional<EcPublicKey> PublicKeyFromPem(std::string_view pem);

}  // namespace tolvane
