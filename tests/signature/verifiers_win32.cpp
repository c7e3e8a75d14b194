/*
 * Gives the signature tests one verifier on Windows builds, the BcryptSignatureVerifier named
 * Bcrypt.
 */
#include "platform/win32/signature_verifier_bcrypt.h"
#include "tests/signature/verifier_kind.h"

namespace tolvane::testing_support {

std::vector<VerifierKind> PlatformVerifiers() {
  return {{"Bcrypt", [] { return std::make_unique<BcryptSignatureVerifier>(); }}};
}

}  // namespace tolvane::testing_support
