/*
 * Gives the signature tests one verifier on POSIX builds, the OpenSslSignatureVerifier named
 * OpenSsl.
 */
#include "platform/posix/signature_verifier_openssl.h"
#include "tests/signature/verifier_kind.h"

namespace tolvane::testing_support {

std::vector<VerifierKind> PlatformVerifiers() {
  return {{"OpenSsl", [] { return std::make_unique<OpenSslSignatureVerifier>(); }}};
}

}  // namespace tolvane::testing_support
